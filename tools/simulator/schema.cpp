// The schema lists, per type, each field with its type: a scalar ("string", "integer",
// "boolean", "number", "quantity", "time"), "any" (not checked further), "map" (string to
// string), "map:T" (string to T), "[]T" (list of T) or the name of another type.
#include "tools/simulator/schema.h"

#include <algorithm>
#include <map>
#include <set>

namespace dirsmith::simulator {
namespace {

using json = nlohmann::json;

constexpr const char* kSchema = R"JSON({
  "ObjectMeta": {"name": "string", "generateName": "string", "namespace": "string",
    "selfLink": "string", "uid": "string", "resourceVersion": "string", "generation": "integer",
    "creationTimestamp": "time", "deletionTimestamp": "time", "deletionGracePeriodSeconds": "integer",
    "labels": "map", "annotations": "map", "ownerReferences": "[]OwnerReference",
    "finalizers": "[]string", "managedFields": "[]any"},
  "OwnerReference": {"apiVersion": "string", "kind": "string", "name": "string", "uid": "string",
    "controller": "boolean", "blockOwnerDeletion": "boolean"},
  "ObjectReference": {"kind": "string", "namespace": "string", "name": "string", "uid": "string",
    "apiVersion": "string", "resourceVersion": "string", "fieldPath": "string"},
  "LocalObjectReference": {"name": "string"},

  "PersistentVolume": {"apiVersion": "string", "kind": "string", "metadata": "ObjectMeta",
    "spec": "PersistentVolumeSpec", "status": "PersistentVolumeStatus"},
  "PersistentVolumeSpec": {"capacity": "map:quantity", "accessModes": "[]string",
    "claimRef": "ObjectReference", "persistentVolumeReclaimPolicy": "string",
    "storageClassName": "string", "mountOptions": "[]string", "volumeMode": "string",
    "nodeAffinity": "VolumeNodeAffinity", "volumeAttributesClassName": "string",
    "hostPath": "HostPathVolumeSource", "local": "LocalVolumeSource", "nfs": "NFSVolumeSource",
    "csi": "any", "gcePersistentDisk": "any", "awsElasticBlockStore": "any", "iscsi": "any",
    "fc": "any", "rbd": "any", "cephfs": "any", "azureDisk": "any", "azureFile": "any",
    "glusterfs": "any", "flexVolume": "any", "cinder": "any", "flocker": "any",
    "vsphereVolume": "any", "quobyte": "any", "portworxVolume": "any", "scaleIO": "any",
    "storageos": "any", "photonPersistentDisk": "any"},
  "PersistentVolumeStatus": {"phase": "string", "message": "string", "reason": "string",
    "lastPhaseTransitionTime": "time"},
  "VolumeNodeAffinity": {"required": "NodeSelector"},
  "NodeSelector": {"nodeSelectorTerms": "[]NodeSelectorTerm"},
  "NodeSelectorTerm": {"matchExpressions": "[]NodeSelectorRequirement",
    "matchFields": "[]NodeSelectorRequirement"},
  "NodeSelectorRequirement": {"key": "string", "operator": "string", "values": "[]string"},
  "HostPathVolumeSource": {"path": "string", "type": "string"},
  "LocalVolumeSource": {"path": "string", "fsType": "string"},
  "NFSVolumeSource": {"server": "string", "path": "string", "readOnly": "boolean"},

  "PersistentVolumeClaim": {"apiVersion": "string", "kind": "string", "metadata": "ObjectMeta",
    "spec": "PersistentVolumeClaimSpec", "status": "PersistentVolumeClaimStatus"},
  "PersistentVolumeClaimSpec": {"accessModes": "[]string", "selector": "any",
    "resources": "VolumeResourceRequirements", "volumeName": "string",
    "storageClassName": "string", "volumeMode": "string", "dataSource": "any",
    "dataSourceRef": "any", "volumeAttributesClassName": "string"},
  "VolumeResourceRequirements": {"limits": "map:quantity", "requests": "map:quantity"},
  "PersistentVolumeClaimStatus": {"phase": "string", "accessModes": "[]string",
    "capacity": "map:quantity", "conditions": "[]any", "allocatedResources": "any",
    "allocatedResourceStatuses": "any", "currentVolumeAttributesClassName": "string",
    "modifyVolumeStatus": "any"},

  "Pod": {"apiVersion": "string", "kind": "string", "metadata": "ObjectMeta", "spec": "PodSpec",
    "status": "PodStatus"},
  "PodSpec": {"volumes": "[]Volume", "initContainers": "[]Container", "containers": "[]Container",
    "ephemeralContainers": "[]any", "restartPolicy": "string",
    "terminationGracePeriodSeconds": "integer", "activeDeadlineSeconds": "integer",
    "dnsPolicy": "string", "nodeSelector": "map", "serviceAccountName": "string",
    "serviceAccount": "string", "automountServiceAccountToken": "boolean", "nodeName": "string",
    "hostNetwork": "boolean", "hostPID": "boolean", "hostIPC": "boolean",
    "shareProcessNamespace": "boolean", "securityContext": "PodSecurityContext",
    "imagePullSecrets": "[]LocalObjectReference", "hostname": "string", "subdomain": "string",
    "affinity": "Affinity", "schedulerName": "string", "tolerations": "[]Toleration",
    "hostAliases": "[]any", "priorityClassName": "string", "priority": "integer",
    "dnsConfig": "any", "readinessGates": "[]any", "runtimeClassName": "string",
    "enableServiceLinks": "boolean", "preemptionPolicy": "string", "overhead": "map:quantity",
    "topologySpreadConstraints": "[]any", "setHostnameAsFQDN": "boolean", "os": "any",
    "hostUsers": "boolean", "schedulingGates": "[]any", "resourceClaims": "[]any",
    "resources": "ResourceRequirements"},
  "PodStatus": {"phase": "string", "conditions": "[]any", "message": "string", "reason": "string",
    "nominatedNodeName": "string", "hostIP": "string", "hostIPs": "[]any", "podIP": "string",
    "podIPs": "[]any", "startTime": "time", "initContainerStatuses": "[]any",
    "containerStatuses": "[]any", "qosClass": "string", "ephemeralContainerStatuses": "[]any",
    "resize": "string", "resourceClaimStatuses": "[]any", "observedGeneration": "integer"},
  "Container": {"name": "string", "image": "string", "command": "[]string", "args": "[]string",
    "workingDir": "string", "ports": "[]ContainerPort", "envFrom": "[]any", "env": "[]EnvVar",
    "resources": "ResourceRequirements", "resizePolicy": "[]any", "restartPolicy": "string",
    "volumeMounts": "[]VolumeMount", "volumeDevices": "[]any", "livenessProbe": "any",
    "readinessProbe": "any", "startupProbe": "any", "lifecycle": "any",
    "terminationMessagePath": "string", "terminationMessagePolicy": "string",
    "imagePullPolicy": "string", "securityContext": "SecurityContext", "stdin": "boolean",
    "stdinOnce": "boolean", "tty": "boolean"},
  "ContainerPort": {"name": "string", "hostPort": "integer", "containerPort": "integer",
    "protocol": "string", "hostIP": "string"},
  "EnvVar": {"name": "string", "value": "string", "valueFrom": "EnvVarSource"},
  "EnvVarSource": {"fieldRef": "ObjectFieldSelector", "resourceFieldRef": "any",
    "configMapKeyRef": "KeySelector", "secretKeyRef": "KeySelector", "fileKeyRef": "any"},
  "ObjectFieldSelector": {"apiVersion": "string", "fieldPath": "string"},
  "KeySelector": {"name": "string", "key": "string", "optional": "boolean"},
  "SeccompProfile": {"type": "string", "localhostProfile": "string"},
  "ResourceRequirements": {"limits": "map:quantity", "requests": "map:quantity", "claims": "[]any"},
  "VolumeMount": {"name": "string", "readOnly": "boolean", "recursiveReadOnly": "string",
    "mountPath": "string", "subPath": "string", "mountPropagation": "string",
    "subPathExpr": "string"},
  "SecurityContext": {"capabilities": "Capabilities", "privileged": "boolean",
    "seLinuxOptions": "SELinuxOptions", "windowsOptions": "any", "runAsUser": "integer",
    "runAsGroup": "integer", "runAsNonRoot": "boolean", "readOnlyRootFilesystem": "boolean",
    "allowPrivilegeEscalation": "boolean", "procMount": "string", "seccompProfile": "SeccompProfile",
    "appArmorProfile": "any"},
  "Capabilities": {"add": "[]string", "drop": "[]string"},
  "SELinuxOptions": {"user": "string", "role": "string", "type": "string", "level": "string"},
  "PodSecurityContext": {"seLinuxOptions": "any", "windowsOptions": "any", "runAsUser": "integer",
    "runAsGroup": "integer", "runAsNonRoot": "boolean", "supplementalGroups": "[]integer",
    "supplementalGroupsPolicy": "string", "fsGroup": "integer", "sysctls": "[]any",
    "fsGroupChangePolicy": "string", "seccompProfile": "SeccompProfile", "appArmorProfile": "any",
    "seLinuxChangePolicy": "string"},
  "Volume": {"name": "string", "hostPath": "HostPathVolumeSource", "emptyDir": "EmptyDirVolumeSource",
    "persistentVolumeClaim": "PersistentVolumeClaimVolumeSource", "configMap": "any",
    "secret": "any", "projected": "any", "downwardAPI": "any", "nfs": "NFSVolumeSource",
    "csi": "any", "ephemeral": "any", "image": "any", "gcePersistentDisk": "any",
    "awsElasticBlockStore": "any", "gitRepo": "any", "iscsi": "any", "glusterfs": "any",
    "rbd": "any", "flexVolume": "any", "cinder": "any", "cephfs": "any", "flocker": "any",
    "fc": "any", "azureFile": "any", "azureDisk": "any", "vsphereVolume": "any",
    "quobyte": "any", "photonPersistentDisk": "any", "portworxVolume": "any", "scaleIO": "any",
    "storageos": "any"},
  "PersistentVolumeClaimVolumeSource": {"claimName": "string", "readOnly": "boolean"},
  "Toleration": {"key": "string", "operator": "string", "value": "string", "effect": "string",
    "tolerationSeconds": "integer"},
  "EmptyDirVolumeSource": {"medium": "string", "sizeLimit": "quantity"},
  "Affinity": {"nodeAffinity": "NodeAffinity", "podAffinity": "PodAffinity",
    "podAntiAffinity": "PodAffinity"},
  "PodAffinity": {"requiredDuringSchedulingIgnoredDuringExecution": "[]PodAffinityTerm",
    "preferredDuringSchedulingIgnoredDuringExecution": "[]WeightedPodAffinityTerm"},
  "PodAffinityTerm": {"labelSelector": "LabelSelector", "namespaces": "[]string",
    "topologyKey": "string", "namespaceSelector": "LabelSelector", "matchLabelKeys": "[]string",
    "mismatchLabelKeys": "[]string"},
  "WeightedPodAffinityTerm": {"weight": "integer", "podAffinityTerm": "PodAffinityTerm"},
  "NodeAffinity": {"requiredDuringSchedulingIgnoredDuringExecution": "NodeSelector",
    "preferredDuringSchedulingIgnoredDuringExecution": "[]any"},

  "Event": {"apiVersion": "string", "kind": "string", "metadata": "ObjectMeta",
    "involvedObject": "ObjectReference", "reason": "string", "message": "string",
    "source": "EventSource", "firstTimestamp": "time", "lastTimestamp": "time",
    "count": "integer", "type": "string", "eventTime": "any", "series": "any",
    "action": "string", "related": "ObjectReference", "reportingComponent": "string",
    "reportingInstance": "string"},
  "EventSource": {"component": "string", "host": "string"},

  "Endpoints": {"apiVersion": "string", "kind": "string", "metadata": "ObjectMeta",
    "subsets": "[]EndpointSubset"},
  "EndpointSubset": {"addresses": "[]EndpointAddress", "notReadyAddresses": "[]EndpointAddress",
    "ports": "[]EndpointPort"},
  "EndpointAddress": {"ip": "string", "hostname": "string", "nodeName": "string",
    "targetRef": "ObjectReference"},
  "EndpointPort": {"name": "string", "port": "integer", "protocol": "string",
    "appProtocol": "string"},

  "StorageClass": {"apiVersion": "string", "kind": "string", "metadata": "ObjectMeta",
    "provisioner": "string", "parameters": "map", "reclaimPolicy": "string",
    "mountOptions": "[]string", "allowVolumeExpansion": "boolean",
    "volumeBindingMode": "string", "allowedTopologies": "[]any"},
  "Node": {"apiVersion": "string", "kind": "string", "metadata": "ObjectMeta", "spec": "NodeSpec",
    "status": "any"},
  "NodeSpec": {"podCIDR": "string", "podCIDRs": "[]string", "providerID": "string",
    "unschedulable": "boolean", "taints": "[]Taint", "configSource": "any", "externalID": "string"},
  "Taint": {"key": "string", "value": "string", "effect": "string", "timeAdded": "time"},
  "Namespace": {"apiVersion": "string", "kind": "string", "metadata": "ObjectMeta",
    "spec": "NamespaceSpec", "status": "NamespaceStatus"},
  "NamespaceSpec": {"finalizers": "[]string"},
  "NamespaceStatus": {"phase": "string", "conditions": "[]any"},

  "ConfigMap": {"apiVersion": "string", "kind": "string", "metadata": "ObjectMeta",
    "data": "map", "binaryData": "map", "immutable": "boolean"},
  "Secret": {"apiVersion": "string", "kind": "string", "metadata": "ObjectMeta",
    "data": "map", "stringData": "map", "type": "string", "immutable": "boolean"},
  "Service": {"apiVersion": "string", "kind": "string", "metadata": "ObjectMeta",
    "spec": "ServiceSpec", "status": "any"},
  "ServiceSpec": {"ports": "[]ServicePort", "selector": "map", "clusterIP": "string",
    "clusterIPs": "[]string", "type": "string", "externalIPs": "[]string",
    "sessionAffinity": "string", "loadBalancerIP": "string", "loadBalancerSourceRanges": "[]string",
    "externalName": "string", "externalTrafficPolicy": "string", "healthCheckNodePort": "integer",
    "publishNotReadyAddresses": "boolean", "sessionAffinityConfig": "any", "ipFamilies": "[]string",
    "ipFamilyPolicy": "string", "allocateLoadBalancerNodePorts": "boolean",
    "loadBalancerClass": "string", "internalTrafficPolicy": "string",
    "trafficDistribution": "string"},
  "ServicePort": {"name": "string", "protocol": "string", "appProtocol": "string",
    "port": "integer", "targetPort": "any", "nodePort": "integer"},
  "ServiceAccount": {"apiVersion": "string", "kind": "string", "metadata": "ObjectMeta",
    "secrets": "[]ObjectReference", "imagePullSecrets": "[]LocalObjectReference",
    "automountServiceAccountToken": "boolean"},

  "ClusterRole": {"apiVersion": "string", "kind": "string", "metadata": "ObjectMeta",
    "rules": "[]PolicyRule", "aggregationRule": "AggregationRule"},
  "Role": {"apiVersion": "string", "kind": "string", "metadata": "ObjectMeta",
    "rules": "[]PolicyRule"},
  "PolicyRule": {"verbs": "[]string", "apiGroups": "[]string", "resources": "[]string",
    "resourceNames": "[]string", "nonResourceURLs": "[]string"},
  "AggregationRule": {"clusterRoleSelectors": "[]LabelSelector"},
  "ClusterRoleBinding": {"apiVersion": "string", "kind": "string", "metadata": "ObjectMeta",
    "subjects": "[]Subject", "roleRef": "RoleRef"},
  "RoleBinding": {"apiVersion": "string", "kind": "string", "metadata": "ObjectMeta",
    "subjects": "[]Subject", "roleRef": "RoleRef"},
  "Subject": {"kind": "string", "apiGroup": "string", "name": "string", "namespace": "string"},
  "RoleRef": {"apiGroup": "string", "kind": "string", "name": "string"},
  "LabelSelector": {"matchLabels": "map", "matchExpressions": "[]LabelSelectorRequirement"},
  "LabelSelectorRequirement": {"key": "string", "operator": "string", "values": "[]string"},

  "Deployment": {"apiVersion": "string", "kind": "string", "metadata": "ObjectMeta",
    "spec": "DeploymentSpec", "status": "DeploymentStatus"},
  "DeploymentSpec": {"replicas": "integer", "selector": "LabelSelector",
    "template": "PodTemplateSpec", "strategy": "DeploymentStrategy",
    "minReadySeconds": "integer", "revisionHistoryLimit": "integer", "paused": "boolean",
    "progressDeadlineSeconds": "integer"},
  "PodTemplateSpec": {"metadata": "ObjectMeta", "spec": "PodSpec"},
  "DeploymentStrategy": {"type": "string", "rollingUpdate": "RollingUpdateDeployment"},
  "RollingUpdateDeployment": {"maxUnavailable": "any", "maxSurge": "any"},
  "DeploymentStatus": {"observedGeneration": "integer", "replicas": "integer",
    "updatedReplicas": "integer", "readyReplicas": "integer", "availableReplicas": "integer",
    "unavailableReplicas": "integer", "terminatingReplicas": "integer", "conditions": "[]any",
    "collisionCount": "integer"}
})JSON";

const json& schema() {
  static const json s = json::parse(kSchema);
  return s;
}

void check(const std::string& type, const json& value, const std::string& path,
           std::vector<std::string>& out) {
  if (value.is_null() || type == "any") return;
  if (type.rfind("[]", 0) == 0) {
    if (!value.is_array()) return;
    std::string elem = type.substr(2);
    for (size_t i = 0; i < value.size(); ++i) {
      check(elem, value[i], path + "[" + std::to_string(i) + "]", out);
    }
    return;
  }
  if (type.rfind("map:", 0) == 0) {
    if (!value.is_object()) return;
    std::string elem = type.substr(4);
    for (const auto& [k, v] : value.items()) check(elem, v, path + "[" + k + "]", out);
    return;
  }
  const json& s = schema();
  auto t = s.find(type);
  if (t == s.end() || !value.is_object()) return;  // scalar types and maps are not walked
  for (const auto& [k, v] : value.items()) {
    std::string p = path.empty() ? k : path + "." + k;
    auto f = t->find(k);
    if (f == t->end()) {
      out.push_back(p);
    } else {
      check(f->get<std::string>(), v, p, out);
    }
  }
}

}  // namespace

std::vector<std::string> unknownFields(const std::string& kind, const json& obj) {
  std::vector<std::string> out;
  if (schema().contains(kind)) check(kind, obj, "", out);
  return out;
}

size_t jsonNestingDepth(std::string_view text) {
  size_t depth = 0;
  size_t deepest = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

json parseWithDuplicates(const std::string& text, std::vector<std::string>& duplicates) {
  // Each open object keeps its key set and the path that leads to it.
  struct Frame {
    std::set<std::string> keys;
    std::string path;
    bool isArray = false;
    size_t index = 0;
  };
  std::vector<Frame> stack;
  std::string lastKey;
  auto childPath = [&]() -> std::string {
    if (stack.empty()) return "";
    Frame& top = stack.back();
    if (top.isArray) return top.path + "[" + std::to_string(top.index) + "]";
    return top.path.empty() ? lastKey : top.path + "." + lastKey;
  };
  json::parser_callback_t cb = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start: {
        Frame f;
        f.path = childPath();
        f.isArray = event == json::parse_event_t::array_start;
        stack.push_back(std::move(f));
        break;
      }
      case json::parse_event_t::key: {
        lastKey = parsed.get<std::string>();
        Frame& top = stack.back();
        if (!top.keys.insert(lastKey).second) {
          duplicates.push_back(top.path.empty() ? lastKey : top.path + "." + lastKey);
        }
        break;
      }
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        stack.pop_back();
        if (!stack.empty() && stack.back().isArray) ++stack.back().index;
        break;
      case json::parse_event_t::value:
        if (!stack.empty() && stack.back().isArray) ++stack.back().index;
        break;
    }
    return true;
  };
  return json::parse(text, cb, false);
}

}  // namespace dirsmith::simulator
