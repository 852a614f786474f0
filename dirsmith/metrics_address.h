// The listen address of the optional metrics endpoint, read from the environment variable
// METRICS_ADDRESS by the program's entry.
//
// The value is "host:port": an IPv4 address or host name, or an IPv6 address in square brackets,
// then a port from 1 to 65535 ("0.0.0.0:8080", "[::]:8080", "localhost:9090"). Unset or empty
// leaves the endpoint off. Thread-safe (pure functions).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ds::dirsmith {

inline constexpr const char* kMetricsAddressEnv = "METRICS_ADDRESS";

// What the entry hands to the controller: the listen host (an IPv6 address without its
// brackets) and the port. Port 0 means no endpoint, which is the controller's own "off".
struct MetricsEndpoint {
  std::string address = "0.0.0.0";
  int32_t port = 0;
};

// Parses a METRICS_ADDRESS value. An empty value gives the default endpoint (port 0, off); a
// malformed value, or a port outside 1..65535, is an error that says what is wrong.
Result<MetricsEndpoint> parseMetricsAddress(std::string_view value);

}  // namespace ds::dirsmith
