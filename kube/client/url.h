// Server and proxy addresses: parsing with libcurl's own URL parser (so that what is checked is
// what curl connects to), the loopback test that decides where plain HTTP may go, and redaction of
// credentials from any address that reaches a message or a log line. Thread-safe (pure functions).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ds::kube {

struct ParsedUrl {
  std::string scheme;  // "http" or "https"
  std::string host;    // as curl will use it; IPv6 without brackets
  bool ipv6 = false;
  int port = 0;        // the scheme's default when the address names none
  std::string path;    // "" or "/prefix", without trailing slashes
};

// Parses an API server address. Only http and https; no user information, query or fragment.
// Errors quote the address with redactUrl().
Result<ParsedUrl> parseServerUrl(const std::string& url);

// True for a literal loopback host: an IPv4 address in 127.0.0.0/8, the IPv6 address ::1, or the
// name "localhost". Names that merely start like one ("127.evil.example") are not loopback.
bool isLoopbackHost(std::string_view host);

// `url` with any user information ("user:password@") replaced by "redacted@". Also applied to
// text that is not a well-formed URL, so a mistyped address cannot leak a password either.
std::string redactUrl(std::string_view url);

}  // namespace ds::kube
