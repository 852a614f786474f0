/*
 * Maps Kubernetes objects between JSON and C++ structs by means of static field tables, and also
 * prints them as text and converts RFC 3339 times. Each table row gives a JSON key, a codec and a
 * function that finds the member in a type-erased record; rows can point to further tables, so a
 * table describes a tree. Object::toJson() starts from the JSON kept in `raw`, looks up the table
 * for its kind and lets writeRecord() lay the typed members over it, which is how fields without a
 * row survive an update. The fromJson() functions go the other way by dumping the JSON to text and
 * handing it to fields::decodeText(). Tables and record accessors pass untyped pointers, so a
 * row's record type must match the record it is applied to.
 */
#include "kube/objects.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "kube/objects_fields.h"

namespace ds::kube {
namespace fields {
namespace {

// ---- Record access for optional records and record lists --------------------------------------

template <class T>
struct OptionalOps {
  // emplace() replaces a value that is already there, so adding twice leaves one fresh record, not
  // two.
  static void* add(void* m) { return &static_cast<std::optional<T>*>(m)->emplace(); }
  static size_t size(const void* m) { return static_cast<const std::optional<T>*>(m)->has_value(); }
  // The index is ignored because an optional holds at most one record. Callers must see size() ==
  // 1 first: dereferencing an empty optional is undefined behaviour.
  static const void* at(const void* m, size_t) { return &**static_cast<const std::optional<T>*>(m); }
  static void clear(void* m) { static_cast<std::optional<T>*>(m)->reset(); }
  static constexpr RecordOps ops{&add, &size, &at, &clear};
};

template <class T>
struct VectorOps {
  // The returned address holds only until the next add, since growing the vector may move its
  // elements. A record has to be filled before another one is appended.
  static void* add(void* m) { return &static_cast<std::vector<T>*>(m)->emplace_back(); }
  static size_t size(const void* m) { return static_cast<const std::vector<T>*>(m)->size(); }
  static const void* at(const void* m, size_t i) {
    return &(*static_cast<const std::vector<T>*>(m))[i];
  }
  static void clear(void* m) { static_cast<std::vector<T>*>(m)->clear(); }
  static constexpr RecordOps ops{&add, &size, &at, &clear};
};

// A record that always exists (kGroup): only `clear` is used, by kLenient rows.
template <class T>
struct RecordValueOps {
  // Assigns a default-constructed record, which resets its members together. The other three
  // entries of `ops` are null and must not be called for such a row.
  static void clear(void* m) { *static_cast<T*>(m) = T{}; }
  static constexpr RecordOps ops{nullptr, nullptr, nullptr, &clear};
};

// The row count is deduced from the array, so adding or removing a row needs no separate length to
// be kept in step.
template <size_t N>
constexpr Table table(const Field (&rows)[N]) {
  return Table{rows, N};
}

// A row: JSON key, codec, the member's path inside record type `Rec`, then table/ops/flags.
#define DS_ROW(Rec, key, codec, path, ...)                                                  \
  Field {                                                                                   \
    key, Codec::codec, [](void* r) -> void* { return &static_cast<Rec*>(r)->path; }, \
        ##__VA_ARGS__                                                                       \
  }
// A row whose JSON object is filled from the same record (JSON nesting the C++ type flattens).
#define DS_SAME(Rec, key, tbl)                                                  \
  Field {                                                                       \
    key, Codec::kGroup, [](void* r) -> void* { return r; }, &tbl                \
  }

// ---- The tables --------------------------------------------------------------------------------

const Field kMetaRows[] = {
    DS_ROW(ObjectMeta, "name", kString, name),
    DS_ROW(ObjectMeta, "generateName", kString, generateName),
    DS_ROW(ObjectMeta, "namespace", kString, namespace_),
    DS_ROW(ObjectMeta, "uid", kString, uid),
    DS_ROW(ObjectMeta, "resourceVersion", kString, resourceVersion),
    DS_ROW(ObjectMeta, "creationTimestamp", kString, creationTimestamp),
    DS_ROW(ObjectMeta, "deletionTimestamp", kOptString, deletionTimestamp),
    DS_ROW(ObjectMeta, "labels", kStringMap, labels),
    DS_ROW(ObjectMeta, "annotations", kAnnotations, annotations),
    DS_ROW(ObjectMeta, "finalizers", kStringList, finalizers),
    DS_ROW(ObjectMeta, "managedFields", kIgnore, name),
};
const Table kMeta = table(kMetaRows);

// Rows shared by the top-level objects. "kind" and "apiVersion" name `metadata` only because a row
// needs some member: writeRecord() skips kIgnore rows before it looks at the member, and toJson()
// sets both keys itself.
#define DS_OBJECT_ROWS(Kind)                          \
  DS_ROW(Kind, "kind", kIgnore, metadata),            \
      DS_ROW(Kind, "apiVersion", kIgnore, metadata),  \
      DS_ROW(Kind, "metadata", kGroup, metadata, &kMeta)

// Used both for a volume's claimRef and for an event's involvedObject, so a change here alters the
// JSON of both kinds.
const Field kReferenceRows[] = {
    DS_ROW(ObjectReference, "kind", kString, kind),
    DS_ROW(ObjectReference, "namespace", kString, namespace_),
    DS_ROW(ObjectReference, "name", kString, name),
    DS_ROW(ObjectReference, "uid", kString, uid),
    DS_ROW(ObjectReference, "apiVersion", kString, apiVersion),
    DS_ROW(ObjectReference, "resourceVersion", kString, resourceVersion),
    DS_ROW(ObjectReference, "fieldPath", kString, fieldPath),
};
const Table kReference = table(kReferenceRows);

// Shared by PersistentVolume and by pod volumes. `type` is optional, so a present but empty string
// is written as "" while an unset one removes the key.
const Field kHostPathRows[] = {
    DS_ROW(HostPathVolumeSource, "path", kString, path),
    DS_ROW(HostPathVolumeSource, "type", kOptString, type),
};
const Table kHostPath = table(kHostPathRows);

// ---- PersistentVolumeClaim
using Claim = PersistentVolumeClaim;
const Field kClaimResourcesRows[] = {DS_ROW(Claim::Spec, "requests", kStringMap, requests)};
const Table kClaimResources = table(kClaimResourcesRows);
// storageClassName is kOptString here but kString in the volume's spec. A claim set to ""
// therefore keeps "storageClassName": "", which Kubernetes treats differently from a missing
// class, whereas a volume with an empty name loses the key.
const Field kClaimSpecRows[] = {
    DS_ROW(Claim::Spec, "accessModes", kStringList, accessModes),
    DS_SAME(Claim::Spec, "resources", kClaimResources),
    DS_ROW(Claim::Spec, "storageClassName", kOptString, storageClassName),
    DS_ROW(Claim::Spec, "volumeName", kString, volumeName),
    DS_ROW(Claim::Spec, "volumeMode", kOptString, volumeMode),
};
const Table kClaimSpec = table(kClaimSpecRows);
const Field kClaimStatusRows[] = {DS_ROW(Claim::Status, "phase", kString, phase)};
const Table kClaimStatus = table(kClaimStatusRows);
const Field kClaimRows[] = {
    DS_OBJECT_ROWS(Claim),
    DS_ROW(Claim, "spec", kGroup, spec, &kClaimSpec),
    DS_ROW(Claim, "status", kGroup, status, &kClaimStatus),
};
const Table kClaim = table(kClaimRows);

// ---- PersistentVolume
using Volume = PersistentVolume;
const Field kRequirementRows[] = {
    DS_ROW(NodeSelectorRequirement, "key", kString, key),
    DS_ROW(NodeSelectorRequirement, "operator", kString, operator_),
    DS_ROW(NodeSelectorRequirement, "values", kStringList, values),
};
const Table kRequirement = table(kRequirementRows);
const Field kTermRows[] = {
    DS_ROW(NodeSelectorTerm, "matchExpressions", kRecordList, matchExpressions, &kRequirement,
           &VectorOps<NodeSelectorRequirement>::ops),
};
const Table kTerm = table(kTermRows);
// `required` holds the terms directly: the record of the "required" object is the term vector.
const Field kRequiredRows[] = {
    Field{"nodeSelectorTerms", Codec::kRecordList, [](void* r) -> void* { return r; }, &kTerm,
          &VectorOps<NodeSelectorTerm>::ops, kAlwaysWrite},
};
const Table kRequired = table(kRequiredRows);
// `required` is an optional vector, so "absent" and "present without terms" stay distinct: the
// first removes the key, the second is written as {"nodeSelectorTerms": []} thanks to
// kAlwaysWrite.
const Field kAffinityRows[] = {
    DS_ROW(VolumeNodeAffinity, "required", kOptRecord, required, &kRequired,
           &OptionalOps<std::vector<NodeSelectorTerm>>::ops),
};
const Table kAffinity = table(kAffinityRows);
const Field kVolumeSpecRows[] = {
    DS_ROW(Volume::Spec, "capacity", kStringMap, capacity),
    DS_ROW(Volume::Spec, "accessModes", kStringList, accessModes),
    DS_ROW(Volume::Spec, "persistentVolumeReclaimPolicy", kString, persistentVolumeReclaimPolicy),
    DS_ROW(Volume::Spec, "storageClassName", kString, storageClassName),
    DS_ROW(Volume::Spec, "claimRef", kOptRecord, claimRef, &kReference,
           &OptionalOps<ObjectReference>::ops),
    DS_ROW(Volume::Spec, "hostPath", kOptRecord, hostPath, &kHostPath,
           &OptionalOps<HostPathVolumeSource>::ops),
    DS_ROW(Volume::Spec, "nodeAffinity", kOptRecord, nodeAffinity, &kAffinity,
           &OptionalOps<VolumeNodeAffinity>::ops),
    DS_ROW(Volume::Spec, "mountOptions", kStringList, mountOptions),
    DS_ROW(Volume::Spec, "volumeMode", kOptString, volumeMode),
};
const Table kVolumeSpec = table(kVolumeSpecRows);
const Field kVolumeStatusRows[] = {DS_ROW(Volume::Status, "phase", kString, phase)};
const Table kVolumeStatus = table(kVolumeStatusRows);
const Field kVolumeRows[] = {
    DS_OBJECT_ROWS(Volume),
    DS_ROW(Volume, "spec", kGroup, spec, &kVolumeSpec),
    DS_ROW(Volume, "status", kGroup, status, &kVolumeStatus),
};
const Table kVolume = table(kVolumeRows);

// ---- StorageClass
const Field kStorageClassRows[] = {
    DS_OBJECT_ROWS(StorageClass),
    DS_ROW(StorageClass, "provisioner", kString, provisioner),
    DS_ROW(StorageClass, "reclaimPolicy", kOptString, reclaimPolicy),
    DS_ROW(StorageClass, "volumeBindingMode", kOptString, volumeBindingMode),
    DS_ROW(StorageClass, "parameters", kStringMap, parameters),
    DS_ROW(StorageClass, "mountOptions", kStringList, mountOptions),
};
const Table kStorageClass = table(kStorageClassRows);

// ---- Node. The node is wanted by name (a claim's selected node); taints that do not decode must
// not make it unusable, so their error is kept beside the node instead of failing it.
const Field kTaintRows[] = {
    DS_ROW(Taint, "key", kString, key),
    DS_ROW(Taint, "value", kString, value),
    DS_ROW(Taint, "effect", kString, effect),
};
const Table kTaint = table(kTaintRows);
const Field kNodeSpecRows[] = {
    DS_ROW(Node::Spec, "taints", kRecordList, taints, &kTaint, &VectorOps<Taint>::ops),
};
const Table kNodeSpec = table(kNodeSpecRows);
// The last argument leads from the whole Node, not from its spec, to the text of the decoding
// error. While that text is not empty, writeRecord() leaves the "spec" key untouched, so a cleared
// typed spec does not wipe the taints that were sent.
const Field kNodeRows[] = {
    DS_OBJECT_ROWS(Node),
    DS_ROW(Node, "spec", kGroup, spec, &kNodeSpec, &RecordValueOps<Node::Spec>::ops, kLenient,
           [](void* node) { return &static_cast<Node*>(node)->taintsError; }),
};
const Table kNode = table(kNodeRows);

// ---- Endpoints: metadata only
const Field kEndpointsRows[] = {DS_OBJECT_ROWS(Endpoints)};
const Table kEndpoints = table(kEndpointsRows);

// ---- Pod. Container and volume names stay in the rest: toJson() finds the old element of a
// typed one by its name.
const Field kVolumeMountRows[] = {
    DS_ROW(VolumeMount, "name", kString, name),
    DS_ROW(VolumeMount, "mountPath", kString, mountPath),
};
const Table kVolumeMount = table(kVolumeMountRows);
// The record is the Container, whose runAsUser sits under "securityContext" in JSON. If runAsUser
// is unset and the container had no securityContext, the group stays empty and writeRecord() drops
// it again.
const Field kSecurityContextRows[] = {DS_ROW(Container, "runAsUser", kOptInt64, runAsUser)};
const Table kSecurityContext = table(kSecurityContextRows);
const Field kResourcesRows[] = {
    DS_ROW(ResourceRequirements, "limits", kStringMap, limits),
    DS_ROW(ResourceRequirements, "requests", kStringMap, requests),
};
const Table kResources = table(kResourcesRows);
// Mounts are matched to their old JSON elements by name, and fields of a container that have no
// row here stay in the element that is being written over.
const Field kContainerRows[] = {
    DS_ROW(Container, "name", kString, name),
    DS_ROW(Container, "image", kString, image),
    DS_ROW(Container, "command", kStrings, command),
    DS_ROW(Container, "volumeMounts", kRecordList, volumeMounts, &kVolumeMount,
           &VectorOps<VolumeMount>::ops, kByName),
    DS_SAME(Container, "securityContext", kSecurityContext),
    DS_ROW(Container, "resources", kGroup, resources, &kResources),
};
const Table kContainer = table(kContainerRows);
const Field kPodVolumeRows[] = {
    DS_ROW(PodVolume, "name", kString, name),
    DS_ROW(PodVolume, "hostPath", kOptRecord, hostPath, &kHostPath,
           &OptionalOps<HostPathVolumeSource>::ops),
};
const Table kPodVolume = table(kPodVolumeRows);
// tolerationSeconds is not typed; it stays in the rest with its element.
const Field kTolerationRows[] = {
    DS_ROW(Toleration, "key", kString, key),
    DS_ROW(Toleration, "operator", kString, operator_),
    DS_ROW(Toleration, "value", kString, value),
    DS_ROW(Toleration, "effect", kString, effect),
};
const Table kToleration = table(kTolerationRows);
const Field kPodSpecRows[] = {
    DS_ROW(Pod::Spec, "restartPolicy", kString, restartPolicy),
    DS_ROW(Pod::Spec, "nodeName", kString, nodeName),
    DS_ROW(Pod::Spec, "nodeSelector", kStringMap, nodeSelector),
    DS_ROW(Pod::Spec, "tolerations", kRecordList, tolerations, &kToleration,
           &VectorOps<Toleration>::ops),
    DS_ROW(Pod::Spec, "containers", kRecordList, containers, &kContainer,
           &VectorOps<Container>::ops, kByName),
    DS_ROW(Pod::Spec, "volumes", kRecordList, volumes, &kPodVolume, &VectorOps<PodVolume>::ops,
           kByName),
};
const Table kPodSpec = table(kPodSpecRows);
// lastProbeTime and lastTransitionTime are not typed; they stay in the rest with their element.
const Field kPodConditionRows[] = {
    DS_ROW(PodCondition, "type", kString, type),
    DS_ROW(PodCondition, "status", kString, status),
    DS_ROW(PodCondition, "reason", kString, reason),
    DS_ROW(PodCondition, "message", kString, message),
};
const Table kPodCondition = table(kPodConditionRows);
const Field kPodStatusRows[] = {
    DS_ROW(Pod::Status, "phase", kString, phase),
    DS_ROW(Pod::Status, "conditions", kRecordList, conditions, &kPodCondition,
           &VectorOps<PodCondition>::ops),
};
const Table kPodStatus = table(kPodStatusRows);
const Field kPodRows[] = {
    DS_OBJECT_ROWS(Pod),
    DS_ROW(Pod, "spec", kGroup, spec, &kPodSpec),
    DS_ROW(Pod, "status", kGroup, status, &kPodStatus),
};
const Table kPod = table(kPodRows);

// ---- Event
const Field kEventSourceRows[] = {
    DS_ROW(EventSource, "component", kString, component),
    DS_ROW(EventSource, "host", kString, host),
};
const Table kEventSource = table(kEventSourceRows);
// `count` is a plain integer, so 0 means "not set" and removes the key.
const Field kEventRows[] = {
    DS_OBJECT_ROWS(Event),
    DS_ROW(Event, "involvedObject", kGroup, involvedObject, &kReference),
    DS_ROW(Event, "reason", kString, reason),
    DS_ROW(Event, "message", kString, message),
    DS_ROW(Event, "source", kGroup, source, &kEventSource),
    DS_ROW(Event, "firstTimestamp", kString, firstTimestamp),
    DS_ROW(Event, "lastTimestamp", kString, lastTimestamp),
    DS_ROW(Event, "count", kInt32, count),
    DS_ROW(Event, "type", kString, type),
};
const Table kEvent = table(kEventRows);

#undef DS_OBJECT_ROWS
#undef DS_SAME
#undef DS_ROW

// Ties a kind's name to its field table and to a factory for an empty object of the matching C++
// type. Table and factory must agree, because the table's rows cast the untyped object pointer to
// that type.
struct KindEntry {
  std::string_view kind;
  const Table* table;
  std::shared_ptr<Object> (*make)();
};
// Gives the factories one common signature, so that they fit in a KindEntry.
template <class T>
std::shared_ptr<Object> make() {
  return std::make_shared<T>();
}
// The names must equal what each type's kind() returns, as toJson() looks its table up that way.
// For a kind without an entry, newObject() returns null and toJson() writes only "kind" and
// "apiVersion" over the base JSON.
const KindEntry kKinds[] = {
    {"PersistentVolumeClaim", &kClaim, &make<PersistentVolumeClaim>},
    {"PersistentVolume", &kVolume, &make<PersistentVolume>},
    {"StorageClass", &kStorageClass, &make<StorageClass>},
    {"Node", &kNode, &make<Node>},
    {"Pod", &kPod, &make<Pod>},
    {"Endpoints", &kEndpoints, &make<Endpoints>},
    {"Event", &kEvent, &make<Event>},
};

// The match is exact and case-sensitive. The result points into the static array, so it stays
// valid, and is null for an unknown kind.
const KindEntry* kindEntry(std::string_view kind) {
  for (const KindEntry& k : kKinds) {
    if (k.kind == kind) return &k;
  }
  return nullptr;
}

// ---- Encoding ----------------------------------------------------------------------------------

std::string_view nameOf(const Json& e) {
  // A non-object element, a missing name and a name that is not a string all give an empty view.
  // Otherwise the view points into the JSON string and must not outlive or be used after a change
  // to that element.
  if (!e.is_object()) return {};
  auto it = e.find("name");
  if (it == e.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// The string member "name" of a record described by `t` (list elements matched by name).
std::string_view recordName(const Table& t, const void* rec) {
  // The codec is checked before the cast, since only a kString row guarantees that the member is a
  // std::string.
  const Field* f = t.find("name");
  if (!f || f->codec != Codec::kString) return {};
  return *static_cast<const std::string*>(f->memberOf(rec));
}

// Declared early because putRecordList() and writeRecord() call each other for nested records.
// `rec` narrows with each level, while `object` stays the top-level object, which lenient rows
// need to find their error text.
void writeRecord(Json& j, const Table& t, const void* rec, const void* object);

// Serves two list types, StringList and std::vector<std::string>; it needs only empty() and
// elements that convert to string_view. The old array is replaced whole, not merged.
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

// The new object replaces the old one instead of being merged into it, so a key deleted from the
// typed map also disappears from the JSON.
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
    // Without kAlwaysWrite an empty list and a missing one look the same in the output. With it,
    // an explicit [] is kept.
    if (f.flags & kAlwaysWrite) {
      parent[key] = Json::array();
    } else {
      parent.erase(key);
    }
    return;
  }
  Json old;
  // Takes the old array out of the parent to save a copy. The parent holds a null under this key
  // until the assignment at the end, so nothing in between may return early. If there was no
  // array, `old` stays null, its size is 0 and each record starts from an empty object.
  if (auto it = parent.find(key); it != parent.end() && it->is_array()) old = std::move(*it);
  std::vector<bool> used(old.size());
  Json out = Json::array();
  for (size_t i = 0; i < n; ++i) {
    const void* rec = f.ops->at(member, i);
    // old.size() stands for "no match"; the check further down then leaves `e` a fresh object.
    size_t match = old.size();
    if (!(f.flags & kByName)) {
      if (i < old.size() && old[i].is_object()) match = i;
    } else {
      // The same position is tried first, which settles an unchanged list without a search. With
      // old names a, b, c and records a, c, the first record matches index 0, the second finds b
      // at index 1, scans and takes index 2; b is not carried over.
      const std::string_view want = recordName(*f.table, rec);
      if (i < old.size() && !used[i] && nameOf(old[i]) == want) {
        match = i;
      } else {
        for (size_t k = 0; k < old.size(); ++k) {
          // `used` must be tested before the name: a matched element has been moved from and no
          // longer holds its data. It also pairs duplicate names one to one, so two records called
          // x take two different old elements.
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
    // The typed members go over the old element last, so they win over its previous values while
    // keys without a row remain.
    writeRecord(e, *f.table, rec, object);
    out.push_back(std::move(e));
  }
  // The order of the array is that of the typed records, not that of the old JSON.
  parent[key] = std::move(out);
}

// Writes the typed members of `rec` over the JSON object `j`: empty typed fields are left out as
// the API server leaves them out, and an emptied map, list or optional removes its key.
void writeRecord(Json& j, const Table& t, const void* rec, const void* object) {
  // Rows are independent of one another, each touching only its own key of `j`, and keys that no
  // row names are left as they are.
  for (const Field& f : t) {
    const std::string key(f.key);
    if (f.codec == Codec::kIgnore) {
      // managedFields is the one ignored key that is removed. The other kIgnore keys, "kind" and
      // "apiVersion", have already been set by toJson() and must stay.
      if (f.key == "managedFields") j.erase(key);
      continue;
    }
    // A lenient member that did not decode is in the rest as it was sent.
    if ((f.flags & kLenient) && !f.lenientError(const_cast<void*>(object))->empty()) continue;
    // The static_casts in the switch trust the row: the codec has to name the exact type of the
    // member, as the compiler cannot check it through the void pointer.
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
        // Tests presence, not content, so an optional holding "" is written, unlike an empty
        // kString member.
        if (s) {
          j[key] = *s;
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
        // This codec reads hasAnnotations from the enclosing record, so it may be used only in
        // rows whose record is an ObjectMeta.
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
        // Zero is a real value here, unlike for kInt32: a runAsUser of 0 is written as 0, and only
        // an unset optional removes the key.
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
        // Must be worked out before j[key], which would create the missing key. A null or other
        // non-object value counts as not existing and is replaced by an empty object.
        const bool existed = it != j.end() && it->is_object();
        Json& c = j[key];
        if (!existed) c = Json::object();
        writeRecord(c, *f.table, m, object);
        // Only a group created just now is dropped when empty; one that was already in the JSON
        // stays, even as {}.
        if (!existed && c.empty()) j.erase(key);
        break;
      }
      case Codec::kOptRecord: {
        if (f.ops->size(m) == 0) {
          j.erase(key);
          break;
        }
        // A present record is written even if its members are all empty, giving {}; presence
        // itself is the information, in contrast to kGroup. The old object is reused when there is
        // one, so its fields without a row are kept.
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

// Null means the kind has no table; toJson() relies on that to skip the typed members.
const Table* tableForKind(std::string_view kind) {
  const KindEntry* k = kindEntry(kind);
  return k ? k->table : nullptr;
}

// The object comes back default-constructed, or null for an unknown kind, so callers must check
// before using it.
std::shared_ptr<Object> newObject(std::string_view kind) {
  const KindEntry* k = kindEntry(kind);
  return k ? k->make() : nullptr;
}

}  // namespace fields

namespace {

// The version part of an apiVersion ("v1" of "storage.k8s.io/v1"), used as the package name in
// "%#v" texts.
std::string_view versionOf(std::string_view apiVersion) {
  // Without a slash the whole text is the version, so "v1" comes back unchanged. The result is a
  // view into the argument.
  auto slash = apiVersion.rfind('/');
  return slash == std::string_view::npos ? apiVersion : apiVersion.substr(slash + 1);
}

// Days since 1970-01-01, negative before it: 1970-01-02 gives 1 and 1969-12-31 gives -1. The date
// must be a valid one; parseTime() checks that before calling.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return sys_days(year(static_cast<int>(y)) / month(m) / day(d)).time_since_epoch().count();
}

// Decodes `j` as an object of kind T through the text decoder, so that there is one decoder.
template <class T>
Result<std::shared_ptr<T>> decodeJson(const Json& j) {
  // With the `replace` handler, invalid UTF-8 in a string becomes the replacement character; the
  // default handler would throw from dump().
  std::string text = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  auto o = fields::decodeText(T().kind(), text);
  if (!o.ok()) return o.error();
  // The cast is unchecked and depends on decodeText() having built a T for the kind name taken
  // from T itself.
  return std::static_pointer_cast<T>(std::move(*o));
}

}  // namespace

// ---- Object ------------------------------------------------------------------------------------

Json Object::baseJson() const {
  // Never fails: an object without raw text, text that does not parse and text that is not a JSON
  // object each give an empty object, on which toJson() then builds.
  if (raw.empty()) return Json::object();
  Json j = Json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return Json::object();
  return j;
}

Json Object::toJson() const {
  Json j = baseJson();
  // Both are set from the C++ type, replacing whatever the raw text held, and before the table
  // runs, whose rows for them do nothing.
  j["kind"] = kind();
  j["apiVersion"] = apiVersion();
  if (const fields::Table* t = fields::tableForKind(kind())) {
    // dynamic_cast to void yields the address of the most derived object. The table rows cast the
    // pointer straight to types such as Pod, so the address of the Object base would be wrong
    // wherever the two differ.
    const void* self = dynamic_cast<const void*>(this);
    fields::writeRecord(j, *t, self, self);
  }
  return j;
}

// Gives "namespace/name", or just the name when the namespace is empty, as for cluster-scoped
// kinds such as Node.
std::string objectKey(const Object& o) {
  if (o.metadata.namespace_.empty()) return o.metadata.name;
  std::string key;
  key.reserve(o.metadata.namespace_.size() + 1 + o.metadata.name.size());
  key += o.metadata.namespace_;
  key += '/';
  key += o.metadata.name;
  return key;
}

// Defines fromJson() for one type. The second parameter is accepted but unused: the object is
// decoded from `j` alone.
#define DS_FROM_JSON(T)                                                        \
  Result<std::shared_ptr<T>> T::fromJson(const Json& j, std::string /*raw*/) { \
    return decodeJson<T>(j);                                                   \
  }
DS_FROM_JSON(PersistentVolumeClaim)
DS_FROM_JSON(PersistentVolume)
DS_FROM_JSON(StorageClass)
DS_FROM_JSON(Node)
DS_FROM_JSON(Endpoints)
DS_FROM_JSON(Pod)
DS_FROM_JSON(Event)
#undef DS_FROM_JSON

// ---- Formatting --------------------------------------------------------------------------------

// Objects print by identity only (name, namespace, UID, resourceVersion): never their contents,
// which may be large and are not ours to spill into logs.
void formatValue(std::string& out, const Object& o, FormatVerb verb) {
  const ObjectMeta& m = o.metadata;
  // The plain form is the kind and the key, such as "Pod default/web".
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
  // The entries hold references to the metadata strings, so nothing is copied and the array must
  // not outlive `o`.
  const Field fields[] = {{"Name", m.name},
                          {"Namespace", m.namespace_},
                          {"UID", m.uid},
                          {"ResourceVersion", m.resourceVersion}};
  out += '&';
  // For apiVersion storage.k8s.io/v1 and kind StorageClass this makes the text start with
  // "&v1.StorageClass{"; the plus form starts with "&{".
  if (verb.sharp) {
    out += versionOf(o.apiVersion());
    out += '.';
    out += o.kind();
  }
  out += '{';
  bool first = true;
  for (const Field& f : fields) {
    // Empty fields are left out except the name, so the braces are never empty. Because fields can
    // be skipped, the separator depends on `first` and not on the position in the array.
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

// Unlike for whole objects, empty fields are printed too, which keeps the positions fixed in the
// plain form. Kind Pod, namespace ns and name p with the rest empty give "{Pod ns p    }", the
// four spaces separating the empty values.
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
  // floor, not a truncating cast, keeps times before 1970 right: half a second before the epoch
  // becomes second -1 and day -1, which prints as 1969-12-31T23:59:59Z. Fractions of a second are
  // not printed.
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

// Reads the text from left to right with one shared position `pos`, which the two helpers advance.
// The syntax is checked first and the ranges of the date and clock fields at the end.
Result<std::chrono::system_clock::time_point> parseTime(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&](const char* why) { return errorf("parsing time %q: %s", s, why); };
  size_t pos = 0;
  // Reads exactly n digits. On failure neither `pos` nor `out` changes, so `out` must not be read
  // unless this returned true.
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
  // Consumes one character if it is among `chars`; otherwise `pos` stays put, which lets the
  // caller use it to probe for optional parts.
  auto expect = [&](std::string_view chars) {
    if (pos < s.size() && chars.find(s[pos]) != std::string_view::npos) {
      ++pos;
      return true;
    }
    return false;
  };
  int64_t y, mo, d, h, mi, sec;
  // The && chain fixes the order of reading and stops at the first mismatch. Past this check all
  // six numbers are set.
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
      // Digits after the ninth are consumed but dropped, so finer fractions are cut off, not
      // rounded.
      if (pos - start < 9) ns = ns * 10 + (s[pos] - '0');
      ++pos;
    }
    if (pos == start) return bad("missing fraction digits");
    // Scales short fractions up to nanoseconds: ".25" gives ns = 25 after two digits, and seven
    // multiplications by ten make it 250000000.
    for (size_t n = pos - start; n < 9; ++n) ns *= 10;
    frac = nanoseconds(ns);
  }
  int64_t offsetSeconds = 0;
  if (!expect("Zz")) {
    if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return bad("missing zone");
    const int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int64_t oh, om;
    // The digit checks must come first, since `oh` and `om` have no value until both reads
    // succeed.
    if (!(digits(2, oh) && expect(":") && digits(2, om)) || oh > 23 || om > 59) {
      return bad("bad zone offset");
    }
    offsetSeconds = sign * (oh * 3600 + om * 60);
  }
  if (pos != s.size()) return bad("extra text");
  // ok() knows the length of each month and leap years, so 30 February is refused. A seconds value
  // of 60, the notation for a leap second, is refused as well.
  const year_month_day ymd{year(static_cast<int>(y)), month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return bad("field out of range");
  // The offset is subtracted because local time is UTC plus the offset: 1970-01-01T02:00:00+02:00
  // gives 0 days, 7200 seconds of clock time minus 7200, hence 0, the epoch itself.
  const int64_t total =
      daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
      mi * 60 + sec - offsetSeconds;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(total) + frac));
}

}  // namespace ds::kube
