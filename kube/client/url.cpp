/*
 * Checks API server addresses, recognises loopback hosts and hides credentials in addresses.
 * parseServerUrl() makes the redacted form first and quotes only that in its errors, then takes
 * the parts from a libcurl URL handle and stops at the first that does not fit.
 */
#include "kube/client/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstring>
#include <memory>

#include "base/format.h"

namespace ds::kube {
namespace {

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

// One part of a parsed URL; nullopt-like empty result with `present` false when absent.
bool urlPart(CURLU* u, CURLUPart part, std::string& out, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, flags) != CURLUE_OK || raw == nullptr) return false;
  // curl allocated the string, so it must be released with curl_free() once it is copied.
  std::unique_ptr<char, CurlFree> owned(raw);
  out = raw;
  return true;
}

}  // namespace

Result<ParsedUrl> parseServerUrl(const std::string& url) {
  const std::string shown = redactUrl(url);
  std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
  if (!u) return newError("cannot parse server address: out of memory");
  // With flags of 0 curl neither guesses nor defaults a scheme, so a bare "example.com" fails
  // here.
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return errorf("server address %q is not a valid URL", shown);
  }
  ParsedUrl out;
  std::string ignored;
  urlPart(u.get(), CURLUPART_SCHEME, out.scheme);
  if (out.scheme != "https" && out.scheme != "http") {
    return errorf("server address %q: only http and https are supported", shown);
  }
  if (urlPart(u.get(), CURLUPART_USER, ignored) || urlPart(u.get(), CURLUPART_PASSWORD, ignored)) {
    return errorf("server address %q must not carry credentials", shown);
  }
  if (urlPart(u.get(), CURLUPART_QUERY, ignored) || urlPart(u.get(), CURLUPART_FRAGMENT, ignored)) {
    return errorf("server address %q must not have a query or fragment", shown);
  }
  if (!urlPart(u.get(), CURLUPART_HOST, out.host) || out.host.empty()) {
    return errorf("server address %q has no host", shown);
  }
  // curl gives an IPv6 host in brackets: "[::1]" becomes "::1" with `ipv6` set.
  if (out.host.size() > 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
    out.ipv6 = true;
  }
  std::string port;
  // The flag makes curl supply the scheme's port when none is written: 443 for https, 80 for http.
  if (!urlPart(u.get(), CURLUPART_PORT, port, CURLU_DEFAULT_PORT)) {
    return errorf("server address %q: bad port", shown);
  }
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  if (*end != 0 || p <= 0 || p > 65535) return errorf("server address %q: bad port", shown);
  out.port = static_cast<int>(p);
  urlPart(u.get(), CURLUPART_PATH, out.path);
  while (!out.path.empty() && out.path.back() == '/') out.path.pop_back();
  return out;
}

bool isLoopbackHost(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost") return true;
  // inet_pton() needs a NUL-terminated string, which a view does not promise.
  const std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  }
  return false;
}

std::string redactUrl(std::string_view url) {
  const size_t sep = url.find("://");
  const size_t start = sep == std::string_view::npos ? 0 : sep + 3;
  // The user information ends at the last '@' before the query or fragment. Looking further than
  // the authority (up to the first '/') is deliberate: a password holding '/' would otherwise
  // show.
  const size_t stop = std::min(url.find('?', start), url.find('#', start));
  const size_t at = url.substr(0, stop).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  std::string out(url.substr(0, start));
  out += "redacted";
  out += url.substr(at);
  return out;
}

}  // namespace ds::kube
