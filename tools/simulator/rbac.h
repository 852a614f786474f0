// Role-based access control as a cluster's RBAC authorizer applies it: ClusterRoleBindings grant
// their ClusterRole everywhere, RoleBindings grant their Role or ClusterRole in their own namespace
// only, to the users, groups and service accounts they name. Everything not granted is denied.
//
// Stateless functions over the RBAC objects as stored (without kind and apiVersion); thread-safe.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace dirsmith::simulator {

struct UserInfo {
  std::string name;                 // "system:serviceaccount:NS:NAME"
  std::vector<std::string> groups;  // system:serviceaccounts, system:serviceaccounts:NS, system:authenticated
};

// The identity a service-account token stands for.
UserInfo serviceAccountUser(const std::string& ns, const std::string& name);

// What a resource request asks for, in the authorizer's terms.
struct ResourceAttributes {
  std::string verb;         // get list watch create update patch delete deletecollection
  std::string apiGroup;     // "" for core
  std::string resource;     // plural, e.g. "persistentvolumes"
  std::string subresource;  // e.g. "status"; empty for the object itself
  std::string ns;           // empty: cluster scope (cluster-scoped kinds, lists across namespaces)
  std::string name;         // empty for list, watch, create and deletecollection
};

// The RBAC objects an authorization looks at.
struct RbacPolicy {
  std::vector<nlohmann::json> clusterRoles;
  std::vector<nlohmann::json> clusterRoleBindings;
  std::vector<nlohmann::json> roles;         // metadata.namespace tells where they are
  std::vector<nlohmann::json> roleBindings;  // idem
};

struct RbacDecision {
  bool allowed = false;
  // For denials: what went wrong while evaluating, e.g. a binding's role that does not exist,
  // as `clusterrole.rbac.authorization.k8s.io "x" not found`. Empty when nothing did.
  std::string reason;
};

RbacDecision authorize(const RbacPolicy& policy, const UserInfo& user, const ResourceAttributes& request);

// Whether one PolicyRule (JSON, as in a Role) covers the request. Wildcards ("*") in verbs,
// apiGroups and resources match anything ("*/sub" any resource's subresource); a rule with
// resourceNames matches only requests for one of those names.
bool ruleAllows(const nlohmann::json& rule, const ResourceAttributes& request);

}  // namespace dirsmith::simulator
