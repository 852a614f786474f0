/*
 * Makes a throwaway certificate authority with server and client certificates, and runs an HTTPS
 * server on the loopback address that uses them. Keys and certificates travel between the
 * functions as PEM text and are parsed again where they are needed. The server's TLS setup runs
 * from a callback given to its constructor; start() then binds a free port and serves on a thread
 * of its own, which stop() ends and joins. Failures in the checked certificate steps are thrown as
 * exceptions.
 */
#include "testing/test_api_server.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <stdexcept>

namespace ds::testing {
namespace {

// One deleter for all the OpenSSL types used here; overload resolution picks the matching free
// function.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

std::string bioText(BIO* b) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, which has no terminating NUL, so the text is
  // copied by length while the BIO is still alive.
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string certPem(X509* c) {
  Ptr<BIO> b(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(b.get(), c) == 1, "write certificate");
  return bioText(b.get());
}

std::string keyPem(EVP_PKEY* k) {
  Ptr<BIO> b(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key is written unencrypted and readKey() needs no passphrase.
  check(PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  return bioText(b.get());
}

Ptr<X509> readCert(const std::string& pem) {
  // The BIO reads straight from `pem` without copying it, so the string must outlive the BIO.
  Ptr<BIO> b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Ptr<X509> c(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
  check(c != nullptr, "read certificate");
  return c;
}

Ptr<EVP_PKEY> readKey(const std::string& pem) {
  Ptr<BIO> b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Ptr<EVP_PKEY> k(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
  check(k != nullptr, "read key");
  return k;
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Gives the extension code both certificates, since values such as "hash" are computed from the
  // subject's key. The key must therefore be set before this is called.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // Appends a copy, so the extension made above is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Fills in what all certificates share; the caller adds the issuer and extensions and then signs.
// Serial numbers count up from 1 across the process, so no two certificates of one issuer clash.
Ptr<X509> newCert(EVP_PKEY* key, const std::string& cn) {
  static std::atomic<long> serial{1};
  Ptr<X509> c(X509_new());
  // Versions are counted from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial++);
  // Starts an hour in the past, so a slightly slow clock does not reject the certificate; it
  // expires a day from now.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return c;
}

}  // namespace

PemPair makeCa(const std::string& commonName) {
  Ptr<EVP_PKEY> key(EVP_EC_gen("P-256"));
  check(key != nullptr, "generate key");
  Ptr<X509> c = newCert(key.get(), commonName);
  // A root names itself as its issuer.
  X509_set_issuer_name(c.get(), X509_get_subject_name(c.get()));
  addExt(c.get(), c.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExt(c.get(), c.get(), NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  addExt(c.get(), c.get(), NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers every field and extension set before it.
  check(X509_sign(c.get(), key.get(), EVP_sha256()) > 0, "sign CA");
  return {certPem(c.get()), keyPem(key.get())};
}

PemPair makeCertificate(const PemPair& ca, const std::string& commonName,
                        const std::vector<std::string>& dnsNames,
                        const std::vector<std::string>& ipAddresses, bool server) {
  Ptr<X509> caCert = readCert(ca.certPem);
  Ptr<EVP_PKEY> caKey = readKey(ca.keyPem);
  Ptr<EVP_PKEY> key(EVP_EC_gen("P-256"));
  check(key != nullptr, "generate key");
  Ptr<X509> c = newCert(key.get(), commonName);
  // Must equal the CA's subject name, by which a verifier finds the issuer.
  X509_set_issuer_name(c.get(), X509_get_subject_name(caCert.get()));
  addExt(c.get(), caCert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExt(c.get(), caCert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  addExt(c.get(), caCert.get(), NID_ext_key_usage, server ? "serverAuth" : "clientAuth");
  std::string san;
  // Joins the names into one comma-separated value: "localhost" and "::1" give
  // "DNS:localhost,IP:::1". With no names at all, the extension is left out.
  for (const auto& d : dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ipAddresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) addExt(c.get(), caCert.get(), NID_subject_alt_name, san);
  check(X509_sign(c.get(), caKey.get(), EVP_sha256()) > 0, "sign certificate");
  return {certPem(c.get()), keyPem(key.get())};
}

TestPki TestPki::generate() {
  TestPki p;
  p.ca = makeCa("dirsmith-test-ca");
  p.server = makeCertificate(p.ca, "kube-apiserver", {"localhost", "kubernetes.default.svc"},
                             {"127.0.0.1", "::1"}, true);
  p.client = makeCertificate(p.ca, "test-admin", {}, {}, false);
  return p;
}

TestApiServer::TestApiServer(const TestPki& pki) {
  std::string cert = pki.server.certPem, key = pki.server.keyPem, ca = pki.ca.certPem;
  // The callback holds its own copies of the PEM text, so it does not depend on the lifetime of
  // `pki`. Returning false leaves the server invalid, which start() reports.
  server_ = std::make_unique<httplib::SSLServer>([cert, key, ca](SSL_CTX& ctx) {
    Ptr<X509> c = readCert(cert);
    Ptr<EVP_PKEY> k = readKey(key);
    // OpenSSL takes its own reference to the certificate, and likewise to the key and the CA
    // below, so the local owners may free theirs.
    if (SSL_CTX_use_certificate(&ctx, c.get()) != 1) return false;
    if (SSL_CTX_use_PrivateKey(&ctx, k.get()) != 1) return false;
    X509_STORE* store = SSL_CTX_get_cert_store(&ctx);
    Ptr<X509> caCert = readCert(ca);
    X509_STORE_add_cert(store, caCert.get());
    // Ask for a client certificate without requiring one: token-authenticated clients send none.
    SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER, nullptr);
    // Resumed sessions of a server that verifies peers need a session id context.
    static const unsigned char kSessionContext[] = "dirsmith-test";
    // The size less one drops the terminating NUL, leaving 13 bytes; OpenSSL accepts at most 32.
    SSL_CTX_set_session_id_context(&ctx, kSessionContext, sizeof kSessionContext - 1);
    return true;
  });
}

TestApiServer::~TestApiServer() { stop(); }

bool TestApiServer::start() {
  if (!server_->is_valid()) return false;
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  // The socket already listens, so clients may connect before the accept loop runs.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only takes effect once the accept loop runs.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void TestApiServer::stop() {
  // False if the server was never started or is already stopped, so repeated calls, including the
  // destructor's, do nothing.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

// Meaningful only after start() has succeeded, which is when the port is known.
std::string TestApiServer::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string TestApiServer::clientCommonName(const httplib::Request& req) {
  if (!req.ssl) return {};
  // Returns a reference that must be freed here, or null if the client sent no certificate.
  X509* peer = SSL_get1_peer_certificate(req.ssl);
  if (!peer) return {};
  // Zeroed so that a subject without a common name yields an empty string; a name longer than 255
  // bytes is cut.
  char buf[256] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, buf, sizeof buf);
  X509_free(peer);
  return buf;
}

}  // namespace ds::testing
