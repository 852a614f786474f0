// The simulator's own PKI, made fresh at every start with the OpenSSL API: a CA, a server
// certificate for 127.0.0.1 and localhost, and a client certificate for "dirsmith-admin"
// (organisation "system:masters"). Immutable after creation; thread-safe to read.
#pragma once

#include <memory>
#include <string>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace dirsmith::simulator {

class Pki {
 public:
  // Throws std::runtime_error when OpenSSL fails.
  static std::unique_ptr<Pki> generate();
  ~Pki();
  Pki(const Pki&) = delete;
  Pki& operator=(const Pki&) = delete;

  const std::string& caPem() const { return caPem_; }
  const std::string& serverCertPem() const { return serverCertPem_; }
  const std::string& serverKeyPem() const { return serverKeyPem_; }
  const std::string& clientCertPem() const { return clientCertPem_; }
  const std::string& clientKeyPem() const { return clientKeyPem_; }

  // Loads the server certificate and key into `ctx` and asks clients for an optional
  // certificate (verified per request by clientUser, so a bad one yields 401, not a TLS alert).
  // Clients may resume their sessions; a resumed session keeps the certificate it began with.
  bool configureServer(SSL_CTX& ctx) const;
  // The common name of the connection's client certificate when the CA signed it and it is
  // valid now; empty otherwise.
  std::string clientUser(const SSL* ssl) const;

 private:
  Pki() = default;
  X509* ca_ = nullptr;
  EVP_PKEY* caKey_ = nullptr;
  X509* serverCert_ = nullptr;
  EVP_PKEY* serverKey_ = nullptr;
  std::string caPem_, serverCertPem_, serverKeyPem_, clientCertPem_, clientKeyPem_;
};

}  // namespace dirsmith::simulator
