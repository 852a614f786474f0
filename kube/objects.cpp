#include "kube/objects.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace ds::kube {
namespace {

// ---- Decoding --------------------------------------------------------------------------------

// A field's location for error texts ("spec.containers[0].name"). Paths live on the stack and are
// turned into text only when an error is reported, so decoding costs no string building.
struct Path {
  const Path* parent = nullptr;
  const char* key = nullptr;  // null for an array element or the root
  size_t index = 0;

  std::string str() const {
    std::string p = parent ? parent->str() : std::string();
    if (key) {
      if (!p.empty()) p += '.';
      p += key;
    } else if (parent) {
      p += '[' + std::to_string(index) + ']';
    }
    return p;
  }
};

// The member `key` of object `parent`, or null when it is absent or JSON null.
const Json* member(const Json& parent, const char* key) {
  auto it = parent.find(key);
  if (it == parent.end() || it->is_null()) return nullptr;
  return &*it;
}

// Reads typed fields out of JSON, remembering the first type mismatch. Every reader leaves its
// output untouched when the field is absent or null.
class Decoder {
 public:
  explicit Decoder(std::string_view kind) : kind_(kind) {}

  bool failed() const { return !err_.empty(); }
  Error error() const { return errorf("decoding %s: %s", kind_, err_); }

  bool mismatch(const Path& at, const char* want, const Json& got) {
    if (!err_.empty()) return false;
    const std::string where = at.str();
    err_ = where.empty() ? format("expected %s, got %s", want, got.type_name())
                         : format("%s: expected %s, got %s", where, want, got.type_name());
    return false;
  }

  // The member as an object; null when absent or of another type (then an error is recorded).
  const Json* object(const Json& parent, const char* key, const Path& at) {
    const Json* v = member(parent, key);
    if (v && !v->is_object()) {
      mismatch(Path{&at, key}, "object", *v);
      return nullptr;
    }
    return v;
  }
  const Json* array(const Json& parent, const char* key, const Path& at) {
    const Json* v = member(parent, key);
    if (v && !v->is_array()) {
      mismatch(Path{&at, key}, "array", *v);
      return nullptr;
    }
    return v;
  }

  void str(const Json& parent, const char* key, const Path& at, std::string& out) {
    const Json* v = member(parent, key);
    if (!v) return;
    if (!v->is_string()) {
      mismatch(Path{&at, key}, "string", *v);
      return;
    }
    out = v->get_ref<const std::string&>();
  }
  void optStr(const Json& parent, const char* key, const Path& at,
              std::optional<std::string>& out) {
    const Json* v = member(parent, key);
    if (!v) return;
    if (!v->is_string()) {
      mismatch(Path{&at, key}, "string", *v);
      return;
    }
    out = v->get_ref<const std::string&>();
  }
  // `List` is std::vector<std::string> or StringList.
  template <class List>
  void strList(const Json& parent, const char* key, const Path& at, List& out) {
    const Json* a = array(parent, key, at);
    if (!a) return;
    const Path p{&at, key};
    out.clear();
    if constexpr (requires { out.reserve(size_t{}); }) out.reserve(a->size());
    for (size_t i = 0; i < a->size(); ++i) {
      const Json& e = (*a)[i];
      if (!e.is_string()) {
        mismatch(Path{&p, nullptr, i}, "string", e);
        return;
      }
      out.push_back(e.get_ref<const std::string&>());
    }
  }
  void strMap(const Json& parent, const char* key, const Path& at, StringMap& out) {
    const Json* m = object(parent, key, at);
    if (!m) return;
    out.clear();
    for (auto it = m->begin(); it != m->end(); ++it) {
      if (!it->is_string()) {
        const Path p{&at, key};
        mismatch(Path{&p, it.key().c_str()}, "string", *it);
        return;
      }
      out.emplace(it.key(), it->get_ref<const std::string&>());
    }
  }
  // Integers must be JSON integers in range; a float like 1.5 is a mismatch.
  bool integer(const Json& parent, const char* key, const Path& at, int64_t min, int64_t max,
               int64_t& out) {
    const Json* v = member(parent, key);
    if (!v) return false;
    const char* want = max <= INT32_MAX ? "int32" : "int64";
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      const int64_t x = v->get<int64_t>();
      if (x >= min && x <= max) {
        out = x;
        return true;
      }
    } else if (v->is_number_unsigned()) {
      const uint64_t x = v->get<uint64_t>();
      if (x <= static_cast<uint64_t>(max)) {
        out = static_cast<int64_t>(x);
        return true;
      }
    }
    mismatch(Path{&at, key}, want, *v);
    return false;
  }

  void reference(const Json& r, const Path& at, ObjectReference& out) {
    str(r, "kind", at, out.kind);
    str(r, "namespace", at, out.namespace_);
    str(r, "name", at, out.name);
    str(r, "uid", at, out.uid);
    str(r, "apiVersion", at, out.apiVersion);
    str(r, "resourceVersion", at, out.resourceVersion);
    str(r, "fieldPath", at, out.fieldPath);
  }
  void hostPath(const Json& h, const Path& at, HostPathVolumeSource& out) {
    str(h, "path", at, out.path);
    optStr(h, "type", at, out.type);
  }
  // A list of records: `read(element, path, out.emplace_back())` for each object element.
  template <class T, class F>
  void records(const Json& parent, const char* key, const Path& at, std::vector<T>& out,
               F&& read) {
    const Json* a = array(parent, key, at);
    if (!a) return;
    const Path p{&at, key};
    for (size_t i = 0; i < a->size() && !failed(); ++i) {
      const Json& e = (*a)[i];
      const Path eAt{&p, nullptr, i};
      if (!e.is_object()) {
        mismatch(eAt, "object", e);
        return;
      }
      read(e, eAt, out.emplace_back());
    }
  }

 private:
  std::string_view kind_;
  std::string err_;
};

// ---- The untyped rest ------------------------------------------------------------------------

// Which members of an object's JSON the typed fields hold. Members named in a rule are left out of
// `raw` (a plain name), or kept with their own members filtered (name{...}), or kept as arrays
// whose object elements are filtered (name[...]). Every member left out is rewritten by toJson(),
// so the rest plus the typed fields give back the whole object. A filtered record with nothing
// left ("status": {}, or an array of such records) is left out too: toJson() creates the records
// its typed fields need, so keeping the shell would only cost memory in every cached object.
struct Rule {
  bool each = false;  // applies `children` to the elements of an array
  std::vector<std::pair<std::string, Rule>> children;
  bool drop() const { return children.empty(); }
  const Rule* find(std::string_view key) const {
    for (const auto& [k, r] : children) {
      if (k == key) return &r;
    }
    return nullptr;
  }
};

// Parses the rule text: names separated by spaces, each optionally followed by {...} or [...].
Rule parseRule(std::string_view& s) {
  Rule r;
  while (true) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    if (s.empty() || s.front() == '}' || s.front() == ']') return r;
    size_t n = 0;
    while (n < s.size() && std::string_view(" {}[]").find(s[n]) == std::string_view::npos) ++n;
    auto& [key, child] = r.children.emplace_back(std::string(s.substr(0, n)), Rule());
    s.remove_prefix(n);
    if (!s.empty() && (s.front() == '{' || s.front() == '[')) {
      const bool each = s.front() == '[';
      s.remove_prefix(1);
      child = parseRule(s);
      child.each = each;
      s.remove_prefix(1);  // the closing bracket
    }
  }
}

Rule makeRule(std::string_view kindFields) {
  std::string text =
      "kind apiVersion metadata{name generateName namespace uid resourceVersion creationTimestamp "
      "deletionTimestamp labels annotations finalizers managedFields} ";
  text += kindFields;
  std::string_view s = text;
  return parseRule(s);
}

void appendValue(std::string& out, const Json& v) {
  out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void appendFiltered(std::string& out, const Json& v, const Rule* rule);

// Whether `text` is an empty record or an array of nothing but empty records.
bool emptyShell(std::string_view text) {
  if (text == "{}") return true;
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return false;
  text = text.substr(1, text.size() - 2);
  while (!text.empty()) {
    if (!text.starts_with("{}")) return false;
    text.remove_prefix(2);
    if (text.starts_with(',')) text.remove_prefix(1);
  }
  return true;
}

void appendObject(std::string& out, const Json& v, const Rule& rule) {
  out += '{';
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const Rule* r = rule.find(it.key());
    if (r && r->drop()) continue;
    const size_t memberStart = out.size();
    if (!first) out += ',';
    appendValue(out, Json(it.key()));
    out += ':';
    const size_t valueStart = out.size();
    appendFiltered(out, *it, r);
    if (r && emptyShell(std::string_view(out).substr(valueStart))) {
      out.resize(memberStart);
      continue;
    }
    first = false;
  }
  out += '}';
}

void appendFiltered(std::string& out, const Json& v, const Rule* rule) {
  if (rule && rule->each && v.is_array()) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      if (v[i].is_object()) {
        appendObject(out, v[i], *rule);
      } else {
        appendValue(out, v[i]);
      }
    }
    out += ']';
  } else if (rule && !rule->each && v.is_object()) {
    appendObject(out, v, *rule);
  } else {
    appendValue(out, v);
  }
}

// The compact text of what `rule` leaves of `j`; sized to fit, since cached objects keep it.
std::string untypedRest(const Json& j, const Rule& rule) {
  std::string out;
  appendFiltered(out, j, &rule);
  if (out == "{}") return {};  // everything is typed
  out.shrink_to_fit();
  return out;
}

const Rule& claimRule() {
  static const Rule r = makeRule(
      "spec{accessModes resources{requests} storageClassName volumeName volumeMode} "
      "status{phase}");
  return r;
}
const Rule& volumeRule() {
  static const Rule r = makeRule(
      "spec{capacity accessModes persistentVolumeReclaimPolicy storageClassName claimRef hostPath "
      "nodeAffinity{required{nodeSelectorTerms[matchExpressions]}} mountOptions volumeMode} "
      "status{phase}");
  return r;
}
const Rule& storageClassRule() {
  static const Rule r =
      makeRule("provisioner reclaimPolicy volumeBindingMode parameters mountOptions");
  return r;
}
const Rule& metadataOnlyRule() {
  static const Rule r = makeRule("");
  return r;
}
// Container and volume names stay: toJson() finds the old element of a typed one by its name.
const Rule& podRule() {
  static const Rule r = makeRule(
      "spec{restartPolicy nodeName nodeSelector tolerations[key operator value effect] "
      "containers[image command volumeMounts[mountPath] securityContext{runAsUser} "
      "resources{limits requests}] volumes[hostPath]} "
      "status{phase conditions[type status reason message]}");
  return r;
}
const Rule& nodeRule() {
  static const Rule r = makeRule("spec{taints[key value effect]}");
  return r;
}
const Rule& eventRule() {
  static const Rule r = makeRule(
      "involvedObject{kind namespace name uid apiVersion resourceVersion fieldPath} reason "
      "message source{component host} firstTimestamp lastTimestamp count type");
  return r;
}

// ---- Encoding --------------------------------------------------------------------------------

void putString(Json& o, const char* key, const std::string& v) {
  if (v.empty()) {
    o.erase(key);
  } else {
    o[key] = v;
  }
}
void putOptString(Json& o, const char* key, const std::optional<std::string>& v) {
  if (v) {
    o[key] = *v;
  } else {
    o.erase(key);
  }
}
template <class List>
void putStringList(Json& o, const char* key, const List& v) {
  if (v.empty()) {
    o.erase(key);
    return;
  }
  Json out = Json::array();
  for (std::string_view s : v) out.push_back(s);
  o[key] = std::move(out);
}
void putStringMap(Json& o, const char* key, const StringMap& m) {
  if (m.empty()) {
    o.erase(key);
    return;
  }
  Json out = Json::object();
  for (const auto& [k, v] : m) out[k] = v;
  o[key] = std::move(out);
}

// Writes into the object member `key` (made an object if it is not one). A member that did not
// exist before and stays empty is left out, as the server leaves out empty optional records.
template <class F>
void withObject(Json& parent, const char* key, F&& fill) {
  auto it = parent.find(key);
  const bool existed = it != parent.end() && it->is_object();
  Json& c = parent[key];
  if (!existed) c = Json::object();
  fill(c);
  if (!existed && c.empty()) parent.erase(key);
}

// Writes an optional record: absent removes the member, present writes over the old member.
template <class T, class F>
void putOptObject(Json& parent, const char* key, const std::optional<T>& v, F&& write) {
  if (!v) {
    parent.erase(key);
    return;
  }
  Json& c = parent[key];
  if (!c.is_object()) c = Json::object();
  write(c, *v);
}

std::string_view nameOf(const Json& e) {
  if (!e.is_object()) return {};
  auto it = e.find("name");
  if (it == e.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// Rebuilds the array `key` from `items`. Each element starts from the old element it corresponds
// to (same name when `byName`, else same position), so fields we do not model survive an update.
template <bool byName, class T, class W>
void putList(Json& parent, const char* key, const std::vector<T>& items, W&& write) {
  if (items.empty()) {
    parent.erase(key);
    return;
  }
  Json old;
  if (auto it = parent.find(key); it != parent.end() && it->is_array()) old = std::move(*it);
  std::vector<bool> used(old.size());
  Json out = Json::array();
  for (size_t i = 0; i < items.size(); ++i) {
    size_t match = old.size();
    if constexpr (!byName) {
      if (i < old.size() && old[i].is_object()) match = i;
    } else {
      const std::string_view want = items[i].name;
      if (i < old.size() && !used[i] && nameOf(old[i]) == want) {
        match = i;
      } else {
        for (size_t k = 0; k < old.size(); ++k) {
          if (!used[k] && nameOf(old[k]) == want) {
            match = k;
            break;
          }
        }
      }
    }
    Json e = Json::object();
    if (match < old.size()) {
      used[match] = true;
      e = std::move(old[match]);
    }
    write(e, items[i]);
    out.push_back(std::move(e));
  }
  parent[key] = std::move(out);
}

void putReference(Json& o, const ObjectReference& r) {
  putString(o, "kind", r.kind);
  putString(o, "namespace", r.namespace_);
  putString(o, "name", r.name);
  putString(o, "uid", r.uid);
  putString(o, "apiVersion", r.apiVersion);
  putString(o, "resourceVersion", r.resourceVersion);
  putString(o, "fieldPath", r.fieldPath);
}

void putHostPath(Json& o, const HostPathVolumeSource& h) {
  putString(o, "path", h.path);
  putOptString(o, "type", h.type);
}

// The version part of an apiVersion ("v1" of "storage.k8s.io/v1"), used as the package name in
// "%#v" texts.
std::string_view versionOf(std::string_view apiVersion) {
  auto slash = apiVersion.rfind('/');
  return slash == std::string_view::npos ? apiVersion : apiVersion.substr(slash + 1);
}

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return sys_days(year(static_cast<int>(y)) / month(m) / day(d)).time_since_epoch().count();
}

}  // namespace

// ---- Object ------------------------------------------------------------------------------------

Error Object::readMeta(const Json& j) {
  Decoder d(kind());
  const Path root;
  if (!j.is_object()) {
    d.mismatch(root, "object", j);
    return d.error();
  }
  if (const Json* m = d.object(j, "metadata", root)) {
    const Path at{&root, "metadata"};
    d.str(*m, "name", at, metadata.name);
    d.str(*m, "generateName", at, metadata.generateName);
    d.str(*m, "namespace", at, metadata.namespace_);
    d.str(*m, "uid", at, metadata.uid);
    d.str(*m, "resourceVersion", at, metadata.resourceVersion);
    d.str(*m, "creationTimestamp", at, metadata.creationTimestamp);
    d.optStr(*m, "deletionTimestamp", at, metadata.deletionTimestamp);
    d.strMap(*m, "labels", at, metadata.labels);
    if (member(*m, "annotations")) {
      metadata.hasAnnotations = true;
      d.strMap(*m, "annotations", at, metadata.annotations);
    }
    d.strList(*m, "finalizers", at, metadata.finalizers);
  }
  if (d.failed()) return d.error();
  return Error();
}

Json Object::baseJson() const {
  if (raw.empty()) return Json::object();
  Json j = Json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return Json::object();
  return j;
}

void Object::writeMeta(Json& j) const {
  withObject(j, "metadata", [&](Json& m) {
    m.erase("managedFields");
    putString(m, "name", metadata.name);
    putString(m, "generateName", metadata.generateName);
    putString(m, "namespace", metadata.namespace_);
    putString(m, "uid", metadata.uid);
    putString(m, "resourceVersion", metadata.resourceVersion);
    putString(m, "creationTimestamp", metadata.creationTimestamp);
    putOptString(m, "deletionTimestamp", metadata.deletionTimestamp);
    putStringMap(m, "labels", metadata.labels);
    if (metadata.annotations.empty() && metadata.hasAnnotations) {
      m["annotations"] = Json::object();
    } else {
      putStringMap(m, "annotations", metadata.annotations);
    }
    putStringList(m, "finalizers", metadata.finalizers);
  });
}

Json Object::toJson() const {
  Json j = baseJson();
  j["kind"] = kind();
  j["apiVersion"] = apiVersion();
  writeMeta(j);
  return j;
}

std::string objectKey(const Object& o) {
  if (o.metadata.namespace_.empty()) return o.metadata.name;
  std::string key;
  key.reserve(o.metadata.namespace_.size() + 1 + o.metadata.name.size());
  key += o.metadata.namespace_;
  key += '/';
  key += o.metadata.name;
  return key;
}

// ---- PersistentVolumeClaim ---------------------------------------------------------------------

Result<std::shared_ptr<PersistentVolumeClaim>> PersistentVolumeClaim::fromJson(
    const Json& j, std::string /*raw*/) {
  auto o = std::make_shared<PersistentVolumeClaim>();
  if (Error e = o->readMeta(j)) return e;
  Decoder d(o->kind());
  const Path root;
  if (const Json* s = d.object(j, "spec", root)) {
    const Path at{&root, "spec"};
    d.strList(*s, "accessModes", at, o->spec.accessModes);
    if (const Json* r = d.object(*s, "resources", at)) {
      d.strMap(*r, "requests", Path{&at, "resources"}, o->spec.requests);
    }
    d.optStr(*s, "storageClassName", at, o->spec.storageClassName);
    d.str(*s, "volumeName", at, o->spec.volumeName);
    d.optStr(*s, "volumeMode", at, o->spec.volumeMode);
  }
  if (const Json* st = d.object(j, "status", root)) {
    d.str(*st, "phase", Path{&root, "status"}, o->status.phase);
  }
  if (d.failed()) return d.error();
  o->raw = untypedRest(j, claimRule());
  return o;
}

Json PersistentVolumeClaim::toJson() const {
  Json j = Object::toJson();
  withObject(j, "spec", [&](Json& s) {
    putStringList(s, "accessModes", spec.accessModes);
    withObject(s, "resources", [&](Json& r) { putStringMap(r, "requests", spec.requests); });
    putOptString(s, "storageClassName", spec.storageClassName);
    putString(s, "volumeName", spec.volumeName);
    putOptString(s, "volumeMode", spec.volumeMode);
  });
  withObject(j, "status", [&](Json& st) { putString(st, "phase", status.phase); });
  return j;
}

// ---- PersistentVolume --------------------------------------------------------------------------

Result<std::shared_ptr<PersistentVolume>> PersistentVolume::fromJson(const Json& j,
                                                                     std::string /*raw*/) {
  auto o = std::make_shared<PersistentVolume>();
  if (Error e = o->readMeta(j)) return e;
  Decoder d(o->kind());
  const Path root;
  if (const Json* s = d.object(j, "spec", root)) {
    const Path at{&root, "spec"};
    Spec& sp = o->spec;
    d.strMap(*s, "capacity", at, sp.capacity);
    d.strList(*s, "accessModes", at, sp.accessModes);
    d.str(*s, "persistentVolumeReclaimPolicy", at, sp.persistentVolumeReclaimPolicy);
    d.str(*s, "storageClassName", at, sp.storageClassName);
    if (const Json* r = d.object(*s, "claimRef", at)) {
      d.reference(*r, Path{&at, "claimRef"}, sp.claimRef.emplace());
    }
    if (const Json* h = d.object(*s, "hostPath", at)) {
      d.hostPath(*h, Path{&at, "hostPath"}, sp.hostPath.emplace());
    }
    if (const Json* na = d.object(*s, "nodeAffinity", at)) {
      const Path naAt{&at, "nodeAffinity"};
      VolumeNodeAffinity& affinity = sp.nodeAffinity.emplace();
      if (const Json* req = d.object(*na, "required", naAt)) {
        const Path reqAt{&naAt, "required"};
        auto& terms = affinity.required.emplace();
        if (const Json* ts = d.array(*req, "nodeSelectorTerms", reqAt)) {
          const Path tsAt{&reqAt, "nodeSelectorTerms"};
          for (size_t i = 0; i < ts->size() && !d.failed(); ++i) {
            const Json& t = (*ts)[i];
            const Path tAt{&tsAt, nullptr, i};
            if (!t.is_object()) {
              d.mismatch(tAt, "object", t);
              break;
            }
            NodeSelectorTerm& term = terms.emplace_back();
            const Json* es = d.array(t, "matchExpressions", tAt);
            if (!es) continue;
            const Path esAt{&tAt, "matchExpressions"};
            for (size_t k = 0; k < es->size() && !d.failed(); ++k) {
              const Json& e = (*es)[k];
              const Path eAt{&esAt, nullptr, k};
              if (!e.is_object()) {
                d.mismatch(eAt, "object", e);
                break;
              }
              NodeSelectorRequirement& r = term.matchExpressions.emplace_back();
              d.str(e, "key", eAt, r.key);
              d.str(e, "operator", eAt, r.operator_);
              d.strList(e, "values", eAt, r.values);
            }
          }
        }
      }
    }
    d.strList(*s, "mountOptions", at, sp.mountOptions);
    d.optStr(*s, "volumeMode", at, sp.volumeMode);
  }
  if (const Json* st = d.object(j, "status", root)) {
    d.str(*st, "phase", Path{&root, "status"}, o->status.phase);
  }
  if (d.failed()) return d.error();
  o->raw = untypedRest(j, volumeRule());
  return o;
}

Json PersistentVolume::toJson() const {
  Json j = Object::toJson();
  withObject(j, "spec", [&](Json& s) {
    putStringMap(s, "capacity", spec.capacity);
    putStringList(s, "accessModes", spec.accessModes);
    putString(s, "persistentVolumeReclaimPolicy", spec.persistentVolumeReclaimPolicy);
    putString(s, "storageClassName", spec.storageClassName);
    putOptObject(s, "claimRef", spec.claimRef, putReference);
    putOptObject(s, "hostPath", spec.hostPath, putHostPath);
    putOptObject(s, "nodeAffinity", spec.nodeAffinity, [](Json& na, const VolumeNodeAffinity& a) {
      putOptObject(na, "required", a.required,
                   [](Json& req, const std::vector<NodeSelectorTerm>& terms) {
                     putList<false>(req, "nodeSelectorTerms", terms,
                                    [](Json& t, const NodeSelectorTerm& term) {
                                      putList<false>(t, "matchExpressions", term.matchExpressions,
                                                     [](Json& e, const NodeSelectorRequirement& r) {
                                                       putString(e, "key", r.key);
                                                       putString(e, "operator", r.operator_);
                                                       putStringList(e, "values", r.values);
                                                     });
                                    });
                     // The list is required even when empty.
                     if (!req.contains("nodeSelectorTerms")) {
                       req["nodeSelectorTerms"] = Json::array();
                     }
                   });
    });
    putStringList(s, "mountOptions", spec.mountOptions);
    putOptString(s, "volumeMode", spec.volumeMode);
  });
  withObject(j, "status", [&](Json& st) { putString(st, "phase", status.phase); });
  return j;
}

// ---- StorageClass ------------------------------------------------------------------------------

Result<std::shared_ptr<StorageClass>> StorageClass::fromJson(const Json& j, std::string /*raw*/) {
  auto o = std::make_shared<StorageClass>();
  if (Error e = o->readMeta(j)) return e;
  Decoder d(o->kind());
  const Path root;
  d.str(j, "provisioner", root, o->provisioner);
  d.optStr(j, "reclaimPolicy", root, o->reclaimPolicy);
  d.optStr(j, "volumeBindingMode", root, o->volumeBindingMode);
  d.strMap(j, "parameters", root, o->parameters);
  d.strList(j, "mountOptions", root, o->mountOptions);
  if (d.failed()) return d.error();
  o->raw = untypedRest(j, storageClassRule());
  return o;
}

Json StorageClass::toJson() const {
  Json j = Object::toJson();
  putString(j, "provisioner", provisioner);
  putOptString(j, "reclaimPolicy", reclaimPolicy);
  putOptString(j, "volumeBindingMode", volumeBindingMode);
  putStringMap(j, "parameters", parameters);
  putStringList(j, "mountOptions", mountOptions);
  return j;
}

// ---- Node, Endpoints ---------------------------------------------------------------------------

Result<std::shared_ptr<Node>> Node::fromJson(const Json& j, std::string /*raw*/) {
  auto o = std::make_shared<Node>();
  if (Error e = o->readMeta(j)) return e;
  // The node is wanted by name (a claim's selected node); taints that do not decode must not make
  // it unusable, so their error is kept beside the node instead of failing it.
  Decoder d(o->kind());
  const Path root;
  if (const Json* s = d.object(j, "spec", root)) {
    d.records(*s, "taints", Path{&root, "spec"}, o->spec.taints,
              [&](const Json& t, const Path& at, Taint& out) {
                d.str(t, "key", at, out.key);
                d.str(t, "value", at, out.value);
                d.str(t, "effect", at, out.effect);
              });
  }
  if (d.failed()) {
    o->spec.taints.clear();
    o->taintsError = d.error().message();
    o->raw = untypedRest(j, metadataOnlyRule());
    return o;
  }
  o->raw = untypedRest(j, nodeRule());
  return o;
}

Json Node::toJson() const {
  Json j = Object::toJson();
  if (!taintsError.empty()) return j;  // raw holds the taints as sent
  withObject(j, "spec", [&](Json& s) {
    putList<false>(s, "taints", spec.taints, [](Json& t, const Taint& taint) {
      putString(t, "key", taint.key);
      putString(t, "value", taint.value);
      putString(t, "effect", taint.effect);
    });
  });
  return j;
}

Result<std::shared_ptr<Endpoints>> Endpoints::fromJson(const Json& j, std::string /*raw*/) {
  auto o = std::make_shared<Endpoints>();
  if (Error e = o->readMeta(j)) return e;
  o->raw = untypedRest(j, metadataOnlyRule());
  return o;
}

// ---- Pod ---------------------------------------------------------------------------------------

Result<std::shared_ptr<Pod>> Pod::fromJson(const Json& j, std::string /*raw*/) {
  auto o = std::make_shared<Pod>();
  if (Error e = o->readMeta(j)) return e;
  Decoder d(o->kind());
  const Path root;
  if (const Json* s = d.object(j, "spec", root)) {
    const Path at{&root, "spec"};
    d.str(*s, "restartPolicy", at, o->spec.restartPolicy);
    d.str(*s, "nodeName", at, o->spec.nodeName);
    d.strMap(*s, "nodeSelector", at, o->spec.nodeSelector);
    d.records(*s, "tolerations", at, o->spec.tolerations,
              [&](const Json& t, const Path& tAt, Toleration& out) {
                d.str(t, "key", tAt, out.key);
                d.str(t, "operator", tAt, out.operator_);
                d.str(t, "value", tAt, out.value);
                d.str(t, "effect", tAt, out.effect);
              });
    if (const Json* cs = d.array(*s, "containers", at)) {
      const Path csAt{&at, "containers"};
      for (size_t i = 0; i < cs->size() && !d.failed(); ++i) {
        const Json& c = (*cs)[i];
        const Path cAt{&csAt, nullptr, i};
        if (!c.is_object()) {
          d.mismatch(cAt, "object", c);
          break;
        }
        Container& ct = o->spec.containers.emplace_back();
        d.str(c, "name", cAt, ct.name);
        d.str(c, "image", cAt, ct.image);
        d.strList(c, "command", cAt, ct.command);
        if (const Json* ms = d.array(c, "volumeMounts", cAt)) {
          const Path msAt{&cAt, "volumeMounts"};
          for (size_t k = 0; k < ms->size() && !d.failed(); ++k) {
            const Json& m = (*ms)[k];
            const Path mAt{&msAt, nullptr, k};
            if (!m.is_object()) {
              d.mismatch(mAt, "object", m);
              break;
            }
            VolumeMount& vm = ct.volumeMounts.emplace_back();
            d.str(m, "name", mAt, vm.name);
            d.str(m, "mountPath", mAt, vm.mountPath);
          }
        }
        if (const Json* sc = d.object(c, "securityContext", cAt)) {
          int64_t uid = 0;
          if (d.integer(*sc, "runAsUser", Path{&cAt, "securityContext"}, INT64_MIN, INT64_MAX,
                        uid)) {
            ct.runAsUser = uid;
          }
        }
        if (const Json* r = d.object(c, "resources", cAt)) {
          const Path rAt{&cAt, "resources"};
          d.strMap(*r, "limits", rAt, ct.resources.limits);
          d.strMap(*r, "requests", rAt, ct.resources.requests);
        }
      }
    }
    if (const Json* vs = d.array(*s, "volumes", at)) {
      const Path vsAt{&at, "volumes"};
      for (size_t i = 0; i < vs->size() && !d.failed(); ++i) {
        const Json& v = (*vs)[i];
        const Path vAt{&vsAt, nullptr, i};
        if (!v.is_object()) {
          d.mismatch(vAt, "object", v);
          break;
        }
        PodVolume& pv = o->spec.volumes.emplace_back();
        d.str(v, "name", vAt, pv.name);
        if (const Json* h = d.object(v, "hostPath", vAt)) {
          d.hostPath(*h, Path{&vAt, "hostPath"}, pv.hostPath.emplace());
        }
      }
    }
  }
  if (const Json* st = d.object(j, "status", root)) {
    const Path at{&root, "status"};
    d.str(*st, "phase", at, o->status.phase);
    d.records(*st, "conditions", at, o->status.conditions,
              [&](const Json& c, const Path& cAt, PodCondition& out) {
                d.str(c, "type", cAt, out.type);
                d.str(c, "status", cAt, out.status);
                d.str(c, "reason", cAt, out.reason);
                d.str(c, "message", cAt, out.message);
              });
  }
  if (d.failed()) return d.error();
  o->raw = untypedRest(j, podRule());
  return o;
}

Json Pod::toJson() const {
  Json j = Object::toJson();
  withObject(j, "spec", [&](Json& s) {
    putString(s, "restartPolicy", spec.restartPolicy);
    putString(s, "nodeName", spec.nodeName);
    putStringMap(s, "nodeSelector", spec.nodeSelector);
    putList<false>(s, "tolerations", spec.tolerations, [](Json& t, const Toleration& tol) {
      putString(t, "key", tol.key);
      putString(t, "operator", tol.operator_);
      putString(t, "value", tol.value);
      putString(t, "effect", tol.effect);
    });
    putList<true>(s, "containers", spec.containers, [](Json& c, const Container& ct) {
      putString(c, "name", ct.name);
      putString(c, "image", ct.image);
      putStringList(c, "command", ct.command);
      putList<true>(c, "volumeMounts", ct.volumeMounts, [](Json& m, const VolumeMount& vm) {
        putString(m, "name", vm.name);
        putString(m, "mountPath", vm.mountPath);
      });
      withObject(c, "securityContext", [&](Json& sc) {
        if (ct.runAsUser) {
          sc["runAsUser"] = *ct.runAsUser;
        } else {
          sc.erase("runAsUser");
        }
      });
      withObject(c, "resources", [&](Json& r) {
        putStringMap(r, "limits", ct.resources.limits);
        putStringMap(r, "requests", ct.resources.requests);
      });
    });
    putList<true>(s, "volumes", spec.volumes, [](Json& v, const PodVolume& pv) {
      putString(v, "name", pv.name);
      putOptObject(v, "hostPath", pv.hostPath, putHostPath);
    });
  });
  withObject(j, "status", [&](Json& st) {
    putString(st, "phase", status.phase);
    putList<false>(st, "conditions", status.conditions, [](Json& c, const PodCondition& cond) {
      putString(c, "type", cond.type);
      putString(c, "status", cond.status);
      putString(c, "reason", cond.reason);
      putString(c, "message", cond.message);
    });
  });
  return j;
}

// ---- Event -------------------------------------------------------------------------------------

Result<std::shared_ptr<Event>> Event::fromJson(const Json& j, std::string /*raw*/) {
  auto o = std::make_shared<Event>();
  if (Error e = o->readMeta(j)) return e;
  Decoder d(o->kind());
  const Path root;
  if (const Json* r = d.object(j, "involvedObject", root)) {
    d.reference(*r, Path{&root, "involvedObject"}, o->involvedObject);
  }
  d.str(j, "reason", root, o->reason);
  d.str(j, "message", root, o->message);
  if (const Json* s = d.object(j, "source", root)) {
    const Path at{&root, "source"};
    d.str(*s, "component", at, o->source.component);
    d.str(*s, "host", at, o->source.host);
  }
  d.str(j, "firstTimestamp", root, o->firstTimestamp);
  d.str(j, "lastTimestamp", root, o->lastTimestamp);
  int64_t count = 0;
  if (d.integer(j, "count", root, INT32_MIN, INT32_MAX, count)) {
    o->count = static_cast<int32_t>(count);
  }
  d.str(j, "type", root, o->type);
  if (d.failed()) return d.error();
  o->raw = untypedRest(j, eventRule());
  return o;
}

Json Event::toJson() const {
  Json j = Object::toJson();
  withObject(j, "involvedObject", [&](Json& r) { putReference(r, involvedObject); });
  putString(j, "reason", reason);
  putString(j, "message", message);
  withObject(j, "source", [&](Json& s) {
    putString(s, "component", source.component);
    putString(s, "host", source.host);
  });
  putString(j, "firstTimestamp", firstTimestamp);
  putString(j, "lastTimestamp", lastTimestamp);
  if (count != 0) {
    j["count"] = count;
  } else {
    j.erase("count");
  }
  putString(j, "type", type);
  return j;
}

// ---- Formatting --------------------------------------------------------------------------------

// Objects print by identity only (name, namespace, UID, resourceVersion): never their contents,
// which may be large and are not ours to spill into logs.
void formatValue(std::string& out, const Object& o, FormatVerb verb) {
  const ObjectMeta& m = o.metadata;
  if (!verb.plus && !verb.sharp) {
    out += o.kind();
    out += ' ';
    out += objectKey(o);
    return;
  }
  struct Field {
    const char* name;
    const std::string& value;
  };
  const Field fields[] = {{"Name", m.name},
                          {"Namespace", m.namespace_},
                          {"UID", m.uid},
                          {"ResourceVersion", m.resourceVersion}};
  out += '&';
  if (verb.sharp) {
    out += versionOf(o.apiVersion());
    out += '.';
    out += o.kind();
  }
  out += '{';
  bool first = true;
  for (const Field& f : fields) {
    if (f.value.empty() && std::string_view(f.name) != "Name") continue;
    if (!first) out += verb.sharp ? ", " : " ";
    first = false;
    out += f.name;
    out += ':';
    if (verb.sharp) {
      appendQuoted(out, f.value);
    } else {
      out += f.value;
    }
  }
  out += '}';
}

void formatValue(std::string& out, const ObjectReference& r, FormatVerb verb) {
  struct Field {
    const char* name;
    const std::string& value;
  };
  const Field fields[] = {{"Kind", r.kind},
                          {"Namespace", r.namespace_},
                          {"Name", r.name},
                          {"UID", r.uid},
                          {"APIVersion", r.apiVersion},
                          {"ResourceVersion", r.resourceVersion},
                          {"FieldPath", r.fieldPath}};
  if (verb.sharp) out += "v1.ObjectReference";
  out += '{';
  for (size_t i = 0; i < std::size(fields); ++i) {
    if (i > 0) out += verb.sharp ? ", " : " ";
    if (verb.plus || verb.sharp) {
      out += fields[i].name;
      out += ':';
    }
    if (verb.sharp) {
      appendQuoted(out, fields[i].value);
    } else {
      out += fields[i].value;
    }
  }
  out += '}';
}

// ---- Times -------------------------------------------------------------------------------------

std::string formatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto days = floor<std::chrono::days>(secs);
  const year_month_day ymd{days};
  const hh_mm_ss hms{secs - days};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

Result<std::chrono::system_clock::time_point> parseTime(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&](const char* why) { return errorf("parsing time %q: %s", s, why); };
  size_t pos = 0;
  auto digits = [&](size_t n, int64_t& out) {
    if (pos + n > s.size()) return false;
    int64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      const char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    pos += n;
    return true;
  };
  auto expect = [&](std::string_view chars) {
    if (pos < s.size() && chars.find(s[pos]) != std::string_view::npos) {
      ++pos;
      return true;
    }
    return false;
  };
  int64_t y, mo, d, h, mi, sec;
  if (!(digits(4, y) && expect("-") && digits(2, mo) && expect("-") && digits(2, d) &&
        expect("Tt") && digits(2, h) && expect(":") && digits(2, mi) && expect(":") &&
        digits(2, sec))) {
    return bad("not in RFC 3339 form");
  }
  nanoseconds frac{0};
  if (expect(".")) {
    const size_t start = pos;
    int64_t ns = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start < 9) ns = ns * 10 + (s[pos] - '0');
      ++pos;
    }
    if (pos == start) return bad("missing fraction digits");
    for (size_t n = pos - start; n < 9; ++n) ns *= 10;
    frac = nanoseconds(ns);
  }
  int64_t offsetSeconds = 0;
  if (!expect("Zz")) {
    if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return bad("missing zone");
    const int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int64_t oh, om;
    if (!(digits(2, oh) && expect(":") && digits(2, om)) || oh > 23 || om > 59) {
      return bad("bad zone offset");
    }
    offsetSeconds = sign * (oh * 3600 + om * 60);
  }
  if (pos != s.size()) return bad("extra text");
  const year_month_day ymd{year(static_cast<int>(y)), month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return bad("field out of range");
  const int64_t total =
      daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
      mi * 60 + sec - offsetSeconds;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(total) + frac));
}

}  // namespace ds::kube
