// RBAC in the simulator: the authorizer on its own (rule sets against requests), and over HTTP
// with service-account tokens: 403 Status objects as a cluster writes them, discovery left open,
// the request log, and the RBAC and deployment kinds stored under strict validation.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tools/simulator/rbac.h"
#include "tools/simulator/simulator.h"
#include "tools/simulator/tests/test_client.h"

namespace dirsmith::simulator {
namespace {

using testing::Auth;
using testing::Client;
using testing::Reply;
using json = nlohmann::json;

// Builds one RBAC rule; "" in groups is the core API group. resourceNames is left out when names
// is empty, since a rule without it covers objects of any name. With names {"lock"} the rule
// covers just the object called lock.
json rule(std::vector<std::string> groups, std::vector<std::string> resources, std::vector<std::string> verbs,
          std::vector<std::string> names = {}) {
  json r = {{"apiGroups", groups}, {"resources", resources}, {"verbs", verbs}};
  if (!names.empty()) r["resourceNames"] = names;
  return r;
}

// Rules and subjects are vectors, not `json`: a braced list of one json value initialises a json
// as that value itself under some compilers and as a one-element array under others.
json role(const std::string& ns, const std::string& name, std::vector<json> rules) {
  // Serves for both Role and ClusterRole: an empty ns leaves the namespace out. Neither kind nor
  // apiVersion is set. The policy tells the two apart by the list they are in, and the HTTP tests
  // add both fields before sending.
  json meta = {{"name", name}};
  if (!ns.empty()) meta["namespace"] = ns;
  return {{"metadata", meta}, {"rules", rules}};
}

json binding(const std::string& ns, const std::string& name, const std::string& roleKind,
             const std::string& roleName, std::vector<json> subjects) {
  // As with role(), an empty ns makes the cluster-wide form and the caller adds kind and
  // apiVersion for HTTP. roleKind is separate from ns because a binding in a namespace may refer
  // to a Role or to a ClusterRole.
  json meta = {{"name", name}};
  if (!ns.empty()) meta["namespace"] = ns;
  return {{"metadata", meta},
          {"roleRef", {{"apiGroup", "rbac.authorization.k8s.io"}, {"kind", roleKind}, {"name", roleName}}},
          {"subjects", subjects}};
}

// An empty ns leaves the field out instead of writing "". The tests use this for an account that
// takes the binding's namespace, and for a cluster binding that must be refused. Unlike groups and
// users, service accounts belong to the core group, so no apiGroup is set.
json sa(const std::string& ns, const std::string& name) {
  json s = {{"kind", "ServiceAccount"}, {"name", name}};
  if (!ns.empty()) s["namespace"] = ns;
  return s;
}
json group(const std::string& name) {
  return {{"kind", "Group"}, {"apiGroup", "rbac.authorization.k8s.io"}, {"name", name}};
}
json user(const std::string& name) {
  return {{"kind", "User"}, {"apiGroup", "rbac.authorization.k8s.io"}, {"name", name}};
}

// One policy for every case below: what each binding grants to whom is in its name.
RbacPolicy policy() {
  // Some names repeat, or lead nowhere, on purpose. pod-maker exists in ns-a and ns-c with
  // different verbs, and ghost is bound twice but defined in neither role list.
  RbacPolicy p;
  p.clusterRoles = {
      role("", "pv-reader", {rule({""}, {"persistentvolumes"}, {"get", "list", "watch"})}),
      role("", "pod-admin", {rule({""}, {"pods"}, {"get", "create", "delete"})}),
      role("", "lock", {rule({""}, {"endpoints"}, {"get", "update"}, {"lock"})}),
      role("", "everything", {rule({"*"}, {"*"}, {"*"})}),
      role("", "status-writer", {rule({""}, {"*/status"}, {"update"}), rule({"apps"}, {"deployments/scale"}, {"get"})}),
  };
  // ns-c has a role but no binding, so nothing in this policy lets anyone act there except the
  // admins group.
  p.roles = {
      role("ns-a", "pod-maker", {rule({""}, {"pods"}, {"get", "create"})}),
      // Same name as above, other namespace: must not leak into ns-a.
      role("ns-c", "pod-maker", {rule({""}, {"pods"}, {"list"})}),
  };
  p.clusterRoleBindings = {
      binding("", "app-reads-volumes", "ClusterRole", "pv-reader", {sa("a", "app")}),
      binding("", "admins-do-everything", "ClusterRole", "everything", {group("admins")}),
      binding("", "carol-writes-status", "ClusterRole", "status-writer", {user("carol")}),
      binding("", "app-to-a-missing-role", "ClusterRole", "ghost", {sa("a", "app")}),
  };
  // A RoleBinding grants within its own namespace even when it refers to a ClusterRole: lock
  // counts in ns-a and pod-admin in ns-b. The group subject in ns-b covers the service accounts of
  // namespace a through the groups serviceAccountUser() gives them.
  p.roleBindings = {
      binding("ns-a", "app-makes-pods", "Role", "pod-maker", {sa("a", "app")}),
      // No namespace on the subject: an account of the binding's own namespace.
      binding("ns-a", "local-builder-makes-pods", "Role", "pod-maker", {sa("", "builder")}),
      binding("ns-a", "app-holds-lock", "ClusterRole", "lock", {sa("a", "app")}),
      binding("ns-b", "accounts-of-a-admin-pods", "ClusterRole", "pod-admin", {group("system:serviceaccounts:a")}),
      binding("ns-d", "app-to-a-missing-role", "Role", "ghost", {sa("a", "app")}),
  };
  return p;
}

TEST(RbacAuthorizer, RuleSetsAgainstRequests) {
  // The accounts differ from one another in just namespace or name, so a match that ignored either
  // one would let the wrong user through.
  const UserInfo app = serviceAccountUser("a", "app");
  const UserInfo other = serviceAccountUser("a", "other");
  const UserInfo appOfB = serviceAccountUser("b", "app");
  const UserInfo localBuilder = serviceAccountUser("ns-a", "builder");
  const UserInfo builderOfA = serviceAccountUser("a", "builder");
  // Ordinary users get their groups spelled out. alice is matched through admins, carol through
  // her name, and bob is in no binding.
  const UserInfo alice{"alice", {"admins", "system:authenticated"}};
  const UserInfo bob{"bob", {"system:authenticated"}};
  const UserInfo carol{"carol", {"system:authenticated"}};
  struct Case {
    const char* what;
    UserInfo user;
    // An empty ns is a request at cluster scope or across namespaces, and an empty name is a
    // request on the collection.
    ResourceAttributes request;  // verb, group, resource, subresource, ns, name
    bool allowed;
  };
  // Denied rows mostly change one thing in a request that would be granted. For example, app may
  // create pods in ns-a through pod-maker. The same request in ns-c is denied, as app has no
  // binding there. Listing pods in ns-a is denied too, since that verb is in the pod-maker of
  // ns-c.
  const std::vector<Case> cases = {
      {"cluster binding grants a listed verb", app, {"get", "", "persistentvolumes", "", "", "pv-1"}, true},
      {"cluster binding: a verb not listed", app, {"delete", "", "persistentvolumes", "", "", "pv-1"}, false},
      {"cluster binding: same resource name in another group", app, {"list", "storage.k8s.io", "persistentvolumes", "", "", ""}, false},
      {"cluster binding: same account name in another namespace", appOfB, {"get", "", "persistentvolumes", "", "", "pv-1"}, false},
      {"cluster binding: subresource needs its own rule", app, {"get", "", "persistentvolumes", "status", "", "pv-1"}, false},
      {"role binding grants in its namespace", app, {"create", "", "pods", "", "ns-a", ""}, true},
      {"role binding: not in another namespace", app, {"create", "", "pods", "", "ns-c", ""}, false},
      {"role binding: not across all namespaces", app, {"get", "", "pods", "", "", "p"}, false},
      {"role binding: the Role of its own namespace only", app, {"list", "", "pods", "", "ns-a", ""}, false},
      {"role binding: account without namespace is the binding's", localBuilder, {"create", "", "pods", "", "ns-a", ""}, true},
      {"role binding: account without namespace is no other", builderOfA, {"create", "", "pods", "", "ns-a", ""}, false},
      {"resourceNames: the named object", app, {"update", "", "endpoints", "", "ns-a", "lock"}, true},
      {"resourceNames: another object", app, {"get", "", "endpoints", "", "ns-a", "other"}, false},
      {"resourceNames: never a list", app, {"list", "", "endpoints", "", "ns-a", ""}, false},
      {"resourceNames: never a watch", app, {"watch", "", "endpoints", "", "ns-a", ""}, false},
      {"resourceNames: never a create", app, {"create", "", "endpoints", "", "ns-a", ""}, false},
      {"role binding to a cluster role: only in the binding's namespace", app, {"get", "", "endpoints", "", "ns-b", "lock"}, false},
      {"group subject: a member", other, {"delete", "", "pods", "", "ns-b", "p"}, true},
      {"group subject: not a member", appOfB, {"delete", "", "pods", "", "ns-b", "p"}, false},
      {"wildcards grant any verb on any resource of any group", alice, {"deletecollection", "apps", "deployments", "", "x", ""}, true},
      {"wildcards grant subresources too", alice, {"update", "", "persistentvolumeclaims", "status", "x", "c"}, true},
      {"no binding names the user", bob, {"get", "", "nodes", "", "", "n"}, false},
      {"user subject with */status", carol, {"update", "", "persistentvolumeclaims", "status", "x", "c"}, true},
      {"*/status is not the object itself", carol, {"update", "", "persistentvolumeclaims", "", "x", "c"}, false},
      {"resource/subresource rule", carol, {"get", "apps", "deployments", "scale", "x", "d"}, true},
      {"resource/subresource rule is not the object", carol, {"get", "apps", "deployments", "", "x", "d"}, false},
      {"a binding to a missing role grants nothing", app, {"get", "", "configmaps", "", "ns-d", "c"}, false},
  };
  const RbacPolicy p = policy();
  for (const auto& c : cases) {
    // The row's text is printed on failure, as the loop would otherwise not show which case went
    // wrong.
    EXPECT_EQ(authorize(p, c.user, c.request).allowed, c.allowed) << c.what;
  }
}

TEST(RbacAuthorizer, DenialNamesTheMissingRoles) {
  // Two bindings of app apply to a request in ns-d, and both refer to ghost: the cluster binding
  // to a ClusterRole, the one in ns-d to a Role. The expected reason lists them in that order.
  RbacDecision d = authorize(policy(), serviceAccountUser("a", "app"), {"get", "", "configmaps", "", "ns-d", "c"});
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.reason,
            "RBAC: clusterrole.rbac.authorization.k8s.io \"ghost\" not found, "
            "role.rbac.authorization.k8s.io \"ghost\" not found");
  // No binding in the policy matches bob, so there is no missing role to report and the reason
  // stays empty.
  EXPECT_EQ(authorize(policy(), UserInfo{"bob", {}}, {"get", "", "nodes", "", "", "n"}).reason, "");
}

TEST(RbacAuthorizer, ServiceAccountIdentity) {
  UserInfo u = serviceAccountUser("dirsmith", "dirsmith");
  EXPECT_EQ(u.name, "system:serviceaccount:dirsmith:dirsmith");
  // The vectors are compared element by element, so the order of the groups counts. The middle one
  // carries the namespace, and it is what a binding to the accounts of one namespace matches.
  EXPECT_EQ(u.groups, (std::vector<std::string>{"system:serviceaccounts", "system:serviceaccounts:dirsmith",
                                                "system:authenticated"}));
}

// Starts a server with the namespace team and one account, app, that may read persistent volumes
// and get storage classes. The objects go in through the simulator directly, and the tests then
// send HTTP requests with the account's token.
class RbacOverHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    SimulatorOptions o = testing::fastOptions();
    o.namespaces = {"team"};
    // Built here and not as a plain member, because the namespaces have to be in the options
    // before the simulator is constructed.
    sim_ = std::make_unique<Simulator>(o);
    sim_->start();
    create({{"apiVersion", "v1"}, {"kind", "ServiceAccount"}, {"metadata", {{"name", "app"}, {"namespace", "team"}}}});
    // The verbs differ between the two rules: volumes may be listed, while a storage class may
    // only be fetched by name. The tests below use that difference.
    json reader = role("", "pv-reader", {rule({""}, {"persistentvolumes"}, {"get", "list", "watch"}),
                                         rule({"storage.k8s.io"}, {"storageclasses"}, {"get"})});
    reader["apiVersion"] = "rbac.authorization.k8s.io/v1";
    reader["kind"] = "ClusterRole";
    create(reader);
    json b = binding("", "app-reads-volumes", "ClusterRole", "pv-reader", {sa("team", "app")});
    b["apiVersion"] = "rbac.authorization.k8s.io/v1";
    b["kind"] = "ClusterRoleBinding";
    create(b);
    // The account has to exist before its token is asked for.
    token_ = sim_->serviceAccountToken("team", "app");
  }
  // ASSERT_TRUE needs a function returning void. A failure leaves this function but not its
  // caller, so the test is marked failed while the caller goes on.
  void create(const json& obj) {
    ApiResult r = sim_->create(obj);
    ASSERT_TRUE(r.ok()) << r.body.dump();
  }
  // Passing the token makes this client act as the account. Without that argument Auth::kToken
  // stands for the admin credentials.
  Client app() { return Client(*sim_, Auth::kToken, token_); }

  std::unique_ptr<Simulator> sim_;
  std::string token_;
};

// Checks how method and path become a verb and a resource, and how a refusal is worded. A GET with
// a name is get, without one it is list, and PUT on /status is update on persistentvolumes/status.
TEST_F(RbacOverHttp, DeniedRequestsGetTheClusterForbiddenStatus) {
  const std::string who = "User \"system:serviceaccount:team:app\"";
  struct Case {
    const char* method;
    std::string path;
    int status;
    std::string message;  // for 403
    // Null means the details are not compared, as for the path that belongs to no resource.
    json details;
  };
  // No volume pv-1 exists. GET passes authorization and gives 404, while DELETE gives 403, so
  // access is decided before the object is looked up. The group shows up in the message prefix and
  // the details for storage classes, while the core group is left out of both.
  const std::vector<Case> cases = {
      {"GET", "/api/v1/persistentvolumes", 200, "", nullptr},
      {"GET", "/api/v1/persistentvolumes/pv-1", 404, "", nullptr},
      {"GET", "/api/v1/watch/persistentvolumes?timeoutSeconds=0", 200, "", nullptr},
      {"DELETE", "/api/v1/persistentvolumes/pv-1", 403,
       "persistentvolumes \"pv-1\" is forbidden: " + who +
           " cannot delete resource \"persistentvolumes\" in API group \"\" at the cluster scope",
       {{"name", "pv-1"}, {"kind", "persistentvolumes"}}},
      {"GET", "/api/v1/namespaces/team/pods", 403,
       "pods is forbidden: " + who + " cannot list resource \"pods\" in API group \"\" in the namespace \"team\"",
       {{"kind", "pods"}}},
      {"PUT", "/api/v1/persistentvolumes/pv-1/status", 403,
       "persistentvolumes \"pv-1\" is forbidden: " + who +
           " cannot update resource \"persistentvolumes/status\" in API group \"\" at the cluster scope",
       {{"name", "pv-1"}, {"kind", "persistentvolumes"}}},
      {"GET", "/apis/storage.k8s.io/v1/storageclasses", 403,
       "storageclasses.storage.k8s.io is forbidden: " + who +
           " cannot list resource \"storageclasses\" in API group \"storage.k8s.io\" at the cluster scope",
       {{"kind", "storageclasses"}, {"group", "storage.k8s.io"}}},
      {"GET", "/apis/storage.k8s.io/v1/storageclasses/fast", 404, "", nullptr},
      {"GET", "/api/v1/namespaces/team", 403,
       "namespaces \"team\" is forbidden: " + who +
           " cannot get resource \"namespaces\" in API group \"\" in the namespace \"team\"",
       {{"name", "team"}, {"kind", "namespaces"}}},
      // Discovery and version are open to every authenticated caller.
      {"GET", "/api", 200, "", nullptr},
      {"GET", "/apis", 200, "", nullptr},
      {"GET", "/apis/rbac.authorization.k8s.io/v1", 200, "", nullptr},
      {"GET", "/version", 200, "", nullptr},
      {"GET", "/openapi/v3", 200, "", nullptr},
      // The simulator's controls are not.
      {"GET", "/simulator/info", 403, "forbidden: " + who + " cannot get path \"/simulator/info\"", nullptr},
  };
  Client c = app();
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.path);
    // Methods other than GET and DELETE are sent as PUT, the one other method in the table. The
    // empty body does not matter, because that request is refused.
    Reply r = std::string(k.method) == "GET"      ? c.get(k.path)
              : std::string(k.method) == "DELETE" ? c.del(k.path)
                                                  : c.put(k.path, json::object());
    EXPECT_EQ(r.status, k.status) << r.raw;
    // Rows with another status are checked for the status alone.
    if (k.status != 403) continue;
    EXPECT_EQ(r.body["kind"], "Status");
    EXPECT_EQ(r.body["status"], "Failure");
    EXPECT_EQ(r.body["reason"], "Forbidden");
    EXPECT_EQ(r.body["code"], 403);
    EXPECT_EQ(r.body["message"], k.message);
    // details is compared as a whole, so an extra field, such as a group for a core resource,
    // would fail as well.
    if (!k.details.is_null()) EXPECT_EQ(r.body["details"], k.details);
  }
  // The admin credentials stay unrestricted.
  EXPECT_EQ(Client(*sim_, Auth::kToken).get("/api/v1/namespaces/team/pods").status, 200);
  // The path refused to the account above is open to the admin certificate.
  EXPECT_EQ(Client(*sim_, Auth::kCertificate).get("/simulator/info").status, 200);
}

TEST_F(RbacOverHttp, TheLogRecordsUserAndStatus) {
  // Drops what was logged before, so that the count and the positions below refer to the two
  // requests that follow.
  sim_->clearRequests();
  Client c = app();
  c.get("/api/v1/persistentvolumes");
  c.del("/api/v1/persistentvolumes/pv-1");
  auto log = sim_->requests();
  // Has to be an ASSERT, since the lines below index into the log.
  ASSERT_EQ(log.size(), 2u);
  for (const auto& r : log) EXPECT_EQ(r.user, "system:serviceaccount:team:app");
  EXPECT_EQ(log[0].status, 200);
  // Refused requests are logged too, with the user they were refused for.
  EXPECT_EQ(log[1].status, 403);
  EXPECT_EQ(log[1].method, "DELETE");
}

// One client with the same token is used throughout, so a change in the answers comes from the
// stored objects and not from a new login.
TEST_F(RbacOverHttp, BindingsTakeEffectAtOnceAndTheTokenDiesWithTheAccount) {
  Client c = app();
  // The object lock is never created here. 403 therefore means no permission, and 404 means
  // permission granted but nothing found.
  EXPECT_EQ(c.get("/api/v1/namespaces/team/endpoints/lock").status, 403);
  json r = role("team", "lock", {rule({""}, {"endpoints"}, {"get"}, {"lock"})});
  r["apiVersion"] = "rbac.authorization.k8s.io/v1";
  r["kind"] = "Role";
  create(r);
  // The role alone grants nothing; the binding does.
  EXPECT_EQ(c.get("/api/v1/namespaces/team/endpoints/lock").status, 403);
  // The binding must be in team, the namespace of the Role it refers to and of the requests being
  // tested.
  json b = binding("team", "app-reads-lock", "Role", "lock", {sa("team", "app")});
  b["apiVersion"] = "rbac.authorization.k8s.io/v1";
  b["kind"] = "RoleBinding";
  create(b);
  // The answer moves from 403 to 404 on the next request, without a restart or a wait.
  EXPECT_EQ(c.get("/api/v1/namespaces/team/endpoints/lock").status, 404);
  // The rule carries resourceNames with just lock, so another name in the same namespace stays
  // forbidden.
  EXPECT_EQ(c.get("/api/v1/namespaces/team/endpoints/other").status, 403);

  // Asking again returns the token from SetUp, so tokens handed out earlier stay in use.
  EXPECT_EQ(sim_->serviceAccountToken("team", "app"), token_) << "one token per account";
  ASSERT_TRUE(sim_->remove("serviceaccounts", "team", "app").ok());
  // 401 and not 403: the token no longer stands for a user at all. The cluster binding that
  // allowed this request is still there.
  EXPECT_EQ(c.get("/api/v1/persistentvolumes").status, 401);
}

TEST_F(RbacOverHttp, KubeconfigAndAdminEndpointIssueTheToken) {
  // Called before the admin endpoint is used, so that the path it returns can be compared with the
  // endpoint's answer below.
  std::string path = sim_->kubeconfigForServiceAccount("team", "app");
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // The quotes are part of the search, so the token must appear whole, as a quoted value.
  EXPECT_NE(text.str().find("token: \"" + token_ + "\""), std::string::npos);
  EXPECT_NE(text.str().find("namespace: team"), std::string::npos);
  EXPECT_NE(text.str().find(sim_->baseUrl()), std::string::npos);

  Client admin(*sim_, Auth::kToken);
  Reply issued = admin.post("/simulator/serviceaccounts/token?namespace=team&name=app", json::object());
  ASSERT_EQ(issued.status, 200) << issued.raw;
  // Both ways of asking must agree: the same token and the same kubeconfig file.
  EXPECT_EQ(issued.body["token"], token_);
  EXPECT_EQ(issued.body["kubeconfig"], path);
  // Names become file names: only valid object names are taken.
  EXPECT_EQ(admin.post("/simulator/serviceaccounts/token?namespace=team&name=../x", json::object()).status, 400);
  // other is a valid name, so this is not the 400 from above: the account itself may not use the
  // endpoint.
  EXPECT_EQ(app().post("/simulator/serviceaccounts/token?namespace=team&name=other", json::object()).status, 403);
}

// The kinds of the deployment manifests, under strict field validation and the server's checks.
TEST_F(RbacOverHttp, NewKindsAreValidated) {
  // Uses the admin credentials, so a refusal in the table comes from validation and not from RBAC.
  Client c(*sim_, Auth::kToken);
  const std::string rbac = "/apis/rbac.authorization.k8s.io/v1";
  // Valid as it stands. Rows in the table change one field of it, and the stored copy is used
  // again at the end of the test.
  json goodBinding = binding("", "b", "ClusterRole", "pv-reader", {sa("team", "app")});
  struct Case {
    const char* what;
    std::string path;
    json object;
    int status;
    // An empty string is found at position 0 of any text, so rows that expect success pass the
    // message check.
    std::string message;  // substring
  };
  // Returns a changed copy and leaves the original for other rows. The pointer either replaces a
  // value, as "/rules/0/verbs" does, or adds a missing key, as "/rules/0/resource" does.
  auto with = [](json o, const char* pointer, const json& v) {
    o[json::json_pointer(pointer)] = v;
    return o;
  };
  // The selector and the template labels must agree. One row changes the selector to other while
  // the template keeps d, and expects a 422. The env entry is there to give the deepest
  // misspelling a place.
  const json deployment = json::parse(R"({"metadata": {"name": "d"}, "spec": {
      "selector": {"matchLabels": {"app": "d"}},
      "template": {"metadata": {"labels": {"app": "d"}},
                   "spec": {"containers": [{"name": "c", "image": "i",
                            "env": [{"name": "X", "valueFrom": {"fieldRef": {"fieldPath": "x"}}}]}]}}}})");
  const json clusterRole = json::parse(R"({"metadata": {"name": "r"},
      "rules": [{"apiGroups": [""], "resources": ["pods"], "verbs": ["get"]}]})");
  // Unknown fields give 400 because the object cannot be decoded; known fields with wrong values
  // give 422. The good rows come last and reuse the names d and b, so a refused object that had
  // been stored after all would make their creation fail.
  const std::vector<Case> cases = {
      {"misspelled rule field", rbac + "/clusterroles", with(clusterRole, "/rules/0/resource", json::array({"pods"})),
       400, "ClusterRole in version \"v1\" cannot be handled as a ClusterRole: strict decoding error: "
            "unknown field \"rules[0].resource\""},
      {"misspelled subject field", rbac + "/clusterrolebindings", with(goodBinding, "/subjects/0/namespaces", "team"),
       400, "unknown field \"subjects[0].namespaces\""},
      {"misspelled service account field", "/api/v1/namespaces/team/serviceaccounts",
       json::parse(R"({"metadata": {"name": "x"}, "automountServiceAcountToken": false})"), 400,
       "unknown field \"automountServiceAcountToken\""},
      {"misspelled config map field", "/api/v1/namespaces/team/configmaps",
       json::parse(R"({"metadata": {"name": "x"}, "datas": {"a": "b"}})"), 400, "unknown field \"datas\""},
      {"misspelled field deep in the pod template", "/apis/apps/v1/namespaces/team/deployments",
       with(deployment, "/spec/template/spec/containers/0/env/0/valueFrom/fieldRef/fieldpath", "x"), 400,
       "unknown field \"spec.template.spec.containers[0].env[0].valueFrom.fieldRef.fieldpath\""},
      {"a rule without verbs", rbac + "/clusterroles", with(clusterRole, "/rules/0/verbs", json::array()), 422,
       "rules[0].verbs: Required value"},
      {"a cluster binding of a Role", rbac + "/clusterrolebindings", with(goodBinding, "/roleRef/kind", "Role"), 422,
       "roleRef.kind: Unsupported value: \"Role\": supported values: \"ClusterRole\""},
      {"a cluster binding's account without namespace", rbac + "/clusterrolebindings",
       with(goodBinding, "/subjects/0", sa("", "app")), 422, "subjects[0].namespace: Required value"},
      {"a deployment selecting other pods", "/apis/apps/v1/namespaces/team/deployments",
       with(deployment, "/spec/selector/matchLabels/app", "other"), 422,
       "spec.template.metadata.labels: Invalid value"},
      {"a good deployment", "/apis/apps/v1/namespaces/team/deployments", deployment, 201, ""},
      {"a good cluster binding", rbac + "/clusterrolebindings", goodBinding, 201, ""},
  };
  for (const auto& k : cases) {
    // Strict validation is requested in the query; without it an unknown field need not be an
    // error.
    Reply r = c.post(k.path + "?fieldValidation=Strict", k.object);
    EXPECT_EQ(r.status, k.status) << k.what << ": " << r.raw;
    // value() supplies an empty string when the reply has no message, as a created object does
    // not.
    EXPECT_NE(r.body.value("message", "").find(k.message), std::string::npos) << k.what << ": " << r.raw;
  }
  // A binding's role cannot be swapped.
  Reply got = c.get(rbac + "/clusterrolebindings/b");
  ASSERT_EQ(got.status, 200);
  // Starts from the stored object, so it carries the current resourceVersion and the update cannot
  // be refused as stale.
  json changed = got.body;
  // Only the name of the role differs, which is enough for the refusal expected below.
  changed["roleRef"]["name"] = "everything";
  Reply updated = c.put(rbac + "/clusterrolebindings/b", changed);
  EXPECT_EQ(updated.status, 422) << updated.raw;
  EXPECT_NE(updated.body.value("message", "").find("cannot change roleRef"), std::string::npos) << updated.raw;
}

}  // namespace
}  // namespace dirsmith::simulator
