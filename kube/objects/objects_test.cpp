/*
 * Checks the Kubernetes object model from JSON in to JSON out. Most tests decode literal text into
 * typed fields plus `raw`, a compact JSON rest of what no typed field holds, then require toJson()
 * to merge the two back into the input, often after editing a clone. Other tests feed wire text to
 * decodeObjectJson and decodeListJson, or go through the Resource table, to pin down error texts,
 * depth limits and list paging. The last tests cover formatting, object keys, timestamps, request
 * paths and the predicates on status errors. A wrong expectation here usually means that typed
 * fields and the rest no longer add up to what was sent.
 */
#include "kube/objects/objects.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "kube/objects/errors.h"
#include "kube/objects/objects_decode.h"
#include "kube/objects/resource.h"

namespace ds::kube {
namespace {

using std::chrono::system_clock;

// Throws on malformed text, so a typo in an expected literal ends the test with an exception
// instead of being compared as some other value.
Json parse(std::string_view s) { return Json::parse(s); }

// Reports a failed decode with EXPECT and returns null, because a gtest ASSERT cannot be used in a
// function that returns a value. Callers therefore need ASSERT_TRUE on the pointer before they
// read through it.
template <class T>
std::shared_ptr<T> decode(std::string_view text) {
  auto r = T::fromJson(parse(text), "");
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : nullptr;
}

// Mixes three sorts of content on purpose: typed fields, fields that land in the rest
// (ownerReferences, limits, selector, status.capacity) and managedFields, which is dropped. The
// edit test below depends on the same mix, so changing a value here means changing both tests.
constexpr std::string_view kClaim = R"({
  "kind": "PersistentVolumeClaim", "apiVersion": "v1",
  "metadata": {
    "name": "data", "namespace": "team-a", "uid": "u-1", "resourceVersion": "42",
    "creationTimestamp": "2025-12-14T12:00:00Z",
    "labels": {"app": "db"},
    "annotations": {"volume.kubernetes.io/storage-provisioner": "example.com/dirsmith",
                    "keep": "me"},
    "finalizers": ["kubernetes.io/pvc-protection"],
    "ownerReferences": [{"kind": "StatefulSet", "name": "db", "uid": "o-1"}],
    "managedFields": [{"manager": "kubectl", "operation": "Apply"}]
  },
  "spec": {
    "accessModes": ["ReadWriteOnce"],
    "resources": {"requests": {"storage": "1Gi"}, "limits": {"storage": "2Gi"}},
    "storageClassName": "local", "volumeMode": "Filesystem",
    "selector": {"matchLabels": {"tier": "fast"}}
  },
  "status": {"phase": "Pending", "capacity": {"storage": "1Gi"}}
})";

// Follows the three sorts of content in turn: typed values are read one by one, the rest is
// compared as a whole, and finally both are merged and compared with the input.
TEST(ObjectsTest, ClaimRoundTripKeepsUnknownFieldsAndDropsManagedFields) {
  auto c = decode<PersistentVolumeClaim>(kClaim);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->metadata.name, "data");
  EXPECT_EQ(c->metadata.namespace_, "team-a");
  EXPECT_EQ(c->metadata.uid, "u-1");
  EXPECT_EQ(c->metadata.resourceVersion, "42");
  EXPECT_EQ(c->metadata.creationTimestamp, "2025-12-14T12:00:00Z");
  // Whether annotations were sent is kept apart from the map itself; the edit test needs that to
  // tell an emptied map from one that was never there.
  EXPECT_TRUE(c->metadata.hasAnnotations);
  EXPECT_EQ(c->metadata.annotations.get("keep"), "me");
  EXPECT_EQ(c->metadata.labels.get("app"), "db");
  EXPECT_EQ(c->metadata.finalizers, std::vector<std::string>{"kubernetes.io/pvc-protection"});
  EXPECT_EQ(c->spec.accessModes, std::vector<std::string>{"ReadWriteOnce"});
  // Within `resources` the requests are typed and the limits are not, so one JSON object is split
  // between the struct and `raw`.
  EXPECT_EQ(c->spec.requests.get("storage"), "1Gi");
  EXPECT_EQ(c->spec.storageClassName, "local");
  EXPECT_EQ(c->spec.volumeMode, "Filesystem");
  EXPECT_EQ(c->status.phase, "Pending");

  // `raw` keeps only what no typed field holds, compactly; managedFields is gone for good.
  EXPECT_EQ(c->raw.view().find('\n'), std::string::npos);
  // Parsed before comparing, so the layout of the text does not matter. Typed keys must be gone
  // from it: `resources` keeps its 2Gi limit but not its 1Gi request, and kind, apiVersion and
  // labels do not appear. A key left in both places would let an old value return after an edit.
  EXPECT_EQ(Json::parse(c->raw.str()), parse(R"({
    "metadata": {"ownerReferences": [{"kind": "StatefulSet", "name": "db", "uid": "o-1"}]},
    "spec": {"resources": {"limits": {"storage": "2Gi"}},
             "selector": {"matchLabels": {"tier": "fast"}}},
    "status": {"capacity": {"storage": "1Gi"}}
  })"));

  Json want = parse(kClaim);
  // The single difference between what came in and what goes out.
  want["metadata"].erase("managedFields");
  EXPECT_EQ(c->toJson(), want);
}

// A volume whose fields are all typed keeps no rest at all (no shells like "status": {} either),
// while a record array with one untyped field keeps every element's place, so the field goes back
// into the right element.
TEST(ObjectsTest, RestKeepsNoEmptyShellsButKeepsArrayPositions) {
  // Reaches down to the node affinity requirements, so that nested records too must leave nothing
  // behind once their typed fields are taken out.
  constexpr std::string_view kTyped = R"({"kind": "PersistentVolume", "apiVersion": "v1",
    "metadata": {"name": "pv-1", "uid": "u", "annotations": {"a": "b"}},
    "spec": {"capacity": {"storage": "1Gi"}, "hostPath": {"path": "/d"},
      "nodeAffinity": {"required": {"nodeSelectorTerms": [{"matchExpressions": [
        {"key": "kubernetes.io/hostname", "operator": "In", "values": ["node-a"]}]}]}}},
    "status": {"phase": "Bound"}})";
  auto typed = decode<PersistentVolume>(kTyped);
  ASSERT_TRUE(typed);
  // No rest is an empty string, not "{}". Code that parses `raw` has to handle that case first, as
  // the wire test further down does.
  EXPECT_EQ(typed->raw, "");
  EXPECT_EQ(typed->toJson(), parse(kTyped));

  // Two terms, of which the second alone has an untyped member, matchFields.
  constexpr std::string_view kMixed = R"({"kind": "PersistentVolume", "apiVersion": "v1",
    "metadata": {"name": "pv-2"},
    "spec": {"nodeAffinity": {"required": {"nodeSelectorTerms": [
      {"matchExpressions": [{"key": "a", "operator": "Exists"}]},
      {"matchExpressions": [{"key": "b", "operator": "Exists"}],
       "matchFields": [{"key": "metadata.name", "operator": "In", "values": ["n"]}]}]}}},
    "status": {}})";
  auto mixed = decode<PersistentVolume>(kMixed);
  ASSERT_TRUE(mixed);
  // The first term has nothing left but still stands as {}, which keeps matchFields at index 1.
  // Without that placeholder it would sit at index 0 and be merged into the term for key "a".
  EXPECT_EQ(Json::parse(mixed->raw.str()), parse(R"({"spec": {"nodeAffinity": {"required": {
    "nodeSelectorTerms": [{}, {"matchFields": [{"key": "metadata.name", "operator": "In",
                                                 "values": ["n"]}]}]}}}})"));
  Json want = parse(kMixed);
  want.erase("status");  // sent empty, nothing typed in it
  EXPECT_EQ(mixed->toJson(), want);
}

TEST(ObjectsTest, EditedTypedFieldsReplaceTheirKeys) {
  auto c = decode<PersistentVolumeClaim>(kClaim);
  ASSERT_TRUE(c);
  // clone() hands back the base type; the cast is valid because the source is known to be a claim.
  auto edited = std::static_pointer_cast<PersistentVolumeClaim>(c->clone());
  edited->metadata.annotations.erase("keep");
  edited->metadata.labels.clear();
  edited->metadata.finalizers.clear();
  edited->spec.requests.clear();
  edited->spec.storageClassName.reset();
  edited->spec.volumeName = "pvc-u-1";
  edited->status.phase.clear();

  Json j = edited->toJson();
  EXPECT_EQ(j["metadata"]["annotations"],
            parse(R"({"volume.kubernetes.io/storage-provisioner": "example.com/dirsmith"})"));
  EXPECT_FALSE(j["metadata"].contains("labels"));
  EXPECT_FALSE(j["metadata"].contains("finalizers"));
  // Clearing the requests takes away just that key. `resources` itself stays because the rest
  // still has limits in it.
  EXPECT_EQ(j["spec"]["resources"], parse(R"({"limits": {"storage": "2Gi"}})"));
  EXPECT_FALSE(j["spec"].contains("storageClassName"));
  EXPECT_EQ(j["spec"]["volumeName"], "pvc-u-1");
  // An empty phase is left out, while capacity comes back from the rest.
  EXPECT_EQ(j["status"], parse(R"({"capacity": {"storage": "1Gi"}})"));
  // Unknown fields survive the edit.
  EXPECT_EQ(j["spec"]["selector"]["matchLabels"]["tier"], "fast");
  EXPECT_EQ(j["metadata"]["ownerReferences"][0]["name"], "db");

  // The clone is deep: the original still has what the clone lost.
  EXPECT_TRUE(c->metadata.annotations.contains("keep"));
  // The original is serialised after the clone was edited, which would show a rest or a field
  // shared between the two.
  EXPECT_EQ(c->toJson()["spec"]["storageClassName"], "local");

  // An annotation map the server sent stays a map when emptied; one never sent is not invented.
  edited->metadata.annotations.clear();
  // Clearing the map does not touch hasAnnotations, so {} is written. Labels have no such
  // treatment: emptied above, their key disappeared.
  EXPECT_EQ(edited->toJson()["metadata"]["annotations"], Json::object());
  // Built in code rather than decoded, so there is no rest. Spec and status, with nothing set,
  // must be left out altogether instead of appearing as empty objects.
  PersistentVolumeClaim local;
  local.metadata.name = "x";
  EXPECT_EQ(local.toJson(), parse(R"({"kind": "PersistentVolumeClaim", "apiVersion": "v1",
                                      "metadata": {"name": "x"}})"));
}

TEST(ObjectsTest, ListItemsWithoutKindGetKindFromType) {
  // The input has neither kind nor apiVersion, so both must come from the C++ type on output.
  auto sc = decode<StorageClass>(R"({"metadata": {"name": "local"}, "provisioner": "p",
                                     "reclaimPolicy": "Delete", "allowVolumeExpansion": true})");
  ASSERT_TRUE(sc);
  Json j = sc->toJson();
  EXPECT_EQ(j["kind"], "StorageClass");
  // For a kind outside the core group the value carries the group as well as the version.
  EXPECT_EQ(j["apiVersion"], "storage.k8s.io/v1");
  EXPECT_EQ(j["allowVolumeExpansion"], true);
  EXPECT_EQ(sc->reclaimPolicy, "Delete");
  // An absent optional stays unset instead of turning into an empty string; the two are written
  // differently.
  EXPECT_FALSE(sc->volumeBindingMode.has_value());
}

TEST(ObjectsTest, VolumeRoundTripAndEdits) {
  // Everything a volume commonly carries, with matchFields placed beside a typed matchExpressions
  // so that typed and untyped data share one array element.
  constexpr std::string_view text = R"({
    "kind": "PersistentVolume", "apiVersion": "v1",
    "metadata": {"name": "pvc-u-1", "annotations": {"pv.kubernetes.io/provisioned-by": "p"}},
    "spec": {
      "capacity": {"storage": "1Gi"}, "accessModes": ["ReadWriteOnce"],
      "persistentVolumeReclaimPolicy": "Delete", "storageClassName": "local",
      "claimRef": {"kind": "PersistentVolumeClaim", "namespace": "team-a", "name": "data",
                   "uid": "u-1", "apiVersion": "v1", "resourceVersion": "42"},
      "hostPath": {"path": "/var/lib/dirsmith/x", "type": "DirectoryOrCreate"},
      "nodeAffinity": {"required": {"nodeSelectorTerms": [{
          "matchExpressions": [{"key": "kubernetes.io/hostname", "operator": "In",
                                "values": ["node-a"]}],
          "matchFields": [{"key": "metadata.name", "operator": "In", "values": ["node-a"]}]}]}},
      "mountOptions": ["noatime"], "volumeMode": "Filesystem"
    },
    "status": {"phase": "Bound"}
  })";
  auto v = decode<PersistentVolume>(text);
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->spec.claimRef);
  EXPECT_EQ(v->spec.claimRef->uid, "u-1");
  ASSERT_TRUE(v->spec.hostPath);
  EXPECT_EQ(v->spec.hostPath->type, "DirectoryOrCreate");
  // Both levels are optional and the right side reads through the left, so this order of the two
  // checks is required before `required` is dereferenced below.
  ASSERT_TRUE(v->spec.nodeAffinity && v->spec.nodeAffinity->required);
  const auto& terms = *v->spec.nodeAffinity->required;
  ASSERT_EQ(terms.size(), 1u);
  ASSERT_EQ(terms[0].matchExpressions.size(), 1u);
  EXPECT_EQ(terms[0].matchExpressions[0].operator_, "In");
  EXPECT_EQ(terms[0].matchExpressions[0].values, std::vector<std::string>{"node-a"});
  EXPECT_EQ(v->toJson(), parse(text));

  // The edits that follow cover four shapes: a whole optional record, an optional inside a record,
  // a value deep in nested arrays, and a list.
  auto e = std::static_pointer_cast<PersistentVolume>(v->clone());
  e->spec.claimRef.reset();
  // Drops the type alone; the path in the same record must survive.
  e->spec.hostPath->type.reset();
  (*e->spec.nodeAffinity->required)[0].matchExpressions[0].values = {"node-b"};
  e->spec.mountOptions.clear();
  Json j = e->toJson();
  EXPECT_FALSE(j["spec"].contains("claimRef"));
  EXPECT_EQ(j["spec"]["hostPath"], parse(R"({"path": "/var/lib/dirsmith/x"})"));
  // The edited term must show the new "node-b" value and still get matchFields from the rest,
  // which finds the term by its unchanged index 0.
  const Json& term = j["spec"]["nodeAffinity"]["required"]["nodeSelectorTerms"][0];
  EXPECT_EQ(term["matchExpressions"][0]["values"], parse(R"(["node-b"])"));
  EXPECT_EQ(term["matchFields"][0]["key"], "metadata.name");  // unmodelled, kept
  EXPECT_FALSE(j["spec"].contains("mountOptions"));
}

// With no decoded input behind it, the output is made from the typed fields alone, so each unset
// one has to be left out: no status, no `type` under hostPath, no empty lists.
TEST(ObjectsTest, LocallyBuiltVolumeOmitsEmptyFields) {
  PersistentVolume v;
  v.metadata.name = "pvc-1";
  v.spec.capacity.set("storage", "1Gi");
  v.spec.hostPath = HostPathVolumeSource{"/data", std::nullopt};
  // Each emplace() creates one optional level and returns a reference to it, so the chain builds
  // affinity, then the list of terms, then appends a term holding one "In" requirement.
  v.spec.nodeAffinity.emplace().required.emplace().push_back(
      NodeSelectorTerm{{NodeSelectorRequirement{"kubernetes.io/hostname", "In", {"n1"}}}});
  EXPECT_EQ(v.toJson(), parse(R"({
    "kind": "PersistentVolume", "apiVersion": "v1", "metadata": {"name": "pvc-1"},
    "spec": {"capacity": {"storage": "1Gi"}, "hostPath": {"path": "/data"},
             "nodeAffinity": {"required": {"nodeSelectorTerms": [{"matchExpressions": [
                {"key": "kubernetes.io/hostname", "operator": "In", "values": ["n1"]}]}]}}}
  })"));
}

// Containers, volumes and mounts have names, and the rest is matched to them by name. Tolerations,
// tested later, show what happens to a list whose elements are matched by position.
TEST(ObjectsTest, PodListsMergeByNameAndKeepUnknownFields) {
  constexpr std::string_view text = R"({
    "metadata": {"name": "helper", "namespace": "kube-system"},
    "spec": {
      "restartPolicy": "Never", "nodeName": "node-a",
      "nodeSelector": {"kubernetes.io/hostname": "node-a"},
      "containers": [{"name": "main", "image": "busybox:1.34.1", "command": ["sh", "-c", "true"],
                      "imagePullPolicy": "IfNotPresent",
                      "volumeMounts": [{"name": "data", "mountPath": "/data"},
                                       {"name": "token", "mountPath": "/var/run/secrets",
                                        "readOnly": true}],
                      "securityContext": {"runAsUser": 0, "privileged": false},
                      "resources": {"limits": {"memory": "64Mi"}}}],
      "volumes": [{"name": "data", "hostPath": {"path": "/var/lib/dirsmith"}},
                  {"name": "token", "projected": {"sources": []}}]
    },
    "status": {"phase": "Running", "podIP": "10.0.0.1"}
  })";
  auto p = decode<Pod>(text);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->spec.containers.size(), 1u);
  const Container& c = p->spec.containers[0];
  // Comparing an optional with 0 also proves that it is set, since an empty optional is not equal
  // to 0. Root is a real value here and must not be read as "absent".
  EXPECT_EQ(c.runAsUser, 0);
  EXPECT_EQ(c.volumeMounts.size(), 2u);
  EXPECT_EQ(c.resources.limits.get("memory"), "64Mi");
  ASSERT_EQ(p->spec.volumes.size(), 2u);
  // The "token" volume has a projected source, which no typed field holds, so it shows as a volume
  // with a name and no hostPath.
  EXPECT_FALSE(p->spec.volumes[1].hostPath);
  Json want = parse(text);
  // The text leaves these two out, as list items do, and toJson() adds them.
  want["kind"] = "Pod";
  want["apiVersion"] = "v1";
  EXPECT_EQ(p->toJson(), want);

  auto e = std::static_pointer_cast<Pod>(p->clone());
  // Reordered and shortened lists still pick up their own old elements.
  std::swap(e->spec.volumes[0], e->spec.volumes[1]);
  // After the swap, index 1 is "data", which is left with nothing but its name. The projected
  // source was recorded for "token" at index 1 and must now follow it to index 0; matching by
  // position would give it to "data".
  e->spec.volumes[1].hostPath.reset();
  // Removing the "data" mount moves "token" from index 1 to index 0, and it must still come out
  // complete.
  e->spec.containers[0].volumeMounts.erase(e->spec.containers[0].volumeMounts.begin());
  // Unsetting the value removes the key, but `privileged` in the same securityContext has to stay.
  e->spec.containers[0].runAsUser.reset();
  e->status.phase = "Succeeded";
  Json j = e->toJson();
  EXPECT_EQ(j["spec"]["volumes"], parse(R"([{"name": "token", "projected": {"sources": []}},
                                            {"name": "data"}])"));
  EXPECT_EQ(j["spec"]["containers"][0]["volumeMounts"],
            parse(R"([{"name": "token", "mountPath": "/var/run/secrets", "readOnly": true}])"));
  EXPECT_EQ(j["spec"]["containers"][0]["securityContext"], parse(R"({"privileged": false})"));
  EXPECT_EQ(j["spec"]["containers"][0]["imagePullPolicy"], "IfNotPresent");
  // The changed phase replaces the old one while podIP, which the edit did not touch, is kept.
  EXPECT_EQ(j["status"], parse(R"({"phase": "Succeeded", "podIP": "10.0.0.1"})"));
}

// What helper pods on strict clusters read and write: container waiting states, pull secrets and
// an SELinux type, decoded where they are and written back without touching their neighbours.
TEST(ObjectsTest, PodWaitingStatesPullSecretsAndSeLinuxType) {
  // Two container states are needed: one waiting, whose reason and message are lifted into typed
  // fields, and one running, which has neither.
  constexpr std::string_view text = R"({
    "metadata": {"name": "helper", "namespace": "dirsmith"},
    "spec": {
      "imagePullSecrets": [{"name": "regcred"}, {"name": "mirror"}],
      "containers": [{"name": "busybox", "image": "registry.example/busybox:1.36",
                      "securityContext": {"runAsUser": 0,
                                          "seLinuxOptions": {"type": "spc_t", "level": "s0"}}}]
    },
    "status": {"phase": "Pending", "containerStatuses": [
      {"name": "busybox", "ready": false, "restartCount": 0,
       "state": {"waiting": {"reason": "ImagePullBackOff", "message": "Back-off pulling image"}}},
      {"name": "sidecar", "state": {"running": {"startedAt": "2026-12-14T12:00:00Z"}}}]}
  })";
  auto p = decode<Pod>(text);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->spec.imagePullSecrets.size(), 2u);
  EXPECT_EQ(p->spec.imagePullSecrets[1].name, "mirror");
  // The type is read from two levels down, securityContext.seLinuxOptions.type, into one field of
  // the container. `level` beside it remains untyped.
  EXPECT_EQ(p->spec.containers[0].seLinuxType, std::optional<std::string>("spc_t"));
  ASSERT_EQ(p->status.containerStatuses.size(), 2u);
  EXPECT_EQ(p->status.containerStatuses[0].name, "busybox");
  EXPECT_EQ(p->status.containerStatuses[0].waitingReason, "ImagePullBackOff");
  EXPECT_EQ(p->status.containerStatuses[0].waitingMessage, "Back-off pulling image");
  // No `waiting` object means an empty reason, so callers can test the string without looking at
  // the state.
  EXPECT_EQ(p->status.containerStatuses[1].waitingReason, "");
  Json want = parse(text);
  want["kind"] = "Pod";
  want["apiVersion"] = "v1";
  // Flattening must be undone exactly: reason and message return to state.waiting, and the running
  // state with its startedAt is not disturbed.
  EXPECT_EQ(p->toJson(), want);

  auto e = std::static_pointer_cast<Pod>(p->clone());
  // With the type gone, seLinuxOptions still appears because `level` is left in it, and runAsUser
  // 0 stays as sent.
  e->spec.containers[0].seLinuxType.reset();
  e->spec.imagePullSecrets.clear();
  Json j = e->toJson();
  EXPECT_EQ(j["spec"]["containers"][0]["securityContext"],
            parse(R"({"runAsUser": 0, "seLinuxOptions": {"level": "s0"}})"));
  EXPECT_FALSE(j["spec"].contains("imagePullSecrets"));

  // A new pod gets exactly what is set.
  Pod fresh;
  Container c;
  c.name = "busybox";
  c.seLinuxType = "spc_t";
  fresh.spec.containers.push_back(c);
  fresh.spec.imagePullSecrets.push_back({"regcred"});
  Json f = fresh.toJson();
  // The unset runAsUser must not show up as 0, which would ask for root in a pod that never
  // mentioned a user.
  EXPECT_EQ(f["spec"]["containers"][0]["securityContext"],
            parse(R"({"seLinuxOptions": {"type": "spc_t"}})"));
  EXPECT_EQ(f["spec"]["imagePullSecrets"], parse(R"([{"name": "regcred"}])"));
}

// Sets two policies side by side. Node taints that fail to decode are noted in taintsError and the
// node is still returned; a pod toleration that fails makes the whole decode fail.
TEST(ObjectsTest, TaintsTolerationsAndPodConditions) {
  constexpr std::string_view nodeText = R"({"kind": "Node", "apiVersion": "v1",
    "metadata": {"name": "gpu-1"},
    "spec": {"podCIDR": "10.0.0.0/24", "taints": [
      {"key": "dedicated", "value": "gpu", "effect": "NoSchedule"},
      {"key": "node.kubernetes.io/unreachable", "effect": "NoExecute",
       "timeAdded": "2025-12-14T12:00:00Z"}]}})";
  auto node = decode<Node>(nodeText);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->taintsError, "");
  ASSERT_EQ(node->spec.taints.size(), 2u);
  EXPECT_EQ(node->spec.taints[0].value, "gpu");
  EXPECT_EQ(node->spec.taints[1].key, "node.kubernetes.io/unreachable");
  EXPECT_EQ(node->spec.taints[1].effect, "NoExecute");
  // The second taint's timeAdded has to return to the second element and not to the first.
  EXPECT_EQ(node->toJson(), parse(nodeText));

  // Taints that do not decode leave the node usable, with the reason and the field kept as sent.
  for (std::string_view text : {
           R"({"kind": "Node", "apiVersion": "v1", "metadata": {"name": "n"},
               "spec": {"taints": "dedicated=gpu:NoSchedule"}})",
           R"({"kind": "Node", "apiVersion": "v1", "metadata": {"name": "n"},
               "spec": {"taints": [{"key": "a", "effect": "NoSchedule"}, {"key": 7}]}})",
           R"({"kind": "Node", "apiVersion": "v1", "metadata": {"name": "n"}, "spec": []})",
       }) {
    // The three texts put the fault at different depths: a string where the list belongs, a bad
    // element after a good one, and a spec that is itself an array. Each must still give a named
    // node.
    auto odd = decode<Node>(text);
    ASSERT_TRUE(odd) << text;
    EXPECT_EQ(odd->metadata.name, "n");
    EXPECT_NE(odd->taintsError.find("decoding Node: spec"), std::string::npos) << odd->taintsError;
    // Taints are taken as a whole or not at all. In the second text the well-formed taint "a" is
    // discarded along with the {"key": 7} that follows it.
    EXPECT_TRUE(odd->spec.taints.empty());
    // The faulty value is written back just as it came, so saving such a node does not alter its
    // taints.
    EXPECT_EQ(odd->toJson(), parse(text));
  }

  constexpr std::string_view podText = R"({"kind": "Pod", "apiVersion": "v1",
    "metadata": {"name": "p", "namespace": "ns"},
    "spec": {"tolerations": [
      {"key": "dedicated", "operator": "Equal", "value": "gpu", "effect": "NoSchedule"},
      {"key": "node.kubernetes.io/not-ready", "operator": "Exists", "effect": "NoExecute",
       "tolerationSeconds": 300}]},
    "status": {"phase": "Pending", "conditions": [
      {"type": "PodScheduled", "status": "False", "reason": "Unschedulable",
       "message": "0/1 nodes are available", "lastProbeTime": null,
       "lastTransitionTime": "2025-12-14T12:00:00Z"}]}})";
  auto pod = decode<Pod>(podText);
  ASSERT_TRUE(pod);
  ASSERT_EQ(pod->spec.tolerations.size(), 2u);
  EXPECT_EQ(pod->spec.tolerations[1].operator_, "Exists");
  ASSERT_EQ(pod->status.conditions.size(), 1u);
  EXPECT_EQ(pod->status.conditions[0].reason, "Unschedulable");
  EXPECT_EQ(pod->status.conditions[0].message, "0/1 nodes are available");
  // lastProbeTime is null in the input and must return as null, unlike the null firstTimestamp of
  // an event further down, which is typed and gets omitted.
  EXPECT_EQ(pod->toJson(), parse(podText));
  auto edited = std::static_pointer_cast<Pod>(pod->clone());
  // The not-ready toleration moves from index 1 to index 0. Its 300 seconds were recorded at index
  // 1, and index 0 of the rest belongs to the erased entry and has nothing to add.
  edited->spec.tolerations.erase(edited->spec.tolerations.begin());
  edited->status.conditions.clear();
  Json j = edited->toJson();
  // The remaining toleration keeps its untyped tolerationSeconds only when it stays in place.
  EXPECT_EQ(j["spec"]["tolerations"], parse(R"([{"key": "node.kubernetes.io/not-ready",
    "operator": "Exists", "effect": "NoExecute"}])"));
  // An emptied list removes the key even though the rest still has leftovers, such as
  // lastProbeTime, for the old elements. Otherwise a condition with no type would be sent.
  EXPECT_FALSE(j["status"].contains("conditions"));

  // The strict side of the comparison: there is no object to use, and the message gives the path
  // down to the element's index and key.
  auto bad = Pod::fromJson(parse(R"({"spec": {"tolerations": [{"key": 1}]}})"), "");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("spec.tolerations[0].key: expected string"),
            std::string::npos);
}

TEST(ObjectsTest, EventFields) {
  auto ev = decode<Event>(R"({
    "metadata": {"name": "data.1881132a066f4d15", "namespace": "team-a"},
    "involvedObject": {"kind": "PersistentVolumeClaim", "namespace": "team-a", "name": "data",
                       "uid": "u-1", "apiVersion": "v1", "resourceVersion": "42"},
    "reason": "Provisioning", "message": "External provisioner is provisioning volume",
    "source": {"component": "dirsmith"}, "firstTimestamp": "2025-12-14T12:00:00Z",
    "lastTimestamp": null, "count": 1, "type": "Normal", "eventTime": null
  })");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->involvedObject.uid, "u-1");
  EXPECT_EQ(ev->source.component, "dirsmith");
  // A null timestamp reads as an empty string, the same as one that is absent.
  EXPECT_EQ(ev->lastTimestamp, "");
  EXPECT_EQ(ev->count, 1);
  auto e = std::static_pointer_cast<Event>(ev->clone());
  // Zero counts as "not set" for this field, so the key is dropped, in contrast to runAsUser,
  // where 0 is kept.
  e->count = 0;
  // A typed value must replace the null that was sent under the same key.
  e->lastTimestamp = "2025-12-14T12:01:00Z";
  Json j = e->toJson();
  EXPECT_FALSE(j.contains("count"));
  EXPECT_EQ(j["lastTimestamp"], "2025-12-14T12:01:00Z");
  EXPECT_EQ(j["source"], parse(R"({"component": "dirsmith"})"));
}

// Goes through the decode function of each Resource entry, which returns the base type, so these
// comparisons rely on toJson() and clone() picking the right kind by themselves.
TEST(ObjectsTest, EveryKindRoundTripsExactly) {
  struct Case {
    // Points at the table entries themselves, which lets the loop below recognise the event row by
    // address.
    const Resource* res;
    std::string_view json;  // with kind and apiVersion, without managedFields
  };
  // The rows hold values that are easily lost as "empty": annotations {}, allowVolumeExpansion
  // false, subsets [], and an annotation whose text is itself JSON with escaped quotes. These have
  // to survive unchanged.
  const Case cases[] = {
      {&kStorageClasses, R"({"kind": "StorageClass", "apiVersion": "storage.k8s.io/v1",
         "metadata": {"name": "local", "annotations": {}}, "provisioner": "example.com/dirsmith",
         "reclaimPolicy": "Retain", "volumeBindingMode": "WaitForFirstConsumer",
         "parameters": {"a": "b"}, "mountOptions": ["noatime"], "allowVolumeExpansion": false})"},
      {&kNodes, R"({"kind": "Node", "apiVersion": "v1",
         "metadata": {"name": "node-a", "labels": {"kubernetes.io/hostname": "node-a"}},
         "spec": {"podCIDR": "10.0.0.0/24"}, "status": {"capacity": {"cpu": "4"}}})"},
      {&kEndpoints, R"({"kind": "Endpoints", "apiVersion": "v1",
         "metadata": {"name": "lock", "namespace": "kube-system", "uid": "u", "resourceVersion": "7",
           "annotations": {"control-plane.alpha.kubernetes.io/leader": "{\"holderIdentity\":\"a\"}"}},
         "subsets": []})"},
      {&kEvents, R"({"kind": "Event", "apiVersion": "v1",
         "metadata": {"name": "data.1", "namespace": "team-a"},
         "involvedObject": {"kind": "PersistentVolumeClaim", "name": "data", "fieldPath": ""},
         "reason": "ProvisioningFailed", "message": "failed", "source": {},
         "firstTimestamp": null, "lastTimestamp": "2025-12-14T12:00:00Z", "count": 2,
         "type": "Warning", "eventTime": null, "reportingComponent": ""})"},
  };
  for (const Case& c : cases) {
    auto o = c.res->decode(parse(c.json), "");
    ASSERT_TRUE(o.ok()) << o.error().message();
    Json want = parse(c.json);
    // Empty strings and nulls in typed fields are omitted, as the server omits them, and so is a
    // record of typed fields that was sent empty.
    if (c.res == &kEvents) {
      // Typed and empty, so it goes. The equally empty reportingComponent and the null eventTime
      // are not erased here and so are expected back.
      want["involvedObject"].erase("fieldPath");
      want.erase("firstTimestamp");
      want.erase("source");
    }
    EXPECT_EQ((*o)->toJson(), want) << c.res->kind;
    // The clone must carry the rest along with the typed fields, or the untyped keys would be
    // missing from its output.
    EXPECT_EQ((*o)->clone()->toJson(), want) << c.res->kind;
  }
}

// A message gives the path from the root to the faulty value, with indexes for array elements,
// then the wanted and the found type. Operators see these texts, so they are pinned literally.
TEST(ObjectsTest, DecodingErrorsNameTheField) {
  struct Case {
    const Resource* res;
    std::string_view json;
    std::string_view wantText;
  };
  // Some rows sit on an edge: 1.5 is a number but no int64, 4294967296 is 2^32 and beyond the
  // int32 maximum of 2147483647, and in `[{"name": "a"}, 5]` the good first element must not keep
  // the error from naming index 1.
  const Case cases[] = {
      {&kPersistentVolumeClaims, R"([1, 2])", "decoding PersistentVolumeClaim: expected object"},
      {&kPersistentVolumeClaims, R"({"metadata": []})", "metadata: expected object, got array"},
      {&kPersistentVolumeClaims, R"({"metadata": {"name": 7}})",
       "metadata.name: expected string, got number"},
      {&kNodes, R"({"metadata": {"labels": {"a": 1}}})",
       "metadata.labels.a: expected string, got number"},
      {&kPersistentVolumeClaims, R"({"spec": {"accessModes": "ReadWriteOnce"}})",
       "spec.accessModes: expected array, got string"},
      {&kPersistentVolumeClaims, R"({"spec": {"resources": {"requests": {"storage": 1}}}})",
       "spec.resources.requests.storage: expected string, got number"},
      {&kPersistentVolumes, R"({"spec": {"claimRef": "data"}})",
       "spec.claimRef: expected object, got string"},
      {&kPersistentVolumes,
       R"({"spec": {"nodeAffinity": {"required": {"nodeSelectorTerms": [
            {"matchExpressions": [{"key": "k", "values": [1]}]}]}}}})",
       "spec.nodeAffinity.required.nodeSelectorTerms[0].matchExpressions[0].values[0]: "
       "expected string, got number"},
      {&kPods, R"({"spec": {"containers": [{"name": "a"}, 5]}})",
       "spec.containers[1]: expected object, got number"},
      {&kPods, R"({"spec": {"containers": [{"securityContext": {"runAsUser": 1.5}}]}})",
       "spec.containers[0].securityContext.runAsUser: expected int64, got number"},
      {&kEvents, R"({"count": 4294967296})", "count: expected int32, got number"},
      {&kEvents, R"({"count": "3"})", "count: expected int32, got string"},
      {&kStorageClasses, R"({"provisioner": true})", "provisioner: expected string, got boolean"},
      {&kEndpoints, R"({"metadata": {"annotations": []}})",
       "metadata.annotations: expected object, got array"},
  };
  for (const Case& c : cases) {
    auto r = c.res->decode(parse(c.json), "");
    ASSERT_FALSE(r.ok()) << c.json;
    // Looks for a substring because a message opens with "decoding <kind>: " before the path, as
    // the first row shows.
    EXPECT_NE(r.error().message().find(c.wantText), std::string::npos)
        << r.error().message() << " wanted " << c.wantText;
  }
}

TEST(ObjectsTest, NullAndAbsentFieldsAreEmpty) {
  auto c = decode<PersistentVolumeClaim>(
      R"({"metadata": {"name": "x", "annotations": null, "deletionTimestamp": null},
          "spec": {"storageClassName": null}})");
  ASSERT_TRUE(c);
  // Null counts as "not sent", whereas an empty object counts as sent. Writing {} here would add a
  // field that the other side never had.
  EXPECT_FALSE(c->metadata.hasAnnotations);
  EXPECT_FALSE(c->metadata.deletionTimestamp);
  EXPECT_FALSE(c->spec.storageClassName);
  auto empty = decode<PersistentVolumeClaim>(R"({"spec": {"storageClassName": ""}})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->spec.storageClassName, "");  // "no class" differs from "not set"
  // An empty class name is written out, while an empty plain string such as the phase is omitted;
  // being optional, this field can tell the two apart.
  EXPECT_EQ(empty->toJson()["spec"]["storageClassName"], "");
}

// Wire text that is not a sound object is an error, never a crash, an exception or a deep
// recursion; what the rest keeps is always valid JSON.
TEST(ObjectsTest, WireDecodingIsTotal) {
  // One hundred thousand open brackets would exhaust the stack of a decoder that recursed once per
  // level, so the depth has to be refused with an error.
  const std::string deep = R"({"metadata": {"name": "x"}, "spec": {"x": )" +
                           std::string(100000, '[') + std::string(100000, ']') + "}}";
  // Equally deep, but under managedFields, whose value is skipped, so this one must decode.
  const std::string deepManaged = R"({"metadata": {"managedFields": )" +
                                  std::string(100000, '[') + std::string(100000, ']') + "}}";
  // Owns its text, because the deep inputs are built at run time.
  struct Case {
    std::string text;
    std::string_view wantText;  // empty: decodes
  };
  const Case cases[] = {
      {deep, "nested deeper than"},
      {R"({"metadata": {"name": "x"})", "JSON"},
      {R"({"metadata": {"name": "x"}} {})", "trailing content"},
      {"{\"metadata\": {\"name\": \"\xff\"}}", "not valid JSON"},
      {R"({"metadata": {"name": "x"}, "spec": {"a": [1, 2}})", "JSON"},
      {R"({"metadata": {"name": "x"}, "spec": {"a": tru}})", "JSON"},
      {R"({"metadata": {"name": "x"}, "spec": {"a": 1.2.3}})", "JSON"},
      {R"({"kind": "Node", "metadata": {"name": "x"}})", "unexpected object kind"},
      {R"({"kind": "PersistentVolumeClaimX", "metadata": {"name": "x"}})", "unexpected object kind"},
      {R"({"kind": "PersistentVolumeClaim ", "metadata": {"name": "x"}})", "unexpected object kind"},
      {R"({"kind": "PersistentVolumeCl\u0061im", "metadata": {"name": "x"}})", ""},
      {"", "not valid JSON"},
      {"[]", "expected object, got array"},
      // Dropped without being looked at, however deep.
      {deepManaged, ""},
      {R"({"kind": null, "metadata": {"name": "x"}, "spec": {"a\u0062": "\u00e9\n"}})", ""},
  };
  for (const Case& c : cases) {
    auto o = decodeObjectJson("PersistentVolumeClaim", c.text);
    if (c.wantText.empty()) {
      ASSERT_TRUE(o.ok()) << o.error().message();
      // An empty rest is not itself JSON, so "{}" stands in for it. Json::parse throws on bad
      // text, which makes "does not throw" the test for a well-formed rest.
      EXPECT_NO_THROW((void)Json::parse((*o)->raw.empty() ? std::string("{}") : (*o)->raw.str()))
          << (*o)->raw;
      continue;
    }
    // The deep text is over 200,000 bytes long; the cut keeps a failure readable.
    ASSERT_FALSE(o.ok()) << c.text.substr(0, 80);
    EXPECT_NE(o.error().message().find(c.wantText), std::string::npos) << o.error().message();
  }
  auto escaped = decodeObjectJson(
      "PersistentVolumeClaim", R"({"metadata": {"name": "x"}, "spec": {"a\u0062": "\u00e9\n"}})");
  ASSERT_TRUE(escaped.ok());
  EXPECT_EQ((*escaped)->toJson()["spec"]["ab"], "\u00e9\n");
  // A typed member's key written with escapes is still that member.
  auto escapedKey = decodeObjectJson(
      "PersistentVolumeClaim",
      R"({"metadata": {"na\u006de": "x", "namespac\u0065": "ns"}, "spec": {"volumeNam\u0065": "v"}})");
  ASSERT_TRUE(escapedKey.ok()) << escapedKey.error().message();
  // Two dereferences, one for the result and one for the shared pointer it holds; the cast matches
  // the kind asked for above.
  const auto& claim = static_cast<const PersistentVolumeClaim&>(**escapedKey);
  EXPECT_EQ(claim.metadata.name, "x");
  EXPECT_EQ(claim.metadata.namespace_, "ns");
  EXPECT_EQ(claim.spec.volumeName, "v");
  // If escaped keys were compared without decoding them, they would be filed here as unknown. An
  // empty rest shows that they were not.
  EXPECT_TRUE(claim.raw.empty()) << claim.raw;

  struct ListCase {
    std::string_view text;
    std::string_view wantText;
  };
  // The first rows break the list's own envelope, the last two an item. The last one has no list
  // metadata at all and must still get as far as the item's name.
  const ListCase lists[] = {
      {R"({"metadata": {"resourceVersion": 5}, "items": []})", "metadata.resourceVersion is not a string"},
      {R"({"metadata": {"continue": 5}, "items": []})", "metadata.continue is not a string"},
      {R"({"metadata": {}, "items": {}})", "items is not an array"},
      {R"({"metadata": {}, "items": [1]})", "not a JSON object"},
      {R"({"items": [{"metadata": {"name": 1}}]})", "metadata.name: expected string"},
  };
  for (const ListCase& c : lists) {
    auto l = decodeListJson("PersistentVolumeClaim", c.text);
    ASSERT_FALSE(l.ok()) << c.text;
    EXPECT_NE(l.error().message().find(c.wantText), std::string::npos) << l.error().message();
  }
  // The list's own kind ends in "List" and is accepted. The second item is an empty object, which
  // decodes to a claim without a name and still takes its place among the items.
  auto l = decodeListJson("PersistentVolumeClaim",
                          R"({"kind": "PersistentVolumeClaimList", "metadata": {"resourceVersion":
                              "9", "continue": "c"}, "items": [{"metadata": {"name": "a"}}, {}]})");
  ASSERT_TRUE(l.ok()) << l.error().message();
  EXPECT_EQ(l->resourceVersion, "9");
  EXPECT_EQ(l->continueToken, "c");
  ASSERT_EQ(l->items.size(), 2u);
  EXPECT_EQ(l->items[0]->metadata.name, "a");
}

// List pages past the size a thread's own parser keeps share one large parser, which is given
// back after the last page of a list and made again for the next list; a page that fails leaves
// it sound for the pages after it.
TEST(ObjectsTest, LargeListPagesDecodeInAnySequence) {
  // Builds one page of `count` claims numbered from `first`, so that an item's name and volume
  // name can be worked out from its index. The untyped 200-byte note gives each item bulk.
  auto page = [](int first, int count, std::string_view continueToken) {
    // A non-empty continue token announces further pages; an empty one marks the last page of a
    // list.
    std::string text = R"({"metadata": {"resourceVersion": "7", "continue": ")" +
                       std::string(continueToken) + R"("}, "items": [)";
    for (int i = first; i < first + count; ++i) {
      if (i > first) text += ',';
      text += R"({"metadata": {"name": "claim-)" + std::to_string(i) +
              R"(", "namespace": "team"}, "spec": {"volumeName": "pvc-)" + std::to_string(i) +
              R"(", "note": ")" + std::string(200, 'x') + R"("}})";
    }
    return text + "]}";
  };
  struct Step {
    std::string text;
    bool ok;
    int first, count;
  };
  // The order matters, since the shared parser carries over from one step to the next. The broken
  // page has one "}" too many, so it fails only after its complete and otherwise valid content,
  // and the step behind it must decode as if nothing had happened.
  const Step steps[] = {
      {page(0, 400, "next"), true, 0, 400},      // first page of a list
      {page(400, 700, ""), true, 400, 700},      // its last page: the parser goes
      {page(0, 1200, ""), true, 0, 1200},        // a new list in one page, larger than before
      {page(0, 500, "more") + "}", false, 0, 0},  // a broken page
      {page(5, 300, ""), true, 5, 300},
  };
  // Guards the premise of the test: the notes of 400 items alone make 80,000 bytes, more than the
  // 65,536 asked for. Shorter notes could quietly turn this into a test of small pages.
  ASSERT_GT(steps[0].text.size(), size_t{64} << 10);
  for (const Step& step : steps) {
    auto l = decodeListJson("PersistentVolumeClaim", step.text);
    ASSERT_EQ(l.ok(), step.ok) << (l.ok() ? "" : l.error().message());
    if (!step.ok) continue;
    ASSERT_EQ(l->items.size(), static_cast<size_t>(step.count));
    // Samples the items in strides of 97: for 400 items that is 0, 97, 194, 291 and 388. On the
    // second page, index 97 must be claim-497, which would expose items left over from the page
    // before.
    for (int i = 0; i < step.count; i += 97) {
      const auto& claim = static_cast<const PersistentVolumeClaim&>(*l->items[i]);
      EXPECT_EQ(claim.metadata.name, "claim-" + std::to_string(step.first + i));
      EXPECT_EQ(claim.spec.volumeName, "pvc-" + std::to_string(step.first + i));
    }
  }
}

// A node whose taints do not decode is still a node: the error is kept beside it and the taints
// go back to the server as they came.
// Maps from the wire are built by appending while keys come in order (as servers send them) and
// by inserting once one does not; both must give the same map, the first of repeated keys winning.
TEST(ObjectsTest, WireMapsInAnyKeyOrder) {
  struct Case {
    std::string_view annotations;
    // A vector of pairs, not a map, so that the order of iteration is tested as well as the
    // contents.
    std::vector<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {R"({})", {}},
      {R"({"a": "1", "b": "2", "c": "3"})", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {R"({"c": "3", "a": "1", "b": "2"})", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {R"({"a": "1", "a": "2", "b": "3"})", {{"a", "1"}, {"b", "3"}}},
      {R"({"b": "1", "c": "2", "b": "3", "a": "4"})", {{"a", "4"}, {"b", "1"}, {"c", "2"}}},
      {R"({"k\u0031": "x", "k0": "y"})", {{"k0", "y"}, {"k1", "x"}}},
      // Keys are read a word at a time: ends on and around a word's edge, and a quote or a
      // backslash written as an escape, before or after the first eight bytes.
      {R"({"1234567": "a", "12345678": "b", "123456789": "c"})",
       {{"1234567", "a"}, {"12345678", "b"}, {"123456789", "c"}}},
      {R"({"a\"b": "1", "abcdefghij\"": "2", "abcdefghijk\\l": "3"})",
       {{"a\"b", "1"}, {"abcdefghij\"", "2"}, {"abcdefghijk\\l", "3"}}},
  };
  for (const Case& c : cases) {
    // Splices the row's map into an otherwise fixed object; going through the wire decoder, rather
    // than a parsed Json, is what lets repeated keys and their order reach the code under test.
    const std::string text =
        std::string(R"({"metadata": {"name": "x", "annotations": )") + std::string(c.annotations) +
        "}}";
    auto o = decodeObjectJson("PersistentVolumeClaim", text);
    ASSERT_TRUE(o.ok()) << o.error().message();
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& [k, v] : (*o)->metadata.annotations) got.emplace_back(k, v);
    EXPECT_EQ(got, c.want) << c.annotations;
  }
}

TEST(ObjectsTest, NodeTaintsThatDoNotDecodeKeepTheNode) {
  auto good = decode<Node>(R"({"metadata": {"name": "n"}, "spec": {"podCIDR": "10.0.0.0/24",
      "taints": [{"key": "k", "value": "v", "effect": "NoSchedule", "timeAdded": "t"}]}})");
  ASSERT_TRUE(good);
  ASSERT_EQ(good->spec.taints.size(), 1u);
  EXPECT_EQ(good->spec.taints[0].effect, "NoSchedule");
  EXPECT_EQ(good->taintsError, "");
  // Key, value and effect are taken out of the element and timeAdded stays, still inside element
  // 0, so that it can be merged into the same taint again.
  EXPECT_EQ(Json::parse(good->raw.str()),
            parse(R"({"spec": {"podCIDR": "10.0.0.0/24", "taints": [{"timeAdded": "t"}]}})"));

  // The first taint is well formed and the second is not, which shows that both are given up and
  // that the error names index 1.
  const std::string_view badText = R"({"metadata": {"name": "n"}, "spec": {"podCIDR": "x",
      "taints": [{"key": "k", "effect": "NoSchedule"}, {"key": 7}]}})";
  auto bad = decode<Node>(badText);
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->spec.taints.empty());
  EXPECT_NE(bad->taintsError.find("spec.taints[1].key: expected string, got number"),
            std::string::npos)
      << bad->taintsError;
  Json want = parse(badText);
  want["kind"] = "Node";
  want["apiVersion"] = "v1";
  // Because the typed list is empty, the array has to come from the rest in full, including the
  // taint that would have decoded by itself.
  EXPECT_EQ(bad->toJson(), want);
}

TEST(ObjectsTest, FormattingIdentifiesTheObject) {
  PersistentVolumeClaim c;
  c.metadata.name = "data";
  c.metadata.namespace_ = "team-a";
  c.metadata.uid = "u-1";
  // Set so that the exact comparisons below also prove that annotation values do not reach
  // formatted output, and so do not reach a log through it.
  c.metadata.annotations.set("secret-ish", "hunter2");
  // Objects are formatted through the base type, which has to find the kind of the actual object.
  EXPECT_EQ(format("%v", static_cast<const Object&>(c)), "PersistentVolumeClaim team-a/data");
  EXPECT_EQ(format("%+v", static_cast<const Object&>(c)), "&{Name:data Namespace:team-a UID:u-1}");
  EXPECT_EQ(format("%#v", static_cast<const Object&>(c)),
            R"(&v1.PersistentVolumeClaim{Name:"data", Namespace:"team-a", UID:"u-1"})");
  StorageClass sc;
  sc.metadata.name = "local";
  // An empty namespace and UID are left out for objects, whereas the reference below prints its
  // empty fields too.
  EXPECT_EQ(format("%#v", static_cast<const Object&>(sc)), R"(&v1.StorageClass{Name:"local"})");

  ObjectReference r{"PersistentVolumeClaim", "team-a", "data", "u-1", "v1", "42", ""};
  // The blank before the closing brace is the empty last field; it belongs to the expected text.
  EXPECT_EQ(format("%v", r), "{PersistentVolumeClaim team-a data u-1 v1 42 }");
  EXPECT_EQ(format("%+v", r),
            "{Kind:PersistentVolumeClaim Namespace:team-a Name:data UID:u-1 APIVersion:v1 "
            "ResourceVersion:42 FieldPath:}");
  EXPECT_EQ(format("%#v", r),
            R"(v1.ObjectReference{Kind:"PersistentVolumeClaim", Namespace:"team-a", )"
            R"(Name:"data", UID:"u-1", APIVersion:"v1", ResourceVersion:"42", FieldPath:""})");
}

TEST(ObjectsTest, ObjectKey) {
  PersistentVolumeClaim c;
  c.metadata.name = "data";
  c.metadata.namespace_ = "team-a";
  PersistentVolume v;
  v.metadata.name = "pvc-1";
  // Namespace and name joined by a slash. Without a namespace, as in the next line, the key is the
  // bare name with no leading slash.
  EXPECT_EQ(objectKey(c), "team-a/data");
  EXPECT_EQ(objectKey(v), "pvc-1");
}

TEST(ObjectsTest, Times) {
  const auto t = system_clock::time_point(std::chrono::seconds(1765713600));
  EXPECT_EQ(formatTime(t), "2025-12-14T12:00:00Z");
  // Fractions are cut off, not rounded: 999 ms past the second still prints as that second.
  EXPECT_EQ(formatTime(t + std::chrono::milliseconds(999)), "2025-12-14T12:00:00Z");
  EXPECT_EQ(formatTime(system_clock::time_point()), "1970-01-01T00:00:00Z");

  struct Case {
    std::string_view text;
    std::optional<int64_t> wantNanos;  // since the epoch; nullopt: error
  };
  // About 1.77e18 nanoseconds, within the int64 limit of roughly 9.22e18. The LL suffix makes the
  // multiplication 64 bits wide.
  const int64_t base = 1765713600LL * 1000000000;
  // Offsets are subtracted to reach UTC: 13:30 at +01:30 and 10:00 at -02:00 are both 12:00.
  // February 29 passes in 2024 and fails in 2025. The other refused rows lack the "T", the zone or
  // the digits after the point, give hour 24, or have text after the zone.
  const Case cases[] = {
      {"2025-12-14T12:00:00Z", base},
      {"2025-12-14t12:00:00z", base},
      {"2025-12-14T12:00:00.25Z", base + 250000000},
      {"2025-12-14T13:30:00+01:30", base},
      {"2025-12-14T10:00:00-02:00", base},
      {"2024-02-29T00:00:00Z", 1709164800LL * 1000000000},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2025-12-14 12:00:00Z", std::nullopt},
      {"2025-12-14T12:00:00", std::nullopt},
      {"2025-12-14T24:00:00Z", std::nullopt},
      {"2025-12-14T12:00:00.Z", std::nullopt},
      {"2025-12-14T12:00:00Zx", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = parseTime(c.text);
    if (!c.wantNanos) {
      EXPECT_FALSE(r.ok()) << c.text;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(r->time_since_epoch()).count(),
              *c.wantNanos)
        << c.text;
  }
}

TEST(ResourceTest, PathsAndKinds) {
  struct Case {
    const Resource* res;
    std::string_view ns;
    std::string_view wantCollection;
    std::string_view wantItem;  // name "x"
    std::string_view wantApiVersion;
  };
  // An empty namespace on a namespaced kind gives the path across namespaces, and a cluster-wide
  // kind drops whatever namespace it is given. Core kinds live under /api/v1, a named group under
  // /apis with group and version.
  const Case cases[] = {
      {&kPods, "ns", "/api/v1/namespaces/ns/pods", "/api/v1/namespaces/ns/pods/x", "v1"},
      {&kPersistentVolumeClaims, "", "/api/v1/persistentvolumeclaims",
       "/api/v1/persistentvolumeclaims/x", "v1"},
      {&kPersistentVolumeClaims, "ns", "/api/v1/namespaces/ns/persistentvolumeclaims",
       "/api/v1/namespaces/ns/persistentvolumeclaims/x", "v1"},
      {&kPersistentVolumes, "ignored", "/api/v1/persistentvolumes", "/api/v1/persistentvolumes/x",
       "v1"},
      {&kNodes, "", "/api/v1/nodes", "/api/v1/nodes/x", "v1"},
      {&kEvents, "default", "/api/v1/namespaces/default/events",
       "/api/v1/namespaces/default/events/x", "v1"},
      {&kEndpoints, "kube-system", "/api/v1/namespaces/kube-system/endpoints",
       "/api/v1/namespaces/kube-system/endpoints/x", "v1"},
      {&kStorageClasses, "", "/apis/storage.k8s.io/v1/storageclasses",
       "/apis/storage.k8s.io/v1/storageclasses/x", "storage.k8s.io/v1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.res->collectionPath(c.ns), c.wantCollection);
    EXPECT_EQ(c.res->itemPath(c.ns, "x"), c.wantItem);
    EXPECT_EQ(c.res->apiVersion(), c.wantApiVersion);
    // Lookup returns the table entry itself and not a copy, so resources can be compared by
    // address.
    EXPECT_EQ(resourceForKind(c.res->kind), c.res);
    // The decoder makes objects whose kind matches the table.
    auto o = c.res->decode(parse(R"({"metadata": {"name": "x"}})"), "");
    ASSERT_TRUE(o.ok());
    EXPECT_EQ((*o)->kind(), c.res->kind);
    EXPECT_EQ((*o)->apiVersion(), c.res->apiVersion());
  }
  // An unknown kind gives null, which a caller has to check before using the result.
  EXPECT_EQ(resourceForKind("Secret"), nullptr);
  // Names cannot smuggle extra path segments or queries into a request.
  EXPECT_EQ(kPods.itemPath("a/b", "../x?watch=1"),
            "/api/v1/namespaces/a%2Fb/pods/..%2Fx%3Fwatch%3D1");
}

// Each row is tried on the bare status error and on the same error under two layers of wrapping,
// and the answers must be identical.
TEST(ErrorsTest, PredicatesLookThroughWrapping) {
  struct Case {
    int code;
    std::string reason;
    bool notFound, alreadyExists, conflict, gone, forbidden, tooMany;
  };
  // For code 409 the reason decides between AlreadyExists and Conflict, and an empty reason counts
  // as a conflict. An empty reason with 404 is still "not found". Apart from the 500 row, which
  // matches no predicate, each row sets exactly one.
  const Case cases[] = {
      {404, "NotFound", true, false, false, false, false, false},
      {404, "", true, false, false, false, false, false},
      {409, "AlreadyExists", false, true, false, false, false, false},
      {409, "Conflict", false, false, true, false, false, false},
      {409, "", false, false, true, false, false, false},
      {410, "Expired", false, false, false, true, false, false},
      {410, "Gone", false, false, false, true, false, false},
      {403, "Forbidden", false, false, false, false, true, false},
      {429, "TooManyRequests", false, false, false, false, false, true},
      {500, "InternalError", false, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    Error inner = makeStatusError(c.code, c.reason, "server said no");
    // %w keeps the inner error reachable through the chain, so the predicates can search for the
    // status rather than read it from the message.
    Error wrapped = errorf("saving volume %q: %w", "pvc-1", errorf("attempt 2: %w", inner));
    for (const Error& e : {inner, wrapped}) {
      // Both errors run through the same checks, so the trace is what tells which row and which of
      // the two failed.
      SCOPED_TRACE(format("%d %s: %s", c.code, c.reason, e.message()));
      EXPECT_EQ(isNotFound(e), c.notFound);
      EXPECT_EQ(isAlreadyExists(e), c.alreadyExists);
      EXPECT_EQ(isConflict(e), c.conflict);
      EXPECT_EQ(isGone(e), c.gone);
      EXPECT_EQ(isForbidden(e), c.forbidden);
      EXPECT_EQ(isTooManyRequests(e), c.tooMany);
      EXPECT_EQ(statusCode(e), c.code);
      EXPECT_EQ(statusReason(e), c.reason);
    }
  }
  // A chain without a status error must not look like a server answer: the code is 0 and the
  // reason empty. The default-constructed Error below matches nothing either.
  Error plain = errorf("dial tcp: %w", newError("connection refused"));
  EXPECT_FALSE(isNotFound(plain));
  EXPECT_EQ(statusCode(plain), 0);
  EXPECT_EQ(statusReason(plain), "");
  EXPECT_FALSE(isNotFound(Error()));
}

}  // namespace
}  // namespace ds::kube
