// Test support for the API client: a throw-away certificate authority with server and client
// certificates made by OpenSSL, and a small HTTPS server on 127.0.0.1 (port chosen by the system)
// whose handlers the test registers. Linked into tests only.
//
// The server asks for a client certificate but does not require one; a certificate that the test
// CA did not sign fails the handshake. clientCommonName() tells a handler who connected.
//
// Thread-safety: register handlers before start(); the server runs its own threads afterwards.
#pragma once

#include <httplib.h>

#include <string>
#include <thread>
#include <vector>

namespace ds::testing {

struct PemPair {
  std::string certPem;
  std::string keyPem;
};

// A self-signed CA certificate with a fresh P-256 key.
PemPair makeCa(const std::string& commonName);
// A certificate signed by `ca`. `dnsNames` and `ipAddresses` become subject alternative names;
// `server` selects server or client authentication usage.
PemPair makeCertificate(const PemPair& ca, const std::string& commonName,
                        const std::vector<std::string>& dnsNames,
                        const std::vector<std::string>& ipAddresses, bool server);

// The certificates one test cluster needs: CA, server ("localhost", "kubernetes.default.svc",
// 127.0.0.1, ::1) and a client certificate for the user "test-admin".
struct TestPki {
  PemPair ca;
  PemPair server;
  PemPair client;
  static TestPki generate();
};

class TestApiServer {
 public:
  explicit TestApiServer(const TestPki& pki);
  ~TestApiServer();
  TestApiServer(const TestApiServer&) = delete;
  TestApiServer& operator=(const TestApiServer&) = delete;

  httplib::Server& http() { return *server_; }
  // Binds 127.0.0.1 on a free port and serves on a thread of its own. Returns false on failure.
  bool start();
  void stop();
  int port() const { return port_; }
  std::string url() const;  // "https://127.0.0.1:<port>"

  // The common name of the verified client certificate of the request's connection, or "".
  static std::string clientCommonName(const httplib::Request& req);

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace ds::testing
