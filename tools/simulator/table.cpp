/*
 * Renders API objects as a Kubernetes Table, the form kubectl asks for to print its columns.
 * toTable takes the column set for the plural resource name, then adds one row per object with its
 * cells and its metadata. Cells are matched to columns by position alone, so the two per-resource
 * functions must agree in order and count. No state is kept, but ages are measured against the
 * system clock, so the same object renders differently over time.
 */
#include "tools/simulator/table.h"

#include <ctime>

namespace dirsmith::simulator {
namespace {

using json = nlohmann::json;

// Follows `path` through nested objects and gives "" as soon as a step is missing. Numbers and
// booleans come back as their JSON text, so true becomes "true"; null, arrays and objects give "".
std::string str(const json& obj, std::initializer_list<const char*> path) {
  const json* cur = &obj;
  for (const char* p : path) {
    if (!cur->is_object() || !cur->contains(p)) return "";
    cur = &(*cur)[p];
  }
  if (cur->is_string()) return cur->get<std::string>();
  if (cur->is_number() || cur->is_boolean()) return cur->dump();
  return "";
}

// Returns -1 for text that does not parse. The shortest accepted form, "2024-01-01T00:00:00Z", has
// 20 characters; fractional seconds fail because the format wants the Z right after the seconds.
// timegm reads the fields as UTC, whatever the local time zone.
long long secondsSince(const std::string& rfc3339) {
  std::tm tm{};
  if (rfc3339.size() < 20 || !strptime(rfc3339.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm)) return -1;
  return static_cast<long long>(std::time(nullptr) - timegm(&tm));
}

// A time in the future also gives a negative difference and so shows as unknown.
std::string age(const json& obj, std::initializer_list<const char*> path) {
  long long s = secondsSince(str(obj, path));
  return s < 0 ? "<unknown>" : humanAge(s);
}

// Turns ["ReadWriteOnce", "ReadOnlyMany"] into "RWO,ROX". A mode it does not know is passed
// through as it is.
std::string accessModes(const json& modes) {
  std::string out;
  if (!modes.is_array()) return out;
  for (const auto& m : modes) {
    std::string s = m.is_string() ? m.get<std::string>() : "";
    std::string a = s == "ReadWriteOnce"      ? "RWO"
                    : s == "ReadOnlyMany"     ? "ROX"
                    : s == "ReadWriteMany"    ? "RWX"
                    : s == "ReadWriteOncePod" ? "RWOP"
                                              : s;
    out += (out.empty() ? "" : ",") + a;
  }
  return out;
}

std::string orNone(const std::string& s) { return s.empty() ? "<none>" : s; }

// kubectl shows columns of priority 0 by default and those above 0 only in wide output.
struct Column {
  const char* name;
  const char* type;
  int priority;
};

// A kind without a branch here gets Name and Age. Adding a branch or a column needs the same
// change in cellsFor, or values end up under the wrong heading.
std::vector<Column> columnsFor(const std::string& resource) {
  if (resource == "pods") {
    return {{"Name", "string", 0}, {"Ready", "string", 0}, {"Status", "string", 0}, {"Restarts", "string", 0},
            {"Age", "string", 0}, {"IP", "string", 1}, {"Node", "string", 1}};
  }
  if (resource == "persistentvolumeclaims") {
    return {{"Name", "string", 0}, {"Status", "string", 0}, {"Volume", "string", 0}, {"Capacity", "string", 0},
            {"Access Modes", "string", 0}, {"StorageClass", "string", 0}, {"Age", "string", 0},
            {"VolumeMode", "string", 1}};
  }
  if (resource == "persistentvolumes") {
    return {{"Name", "string", 0}, {"Capacity", "string", 0}, {"Access Modes", "string", 0},
            {"Reclaim Policy", "string", 0}, {"Status", "string", 0}, {"Claim", "string", 0},
            {"StorageClass", "string", 0}, {"Reason", "string", 0}, {"Age", "string", 0},
            {"VolumeMode", "string", 1}};
  }
  if (resource == "nodes") {
    return {{"Name", "string", 0}, {"Status", "string", 0}, {"Roles", "string", 0}, {"Age", "string", 0},
            {"Version", "string", 0}, {"Internal-IP", "string", 1}};
  }
  if (resource == "storageclasses") {
    return {{"Name", "string", 0}, {"Provisioner", "string", 0}, {"ReclaimPolicy", "string", 0},
            {"VolumeBindingMode", "string", 0}, {"AllowVolumeExpansion", "string", 0}, {"Age", "string", 0}};
  }
  if (resource == "events") {
    return {{"Last Seen", "string", 0}, {"Type", "string", 0}, {"Reason", "string", 0},
            {"Object", "string", 0}, {"Message", "string", 0}, {"Name", "string", 1}};
  }
  if (resource == "namespaces") return {{"Name", "string", 0}, {"Status", "string", 0}, {"Age", "string", 0}};
  if (resource == "endpoints") return {{"Name", "string", 0}, {"Endpoints", "string", 0}, {"Age", "string", 0}};
  return {{"Name", "string", 0}, {"Age", "string", 0}};
}

// `o` must have metadata, because the const operator[] used on it does not check for a missing
// key. The store's create and put both add it.
json cellsFor(const std::string& resource, const json& o) {
  std::string name = str(o, {"metadata", "name"});
  if (resource == "pods") {
    int total = 0, ready = 0, restarts = 0;
    // The total comes from the spec and the ready count from the status, so a new pod with two
    // containers and no status yet shows "0/2".
    if (o.contains("spec") && o["spec"].contains("containers")) total = static_cast<int>(o["spec"]["containers"].size());
    const json& statuses = o.contains("status") ? o["status"].value("containerStatuses", json::array()) : json::array();
    for (const auto& s : statuses) {
      ready += s.value("ready", false) ? 1 : 0;
      restarts += s.value("restartCount", 0);
    }
    std::string phase = str(o, {"status", "phase"});
    // Set before the two renamings below, which then no longer match: a failed pod under deletion
    // shows Terminating, not Error.
    if (o["metadata"].contains("deletionTimestamp")) phase = "Terminating";
    if (phase == "Succeeded") phase = "Completed";
    if (phase == "Failed") phase = "Error";
    return {name, std::to_string(ready) + "/" + std::to_string(total), phase, std::to_string(restarts),
            age(o, {"metadata", "creationTimestamp"}), orNone(str(o, {"status", "podIP"})),
            orNone(str(o, {"spec", "nodeName"}))};
  }
  if (resource == "persistentvolumeclaims") {
    std::string phase = o["metadata"].contains("deletionTimestamp") ? "Terminating" : str(o, {"status", "phase"});
    // Capacity and access modes are read from the status, so they stay empty until the status has
    // them. For volumes both come from the spec.
    return {name, phase, str(o, {"spec", "volumeName"}), str(o, {"status", "capacity", "storage"}),
            accessModes(o.contains("status") ? o["status"].value("accessModes", json()) : json()),
            str(o, {"spec", "storageClassName"}), age(o, {"metadata", "creationTimestamp"}),
            str(o, {"spec", "volumeMode"})};
  }
  if (resource == "persistentvolumes") {
    std::string claim;
    if (o.contains("spec") && o["spec"].contains("claimRef")) {
      claim = str(o, {"spec", "claimRef", "namespace"}) + "/" + str(o, {"spec", "claimRef", "name"});
    }
    std::string phase = o["metadata"].contains("deletionTimestamp") ? "Terminating" : str(o, {"status", "phase"});
    return {name, str(o, {"spec", "capacity", "storage"}),
            accessModes(o.contains("spec") ? o["spec"].value("accessModes", json()) : json()),
            str(o, {"spec", "persistentVolumeReclaimPolicy"}), phase, claim,
            str(o, {"spec", "storageClassName"}), str(o, {"status", "reason"}),
            age(o, {"metadata", "creationTimestamp"}), str(o, {"spec", "volumeMode"})};
  }
  if (resource == "nodes") {
    std::string ready = "Unknown";
    if (o.contains("status") && o["status"].contains("conditions")) {
      for (const auto& c : o["status"]["conditions"]) {
        // A Ready condition with any status but "True", including "Unknown", shows as NotReady.
        // The "Unknown" set above remains only when there is no Ready condition.
        if (c.value("type", "") == "Ready") ready = c.value("status", "") == "True" ? "Ready" : "NotReady";
      }
    }
    std::string ip;
    if (o.contains("status") && o["status"].contains("addresses")) {
      for (const auto& a : o["status"]["addresses"]) {
        if (a.value("type", "") == "InternalIP") ip = a.value("address", "");
      }
    }
    return {name, ready, "<none>", age(o, {"metadata", "creationTimestamp"}),
            str(o, {"status", "nodeInfo", "kubeletVersion"}), orNone(ip)};
  }
  if (resource == "storageclasses") {
    std::string expand = str(o, {"allowVolumeExpansion"});
    return {name, str(o, {"provisioner"}), str(o, {"reclaimPolicy"}), str(o, {"volumeBindingMode"}),
            expand.empty() ? "false" : expand, age(o, {"metadata", "creationTimestamp"})};
  }
  if (resource == "events") {
    std::string last = str(o, {"lastTimestamp"}).empty() ? age(o, {"metadata", "creationTimestamp"})
                                                         : age(o, {"lastTimestamp"});
    std::string kind = str(o, {"involvedObject", "kind"});
    // "Pod" and "web-0" become "pod/web-0". The cast to unsigned char is needed because tolower is
    // undefined for negative char values.
    for (auto& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return {last, str(o, {"type"}), str(o, {"reason"}), kind + "/" + str(o, {"involvedObject", "name"}),
            str(o, {"message"}), name};
  }
  if (resource == "namespaces") {
    return {name, str(o, {"status", "phase"}), age(o, {"metadata", "creationTimestamp"})};
  }
  if (resource == "endpoints") return {name, "<none>", age(o, {"metadata", "creationTimestamp"})};
  return {name, age(o, {"metadata", "creationTimestamp"})};
}

}  // namespace

// A plain substring search: one Table entry anywhere in the header is enough, whatever its place
// or weight among the alternatives.
bool wantsTable(const std::string& accept) { return accept.find("as=Table") != std::string::npos; }

// Precision drops as the age grows, and a zero second part is left out. 119 gives "119s", 150
// "2m30s", 600 "10m", 11100 "3h5m", and 50 hours "2d2h". From 730 days on only whole years show,
// rounded down, so 1094 days is still "2y".
std::string humanAge(long long s) {
  if (s < 0) s = 0;
  auto n = [](long long v) { return std::to_string(v); };
  if (s < 120) return n(s) + "s";
  long long m = s / 60;
  if (m < 10) return n(m) + "m" + (s % 60 ? n(s % 60) + "s" : "");
  if (m < 180) return n(m) + "m";
  long long h = m / 60;
  if (h < 8) return n(h) + "h" + (m % 60 ? n(m % 60) + "m" : "");
  if (h < 48) return n(h) + "h";
  long long d = h / 24;
  if (h < 192) return n(d) + "d" + (h % 24 ? n(h % 24) + "h" : "");
  if (d < 365 * 2) return n(d) + "d";
  return n(d / 365) + "y";
}

json toTable(const ResourceInfo& res, const std::vector<const json*>& objects, const json& listMeta) {
  json cols = json::array();
  for (const auto& c : columnsFor(res.resource)) {
    cols.push_back({{"name", c.name}, {"type", c.type}, {"format", std::string(c.name) == "Name" ? "name" : ""},
                    {"description", ""}, {"priority", c.priority}});
  }
  // Made an array up front so that an empty list is served as [] and not as null.
  json rows = json::array();
  for (const json* o : objects) {
    rows.push_back({{"cells", cellsFor(res.resource, *o)},
                    {"object", {{"kind", "PartialObjectMetadata"}, {"apiVersion", "meta.k8s.io/v1"},
                                {"metadata", (*o)["metadata"]}}}});
  }
  return {{"kind", "Table"}, {"apiVersion", "meta.k8s.io/v1"}, {"metadata", listMeta},
          {"columnDefinitions", cols}, {"rows", rows}};
}

}  // namespace dirsmith::simulator
