/*
 * Builds the RestConfig from a kubeconfig's current context or from the pod's service account.
 * buildConfig picks the source; for a file, loadKubeconfig reads and parses the YAML, and
 * configFromYaml then follows current-context to a context entry, and from there to the cluster
 * and user it names. Settings that are absent stay empty, and an empty host is the sign by which
 * buildConfig knows that the file configured nothing. The functions share no state: each call
 * reads its sources again and returns a fresh value. YAML type errors travel as exceptions inside
 * the anonymous namespace and become Errors in interpretKubeconfig.
 */
#include "kube/client/config.h"

#include <yaml-cpp/yaml.h>

#include <filesystem>

#include "base/format.h"
#include "base/sys.h"
#include "kube/client/kubeconfig_yaml.h"
#include "kube/client/tls_util.h"
#include "kube/client/token_source.h"
#include "kube/client/url.h"
#include "logging/log.h"

#ifndef DIRSMITH_VERSION
#define DIRSMITH_VERSION "0.0.0"
#endif

namespace ds::kube {
namespace {

// The named entry of a kubeconfig list ("clusters", "users", "contexts"): its inner map under
// `field`, or an undefined node when there is no entry of that name.
YAML::Node findNamed(const YAML::Node& root, const char* list, const char* field,
                     const std::string& name) {
  const YAML::Node entries = root[list];
  // A missing list, or one that is no sequence, counts as having no entry, so the caller reports
  // the name as not found.
  if (!entries || !entries.IsSequence()) return YAML::Node(YAML::NodeType::Undefined);
  for (const auto& e : entries) {
    // Entries without a name are passed over; among duplicates the first match wins.
    if (e["name"] && e["name"].as<std::string>() == name) {
      YAML::Node inner = e[field];
      // Null, not Undefined: the entry exists but has no body. Callers test IsDefined(), so a
      // cluster entry holding just its name passes as one with no settings instead of failing as
      // "not found".
      if (!inner) return YAML::Node(YAML::NodeType::Null);
      return inner;
    }
  }
  return YAML::Node(YAML::NodeType::Undefined);
}

// A key that is absent or null, or a `map` that is no mapping, reads as "", which callers take for
// unset. A value that is itself a list or mapping makes as<> throw, so callers must run under the
// try in interpretKubeconfig.
std::string str(const YAML::Node& map, const char* key) {
  if (!map.IsMap()) return {};
  const YAML::Node v = map[key];
  if (!v || v.IsNull()) return {};
  return v.as<std::string>();
}

// As str(), with false for unset; a text that is no YAML boolean throws.
bool boolean(const YAML::Node& map, const char* key) {
  if (!map.IsMap()) return false;
  const YAML::Node v = map[key];
  if (!v || v.IsNull()) return false;
  return v.as<bool>();
}

// An empty path must stay empty, since joining it would turn "not set" into the folder itself.
// With base "/home/u/.kube", "../pki/ca.crt" becomes "/home/u/pki/ca.crt"; the ".." is removed by
// text alone, without looking at symbolic links.
std::string resolvePath(const std::filesystem::path& base, const std::string& p) {
  if (p.empty()) return p;
  std::filesystem::path path(p);
  if (path.is_absolute()) return p;
  return (base / path).lexically_normal().string();
}

// "https://" is assumed when the server has no scheme; a trailing slash is dropped.
Result<std::string> normalizeServer(std::string server) {
  if (server.find("://") == std::string::npos) server = "https://" + server;
  if (server.rfind("https://", 0) != 0 && server.rfind("http://", 0) != 0) {
    return errorf("invalid configuration: server %q: only http and https are supported",
                  redactUrl(server));
  }
  std::string_view rest(server);
  rest.remove_prefix(rest.find("://") + 3);
  if (rest.empty() || rest.front() == '/') {
    return errorf("invalid configuration: server %q has no host", redactUrl(server));
  }
  while (server.size() > 1 && server.back() == '/') server.pop_back();
  return server;
}

Result<RestConfig> configFromYaml(const YAML::Node& root, const std::filesystem::path& dir) {
  RestConfig cfg;
  // An empty file, like one without a current context below, is no error but an empty config,
  // which lets buildConfig try in-cluster.
  if (!root || root.IsNull()) return cfg;
  if (!root.IsMap()) return newError("kubeconfig is not a YAML mapping");
  const std::string current = str(root, "current-context");
  if (current.empty()) return cfg;

  const YAML::Node ctx = findNamed(root, "contexts", "context", current);
  if (!ctx.IsDefined()) {
    return errorf("invalid configuration: context %q was not found", current);
  }
  const std::string clusterName = str(ctx, "cluster");
  const std::string userName = str(ctx, "user");

  if (!clusterName.empty()) {
    const YAML::Node cluster = findNamed(root, "clusters", "cluster", clusterName);
    if (!cluster.IsDefined()) {
      return errorf("invalid configuration: cluster %q was not found", clusterName);
    }
    std::string server = str(cluster, "server");
    if (!server.empty()) {
      ASSIGN_OR_RETURN(cfg.host, normalizeServer(server));
    }
    if (std::string data = str(cluster, "certificate-authority-data"); !data.empty()) {
      auto pem = decodeBase64(data);
      if (!pem.ok()) {
        return errorf("invalid configuration: cluster %q: certificate-authority-data: %v",
                      clusterName, pem.error());
      }
      cfg.caData = std::move(*pem);
    }
    cfg.caFile = resolvePath(dir, str(cluster, "certificate-authority"));
    cfg.insecure = boolean(cluster, "insecure-skip-tls-verify");
    cfg.tlsServerName = str(cluster, "tls-server-name");
    cfg.proxyUrl = str(cluster, "proxy-url");
  }
  if (cfg.insecure && (!cfg.caData.empty() || !cfg.caFile.empty())) {
    return newError(
        "invalid configuration: certificate-authority and insecure-skip-tls-verify are both set; "
        "specify one");
  }

  if (!userName.empty()) {
    const YAML::Node user = findNamed(root, "users", "user", userName);
    if (!user.IsDefined()) return errorf("invalid configuration: user %q was not found", userName);
    // Refused, not ignored, because going on would mean connecting without the credentials the
    // user entry asks for. A key present with a null value counts as absent.
    if (user.IsMap() && user["exec"] && !user["exec"].IsNull()) {
      return errorf(
          "invalid configuration: user %q uses an exec credential plugin; exec credential plugins "
          "are not supported, use a token, token file or client certificate",
          userName);
    }
    if (user.IsMap() && user["auth-provider"] && !user["auth-provider"].IsNull()) {
      return errorf(
          "invalid configuration: user %q uses an auth provider; auth providers are not "
          "supported, use a token, token file or client certificate",
          userName);
    }
    // Decodes one base64 member of the user; an absent one gives "" without an error.
    auto data = [&](const char* key) -> Result<std::string> {
      std::string v = str(user, key);
      if (v.empty()) return v;
      auto d = decodeBase64(v);
      if (!d.ok()) return errorf("invalid configuration: user %q: %s: %v", userName, key, d.error());
      return d;
    };
    ASSIGN_OR_RETURN(cfg.certData, data("client-certificate-data"));
    ASSIGN_OR_RETURN(cfg.keyData, data("client-key-data"));
    cfg.certFile = resolvePath(dir, str(user, "client-certificate"));
    cfg.keyFile = resolvePath(dir, str(user, "client-key"));
    cfg.bearerToken = str(user, "token");
    if (std::string problem = bearerTokenProblem(cfg.bearerToken); !problem.empty()) {
      return errorf("invalid configuration: user %q: its token %s", userName, problem);
    }
    // An inline token wins: a tokenFile beside it is neither read nor recorded.
    if (cfg.bearerToken.empty()) {
      cfg.bearerTokenFile = resolvePath(dir, str(user, "tokenFile"));
      if (!cfg.bearerTokenFile.empty()) {
        // Read already here, so a missing token file fails the load and not the first request.
        ASSIGN_OR_RETURN(cfg.bearerToken, readRegularFile(cfg.bearerTokenFile));
        if (std::string problem = bearerTokenProblem(cfg.bearerToken); !problem.empty()) {
          return errorf("invalid configuration: user %q: the token in its tokenFile %s %s",
                        userName, cfg.bearerTokenFile, problem);
        }
      }
    }
    cfg.username = str(user, "username");
    cfg.password = str(user, "password");
  }
  return cfg;
}

// "/a" and "/a/" both give "/a/token"; an empty folder gives the bare file name.
std::string joinPath(const std::string& dir, const char* file) {
  if (!dir.empty() && dir.back() != '/') return dir + "/" + file;
  return dir + file;
}

// Reading and YAML parsing: the failures that count as "error loading config file".
Result<YAML::Node> readKubeconfigYaml(const std::string& path) {
  ASSIGN_OR_RETURN(auto text, readRegularFile(path));
  return parseKubeconfigYaml(text);
}

// The current context's settings; a value of the wrong YAML type is reported like a parse error.
Result<RestConfig> interpretKubeconfig(const YAML::Node& root, const std::string& path) {
  try {
    // For a path without a folder, such as "config", the parent is empty and relative paths in the
    // file stay relative to the working directory.
    return configFromYaml(root, std::filesystem::path(path).parent_path());
  } catch (const YAML::Exception& e) {
    return errorf("yaml: %s", e.what());
  }
}

}  // namespace

std::string defaultUserAgent() {
  return format("dirsmith/%s (linux/%s)", DIRSMITH_VERSION, platformArchitecture());
}

Result<RestConfig> loadKubeconfig(const std::string& path) {
  ASSIGN_OR_RETURN(auto root, readKubeconfigYaml(path));
  return interpretKubeconfig(root, path);
}

InClusterSource InClusterSource::fromEnvironment() {
  InClusterSource s;
  s.serviceHost = getEnv("KUBERNETES_SERVICE_HOST");
  s.servicePort = getEnv("KUBERNETES_SERVICE_PORT");
  return s;
}

bool inClusterPossible(const InClusterSource& src) {
  if (src.serviceHost.empty() || src.servicePort.empty()) return false;
  std::error_code ec;
  // The error_code overload keeps status() from throwing. It follows symbolic links, and it shows
  // presence but not readability, so inClusterConfig can still fail after a true result.
  auto st = std::filesystem::status(joinPath(src.serviceAccountDir, "token"), ec);
  return !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
}

Result<RestConfig> inClusterConfig(const InClusterSource& src) {
  if (src.serviceHost.empty() || src.servicePort.empty()) {
    return newError(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
        "KUBERNETES_SERVICE_PORT must be defined");
  }
  RestConfig cfg;
  const std::string tokenFile = joinPath(src.serviceAccountDir, "token");
  ASSIGN_OR_RETURN(cfg.bearerToken, readRegularFile(tokenFile));
  if (std::string problem = bearerTokenProblem(cfg.bearerToken); !problem.empty()) {
    return errorf("the service-account token in %s %s", tokenFile, problem);
  }
  cfg.bearerTokenFile = tokenFile;

  const std::string caFile = joinPath(src.serviceAccountDir, "ca.crt");
  auto ca = readRegularFile(caFile);
  Error caErr = ca.error();
  if (!caErr) {
    // Only whether counting failed matters here; the count itself is not used.
    auto n = countPemCertificates(*ca);
    caErr = n.error();
  }
  if (caErr) {
    LOG_ERROR("Expected to load root CA config from %s, but got err: %v", caFile, caErr);
  } else {
    // Both are set only after the PEM was accepted, so a bad CA file leaves neither behind.
    cfg.caData = std::move(*ca);
    cfg.caFile = caFile;
  }

  const bool ipv6 = src.serviceHost.find(':') != std::string::npos;
  cfg.host = ipv6 ? format("https://[%s]:%s", src.serviceHost, src.servicePort)
                  : format("https://%s:%s", src.serviceHost, src.servicePort);
  return cfg;
}

RestConfig builtInDefaultConfig() {
  RestConfig cfg;
  cfg.host = kDefaultServer;
  return cfg;
}

Result<RestConfig> buildConfig(const std::string& kubeconfigPath, const InClusterSource& src) {
  if (kubeconfigPath.empty()) return inClusterConfig(src);
  auto cfg = loadKubeconfig(kubeconfigPath);
  if (!cfg.ok()) {
    return errorf("error loading config file \"%s\": %w", kubeconfigPath, cfg.error());
  }
  // The comparison covers every member, so the default address together with, say, a username
  // counts as a real configuration and stays. A trailing slash does not matter, as normalizeServer
  // has dropped it.
  if (cfg->host.empty() || *cfg == builtInDefaultConfig()) {
    if (inClusterPossible(src)) {
      VLOG(4, "Using in-cluster configuration");
      // From here the file is out of play: an in-cluster error is returned as it is.
      return inClusterConfig(src);
    }
    // Without in-cluster, the built-in default address is still returned as a valid result; only
    // an empty host is an error.
    if (cfg->host.empty()) {
      return newError("invalid configuration: no configuration has been provided");
    }
  }
  return cfg;
}

}  // namespace ds::kube
