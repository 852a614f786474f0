// Kubernetes objects as dirsmith sees them.
//
// Every object is a typed record holding the fields dirsmith reads or writes, plus `raw`: the rest
// of the object's JSON as the API server sent it, in compact text: every field that no typed field
// holds (metadata.managedFields is dropped). Objects taken from the server are shared as
// `std::shared_ptr<const T>` and never changed; code that needs a changed object copies it
// (`clone()`), edits the typed fields and sends it back. `toJson()` writes the typed fields over
// `raw`, so an update never drops a field that dirsmith does not model. Keeping the rest as text,
// and no field twice, is what keeps a cache of tens of thousands of volumes and claims near the
// size of their compact JSON.
//
// Thread-safety: const objects may be read from any thread; a non-const object belongs to one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/format.h"
#include "kube/objects/packed_strings.h"
#include "kube/objects/shared_string.h"

namespace ds::kube {

using Json = nlohmann::json;

struct ObjectMeta {
  SharedString name;
  SharedString generateName;
  SharedString namespace_;
  SharedString uid;
  SharedString resourceVersion;
  SharedString creationTimestamp;                 // RFC 3339, empty when absent
  std::optional<SharedString> deletionTimestamp;  // present while the object is being deleted
  StringMap labels;
  StringMap annotations;
  bool hasAnnotations = false;  // whether the server sent an annotation map at all
  StringList finalizers;
};

// Each kind's typed fields are described once, in a table of rows (JSON key, member, codec) in
// kube/objects/objects_tables.cpp; decoding, encoding and the untyped rest all follow from it.
//
// Decoding (`T::fromJson(j, raw)`, or from wire text through kube/client/api_decode.h): the `raw`
// argument is not needed (the object's `raw` is computed), so callers may pass "". Absent and null
// fields leave the typed field empty; a JSON value of the wrong type is an error, never an
// exception.
//
// Encoding (`toJson()`): empty typed fields are omitted as the API server omits them, and an emptied
// map, list or optional removes its key from the JSON taken over from `raw`.

// Reference to another object (involvedObject of events, claimRef of volumes).
struct ObjectReference {
  SharedString kind;
  SharedString namespace_;
  SharedString name;
  SharedString uid;
  SharedString apiVersion;
  SharedString resourceVersion;
  SharedString fieldPath;
};

// The root of every kind. `kind()` and `apiVersion()` come from the C++ type, never from the JSON,
// because list items from a real server carry neither.
class Object {
 public:
  virtual ~Object() = default;
  virtual std::string_view kind() const = 0;
  virtual std::string_view apiVersion() const = 0;
  // The object's JSON: `raw` (when present) with the typed fields written over it.
  virtual Json toJson() const;
  virtual std::shared_ptr<Object> clone() const = 0;

  ObjectMeta metadata;
  SharedString raw;  // compact JSON of the untyped rest; empty for objects built locally

 protected:
  Json baseJson() const;  // parsed `raw`, or an empty object
};

using ObjectPtr = std::shared_ptr<const Object>;

// Namespace "/" name, or the name alone for cluster-scoped objects (the cache key).
std::string objectKey(const Object& o);

struct NodeSelectorRequirement {
  SharedString key;
  SharedString operator_;
  StringList values;
};
struct NodeSelectorTerm {
  std::vector<NodeSelectorRequirement> matchExpressions;
};
struct VolumeNodeAffinity {
  std::optional<std::vector<NodeSelectorTerm>> required;  // required.nodeSelectorTerms
};
struct HostPathVolumeSource {
  SharedString path;
  std::optional<SharedString> type;
};

class PersistentVolumeClaim final : public Object {
 public:
  std::string_view kind() const override { return "PersistentVolumeClaim"; }
  std::string_view apiVersion() const override { return "v1"; }
  std::shared_ptr<Object> clone() const override {
    return std::make_shared<PersistentVolumeClaim>(*this);
  }
  static Result<std::shared_ptr<PersistentVolumeClaim>> fromJson(const Json& j, std::string raw);

  struct Spec {
    StringList accessModes;
    StringMap requests;  // resources.requests, quantities kept as text
    std::optional<SharedString> storageClassName;
    SharedString volumeName;
    std::optional<SharedString> volumeMode;
  } spec;
  struct Status {
    SharedString phase;
  } status;
};

class PersistentVolume final : public Object {
 public:
  std::string_view kind() const override { return "PersistentVolume"; }
  std::string_view apiVersion() const override { return "v1"; }
  std::shared_ptr<Object> clone() const override {
    return std::make_shared<PersistentVolume>(*this);
  }
  static Result<std::shared_ptr<PersistentVolume>> fromJson(const Json& j, std::string raw);

  struct Spec {
    StringMap capacity;
    StringList accessModes;
    SharedString persistentVolumeReclaimPolicy;
    SharedString storageClassName;
    std::optional<ObjectReference> claimRef;
    std::optional<HostPathVolumeSource> hostPath;
    std::optional<VolumeNodeAffinity> nodeAffinity;
    StringList mountOptions;
    std::optional<SharedString> volumeMode;
  } spec;
  struct Status {
    SharedString phase;
  } status;
};

class StorageClass final : public Object {
 public:
  std::string_view kind() const override { return "StorageClass"; }
  std::string_view apiVersion() const override { return "storage.k8s.io/v1"; }
  std::shared_ptr<Object> clone() const override { return std::make_shared<StorageClass>(*this); }
  static Result<std::shared_ptr<StorageClass>> fromJson(const Json& j, std::string raw);

  std::string provisioner;
  std::optional<std::string> reclaimPolicy;
  std::optional<std::string> volumeBindingMode;
  StringMap parameters;
  StringList mountOptions;
};

struct Taint {
  std::string key;
  std::string value;
  std::string effect;  // NoSchedule, PreferNoSchedule or NoExecute
};

class Node final : public Object {
 public:
  std::string_view kind() const override { return "Node"; }
  std::string_view apiVersion() const override { return "v1"; }
  std::shared_ptr<Object> clone() const override { return std::make_shared<Node>(*this); }
  // Unlike the other kinds, a spec.taints that does not decode does not fail the node: the node is
  // still usable by name, `taintsError` says what was wrong, `spec.taints` stays empty and `raw`
  // keeps the field as it was sent.
  static Result<std::shared_ptr<Node>> fromJson(const Json& j, std::string raw);

  struct Spec {
    std::vector<Taint> taints;
  } spec;
  std::string taintsError;  // empty when the taints were read
};

struct ResourceRequirements {
  StringMap limits;
  StringMap requests;
};
struct VolumeMount {
  std::string name;
  std::string mountPath;
};
struct Container {
  std::string name;
  std::string image;
  std::vector<std::string> command;
  std::vector<VolumeMount> volumeMounts;
  std::optional<int64_t> runAsUser;  // securityContext.runAsUser
  std::optional<std::string> seLinuxType;  // securityContext.seLinuxOptions.type
  ResourceRequirements resources;
};
// A reference by name to an object of the same namespace (imagePullSecrets).
struct LocalObjectReference {
  std::string name;
};
// What a pod's status says of one container; only a waiting state (state.waiting) is typed.
struct ContainerStatus {
  std::string name;
  std::string waitingReason;  // empty when the container is not waiting
  std::string waitingMessage;
};
struct PodVolume {
  std::string name;
  std::optional<HostPathVolumeSource> hostPath;
};
// tolerationSeconds is not typed; it stays in `raw` with its element.
struct Toleration {
  std::string key;
  std::string operator_;  // Equal or Exists; empty means Equal
  std::string value;
  std::string effect;  // empty matches every effect
};
// lastProbeTime and lastTransitionTime are not typed; they stay in `raw` with their element.
struct PodCondition {
  std::string type;
  std::string status;
  std::string reason;
  std::string message;
};

class Pod final : public Object {
 public:
  std::string_view kind() const override { return "Pod"; }
  std::string_view apiVersion() const override { return "v1"; }
  std::shared_ptr<Object> clone() const override { return std::make_shared<Pod>(*this); }
  static Result<std::shared_ptr<Pod>> fromJson(const Json& j, std::string raw);

  struct Spec {
    std::string restartPolicy;
    std::string nodeName;
    StringMap nodeSelector;
    std::vector<Toleration> tolerations;
    std::vector<Container> containers;
    std::vector<PodVolume> volumes;
    std::vector<LocalObjectReference> imagePullSecrets;
  } spec;
  struct Status {
    std::string phase;
    std::vector<PodCondition> conditions;
    std::vector<ContainerStatus> containerStatuses;
  } status;
};

class Endpoints final : public Object {
 public:
  std::string_view kind() const override { return "Endpoints"; }
  std::string_view apiVersion() const override { return "v1"; }
  std::shared_ptr<Object> clone() const override { return std::make_shared<Endpoints>(*this); }
  static Result<std::shared_ptr<Endpoints>> fromJson(const Json& j, std::string raw);
};

struct EventSource {
  std::string component;
  std::string host;
};

class Event final : public Object {
 public:
  std::string_view kind() const override { return "Event"; }
  std::string_view apiVersion() const override { return "v1"; }
  std::shared_ptr<Object> clone() const override { return std::make_shared<Event>(*this); }
  static Result<std::shared_ptr<Event>> fromJson(const Json& j, std::string raw);

  ObjectReference involvedObject;
  std::string reason;
  std::string message;
  EventSource source;
  std::string firstTimestamp;  // RFC 3339
  std::string lastTimestamp;   // RFC 3339
  int32_t count = 0;
  std::string type;
};

// "%+v" / "%#v" forms used in log and error texts.
void formatValue(std::string& out, const Object& o, FormatVerb verb);
void formatValue(std::string& out, const ObjectReference& r, FormatVerb verb);

// RFC 3339 in UTC to the second ("2026-12-14T12:00:00Z"), the API's time form.
std::string formatTime(std::chrono::system_clock::time_point t);
Result<std::chrono::system_clock::time_point> parseTime(std::string_view s);

}  // namespace ds::kube
