// Looking at a running dirsmith's metrics endpoint from outside: a free loopback port to give it,
// the TCP ports it listens on (from its descriptor table and the kernel's socket tables), a scrape
// over plain HTTP, and the exposition read by an independent parser (python3-prometheus-client).
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace ds::e2e {

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then released).
int freeLoopbackPort();

// The local ports of the TCP sockets (IPv4 and IPv6) in the LISTEN state that process `pid`
// holds open.
std::set<int> listeningPorts(pid_t pid);

struct Scrape {
  int status = 0;  // 0 when the connection failed
  std::string contentType;
  std::string body;
};
// GET http://127.0.0.1:PORT/metrics (text format, no compression).
Scrape scrapeMetrics(int port);

// The exposition text as prometheus_client's parser reads it: one entry per sample,
// {"family", "type", "name", "labels", "value"}. Throws std::runtime_error when the parser fails.
nlohmann::json parseExposition(const std::string& text);

// The value of the sample `name` whose labels include `labels`; NaN when there is none.
double sampleValue(const nlohmann::json& samples, const std::string& name,
                   const nlohmann::json& labels);

}  // namespace ds::e2e
