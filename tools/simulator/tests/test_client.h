// A small HTTPS/HTTP client for the simulator tests, speaking to a Simulator the way a
// Kubernetes client does (bearer token or client certificate, JSON bodies, watches).
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/simulator/simulator.h"

namespace dirsmith::simulator::testing {

using json = nlohmann::json;

// A default-constructed Reply stands for a request that got no response: status 0 and a null body.
struct Reply {
  int status = 0;  // 0: no connection
  // Holds nlohmann's discarded value when the response is not valid JSON, an empty response
  // included; `raw` keeps the text either way.
  json body;
  std::string raw;
  httplib::Headers headers;
  // A missing header and an empty one both give "". The lookup ignores case, as httplib's header
  // map does.
  std::string header(const std::string& k) const {
    auto it = headers.find(k);
    return it == headers.end() ? "" : it->second;
  }
};

// kCertificate has an effect only over https; over plain http it sends no credentials, like kNone.
enum class Auth { kToken, kCertificate, kNone };

class Client {
 public:
  Client(const Simulator& sim, Auth auth, std::string token = "") {
    // `rfind` with position 0 can match only at the start, which makes it a prefix test.
    if (sim.baseUrl().rfind("https://", 0) == 0) {
      std::unique_ptr<httplib::SSLClient> c;
      if (auth == Auth::kCertificate) {
        c = std::make_unique<httplib::SSLClient>("127.0.0.1", sim.port(), sim.clientCertPath(), sim.clientKeyPath());
      } else {
        c = std::make_unique<httplib::SSLClient>("127.0.0.1", sim.port());
      }
      // The server's certificate is verified against the simulator's own CA file, so a mismatch
      // shows up as status 0, not as an HTTP error.
      c->set_ca_cert_path(sim.caCertPath().c_str());
      c->enable_server_certificate_verification(true);
      client_ = std::move(c);
    } else {
      client_ = std::make_unique<httplib::ClientImpl>("127.0.0.1", sim.port());
    }
    // Applies to each wait for data, so a watch that stays silent for ten seconds ends.
    client_->set_read_timeout(10, 0);
    client_->set_connection_timeout(2, 0);
    // An empty `token` selects the simulator's own; a test that wants no Authorization header must
    // pass kNone.
    if (auth == Auth::kToken) headers_.emplace("Authorization", "Bearer " + (token.empty() ? sim.token() : token));
  }

  Reply get(const std::string& path) { return wrap(client_->Get(path.c_str(), headers_)); }
  Reply post(const std::string& path, const json& body, const std::string& ct = "application/json") {
    return wrap(client_->Post(path.c_str(), headers_, body.dump(), ct.c_str()));
  }
  // Sends the text untouched, so a test can post malformed JSON, which `post` cannot produce.
  Reply postRaw(const std::string& path, const std::string& body) {
    return wrap(client_->Post(path.c_str(), headers_, body, "application/json"));
  }
  Reply put(const std::string& path, const json& body) {
    return wrap(client_->Put(path.c_str(), headers_, body.dump(), "application/json"));
  }
  Reply patch(const std::string& path, const json& body, const std::string& ct) {
    return wrap(client_->Patch(path.c_str(), headers_, body.dump(), ct.c_str()));
  }
  Reply putRaw(const std::string& path, const std::string& body) {
    return wrap(client_->Put(path.c_str(), headers_, body, "application/json"));
  }
  Reply patchRaw(const std::string& path, const std::string& body, const std::string& ct) {
    return wrap(client_->Patch(path.c_str(), headers_, body, ct.c_str()));
  }
  Reply del(const std::string& path, const std::string& body = "") {
    return wrap(client_->Delete(path.c_str(), headers_, body, "application/json"));
  }
  // Streams a watch, handing each JSON line to `onEvent` until it returns false or the server
  // ends the stream. Returns the HTTP status (0 when the connection failed).
  int watch(const std::string& path, const std::function<bool(const json&)>& onEvent) {
    // Chunks need not end at line breaks. After `{"a":1}\n{"b"` the first event is delivered and
    // `{"b"` waits here for the rest.
    std::string buffer;
    int status = 0;
    auto res = client_->Get(
        path.c_str(), headers_,
        [&](const httplib::Response& r) {
          // Saved here because a stream stopped by `onEvent` ends as an httplib error, with no
          // response left to read the status from.
          status = r.status;
          return true;
        },
        [&](const char* data, size_t n) {
          buffer.append(data, n);
          size_t nl;
          while ((nl = buffer.find('\n')) != std::string::npos) {
            // Parses without exceptions: a malformed line reaches `onEvent` as a discarded value.
            json ev = json::parse(buffer.substr(0, nl), nullptr, false);
            buffer.erase(0, nl + 1);
            if (!onEvent(ev)) return false;
          }
          return true;
        });
    if (!res && status == 0) return 0;
    return status;
  }

 private:
  static Reply wrap(const httplib::Result& r) {
    Reply out;
    if (!r) return out;
    out.status = r->status;
    out.raw = r->body;
    out.headers = r->headers;
    out.body = json::parse(r->body, nullptr, false);
    return out;
  }

  // The base type holds either the plain or the TLS client, so the request methods need not know
  // which is in use.
  std::unique_ptr<httplib::ClientImpl> client_;
  httplib::Headers headers_;
};

// Delays of a few milliseconds keep tests quick while the simulated steps still happen
// asynchronously.
inline SimulatorOptions fastOptions() {
  SimulatorOptions o;
  o.nodes = {"node-a", "node-b"};
  o.podStartDelay = std::chrono::milliseconds(5);
  o.podRunDelay = std::chrono::milliseconds(5);
  o.podTerminationDelay = std::chrono::milliseconds(5);
  o.volumeControllerDelay = std::chrono::milliseconds(1);
  o.bookmarkInterval = std::chrono::milliseconds(50);
  return o;
}

// Fixed at compile time by the macros of address and thread sanitizer builds.
inline bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

}  // namespace dirsmith::simulator::testing
