// Encoding of typed objects to JSON, derived from the field tables (kube/objects/objects_fields.h): the
// typed members are written over the untyped rest (`raw`), so an update keeps every field dirsmith
// does not model.
#include <nlohmann/json.hpp>

#include "kube/objects/objects_fields.h"

namespace ds::kube {
namespace fields {
namespace {
// ---- Encoding ----------------------------------------------------------------------------------

std::string_view nameOf(const Json& e) {
  if (!e.is_object()) return {};
  auto it = e.find("name");
  if (it == e.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// The string member "name" of a record described by `t` (list elements matched by name).
std::string_view recordName(const Table& t, const void* rec) {
  const Field* f = t.find("name");
  return f ? textOf(*f, rec) : std::string_view();
}

void writeRecord(Json& j, const Table& t, const void* rec, const void* object);

template <class List>
void putStringList(Json& o, std::string_view key, const List& v) {
  if (v.empty()) {
    o.erase(key);
    return;
  }
  Json out = Json::array();
  for (std::string_view s : v) out.push_back(s);
  o[key] = std::move(out);
}

void putStringMap(Json& o, std::string_view key, const StringMap& m) {
  if (m.empty()) {
    o.erase(key);
    return;
  }
  Json out = Json::object();
  for (const auto& [k, v] : m) out[k] = v;
  o[key] = std::move(out);
}

// Rebuilds the array `f.key` from the records of the member. Each element starts from the old
// element it corresponds to (same name for kByName rows, else same position), so fields we do not
// model survive an update.
void putRecordList(Json& parent, const Field& f, const void* member, const void* object) {
  const size_t n = f.ops->size(member);
  const std::string key(f.key);
  if (n == 0) {
    if (f.flags & kAlwaysWrite) {
      parent[key] = Json::array();
    } else {
      parent.erase(key);
    }
    return;
  }
  Json old;
  if (auto it = parent.find(key); it != parent.end() && it->is_array()) old = std::move(*it);
  std::vector<bool> used(old.size());
  Json out = Json::array();
  for (size_t i = 0; i < n; ++i) {
    const void* rec = f.ops->at(member, i);
    size_t match = old.size();
    if (!(f.flags & kByName)) {
      if (i < old.size() && old[i].is_object()) match = i;
    } else {
      const std::string_view want = recordName(*f.table, rec);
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
    writeRecord(e, *f.table, rec, object);
    out.push_back(std::move(e));
  }
  parent[key] = std::move(out);
}

// Writes the typed members of `rec` over the JSON object `j`: empty typed fields are left out as
// the API server leaves them out, and an emptied map, list or optional removes its key.
void writeRecord(Json& j, const Table& t, const void* rec, const void* object) {
  for (const Field& f : t) {
    const std::string key(f.key);
    if (f.codec == Codec::kIgnore) {
      if (f.key == "managedFields") j.erase(key);
      continue;
    }
    // A lenient member that did not decode is in the rest as it was sent.
    if ((f.flags & kLenient) && !f.lenientError(const_cast<void*>(object))->empty()) continue;
    const void* m = f.memberOf(rec);
    switch (f.codec) {
      case Codec::kIgnore: break;
      case Codec::kString: {
        const auto& s = *static_cast<const std::string*>(m);
        if (s.empty()) {
          j.erase(key);
        } else {
          j[key] = s;
        }
        break;
      }
      case Codec::kOptString: {
        const auto& s = *static_cast<const std::optional<std::string>*>(m);
        if (s) {
          j[key] = *s;
        } else {
          j.erase(key);
        }
        break;
      }
      case Codec::kText: {
        const auto& s = *static_cast<const SharedString*>(m);
        if (s.empty()) {
          j.erase(key);
        } else {
          j[key] = s.view();
        }
        break;
      }
      case Codec::kOptText: {
        const auto& s = *static_cast<const std::optional<SharedString>*>(m);
        if (s) {
          j[key] = s->view();
        } else {
          j.erase(key);
        }
        break;
      }
      case Codec::kStringList: putStringList(j, key, *static_cast<const StringList*>(m)); break;
      case Codec::kStrings:
        putStringList(j, key, *static_cast<const std::vector<std::string>*>(m));
        break;
      case Codec::kStringMap: putStringMap(j, key, *static_cast<const StringMap*>(m)); break;
      case Codec::kAnnotations: {
        const auto& map = *static_cast<const StringMap*>(m);
        // An annotation map the server sent stays, even emptied ("annotations": {}).
        const bool sent = static_cast<const ObjectMeta*>(rec)->hasAnnotations;
        if (map.empty() && sent) {
          j[key] = Json::object();
        } else {
          putStringMap(j, key, map);
        }
        break;
      }
      case Codec::kInt32: {
        const int32_t v = *static_cast<const int32_t*>(m);
        if (v != 0) {
          j[key] = v;
        } else {
          j.erase(key);
        }
        break;
      }
      case Codec::kOptInt64: {
        const auto& v = *static_cast<const std::optional<int64_t>*>(m);
        if (v) {
          j[key] = *v;
        } else {
          j.erase(key);
        }
        break;
      }
      case Codec::kGroup: {
        // A record that did not exist before and stays empty is left out, as the server leaves
        // out empty optional records.
        auto it = j.find(key);
        const bool existed = it != j.end() && it->is_object();
        Json& c = j[key];
        if (!existed) c = Json::object();
        writeRecord(c, *f.table, m, object);
        if (!existed && c.empty()) j.erase(key);
        break;
      }
      case Codec::kOptRecord: {
        if (f.ops->size(m) == 0) {
          j.erase(key);
          break;
        }
        Json& c = j[key];
        if (!c.is_object()) c = Json::object();
        writeRecord(c, *f.table, f.ops->at(m, 0), object);
        break;
      }
      case Codec::kRecordList: putRecordList(j, f, m, object); break;
    }
  }
}


}  // namespace
}  // namespace fields

// ---- Object ------------------------------------------------------------------------------------

Json Object::baseJson() const {
  if (raw.empty()) return Json::object();
  const std::string_view text = raw.view();
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return Json::object();
  return j;
}

Json Object::toJson() const {
  Json j = baseJson();
  j["kind"] = kind();
  j["apiVersion"] = apiVersion();
  if (const fields::Table* t = fields::tableForKind(kind())) {
    const void* self = dynamic_cast<const void*>(this);
    fields::writeRecord(j, *t, self, self);
  }
  return j;
}

}  // namespace ds::kube
