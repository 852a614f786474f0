// The field tables of the object kinds (see kube/objects/objects_fields.h): one table per kind and per
// nested record, each row naming a JSON member, the C++ member that holds it and its codec.
#include <memory>
#include <optional>
#include <vector>

#include "kube/objects/objects_fields.h"

namespace ds::kube {
namespace fields {
namespace {
// ---- Record access for optional records and record lists --------------------------------------

template <class T>
struct OptionalOps {
  static void* add(void* m) { return &static_cast<std::optional<T>*>(m)->emplace(); }
  static size_t size(const void* m) { return static_cast<const std::optional<T>*>(m)->has_value(); }
  static const void* at(const void* m, size_t) { return &**static_cast<const std::optional<T>*>(m); }
  static void clear(void* m) { static_cast<std::optional<T>*>(m)->reset(); }
  static constexpr RecordOps ops{&add, &size, &at, &clear};
};

template <class T>
struct VectorOps {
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
  static void clear(void* m) { *static_cast<T*>(m) = T{}; }
  static constexpr RecordOps ops{nullptr, nullptr, nullptr, &clear};
};

template <size_t N>
constexpr Table table(const Field (&rows)[N]) {
  return Table{rows, N};
}

// A row: JSON key, codec, the member's path inside record type `Rec`, then table/ops/flags.
#define DS_ROW(Rec, key, codec, path, ...)                                                  \
  Field {                                                                                   \
    rowKey(key), Codec::codec, [](void* r) -> void* { return &static_cast<Rec*>(r)->path; }, \
        ##__VA_ARGS__                                                                       \
  }
// A string row with flags (kIntern).
#define DS_TEXT(Rec, key, codec, path, flags) DS_ROW(Rec, key, codec, path, nullptr, nullptr, flags)
// A row whose JSON object is filled from the same record (JSON nesting the C++ type flattens).
#define DS_SAME(Rec, key, tbl)                                                  \
  Field {                                                                       \
    rowKey(key), Codec::kGroup, [](void* r) -> void* { return r; }, &tbl        \
  }

// ---- The tables --------------------------------------------------------------------------------

const Field kMetaRows[] = {
    DS_ROW(ObjectMeta, "name", kText, name),
    DS_ROW(ObjectMeta, "generateName", kText, generateName),
    DS_TEXT(ObjectMeta, "namespace", kText, namespace_, kIntern),
    DS_ROW(ObjectMeta, "uid", kText, uid),
    DS_ROW(ObjectMeta, "resourceVersion", kText, resourceVersion),
    DS_ROW(ObjectMeta, "creationTimestamp", kText, creationTimestamp),
    DS_ROW(ObjectMeta, "deletionTimestamp", kOptText, deletionTimestamp),
    DS_ROW(ObjectMeta, "labels", kStringMap, labels),
    DS_ROW(ObjectMeta, "annotations", kAnnotations, annotations),
    DS_ROW(ObjectMeta, "finalizers", kStringList, finalizers),
    DS_ROW(ObjectMeta, "managedFields", kIgnore, name),
};
const Table kMeta = table(kMetaRows);

#define DS_OBJECT_ROWS(Kind)                          \
  DS_ROW(Kind, "kind", kIgnore, metadata),            \
      DS_ROW(Kind, "apiVersion", kIgnore, metadata),  \
      DS_ROW(Kind, "metadata", kGroup, metadata, &kMeta)

const Field kReferenceRows[] = {
    DS_TEXT(ObjectReference, "kind", kText, kind, kIntern),
    DS_TEXT(ObjectReference, "namespace", kText, namespace_, kIntern),
    DS_ROW(ObjectReference, "name", kText, name),
    DS_ROW(ObjectReference, "uid", kText, uid),
    DS_TEXT(ObjectReference, "apiVersion", kText, apiVersion, kIntern),
    DS_ROW(ObjectReference, "resourceVersion", kText, resourceVersion),
    DS_ROW(ObjectReference, "fieldPath", kText, fieldPath),
};
const Table kReference = table(kReferenceRows);

const Field kHostPathRows[] = {
    DS_ROW(HostPathVolumeSource, "path", kText, path),
    DS_TEXT(HostPathVolumeSource, "type", kOptText, type, kIntern),
};
const Table kHostPath = table(kHostPathRows);

// ---- PersistentVolumeClaim
using Claim = PersistentVolumeClaim;
const Field kClaimResourcesRows[] = {DS_ROW(Claim::Spec, "requests", kStringMap, requests)};
const Table kClaimResources = table(kClaimResourcesRows);
const Field kClaimSpecRows[] = {
    DS_ROW(Claim::Spec, "accessModes", kStringList, accessModes),
    DS_SAME(Claim::Spec, "resources", kClaimResources),
    DS_TEXT(Claim::Spec, "storageClassName", kOptText, storageClassName, kIntern),
    DS_ROW(Claim::Spec, "volumeName", kText, volumeName),
    DS_TEXT(Claim::Spec, "volumeMode", kOptText, volumeMode, kIntern),
};
const Table kClaimSpec = table(kClaimSpecRows);
const Field kClaimStatusRows[] = {DS_TEXT(Claim::Status, "phase", kText, phase, kIntern)};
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
    DS_TEXT(NodeSelectorRequirement, "key", kText, key, kIntern),
    DS_TEXT(NodeSelectorRequirement, "operator", kText, operator_, kIntern),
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
    Field{rowKey("nodeSelectorTerms"), Codec::kRecordList, [](void* r) -> void* { return r; },
          &kTerm, &VectorOps<NodeSelectorTerm>::ops, kAlwaysWrite},
};
const Table kRequired = table(kRequiredRows);
const Field kAffinityRows[] = {
    DS_ROW(VolumeNodeAffinity, "required", kOptRecord, required, &kRequired,
           &OptionalOps<std::vector<NodeSelectorTerm>>::ops),
};
const Table kAffinity = table(kAffinityRows);
const Field kVolumeSpecRows[] = {
    DS_ROW(Volume::Spec, "capacity", kStringMap, capacity),
    DS_ROW(Volume::Spec, "accessModes", kStringList, accessModes),
    DS_TEXT(Volume::Spec, "persistentVolumeReclaimPolicy", kText, persistentVolumeReclaimPolicy,
            kIntern),
    DS_TEXT(Volume::Spec, "storageClassName", kText, storageClassName, kIntern),
    DS_ROW(Volume::Spec, "claimRef", kOptRecord, claimRef, &kReference,
           &OptionalOps<ObjectReference>::ops),
    DS_ROW(Volume::Spec, "hostPath", kOptRecord, hostPath, &kHostPath,
           &OptionalOps<HostPathVolumeSource>::ops),
    DS_ROW(Volume::Spec, "nodeAffinity", kOptRecord, nodeAffinity, &kAffinity,
           &OptionalOps<VolumeNodeAffinity>::ops),
    DS_ROW(Volume::Spec, "mountOptions", kStringList, mountOptions),
    DS_TEXT(Volume::Spec, "volumeMode", kOptText, volumeMode, kIntern),
};
const Table kVolumeSpec = table(kVolumeSpecRows);
const Field kVolumeStatusRows[] = {DS_TEXT(Volume::Status, "phase", kText, phase, kIntern)};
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
const Field kSeLinuxOptionsRows[] = {DS_ROW(Container, "type", kOptString, seLinuxType)};
const Table kSeLinuxOptions = table(kSeLinuxOptionsRows);
const Field kSecurityContextRows[] = {
    DS_ROW(Container, "runAsUser", kOptInt64, runAsUser),
    DS_SAME(Container, "seLinuxOptions", kSeLinuxOptions),
};
const Table kSecurityContext = table(kSecurityContextRows);
const Field kResourcesRows[] = {
    DS_ROW(ResourceRequirements, "limits", kStringMap, limits),
    DS_ROW(ResourceRequirements, "requests", kStringMap, requests),
};
const Table kResources = table(kResourcesRows);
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
const Field kLocalReferenceRows[] = {DS_ROW(LocalObjectReference, "name", kString, name)};
const Table kLocalReference = table(kLocalReferenceRows);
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
    DS_ROW(Pod::Spec, "imagePullSecrets", kRecordList, imagePullSecrets, &kLocalReference,
           &VectorOps<LocalObjectReference>::ops),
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
// Only the waiting state is typed; running and terminated states stay in the rest.
const Field kWaitingRows[] = {
    DS_ROW(ContainerStatus, "reason", kString, waitingReason),
    DS_ROW(ContainerStatus, "message", kString, waitingMessage),
};
const Table kWaiting = table(kWaitingRows);
const Field kContainerStateRows[] = {DS_SAME(ContainerStatus, "waiting", kWaiting)};
const Table kContainerState = table(kContainerStateRows);
const Field kContainerStatusRows[] = {
    DS_ROW(ContainerStatus, "name", kString, name),
    DS_SAME(ContainerStatus, "state", kContainerState),
};
const Table kContainerStatus = table(kContainerStatusRows);
const Field kPodStatusRows[] = {
    DS_ROW(Pod::Status, "phase", kString, phase),
    DS_ROW(Pod::Status, "conditions", kRecordList, conditions, &kPodCondition,
           &VectorOps<PodCondition>::ops),
    DS_ROW(Pod::Status, "containerStatuses", kRecordList, containerStatuses, &kContainerStatus,
           &VectorOps<ContainerStatus>::ops, kByName),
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
#undef DS_TEXT
#undef DS_ROW

struct KindEntry {
  std::string_view kind;
  const Table* table;
  std::shared_ptr<Object> (*make)();
};
template <class T>
std::shared_ptr<Object> make() {
  return std::make_shared<T>();
}
const KindEntry kKinds[] = {
    {"PersistentVolumeClaim", &kClaim, &make<PersistentVolumeClaim>},
    {"PersistentVolume", &kVolume, &make<PersistentVolume>},
    {"StorageClass", &kStorageClass, &make<StorageClass>},
    {"Node", &kNode, &make<Node>},
    {"Pod", &kPod, &make<Pod>},
    {"Endpoints", &kEndpoints, &make<Endpoints>},
    {"Event", &kEvent, &make<Event>},
};

const KindEntry* kindEntry(std::string_view kind) {
  for (const KindEntry& k : kKinds) {
    if (k.kind == kind) return &k;
  }
  return nullptr;
}

}  // namespace

const Table* tableForKind(std::string_view kind) {
  const KindEntry* k = kindEntry(kind);
  return k ? k->table : nullptr;
}

std::shared_ptr<Object> newObject(std::string_view kind) {
  const KindEntry* k = kindEntry(kind);
  return k ? k->make() : nullptr;
}

}  // namespace fields
}  // namespace ds::kube
