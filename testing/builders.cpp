/*
 * Sets up the starting object of each test builder and implements its chained field edits. The
 * constructors write defaults straight into obj_, while the edits hand a lambda to set(), which
 * runs it on obj_ at once and returns the derived builder. That immediate call is why the lambdas
 * may capture parameters by reference and move out of them. Repeating an edit that assigns a field
 * or a list replaces the earlier value, whereas container() and hostPathVolume() append, so the
 * order of those two matters.
 */
#include "testing/builders.h"

namespace ds::testing {

ClaimBuilder::ClaimBuilder(std::string ns, std::string name) {
  // The uid is built while `name` still holds its text; it is moved away below. "data" gives
  // "uid-data" in whatever namespace, so two claims of the same name in different namespaces need
  // uid() to tell them apart.
  obj_.metadata.uid = "uid-" + name;
  obj_.metadata.namespace_ = std::move(ns);
  obj_.metadata.name = std::move(name);
  obj_.spec.accessModes = {"ReadWriteOnce"};
  obj_.spec.requests.set("storage", "1Gi");
}
ClaimBuilder& ClaimBuilder::storageClass(std::string v) {
  return set([&](auto& o) { o.spec.storageClassName = std::move(v); });
}
ClaimBuilder& ClaimBuilder::noStorageClass() {
  // Absent is not the same as storageClass(""): Kubernetes may fill in the default class for an
  // absent field, while an empty string asks for no class.
  return set([&](auto& o) { o.spec.storageClassName.reset(); });
}
ClaimBuilder& ClaimBuilder::accessModes(std::vector<std::string> v) {
  // Replaces the whole list, including the ReadWriteOnce from the constructor.
  return set([&](auto& o) { o.spec.accessModes = std::move(v); });
}
ClaimBuilder& ClaimBuilder::storage(std::string quantity) {
  return set([&](auto& o) { o.spec.requests.set("storage", std::move(quantity)); });
}
ClaimBuilder& ClaimBuilder::volumeMode(std::string v) {
  return set([&](auto& o) { o.spec.volumeMode = std::move(v); });
}
ClaimBuilder& ClaimBuilder::volumeName(std::string v) {
  return set([&](auto& o) { o.spec.volumeName = std::move(v); });
}
ClaimBuilder& ClaimBuilder::phase(std::string v) {
  return set([&](auto& o) { o.status.phase = std::move(v); });
}
ClaimBuilder& ClaimBuilder::provisioner(std::string v) {
  // The first call copies `v` and the second moves it; the other way round, the beta annotation
  // could receive a moved-from string.
  annotation("volume.beta.kubernetes.io/storage-provisioner", v);
  return annotation("volume.kubernetes.io/storage-provisioner", std::move(v));
}
ClaimBuilder& ClaimBuilder::selectedNode(std::string node) {
  return annotation("volume.kubernetes.io/selected-node", std::move(node));
}

VolumeBuilder::VolumeBuilder(std::string name) {
  // Unlike a claim, a volume gets no uid here; a test that compares uids has to call uid() itself.
  obj_.metadata.name = std::move(name);
  obj_.spec.capacity.set("storage", "1Gi");
  obj_.spec.accessModes = {"ReadWriteOnce"};
  obj_.spec.persistentVolumeReclaimPolicy = "Delete";
}
VolumeBuilder& VolumeBuilder::capacity(std::string quantity) {
  return set([&](auto& o) { o.spec.capacity.set("storage", std::move(quantity)); });
}
VolumeBuilder& VolumeBuilder::accessModes(std::vector<std::string> v) {
  return set([&](auto& o) { o.spec.accessModes = std::move(v); });
}
VolumeBuilder& VolumeBuilder::reclaimPolicy(std::string v) {
  return set([&](auto& o) { o.spec.persistentVolumeReclaimPolicy = std::move(v); });
}
VolumeBuilder& VolumeBuilder::storageClass(std::string v) {
  return set([&](auto& o) { o.spec.storageClassName = std::move(v); });
}
// Copies the claim's identity as it is now, uid and resourceVersion included. Later edits to the
// claim do not reach the volume, so set the claim's uid before passing it in.
VolumeBuilder& VolumeBuilder::claimRef(const kube::PersistentVolumeClaim& claim) {
  return set([&](auto& o) {
    o.spec.claimRef = kube::ObjectReference{std::string(claim.kind()),
                                            claim.metadata.namespace_,
                                            claim.metadata.name,
                                            claim.metadata.uid,
                                            std::string(claim.apiVersion()),
                                            claim.metadata.resourceVersion,
                                            {}};
  });
}
// For a claim that need not exist as an object. Kind and API version are fixed, and the
// resourceVersion stays empty, unlike in the overload above.
VolumeBuilder& VolumeBuilder::claimRef(std::string ns, std::string name, std::string uid) {
  return set([&](auto& o) {
    o.spec.claimRef = kube::ObjectReference{
        "PersistentVolumeClaim", std::move(ns), std::move(name), std::move(uid), "v1", {}, {}};
  });
}
VolumeBuilder& VolumeBuilder::hostPath(std::string path) {
  return set([&](auto& o) { o.spec.hostPath = kube::HostPathVolumeSource{std::move(path), {}}; });
}
VolumeBuilder& VolumeBuilder::nodeAffinity(std::string hostname) {
  return set([&](auto& o) {
    // One term with one requirement, replacing any earlier affinity. nodeAffinity("n1") matches a
    // node from NodeBuilder("n1"), whose hostname label has the same value.
    o.spec.nodeAffinity = kube::VolumeNodeAffinity{std::vector<kube::NodeSelectorTerm>{
        {{kube::NodeSelectorRequirement{"kubernetes.io/hostname", "In", {std::move(hostname)}}}}}};
  });
}
VolumeBuilder& VolumeBuilder::mountOptions(std::vector<std::string> v) {
  return set([&](auto& o) { o.spec.mountOptions = std::move(v); });
}
VolumeBuilder& VolumeBuilder::volumeMode(std::string v) {
  return set([&](auto& o) { o.spec.volumeMode = std::move(v); });
}
VolumeBuilder& VolumeBuilder::phase(std::string v) {
  return set([&](auto& o) { o.status.phase = std::move(v); });
}
VolumeBuilder& VolumeBuilder::provisionedBy(std::string provisioner) {
  return annotation("pv.kubernetes.io/provisioned-by", std::move(provisioner));
}

StorageClassBuilder::StorageClassBuilder(std::string name, std::string provisioner) {
  obj_.metadata.name = std::move(name);
  obj_.provisioner = std::move(provisioner);
}
StorageClassBuilder& StorageClassBuilder::reclaimPolicy(std::string v) {
  return set([&](auto& o) { o.reclaimPolicy = std::move(v); });
}
StorageClassBuilder& StorageClassBuilder::bindingMode(std::string v) {
  return set([&](auto& o) { o.volumeBindingMode = std::move(v); });
}
StorageClassBuilder& StorageClassBuilder::parameter(std::string k, std::string v) {
  return set([&](auto& o) { o.parameters.set(std::move(k), std::move(v)); });
}
StorageClassBuilder& StorageClassBuilder::mountOptions(std::vector<std::string> v) {
  return set([&](auto& o) { o.mountOptions = std::move(v); });
}

NodeBuilder::NodeBuilder(std::string name) {
  // The label needs its own copy of the name, so it is set before `name` is moved into the
  // metadata.
  obj_.metadata.labels.set("kubernetes.io/hostname", name);
  obj_.metadata.name = std::move(name);
}

PodBuilder::PodBuilder(std::string ns, std::string name) {
  obj_.metadata.namespace_ = std::move(ns);
  obj_.metadata.name = std::move(name);
  obj_.spec.restartPolicy = "Never";
}
PodBuilder& PodBuilder::nodeName(std::string v) {
  return set([&](auto& o) { o.spec.nodeName = std::move(v); });
}
PodBuilder& PodBuilder::nodeSelector(std::string k, std::string v) {
  return set([&](auto& o) { o.spec.nodeSelector.set(std::move(k), std::move(v)); });
}
PodBuilder& PodBuilder::restartPolicy(std::string v) {
  return set([&](auto& o) { o.spec.restartPolicy = std::move(v); });
}
PodBuilder& PodBuilder::container(std::string name, std::string image,
                                  std::vector<std::string> command) {
  return set([&](auto& o) {
    // The reference is good only until the list grows again, so it stays inside this lambda.
    kube::Container& c = o.spec.containers.emplace_back();
    c.name = std::move(name);
    c.image = std::move(image);
    c.command = std::move(command);
  });
}
PodBuilder& PodBuilder::hostPathVolume(std::string name, std::string path, std::string mountPath) {
  return set([&](auto& o) {
    // Mounts come first because `name` is copied into each one and then moved into the volume.
    // Only containers already present are mounted: container("a"), hostPathVolume(),
    // container("b") leaves "b" without the mount.
    for (kube::Container& c : o.spec.containers) c.volumeMounts.push_back({name, mountPath});
    o.spec.volumes.push_back(
        kube::PodVolume{std::move(name), kube::HostPathVolumeSource{std::move(path), {}}});
  });
}
PodBuilder& PodBuilder::phase(std::string v) {
  return set([&](auto& o) { o.status.phase = std::move(v); });
}

}  // namespace ds::testing
