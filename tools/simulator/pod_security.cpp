/*
 * Checks a pod spec against the "baseline" or "restricted" level and words the result as a refusal
 * message. podSecurityViolations() flattens the container lists once, runs its checks over them in
 * a fixed order and collects one text per broken rule; podSecurityRefusal() joins these into a
 * single sentence. The lookup helpers turn missing or oddly typed members into null or "", so each
 * check decides for itself what absence means. Nothing is changed in the spec, and the only shared
 * state is constant.
 */
#include "tools/simulator/pod_security.h"

#include <algorithm>
#include <functional>
#include <set>

namespace dirsmith::simulator {
namespace {

using json = nlohmann::json;

// Returns a reference to a static null for a missing key or a non-object, so calls can be nested
// without checks in between. Otherwise the reference points into obj and is valid only as long as
// obj is.
const json& field(const json& obj, const char* key) {
  static const json null;
  if (!obj.is_object()) return null;
  auto it = obj.find(key);
  return it == obj.end() ? null : *it;
}

// A string member, or "" (also when it is not a string: admission never throws on odd objects).
std::string text(const json& obj, const char* key) {
  const json& v = field(obj, key);
  return v.is_string() ? v.get<std::string>() : "";
}

std::string quote(const std::string& s) { return "\"" + s + "\""; }

// `"a", "b"` of the names.
std::string quotedList(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + quote(n);
  return out;
}

// "container \"a\"" or "containers \"a\", \"b\"", as the server names the offenders.
std::string offenders(const char* what, const std::vector<std::string>& names) {
  return std::string(what) + (names.size() == 1 ? " " : "s ") + quotedList(names);
}

// The spec pointer refers to an element of the pod spec handed to containersOf(), which must
// therefore outlive this struct.
struct Container {
  std::string name;
  const json* spec;
};

std::vector<Container> containersOf(const json& podSpec) {
  std::vector<Container> out;
  // Init and ephemeral containers are held to the same rules as regular ones. The order of these
  // lists is also the order in which offenders are named in the messages.
  for (const char* list : {"initContainers", "containers", "ephemeralContainers"}) {
    const json& cs = field(podSpec, list);
    if (!cs.is_array()) continue;
    for (const auto& c : cs) {
      if (c.is_object()) out.push_back({text(c, "name"), &c});
    }
  }
  return out;
}

const json& securityContext(const Container& c) { return field(*c.spec, "securityContext"); }

// The names of containers for which `bad` holds.
std::vector<std::string> containersWhere(const std::vector<Container>& cs,
                                         const std::function<bool(const Container&)>& bad) {
  std::vector<std::string> out;
  for (const auto& c : cs) {
    if (bad(c)) out.push_back(c.name);
  }
  return out;
}

// Absent members and values of another type, such as the string "true", count as not true.
bool isTrue(const json& v) { return v.is_boolean() && v.get<bool>(); }

}  // namespace

// The checks outside the restricted conditions apply to both levels. Any other level name yields
// no violations at all. The order of the blocks is the order of the texts in the final message.
std::vector<std::string> podSecurityViolations(const json& podSpec, const std::string& level) {
  const bool restricted = level == "restricted";
  if (!restricted && level != "baseline") return {};
  std::vector<std::string> out;
  const std::vector<Container> cs = containersOf(podSpec);
  const json& podContext = field(podSpec, "securityContext");
  const json& volumes = field(podSpec, "volumes");

  if (restricted) {
    auto escalating = containersWhere(cs, [](const Container& c) {
      const json& v = field(securityContext(c), "allowPrivilegeEscalation");
      // Only an explicit false passes: a container that leaves the field out is an offender too.
      return !(v.is_boolean() && !v.get<bool>());
    });
    if (!escalating.empty()) {
      out.push_back("allowPrivilegeEscalation != false (" + offenders("container", escalating) +
                    " must set securityContext.allowPrivilegeEscalation=false)");
    }
    auto undropped = containersWhere(cs, [](const Container& c) {
      const json& drop = field(field(securityContext(c), "capabilities"), "drop");
      // The list must contain "ALL" itself; dropping capabilities one by one does not satisfy this
      // rule, and neither does a missing list.
      return !drop.is_array() || std::find(drop.begin(), drop.end(), json("ALL")) == drop.end();
    });
    if (!undropped.empty()) {
      out.push_back("unrestricted capabilities (" + offenders("container", undropped) +
                    " must set securityContext.capabilities.drop=[\"ALL\"])");
    }
  }
  std::vector<std::string> hostNamespaces;
  for (const char* k : {"hostNetwork", "hostPID", "hostIPC"}) {
    if (isTrue(field(podSpec, k))) hostNamespaces.push_back(std::string(k) + "=true");
  }
  if (!hostNamespaces.empty()) {
    std::string list;
    for (const auto& h : hostNamespaces) list += (list.empty() ? "" : ", ") + h;
    out.push_back("host namespaces (" + list + ")");
  }
  std::vector<std::string> hostPaths;
  std::vector<std::string> restrictedNames;
  std::vector<std::string> restrictedTypes;
  if (volumes.is_array()) {
    for (const auto& v : volumes) {
      if (!v.is_object()) continue;
      const std::string name = text(v, "name");
      // hostPath is reported here for both levels. It is also absent from kAllowed, so under
      // restricted the same volume shows up a second time as a restricted type.
      if (v.contains("hostPath")) hostPaths.push_back(name);
      // A volume's type is known only by the key that holds its settings, so each key outside this
      // set is taken as a forbidden type. "name" is listed because it stands beside the type and
      // is not one.
      static const std::set<std::string> kAllowed = {
          "name", "configMap", "csi", "downwardAPI", "emptyDir", "ephemeral",
          "persistentVolumeClaim", "projected", "secret", "image"};
      for (const auto& [key, value] : v.items()) {
        if (kAllowed.count(key)) continue;
        restrictedNames.push_back(name);
        // Types are listed once even when several volumes share them. Volume a with hostPath and b
        // with nfs give: volumes "a", "b" use restricted volume types "hostPath", "nfs".
        if (std::find(restrictedTypes.begin(), restrictedTypes.end(), key) == restrictedTypes.end()) {
          restrictedTypes.push_back(key);
        }
      }
    }
  }
  if (!hostPaths.empty()) out.push_back("hostPath volumes (" + offenders("volume", hostPaths) + ")");
  auto privileged = containersWhere(cs, [](const Container& c) {
    return isTrue(field(securityContext(c), "privileged"));
  });
  if (!privileged.empty()) {
    out.push_back("privileged (" + offenders("container", privileged) +
                  " must not set securityContext.privileged=true)");
  }
  if (restricted && !restrictedNames.empty()) {
    const bool one = restrictedNames.size() == 1;
    out.push_back("restricted volume types (" + offenders("volume", restrictedNames) +
                  (one ? " uses" : " use") + " restricted volume type" +
                  (restrictedTypes.size() == 1 ? " " : "s ") + quotedList(restrictedTypes) + ")");
  }
  if (restricted) {
    const bool podNonRoot = isTrue(field(podContext, "runAsNonRoot"));
    auto rootAllowed = containersWhere(cs, [&](const Container& c) {
      const json& v = field(securityContext(c), "runAsNonRoot");
      // A container's own boolean overrides the pod's: false is an offence even when the pod says
      // true, and true passes when the pod says nothing. Without one, the pod's value decides.
      return v.is_boolean() ? !v.get<bool>() : !podNonRoot;
    });
    if (!rootAllowed.empty()) {
      out.push_back("runAsNonRoot != true (pod or " + offenders("container", rootAllowed) +
                    " must set securityContext.runAsNonRoot=true)");
    }
    auto root = containersWhere(cs, [](const Container& c) {
      return field(securityContext(c), "runAsUser") == json(0);
    });
    // A pod-level 0 is reported alone, even if containers set 0 as well. A missing runAsUser is
    // null, which does not equal 0, so it passes.
    if (field(podContext, "runAsUser") == json(0)) {
      out.push_back("runAsUser=0 (pod must not set runAsUser=0)");
    } else if (!root.empty()) {
      out.push_back("runAsUser=0 (" + offenders("container", root) + " must not set runAsUser=0)");
    }
  }
  // Baseline allows only the container types of the runtime's own policy.
  static const std::set<std::string> kSeLinuxTypes = {"", "container_t", "container_init_t",
                                                      "container_kvm_t", "container_engine_t"};
  std::vector<std::string> seLinux;
  for (const auto& c : cs) {
    const json& type = field(field(securityContext(c), "seLinuxOptions"), "type");
    // A missing type is null and passes, as does an empty string. The text names the offending
    // type, so each container gets its own entry.
    if (type.is_string() && !kSeLinuxTypes.count(type.get<std::string>())) {
      seLinux.push_back("container " + quote(c.name) + " set forbidden securityContext.seLinuxOptions: type " +
                        quote(type.get<std::string>()));
    }
  }
  if (!seLinux.empty()) {
    std::string list;
    for (const auto& s : seLinux) list += (list.empty() ? "" : "; ") + s;
    out.push_back("seLinuxOptions (" + list + ")");
  }
  if (restricted) {
    auto valid = [](const json& ctx) {
      const json& t = field(field(ctx, "seccompProfile"), "type");
      return t == json("RuntimeDefault") || t == json("Localhost");
    };
    const bool podSeccomp = valid(podContext);
    auto unconfined = containersWhere(cs, [&](const Container& c) {
      const json& own = field(securityContext(c), "seccompProfile");
      // A container with its own seccompProfile object is judged by that alone: Unconfined is an
      // offence although the pod sets RuntimeDefault. Containers without one inherit the pod's
      // result.
      return own.is_object() ? !valid(securityContext(c)) : !podSeccomp;
    });
    if (!unconfined.empty()) {
      out.push_back("seccompProfile (pod or " + offenders("container", unconfined) +
                    " must set securityContext.seccompProfile.type to \"RuntimeDefault\" or "
                    "\"Localhost\")");
    }
  }
  return out;
}

// An empty result means the pod is admitted. The level is shown with a version suffix, so
// "baseline" appears as "baseline:latest" in the message.
std::string podSecurityRefusal(const std::string& name, const json& podSpec,
                               const std::string& level) {
  const std::vector<std::string> violations = podSecurityViolations(podSpec, level);
  if (violations.empty()) return "";
  std::string list;
  for (const auto& v : violations) list += (list.empty() ? "" : ", ") + v;
  return "pods " + quote(name) + " is forbidden: violates PodSecurity " + quote(level + ":latest") +
         ": " + list;
}

}  // namespace dirsmith::simulator
