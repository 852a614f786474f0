// Fuzzes the cluster simulator's request handling without a socket: routing, query parameters,
// selectors, body bounds, JSON parsing with duplicate detection, field validation, patches and the
// store, on a fresh store holding a claim, a volume and a running pod.
//
// Input: an HTTP request as text, lines ended by "\n" (or "\r\n"):
//   PATCH /api/v1/persistentvolumes/pv-1?fieldValidation=Strict
//   Content-Type: application/merge-patch+json
//
//   {"metadata":{"labels":{"a":"b"}}}
// A request without an Authorization header gets the admin token; "Bearer sa-token" is the service
// account default/robot, held to RBAC.
#include <httplib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/simulator/apiserver.h"
#include "tools/simulator/store.h"

namespace sim = dirsmith::simulator;

namespace {

constexpr const char* kAdminToken = "fuzz-token";

// Cuts the next line off `text` (without its "\n" or "\r\n").
std::string_view nextLine(std::string_view& text) {
  const size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

void seed(sim::Store& store) {
  const sim::json claim = sim::json::parse(R"({"metadata":{"name":"data","namespace":"default"},
    "spec":{"accessModes":["ReadWriteOnce"],"resources":{"requests":{"storage":"1Gi"}},
            "storageClassName":"fast"}})");
  const sim::json volume = sim::json::parse(R"({"metadata":{"name":"pv-1"},
    "spec":{"capacity":{"storage":"1Gi"},"accessModes":["ReadWriteOnce"],
            "persistentVolumeReclaimPolicy":"Delete",
            "hostPath":{"path":"/var/lib/dirsmith/pv-1","type":"DirectoryOrCreate"}}})");
  const sim::json pod = sim::json::parse(R"({"metadata":{"name":"helper","namespace":"default"},
    "spec":{"nodeName":"node-1","containers":[{"name":"main","image":"busybox"}]}})");
  (void)store.create(*sim::findResource("", "persistentvolumeclaims"), "default", claim);
  (void)store.create(*sim::findResource("", "pods"), "default", pod);
  (void)store.create(*sim::findResource("", "persistentvolumes"), "", volume);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  httplib::Request req;
  const std::string_view requestLine = nextLine(text);
  const size_t space = requestLine.find(' ');
  if (space == std::string_view::npos) return 0;
  req.method = std::string(requestLine.substr(0, space));
  std::string_view target = requestLine.substr(space + 1);
  if (const size_t version = target.find(' '); version != std::string_view::npos) {
    target = target.substr(0, version);
  }
  req.target = std::string(target);
  const size_t query = target.find('?');
  req.path = httplib::detail::decode_url(std::string(target.substr(0, query)), false);
  if (query != std::string_view::npos) {
    httplib::detail::parse_query_text(std::string(target.substr(query + 1)), req.params);
  }
  for (std::string_view line = nextLine(text); !line.empty(); line = nextLine(text)) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    req.headers.emplace(std::string(line.substr(0, colon)), std::string(value));
  }
  if (!req.has_header("Authorization")) {
    req.headers.emplace("Authorization", std::string("Bearer ") + kAdminToken);
  }
  req.body = std::string(text);

  sim::StoreOptions options;
  options.autoCreateNamespaces = true;
  sim::Store store(options);
  seed(store);
  sim::ApiServerConfig config;
  config.tokenUser = "dirsmith-admin";
  sim::ApiServer server(store, nullptr, config);
  server.setToken(kAdminToken);
  server.addServiceAccountToken("sa-token", "default", "robot");
  httplib::Response res;
  // A watch answers with a stream that is never pulled here: its events wait on the store.
  server.handle(req, res);
  return 0;
}
