// dirsmith-simulator: runs the cluster simulator until SIGTERM or SIGINT.
//
// It prints one line per fact, machine-readable, then "ready":
//   server https://127.0.0.1:PORT
//   kubeconfig token|token-file|client-certificate|plain-http PATH
//   ca PATH
//   token-file PATH
//   node NAME ROOT
//   ready
#include <httplib.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "tools/simulator/simulator.h"
#include "tools/simulator/util.h"

using dirsmith::simulator::AuthMode;
using dirsmith::simulator::ErrorRule;
using dirsmith::simulator::Simulator;
using dirsmith::simulator::SimulatorOptions;

namespace {

// Reads the first value of `key` in a simple kubeconfig (one cluster, one user, as the simulator
// writes them). Relative paths are taken from the kubeconfig's folder.
std::string kubeconfigValue(const std::string& text, const std::string& key) {
  // Lines are scanned in order and the first one that starts with the key wins, at any nesting
  // depth. Indentation and list dashes are skipped, so `  - name: "x"` yields x for the key name.
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t start = line.find_first_not_of(" -");
    // The compared length includes the colon, so a lookup of token passes over a tokenFile line
    // instead of taking its value.
    if (start == std::string::npos || line.compare(start, key.size() + 1, key + ":") != 0) continue;
    std::string v = line.substr(start + key.size() + 1);
    v.erase(0, v.find_first_not_of(' '));
    // Quotes go only as a pair; the size check keeps a lone quote from counting as both the
    // opening and the closing one. Escape sequences inside the quotes stay as written.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
  }
  // A missing key looks the same as an empty value, and request() treats both as not set.
  return "";
}

// `dirsmith-simulator request --kubeconfig FILE [-X METHOD] [-d BODY] [-H 'K: V'] PATH`:
// one request with the kubeconfig's credentials; prints the body, exits 0 on 2xx.
int request(const std::vector<std::string>& args) {
  // Bad usage is thrown and becomes exit code 2 in main(); a request without an answer, or with a
  // status outside 2xx, returns 1.
  std::string kubeconfig, method = "GET", body, path;
  httplib::Headers headers;
  for (size_t i = 0; i < args.size(); ++i) {
    // Taking a value moves i onto it, so the loop's own increment then steps past it and it is not
    // read again as a path.
    auto next = [&]() -> std::string {
      if (i + 1 >= args.size()) throw std::invalid_argument("flag needs an argument: " + args[i]);
      return args[++i];
    };
    if (args[i] == "--kubeconfig") {
      kubeconfig = next();
    } else if (args[i] == "-X") {
      method = next();
    } else if (args[i] == "-d") {
      body = next();
    } else if (args[i] == "-H") {
      std::string h = next();
      // The split is at the first colon, so the value may hold more of them: "X-Time: 10:30" gives
      // the name X-Time and the value 10:30.
      auto colon = h.find(':');
      if (colon == std::string::npos) throw std::invalid_argument("-H wants 'Name: value'");
      headers.emplace(h.substr(0, colon), h.substr(h.find_first_not_of(' ', colon + 1)));
    } else {
      path = args[i];
    }
  }
  if (kubeconfig.empty() || path.empty()) throw std::invalid_argument("request needs --kubeconfig and a path");
  std::ifstream in(kubeconfig);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // A bare file name has no folder part and resolves against the current folder; "/tmp/sim/config"
  // gives "/tmp/sim".
  std::string dir = kubeconfig.find('/') == std::string::npos ? "." : kubeconfig.substr(0, kubeconfig.rfind('/'));
  // An empty path stays empty rather than turning into the folder itself, because the checks below
  // use empty() to tell whether the kubeconfig named a file.
  auto file = [&](const std::string& p) { return p.empty() || p[0] == '/' ? p : dir + "/" + p; };
  std::string server = kubeconfigValue(text, "server");
  std::string token = kubeconfigValue(text, "token");
  // An inline token takes precedence over a token file. Only the first line of the file is read,
  // which keeps its trailing newline out of the Authorization header.
  if (std::string tf = file(kubeconfigValue(text, "tokenFile")); token.empty() && !tf.empty()) {
    std::ifstream t(tf);
    std::getline(t, token);
  }
  if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
  std::unique_ptr<httplib::ClientImpl> client;
  // The server value needs a scheme and an explicit port. What follows the scheme is split at its
  // last colon, so "sim:8443" gives host sim and port 8443.
  auto hostPort = server.substr(server.find("://") + 3);
  std::string host = hostPort.substr(0, hostPort.rfind(':'));
  int port = std::stoi(hostPort.substr(hostPort.rfind(':') + 1));
  if (server.rfind("https://", 0) == 0) {
    std::string cert = file(kubeconfigValue(text, "client-certificate"));
    std::string key = file(kubeconfigValue(text, "client-key"));
    // The constructor with cert and key presents a client certificate in the TLS handshake; the
    // other one leaves authentication to the token header.
    auto c = cert.empty() ? std::make_unique<httplib::SSLClient>(host, port)
                          : std::make_unique<httplib::SSLClient>(host, port, cert, key);
    std::string ca = file(kubeconfigValue(text, "certificate-authority"));
    if (!ca.empty()) c->set_ca_cert_path(ca.c_str());
    // Certificate verification follows the kubeconfig: it is on exactly when a
    // certificate-authority path was given.
    c->enable_server_certificate_verification(!ca.empty());
    client = std::move(c);
  } else {
    client = std::make_unique<httplib::ClientImpl>(host, port);
  }
  // The lookup ignores case, as httplib header maps do. A PATCH to the simulator needs -H with a
  // patch content type, since patchTypeFromContentType() does not accept the application/json
  // default.
  std::string ct = headers.count("Content-Type") ? headers.find("Content-Type")->second : "application/json";
  // Method names are matched in upper case only, and a body given with GET is not sent. The throw
  // at the end fits the chain because a throw expression takes the type of the other branch.
  httplib::Result r = method == "GET"      ? client->Get(path.c_str(), headers)
                      : method == "DELETE" ? client->Delete(path.c_str(), headers, body, ct.c_str())
                      : method == "POST"   ? client->Post(path.c_str(), headers, body, ct.c_str())
                      : method == "PUT"    ? client->Put(path.c_str(), headers, body, ct.c_str())
                      : method == "PATCH"  ? client->Patch(path.c_str(), headers, body, ct.c_str())
                                           : throw std::invalid_argument("unknown method " + method);
  // A false result means that no HTTP response arrived at all, for example because the connection
  // failed. Error statuses from the server go on to the lines below.
  if (!r) {
    std::cerr << "dirsmith-simulator: request failed: " << httplib::to_string(r.error()) << "\n";
    return 1;
  }
  // The body is printed for error statuses too, so the caller sees the server's explanation along
  // with exit code 1.
  std::cout << r->body << "\n";
  return r->status >= 200 && r->status < 300 ? 0 : 1;
}

// The stream is a parameter because --help writes to standard output and exits 0, while a bad flag
// writes to standard error and exits 2.
void usage(std::ostream& out) {
  out << "usage: dirsmith-simulator [flags]\n"
         "       dirsmith-simulator request --kubeconfig FILE [-X METHOD] [-d BODY] [-H 'K: V'] PATH\n"
         "  --port N                      port on 127.0.0.1 (default 0: any free port)\n"
         "  --state-dir DIR               certificates, kubeconfigs, node roots (default: temporary)\n"
         "  --nodes a,b                   simulated nodes (default node-a)\n"
         "  --seed N                      seed for names, uids, faults and scheduling (default 1)\n"
         "  --plain-http                  serve plain HTTP instead of HTTPS\n"
         "  --pod-start-delay-ms N        Pending -> Running (default 200)\n"
         "  --pod-run-delay-ms N          Running -> Succeeded/Failed (default 200)\n"
         "  --pod-termination-delay-ms N  graceful pod deletion (default 100)\n"
         "  --volume-controller-delay-ms N  (default 50)\n"
         "  --bookmark-interval-ms N      (default 1000)\n"
         "  --event-ttl-seconds N         (default 3600)\n"
         "  --max-history N               watch history kept (default 50000)\n"
         "  --namespaces a,b              extra namespaces\n"
         "  --auto-create-namespaces      create missing namespaces instead of 404\n"
         "  --no-protection-finalizers    no pvc-/pv-protection finalizers\n"
         "  --latency-ms N                added latency per request\n"
         "  --error-rate VERB[:RESOURCE]=RATE[:CODE]   injected failures, repeatable\n"
         "  --forbid RESOURCE[:VERB]      403 for a resource, repeatable\n"
         "  --endpoints-warning TEXT      Warning header on every answer about v1 Endpoints\n"
         "Admin endpoints (same authentication as the API): GET /simulator/info, /simulator/requests,\n"
         "/simulator/rates, /simulator/kubelet-failures; POST /simulator/faults/{errors,latency,forbid,\n"
         "drop-watches,refuse,compact,clear}, /simulator/token/rotate,\n"
         "/simulator/serviceaccounts/token?namespace=NS&name=NAME (a token and kubeconfig held to RBAC).\n";
}

}  // namespace

// Either hands over to request() or parses every flag before creating anything, so a bad flag ends
// with code 2 and no simulator started. A failed start returns 1, and a stop by signal returns 0.
int main(int argc, char** argv) {
  SimulatorOptions o;
  // Rules, forbids and latency are collected here because they are not part of the options: they
  // are applied through methods of the simulator, which does not exist until parsing is done.
  std::vector<ErrorRule> rules;
  std::vector<std::pair<std::string, std::string>> forbids;
  long latency = 0;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "request") {
    try {
      return request({args.begin() + 1, args.end()});
    } catch (const std::exception& e) {
      std::cerr << "dirsmith-simulator: " << e.what() << "\n";
      return 2;
    }
  }
  try {
    for (size_t i = 0; i < args.size(); ++i) {
      std::string a = args[i];
      std::string value;
      // Only the first '=' separates flag and value, so "--error-rate=get:pods=0.5:503" becomes
      // the flag --error-rate with the value "get:pods=0.5:503".
      if (auto eq = a.find('='); eq != std::string::npos && a.rfind("--", 0) == 0) {
        value = a.substr(eq + 1);
        a = a.substr(0, eq);
      }
      auto next = [&]() -> std::string {
        if (!value.empty()) return value;
        if (i + 1 >= args.size()) throw std::invalid_argument("flag needs an argument: " + a);
        return args[++i];
      };
      // A value that does not start with a number makes stoll throw, which the handler below
      // reports together with the usage text.
      auto ms = [&] { return std::chrono::milliseconds(std::stoll(next())); };
      if (a == "-h" || a == "--help") {
        usage(std::cout);
        return 0;
      } else if (a == "--port") {
        o.port = static_cast<uint16_t>(std::stoul(next()));
      } else if (a == "--state-dir") {
        o.stateDir = next();
      } else if (a == "--nodes") {
        o.nodes = dirsmith::simulator::split(next(), ',');
      } else if (a == "--seed") {
        o.seed = std::stoull(next());
      } else if (a == "--plain-http") {
        o.tls = false;
      } else if (a == "--pod-start-delay-ms") {
        o.podStartDelay = ms();
      } else if (a == "--pod-run-delay-ms") {
        o.podRunDelay = ms();
      } else if (a == "--pod-termination-delay-ms") {
        o.podTerminationDelay = ms();
      } else if (a == "--volume-controller-delay-ms") {
        o.volumeControllerDelay = ms();
      } else if (a == "--bookmark-interval-ms") {
        o.bookmarkInterval = ms();
      } else if (a == "--event-ttl-seconds") {
        o.eventTtl = std::chrono::seconds(std::stoll(next()));
      } else if (a == "--max-history") {
        o.maxHistory = std::stoull(next());
      } else if (a == "--namespaces") {
        o.namespaces = dirsmith::simulator::split(next(), ',');
      } else if (a == "--auto-create-namespaces") {
        o.autoCreateNamespaces = true;
      } else if (a == "--no-protection-finalizers") {
        o.protectionFinalizers = false;
      } else if (a == "--endpoints-warning") {
        o.endpointsWarning = next();
      } else if (a == "--latency-ms") {
        latency = std::stol(next());
      } else if (a == "--error-rate") {
        std::string v = next();
        auto eq = v.find('=');
        if (eq == std::string::npos) throw std::invalid_argument("--error-rate wants VERB[:RESOURCE]=RATE[:CODE]");
        ErrorRule r;
        std::string lhs = v.substr(0, eq), rhs = v.substr(eq + 1);
        // With "get:pods=0.5:503", lhs "get:pods" gives verb get and resource pods, and rhs
        // "0.5:503" gives rate 0.5 and code 503. With "get=1" neither side has a colon, so
        // resource and code keep the defaults of ErrorRule.
        auto c1 = lhs.find(':');
        r.verb = lhs.substr(0, c1);
        if (c1 != std::string::npos) r.resource = lhs.substr(c1 + 1);
        auto c2 = rhs.find(':');
        r.rate = std::stod(rhs.substr(0, c2));
        if (c2 != std::string::npos) r.code = std::stoi(rhs.substr(c2 + 1));
        rules.push_back(r);
      } else if (a == "--forbid") {
        std::string v = next();
        auto c = v.find(':');
        // "secrets:get" forbids that one verb, while "secrets" alone is stored with the verb "*".
        forbids.emplace_back(v.substr(0, c), c == std::string::npos ? "*" : v.substr(c + 1));
      } else {
        throw std::invalid_argument("unknown flag: " + a);
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "dirsmith-simulator: " << e.what() << "\n";
    usage(std::cerr);
    return 2;
  }

  // Block the stop signals before any thread starts, then wait for them here.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // New threads inherit this mask. Without it a stop signal could reach one of the simulator's
  // threads, and its default action would end the process before sim.stop() ran; sigwait() also
  // requires the signals to be blocked.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A write to a connection that the client has closed then fails with an error instead of killing
  // the process.
  signal(SIGPIPE, SIG_IGN);

  Simulator sim(o);
  try {
    sim.start();
  } catch (const std::exception& e) {
    std::cerr << "dirsmith-simulator: " << e.what() << "\n";
    return 1;
  }
  // These are applied before "ready" is printed, so a client that waits for that line meets them
  // from its first request.
  for (const auto& r : rules) sim.addErrorRule(r);
  for (const auto& [res, verb] : forbids) sim.forbid(res, verb);
  if (latency > 0) sim.setLatency(std::chrono::milliseconds(latency));

  std::cout << "server " << sim.baseUrl() << "\n";
  if (o.tls) {
    std::cout << "kubeconfig token " << sim.kubeconfigPath(AuthMode::kToken) << "\n"
              << "kubeconfig token-file " << sim.kubeconfigPath(AuthMode::kTokenFile) << "\n"
              << "kubeconfig client-certificate " << sim.kubeconfigPath(AuthMode::kClientCertificate) << "\n"
              << "ca " << sim.caCertPath() << "\n";
  } else {
    std::cout << "kubeconfig plain-http " << sim.kubeconfigPath(AuthMode::kPlainHttp) << "\n";
  }
  std::cout << "token-file " << sim.tokenFilePath() << "\n";
  for (const auto& n : o.nodes) std::cout << "node " << n << " " << sim.nodeRoot(n) << "\n";
  // The flush matters: output into a pipe is buffered and the process now blocks in sigwait(), so
  // a parent waiting for "ready" would otherwise not see it.
  std::cout << "ready" << std::endl;

  int sig = 0;
  // Either signal is consumed here as a return value, which lets the shutdown run as ordinary code
  // rather than inside a signal handler.
  sigwait(&set, &sig);
  sim.stop();
  return 0;
}
