#include "tools/simulator/rbac.h"

#include <algorithm>

namespace dirsmith::simulator {
namespace {

using json = nlohmann::json;

constexpr const char* kRbacGroup = "rbac.authorization.k8s.io";

std::string str(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string metaStr(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find("metadata");
  return it == obj.end() ? "" : str(*it, key);
}

// The strings of a list field; anything that is not a list of strings is empty.
std::vector<std::string> strings(const json& obj, const char* key) {
  std::vector<std::string> out;
  if (!obj.is_object()) return out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool matchesOrWildcard(const std::vector<std::string>& list, const std::string& s) {
  return contains(list, "*") || contains(list, s);
}

bool resourceMatches(const std::vector<std::string>& rules, const ResourceAttributes& r) {
  std::string combined = r.subresource.empty() ? r.resource : r.resource + "/" + r.subresource;
  for (const auto& rr : rules) {
    if (rr == "*" || rr == combined) return true;
    // "*/status": that subresource of every resource.
    if (!r.subresource.empty() && rr == "*/" + r.subresource) return true;
  }
  return false;
}

// `bindingNs` is the binding's own namespace (empty for a ClusterRoleBinding); a service account
// named without a namespace in a RoleBinding is one of that namespace.
bool subjectMatches(const json& subject, const std::string& bindingNs, const UserInfo& user) {
  std::string kind = str(subject, "kind");
  std::string name = str(subject, "name");
  if (name.empty()) return false;
  if (kind == "User") return user.name == name;
  if (kind == "Group") return contains(user.groups, name);
  if (kind == "ServiceAccount") {
    std::string ns = str(subject, "namespace");
    if (ns.empty()) ns = bindingNs;
    return !ns.empty() && user.name == "system:serviceaccount:" + ns + ":" + name;
  }
  return false;
}

bool appliesTo(const json& binding, const std::string& bindingNs, const UserInfo& user) {
  auto it = binding.find("subjects");
  if (it == binding.end() || !it->is_array()) return false;
  for (const auto& s : *it) {
    if (subjectMatches(s, bindingNs, user)) return true;
  }
  return false;
}

const json* findNamed(const std::vector<json>& objects, const std::string& ns, const std::string& name) {
  for (const auto& o : objects) {
    if (metaStr(o, "name") == name && metaStr(o, "namespace") == ns) return &o;
  }
  return nullptr;
}

bool anyRuleAllows(const json& role, const ResourceAttributes& request) {
  auto it = role.find("rules");
  if (it == role.end() || !it->is_array()) return false;
  for (const auto& rule : *it) {
    if (ruleAllows(rule, request)) return true;
  }
  return false;
}

}  // namespace

UserInfo serviceAccountUser(const std::string& ns, const std::string& name) {
  return {"system:serviceaccount:" + ns + ":" + name,
          {"system:serviceaccounts", "system:serviceaccounts:" + ns, "system:authenticated"}};
}

bool ruleAllows(const json& rule, const ResourceAttributes& request) {
  if (!matchesOrWildcard(strings(rule, "verbs"), request.verb)) return false;
  if (!matchesOrWildcard(strings(rule, "apiGroups"), request.apiGroup)) return false;
  if (!resourceMatches(strings(rule, "resources"), request)) return false;
  std::vector<std::string> names = strings(rule, "resourceNames");
  // The authorizer knows no name for a list, a watch, a create or a deletecollection, so a rule
  // limited to names never grants them.
  return names.empty() || (!request.name.empty() && contains(names, request.name));
}

RbacDecision authorize(const RbacPolicy& policy, const UserInfo& user, const ResourceAttributes& request) {
  RbacDecision d;
  auto missing = [&](const std::string& what, const std::string& name) {
    d.reason += std::string(d.reason.empty() ? "" : ", ") + what + "." + kRbacGroup + " \"" + name + "\" not found";
  };
  for (const auto& b : policy.clusterRoleBindings) {
    if (!appliesTo(b, "", user)) continue;
    const json& ref = b.value("roleRef", json::object());
    if (str(ref, "kind") != "ClusterRole") continue;
    const json* role = findNamed(policy.clusterRoles, "", str(ref, "name"));
    if (!role) {
      missing("clusterrole", str(ref, "name"));
      continue;
    }
    if (anyRuleAllows(*role, request)) return {true, ""};
  }
  if (!request.ns.empty()) {
    for (const auto& b : policy.roleBindings) {
      std::string ns = metaStr(b, "namespace");
      if (ns != request.ns || !appliesTo(b, ns, user)) continue;
      const json& ref = b.value("roleRef", json::object());
      std::string kind = str(ref, "kind");
      const json* role = nullptr;
      if (kind == "Role") {
        role = findNamed(policy.roles, ns, str(ref, "name"));
        if (!role) missing("role", str(ref, "name"));
      } else if (kind == "ClusterRole") {
        role = findNamed(policy.clusterRoles, "", str(ref, "name"));
        if (!role) missing("clusterrole", str(ref, "name"));
      }
      if (role && anyRuleAllows(*role, request)) return {true, ""};
    }
  }
  if (!d.reason.empty()) d.reason = "RBAC: " + d.reason;
  return d;
}

}  // namespace dirsmith::simulator
