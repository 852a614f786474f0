// The simulator's HTTP front: authentication, discovery, the REST verbs on the store, watches
// as chunked JSON lines, fault injection and the request log.
//
// Thread-safe. start()/stop() belong to the owner; everything else may be called from any
// thread. The Store and Pki passed in must outlive the server.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"
#include "tools/simulator/certs.h"
#include "tools/simulator/rbac.h"
#include "tools/simulator/simulator.h"
#include "tools/simulator/store.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace dirsmith::simulator {

struct ApiServerConfig {
  std::chrono::milliseconds bookmarkInterval{1000};
  std::chrono::seconds defaultWatchTimeout{1800};
  std::string tokenUser;
  size_t maxRequestLog = 100000;
  std::string endpointsWarning;  // see SimulatorOptions
};

// Handles /simulator/... requests: (method, path, query params, body) -> (status, JSON body).
using AdminHandler = std::function<std::pair<int, std::string>(
    const std::string& method, const std::string& path,
    const std::multimap<std::string, std::string>& params, const std::string& body)>;

class ApiServer {
 public:
  // `pki` null: plain HTTP.
  ApiServer(Store& store, const Pki* pki, ApiServerConfig config);
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Binds 127.0.0.1:port (0: any) and serves on a thread of its own. Throws on bind failure.
  void start(uint16_t port);
  void stop();
  uint16_t port() const { return port_.load(); }

  void setAdminHandler(AdminHandler handler);
  void setToken(const std::string& token);
  // Accepts `token` as the service account NS/NAME from now on. Requests with it are authorized
  // by RBAC (the admin token and the client certificate are not), and are refused as
  // unauthenticated while the ServiceAccount object does not exist.
  void addServiceAccountToken(const std::string& token, const std::string& ns, const std::string& name);

  void addErrorRule(const ErrorRule& rule);
  void setLatency(std::chrono::milliseconds latency);
  void dropWatches();
  // Closes the port (connection refused) for `duration`, after `closeDelay`. With no delay it
  // returns once the port is closed.
  void refuseConnections(std::chrono::milliseconds duration,
                         std::chrono::milliseconds closeDelay = std::chrono::milliseconds(0));
  void forbid(const std::string& resource, const std::string& verb);
  void clearFaults();

  std::vector<RequestRecord> requests() const;
  void clearRequests();
  std::map<std::string, int> peakRequestRates() const;

  struct Route;  // a parsed resource path

  // Serves one request as the HTTP server calls it; public so that request handling can be driven
  // without a socket (the fuzz target does).
  void handle(const httplib::Request& req, httplib::Response& res);

 private:
  struct WatchState;
  // Who is calling. A caller with `rbac` set is subject to RBAC; the others may do anything.
  struct Caller {
    UserInfo user;
    bool rbac = false;
  };

  void serveApi(const httplib::Request& req, httplib::Response& res, const std::string& path,
                const Caller& caller, RequestRecord& record);
  void serveWatch(const httplib::Request& req, httplib::Response& res, const Route& route);
  bool writeWatch(WatchState& st, const std::function<bool(const std::string&)>& write);
  // Caller with an empty user name: not authenticated.
  Caller authenticate(const httplib::Request& req) const;
  RbacDecision authorizeRbac(const Caller& caller, const ResourceAttributes& attrs) const;
  bool injectedFailure(const std::string& verb, const std::string& resource, Status& status);
  void countRate(const std::string& path);
  void log(RequestRecord record);

  void openServer() REQUIRES(serverMu_);
  void closeServer(std::unique_ptr<httplib::Server> server, std::thread listener);

  // Constant after construction.
  Store& store_;
  const Pki* const pki_;
  const ApiServerConfig config_;

  std::atomic<uint16_t> port_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> dropGeneration_{0};
  std::atomic<int64_t> latencyMs_{0};

  // Server lifecycle.
  ds::Mutex serverMu_;
  std::condition_variable serverCv_;  // waits on serverMu_
  std::unique_ptr<httplib::Server> server_ GUARDED_BY(serverMu_);
  std::thread listenThread_ GUARDED_BY(serverMu_);
  std::thread refuseThread_ GUARDED_BY(serverMu_);
  std::chrono::steady_clock::time_point refuseUntil_ GUARDED_BY(serverMu_){};
  bool refuseActive_ GUARDED_BY(serverMu_) = false;
  bool refuseClosed_ GUARDED_BY(serverMu_) = false;

  mutable ds::Mutex authMu_;
  std::string token_ GUARDED_BY(authMu_);
  // -> (ns, name)
  std::map<std::string, std::pair<std::string, std::string>> serviceAccountTokens_
      GUARDED_BY(authMu_);
  AdminHandler admin_ GUARDED_BY(authMu_);

  // Faults.
  mutable ds::Mutex faultsMu_;
  std::vector<ErrorRule> errorRules_ GUARDED_BY(faultsMu_);
  // (resource, verb)
  std::set<std::pair<std::string, std::string>> forbidden_ GUARDED_BY(faultsMu_);

  // Request log and rates.
  mutable ds::Mutex logMu_;
  std::deque<RequestRecord> log_ GUARDED_BY(logMu_);
  uint64_t nextSeq_ GUARDED_BY(logMu_) = 1;
  std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> windows_
      GUARDED_BY(logMu_);
  std::map<std::string, int> peaks_ GUARDED_BY(logMu_);
};

}  // namespace dirsmith::simulator
