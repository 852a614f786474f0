/*
 * Runs the metrics HTTP listener on a thread of its own and starts it again after a failure. The
 * constructor launches State::run, which calls serveOnce in a loop; a round builds a new httplib
 * server, binds it, publishes it with its port and then blocks accepting requests. The owner and
 * the thread meet in State: mu guards the flags, the port and the pointer to the running server,
 * and cv announces a bound port or a stop. The destructor joins the thread before State is
 * released, since the thread works on a plain pointer to it.
 */
#include "controller/metrics/server.h"

#include <httplib.h>
#include <netdb.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/sys.h"
#include "base/thread_annotations.h"
#include "controller/metrics/exposition.h"
#include "controller/metrics/process.h"
#include "logging/log.h"

namespace ds::metrics {

std::string listenAddress(std::string_view address, int32_t port) {
  if (address.find(':') != std::string_view::npos) {
    return format("[%s]:%d", address, port);
  }
  return format("%s:%d", address, port);
}

std::string debugVars() {
  nlohmann::json vars = nlohmann::json::object();
  nlohmann::json cmdline = nlohmann::json::array();
  if (auto raw = readFile("/proc/self/cmdline"); raw.ok()) {
    std::string_view rest = *raw;
    // The kernel ends arguments with a NUL, so "a\0\0b\0" yields "a", "" and "b", with no empty
    // entry after the last one.
    while (!rest.empty()) {
      const auto nul = rest.find('\0');
      cmdline.push_back(std::string(rest.substr(0, nul)));
      // Text without a closing NUL ends here. Going on would compute npos + 1, which is 0, remove
      // nothing and loop forever.
      if (nul == std::string_view::npos) break;
      rest.remove_prefix(nul + 1);
    }
  }
  vars["cmdline"] = std::move(cmdline);
  const HeapStats h = heapStats();
  nlohmann::json mem = {{"HeapAlloc", h.allocatedBytes},
                        {"HeapIdle", h.freeBytes},
                        {"HeapMmapped", h.mmappedBytes},
                        {"HeapSys", h.systemBytes}};
  if (auto n = threadCount()) mem["Threads"] = *n;
  vars["memstats"] = std::move(mem);
  // Arguments can hold bytes that are not valid UTF-8. The default handling of dump would throw on
  // them; this one substitutes the replacement character.
  return vars.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

struct MetricsServer::State {
  State(std::string h, int32_t p, std::string pa, Registry& r, Clock& c)
      : host(std::move(h)), port(p), path(std::move(pa)), clock(c), handler(r) {}

  // One bind-and-serve round; returns the error that ended it (none when stopped).
  Error serveOnce(const std::string& addressText) EXCLUDES(mu);
  void run(const std::string& addressText) EXCLUDES(mu);
  void install(httplib::Server& svr);

  const std::string host;
  const int32_t port;
  const std::string path;
  Clock& clock;
  ExpositionHandler handler;

  Mutex mu;
  std::condition_variable cv;
  bool stopping GUARDED_BY(mu) = false;
  bool exited GUARDED_BY(mu) = false;
  int boundPort GUARDED_BY(mu) = 0;
  httplib::Server* current GUARDED_BY(mu) = nullptr;  // the server of the running round
  std::thread thread;
};

// The route runs on the HTTP library's worker threads, possibly several at once. It takes no lock
// and uses only the constant path and the handler, none of the members guarded by mu.
void MetricsServer::State::install(httplib::Server& svr) {
  // One catch-all route: the metrics path is matched exactly, not as a pattern.
  auto route = [this](const httplib::Request& req, httplib::Response& res) {
    if (req.path == path) {
      HttpResponse r =
          handler.serve(req.get_header_value("Accept"), req.get_header_value("Accept-Encoding"));
      res.status = r.status;
      std::string type;
      for (auto& [k, v] : r.headers) {
        // The type is kept aside because the content calls below take it as an argument and set
        // the header themselves.
        if (k == "Content-Type") type = v;
        else res.set_header(k.c_str(), v);
      }
      if (r.body.empty()) {
        res.set_content("", type.c_str());
        return;
      }
      // A sized content provider: the body goes out exactly as built (the HTTP library would
      // otherwise compress text bodies on its own terms).
      auto body = std::make_shared<std::string>(std::move(r.body));
      // The library asks for the body after this function has returned, possibly in pieces, so the
      // lambda shares ownership of the string; r is gone by then.
      res.set_content_provider(
          body->size(), type.c_str(),
          [body](size_t offset, size_t length, httplib::DataSink& sink) {
            return sink.write(body->data() + offset, length);
          });
      return;
    }
    if (req.path == "/debug/vars") {
      res.set_content(debugVars(), "application/json; charset=utf-8");
      return;
    }
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
  };
  svr.Get(".*", route);
  svr.Post(".*", route);
}

namespace {

// The resolver's words for why `host` has no address to listen on; empty when it has one.
std::string resolutionProblem(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  // With AI_PASSIVE a null host means the wildcard address, which is what an empty host listens
  // on. The service "0" is given because getaddrinfo refuses a call with both names null.
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), "0", &hints, &found);
  if (found) ::freeaddrinfo(found);
  return rc == 0 ? std::string() : std::string(::gai_strerror(rc));
}

}  // namespace

Error MetricsServer::State::serveOnce(const std::string& addressText) {
  httplib::Server svr;
  install(svr);
  // Cleared so that a nonzero value after a failed bind stems from this attempt and not from
  // earlier work on the thread.
  errno = 0;
  int bound = 0;
  if (port == 0) {
    bound = svr.bind_to_any_port(host);
  } else if (svr.bind_to_port(host, port)) {
    bound = port;
  } else {
    bound = -1;
  }
  if (bound < 0) {
    // Saved at once, because the resolver call below may change errno before the message is built.
    const int e = errno;
    // The listener resolves the host itself and says nothing when that fails (errno stays 0):
    // ask the resolver again, so that the line names the host and the resolver's reason.
    if (std::string problem = resolutionProblem(host); !problem.empty()) {
      return errorf("listen tcp %s: cannot resolve host %q: %s", addressText, host, problem);
    }
    return errorf("listen tcp %s: %s", addressText,
                  e != 0 ? std::strerror(e) : "cannot bind the address");
  }
  {
    MutexLock lock(mu);
    // Checking and publishing happen under one lock. A stop requested earlier ends the round here;
    // one requested later finds current set, and the destructor can stop the server through it.
    if (stopping) return {};
    current = &svr;
    boundPort = bound;
    cv.notify_all();
  }
  // Blocks for as long as the server runs. mu must be free meanwhile, or waitBound and the
  // destructor could not get in.
  const bool ok = svr.listen_after_bind();
  MutexLock lock(mu);
  // svr is local to this round, so the pointer is cleared under mu before it goes out of scope.
  // The destructor can then never reach a destroyed server.
  current = nullptr;
  if (stopping) return {};
  return ok ? errorf("serving %s ended", addressText)
            : errorf("accept tcp %s: %s", addressText, std::strerror(errno));
}

void MetricsServer::State::run(const std::string& addressText) {
  for (;;) {
    Error err = serveOnce(addressText);
    MutexLock lock(mu);
    if (stopping) break;
    // The lock is dropped while logging, so a slow log sink does not hold up the destructor or
    // waitBound.
    lock.unlock();
    LOG_ERROR("Failed to listen on %s: %v", addressText, err);
    lock.lock();
    // True means that stopping was set and the loop ends; false means that the pause has passed
    // and the next round may try to bind.
    if (clock.waitFor(lock.native(), cv, kListenRetryPause, [this] {
          mu.assertHeld();
          return stopping;
        })) {
      break;
    }
  }
  MutexLock lock(mu);
  // The last thing the thread does with State apart from releasing mu. The destructor polls this
  // flag and then joins, which covers that release.
  exited = true;
}

MetricsServer::MetricsServer(std::string address, int32_t port, std::string path,
                             Registry& registry, Clock& clock)
    : addressText_(listenAddress(address, port)),
      state_(std::make_unique<State>(std::move(address), port, std::move(path), registry,
                                     clock)) {
  // Started in the body, once state_ exists. addressText_ is declared before state_ in the class,
  // so it is built from address before that string is moved away.
  state_->thread = std::thread([s = state_.get(), a = addressText_] { s->run(a); });
}

MetricsServer::~MetricsServer() {
  // A listener between binding and accepting does not see a stop request yet, and the HTTP
  // library wants exactly one stop of a running server: wait until it runs, stop it once.
  bool stopSent = false;
  for (;;) {
    {
      State& state = *state_;
      // The lock covers one pass and is released before the sleep, since the thread needs mu to
      // publish its server and to set exited. Setting stopping again on later passes is harmless.
      MutexLock lock(state.mu);
      state.stopping = true;
      state.cv.notify_all();
      if (state.exited) break;
      if (state.current && !stopSent && state.current->is_running()) {
        state.current->stop();
        stopSent = true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  state_->thread.join();
}

int MetricsServer::waitBound(std::chrono::milliseconds timeout) {
  State& state = *state_;
  MutexLock lock(state.mu);
  // cv is also notified for a stop, hence the predicate. A port that is already bound returns
  // without waiting.
  state.cv.wait_for(lock.native(), timeout, [&state] {
    state.mu.assertHeld();
    return state.boundPort != 0;
  });
  return state.boundPort;
}

const ExpositionHandler& MetricsServer::handler() const { return state_->handler; }

std::unique_ptr<MetricsServer> serveMetrics(std::string_view address, int32_t port,
                                            std::string_view path, const Metrics& m,
                                            Clock& clock, Registry& registry) {
  for (const auto& c : m.collectors()) {
    Error err = registry.registerCollector(c);
    // A collector that is already registered is fine, so a second server can share the registry.
    // Any other error is logged and the server starts regardless.
    if (err && !err.as<AlreadyRegisteredError>()) {
      LOG_ERROR("cannot register metrics collector: %v", err);
    }
  }
  LOG_INFO("Starting metrics server at %s\n", listenAddress(address, port));
  return std::make_unique<MetricsServer>(std::string(address), port, std::string(path), registry,
                                         clock);
}

}  // namespace ds::metrics
