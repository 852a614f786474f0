// The metrics endpoint: plain HTTP serving the exposition handler at the metrics path,
// "/debug/vars" (process variables as JSON) and 404 for every other path.
//
// serveMetrics registers the controller's six collectors, logs "Starting metrics server at %s\n"
// and serves on a thread of its own. Whenever serving ends with an error (the address cannot be
// bound, for example) it logs "Failed to listen on %s: %v", waits 5 seconds on the clock and
// serves again, for as long as the returned server lives. The controller keeps it for the life of
// the process; tests destroy it, which stops the listener and joins the thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "controller/metrics/collectors.h"
#include "controller/metrics/metrics.h"

namespace ds::metrics {

class ExpositionHandler;

inline constexpr Duration kListenRetryPause = std::chrono::seconds(5);

// "address:port", or "[address]:port" when the address contains ':' (IPv6).
std::string listenAddress(std::string_view address, int32_t port);

// The JSON body of "/debug/vars": {"cmdline": [...], "memstats": {...}}.
std::string debugVars();

class MetricsServer {
 public:
  // Serves `registry` on address:port; `registry` and `clock` must outlive the server.
  MetricsServer(std::string address, int32_t port, std::string path, Registry& registry,
                Clock& clock);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Blocks (real time, at most `timeout`) until a listener is bound; returns its port (useful
  // with port 0), or 0 on timeout.
  int waitBound(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  const std::string& address() const { return addressText_; }
  const ExpositionHandler& handler() const;

 private:
  struct State;
  std::string addressText_;
  std::unique_ptr<State> state_;
};

// Registers the six collectors of `m` in `registry` (in record order; collectors already there
// are kept) and starts the endpoint.
std::unique_ptr<MetricsServer> serveMetrics(std::string_view address, int32_t port,
                                            std::string_view path, const Metrics& m,
                                            Clock& clock = realClock(),
                                            Registry& registry = defaultRegistry());

}  // namespace ds::metrics
