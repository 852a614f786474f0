// The server's validation and create-time defaults, as far as clients of this project can see
// them.
#include <algorithm>

#include "tools/simulator/store_internal.h"

namespace dirsmith::simulator {
namespace {

// A missing key, a value of another type and an empty {} give the same false, so a caller can
// report one "Required value" for the three cases.
bool nonEmptyObject(const json& parent, const char* key) {
  auto it = parent.find(key);
  return it != parent.end() && it->is_object() && !it->empty();
}

// Array counterpart of the check above. Callers index parent[key] once it has returned true; on a
// const json, operator[] with an absent key is undefined, so the check has to come first.
bool nonEmptyArray(const json& parent, const char* key) {
  auto it = parent.find(key);
  return it != parent.end() && it->is_array() && !it->empty();
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Quotes the rejected value and joins the accepted ones in the order given: "Foo" against Role and
// ClusterRole reads: Unsupported value: "Foo": supported values: "Role", "ClusterRole".
FieldError unsupported(const std::string& field, const std::string& value,
                       const std::vector<std::string>& supported) {
  std::string list;
  for (const auto& v : supported) list += (list.empty() ? "" : ", ") + quoted(v);
  return {field, "Unsupported value: " + quoted(value) + ": supported values: " + list, "FieldValueNotSupported"};
}

// Gives 0 for a missing key or a value that is no array, so a rule that leaves a list out is
// judged like one with an empty list.
size_t listSize(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_array() ? it->size() : 0;
}

// Rules of a Role or ClusterRole: each needs verbs, and either resources with API groups or (in
// a ClusterRole only) non-resource URLs.
void validateRules(const ResourceInfo& res, const json& obj, std::vector<FieldError>& errs) {
  auto it = obj.find("rules");
  // Absent rules are accepted: a role that grants nothing adds no error.
  if (it == obj.end() || !it->is_array()) return;
  for (size_t i = 0; i < it->size(); ++i) {
    const json& rule = (*it)[i];
    std::string p = "rules[" + std::to_string(i) + "]";
    if (!rule.is_object()) continue;
    // Stands apart from the chain below, so a rule can fail here and there as well. An empty rule
    // {} collects three errors: verbs, apiGroups and resources.
    if (listSize(rule, "verbs") == 0) {
      errs.push_back({p + ".verbs", "Required value: verbs must contain at least one value", "FieldValueRequired"});
    }
    bool urls = listSize(rule, "nonResourceURLs") > 0;
    bool resources = listSize(rule, "resources") > 0;
    // Tested before the mix of URLs and resources, so a namespaced Role with both gets this one
    // error rather than two about the same list.
    if (urls && res.namespaced) {
      errs.push_back({p + ".nonResourceURLs", "Invalid value: namespaced rules cannot apply to non-resource URLs",
                      "FieldValueInvalid"});
    } else if (urls && resources) {
      errs.push_back({p + ".nonResourceURLs", "Invalid value: rules cannot apply to both regular resources and "
                      "non-resource URLs", "FieldValueInvalid"});
    } else if (!urls) {
      // The core API group is written as an empty string, and [""] has one entry, so it passes; a
      // missing or empty list does not. A ClusterRole rule with URLs alone skips this branch and
      // needs neither list.
      if (listSize(rule, "apiGroups") == 0) {
        errs.push_back({p + ".apiGroups", "Required value: resource rules must supply at least one api group",
                        "FieldValueRequired"});
      }
      if (!resources) {
        errs.push_back({p + ".resources", "Required value: resource rules must supply at least one resource",
                        "FieldValueRequired"});
      }
    }
  }
}

void validateBinding(const ResourceInfo& res, const json& obj, std::vector<FieldError>& errs) {
  // A roleRef that is missing or no object is replaced by {}, so the kind, apiGroup and name
  // checks below still run and report their own fields.
  const json ref = obj.contains("roleRef") && obj["roleRef"].is_object() ? obj["roleRef"] : json::object();
  // A RoleBinding may point at a Role of its namespace or at a ClusterRole; a cluster-wide binding
  // has no namespace to find a Role in.
  std::vector<std::string> kinds = res.namespaced ? std::vector<std::string>{"Role", "ClusterRole"}
                                                  : std::vector<std::string>{"ClusterRole"};
  if (std::find(kinds.begin(), kinds.end(), str(ref, "kind")) == kinds.end()) {
    errs.push_back(unsupported("roleRef.kind", str(ref, "kind"), kinds));
  }
  if (str(ref, "apiGroup") != "rbac.authorization.k8s.io") {
    errs.push_back(unsupported("roleRef.apiGroup", str(ref, "apiGroup"), {"rbac.authorization.k8s.io"}));
  }
  if (str(ref, "name").empty()) errs.push_back({"roleRef.name", "Required value", "FieldValueRequired"});
  auto it = obj.find("subjects");
  // A binding without subjects is valid, so its absence ends the checks without an error.
  if (it == obj.end() || !it->is_array()) return;
  for (size_t i = 0; i < it->size(); ++i) {
    const json& s = (*it)[i];
    std::string p = "subjects[" + std::to_string(i) + "]";
    if (!s.is_object()) continue;
    std::string kind = str(s, "kind");
    if (kind != "ServiceAccount" && kind != "User" && kind != "Group") {
      errs.push_back(unsupported(p + ".kind", kind, {"ServiceAccount", "User", "Group"}));
    }
    if (str(s, "name").empty()) errs.push_back({p + ".name", "Required value", "FieldValueRequired"});
    // A RoleBinding's service account defaults to the binding's namespace; a cluster-wide binding
    // has none to offer.
    if (kind == "ServiceAccount" && !res.namespaced && str(s, "namespace").empty()) {
      errs.push_back({p + ".namespace", "Required value", "FieldValueRequired"});
    }
  }
}

// A Deployment must select the pods of its own template, and the template must be a pod.
void validateDeployment(const json& spec, std::vector<FieldError>& errs) {
  // Here and for the template, labels and pod spec below, a wrong or missing part becomes {},
  // which lets the later lookups run without type checks of their own.
  const json sel = spec.contains("selector") && spec["selector"].is_object() ? spec["selector"] : json::object();
  const json tmpl = spec.contains("template") && spec["template"].is_object() ? spec["template"] : json::object();
  const json tmeta = metaOf(tmpl);
  const json labels = tmeta.contains("labels") && tmeta["labels"].is_object() ? tmeta["labels"] : json::object();
  if (sel.empty()) {
    errs.push_back({"spec.selector", "Required value", "FieldValueRequired"});
  } else if (sel.contains("matchLabels") && sel["matchLabels"].is_object()) {
    for (const auto& [k, v] : sel["matchLabels"].items()) {
      // contains() must come before labels[k]: labels is const, and reading an absent key from it
      // is undefined.
      if (!labels.contains(k) || labels[k] != v) {
        errs.push_back({"spec.template.metadata.labels",
                        "Invalid value: " + labels.dump() + ": `selector` does not match template `labels`",
                        "FieldValueInvalid"});
        // The message prints the whole label set, not the key at fault, so a second mismatch would
        // add the same error again.
        break;
      }
    }
  }
  const json pod = tmpl.contains("spec") && tmpl["spec"].is_object() ? tmpl["spec"] : json::object();
  if (!nonEmptyArray(pod, "containers")) {
    errs.push_back({"spec.template.spec.containers", "Required value", "FieldValueRequired"});
    // The loop below reads pod["containers"] directly, which needs the key to exist.
    return;
  }
  for (size_t i = 0; i < pod["containers"].size(); ++i) {
    const json& c = pod["containers"][i];
    std::string p = "spec.template.spec.containers[" + std::to_string(i) + "]";
    // An entry that is no object is reported for its name here and for its image on the next line;
    // is_object() is tested first, so no field of it is read.
    if (!c.is_object() || str(c, "name").empty()) errs.push_back({p + ".name", "Required value", "FieldValueRequired"});
    if (!c.is_object() || str(c, "image").empty()) errs.push_back({p + ".image", "Required value", "FieldValueRequired"});
  }
}

// A Service other than ExternalName needs ports, each with a number in range.
void validateService(const json& spec, std::vector<FieldError>& errs) {
  // An ExternalName service is a DNS alias and may leave its ports out.
  if (str(spec, "type") == "ExternalName") return;
  if (!nonEmptyArray(spec, "ports")) {
    errs.push_back({"spec.ports", "Required value", "FieldValueRequired"});
    return;
  }
  for (size_t i = 0; i < spec["ports"].size(); ++i) {
    const json& port = spec["ports"][i];
    std::string p = "spec.ports[" + std::to_string(i) + "].port";
    // For an entry that is no object the iterator is just a placeholder; the condition below tests
    // is_object() again before it looks at it.
    auto number = port.is_object() ? port.find("port") : port.end();
    if (!port.is_object() || number == port.end()) {
      errs.push_back({p, "Required value", "FieldValueRequired"});
    } else if (!number->is_number_integer() || *number < 1 || *number > 65535) {
      errs.push_back({p, "Invalid value: " + number->dump() + ": must be between 1 and 65535, inclusive",
                      "FieldValueInvalid"});
    }
  }
}

// Picks the default from the image reference: "app:1.2" gives IfNotPresent, while "app" and
// "app:latest" give Always, since what they point to can change.
std::string defaultPullPolicy(const std::string& image) {
  auto slash = image.rfind('/');
  auto colon = image.rfind(':');
  // A colon before the last slash belongs to a registry port, not a tag: in "registry:5000/app"
  // the colon is at 8 and the slash at 13, so the image counts as untagged.
  bool tagged = colon != std::string::npos && (slash == std::string::npos || colon > slash);
  // A digest fixes the content, so it decides before the tag is considered, even for
  // "app:latest@sha256:...".
  if (image.find('@') != std::string::npos) return "IfNotPresent";
  return !tagged || image.substr(colon + 1) == "latest" ? "Always" : "IfNotPresent";
}

// A limit without a request of the same resource is also its request, as the server defaults it:
// a container that names only limits asks the scheduler for all of them.
void defaultRequestsFromLimits(json& resources) {
  if (!resources.is_object()) return;
  auto limits = resources.find("limits");
  if (limits == resources.end() || !limits->is_object()) return;
  // operator[] inserts a null entry when requests is missing, and the next line turns it into an
  // object. limits is still used after this insertion, which relies on an object type whose
  // iterators survive it, as std::map's do.
  json& requests = resources["requests"];
  if (!requests.is_object()) requests = json::object();
  for (const auto& [name, quantity] : limits->items()) {
    // A request the client named is kept. Limits of cpu 500m and memory 128Mi with a cpu request
    // of 100m end as requests of cpu 100m and memory 128Mi.
    if (!requests.contains(name)) requests[name] = quantity;
  }
  // With empty limits nothing was copied, and the entry inserted above would otherwise stay behind
  // as an empty requests object.
  if (requests.empty()) resources.erase("requests");
}

// Guaranteed: every container's cpu and memory requests equal its limits; BestEffort: no
// container names a request or limit; Burstable otherwise.
std::string qosClass(const json& containers) {
  // One container can set any or clear guaranteed, and neither is set back. An empty list leaves
  // any false and gives BestEffort.
  bool any = false;
  bool guaranteed = true;
  for (const auto& c : containers) {
    if (!c.is_object()) continue;
    auto object = [](const json& parent, const char* key) {
      auto it = parent.find(key);
      return it != parent.end() && it->is_object() ? *it : json::object();
    };
    const json res = object(c, "resources");
    const json limits = object(res, "limits");
    const json requests = object(res, "requests");
    // Counts resources of other names too: a container with nothing but an ephemeral-storage limit
    // sets any, then fails the cpu and memory test below, so the pod is Burstable.
    if (!limits.empty() || !requests.empty()) any = true;
    for (const char* r : {"cpu", "memory"}) {
      if (!limits.contains(r) || !requests.contains(r) || requests[r] != limits[r]) guaranteed = false;
    }
  }
  if (!any) return "BestEffort";
  return guaranteed ? "Guaranteed" : "Burstable";
}

}  // namespace

// Turns the collected errors into one 422 answer, as a readable message and as a list of causes.
// One error is shown bare, as in "spec.ports: Required value"; two or more are joined with commas
// inside square brackets.
Status invalidStatus(const ResourceInfo& res, const std::string& name,
                     const std::vector<FieldError>& errs) {
  std::string joined;
  json causes = json::array();
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) joined += ", ";
    joined += errs[i].field + ": " + errs[i].type;
    // errs[i].type holds the full text, such as "Required value", and becomes the cause's message;
    // the short code in reason is for programs to match on.
    causes.push_back({{"reason", errs[i].reason}, {"message", errs[i].type}, {"field", errs[i].field}});
  }
  Status s;
  s.code = 422;
  s.reason = "Invalid";
  s.message = res.kind + " \"" + name + "\" is invalid: " + (errs.size() > 1 ? "[" + joined + "]" : joined);
  s.details = {{"name", name}, {"group", res.group}, {"kind", res.kind}, {"causes", causes}};
  // The core group has an empty name, and its details leave the key out rather than carry an empty
  // string.
  if (res.group.empty()) s.details.erase("group");
  return s;
}

// The validation a real server applies that clients of this project can trip over.
std::vector<FieldError> validate(const ResourceInfo& res, const json& obj) {
  // Errors are gathered instead of stopping at the first, so one answer can name several fields.
  // An empty result means accepted, which is also what a resource without a branch below gets.
  std::vector<FieldError> errs;
  const json spec = obj.contains("spec") && obj["spec"].is_object() ? obj["spec"] : json::object();
  auto required = [&](const std::string& f) { errs.push_back({f, "Required value", "FieldValueRequired"}); };
  if (res.resource == "persistentvolumes") {
    if (!nonEmptyObject(spec, "capacity")) required("spec.capacity");
    if (!nonEmptyArray(spec, "accessModes")) required("spec.accessModes");
    static const char* kSources[] = {"hostPath", "local", "nfs", "csi", "iscsi", "fc", "rbd",
                                     "cephfs", "gcePersistentDisk", "awsElasticBlockStore",
                                     "azureDisk", "azureFile", "glusterfs", "flexVolume"};
    int sources = 0;
    // Counts keys, whatever their values. hostPath together with nfs makes 2 and is forbidden; a
    // source not in the table counts as 0 and is reported as a missing volume type.
    for (const char* s : kSources) sources += spec.contains(s) ? 1 : 0;
    if (sources == 0) errs.push_back({"spec", "Required value: must specify a volume type", "FieldValueRequired"});
    if (sources > 1) errs.push_back({"spec", "Forbidden: may not specify more than 1 volume type", "FieldValueForbidden"});
    if (spec.contains("hostPath") && str(spec["hostPath"], "path").empty()) required("spec.hostPath.path");
  } else if (res.resource == "persistentvolumeclaims") {
    if (!nonEmptyArray(spec, "accessModes")) required("spec.accessModes");
    // Stays null when resources or requests is missing, so the one test below covers those cases
    // and a missing storage entry. It points into the local spec copy and must not outlive this
    // call.
    const json* req = nullptr;
    if (spec.contains("resources") && spec["resources"].is_object() &&
        spec["resources"].contains("requests")) {
      req = &spec["resources"]["requests"];
    }
    if (!req || !req->is_object() || !req->contains("storage")) required("spec.resources[storage]");
  } else if (res.resource == "pods") {
    if (!nonEmptyArray(spec, "containers")) {
      required("spec.containers");
    } else {
      for (size_t i = 0; i < spec["containers"].size(); ++i) {
        const json& c = spec["containers"][i];
        std::string p = "spec.containers[" + std::to_string(i) + "]";
        if (!c.is_object() || str(c, "name").empty()) required(p + ".name");
        if (!c.is_object() || str(c, "image").empty()) required(p + ".image");
      }
    }
  } else if (res.resource == "storageclasses") {
    // A StorageClass keeps its fields at the top level, so this reads obj and not spec.
    if (str(obj, "provisioner").empty()) required("provisioner");
  } else if (res.resource == "roles" || res.resource == "clusterroles") {
    validateRules(res, obj, errs);
  } else if (res.resource == "rolebindings" || res.resource == "clusterrolebindings") {
    validateBinding(res, obj, errs);
  } else if (res.resource == "deployments") {
    validateDeployment(spec, errs);
  } else if (res.resource == "services") {
    validateService(spec, errs);
  } else if (res.resource == "events") {
    const json io = obj.contains("involvedObject") && obj["involvedObject"].is_object()
                        ? obj["involvedObject"] : json::object();
    std::string ns = str(metaOf(obj), "namespace");
    std::string ions = str(io, "namespace");
    // An event about an object without a namespace, such as a node, must be in "default" or name
    // no namespace; one in "team-a" is refused. Otherwise the two namespaces must be equal.
    if (ions.empty() ? ns != "default" && ns != "" : ions != ns) {
      errs.push_back({"involvedObject.namespace", "Invalid value: \"" + ions + "\": does not match event.namespace", "FieldValueInvalid"});
    }
  }
  return errs;
}

// Create-time defaults of the real server's registry strategies.
void applyCreateDefaults(const ResourceInfo& res, json& obj) {
  if (res.resource == "pods") {
    json& spec = obj["spec"];
    // These defaults test for the key and not its value, so whatever the client sent, even false
    // or 0, is kept.
    if (!spec.contains("restartPolicy")) spec["restartPolicy"] = "Always";
    if (!spec.contains("dnsPolicy")) spec["dnsPolicy"] = "ClusterFirst";
    if (!spec.contains("schedulerName")) spec["schedulerName"] = "default-scheduler";
    if (!spec.contains("terminationGracePeriodSeconds")) spec["terminationGracePeriodSeconds"] = 30;
    if (!spec.contains("securityContext")) spec["securityContext"] = json::object();
    if (!spec.contains("enableServiceLinks")) spec["enableServiceLinks"] = true;
    for (auto& c : spec["containers"]) {
      if (!c.is_object()) continue;
      if (!c.contains("imagePullPolicy")) c["imagePullPolicy"] = defaultPullPolicy(str(c, "image"));
      if (!c.contains("terminationMessagePath")) c["terminationMessagePath"] = "/dev/termination-log";
      if (!c.contains("terminationMessagePolicy")) c["terminationMessagePolicy"] = "File";
      if (!c.contains("resources")) c["resources"] = json::object();
      // Has to run before qosClass below: a container that names just cpu and memory limits gets
      // equal requests here and so counts as Guaranteed; without them it would be Burstable.
      defaultRequestsFromLimits(c["resources"]);
    }
    // Replaces the whole status, so one sent with the create is dropped and the pod starts as
    // Pending.
    obj["status"] = {{"phase", "Pending"}, {"qosClass", qosClass(spec.value("containers", json::array()))}};
  } else if (res.resource == "persistentvolumeclaims") {
    if (!obj["spec"].contains("volumeMode")) obj["spec"]["volumeMode"] = "Filesystem";
    obj["status"] = {{"phase", "Pending"}};
  } else if (res.resource == "persistentvolumes") {
    json& spec = obj["spec"];
    if (!spec.contains("persistentVolumeReclaimPolicy")) spec["persistentVolumeReclaimPolicy"] = "Retain";
    if (!spec.contains("volumeMode")) spec["volumeMode"] = "Filesystem";
    obj["status"] = {{"phase", "Pending"}};
  } else if (res.resource == "namespaces") {
    // Replaces the spec the client sent. The "kubernetes" finalizer marks a namespace whose
    // contents must be cleared before it can go away.
    obj["spec"] = {{"finalizers", {"kubernetes"}}};
    obj["status"] = {{"phase", "Active"}};
    // Lets label selectors pick a namespace by name. operator[] creates the labels object if
    // needed and leaves other labels alone; metadata.name must already be set.
    obj["metadata"]["labels"]["kubernetes.io/metadata.name"] = obj["metadata"]["name"];
  } else if (res.resource == "storageclasses") {
    // As in validate, these fields sit at the top level of the object. A StorageClass gets no
    // status here.
    if (!obj.contains("reclaimPolicy")) obj["reclaimPolicy"] = "Delete";
    if (!obj.contains("volumeBindingMode")) obj["volumeBindingMode"] = "Immediate";
  }
}

}  // namespace dirsmith::simulator
