// Request handling mirrors the API server's order: authentication (401), authorization
// (403: RBAC for service-account tokens, then the forbid faults), then the handler. Injected
// failures come after authorization, like an overloaded or failing server. Watches stream from
// the store's change history on the connection's own thread.
#include "tools/simulator/apiserver.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <zlib.h>

#include <algorithm>
#include <list>

#include "tools/simulator/patch.h"
#include "tools/simulator/schema.h"
#include "tools/simulator/table.h"
#include "tools/simulator/util.h"
#include "tools/simulator/watch_filter.h"

namespace dirsmith::simulator {
namespace {

// Longest single sleep of an idle watch in writeWatch. When it ends, the stream callback runs
// again and rechecks stopping_ and the drop generation, so even a missed wake-up delays the end of
// a watch by no more than about this time.
constexpr auto kWatchPoll = std::chrono::milliseconds(200);
// The longest watch a client can ask for; a larger timeoutSeconds is cut to it, so that the deadline
// never overflows the clock.
constexpr std::chrono::seconds kMaxWatchTimeout = std::chrono::hours(24 * 365);

// One thread per connection, so that long watches never starve other requests.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  // Starts one thread for the task, after joining those that have ended, so finished threads do
  // not pile up on a long-running server. mu_ is held until the new thread is in threads_, so its
  // id cannot reach finished_ before reapLocked could find it.
  void enqueue(std::function<void()> fn) override {
    ds::MutexLock l(mu_);
    reapLocked();
    threads_.emplace_back([this, fn = std::move(fn)] {
      // The task runs without mu_, because holding it for the life of a connection would block
      // every other enqueue.
      fn();
      ds::MutexLock l2(mu_);
      finished_.push_back(std::this_thread::get_id());
    });
  }
  void shutdown() override {
    std::list<std::thread> all;
    {
      // The list is swapped out under the lock but joined outside it: each thread takes mu_ once
      // more to announce its end, so joining under the lock would deadlock.
      ds::MutexLock l(mu_);
      all.swap(threads_);
      finished_.clear();
    }
    for (auto& t : all) t.join();
  }

 private:
  // Joins threads that announced their end; they no longer need mu_.
  void reapLocked() REQUIRES(mu_) {
    for (auto id : finished_) {
      // An id may have no entry here, since shutdown() can take the list away before a thread
      // announces its end; such an id is skipped.
      auto it = std::find_if(threads_.begin(), threads_.end(),
                             [&](const std::thread& t) { return t.get_id() == id; });
      if (it != threads_.end()) {
        it->join();
        threads_.erase(it);
      }
    }
    finished_.clear();
  }

  ds::Mutex mu_;
  std::list<std::thread> threads_ GUARDED_BY(mu_);
  std::vector<std::thread::id> finished_ GUARDED_BY(mu_);
};

// Shuts down (without closing) every accepted connection of this process on `port`, so that
// idle keep-alive connections and open watches end at once when the server stops.
void shutdownServerConnections(uint16_t port) {
  // Walks the process's open descriptors through /proc. If the directory cannot be opened, nothing
  // is shut down. The numbers are collected first and acted on after the directory is closed, so
  // its own descriptor is no longer open by then.
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return;
  std::vector<int> fds;
  while (dirent* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    // atoi turns "." and ".." into 0, so this one test drops them together with stdin, stdout and
    // stderr.
    if (fd > 2) fds.push_back(fd);
  }
  ::closedir(d);
  for (int fd : fds) {
    sockaddr_in local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    // Fails for files and pipes, which are skipped here.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    // Only the accepted side has the server's port as its local port. The client end of a
    // connection made from this same process has another local port and is left alone.
    if (local.sin_family != AF_INET || ntohs(local.sin_port) != port) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;  // listener
    ::shutdown(fd, SHUT_RDWR);
  }
}

// Gzip at the fastest level, as the API server compresses large responses for clients that
// accept it. Returns false when zlib fails (the body is then sent as is).
bool gzip(const std::string& in, std::string& out) {
  z_stream z{};
  // Window bits 15 plus 16 ask zlib for a gzip header and trailer instead of the zlib format, to
  // match the Content-Encoding that handle() sends.
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  // The output is sized for the worst case up front, so a single deflate call with Z_FINISH can
  // complete. Any result other than Z_STREAM_END means it did not.
  out.resize(deflateBound(&z, in.size()) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  // Cuts the worst-case buffer to the bytes written. total_out counts from the start of the
  // stream.
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END;
}

// 131072 bytes. A body has to be larger than this to be compressed; one of exactly this size goes
// out as is.
constexpr size_t kGzipThreshold = 128 * 1024;

// A missing parameter and an empty one look the same to callers, so tests such as limit.empty()
// cover both.
std::string param(const httplib::Request& req, const char* key) {
  return req.has_param(key) ? req.get_param_value(key) : "";
}

// The Status code becomes the HTTP code as well, so the two cannot disagree. Retry-After is sent
// only when the Status carries one, as an injected 429 does.
void sendStatus(httplib::Response& res, const Status& s) {
  res.status = s.code;
  if (!s.retryAfter.empty()) res.set_header("Retry-After", s.retryAfter);
  res.set_content(s.toJson().dump(), "application/json");
}

void sendJson(httplib::Response& res, int code, const std::string& body) {
  res.status = code;
  res.set_content(body, "application/json");
}

Status methodNotAllowed() {
  return {405, "MethodNotAllowed", "the server does not allow this method on the requested resource",
          json::object(), ""};
}

// Shared by checkBodyBounds and the library's error handler in openServer, so the client sees the
// same answer whichever of them catches the large body.
Status requestEntityTooLarge() {
  return {413, "RequestEntityTooLarge",
          "Request entity too large: limit is " + std::to_string(kMaxRequestBodyBytes), json::object(), ""};
}

// A body past the size or nesting bound is refused before anything parses it.
Status checkBodyBounds(const std::string& body) {
  // The size is tested first, so the nesting scan runs only over a body within the limit. The
  // default Status returned at the end counts as ok.
  if (body.size() > kMaxRequestBodyBytes) return requestEntityTooLarge();
  if (jsonNestingDepth(body) > kMaxJsonNestingDepth) {
    return Status::badRequest("the request body nests arrays and objects more than " +
                              std::to_string(kMaxJsonNestingDepth) + " levels deep");
  }
  return {};
}

Status unauthorized() { return {401, "Unauthorized", "Unauthorized", json::object(), ""}; }

std::string lowerMethod(std::string m) {
  // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
  // char can hold.
  std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return std::tolower(c); });
  return m;
}

// "/api/v1/pods" gives "", the core group, and "/apis/apps/v1/deployments" gives "apps": the slash
// is found at 10, so 4 characters are taken from 6. As "" is a real group, other paths need a
// marker of their own, which countRate tests for.
std::string groupOfPath(const std::string& path) {
  if (path == "/api" || path.rfind("/api/", 0) == 0) return "";
  if (path.rfind("/apis/", 0) == 0) {
    size_t end = path.find('/', 6);
    return path.substr(6, end == std::string::npos ? std::string::npos : end - 6);
  }
  return "\x01";  // not an API group path
}

// The named API groups served, in the order of the resource table.
std::vector<std::string> apiGroups() {
  std::vector<std::string> groups;
  for (const auto& r : allResources()) {
    if (!r.group.empty() && std::find(groups.begin(), groups.end(), r.group) == groups.end()) {
      groups.push_back(r.group);
    }
  }
  return groups;
}

bool isApiGroup(const std::string& group) {
  auto groups = apiGroups();
  return std::find(groups.begin(), groups.end(), group) != groups.end();
}

// Each group is served in version v1 alone, so that version is also the preferred one.
json apiGroupJson(const std::string& group) {
  json gv = {{"groupVersion", group + "/v1"}, {"version", "v1"}};
  return {{"name", group}, {"versions", {gv}}, {"preferredVersion", gv}};
}

// Lists the resources of one group; an empty group means the core group, whose groupVersion is
// "v1" rather than "group/v1".
json discoveryResources(const std::string& group) {
  json list = json::array();
  for (const auto& r : allResources()) {
    if (r.group != group) continue;
    list.push_back({{"name", r.resource}, {"singularName", r.singular}, {"namespaced", r.namespaced},
                    {"kind", r.kind},
                    {"verbs", {"create", "delete", "deletecollection", "get", "list", "patch", "update", "watch"}},
                    {"shortNames", r.shortNames}});
    // The status entry follows the same flag that serveApi checks before it accepts a "/status"
    // path, so discovery and routing agree.
    if (r.hasStatus) {
      list.push_back({{"name", r.resource + "/status"}, {"singularName", ""}, {"namespaced", r.namespaced},
                      {"kind", r.kind}, {"verbs", {"get", "patch", "update"}}});
    }
  }
  return {{"kind", "APIResourceList"}, {"apiVersion", "v1"},
          {"groupVersion", group.empty() ? "v1" : group + "/v1"}, {"resources", list}};
}

// A minimal OpenAPI v3 document for one group version: the write operations of every kind with
// their group-version-kind and the fieldValidation parameter, which is what kubectl looks for to
// use server-side field validation.
json openApiV3(const std::string& group) {
  json paths = json::object();
  // Hides the request helper of the same name inside this function. OpenAPI demands that path
  // parameters are marked as required, hence the special case.
  auto param = [](const char* name, const char* in) {
    json p = {{"name", name}, {"in", in}, {"schema", {{"type", "string"}, {"uniqueItems", true}}}};
    if (std::string(in) == "path") p["required"] = true;
    return p;
  };
  for (const auto& r : allResources()) {
    if (r.group != group) continue;
    json gvk = {{"group", r.group}, {"version", r.version}, {"kind", r.kind}};
    std::string base = group.empty() ? "/api/v1" : "/apis/" + group + "/v1";
    // A namespaced resource "x" of group "apps" gets "/apis/apps/v1/namespaces/{namespace}/x"; a
    // cluster-scoped one leaves out the namespaces part.
    std::string coll = base + (r.namespaced ? "/namespaces/{namespace}/" : "/") + r.resource;
    json write = json::array({param("dryRun", "query"), param("fieldManager", "query"),
                              param("fieldValidation", "query"), param("pretty", "query")});
    auto op = [&](const char* action) {
      return json{{"operationId", std::string(action) + r.kind}, {"parameters", write},
                  {"x-kubernetes-action", action}, {"x-kubernetes-group-version-kind", gvk},
                  {"responses", {{"200", {{"description", "OK"}}}}}};
    };
    json collParams = json::array();
    if (r.namespaced) collParams.push_back(param("namespace", "path"));
    paths[coll] = {{"parameters", collParams}, {"post", op("post")}};
    // An item path takes the collection's path parameters plus the name, so a namespaced item has
    // two and a cluster-scoped item has one.
    json itemParams = collParams;
    itemParams.push_back(param("name", "path"));
    paths[coll + "/{name}"] = {{"parameters", itemParams}, {"put", op("put")}, {"patch", op("patch")}};
  }
  return {{"openapi", "3.0.0"}, {"info", {{"title", "Kubernetes"}, {"version", "v1.32.0"}}},
          {"paths", paths}, {"components", {{"schemas", json::object()}}}};
}

}  // namespace

// The parts of a resource path as parseRoute splits them. res is set whenever parseRoute returns
// true, so callers must check that result before they follow the pointer. An empty ns means a
// cluster-scoped resource or all namespaces, and an empty name means the collection.
struct ApiServer::Route {
  const ResourceInfo* res = nullptr;
  std::string ns;
  std::string name;
  std::string sub;
  bool watchPath = false;
};

// Everything one open watch remembers between calls of the stream callback. It is held by a
// shared_ptr in that callback, because serveWatch has returned by the time the stream is written.
struct ApiServer::WatchState {
  WatchFilter filter;
  // Resource version up to which this watch has dealt with changes. The next read of the history
  // continues from it, and bookmarks report it.
  uint64_t pos = 0;
  bool bookmarks = false;
  bool initialEndBookmark = false;
  std::chrono::steady_clock::time_point deadline;
  std::chrono::steady_clock::time_point nextBookmark;
  // Value of the server's drop counter when the watch began. Once the two differ, the stream is
  // cut.
  uint64_t dropGeneration = 0;
  // Rendered ADDED lines for the objects that existed at the start. They are sent in batches, with
  // initialSent as the index of the next one.
  std::vector<std::string> initial;
  size_t initialSent = 0;
  bool expired = false;
  uint64_t requestedRv = 0;
  bool table = false;  // objects rendered as one-row Tables

  // A plain watch sends the stored text through withKind. A Table is built from the parsed object
  // and takes that object's resourceVersion as its own metadata.
  std::string render(const Entry& e) const {
    if (!table) return withKind(*filter.res, e.text);
    return toTable(*filter.res, {&e.obj}, json{{"resourceVersion", e.obj["metadata"].value("resourceVersion", "")}}).dump();
  }
};

namespace {

bool parseRoute(const std::string& path, ApiServer::Route& r);

}  // namespace

// A null pki selects plain HTTP and turns client certificates off; otherwise the pointer is kept
// and must stay valid while the server is used. Nothing listens until start().
ApiServer::ApiServer(Store& store, const Pki* pki, ApiServerConfig config)
    : store_(store), pki_(pki), config_(std::move(config)) {}

// The listener, connection and refusal threads use this object, so they have to end before its
// members go away.
ApiServer::~ApiServer() { stop(); }

// May be called while requests run: handle() copies the handler under the same lock, so a call
// already under way keeps the old one.
void ApiServer::setAdminHandler(AdminHandler handler) {
  ds::MutexLock l(authMu_);
  admin_ = std::move(handler);
}

// An empty token switches this way of signing in off, because authenticate() ignores an empty
// token_. Each request is checked afresh, so a change also affects connections that are already
// open.
void ApiServer::setToken(const std::string& token) {
  ds::MutexLock l(authMu_);
  token_ = token;
}

// Builds, binds and starts a server; both callers hold serverMu_. It throws when TLS setup or the
// bind fails, and as server_ and listenThread_ are assigned only after the bind, a failed attempt
// leaves them as they were. That lets refuseConnections simply try again.
void ApiServer::openServer() {
  std::unique_ptr<httplib::Server> s;
  if (pki_) {
    const Pki* pki = pki_;
    s = std::make_unique<httplib::SSLServer>([pki](SSL_CTX& ctx) { return pki->configureServer(ctx); });
  } else {
    s = std::make_unique<httplib::Server>();
  }
  if (!s->is_valid()) throw std::runtime_error("cannot set up the TLS server");
  // The library takes ownership of the queue returned here and calls its shutdown() when the
  // accept loop ends, which joins the connection threads.
  s->new_task_queue = [] { return new ThreadPerConnection(); };
  // Accepted sockets inherit these from the listening socket; without TCP_NODELAY a response
  // written in pieces waits for the client's delayed ACK.
  s->set_socket_options([](socket_t sock) {
    int one = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  });
  s->set_keep_alive_max_count(1000);
  // Idle connections stay open for minutes, as on a real API server: a short idle timeout races
  // with clients that reuse a connection after a pause (a 5-second poll) and fails their request.
  s->set_keep_alive_timeout(300);
  s->set_read_timeout(30);
  s->set_write_timeout(30);
  // The library stops reading a body past this length and answers 413 with an empty body; the
  // error handler gives that answer the API server's Status.
  s->set_payload_max_length(kMaxRequestBodyBytes);
  s->set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) {
        // Only the library's own 413 has an empty body. One sent by handle() already carries a
        // Status and is left alone.
        if (res.status != 413 || !res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        sendStatus(res, requestEntityTooLarge());
        return httplib::Server::HandlerResponse::Handled;
      }));
  // One handler takes every path of these methods, because the routing is done in handle() and
  // serveApi().
  auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  s->Get(".*", h);
  s->Post(".*", h);
  s->Put(".*", h);
  s->Patch(".*", h);
  s->Delete(".*", h);
  s->Options(".*", h);
  // Port 0 lets the system choose a free port. The choice is stored in port_, so when the server
  // reopens after a refusal it finds a non-zero value and binds the same port again.
  uint16_t want = port_.load();
  if (want == 0) {
    int p = s->bind_to_any_port("127.0.0.1");
    if (p <= 0) throw std::runtime_error("cannot bind 127.0.0.1");
    port_ = static_cast<uint16_t>(p);
  } else if (!s->bind_to_port("127.0.0.1", want)) {
    throw std::runtime_error("cannot bind 127.0.0.1:" + std::to_string(want));
  }
  server_ = std::move(s);
  // The thread gets the bare pointer because stop() moves server_ elsewhere while the loop still
  // runs. The object itself lives until closeServer has joined this thread.
  httplib::Server* raw = server_.get();
  listenThread_ = std::thread([raw] { raw->listen_after_bind(); });
  // The library's stop() does nothing until the accept loop runs, so wait for it: a stop that
  // came earlier would leave the loop blocked in accept() for ever.
  for (int i = 0; i < 5000 && !raw->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Ends a server in a fixed order: stop accepting, shut the open connections so blocked reads
// return, wake the watches that sleep in the store, then join. Callers release serverMu_ first,
// since the join waits for running handlers and one that needs that lock would block it. An empty
// server or thread is skipped.
void ApiServer::closeServer(std::unique_ptr<httplib::Server> server, std::thread listener) {
  if (server) {
    server->stop();
    shutdownServerConnections(port_.load());
  }
  store_.notifyAll();
  if (listener.joinable()) listener.join();
}

// Clears stopping_, so a stopped server can be started again. It must not be running already:
// openServer assigns listenThread_, and assigning over a joinable std::thread terminates the
// program.
void ApiServer::start(uint16_t port) {
  ds::MutexLock l(serverMu_);
  stopping_ = false;
  port_ = port;
  openServer();
}

// Works in two stages. The refusal thread may hold the server it took out or be reopening one, so
// it is told to stop and joined first; what server_ holds after that is closed. A second call
// finds nothing and does no harm. A request's own thread must not call it, because the join waits
// for that thread.
void ApiServer::stop() {
  std::thread refuser;
  {
    ds::MutexLock l(serverMu_);
    stopping_ = true;
    serverCv_.notify_all();
    refuser.swap(refuseThread_);
  }
  // Joined without serverMu_, which the refusal thread needs in order to finish.
  if (refuser.joinable()) refuser.join();
  std::unique_ptr<httplib::Server> server;
  std::thread listener;
  {
    ds::MutexLock l(serverMu_);
    server = std::move(server_);
    listener = std::move(listenThread_);
  }
  closeServer(std::move(server), std::move(listener));
}

// Closes the port for a while and then reopens it, on a background thread. With a zero closeDelay
// the call returns once the port is closed, otherwise at once. A request's own thread must
// therefore pass a delay above zero, or it would wait for a close that waits for it.
void ApiServer::refuseConnections(std::chrono::milliseconds duration,
                                  std::chrono::milliseconds closeDelay) {
  std::thread finished;
  ds::MutexLock l(serverMu_);
  if (stopping_) return;
  // The end is counted from this call: a delay of 100 ms and a duration of 2000 ms end the refusal
  // 2100 ms from now, however long the closing itself takes.
  auto until = std::chrono::steady_clock::now() + closeDelay + duration;
  if (refuseActive_) {
    // A call during a refusal can lengthen it but not shorten it: with 5 seconds left, a request
    // for 3 changes nothing. Its closeDelay matters only for the new end time.
    refuseUntil_ = std::max(refuseUntil_, until);
    serverCv_.notify_all();
    return;
  }
  // An ended thread stays joinable until it is joined, and assigning over it would terminate the
  // program. So it is swapped out here and joined below, after the lock is released.
  finished.swap(refuseThread_);  // a previous refusal that has ended
  refuseActive_ = true;
  refuseClosed_ = false;
  refuseUntil_ = until;
  refuseThread_ = std::thread([this, closeDelay] {
    ds::MutexLock l2(serverMu_);
    // Waits out the delay with the lock released, and returns early if stop() is called.
    serverCv_.wait_for(l2.native(), closeDelay, [this] { return stopping_.load(); });
    // Both are taken out under the lock, so a stop() at the same time finds them empty and does
    // not close the same server twice.
    std::unique_ptr<httplib::Server> server = std::move(server_);
    std::thread listener = std::move(listenThread_);
    l2.unlock();
    closeServer(std::move(server), std::move(listener));
    l2.lock();
    refuseClosed_ = true;
    serverCv_.notify_all();
    // The loop reads refuseUntil_ anew each round, which covers both spurious wake-ups and a later
    // call that has moved the end.
    while (!stopping_ && std::chrono::steady_clock::now() < refuseUntil_) {
      serverCv_.wait_until(l2.native(), refuseUntil_);
    }
    // Reopen on the same port; a bind race with another process is retried briefly.
    for (int attempt = 0; attempt < 50 && !stopping_; ++attempt) {
      try {
        openServer();
        break;
      } catch (const std::exception&) {
        serverCv_.wait_for(l2.native(), std::chrono::milliseconds(20));
      }
    }
    // Cleared under the lock as the thread's last step, so a caller that sees false knows a new
    // refusal may start.
    refuseActive_ = false;
  });
  if (closeDelay.count() == 0) {
    serverCv_.wait(l.native(), [this] {
      // Tells the thread-safety analysis that the lock is held, which it cannot see inside the
      // lambda.
      serverMu_.assertHeld();
      return refuseClosed_ || stopping_.load();
    });
  }
  l.unlock();
  if (finished.joinable()) finished.join();
}

// Rules are tried in the order they were added, and the first one that applies decides the
// failure.
void ApiServer::addErrorRule(const ErrorRule& rule) {
  ds::MutexLock l(faultsMu_);
  errorRules_.push_back(rule);
}

void ApiServer::setLatency(std::chrono::milliseconds latency) { latencyMs_ = latency.count(); }

void ApiServer::dropWatches() {
  // The counter has to change before the wake-up, so that woken watches see the new value and end.
  // Watches opened later record the new value and go on.
  ++dropGeneration_;
  store_.notifyAll();
}

void ApiServer::forbid(const std::string& resource, const std::string& verb) {
  ds::MutexLock l(faultsMu_);
  // Either part may be "*". The pair "pods" and "*" forbids each verb on pods.
  forbidden_.insert({resource, verb});
}

// Removes error rules, forbid rules and latency. A refusal of connections that is under way runs
// on to its end.
void ApiServer::clearFaults() {
  {
    ds::MutexLock l(faultsMu_);
    errorRules_.clear();
    forbidden_.clear();
  }
  latencyMs_ = 0;
}

// Returns a copy with the oldest request first, so the caller can read it while new requests are
// logged.
std::vector<RequestRecord> ApiServer::requests() const {
  ds::MutexLock l(logMu_);
  return {log_.begin(), log_.end()};
}

// Also forgets the measured rates. nextSeq_ goes on counting, so records logged later do not
// repeat earlier sequence numbers.
void ApiServer::clearRequests() {
  ds::MutexLock l(logMu_);
  log_.clear();
  windows_.clear();
  peaks_.clear();
}

std::map<std::string, int> ApiServer::peakRequestRates() const {
  ds::MutexLock l(logMu_);
  return peaks_;
}

// Keeps the request times of the last second for each group and remembers the largest count.
// Requests at 0.0, 0.4, 0.9 and 1.2 seconds give counts of 1, 2, 3 and 3, as the first has left
// the window by 1.2, so the peak is 3. Paths outside the API groups are not counted.
void ApiServer::countRate(const std::string& path) {
  std::string group = groupOfPath(path);
  if (group == "\x01") return;
  auto now = std::chrono::steady_clock::now();
  ds::MutexLock l(logMu_);
  auto& w = windows_[group];
  w.push_back(now);
  while (!w.empty() && now - w.front() >= std::chrono::seconds(1)) w.pop_front();
  int& peak = peaks_[group];
  peak = std::max(peak, static_cast<int>(w.size()));
}

void ApiServer::log(RequestRecord record) {
  ds::MutexLock l(logMu_);
  // The number is given under the same lock as the append, so the order in the log matches the
  // sequence numbers. Past the configured size the oldest records go first.
  record.seq = nextSeq_++;
  log_.push_back(std::move(record));
  while (log_.size() > config_.maxRequestLog) log_.pop_front();
}

void ApiServer::addServiceAccountToken(const std::string& token, const std::string& ns,
                                       const std::string& name) {
  ds::MutexLock l(authMu_);
  // A token added twice takes the newer account. The account need not exist yet, because
  // authenticate() looks it up at each use.
  serviceAccountTokens_[token] = {ns, name};
}

// Tries the client certificate, then the configured token, then the service-account tokens. A
// caller with an empty user name means none matched, and handle() answers that with 401. A
// certificate that yields a user wins over any Authorization header.
ApiServer::Caller ApiServer::authenticate(const httplib::Request& req) const {
  Caller caller;
  if (pki_) {
    std::string user = pki_->clientUser(req.ssl);
    if (!user.empty()) {
      caller.user.name = user;
      return caller;
    }
  }
  std::string auth = req.get_header_value("Authorization");
  static const std::string kBearer = "Bearer ";
  // The scheme is compared with its exact case, and "Bearer " with nothing after it counts as no
  // token.
  if (auth.size() <= kBearer.size() || auth.compare(0, kBearer.size(), kBearer) != 0) return caller;
  std::string tok = auth.substr(kBearer.size());
  while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\r')) tok.pop_back();
  std::pair<std::string, std::string> account;
  {
    // The lock covers only the token lookup. The account is copied out so that the store is asked
    // without holding authMu_.
    ds::MutexLock l(authMu_);
    if (!token_.empty() && tok == token_) {
      caller.user.name = config_.tokenUser;
      return caller;
    }
    auto it = serviceAccountTokens_.find(tok);
    if (it == serviceAccountTokens_.end()) return caller;
    account = it->second;
  }
  // A service account's token is only as good as the account: once it is deleted, the token is
  // refused, as a cluster's token authenticator does.
  if (!store_.get(*findResource("serviceaccounts"), account.first, account.second).ok()) return caller;
  caller.user = serviceAccountUser(account.first, account.second);
  // Marks the caller as one whose rights come from the stored roles. Certificate and
  // configured-token users keep false and meet only the forbid faults.
  caller.rbac = true;
  return caller;
}

// Collects the roles and bindings from the store anew for each request, so a change to them counts
// from the next request on. Without a namespace only the cluster-wide ones are loaded, because a
// RoleBinding cannot grant access beyond its own namespace.
RbacDecision ApiServer::authorizeRbac(const Caller& caller, const ResourceAttributes& attrs) const {
  RbacPolicy policy;
  auto all = [this](const char* resource, std::vector<json>& out) {
    for (const auto& e : store_.snapshot(*findResource(resource), nullptr)) out.push_back(e->obj);
  };
  all("clusterroles", policy.clusterRoles);
  all("clusterrolebindings", policy.clusterRoleBindings);
  if (!attrs.ns.empty()) {
    all("roles", policy.roles);
    all("rolebindings", policy.roleBindings);
  }
  return authorize(policy, caller.user, attrs);
}

// Looks for the first error rule that matches and fires, and fills in its status. With remaining
// set to 2 and a rate of 1, the first two matching requests fail and the third moves on to later
// rules. A rule without remaining has no limit.
bool ApiServer::injectedFailure(const std::string& verb, const std::string& resource,
                                Status& status) {
  ds::MutexLock l(faultsMu_);
  for (auto& r : errorRules_) {
    if ((r.verb != "*" && r.verb != verb) || (r.resource != "*" && r.resource != resource)) continue;
    if (r.remaining && *r.remaining <= 0) continue;
    // The draw comes before the countdown, so a request that is let through does not use up the
    // rule. At a rate of 0.25 the rule fires when the draw is below 0.25.
    if (r.rate < 1.0 && store_.uniform() >= r.rate) continue;
    if (r.remaining) --*r.remaining;
    switch (r.code) {
      case 429:
        status = {429, "TooManyRequests", "Too many requests, please try again later.",
                  json{{"retryAfterSeconds", r.retryAfterSeconds}}, std::to_string(r.retryAfterSeconds)};
        break;
      case 503:
        status = {503, "ServiceUnavailable", "the server is currently unable to handle the request", json::object(), ""};
        break;
      case 504:
        status = {504, "Timeout", "Timeout: request did not complete within requested timeout - context deadline exceeded", json::object(), ""};
        break;
      // Other codes keep their number in the answer but share this reason and message.
      default:
        status = {r.code, "InternalError", "Internal error occurred: injected fault",
                  json{{"causes", {{{"message", "injected fault"}}}}}, ""};
        break;
    }
    return true;
  }
  return false;
}

// Entry point of each request: count, delay, authenticate, check the body, answer, compress and
// log. Paths under "/simulator/" go to the admin handler and are kept out of the rate count, the
// added latency and the log, so controlling the simulator does not disturb what it measures.
void ApiServer::handle(const httplib::Request& req, httplib::Response& res) {
  std::string path = req.path;
  std::string query;
  if (auto q = req.target.find('?'); q != std::string::npos) query = req.target.substr(q + 1);
  bool admin = path.rfind("/simulator/", 0) == 0;
  RequestRecord record;
  record.method = req.method;
  record.path = path;
  record.query = query;
  record.contentType = req.get_header_value("Content-Type");
  record.userAgent = req.get_header_value("User-Agent");
  record.body = req.body;
  record.time = std::chrono::system_clock::now();
  // Counted before the latency and before authentication, so requests that end in a 401 are part
  // of the rate too.
  if (!admin) countRate(path);
  if (int64_t ms = latencyMs_.load(); ms > 0 && !admin) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  Caller caller = authenticate(req);
  const std::string& user = caller.user.name;
  record.user = user;
  // The HTTP library would compress on its own (even with brotli); this server decides instead.
  std::string acceptEncoding = req.get_header_value("Accept-Encoding");
  // The header is erased in place because the library reads it after the handler returns. Its
  // value was saved just before, as the gzip step below still needs it.
  const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
  try {
    if (user.empty()) {
      sendStatus(res, unauthorized());
    } else if (Status refused = checkBodyBounds(req.body); !refused.ok()) {
      sendStatus(res, refused);
    } else if (admin && caller.rbac) {
      // The simulator's own controls are not part of any API a role can grant.
      sendStatus(res, {403, "Forbidden",
                       "forbidden: User \"" + user + "\" cannot " + lowerMethod(req.method) + " path \"" + path + "\"",
                       json::object(), ""});
      return;
    } else if (admin) {
      AdminHandler h;
      {
        // The handler is copied and then called without authMu_, so it may itself call setToken or
        // addServiceAccountToken, which take that lock.
        ds::MutexLock l(authMu_);
        h = admin_;
      }
      if (!h) {
        sendStatus(res, Status::pathNotFound());
      } else {
        auto [code, body] = h(req.method, path, req.params, req.body);
        sendJson(res, code, body);
      }
      return;
    } else {
      serveApi(req, res, path, caller, record);
    }
  } catch (const std::exception& e) {
    // Turns an exception from the API or the admin handler into a 500 Status, and the request
    // still goes through the compression and logging steps below.
    sendStatus(res, {500, "InternalError", std::string("Internal error occurred: ") + e.what(), json::object(), ""});
  }
  // Watches have no body at this point, because their data is streamed after this method returns,
  // so they are not compressed here.
  if (res.body.size() > kGzipThreshold && acceptEncoding.find("gzip") != std::string::npos) {
    std::string packed;
    if (gzip(res.body, packed)) {
      res.body = std::move(packed);
      res.set_header("Content-Encoding", "gzip");
    }
  }
  // Still needed although the admin branches return above: an admin request refused for its
  // credentials or body, or ended by an exception, also comes this far. A watch is logged when it
  // has been set up, before its events are sent.
  if (!admin) {
    record.status = res.status;
    log(std::move(record));
  }
}

namespace {

// Splits a resource path into its parts. "/api/v1/namespaces/a/pods/p/status" gives namespace a,
// resource pods, name p and subresource status. Empty segments are dropped, so doubled and
// trailing slashes make no difference. On false, r may be partly filled and must not be used.
bool parseRoute(const std::string& path, ApiServer::Route& r) {
  std::vector<std::string> seg;
  for (const auto& s : split(path, '/')) {
    if (!s.empty()) seg.push_back(s);
  }
  std::string group;
  size_t i;
  if (seg.size() >= 2 && seg[0] == "api" && seg[1] == "v1") {
    i = 2;
  } else if (seg.size() >= 3 && seg[0] == "apis" && seg[2] == "v1") {
    group = seg[1];
    i = 3;
  } else {
    return false;
  }
  std::vector<std::string> rest(seg.begin() + static_cast<long>(i), seg.end());
  // The older watch form puts "watch" in front of the rest, as in
  // "/api/v1/watch/namespaces/a/pods". It is removed so that the rules below see one shape.
  if (!rest.empty() && rest[0] == "watch") {
    r.watchPath = true;
    rest.erase(rest.begin());
  }
  if (rest.empty()) return false;
  // Only a namespaced resource in third place makes this a path inside a namespace.
  // "/api/v1/namespaces/a/status" has no such resource there, so it falls through and is read as
  // the status of the namespace object a.
  if (rest.size() >= 3 && rest[0] == "namespaces") {
    const ResourceInfo* res = findResource(group, rest[2]);
    if (res && res->namespaced) {
      if (rest.size() > 5) return false;
      r.res = res;
      r.ns = rest[1];
      r.name = rest.size() > 3 ? rest[3] : "";
      r.sub = rest.size() > 4 ? rest[4] : "";
      return true;
    }
  }
  const ResourceInfo* res = findResource(group, rest[0]);
  if (!res || rest.size() > 3) return false;
  // A namespaced resource without a namespace can be addressed only as a collection, across all
  // namespaces.
  if (res->namespaced && rest.size() > 1) return false;
  r.res = res;
  r.name = rest.size() > 1 ? rest[1] : "";
  r.sub = rest.size() > 2 ? rest[2] : "";
  return true;
}

// Parses a JSON body under the requested field validation; fills `warnings` for Warn.
bool parseBody(const httplib::Request& req, const ResourceInfo& res, json& out, Status& err,
               std::vector<std::string>& warnings, bool checkSchema) {
  std::string ct = req.get_header_value("Content-Type");
  std::string mode = req.has_param("fieldValidation") ? req.get_param_value("fieldValidation") : "Warn";
  if (mode != "Strict" && mode != "Warn" && mode != "Ignore") {
    err = Status::badRequest("fieldValidation parameter must be one of \"Ignore\", \"Warn\", or \"Strict\"");
    return false;
  }
  // Duplicates have to be collected during parsing, since the finished JSON object holds one value
  // per key.
  std::vector<std::string> dups;
  out = parseWithDuplicates(req.body, dups);
  if (out.is_discarded()) {
    err = Status::badRequest(res.kind + " in version \"" + res.version + "\" cannot be handled as a " +
                             res.kind + ": the body of the request was in an unknown format - "
                             "accepted media types include: application/json, application/yaml");
    return false;
  }
  (void)ct;
  std::vector<std::string> problems;
  for (const auto& d : dups) problems.push_back("duplicate field \"" + d + "\"");
  if (checkSchema) {
    for (const auto& f : unknownFields(res.kind, out)) problems.push_back("unknown field \"" + f + "\"");
  }
  // Ignore drops the problems without a word, Warn hands them to the caller and accepts the body,
  // and Strict refuses it with all problems in one message. A body that does not parse is refused
  // in each mode.
  if (problems.empty() || mode == "Ignore") return true;
  if (mode == "Warn") {
    warnings = problems;
    return true;
  }
  std::string joined;
  for (size_t i = 0; i < problems.size(); ++i) joined += (i ? ", " : "") + problems[i];
  err = Status::badRequest(res.kind + " in version \"" + res.version + "\" cannot be handled as a " +
                           res.kind + ": strict decoding error: " + joined);
  return false;
}

// Adds one Warning header per text. Quotes and backslashes get a backslash, as the text stands
// inside a quoted string: a"b is sent as a\"b. The library appends headers of the same name, so an
// earlier warning is kept.
void addWarnings(httplib::Response& res, const std::vector<std::string>& warnings) {
  for (const auto& w : warnings) {
    std::string escaped;
    for (char c : w) {
      if (c == '"' || c == '\\') escaped += '\\';
      escaped += c;
    }
    res.set_header("Warning", "299 - \"" + escaped + "\"");
  }
}

}  // namespace

// Answers discovery paths first, then works out route and verb, checks rights, applies injected
// failures and runs the operation. Each stage writes its answer and returns, so a later stage
// relies on the earlier ones having passed.
void ApiServer::serveApi(const httplib::Request& req, httplib::Response& res,
                         const std::string& path, const Caller& caller,
                         RequestRecord& record) {
  // Discovery, version and health paths are open to every authenticated caller, as the
  // system:discovery and system:public-info-viewer roles make them in a cluster.
  const std::string& user = caller.user.name;
  // Discovery and health.
  if (path == "/version" || path == "/version/") {
    sendJson(res, 200, json{{"major", "1"}, {"minor", "32"}, {"gitVersion", "v1.32.0-dirsmith-simulator"},
                            {"gitCommit", "0000000000000000000000000000000000000000"},
                            {"gitTreeState", "clean"}, {"buildDate", "2026-01-01T00:00:00Z"},
                            {"goVersion", "go1.23.0"}, {"compiler", "gc"}, {"platform", "linux/amd64"}}.dump());
    return;
  }
  if (path == "/healthz" || path == "/livez" || path == "/readyz") {
    res.status = 200;
    res.set_content("ok", "text/plain");
    return;
  }
  if (path == "/api" || path == "/api/") {
    sendJson(res, 200, json{{"kind", "APIVersions"}, {"versions", {"v1"}},
                            {"serverAddressByClientCIDRs",
                             {{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", "127.0.0.1:" + std::to_string(port())}}}}}.dump());
    return;
  }
  std::string trimmed = path.size() > 1 && path.back() == '/' ? path.substr(0, path.size() - 1) : path;
  if (trimmed == "/apis") {
    json groups = json::array();
    for (const auto& g : apiGroups()) groups.push_back(apiGroupJson(g));
    sendJson(res, 200, json{{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}}.dump());
    return;
  }
  if (trimmed == "/openapi/v3") {
    // Clients follow these relative URLs. The hash is a query parameter and so not part of path,
    // which is why the comparisons below leave it out.
    json paths = {{"api/v1", {{"serverRelativeURL", "/openapi/v3/api/v1?hash=1"}}}};
    for (const auto& g : apiGroups()) {
      paths["apis/" + g + "/v1"] = {{"serverRelativeURL", "/openapi/v3/apis/" + g + "/v1?hash=1"}};
    }
    sendJson(res, 200, json{{"paths", paths}}.dump());
    return;
  }
  if (trimmed == "/openapi/v3/api/v1") {
    sendJson(res, 200, openApiV3("").dump());
    return;
  }
  if (trimmed == "/api/v1") {
    sendJson(res, 200, discoveryResources("").dump());
    return;
  }
  if (trimmed.rfind("/apis/", 0) == 0 || trimmed.rfind("/openapi/v3/apis/", 0) == 0) {
    bool openapi = trimmed.rfind("/openapi/", 0) == 0;
    // Cuts off "/openapi/v3/apis/" with 17 characters or "/apis/" with 6, so "/apis/apps/v1"
    // leaves "apps" and "v1". Longer paths and unknown groups fall through to parseRoute.
    std::vector<std::string> seg = split(trimmed.substr(openapi ? 17 : 6), '/');
    if (!seg.empty() && seg.size() <= 2 && isApiGroup(seg[0])) {
      if (seg.size() == 1 && !openapi) {
        json g = apiGroupJson(seg[0]);
        g["kind"] = "APIGroup";
        g["apiVersion"] = "v1";
        sendJson(res, 200, g.dump());
        return;
      }
      if (seg.size() == 2 && seg[1] == "v1") {
        sendJson(res, 200, (openapi ? openApiV3(seg[0]) : discoveryResources(seg[0])).dump());
        return;
      }
    }
  }

  Route route;
  if (!parseRoute(path, route)) {
    sendStatus(res, Status::pathNotFound());
    return;
  }
  const ResourceInfo& ri = *route.res;
  bool isStatus = route.sub == "status";
  // The status of a kind that has one is the only subresource served; others get a 404.
  if (!route.sub.empty() && !(isStatus && ri.hasStatus)) {
    sendStatus(res, Status::pathNotFound());
    return;
  }
  bool watch = route.watchPath || param(req, "watch") == "true" || param(req, "watch") == "1";
  // This name is what the roles, the forbid faults and the error rules are matched against, so it
  // has to be settled before those checks.
  std::string verb;
  const std::string& m = req.method;
  if (m == "GET") {
    verb = route.name.empty() ? (watch ? "watch" : "list") : "get";
  } else if (m == "POST" && route.name.empty()) {
    verb = "create";
  } else if (m == "PUT" && !route.name.empty()) {
    verb = "update";
  } else if (m == "PATCH" && !route.name.empty()) {
    verb = "patch";
  } else if (m == "DELETE") {
    verb = route.name.empty() ? "deletecollection" : "delete";
  } else {
    sendStatus(res, methodNotAllowed());
    return;
  }
  // A new object in a namespaced resource needs its namespace in the path; the collection across
  // all namespaces can only be read or cleared.
  if (verb == "create" && ri.namespaced && route.ns.empty()) {
    sendStatus(res, methodNotAllowed());
    return;
  }
  if (caller.rbac) {
    ResourceAttributes attrs{verb, ri.group, ri.resource, route.sub, route.ns, route.name};
    // A namespace is, for the authorizer, an object in itself: a RoleBinding there can grant
    // reading it.
    if (ri.resource == "namespaces" && !route.name.empty()) attrs.ns = route.name;
    RbacDecision d = authorizeRbac(caller, attrs);
    if (!d.allowed) {
      sendStatus(res, Status::forbidden(ri, route.sub, attrs.ns, route.name, user, verb, d.reason));
      return;
    }
  }
  {
    ds::MutexLock l(faultsMu_);
    // Looks up the exact pair and its three wildcard forms. Unlike the role check above, this
    // applies to all callers.
    bool denied = forbidden_.count({ri.resource, verb}) || forbidden_.count({ri.resource, "*"}) ||
                  forbidden_.count({"*", verb}) || forbidden_.count({"*", "*"});
    if (denied) {
      sendStatus(res, Status::forbidden(ri, route.sub, route.ns, route.name, user, verb));
      return;
    }
  }
  if (ri.resource == "endpoints" && !config_.endpointsWarning.empty()) {
    // Added before the injected failures, so such a failure carries the warning too.
    addWarnings(res, {config_.endpointsWarning});
  }
  Status injected;
  if (injectedFailure(verb, ri.resource, injected)) {
    sendStatus(res, injected);
    return;
  }

  if (verb == "watch") {
    serveWatch(req, res, route);
    return;
  }
  bool table = wantsTable(req.get_header_value("Accept"));
  if (verb == "get") {
    auto r = store_.get(ri, route.ns, route.name);
    if (!r.ok()) return sendStatus(res, r.status);
    if (table) {
      json meta = {{"resourceVersion", r.value->obj["metadata"].value("resourceVersion", "")}};
      return sendJson(res, 200, toTable(ri, {&r.value->obj}, meta).dump());
    }
    return sendJson(res, 200, withKind(ri, r.value->text));
  }
  // Both verbs pick their objects with the same selectors. The limit and continue parameters are
  // read for list alone, so a deletecollection does not work in pages.
  if (verb == "list" || verb == "deletecollection") {
    ListOptions opt;
    opt.ns = route.ns;
    std::string err;
    if (!LabelSelector::parse(param(req, "labelSelector"), opt.labels, err) ||
        !FieldSelector::parse(param(req, "fieldSelector"), ri.fieldLabels, opt.fields, err)) {
      return sendStatus(res, Status::badRequest(err));
    }
    if (verb == "list") {
      std::string limit = param(req, "limit");
      if (!limit.empty()) {
        try {
          long long n = std::stoll(limit);
          // Zero and negative limits both become 0.
          opt.limit = n > 0 ? static_cast<size_t>(n) : 0;
        } catch (...) {
          return sendStatus(res, Status::badRequest("limit: Invalid value: \"" + limit + "\""));
        }
      }
      opt.continueToken = param(req, "continue");
    }
    auto r = store_.list(ri, opt);
    if (!r.ok()) return sendStatus(res, r.status);
    if (verb == "deletecollection") {
      // Removes the listed objects one at a time. The results are not looked at, so an object that
      // another request removed in the meantime does not stop the rest.
      for (const auto& e : r.value.items) {
        bool deleted = false;
        const json& meta = e->obj["metadata"];
        store_.remove(ri, meta.value("namespace", ""), meta.value("name", ""), std::nullopt,
                      std::nullopt, std::nullopt, &deleted);
      }
      return sendJson(res, 200, Status{200, "", "", json::object(), ""}.toJson().dump());
    }
    // The version of the list as a whole, from which a client can start a watch without a gap.
    json meta = {{"resourceVersion", std::to_string(r.value.rv)}};
    if (!r.value.continueToken.empty()) meta["continue"] = r.value.continueToken;
    if (table) {
      std::vector<const json*> objs;
      for (const auto& e : r.value.items) objs.push_back(&e->obj);
      return sendJson(res, 200, toTable(ri, objs, meta).dump());
    }
    // The list is joined from the stored texts, which spares a dump of each object. The reserved
    // size adds 2 for the closing brackets and 1 per item for a comma: a 50-byte head with items
    // of 10 and 20 bytes reserves 84, one more than needed.
    std::string body = "{\"kind\":\"" + ri.kind + "List\",\"apiVersion\":\"" + ri.apiVersion() +
                       "\",\"metadata\":" + meta.dump() + ",\"items\":[";
    size_t total = body.size() + 2;
    for (const auto& e : r.value.items) total += e->text.size() + 1;
    body.reserve(total);
    for (size_t i = 0; i < r.value.items.size(); ++i) {
      if (i) body += ',';
      body += r.value.items[i]->text;
    }
    body += "]}";
    res.status = 200;
    res.set_content(std::move(body), "application/json");
    return;
  }
  if (verb == "create" || verb == "update") {
    json obj;
    Status err;
    std::vector<std::string> warnings;
    if (!parseBody(req, ri, obj, err, warnings, true)) return sendStatus(res, err);
    // Added before the store is asked, so the client sees the warnings even if the write then
    // fails.
    addWarnings(res, warnings);
    auto r = verb == "create" ? store_.create(ri, route.ns, std::move(obj))
                              : store_.update(ri, route.ns, route.name, std::move(obj), isStatus);
    if (!r.ok()) return sendStatus(res, r.status);
    return sendJson(res, verb == "create" ? 201 : 200, withKind(ri, r.value->text));
  }
  if (verb == "patch") {
    PatchType type;
    if (!patchTypeFromContentType(req.get_header_value("Content-Type"), type)) {
      return sendStatus(res, {415, "UnsupportedMediaType",
                              "the body of the request was in an unknown format - accepted media types include: "
                              "application/json-patch+json, application/merge-patch+json, "
                              "application/apply-patch+yaml, application/strategic-merge-patch+json",
                              json::object(), ""});
    }
    json patch = json::parse(req.body, nullptr, false);
    if (patch.is_discarded()) {
      return sendStatus(res, Status::badRequest("error decoding patch: invalid character in the patch body"));
    }
    std::string mode = req.has_param("fieldValidation") ? req.get_param_value("fieldValidation") : "Warn";
    std::vector<std::string> warnings;
    // The callback patches the object in place and then checks the whole result, not the patch,
    // for unknown fields. A status other than ok comes back as the answer to the request.
    auto r = store_.mutate(ri, route.ns, route.name, [&](json& obj) -> Status {
      Status patched = patchStoredObject(ri, type, patch, obj);
      if (!patched.ok()) return patched;
      std::vector<std::string> problems;
      for (const auto& f : unknownFields(ri.kind, obj)) problems.push_back("unknown field \"" + f + "\"");
      if (!problems.empty() && mode == "Strict") {
        std::string joined;
        for (size_t i = 0; i < problems.size(); ++i) joined += (i ? ", " : "") + problems[i];
        return Status::badRequest(ri.kind + " in version \"" + ri.version + "\" cannot be handled as a " +
                                  ri.kind + ": strict decoding error: " + joined);
      }
      // Assigned rather than appended, so the list would stay right even if the callback ran more
      // than once.
      if (mode == "Warn") warnings = problems;
      return {};
    }, isStatus);
    if (!r.ok()) return sendStatus(res, r.status);
    addWarnings(res, warnings);
    return sendJson(res, 200, withKind(ri, r.value->text));
  }
  if (verb == "delete") {
    std::optional<int64_t> grace;
    std::optional<std::string> uid, rv;
    if (!req.body.empty()) {
      json opts = json::parse(req.body, nullptr, false);
      if (!opts.is_object()) return sendStatus(res, Status::badRequest("the body of the request was in an unknown format"));
      if (opts.contains("gracePeriodSeconds") && opts["gracePeriodSeconds"].is_number_integer()) {
        grace = opts["gracePeriodSeconds"].get<int64_t>();
      }
      if (opts.contains("preconditions") && opts["preconditions"].is_object()) {
        const json& p = opts["preconditions"];
        if (p.contains("uid") && p["uid"].is_string()) uid = p["uid"].get<std::string>();
        if (p.contains("resourceVersion") && p["resourceVersion"].is_string()) rv = p["resourceVersion"].get<std::string>();
      }
    }
    // Read after the body, so the query wins: a body with 30 and a query with 0 give a grace
    // period of 0.
    if (std::string g = param(req, "gracePeriodSeconds"); !g.empty()) {
      try {
        grace = std::stoll(g);
      } catch (...) {
        return sendStatus(res, Status::badRequest("gracePeriodSeconds: Invalid value: \"" + g + "\""));
      }
    }
    bool deleted = false;
    auto r = store_.remove(ri, route.ns, route.name, grace, uid, rv, &deleted);
    if (!r.ok()) return sendStatus(res, r.status);
    // An object that is gone at once is answered with a Status that names it. One that still
    // exists, and a pod in either case, is returned as an object.
    if (deleted && ri.resource != "pods") {
      json details = {{"name", route.name}, {"kind", ri.resource},
                      {"uid", r.value->obj["metadata"].value("uid", "")}};
      if (!ri.group.empty()) details["group"] = ri.group;
      return sendJson(res, 200, json{{"kind", "Status"}, {"apiVersion", "v1"}, {"metadata", json::object()},
                                     {"status", "Success"}, {"details", details}}.dump());
    }
    return sendJson(res, 200, withKind(ri, r.value->text));
  }
  (void)record;
  sendStatus(res, methodNotAllowed());
}

// Checks the parameters while a plain error answer is still possible, records the starting point
// and hands the stream to a callback. The callback and writeWatch then do the work until the watch
// ends.
void ApiServer::serveWatch(const httplib::Request& req, httplib::Response& res,
                           const Route& route) {
  auto st = std::make_shared<WatchState>();
  std::string fieldSel = param(req, "fieldSelector");
  if (!route.name.empty()) fieldSel = "metadata.name=" + route.name;
  auto filter = WatchFilter::parse(*route.res, route.ns, param(req, "labelSelector"), fieldSel);
  if (!filter.ok()) return sendStatus(res, filter.status);
  st->filter = std::move(filter.value);
  std::string rvText = param(req, "resourceVersion");
  st->bookmarks = param(req, "allowWatchBookmarks") == "true" || param(req, "allowWatchBookmarks") == "1";
  bool sendInitial = param(req, "sendInitialEvents") == "true";
  auto now = std::chrono::steady_clock::now();
  std::chrono::seconds timeout = config_.defaultWatchTimeout;
  if (std::string t = param(req, "timeoutSeconds"); !t.empty()) {
    try {
      // Out-of-range values are clamped: -5 becomes 0, which makes the deadline pass at once, so
      // the watch sends what is pending and ends.
      timeout = std::chrono::seconds(std::clamp<long long>(std::stoll(t), 0, kMaxWatchTimeout.count()));
    } catch (...) {
      return sendStatus(res, Status::badRequest("timeoutSeconds: Invalid value: \"" + t + "\""));
    }
  }
  st->deadline = now + timeout;
  st->nextBookmark = now + config_.bookmarkInterval;
  // Read before the snapshot is taken, so a dropWatches() during the set-up also ends this watch.
  st->dropGeneration = dropGeneration_.load();
  st->table = wantsTable(req.get_header_value("Accept"));
  if (rvText.empty() || rvText == "0" || sendInitial) {
    // The watch begins with the present objects as ADDED events and then follows the history from
    // the version the snapshot reports in at.
    uint64_t at = 0;
    for (const auto& e : store_.snapshot(*st->filter.res, &at)) {
      if (st->filter.matches(*e)) st->initial.push_back("{\"type\":\"ADDED\",\"object\":" + st->render(*e) + "}\n");
    }
    st->pos = at;
    st->initialEndBookmark = sendInitial && st->bookmarks;
  } else {
    try {
      size_t used = 0;
      st->pos = std::stoull(rvText, &used);
      // stoull stops at the first character that is no digit. For "12abc" it reads 2 of 5
      // characters, and this test turns that into the same 400 as a text without a number.
      if (used != rvText.size()) throw std::invalid_argument("rv");
    } catch (...) {
      return sendStatus(res, Status::badRequest("resourceVersion: Invalid value: \"" + rvText + "\": must be a valid resource version"));
    }
    st->requestedRv = st->pos;
  }
  res.status = 200;
  // The parameter keeps the HTTP library from gzip-compressing the stream, which would hold
  // events back in the compressor until its buffer fills.
  res.set_chunked_content_provider(
      "application/json;stream=watch", [this, st](size_t, httplib::DataSink& sink) {
        auto write = [&sink](const std::string& s) { return sink.write(s.data(), s.size()); };
        // Returning false breaks the connection off without the final chunk, so the client sees an
        // interrupted watch. sink.done() below ends the stream in the regular way. In other cases
        // the library calls again.
        if (stopping_.load() || st->dropGeneration != dropGeneration_.load()) return false;
        if (!writeWatch(*st, write)) {
          sink.done();
        }
        return true;
      });
}

// Writes what is due on the watch. Returns false when the watch is complete.
bool ApiServer::writeWatch(WatchState& st, const std::function<bool(const std::string&)>& write) {
  const ResourceInfo& ri = *st.filter.res;
  // At most 1000 objects go out per call, so the callback can check for a stop or a drop in
  // between. 2500 objects take three calls, with 1000, 1000 and 500.
  if (st.initialSent < st.initial.size()) {
    size_t end = std::min(st.initial.size(), st.initialSent + 1000);
    for (; st.initialSent < end; ++st.initialSent) {
      if (!write(st.initial[st.initialSent])) return false;
    }
    if (st.initialSent == st.initial.size()) {
      // Frees the rendered texts, which a long watch would otherwise hold to its end. With the
      // list empty and the index at 0, later calls skip this block.
      st.initial.clear();
      st.initial.shrink_to_fit();
      st.initialSent = 0;
      if (st.initialEndBookmark) {
        json bm = {{"type", "BOOKMARK"},
                   {"object", {{"kind", ri.kind}, {"apiVersion", ri.apiVersion()},
                               {"metadata", {{"resourceVersion", std::to_string(st.pos)},
                                             {"annotations", {{"k8s.io/initial-events-end", "true"}}}}}}}};
        if (!write(bm.dump() + "\n")) return false;
      }
    }
    return true;
  }
  std::vector<ChangeEvent> events;
  // False means the history no longer reaches back to pos. The client gets an ERROR event and has
  // to start over; whether that write succeeds does not matter, as the watch ends either way.
  if (!store_.eventsSince(st.pos, events, 1000)) {
    uint64_t oldest = store_.compactedRv();
    Status s = expiredWatch(st.pos, oldest);
    write("{\"type\":\"ERROR\",\"object\":" + s.toJson().dump() + "}\n");
    return false;
  }
  for (const auto& ev : events) {
    // Moves on for filtered events as well, so they are not read again and bookmarks can report a
    // version beyond them.
    st.pos = ev.rv;
    const std::optional<EventType> seen = st.filter.classify(ev);
    if (!seen) continue;
    const char* type = toString(*seen);
    if (!write(std::string("{\"type\":\"") + type + "\",\"object\":" + st.render(*ev.obj) + "}\n")) {
      return false;
    }
  }
  // A full batch suggests that more is waiting, so the next call reads on without sleeping. With
  // 1500 changes pending, the second call gets 500 and goes on to the deadline check.
  if (events.size() == 1000) return true;
  auto now = std::chrono::steady_clock::now();
  // Tested after the events have been written, so changes that were already due still reach the
  // client.
  if (now >= st.deadline) return false;
  if (st.bookmarks && now >= st.nextBookmark) {
    // Tells the client how far it has seen, even when no event matched, so it can resume from
    // there later.
    json bm = {{"type", "BOOKMARK"},
               {"object", {{"kind", ri.kind}, {"apiVersion", ri.apiVersion()},
                           {"metadata", {{"resourceVersion", std::to_string(st.pos)}}}}}};
    if (!write(bm.dump() + "\n")) return false;
    // Counted from now and not from the missed time, so a late bookmark is not followed by a burst
    // of others.
    st.nextBookmark = now + config_.bookmarkInterval;
  }
  // Sleeps until the earliest of deadline, poll interval and next bookmark. With the deadline 10
  // seconds away and a bookmark due in 50 ms, the sleep is 50 ms and not 200.
  auto wake = std::min(st.deadline, now + kWatchPoll);
  if (st.bookmarks) wake = std::min(wake, st.nextBookmark);
  store_.waitForChange(st.pos, wake);
  return true;
}

}  // namespace dirsmith::simulator
