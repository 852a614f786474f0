// Builds the API client from a cluster configuration: where requests go (proxies, plain HTTP only
// to loopback), TLS material, credentials and request limits. The requests themselves are in
// kube/client/http_api_client.cpp, the transport in kube/client/http_transport.cpp.
#include "kube/client/http_client.h"

#include <string>

#include "base/format.h"
#include "kube/client/http_api_client.h"
#include "kube/client/http_transport.h"
#include "kube/client/tls_util.h"
#include "kube/client/token_source.h"
#include "kube/client/url.h"

namespace ds::kube {
namespace {

constexpr double kDefaultQps = 5;
constexpr int kDefaultBurst = 10;

// Proxy addresses curl understands and that keep the server's TLS end to end.
Error checkProxyUrl(const std::string& proxy) {
  for (const char* scheme : {"http://", "https://", "socks5://", "socks5h://"}) {
    if (proxy.rfind(scheme, 0) == 0) return {};
  }
  return errorf("proxy-url %q: only http, https, socks5 and socks5h proxies are supported",
                redactUrl(proxy));
}

// PEM data from the config: the inline data, else the file's content, else empty.
Result<std::string> pemFrom(const std::string& data, const std::string& file, const char* what) {
  if (!data.empty()) return data;
  if (file.empty()) return std::string();
  auto content = readRegularFile(file);
  if (!content.ok()) return errorf("reading %s: %w", what, content.error());
  return content;
}

}  // namespace

Result<std::unique_ptr<ApiClient>> newApiClient(const RestConfig& config, Clock& clock,
                                                const ClientTuning& tuning, Random& random) {
  initCurlOnce();
  if (config.host.empty()) return newError("no server address in the configuration");
  ASSIGN_OR_RETURN(auto url, parseServerUrl(config.host));

  TransportSettings ts;
  ts.https = url.scheme == "https";
  ts.verify = !config.insecure;
  ts.userAgent = config.userAgent.empty() ? defaultUserAgent() : config.userAgent;
  ts.connectTimeout = tuning.connectTimeout;
  ts.username = config.username;
  ts.password = config.password;

  // Where requests may go. Over https, the credentials travel inside TLS end to end (a proxy only
  // tunnels the connection), so the kubeconfig's proxy-url is used, or else curl reads the
  // https_proxy and no_proxy environment variables. Plain HTTP would expose every request, so it
  // goes only to a literal loopback address and never through any proxy, configured or from the
  // environment.
  if (ts.https) {
    if (!config.proxyUrl.empty()) {
      RETURN_IF_ERROR(checkProxyUrl(config.proxyUrl));
      ts.proxy = config.proxyUrl;
    }
  } else {
    const bool credentials = !config.bearerToken.empty() || !config.bearerTokenFile.empty() ||
                             !config.username.empty() || !config.password.empty();
    if (!isLoopbackHost(url.host)) {
      if (credentials) {
        return errorf(
            "refusing to send credentials over plain HTTP to %s: use https, or plain HTTP only "
            "to a loopback address (127.0.0.0/8, ::1, localhost)",
            redactUrl(config.host));
      }
      return errorf(
          "refusing plain HTTP to %s: plain HTTP is allowed only to a loopback address "
          "(127.0.0.0/8, ::1, localhost)",
          redactUrl(config.host));
    }
    if (!config.proxyUrl.empty()) {
      return errorf("proxy-url %q cannot be used with the plain-HTTP server address %s",
                    redactUrl(config.proxyUrl), redactUrl(config.host));
    }
    ts.proxy = std::string();  // no proxy, whatever the environment says
  }

  if (ts.https) {
    ASSIGN_OR_RETURN(auto ca, pemFrom(config.caData, config.caFile, "certificate authority"));
    if (!ca.empty()) {
      if (config.insecure) {
        return newError("a certificate authority and insecure mode are both configured");
      }
      if (auto n = countPemCertificates(ca); !n.ok()) {
        return errorf("certificate authority: %w", n.error());
      }
      ts.caPem = std::move(ca);
    }
    ASSIGN_OR_RETURN(auto cert, pemFrom(config.certData, config.certFile, "client certificate"));
    ASSIGN_OR_RETURN(auto key, pemFrom(config.keyData, config.keyFile, "client key"));
    if (cert.empty() != key.empty()) {
      return newError("client certificate and client key must be configured together");
    }
    if (!cert.empty()) {
      if (Error e = checkKeyPair(cert, key)) return e;
      ts.certPem = std::move(cert);
      ts.keyPem = std::move(key);
    }
  } else if (!config.certData.empty() || !config.certFile.empty()) {
    return newError("client certificates need an https server address");
  }

  std::string baseUrl = config.host;
  while (!baseUrl.empty() && baseUrl.back() == '/') baseUrl.pop_back();
  if (ts.https && !config.tlsServerName.empty() && config.tlsServerName != url.host) {
    // Address the server by the TLS name (SNI and certificate check) but connect to the real host.
    RETURN_IF_ERROR(checkSegment("TLS server name", config.tlsServerName));
    std::string host = url.ipv6 ? "[" + url.host + "]" : url.host;
    ts.connectTo = format("%s:%d:%s:%d", config.tlsServerName, url.port, host, url.port);
    baseUrl = format("https://%s:%d%s", config.tlsServerName, url.port, url.path);
  }

  std::unique_ptr<TokenSource> tokens;
  if (!config.bearerToken.empty() || !config.bearerTokenFile.empty()) {
    tokens = std::make_unique<TokenSource>(clock, config.bearerToken, config.bearerTokenFile,
                                           tuning.tokenRefresh);
    RETURN_IF_ERROR(tokens->token());
  }
  double qps = config.qps > 0 ? config.qps : kDefaultQps;
  int burst = config.burst > 0 ? config.burst : kDefaultBurst;
  return newHttpApiClient(clock, random, tuning, std::move(baseUrl), std::move(ts),
                          std::move(tokens), qps, burst);
}

}  // namespace ds::kube
