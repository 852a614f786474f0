// Cluster connection settings: where the API server is, how to trust it and how to authenticate.
//
// A `RestConfig` comes from one kubeconfig file (its current context) or from the pod's service
// account (in-cluster). `buildConfig` is the program's single entry: a non-empty kubeconfig path
// selects the file, an empty one the in-cluster configuration, and a file that yields no usable
// configuration falls back to in-cluster when that is possible.
//
// Secrets (bearer token, private key, password) live only in the config and in request headers;
// no function here puts them in an error text or a log line.
//
// Thread-safety: the functions are safe to call from any thread; a RestConfig is a plain value.
#pragma once

#include <string>

#include "base/error.h"

namespace ds::kube {

inline constexpr const char* kServiceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount/";

struct RestConfig {
  std::string host;  // "https://host:port", optionally with a path prefix

  // Transport security. Verification is on unless `insecure` is set. The CA data (PEM) wins over
  // the CA file; with neither, the system's default roots apply.
  std::string caData;
  std::string caFile;
  bool insecure = false;
  std::string tlsServerName;  // name checked in the server certificate and sent as SNI
  // HTTP(S) or SOCKS proxy for all requests; empty: the usual proxy environment variables apply.
  std::string proxyUrl;

  // Client certificate authentication: PEM data wins over the file of the same part.
  std::string certData;
  std::string certFile;
  std::string keyData;
  std::string keyFile;

  // Bearer token. With a token file, the file is read again periodically (rotated projected
  // tokens); `bearerToken`, when set too, is its content at configuration time.
  std::string bearerToken;
  std::string bearerTokenFile;

  // HTTP basic authentication.
  std::string username;
  std::string password;

  std::string userAgent;  // empty: defaultUserAgent()

  // Client-side request limit per API group; 0 selects the defaults (5 per second, bursts of 10).
  double qps = 0;
  int burst = 0;

  bool operator==(const RestConfig&) const = default;
};

// The address Kubernetes clients assume when nothing names a server: the API server's local
// insecure port. A kubeconfig whose current context gives this address and nothing else configures
// nothing of its own, so it is treated like an empty one.
inline constexpr const char* kDefaultServer = "http://localhost:8080";

// The built-in default configuration: kDefaultServer and no other setting.
RestConfig builtInDefaultConfig();

// "dirsmith/<version> (linux/<arch>)".
std::string defaultUserAgent();

// Reads one kubeconfig file and returns its current context's configuration. A missing, unreadable
// or unparsable file is an error; a file without a current context (or whose context names no
// server) yields an empty config (host empty). Relative file paths in the file are resolved against
// the file's folder. Exec credential plugins and auth providers are refused with an error.
Result<RestConfig> loadKubeconfig(const std::string& path);

// Where the in-cluster configuration comes from. Tests point `serviceAccountDir` at a folder of
// their own.
struct InClusterSource {
  std::string serviceHost;  // KUBERNETES_SERVICE_HOST
  std::string servicePort;  // KUBERNETES_SERVICE_PORT
  std::string serviceAccountDir = kServiceAccountDir;  // holds "token" and "ca.crt"

  static InClusterSource fromEnvironment();
};

// The pod's service-account configuration. Fails when either service variable is empty or the
// token file cannot be read. A CA file that cannot be loaded is logged and skipped (the system's
// roots then apply).
Result<RestConfig> inClusterConfig(const InClusterSource& src = InClusterSource::fromEnvironment());

// Whether inClusterConfig can work: both service variables set and the token file present (not a
// folder).
bool inClusterPossible(const InClusterSource& src);

// The program's configuration: the kubeconfig file at `kubeconfigPath` when it is non-empty, else
// in-cluster. Every failure to load the file is wrapped as
// "error loading config file \"<path>\": <cause>". A file that yields an empty configuration (no
// server) or the built-in default falls back to in-cluster when that is possible.
Result<RestConfig> buildConfig(const std::string& kubeconfigPath,
                               const InClusterSource& src = InClusterSource::fromEnvironment());

}  // namespace ds::kube
