/*
 * Turns the body of a patch request into a new version of a stored object. The content type
 * selects the format, patchStoredObject() works on a copy that carries kind and apiVersion, and
 * applyPatch() does the dispatch. JSON merge patch and JSON patch are left to the JSON library;
 * strategic merge is done here by strategicMerge() for objects and mergeList() for lists, which
 * call each other down the tree. Exceptions raised on the way end in applyPatch() as an error
 * text.
 */
#include "tools/simulator/patch.h"

#include <algorithm>
#include <map>

namespace dirsmith::simulator {
namespace {

using json = nlohmann::json;

// Lists merged element by element, keyed by this field of each element.
const std::map<std::string, std::string>& mergeKeys() {
  static const std::map<std::string, std::string> keys = {
      {"containers", "name"},       {"initContainers", "name"},
      {"ephemeralContainers", "name"}, {"volumes", "name"},
      {"volumeMounts", "mountPath"}, {"volumeDevices", "devicePath"},
      {"env", "name"},              {"ports", "containerPort"},
      {"imagePullSecrets", "name"}, {"conditions", "type"},
      {"hostAliases", "ip"},        {"ownerReferences", "uid"},
      {"topologySpreadConstraints", "topologyKey"}, {"addresses", "type"},
      {"containerStatuses", "name"}, {"initContainerStatuses", "name"},
  };
  return keys;
}

// Lists of scalars merged as sets.
bool mergesAsSet(const std::string& field) { return field == "finalizers"; }

struct Deleted {};

json strategicMerge(const json& target, const json& patch, bool* remove);

// Tries three behaviours in order: union for set fields, replacement for lists without a merge key
// or without an existing array, and otherwise a merge by key. Existing elements keep their
// position and new ones go to the end.
json mergeList(const std::string& field, const json& target, const json& patch) {
  auto mk = mergeKeys().find(field);
  if (mergesAsSet(field) && target.is_array()) {
    json out = target;
    for (const auto& v : patch) {
      if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
    }
    return out;
  }
  if (mk == mergeKeys().end() || !target.is_array()) {
    json out = json::array();
    for (const auto& v : patch) {
      if (!(v.is_object() && v.contains("$patch"))) out.push_back(v);
    }
    return out;
  }
  const std::string& key = mk->second;
  json out = target;
  // A "replace" directive may stand anywhere in the list and applies to all of it, so it is looked
  // for before any element is merged.
  for (const auto& elem : patch) {
    if (elem.is_object() && elem.value("$patch", "") == "replace") {
      json replaced = json::array();
      for (const auto& v : patch) {
        if (!(v.is_object() && v.contains("$patch"))) replaced.push_back(v);
      }
      return replaced;
    }
  }
  for (const auto& elem : patch) {
    if (!elem.is_object() || !elem.contains(key)) {
      out.push_back(elem);
      continue;
    }
    // The search runs over out, not target, so a second patch element with the same key merges
    // into the one just added. Containers a and b patched with a and c give a (merged), b, c.
    auto it = std::find_if(out.begin(), out.end(), [&](const json& e) {
      return e.is_object() && e.contains(key) && e[key] == elem[key];
    });
    bool del = elem.value("$patch", "") == "delete";
    if (it == out.end()) {
      if (!del) {
        bool rm = false;
        // Merging into an empty object, rather than copying the element, resolves nested nulls and
        // directives so that they are not stored.
        out.push_back(strategicMerge(json::object(), elem, &rm));
      }
    } else if (del) {
      out.erase(it);
    } else {
      bool rm = false;
      *it = strategicMerge(*it, elem, &rm);
    }
  }
  return out;
}

// Sets *remove only for "$patch": "delete"; the caller must then drop the key, since the returned
// null is no value to store. Any patch that is not an object replaces the target outright.
json strategicMerge(const json& target, const json& patch, bool* remove) {
  *remove = false;
  if (!patch.is_object()) return patch;
  std::string directive = patch.value("$patch", "");
  if (directive == "delete") {
    *remove = true;
    return nullptr;
  }
  json result = target.is_object() && directive != "replace" ? target : json::object();
  const json* retain = nullptr;
  for (const auto& [k, v] : patch.items()) {
    if (k == "$patch" || k.rfind("$setElementOrder/", 0) == 0) continue;
    if (k == "$retainKeys") {
      retain = &v;
      continue;
    }
    // The sizeof counts the terminating zero, hence the -1. Keys are visited in sorted order and
    // '$' comes before letters, so removals from finalizers happen before the additions listed
    // under finalizers itself.
    if (k.rfind("$deleteFromPrimitiveList/", 0) == 0) {
      std::string field = k.substr(sizeof("$deleteFromPrimitiveList/") - 1);
      if (result.contains(field) && result[field].is_array() && v.is_array()) {
        json kept = json::array();
        for (const auto& e : result[field]) {
          if (std::find(v.begin(), v.end(), e) == v.end()) kept.push_back(e);
        }
        result[field] = kept;
      }
      continue;
    }
    if (v.is_null()) {
      result.erase(k);
    } else if (v.is_object()) {
      bool rm = false;
      json merged = strategicMerge(result.contains(k) ? result[k] : json(), v, &rm);
      if (rm) {
        result.erase(k);
      } else {
        result[k] = std::move(merged);
      }
    } else if (v.is_array()) {
      result[k] = mergeList(k, result.contains(k) ? result[k] : json(), v);
    } else {
      result[k] = v;
    }
  }
  // Runs after the loop so that it also drops keys the patch itself has just set, if they are not
  // listed.
  if (retain && retain->is_array()) {
    for (auto it = result.begin(); it != result.end();) {
      if (std::find(retain->begin(), retain->end(), it.key()) == retain->end()) {
        it = result.erase(it);
      } else {
        ++it;
      }
    }
  }
  return result;
}

}  // namespace

bool patchTypeFromContentType(const std::string& contentType, PatchType& out) {
  // Without a semicolon find() gives npos and the whole string is kept. The comparison is
  // case-sensitive, and out is left untouched when the type is unknown.
  std::string ct = contentType.substr(0, contentType.find(';'));
  while (!ct.empty() && ct.back() == ' ') ct.pop_back();
  if (ct == "application/merge-patch+json") {
    out = PatchType::kMerge;
  } else if (ct == "application/strategic-merge-patch+json") {
    out = PatchType::kStrategicMerge;
  } else if (ct == "application/json-patch+json") {
    out = PatchType::kJson;
  } else if (ct == "application/apply-patch+yaml") {
    out = PatchType::kApply;
  } else {
    return false;
  }
  return true;
}

bool applyPatch(PatchType type, json& target, const json& patch, std::string& error) {
  try {
    switch (type) {
      case PatchType::kMerge:
        if (!patch.is_object()) {
          error = "json: cannot unmarshal " + std::string(patch.type_name()) + " into Go value of type map[string]interface {}";
          return false;
        }
        target.merge_patch(patch);
        return true;
      case PatchType::kStrategicMerge: {
        if (!patch.is_object()) {
          error = "json: cannot unmarshal " + std::string(patch.type_name()) + " into Go value of type map[string]interface {}";
          return false;
        }
        bool rm = false;
        target = strategicMerge(target, patch, &rm);
        // Deleting the root leaves an empty object, because the null that strategicMerge() returns
        // would fail the object check in patchStoredObject().
        if (rm) target = json::object();
        return true;
      }
      case PatchType::kJson:
        if (!patch.is_array()) {
          error = "json: cannot unmarshal object into Go value of type jsonpatch.Patch";
          return false;
        }
        // patch() builds a new document and throws when a path is missing or a test operation
        // fails, so target changes only if every operation succeeded.
        target = target.patch(patch);
        return true;
      case PatchType::kApply:
        error = "server-side apply is not supported by this server";
        return false;
    }
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  return false;
}

Status patchStoredObject(const ResourceInfo& res, PatchType type, const json& patch, json& obj) {
  json target = withKindJson(res, obj);
  std::string error;
  if (!applyPatch(type, target, patch, error)) return {422, "Invalid", error, json::object(), ""};
  if (!target.is_object()) return Status::badRequest("the patch did not produce an object");
  // An absent kind or apiVersion counts as unchanged; only a different value is refused.
  if (target.value("kind", res.kind) != res.kind ||
      target.value("apiVersion", res.apiVersion()) != res.apiVersion()) {
    return Status::badRequest("the patch changes the object's kind or apiVersion");
  }
  obj = std::move(target);
  return {};
}

}  // namespace dirsmith::simulator
