// Builders for the Kubernetes objects tests need. Each builder starts from a plausible object
// (a claim asks for 1Gi ReadWriteOnce, a node carries its kubernetes.io/hostname label), takes
// chained edits and hands out a fresh mutable object per build(), which converts to an ObjectPtr.
//
//   auto claim = ClaimBuilder("team-a", "data").uid("u-1").storageClass("local").build();
//   api.seed(*VolumeBuilder("pvc-u-1").claimRef(*claim).hostPath("/data").build());
//
// A builder belongs to one thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kube/objects/objects.h"

namespace ds::testing {

// The parts every builder shares: metadata edits.
template <class Self, class T>
class MetaBuilder {
 public:
  Self& name(std::string v) {
    return set([&](T& o) { o.metadata.name = std::move(v); });
  }
  Self& generateName(std::string v) {
    return set([&](T& o) { o.metadata.generateName = std::move(v); });
  }
  Self& uid(std::string v) {
    return set([&](T& o) { o.metadata.uid = std::move(v); });
  }
  Self& resourceVersion(std::string v) {
    return set([&](T& o) { o.metadata.resourceVersion = std::move(v); });
  }
  Self& label(std::string k, std::string v) {
    return set([&](T& o) { o.metadata.labels.set(std::move(k), std::move(v)); });
  }
  Self& annotation(std::string k, std::string v) {
    return set([&](T& o) {
      o.metadata.annotations.set(std::move(k), std::move(v));
      o.metadata.hasAnnotations = true;
    });
  }
  Self& finalizer(std::string v) {
    return set([&](T& o) { o.metadata.finalizers.push_back(std::move(v)); });
  }
  Self& deletionTimestamp(std::string v) {
    return set([&](T& o) { o.metadata.deletionTimestamp = std::move(v); });
  }
  // Any other edit.
  template <class F>
  Self& with(F&& edit) {
    return set(std::forward<F>(edit));
  }

  std::shared_ptr<T> build() const { return std::make_shared<T>(obj_); }
  operator std::shared_ptr<T>() const { return build(); }  // NOLINT: builders convert
  operator kube::ObjectPtr() const { return build(); }     // NOLINT: builders convert

 protected:
  template <class F>
  Self& set(F&& edit) {
    edit(obj_);
    return static_cast<Self&>(*this);
  }
  T obj_;
};

// A claim in `ns` named `name`, uid "uid-<name>", 1Gi ReadWriteOnce, no class.
class ClaimBuilder : public MetaBuilder<ClaimBuilder, kube::PersistentVolumeClaim> {
 public:
  ClaimBuilder(std::string ns, std::string name);
  ClaimBuilder& storageClass(std::string v);  // spec.storageClassName
  ClaimBuilder& noStorageClass();             // spec.storageClassName absent
  ClaimBuilder& accessModes(std::vector<std::string> v);
  ClaimBuilder& storage(std::string quantity);  // resources.requests["storage"]
  ClaimBuilder& volumeMode(std::string v);
  ClaimBuilder& volumeName(std::string v);
  ClaimBuilder& phase(std::string v);
  // Both storage-provisioner annotations, as the cluster's volume controller sets them.
  ClaimBuilder& provisioner(std::string v);
  ClaimBuilder& selectedNode(std::string node);  // volume.kubernetes.io/selected-node
};

// A volume named `name`: 1Gi ReadWriteOnce, reclaim policy Delete.
class VolumeBuilder : public MetaBuilder<VolumeBuilder, kube::PersistentVolume> {
 public:
  explicit VolumeBuilder(std::string name);
  VolumeBuilder& capacity(std::string quantity);  // capacity["storage"]
  VolumeBuilder& accessModes(std::vector<std::string> v);
  VolumeBuilder& reclaimPolicy(std::string v);
  VolumeBuilder& storageClass(std::string v);
  VolumeBuilder& claimRef(const kube::PersistentVolumeClaim& claim);
  VolumeBuilder& claimRef(std::string ns, std::string name, std::string uid);
  VolumeBuilder& hostPath(std::string path);
  VolumeBuilder& nodeAffinity(std::string hostname);  // kubernetes.io/hostname In [hostname]
  VolumeBuilder& mountOptions(std::vector<std::string> v);
  VolumeBuilder& volumeMode(std::string v);
  VolumeBuilder& phase(std::string v);
  VolumeBuilder& provisionedBy(std::string provisioner);  // pv.kubernetes.io/provisioned-by
};

// A storage class named `name` served by `provisioner`.
class StorageClassBuilder : public MetaBuilder<StorageClassBuilder, kube::StorageClass> {
 public:
  StorageClassBuilder(std::string name, std::string provisioner);
  StorageClassBuilder& reclaimPolicy(std::string v);
  StorageClassBuilder& bindingMode(std::string v);  // volumeBindingMode
  StorageClassBuilder& parameter(std::string k, std::string v);
  StorageClassBuilder& mountOptions(std::vector<std::string> v);
};

// A node named `name` labelled kubernetes.io/hostname=<name>.
class NodeBuilder : public MetaBuilder<NodeBuilder, kube::Node> {
 public:
  explicit NodeBuilder(std::string name);
};

// A pod in `ns` named `name`, restartPolicy Never, no containers.
class PodBuilder : public MetaBuilder<PodBuilder, kube::Pod> {
 public:
  PodBuilder(std::string ns, std::string name);
  PodBuilder& nodeName(std::string v);
  PodBuilder& nodeSelector(std::string k, std::string v);
  PodBuilder& restartPolicy(std::string v);
  PodBuilder& container(std::string name, std::string image, std::vector<std::string> command);
  // A hostPath volume mounted at `mountPath` in every container added so far.
  PodBuilder& hostPathVolume(std::string name, std::string path, std::string mountPath);
  PodBuilder& phase(std::string v);
};

}  // namespace ds::testing
