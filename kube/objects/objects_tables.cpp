// The field tables of the object kinds (see kube/objects/objects_fields.h): one table per kind and per
// nested record, each row naming a JSON member, the C++ member that holds it and its codec.
//
// Which string type a field gets:
//   - `SharedString` (kText, kOptText) for the fields of what the informers cache by the ten
//     thousand: metadata, claims, volumes and the records inside them. It is one word, and a
//     clone() of the object copies no text.
//   - interned (kText with kIntern) where many objects carry the same few values: namespaces,
//     class names, phases, reclaim policies, volume modes, node-selector keys and operators,
//     reference kinds and API versions. Not for values unique to an object (names, UIDs, resource
//     versions, paths, timestamps): the pool would only add a lookup.
//   - `std::string` (kString, kOptString) for kinds held a few at a time or built and edited by
//     our own code: storage classes, nodes, helper pods, events.
// A field moved from one to another changes its member's type too; the rows check that the codec
// fits the type.
#include <memory>
#include <optional>
#include <vector>

#include "kube/objects/objects_fields.h"

namespace ds::kube {
namespace fields {
namespace {

template <class Rec, size_t N>
constexpr TableOf<Rec> table(const Field (&rows)[N]) {
  return TableOf<Rec>{{rows, N}};
}

// Rows name their member as `&Rec::member`; row<> and recordRow<> (objects_fields.h) refuse, when
// this file compiles, a codec that does not fit the member's type.
#define DS_ROW(Rec, key, codec, member, ...) \
  row<Codec::codec, Rec, &Rec::member>(rowKey(key), ##__VA_ARGS__)
#define DS_RECORD(Rec, key, codec, member, inner, ...) \
  recordRow<Codec::codec, Rec, &Rec::member>(rowKey(key), inner, ##__VA_ARGS__)
// A row whose JSON object is filled from the same record (JSON nesting the C++ type flattens).
#define DS_SAME(Rec, key, inner) sameRecordRow<Codec::kGroup, Rec>(rowKey(key), inner)

// ---- The tables --------------------------------------------------------------------------------

const Field kMetaRows[] = {
    DS_ROW(ObjectMeta, "name", kText, name),
    DS_ROW(ObjectMeta, "generateName", kText, generateName),
    DS_ROW(ObjectMeta, "namespace", kText, namespace_, kIntern),
    DS_ROW(ObjectMeta, "uid", kText, uid),
    DS_ROW(ObjectMeta, "resourceVersion", kText, resourceVersion),
    DS_ROW(ObjectMeta, "creationTimestamp", kText, creationTimestamp),
    DS_ROW(ObjectMeta, "deletionTimestamp", kOptText, deletionTimestamp),
    DS_ROW(ObjectMeta, "labels", kStringMap, labels),
    DS_ROW(ObjectMeta, "annotations", kAnnotations, annotations),
    DS_ROW(ObjectMeta, "finalizers", kStringList, finalizers),
    ignoredRow(rowKey("managedFields")),
};
const TableOf<ObjectMeta> kMeta = table<ObjectMeta>(kMetaRows);

#define DS_OBJECT_ROWS(Kind)                                     \
  ignoredRow(rowKey("kind")), ignoredRow(rowKey("apiVersion")), \
      DS_RECORD(Kind, "metadata", kGroup, metadata, kMeta)

const Field kReferenceRows[] = {
    DS_ROW(ObjectReference, "kind", kText, kind, kIntern),
    DS_ROW(ObjectReference, "namespace", kText, namespace_, kIntern),
    DS_ROW(ObjectReference, "name", kText, name),
    DS_ROW(ObjectReference, "uid", kText, uid),
    DS_ROW(ObjectReference, "apiVersion", kText, apiVersion, kIntern),
    DS_ROW(ObjectReference, "resourceVersion", kText, resourceVersion),
    DS_ROW(ObjectReference, "fieldPath", kText, fieldPath),
};
const TableOf<ObjectReference> kReference = table<ObjectReference>(kReferenceRows);

const Field kHostPathRows[] = {
    DS_ROW(HostPathVolumeSource, "path", kText, path),
    DS_ROW(HostPathVolumeSource, "type", kOptText, type, kIntern),
};
const TableOf<HostPathVolumeSource> kHostPath = table<HostPathVolumeSource>(kHostPathRows);

// ---- PersistentVolumeClaim
using Claim = PersistentVolumeClaim;
const Field kClaimResourcesRows[] = {DS_ROW(Claim::Spec, "requests", kStringMap, requests)};
const TableOf<Claim::Spec> kClaimResources = table<Claim::Spec>(kClaimResourcesRows);
const Field kClaimSpecRows[] = {
    DS_ROW(Claim::Spec, "accessModes", kStringList, accessModes),
    DS_SAME(Claim::Spec, "resources", kClaimResources),
    DS_ROW(Claim::Spec, "storageClassName", kOptText, storageClassName, kIntern),
    DS_ROW(Claim::Spec, "volumeName", kText, volumeName),
    DS_ROW(Claim::Spec, "volumeMode", kOptText, volumeMode, kIntern),
};
const TableOf<Claim::Spec> kClaimSpec = table<Claim::Spec>(kClaimSpecRows);
const Field kClaimStatusRows[] = {DS_ROW(Claim::Status, "phase", kText, phase, kIntern)};
const TableOf<Claim::Status> kClaimStatus = table<Claim::Status>(kClaimStatusRows);
const Field kClaimRows[] = {
    DS_OBJECT_ROWS(Claim),
    DS_RECORD(Claim, "spec", kGroup, spec, kClaimSpec),
    DS_RECORD(Claim, "status", kGroup, status, kClaimStatus),
};
const TableOf<Claim> kClaim = table<Claim>(kClaimRows);

// ---- PersistentVolume
using Volume = PersistentVolume;
const Field kRequirementRows[] = {
    DS_ROW(NodeSelectorRequirement, "key", kText, key, kIntern),
    DS_ROW(NodeSelectorRequirement, "operator", kText, operator_, kIntern),
    DS_ROW(NodeSelectorRequirement, "values", kStringList, values),
};
const TableOf<NodeSelectorRequirement> kRequirement =
    table<NodeSelectorRequirement>(kRequirementRows);
const Field kTermRows[] = {
    DS_RECORD(NodeSelectorTerm, "matchExpressions", kRecordList, matchExpressions, kRequirement),
};
const TableOf<NodeSelectorTerm> kTerm = table<NodeSelectorTerm>(kTermRows);
// `required` holds the terms directly: the record of the "required" object is the term vector.
const Field kRequiredRows[] = {
    sameRecordRow<Codec::kRecordList, std::vector<NodeSelectorTerm>>(rowKey("nodeSelectorTerms"),
                                                                      kTerm, kAlwaysWrite),
};
const TableOf<std::vector<NodeSelectorTerm>> kRequired =
    table<std::vector<NodeSelectorTerm>>(kRequiredRows);
const Field kAffinityRows[] = {
    DS_RECORD(VolumeNodeAffinity, "required", kOptRecord, required, kRequired),
};
const TableOf<VolumeNodeAffinity> kAffinity = table<VolumeNodeAffinity>(kAffinityRows);
const Field kVolumeSpecRows[] = {
    DS_ROW(Volume::Spec, "capacity", kStringMap, capacity),
    DS_ROW(Volume::Spec, "accessModes", kStringList, accessModes),
    DS_ROW(Volume::Spec, "persistentVolumeReclaimPolicy", kText, persistentVolumeReclaimPolicy,
           kIntern),
    DS_ROW(Volume::Spec, "storageClassName", kText, storageClassName, kIntern),
    DS_RECORD(Volume::Spec, "claimRef", kOptRecord, claimRef, kReference),
    DS_RECORD(Volume::Spec, "hostPath", kOptRecord, hostPath, kHostPath),
    DS_RECORD(Volume::Spec, "nodeAffinity", kOptRecord, nodeAffinity, kAffinity),
    DS_ROW(Volume::Spec, "mountOptions", kStringList, mountOptions),
    DS_ROW(Volume::Spec, "volumeMode", kOptText, volumeMode, kIntern),
};
const TableOf<Volume::Spec> kVolumeSpec = table<Volume::Spec>(kVolumeSpecRows);
const Field kVolumeStatusRows[] = {DS_ROW(Volume::Status, "phase", kText, phase, kIntern)};
const TableOf<Volume::Status> kVolumeStatus = table<Volume::Status>(kVolumeStatusRows);
const Field kVolumeRows[] = {
    DS_OBJECT_ROWS(Volume),
    DS_RECORD(Volume, "spec", kGroup, spec, kVolumeSpec),
    DS_RECORD(Volume, "status", kGroup, status, kVolumeStatus),
};
const TableOf<Volume> kVolume = table<Volume>(kVolumeRows);

// ---- StorageClass
const Field kStorageClassRows[] = {
    DS_OBJECT_ROWS(StorageClass),
    DS_ROW(StorageClass, "provisioner", kString, provisioner),
    DS_ROW(StorageClass, "reclaimPolicy", kOptString, reclaimPolicy),
    DS_ROW(StorageClass, "volumeBindingMode", kOptString, volumeBindingMode),
    DS_ROW(StorageClass, "parameters", kStringMap, parameters),
    DS_ROW(StorageClass, "mountOptions", kStringList, mountOptions),
};
const TableOf<StorageClass> kStorageClass = table<StorageClass>(kStorageClassRows);

// ---- Node. The node is wanted by name (a claim's selected node); taints that do not decode must
// not make it unusable, so their error is kept beside the node instead of failing it.
const Field kTaintRows[] = {
    DS_ROW(Taint, "key", kString, key),
    DS_ROW(Taint, "value", kString, value),
    DS_ROW(Taint, "effect", kString, effect),
};
const TableOf<Taint> kTaint = table<Taint>(kTaintRows);
const Field kNodeSpecRows[] = {
    DS_RECORD(Node::Spec, "taints", kRecordList, taints, kTaint),
};
const TableOf<Node::Spec> kNodeSpec = table<Node::Spec>(kNodeSpecRows);
const Field kNodeRows[] = {
    DS_OBJECT_ROWS(Node),
    DS_RECORD(Node, "spec", kGroup, spec, kNodeSpec, kLenient,
              &lenientErrorOf<Node, &Node::taintsError>),
};
const TableOf<Node> kNode = table<Node>(kNodeRows);

// ---- Endpoints: metadata only
const Field kEndpointsRows[] = {DS_OBJECT_ROWS(Endpoints)};
const TableOf<Endpoints> kEndpoints = table<Endpoints>(kEndpointsRows);

// ---- Pod. Container and volume names stay in the rest: toJson() finds the old element of a
// typed one by its name.
const Field kVolumeMountRows[] = {
    DS_ROW(VolumeMount, "name", kString, name),
    DS_ROW(VolumeMount, "mountPath", kString, mountPath),
};
const TableOf<VolumeMount> kVolumeMount = table<VolumeMount>(kVolumeMountRows);
const Field kSeLinuxOptionsRows[] = {DS_ROW(Container, "type", kOptString, seLinuxType)};
const TableOf<Container> kSeLinuxOptions = table<Container>(kSeLinuxOptionsRows);
const Field kSecurityContextRows[] = {
    DS_ROW(Container, "runAsUser", kOptInt64, runAsUser),
    DS_SAME(Container, "seLinuxOptions", kSeLinuxOptions),
};
const TableOf<Container> kSecurityContext = table<Container>(kSecurityContextRows);
const Field kResourcesRows[] = {
    DS_ROW(ResourceRequirements, "limits", kStringMap, limits),
    DS_ROW(ResourceRequirements, "requests", kStringMap, requests),
};
const TableOf<ResourceRequirements> kResources = table<ResourceRequirements>(kResourcesRows);
const Field kContainerRows[] = {
    DS_ROW(Container, "name", kString, name),
    DS_ROW(Container, "image", kString, image),
    DS_ROW(Container, "command", kStrings, command),
    DS_RECORD(Container, "volumeMounts", kRecordList, volumeMounts, kVolumeMount, kByName),
    DS_SAME(Container, "securityContext", kSecurityContext),
    DS_RECORD(Container, "resources", kGroup, resources, kResources),
};
const TableOf<Container> kContainer = table<Container>(kContainerRows);
const Field kPodVolumeRows[] = {
    DS_ROW(PodVolume, "name", kString, name),
    DS_RECORD(PodVolume, "hostPath", kOptRecord, hostPath, kHostPath),
};
const TableOf<PodVolume> kPodVolume = table<PodVolume>(kPodVolumeRows);
// tolerationSeconds is not typed; it stays in the rest with its element.
const Field kTolerationRows[] = {
    DS_ROW(Toleration, "key", kString, key),
    DS_ROW(Toleration, "operator", kString, operator_),
    DS_ROW(Toleration, "value", kString, value),
    DS_ROW(Toleration, "effect", kString, effect),
};
const TableOf<Toleration> kToleration = table<Toleration>(kTolerationRows);
const Field kLocalReferenceRows[] = {DS_ROW(LocalObjectReference, "name", kString, name)};
const TableOf<LocalObjectReference> kLocalReference =
    table<LocalObjectReference>(kLocalReferenceRows);
const Field kPodSpecRows[] = {
    DS_ROW(Pod::Spec, "restartPolicy", kString, restartPolicy),
    DS_ROW(Pod::Spec, "nodeName", kString, nodeName),
    DS_ROW(Pod::Spec, "nodeSelector", kStringMap, nodeSelector),
    DS_RECORD(Pod::Spec, "tolerations", kRecordList, tolerations, kToleration),
    DS_RECORD(Pod::Spec, "containers", kRecordList, containers, kContainer, kByName),
    DS_RECORD(Pod::Spec, "volumes", kRecordList, volumes, kPodVolume, kByName),
    DS_RECORD(Pod::Spec, "imagePullSecrets", kRecordList, imagePullSecrets, kLocalReference),
};
const TableOf<Pod::Spec> kPodSpec = table<Pod::Spec>(kPodSpecRows);
// lastProbeTime and lastTransitionTime are not typed; they stay in the rest with their element.
const Field kPodConditionRows[] = {
    DS_ROW(PodCondition, "type", kString, type),
    DS_ROW(PodCondition, "status", kString, status),
    DS_ROW(PodCondition, "reason", kString, reason),
    DS_ROW(PodCondition, "message", kString, message),
};
const TableOf<PodCondition> kPodCondition = table<PodCondition>(kPodConditionRows);
// Only the waiting state is typed; running and terminated states stay in the rest.
const Field kWaitingRows[] = {
    DS_ROW(ContainerStatus, "reason", kString, waitingReason),
    DS_ROW(ContainerStatus, "message", kString, waitingMessage),
};
const TableOf<ContainerStatus> kWaiting = table<ContainerStatus>(kWaitingRows);
const Field kContainerStateRows[] = {DS_SAME(ContainerStatus, "waiting", kWaiting)};
const TableOf<ContainerStatus> kContainerState = table<ContainerStatus>(kContainerStateRows);
const Field kContainerStatusRows[] = {
    DS_ROW(ContainerStatus, "name", kString, name),
    DS_SAME(ContainerStatus, "state", kContainerState),
};
const TableOf<ContainerStatus> kContainerStatus = table<ContainerStatus>(kContainerStatusRows);
const Field kPodStatusRows[] = {
    DS_ROW(Pod::Status, "phase", kString, phase),
    DS_RECORD(Pod::Status, "conditions", kRecordList, conditions, kPodCondition),
    DS_RECORD(Pod::Status, "containerStatuses", kRecordList, containerStatuses, kContainerStatus,
              kByName),
};
const TableOf<Pod::Status> kPodStatus = table<Pod::Status>(kPodStatusRows);
const Field kPodRows[] = {
    DS_OBJECT_ROWS(Pod),
    DS_RECORD(Pod, "spec", kGroup, spec, kPodSpec),
    DS_RECORD(Pod, "status", kGroup, status, kPodStatus),
};
const TableOf<Pod> kPod = table<Pod>(kPodRows);

// ---- Event
const Field kEventSourceRows[] = {
    DS_ROW(EventSource, "component", kString, component),
    DS_ROW(EventSource, "host", kString, host),
};
const TableOf<EventSource> kEventSource = table<EventSource>(kEventSourceRows);
const Field kEventRows[] = {
    DS_OBJECT_ROWS(Event),
    DS_RECORD(Event, "involvedObject", kGroup, involvedObject, kReference),
    DS_ROW(Event, "reason", kString, reason),
    DS_ROW(Event, "message", kString, message),
    DS_RECORD(Event, "source", kGroup, source, kEventSource),
    DS_ROW(Event, "firstTimestamp", kString, firstTimestamp),
    DS_ROW(Event, "lastTimestamp", kString, lastTimestamp),
    DS_ROW(Event, "count", kInt32, count),
    DS_ROW(Event, "type", kString, type),
};
const TableOf<Event> kEvent = table<Event>(kEventRows);

#undef DS_OBJECT_ROWS
#undef DS_SAME
#undef DS_RECORD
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
