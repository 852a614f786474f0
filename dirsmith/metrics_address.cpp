/*
 * Splits a "host:port" string into a listen host and a port, checking how both are written without
 * opening a socket or resolving a name. parseMetricsAddress picks the bracketed IPv6 form or the
 * plain form, inet_pton or checkHost judges the host, and parsePort runs last for both forms. The
 * helpers return a bare reason, and parseMetricsAddress puts the whole value in front of it. The
 * endpoint is filled in only after the checks have passed.
 */
#include "dirsmith/metrics_address.h"

#include <arpa/inet.h>

#include "base/format.h"

namespace ds::dirsmith {
namespace {

constexpr int kMaxPort = 65535;
constexpr size_t kMaxHostNameLength = 253;
constexpr size_t kMaxLabelLength = 63;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A host name of letters, digits and inner hyphens in dot-separated labels, or an IPv4 address.
// Anything that looks like a dotted number must be a valid IPv4 address, so that a typo such as
// "10.0.0.300" is refused now rather than failing to resolve later.
Error checkHost(std::string_view host) {
  if (host.empty()) {
    return newError("the host is empty (use 0.0.0.0:PORT or [::]:PORT to listen on every address)");
  }
  bool numeric = true;
  for (char c : host) numeric = numeric && (isDigit(c) || c == '.');
  if (numeric) {
    in_addr v4{};
    if (inet_pton(AF_INET, std::string(host).c_str(), &v4) != 1) {
      return errorf("%q is not an IPv4 address", host);
    }
    return {};
  }
  if (host.size() > kMaxHostNameLength) return errorf("host name %q is too long", host);
  size_t start = 0;
  // The bound is inclusive so that a trailing dot is noticed: after "host." start equals the size,
  // the label is empty and the name is refused.
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // The empty test comes first because front() and back() of an empty view are undefined.
    bool valid = !label.empty() && label.size() <= kMaxLabelLength && label.front() != '-' &&
                 label.back() != '-';
    for (char c : label) valid = valid && (isAlpha(c) || isDigit(c) || c == '-');
    if (!valid) return errorf("%q is not a valid host name or IPv4 address", host);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return {};
}

Result<int32_t> parsePort(std::string_view text) {
  if (text.empty()) return newError("the port is empty");
  // More digits than any port has are out of range whatever their value; the bound also keeps
  // the sum below from overflowing.
  constexpr size_t kMaxDigits = 9;
  int64_t port = 0;
  for (char c : text) {
    if (!isDigit(c)) return errorf("port %q is not a decimal number", text);
  }
  // Leading zeros count as digits here: "08080" passes and gives 8080, while "0000008080", ten
  // digits, is refused.
  if (text.size() > kMaxDigits) return errorf("port %s is out of range 1-%d", text, kMaxPort);
  for (char c : text) port = port * 10 + (c - '0');
  if (port < 1 || port > kMaxPort) return errorf("port %s is out of range 1-%d", text, kMaxPort);
  return static_cast<int32_t>(port);
}

}  // namespace

Result<MetricsEndpoint> parseMetricsAddress(std::string_view value) {
  MetricsEndpoint endpoint;
  if (value.empty()) return endpoint;
  std::string_view host;
  std::string_view portText;
  if (value.front() == '[') {
    // For "[fd00::1:2]:9090" close is 10, so the host is the 9 characters between the brackets and
    // rest is ":9090".
    const size_t close = value.find(']');
    if (close == std::string_view::npos)
      return errorf("%q: missing \"]\" after the IPv6 address", value);
    host = value.substr(1, close - 1);
    std::string_view rest = value.substr(close + 1);
    if (rest.empty() || rest.front() != ':')
      return errorf("%q: missing \":port\" after \"]\"", value);
    portText = rest.substr(1);
    in6_addr v6{};
    if (inet_pton(AF_INET6, std::string(host).c_str(), &v6) != 1) {
      return errorf("%q: %q is not an IPv6 address", value, host);
    }
  } else {
    // Splitting at the last colon leaves "::1" as the host of "::1:8080"; the colon still in it
    // shows an IPv6 address without brackets, which is refused below.
    const size_t colon = value.rfind(':');
    if (colon == std::string_view::npos) return errorf("%q: missing \":port\"", value);
    host = value.substr(0, colon);
    portText = value.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return errorf(
          "%q: a host with \":\" must be an IPv6 address in square brackets, as in "
          "[::]:8080",
          value);
    }
    if (Error err = checkHost(host); !err.ok()) return errorf("%q: %v", value, err);
  }
  Result<int32_t> port = parsePort(portText);
  if (!port.ok()) return errorf("%q: %v", value, port.error());
  endpoint.address = std::string(host);
  endpoint.port = *port;
  return endpoint;
}

}  // namespace ds::dirsmith
