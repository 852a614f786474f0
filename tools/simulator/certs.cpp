/*
 * Makes a small certificate hierarchy in memory and judges client certificates against it.
 * Pki::generate creates the CA first, signs a server and a client certificate with the CA key, and
 * exports them as PEM text. configureServer gives the server pair to a TLS context and lets a
 * handshake pass whatever certificate the client shows; clientUser later checks that certificate
 * against the CA and returns a name or an empty string. The two belong together: a completed
 * handshake alone says nothing about who the client is.
 */
#include "tools/simulator/certs.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace dirsmith::simulator {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("OpenSSL failure: ") + what);
}

// The caller owns the returned key and frees it with EVP_PKEY_free.
EVP_PKEY* newKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  check(k != nullptr, "EC key generation");
  return k;
}

// Both certificates go into the context because values such as "hash" and "keyid:always" are
// computed from them. X509_add_ext stores a copy, so the extension is freed here.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Issues a certificate for `key`. `issuer`/`issuerKey` null: self-signed.
X509* issue(EVP_PKEY* key, const char* cn, const char* org, X509* issuer, EVP_PKEY* issuerKey,
            bool isCa, const char* eku, const char* san) {
  X509* x = X509_new();
  check(x != nullptr, "X509_new");
  X509_set_version(x, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the DER integer at 16 bytes at most: a first byte of 0xff becomes
  // 0x7f, which needs no leading zero byte to stay positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 365L * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  if (org) {
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(org), -1, -1, 0);
  }
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // A self-signed certificate is its own signer, so issuer name and extensions refer to x itself.
  X509* signer = issuer ? issuer : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  if (isCa) {
    addExt(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    addExt(x, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExt(x, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExt(x, signer, NID_ext_key_usage, eku);
  }
  // "hash" is derived from the public key, which must be set by now. The next line copies this
  // identifier out of the issuer, so the CA needs it before it can issue.
  addExt(x, signer, NID_subject_key_identifier, "hash");
  if (issuer) addExt(x, signer, NID_authority_key_identifier, "keyid:always");
  if (san) addExt(x, signer, NID_subject_alt_name, san);
  check(X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256()) > 0, "X509_sign");
  return x;
}

std::string certPem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

std::string keyPem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

int acceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

}  // namespace

std::unique_ptr<Pki> Pki::generate() {
  std::unique_ptr<Pki> p(new Pki());
  p->caKey_ = newKey();
  p->ca_ = issue(p->caKey_, "dirsmith-simulator-ca", nullptr, nullptr, nullptr, true, nullptr, nullptr);
  p->serverKey_ = newKey();
  p->serverCert_ = issue(p->serverKey_, "dirsmith-simulator", nullptr, p->ca_, p->caKey_, false,
                         "serverAuth", "IP:127.0.0.1,DNS:localhost");
  // The client pair survives only as PEM, so its objects are freed below. The CA and server
  // objects stay, since clientUser and configureServer use them.
  EVP_PKEY* clientKey = newKey();
  X509* client = issue(clientKey, "dirsmith-admin", "system:masters", p->ca_, p->caKey_, false,
                       "clientAuth", nullptr);
  p->caPem_ = certPem(p->ca_);
  p->serverCertPem_ = certPem(p->serverCert_);
  p->serverKeyPem_ = keyPem(p->serverKey_);
  p->clientCertPem_ = certPem(client);
  p->clientKeyPem_ = keyPem(clientKey);
  X509_free(client);
  EVP_PKEY_free(clientKey);
  return p;
}

// The free functions accept null, so a Pki that generate abandoned halfway can be destroyed too.
Pki::~Pki() {
  X509_free(ca_);
  EVP_PKEY_free(caKey_);
  X509_free(serverCert_);
  EVP_PKEY_free(serverKey_);
}

bool Pki::configureServer(SSL_CTX& ctx) const {
  if (SSL_CTX_use_certificate(&ctx, serverCert_) != 1) return false;
  if (SSL_CTX_use_PrivateKey(&ctx, serverKey_) != 1) return false;
  SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
  // SSL_VERIFY_PEER without the fail-if-absent flag requests a certificate but lets clients
  // without one connect, for instance those that use a token.
  SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER, acceptAnyCertificate);
  // A server that asks for peer certificates refuses to resume a session it cannot tie to
  // itself, and does so with an "internal error" alert: without a session id context, every
  // client that reconnects with a remembered session (curl and Go's client do, after any closed
  // connection) fails its handshake. With it, resumed sessions work and keep their certificate.
  static const unsigned char kSessionContext[] = "dirsmith-simulator";
  if (SSL_CTX_set_session_id_context(&ctx, kSessionContext, sizeof kSessionContext - 1) != 1) {
    return false;
  }
  return true;
}

std::string Pki::clientUser(const SSL* ssl) const {
  if (!ssl) return "";
  X509* peer = SSL_get1_peer_certificate(ssl);
  if (!peer) return "";
  std::string user;
  EVP_PKEY* caPub = X509_get0_pubkey(ca_);
  // X509_cmp_current_time returns 0 on error, so the strict comparisons also reject a date that
  // cannot be read.
  bool valid = X509_NAME_cmp(X509_get_issuer_name(peer), X509_get_subject_name(ca_)) == 0 &&
               X509_verify(peer, caPub) == 1 &&
               X509_cmp_current_time(X509_get0_notBefore(peer)) < 0 &&
               X509_cmp_current_time(X509_get0_notAfter(peer)) > 0;
  if (valid) {
    char cn[256] = {0};
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn) > 0) {
      user = cn;
    }
  }
  X509_free(peer);
  return user;
}

}  // namespace dirsmith::simulator
