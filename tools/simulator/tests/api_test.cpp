// The simulator's API server over HTTPS: authentication, object shapes, errors as Status,
// optimistic concurrency, paging, watches, compaction, patches, deletion and fault injection.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <regex>
#include <thread>

#include "tools/simulator/schema.h"
#include "tools/simulator/simulator.h"
#include "tools/simulator/tests/test_client.h"

namespace dirsmith::simulator {
namespace {

using testing::Auth;
using testing::Client;
using testing::Reply;
using json = nlohmann::json;

// Builds a PersistentVolume manifest that the server accepts as it stands, so a test can break one
// property at a time. Erasing spec.capacity, for example, turns the 201 into a 422.
json pv(const std::string& name, const json& labels = json::object()) {
  return {{"apiVersion", "v1"}, {"kind", "PersistentVolume"},
          {"metadata", {{"name", name}, {"labels", labels}}},
          {"spec", {{"capacity", {{"storage", "1Gi"}}}, {"accessModes", {"ReadWriteOnce"}},
                    {"persistentVolumeReclaimPolicy", "Delete"},
                    {"hostPath", {{"path", "/var/lib/dirsmith/" + name}, {"type", "DirectoryOrCreate"}}}}}};
}

// The fixed values matter to the patch test: count 1 and message "first" must change to 3 and
// "again", while firstTimestamp and reason must survive untouched.
json event(const std::string& name) {
  return {{"apiVersion", "v1"}, {"kind", "Event"},
          {"metadata", {{"name", name}, {"namespace", "default"}}},
          {"involvedObject", {{"kind", "PersistentVolumeClaim"}, {"namespace", "default"}, {"name", "data"}}},
          {"reason", "Provisioning"}, {"message", "first"}, {"type", "Normal"}, {"count", 1},
          {"source", {{"component", "dirsmith"}}},
          {"firstTimestamp", "2026-12-14T12:00:00Z"}, {"lastTimestamp", "2026-12-14T12:00:00Z"}};
}

class ApiTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture per test, so each test gets a freshly started simulator with
  // an empty request log. That is why names such as pv-1 can be reused across tests.
  void SetUp() override { sim_.start(); }
  // Returns a new Client per call, not a shared one. Tests that send several requests usually keep
  // the result in a local variable.
  Client client(Auth auth = Auth::kToken) { return Client(sim_, auth); }
  Simulator sim_{testing::fastOptions()};
};

TEST_F(ApiTest, AuthenticatesByTokenOrClientCertificate) {
  struct Case {
    const char* what;
    Auth auth;
    // An empty token leaves Client to use the simulator's current one, which is why the first row
    // expects 200 while "not-the-token" gets 401.
    std::string token;
    int status;
  };
  const std::vector<Case> cases = {
      {"token", Auth::kToken, "", 200},
      {"client certificate", Auth::kCertificate, "", 200},
      {"nothing", Auth::kNone, "", 401},
      {"wrong token", Auth::kToken, "not-the-token", 401},
  };
  for (const auto& c : cases) {
    // A new Client per row keeps the credentials of one case from reaching the next over a reused
    // connection.
    Reply r = Client(sim_, c.auth, c.token).get("/api/v1/nodes");
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.status == 401) {
      // Compares the whole body rather than single fields, so an extra key or a missing empty
      // "metadata" fails too.
      EXPECT_EQ(r.body, json::parse(R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure",
                                        "message":"Unauthorized","reason":"Unauthorized","code":401})"))
          << c.what;
    }
  }
  auto log = sim_.requests();
  ASSERT_FALSE(log.empty());
  // Log entries follow the order of the cases table: index 0 is the token request and index 1 the
  // certificate request. Reordering the rows breaks these two checks.
  EXPECT_EQ(log[1].user, "dirsmith-admin");
  EXPECT_EQ(log[0].user, "system:serviceaccount:kube-system:dirsmith");
}

// A TLS client that resumes sessions the way curl and Go's client do: each request goes on a
// connection of its own and offers the session the server handed out on the previous one.
class ResumingTlsClient {
 public:
  // An aggregate, so `return {"no socket"}` fills handshakeError alone and leaves resumed false
  // and status 0. Keep handshakeError as the first member, or those early returns change meaning.
  struct Exchange {
    std::string handshakeError;  // empty: the handshake succeeded
    bool resumed = false;
    int status = 0;
  };

  ResumingTlsClient(const Simulator& sim, int tlsVersion, Auth auth) : port_(sim.port()) {
    // Minimum and maximum are set to the same version, so the handshake cannot negotiate another
    // one. TLS 1.2 and 1.3 hand out sessions at different moments, and the test has to cover both.
    SSL_CTX_set_min_proto_version(ctx_.get(), tlsVersion);
    SSL_CTX_set_max_proto_version(ctx_.get(), tlsVersion);
    SSL_CTX_load_verify_locations(ctx_.get(), sim.caCertPath().c_str(), nullptr);
    // With peer verification on, the handshake fails unless the server's certificate chains to the
    // simulator's CA loaded above.
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    if (auth == Auth::kCertificate) {
      SSL_CTX_use_certificate_file(ctx_.get(), sim.clientCertPath().c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(ctx_.get(), sim.clientKeyPath().c_str(), SSL_FILETYPE_PEM);
    } else if (auth == Auth::kToken) {
      // The stored line already ends in CRLF, so get() can paste it between two other headers.
      // With certificate authentication it stays empty and the request carries no Authorization
      // header.
      authorization_ = "Authorization: Bearer " + sim.token() + "\r\n";
    }
  }

  // GET `path` on a fresh connection; reads the whole answer, so that the session tickets that
  // follow a TLS 1.3 handshake have arrived before the session is kept for the next call.
  Exchange get(const std::string& path) {
    Exchange out;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return {"no socket"};
    const timeval bound{10, 0};  // a stuck server fails the call instead of hanging the test
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The unique_ptr frees the SSL on each return path, but SSL_set_fd does not hand over the
    // socket, so every exit after this point must close fd itself.
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_.get()), SSL_free);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return {"cannot connect"};
    }
    SSL_set_fd(ssl.get(), fd);
    // The session has to be offered before SSL_connect. On the first call session_ is null and a
    // full handshake takes place. OpenSSL takes its own reference here, so session_ keeps its own.
    if (session_) SSL_set_session(ssl.get(), session_.get());
    // OpenSSL keeps errors in a per-thread queue. Emptying it first makes the text reported below
    // belong to this handshake and not to an earlier call.
    ERR_clear_error();
    if (SSL_connect(ssl.get()) != 1) {
      char text[256];
      ERR_error_string_n(ERR_get_error(), text, sizeof text);
      ::close(fd);
      return {text[0] ? text : "handshake failed"};
    }
    out.resumed = SSL_session_reused(ssl.get()) == 1;
    // "Connection: close" makes the server end the connection after its answer. The read loop
    // below depends on that, because it does not parse Content-Length.
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + authorization_ +
                                "Connection: close\r\n\r\n";
    std::string answer;
    if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) > 0) {
      char buf[4096];
      // SSL_read returns zero or less on a close, an error or the 10 second timeout, and each of
      // these ends the loop. Whatever arrived until then is still examined for a status line.
      for (int n; (n = SSL_read(ssl.get(), buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
    }
    // "HTTP/1.1 " is 9 characters long, so for "HTTP/1.1 200 OK" atoi starts at the 2 and stops at
    // the space, giving 200. An empty or different answer leaves status at 0.
    if (answer.rfind("HTTP/1.1 ", 0) == 0) out.status = std::atoi(answer.c_str() + 9);
    // SSL_get1_session adds a reference that session_ then owns, so the session outlives the SSL
    // it came from. reset() releases the one kept from the previous call. Taking it before the
    // reads would miss the TLS 1.3 tickets.
    session_.reset(SSL_get1_session(ssl.get()));
    // OpenSSL treats a session as bad when its connection is freed without a shutdown and may
    // refuse to resume it, so this must run before the SSL goes out of scope.
    SSL_shutdown(ssl.get());
    ::close(fd);
    return out;
  }

 private:
  const uint16_t port_;
  // Holds the protocol bounds, the CA and the client certificate. SSL_new copies these settings,
  // so the constructor has to finish them before get() creates a connection.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_{SSL_CTX_new(TLS_client_method()), SSL_CTX_free};
  // Null until the first get() gets past its handshake, then replaced after each exchange. A
  // failed connection or handshake returns early and leaves the old session in place.
  std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)> session_{nullptr, SSL_SESSION_free};
  std::string authorization_;
};

// A resumed handshake does not send the client certificate again, so the server must recover the
// caller from the session. Comparing the logged user on all four connections checks exactly that,
// with the token rows as a counterpart.
TEST_F(ApiTest, ResumedTlsSessionsAreServedAsTheSameCaller) {
  struct Case {
    const char* what;
    int tlsVersion;
    Auth auth;
    const char* user;
  };
  const Case cases[] = {
      {"TLS 1.3, token", TLS1_3_VERSION, Auth::kToken, "system:serviceaccount:kube-system:dirsmith"},
      {"TLS 1.3, client certificate", TLS1_3_VERSION, Auth::kCertificate, "dirsmith-admin"},
      {"TLS 1.2, token", TLS1_2_VERSION, Auth::kToken, "system:serviceaccount:kube-system:dirsmith"},
      {"TLS 1.2, client certificate", TLS1_2_VERSION, Auth::kCertificate, "dirsmith-admin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row counts its own log entries, so those of the previous row have to go first.
    sim_.clearRequests();
    // A new client starts without a session, which is what makes the first exchange of each row a
    // full handshake.
    ResumingTlsClient tls(sim_, c.tlsVersion, c.auth);
    const auto first = tls.get("/api/v1/nodes");
    ASSERT_EQ(first.handshakeError, "");
    EXPECT_FALSE(first.resumed);
    EXPECT_EQ(first.status, 200);
    for (int i = 0; i < 3; ++i) {
      const auto again = tls.get("/api/v1/nodes");
      // The first exchange was connection 1, so i = 0 is reported as connection 2 and i = 2 as
      // connection 4.
      ASSERT_EQ(again.handshakeError, "") << "connection " << i + 2;
      EXPECT_TRUE(again.resumed) << "connection " << i + 2;
      EXPECT_EQ(again.status, 200) << "connection " << i + 2;
    }
    const auto log = sim_.requests();
    // One full handshake plus three resumed ones gives four requests.
    ASSERT_EQ(log.size(), 4u);
    for (const auto& r : log) EXPECT_EQ(r.user, c.user);
  }
}

TEST_F(ApiTest, RotatedTokenReplacesTheOldOne) {
  // The old token must be copied before the rotation, since sim_.token() is not a way to get it
  // back afterwards.
  std::string old = sim_.token();
  std::string fresh = sim_.rotateToken();
  EXPECT_NE(old, fresh);
  EXPECT_EQ(Client(sim_, Auth::kToken, old).get("/api/v1/nodes").status, 401);
  EXPECT_EQ(Client(sim_, Auth::kToken, fresh).get("/api/v1/nodes").status, 200);
  std::ifstream in(sim_.tokenFilePath());
  // Reads the file byte for byte, whitespace included, so a trailing newline after the token would
  // fail the comparison.
  std::string onDisk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(onDisk, fresh);
}

TEST_F(ApiTest, ServesDiscovery) {
  Client c = client();
  EXPECT_EQ(c.get("/api").body["versions"], json::array({"v1"}));
  std::set<std::string> groups;
  // The reply is kept in a variable because a range-for over `c.get(...).body["groups"]` would
  // refer into a temporary that is destroyed before the loop starts. The lambda below does the
  // same.
  Reply apis = c.get("/apis");
  for (const auto& g : apis.body["groups"]) groups.insert(g["name"].get<std::string>());
  // Comparing sets catches surplus groups as well as missing ones. The core group is absent
  // because it is served under /api, not /apis.
  EXPECT_EQ(groups, (std::set<std::string>{"apps", "rbac.authorization.k8s.io", "storage.k8s.io"}));
  EXPECT_EQ(c.get("/apis/rbac.authorization.k8s.io").body["preferredVersion"]["groupVersion"],
            "rbac.authorization.k8s.io/v1");
  EXPECT_EQ(c.get("/version").body["major"], "1");
  // Resource name -> namespaced, per group version.
  auto resources = [&](const std::string& path) {
    std::map<std::string, bool> out;
    Reply list = c.get(path);
    for (const auto& r : list.body["resources"]) out[r["name"].get<std::string>()] = r["namespaced"].get<bool>();
    return out;
  };
  auto core = resources("/api/v1");
  for (const char* n : {"pods", "persistentvolumeclaims", "events", "endpoints", "configmaps", "serviceaccounts",
                        "services"}) {
    EXPECT_TRUE(core.count(n) && core[n]) << n;
  }
  // count() has to come first: operator[] on a missing name would insert false, and an unserved
  // resource would then pass as cluster-scoped.
  for (const char* n : {"persistentvolumes", "nodes", "namespaces"}) EXPECT_TRUE(core.count(n) && !core[n]) << n;
  // The smaller groups are compared as whole maps, so a newly served resource must be added here.
  // The core checks above name just the resources they need and tolerate others.
  EXPECT_EQ(resources("/apis/storage.k8s.io/v1"), (std::map<std::string, bool>{{"storageclasses", false}}));
  EXPECT_EQ(resources("/apis/apps/v1"), (std::map<std::string, bool>{{"deployments", true}, {"deployments/status", true}}));
  EXPECT_EQ(resources("/apis/rbac.authorization.k8s.io/v1"),
            (std::map<std::string, bool>{{"clusterroles", false}, {"clusterrolebindings", false},
                                         {"roles", true}, {"rolebindings", true}}));
  // An unknown group and an unknown resource in a known group both have to answer 404.
  EXPECT_EQ(c.get("/apis/nosuch.k8s.io/v1").status, 404);
  EXPECT_EQ(c.get("/api/v1/nosuch").status, 404);
}

TEST_F(ApiTest, ObjectsCarryServerFieldsAndListItemsHaveNoKind) {
  Client c = client();
  Reply created = c.post("/api/v1/persistentvolumes", pv("pv-1"));
  ASSERT_EQ(created.status, 201) << created.raw;
  const json& meta = created.body["metadata"];
  EXPECT_EQ(created.body["kind"], "PersistentVolume");
  EXPECT_EQ(created.body["apiVersion"], "v1");
  // The pattern is that of a random (version 4) UUID: the third block starts with 4 and the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(meta["uid"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_TRUE(std::regex_match(meta["creationTimestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_FALSE(meta["resourceVersion"].get<std::string>().empty());
  // Let the volume controller settle the new volume before comparing versions.
  ASSERT_TRUE(sim_.waitFor("pv", "", "pv-1", [](json o) { return o["status"]["phase"] == "Available"; },
                           std::chrono::seconds(10)));

  Reply got = c.get("/api/v1/persistentvolumes/pv-1");
  EXPECT_EQ(got.body["kind"], "PersistentVolume");
  Reply list = c.get("/api/v1/persistentvolumes");
  EXPECT_EQ(list.body["kind"], "PersistentVolumeList");
  EXPECT_EQ(list.body["apiVersion"], "v1");
  ASSERT_EQ(list.body["items"].size(), 1u);
  // Items in a list leave out kind and apiVersion, which the list itself states once, whereas the
  // single get above returns both.
  EXPECT_FALSE(list.body["items"][0].contains("kind"));
  EXPECT_FALSE(list.body["items"][0].contains("apiVersion"));
  // The list reports the version of the store, not that of its newest item. A write between the
  // list and this call would make the two differ, hence the wait for the controller above.
  EXPECT_EQ(list.body["metadata"]["resourceVersion"], std::to_string(sim_.resourceVersion()));
}

TEST_F(ApiTest, GenerateNameAppendsFiveCharacters) {
  json pod = {{"metadata", {{"generateName", "dirsmith-node-a-"}}},
              {"spec", {{"restartPolicy", "Never"}, {"nodeName", "elsewhere"},
                        {"containers", {{{"name", "busybox"}, {"image", "busybox:1.34.1"}}}}}}};
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    Reply r = client().post("/api/v1/namespaces/default/pods", pod);
    ASSERT_EQ(r.status, 201) << r.raw;
    std::string name = r.body["metadata"]["name"];
    // The alphabet has 20 consonants and 7 digits, without vowels, y, 0, 1 and 3. That gives 27^5
    // = 14,348,907 suffixes, so if they are drawn evenly the chance of a repeat among 20 names is
    // about 1 in 75,000.
    EXPECT_TRUE(std::regex_match(name, std::regex("dirsmith-node-a-[bcdfghjklmnpqrstvwxz2456789]{5}"))) << name;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 20u);
}

TEST_F(ApiTest, ErrorsAreStatusObjects) {
  Client c = client();
  ASSERT_EQ(c.post("/api/v1/persistentvolumes", pv("pv-1")).status, 201);
  // The controller writes the volume's status on its own. Without this wait its write could land
  // between the get and the put below, and the fresh copy would conflict too. The predicate takes
  // its object by value because operator[] adds missing keys.
  ASSERT_TRUE(sim_.waitFor("pv", "", "pv-1", [](json o) { return o["status"]["phase"] == "Available"; },
                           std::chrono::seconds(10)));
  json stale = c.get("/api/v1/persistentvolumes/pv-1").body;
  json fresh = stale;
  fresh["metadata"]["labels"]["x"] = "1";
  // This put moves the volume to a new resourceVersion. The copy in `stale` still carries the
  // earlier one, which is what later produces the 409 Conflict.
  ASSERT_EQ(c.put("/api/v1/persistentvolumes/pv-1", fresh).status, 200);
  stale["metadata"]["labels"]["x"] = "2";
  json unknownField = pv("pv-2");
  unknownField["spec"]["foo"] = 1;
  json unknownNested = pv("pv-3");
  unknownNested["spec"]["hostPath"]["bar"] = 1;
  json noCapacity = pv("pv-4");
  noCapacity["spec"].erase("capacity");
  json noNamespace = event("e");
  // Without a namespace in the body, the one in the URL is all that counts, so the 404 for
  // "nowhere" cannot come from a mismatch between the two.
  noNamespace["metadata"].erase("namespace");
  struct Case {
    const char* what;
    // The calls run later, in table order, and capture by reference. The objects built above must
    // therefore stay alive and unchanged until the loop is done.
    std::function<Reply()> call;
    int code;
    std::string reason;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing", [&] { return c.get("/api/v1/namespaces/default/pods/dirsmith-node-a-x7k2p"); }, 404, "NotFound",
       "pods \"dirsmith-node-a-x7k2p\" not found"},
      {"exists", [&] { return c.post("/api/v1/persistentvolumes", pv("pv-1")); }, 409, "AlreadyExists",
       "persistentvolumes \"pv-1\" already exists"},
      {"stale", [&] { return c.put("/api/v1/persistentvolumes/pv-1", stale); }, 409, "Conflict",
       "Operation cannot be fulfilled on persistentvolumes \"pv-1\": the object has been modified; please "
       "apply your changes to the latest version and try again"},
      {"unknown field", [&] { return c.post("/api/v1/persistentvolumes?fieldValidation=Strict", unknownField); }, 400,
       "BadRequest",
       "PersistentVolume in version \"v1\" cannot be handled as a PersistentVolume: strict decoding error: "
       "unknown field \"spec.foo\""},
      {"unknown nested field", [&] { return c.post("/api/v1/persistentvolumes?fieldValidation=Strict", unknownNested); },
       400, "BadRequest",
       "PersistentVolume in version \"v1\" cannot be handled as a PersistentVolume: strict decoding error: "
       "unknown field \"spec.hostPath.bar\""},
      {"duplicate field",
       [&] {
         // Sent as raw text because a json object holds a key once. Building this body with the
         // library would drop the duplicate before it reached the server.
         return c.postRaw("/api/v1/namespaces/default/events?fieldValidation=Strict",
                          R"({"metadata":{"name":"e","name":"f"},"involvedObject":{"namespace":"default"}})");
       },
       400, "BadRequest",
       "Event in version \"v1\" cannot be handled as a Event: strict decoding error: duplicate field \"metadata.name\""},
      {"invalid", [&] { return c.post("/api/v1/persistentvolumes", noCapacity); }, 422, "Invalid",
       "PersistentVolume \"pv-4\" is invalid: spec.capacity: Required value"},
      {"no namespace", [&] { return c.post("/api/v1/namespaces/nowhere/events", noNamespace); }, 404, "NotFound",
       "namespaces \"nowhere\" not found"},
      {"bad selector", [&] { return c.get("/api/v1/persistentvolumes?fieldSelector=spec.foo%3Dx"); }, 400,
       "BadRequest", "field label not supported: spec.foo"},
  };
  for (const auto& k : cases) {
    Reply r = k.call();
    EXPECT_EQ(r.status, k.code) << k.what << ": " << r.raw;
    EXPECT_EQ(r.body["kind"], "Status") << k.what;
    EXPECT_EQ(r.body["status"], "Failure") << k.what;
    EXPECT_EQ(r.body["code"], k.code) << k.what;
    EXPECT_EQ(r.body["reason"], k.reason) << k.what;
    EXPECT_EQ(r.body["message"], k.message) << k.what;
  }
  // Without Strict the unknown field is accepted with a warning.
  unknownField["metadata"]["name"] = "pv-5";
  Reply warned = c.post("/api/v1/persistentvolumes", unknownField);
  EXPECT_EQ(warned.status, 201);
  // On the wire this reads 299 - "unknown field \"spec.foo\"". The inner quotes are escaped
  // because the warning text is itself a quoted string, and the C++ literal adds a second layer of
  // escaping.
  EXPECT_EQ(warned.header("Warning"), "299 - \"unknown field \\\"spec.foo\\\"\"");
}

// The process's peak resident memory in bytes (VmHWM).
size_t peakResidentBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // "VmHWM:" is 6 characters long. stoull skips the blanks after it and stops at " kB", so
    // "VmHWM:  20480 kB" gives 20480 * 1024 = 20,971,520 bytes.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// `depth` nested arrays: "[[[...]]]".
std::string nestedArrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(ApiTest, BoundsRequestBodySizeAndNesting) {
  Client c = client();
  ASSERT_EQ(c.post("/api/v1/persistentvolumes", pv("pv-1")).status, 201);
  // The simulator runs inside the test process, so its parsing shows up in this figure. The value
  // is a high-water mark that does not fall again, so the later reading is at least as large and
  // the unsigned subtraction cannot wrap.
  const size_t peakBefore = peakResidentBytes();
  // 200 KB nested 100,000 deep, wherever a body is parsed: once grew the simulator to gigabytes.
  const std::string deep = nestedArrays(100000);
  // An object whose unknown field nests exactly as deep as allowed (the object itself is a level).
  auto eventWithDepth = [&](const std::string& name, size_t depth) {
    json e = event(name);
    std::string text = e.dump();
    // Drops the closing brace of the event so that one more field can be appended, and the return
    // statement puts it back. With depth 3 the field is "[[]]", and the enclosing object makes the
    // third level.
    text.pop_back();
    return text + ",\"extra\":" + nestedArrays(depth - 1) + "}";
  };
  const std::string tooDeep = "the request body nests arrays and objects more than " +
                              std::to_string(kMaxJsonNestingDepth) + " levels deep";
  // Padding keeps a valid object at the size limit.
  auto paddedTo = [](std::string text, size_t size) {
    // The blanks go in front of the final brace, where JSON ignores them, so the text is exactly
    // `size` bytes and still valid. The text must not be longer than `size`, or the unsigned
    // subtraction wraps.
    text.insert(text.size() - 1, std::string(size - text.size(), ' '));
    return text;
  };
  const std::string tooLarge = "Request entity too large: limit is " + std::to_string(kMaxRequestBodyBytes);
  struct Case {
    const char* what;
    std::function<Reply()> call;
    int code;
    std::string reason;
    std::string message;
  };
  // e-deep and e-large are refused here and created after the loop under the same names. The 201
  // there also shows that a refused body stored nothing, since a leftover object would give 409.
  const std::vector<Case> cases = {
      {"create", [&] { return c.postRaw("/api/v1/namespaces/default/events", deep); }, 400, "BadRequest", tooDeep},
      {"update",
       [&] { return c.putRaw("/api/v1/persistentvolumes/pv-1", deep); }, 400, "BadRequest", tooDeep},
      {"patch",
       [&] { return c.patchRaw("/api/v1/persistentvolumes/pv-1", deep, "application/merge-patch+json"); }, 400,
       "BadRequest", tooDeep},
      {"delete options", [&] { return c.del("/api/v1/persistentvolumes/pv-1", deep); }, 400, "BadRequest", tooDeep},
      {"admin endpoint", [&] { return c.postRaw("/simulator/faults/errors", deep); }, 400, "BadRequest", tooDeep},
      {"one level too deep",
       [&] { return c.postRaw("/api/v1/namespaces/default/events", eventWithDepth("e-deep", kMaxJsonNestingDepth + 1)); },
       400, "BadRequest", tooDeep},
      {"one byte too large",
       [&] {
         return c.postRaw("/api/v1/namespaces/default/events",
                          paddedTo(event("e-large").dump(), kMaxRequestBodyBytes + 1));
       },
       413, "RequestEntityTooLarge", tooLarge},
  };
  for (const auto& k : cases) {
    Reply r = k.call();
    // Prints just the start of the answer, so a failure does not flood the test output.
    EXPECT_EQ(r.status, k.code) << k.what << ": " << r.raw.substr(0, 300);
    EXPECT_EQ(r.body["kind"], "Status") << k.what;
    EXPECT_EQ(r.body["code"], k.code) << k.what;
    EXPECT_EQ(r.body["reason"], k.reason) << k.what;
    EXPECT_EQ(r.body["message"], k.message) << k.what;
  }
  // At the bounds exactly, bodies are accepted.
  EXPECT_EQ(c.postRaw("/api/v1/namespaces/default/events", eventWithDepth("e-deep", kMaxJsonNestingDepth)).status,
            201);
  EXPECT_EQ(c.postRaw("/api/v1/namespaces/default/events", paddedTo(event("e-large").dump(), kMaxRequestBodyBytes))
                .status,
            201);
  // The refused bodies cost little memory (the sizes above allow for the 3 MiB bodies and their copies).
  EXPECT_LT(peakResidentBytes() - peakBefore, size_t{256} << 20);
}

TEST_F(ApiTest, ListsPageWithLimitAndContinueAndFilter) {
  for (int i = 0; i < 25; ++i) {
    char name[16];
    // Two digits make the alphabetical order equal the numeric one, and they give the name pv-07
    // that the field selector below looks for.
    std::snprintf(name, sizeof name, "pv-%02d", i);
    // Goes straight to the simulator object instead of over HTTPS. Of the numbers 0 to 24, 12 are
    // odd and 13 are even, which are the counts expected from the label selectors.
    ASSERT_TRUE(sim_.create(pv(name, {{"parity", i % 2 ? "odd" : "even"}})).ok());
  }
  Client c = client();
  std::vector<std::string> names;
  std::string cont;
  std::string firstRv;
  int pages = 0;
  do {
    Reply r = c.get("/api/v1/persistentvolumes?limit=10" + (cont.empty() ? "" : "&continue=" + cont));
    ASSERT_EQ(r.status, 200) << r.raw;
    if (firstRv.empty()) firstRv = r.body["metadata"]["resourceVersion"];
    // Later pages must repeat the first page's version, even if the volume controller updates some
    // of the new volumes while the test is paging.
    EXPECT_EQ(r.body["metadata"]["resourceVersion"], firstRv);
    for (const auto& item : r.body["items"]) names.push_back(item["metadata"]["name"]);
    // The last page has no continue field, and the empty default then ends the loop. With 25
    // objects and a limit of 10 the pages hold 10, 10 and 5.
    cont = r.body["metadata"].value("continue", "");
    ++pages;
  } while (!cont.empty());
  EXPECT_EQ(pages, 3);
  ASSERT_EQ(names.size(), 25u);
  // Taken together, 25 names, in order across page borders and without repeats, mean that paging
  // neither skipped nor repeated an object.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 25u);

  EXPECT_EQ(c.get("/api/v1/persistentvolumes?labelSelector=parity%3Dodd").body["items"].size(), 12u);
  // Decoded, this is "parity in (odd,even),parity!=odd". The comma between requirements means
  // "and", so the 13 even volumes remain.
  EXPECT_EQ(c.get("/api/v1/persistentvolumes?labelSelector=parity%20in%20(odd,even),parity!%3Dodd").body["items"].size(), 13u);
  Reply one = c.get("/api/v1/persistentvolumes?fieldSelector=metadata.name%3Dpv-07");
  ASSERT_EQ(one.body["items"].size(), 1u);
  EXPECT_EQ(one.body["items"][0]["metadata"]["name"], "pv-07");

  // A continue token older than the compaction point has expired.
  Reply page = c.get("/api/v1/persistentvolumes?limit=10");
  // The new object moves the store past the version in the token. Compacting without it could stop
  // at the token's own version, which would then not be older than the compaction point.
  ASSERT_TRUE(sim_.create(pv("pv-new")).ok());
  sim_.compact();
  Reply expired = c.get("/api/v1/persistentvolumes?limit=10&continue=" + page.body["metadata"]["continue"].get<std::string>());
  EXPECT_EQ(expired.status, 410);
  EXPECT_EQ(expired.body["reason"], "Expired");
}

TEST_F(ApiTest, ContinuedListsServeTheFirstPagesSnapshot) {
  // The gap at pv-3 is deliberate. With a limit of 2 the first page ends at pv-1, so a pv-3
  // created later would sort into the second page, between pv-2 and pv-4, if that page were read
  // from live data.
  for (const char* name : {"pv-0", "pv-1", "pv-2", "pv-4"}) ASSERT_TRUE(sim_.create(pv(name)).ok());
  Client c = client();
  Reply first = c.get("/api/v1/persistentvolumes?limit=2");
  ASSERT_EQ(first.status, 200) << first.raw;
  const std::string rv = first.body["metadata"]["resourceVersion"];
  std::vector<std::string> names;
  for (const auto& item : first.body["items"]) names.push_back(item["metadata"]["name"]);

  // Written after the first page: the later pages do not show the new object or the new label.
  ASSERT_TRUE(sim_.create(pv("pv-3")).ok());
  // pv-4 has not been served yet at this point, so the label change would be visible if the second
  // page used the current object.
  json changed = sim_.get("persistentvolumes", "", "pv-4").body;
  changed["metadata"]["labels"] = {{"late", "yes"}};
  ASSERT_TRUE(sim_.update(changed).ok());

  std::string cont = first.body["metadata"].value("continue", "");
  while (!cont.empty()) {
    Reply r = c.get("/api/v1/persistentvolumes?limit=2&continue=" + cont);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["metadata"]["resourceVersion"], rv);
    for (const auto& item : r.body["items"]) {
      names.push_back(item["metadata"]["name"]);
      // The empty default lets an item without labels pass instead of throwing.
      EXPECT_FALSE(item["metadata"].value("labels", json::object()).contains("late"));
    }
    cont = r.body["metadata"].value("continue", "");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"pv-0", "pv-1", "pv-2", "pv-4"}));
}

TEST_F(ApiTest, ListsTwentyThousandObjectsQuickly) {
  for (int i = 0; i < 20000; ++i) {
    ASSERT_TRUE(sim_.create(pv("pv-" + std::to_string(i))).ok());
  }
  // Timed as a client sees it, up to the last byte of the (gzip-compressed) answer.
  httplib::SSLClient raw("127.0.0.1", sim_.port());
  raw.set_ca_cert_path(sim_.caCertPath().c_str());
  // The body stays compressed, so the measured time covers the server and the transfer but not
  // unpacking or parsing on the client's side.
  raw.set_decompress(false);
  httplib::Headers headers = {{"Authorization", "Bearer " + sim_.token()}, {"Accept-Encoding", "gzip"}};
  // The best of three, so that a busy machine does not decide the outcome.
  auto took = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto r = raw.Get("/api/v1/persistentvolumes", headers);
    // The clock stops before the checks. `took` starts at the largest duration, so the first round
    // replaces it.
    took = std::min(took, std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Encoding"), "gzip");
  }
  // Counts the items through the ordinary client, outside the timed part, because the timed
  // requests never unpack their bodies.
  EXPECT_EQ(client().get("/api/v1/persistentvolumes").body["items"].size(), 20000u);
  EXPECT_LT(took, std::chrono::milliseconds(testing::sanitized() ? 5000 : 1000));
}

TEST_F(ApiTest, StartsQuickly) {
  auto start = std::chrono::steady_clock::now();
  // A second simulator runs beside the fixture's own. The time covers construction and start(),
  // and the request at the end shows that the server was reachable once start() had returned.
  Simulator other(testing::fastOptions());
  other.start();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(testing::sanitized() ? 3000 : 500));
  EXPECT_EQ(Client(other, Auth::kToken).get("/api/v1/nodes").status, 200);
}

// Watches from a list's resourceVersion and collects events until `count` arrived.
std::vector<json> watchEvents(Client& c, const std::string& path, size_t count) {
  std::vector<json> events;
  c.watch(path, [&](const json& ev) {
    events.push_back(ev);
    // Returning false ends the watch. With count 3 the callback returns true after the first and
    // second event and false after the third. If fewer arrive, the call lasts until the stream
    // ends.
    return events.size() < count;
  });
  return events;
}

TEST_F(ApiTest, WatchDeliversChangesInOrderWithSelectors) {
  // Endpoints, which no simulated controller touches, so the order is ours alone.
  auto endpoints = [](const std::string& name, const std::string& app) {
    return json{{"apiVersion", "v1"}, {"kind", "Endpoints"},
                {"metadata", {{"name", name}, {"namespace", "default"}, {"labels", {{"app", app}}}}}};
  };
  Client c = client();
  // Read before the writer starts, so the watch also delivers changes made before its connection
  // was up. The order of the two threads therefore does not matter.
  std::string rv = c.get("/api/v1/endpoints").body["metadata"]["resourceVersion"];
  // The watch blocks the test's own thread, so the writes need another one. A failed ASSERT inside
  // the lambda leaves just the lambda, not the test.
  std::thread writer([&] {
    ASSERT_TRUE(sim_.create(endpoints("other", "no")).ok());
    ASSERT_TRUE(sim_.create(endpoints("w", "yes")).ok());
    json o = sim_.get("endpoints", "default", "w").body;
    o["metadata"]["annotations"]["a"] = "b";
    ASSERT_TRUE(sim_.update(o).ok());
    // Read again because the update above gave the object a new resourceVersion. Sending the
    // earlier copy would be answered with a conflict.
    o = sim_.get("endpoints", "default", "w").body;
    o["metadata"]["labels"]["app"] = "no";  // leaves the selector: seen as a deletion
    ASSERT_TRUE(sim_.update(o).ok());
  });
  auto events = watchEvents(c, "/api/v1/endpoints?watch=1&labelSelector=app%3Dyes&resourceVersion=" + rv, 3);
  // Joined before the first ASSERT: that macro returns from the test on failure, and destroying a
  // thread that is still joinable ends the process.
  writer.join();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["type"], "ADDED");
  EXPECT_EQ(events[1]["type"], "MODIFIED");
  EXPECT_EQ(events[2]["type"], "DELETED");
  EXPECT_EQ(events[1]["object"]["kind"], "Endpoints");
  EXPECT_EQ(events[1]["object"]["metadata"]["annotations"]["a"], "b");
  EXPECT_EQ(events[0]["object"]["metadata"]["name"], "w");
}

TEST_F(ApiTest, WatchSendsBookmarksAndEndsAtTimeout) {
  Client c = client();
  std::string rv = c.get("/api/v1/persistentvolumeclaims").body["metadata"]["resourceVersion"];
  std::vector<json> events;
  auto start = std::chrono::steady_clock::now();
  int status = c.watch("/api/v1/persistentvolumeclaims?watch=1&allowWatchBookmarks=true&timeoutSeconds=1&resourceVersion=" + rv,
                       [&](const json& ev) {
                         events.push_back(ev);
                         // The callback keeps asking for more, so the end has to come from the
                         // server through timeoutSeconds=1. No claim is written during the test,
                         // which leaves bookmarks as the events to expect.
                         return true;
                       });
  EXPECT_EQ(status, 200);
  // Allows 100 ms of tolerance below the requested second, while still failing if the watch ends
  // right away.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  ASSERT_FALSE(events.empty());
  for (const auto& ev : events) {
    EXPECT_EQ(ev["type"], "BOOKMARK");
    EXPECT_FALSE(ev["object"]["metadata"]["resourceVersion"].get<std::string>().empty());
  }
}

TEST_F(ApiTest, WatchFromCompactedVersionGetsExpiredError) {
  // Endpoints, which no simulated controller touches.
  auto endpoints = [](const std::string& name) {
    return json{{"apiVersion", "v1"}, {"kind", "Endpoints"}, {"metadata", {{"name", name}, {"namespace", "default"}}}};
  };
  Client c = client();
  std::string rv = c.get("/api/v1/endpoints").body["metadata"]["resourceVersion"];
  ASSERT_TRUE(sim_.create(endpoints("a")).ok());
  // The create moved the store past `rv`, so the compaction point lies after the version the first
  // watch asks for.
  uint64_t point = sim_.compact();
  auto events = watchEvents(c, "/api/v1/namespaces/default/endpoints?watch=1&resourceVersion=" + rv, 1);
  ASSERT_EQ(events.size(), 1u);
  // The expiry arrives as an ERROR event inside the watch stream, with a Status as its object. The
  // message names the requested version first and the compaction point in parentheses.
  EXPECT_EQ(events[0]["type"], "ERROR");
  EXPECT_EQ(events[0]["object"]["code"], 410);
  EXPECT_EQ(events[0]["object"]["reason"], "Expired");
  EXPECT_EQ(events[0]["object"]["message"],
            "too old resource version: " + rv + " (" + std::to_string(point) + ")");
  // From the compaction point on, watching works again.
  std::thread writer([&] { ASSERT_TRUE(sim_.create(endpoints("b")).ok()); });
  // Starting at the compaction point itself is still allowed. Object "a" is part of that state and
  // is not sent again, so the first event is the creation of "b".
  auto fresh = watchEvents(c, "/api/v1/namespaces/default/endpoints?watch=1&resourceVersion=" + std::to_string(point), 1);
  writer.join();
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0]["type"], "ADDED");
  EXPECT_EQ(fresh[0]["object"]["metadata"]["name"], "b");
}

TEST_F(ApiTest, DroppedWatchesEnd) {
  Client c = client();
  std::thread dropper([&] {
    // Gives the watch time to open before it is dropped.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sim_.dropWatches();
  });
  auto start = std::chrono::steady_clock::now();
  // Neither the callback nor a timeoutSeconds parameter ends this watch, so returning within the 5
  // seconds checked below is attributed to dropWatches().
  c.watch("/api/v1/pods?watch=1&resourceVersion=" + std::to_string(sim_.resourceVersion()), [](const json&) { return true; });
  dropper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(ApiTest, PatchesEventsAndObjects) {
  Client c = client();
  ASSERT_EQ(c.post("/api/v1/namespaces/default/events", event("data.1881132a066f4d15")).status, 201);
  Reply p = c.patch("/api/v1/namespaces/default/events/data.1881132a066f4d15",
                    {{"count", 3}, {"lastTimestamp", "2026-12-14T12:05:00Z"}, {"message", "again"}},
                    "application/strategic-merge-patch+json");
  ASSERT_EQ(p.status, 200) << p.raw;
  EXPECT_EQ(p.body["count"], 3);
  EXPECT_EQ(p.body["message"], "again");
  EXPECT_EQ(p.body["reason"], "Provisioning");
  EXPECT_EQ(p.body["firstTimestamp"], "2026-12-14T12:00:00Z");
  // A patch does not create a missing object, so it answers 404.
  EXPECT_EQ(c.patch("/api/v1/namespaces/default/events/gone", {{"count", 2}}, "application/strategic-merge-patch+json").status, 404);

  ASSERT_EQ(c.post("/api/v1/persistentvolumes", pv("pv-1", {{"a", "1"}, {"b", "2"}})).status, 201);
  Reply merged = c.patch("/api/v1/persistentvolumes/pv-1", {{"metadata", {{"labels", {{"a", nullptr}, {"c", "3"}}}}}},
                         "application/merge-patch+json");
  // In a merge patch null removes a key and unmentioned keys stay: {a:1, b:2} patched with
  // {a:null, c:3} becomes {b:2, c:3}.
  EXPECT_EQ(merged.body["metadata"]["labels"], json({{"b", "2"}, {"c", "3"}}));
  Reply jp = c.patch("/api/v1/persistentvolumes/pv-1",
                     json::array({{{"op", "replace"}, {"path", "/spec/persistentVolumeReclaimPolicy"}, {"value", "Retain"}}}),
                     "application/json-patch+json");
  EXPECT_EQ(jp.body["spec"]["persistentVolumeReclaimPolicy"], "Retain");
  // A patch that carries a stale resourceVersion conflicts.
  Reply conflict = c.patch("/api/v1/persistentvolumes/pv-1", {{"metadata", {{"resourceVersion", "1"}}}},
                           "application/merge-patch+json");
  // Version "1" is out of date for sure, because the event's create and patch came before this
  // volume was even stored. The patches above carried no version and applied to the current
  // object.
  EXPECT_EQ(conflict.status, 409);
}

TEST_F(ApiTest, DeletesHonourFinalizersAndGracePeriods) {
  Client c = client();
  json vol = pv("pv-1");
  vol["metadata"]["finalizers"] = {"example.com/keep"};
  ASSERT_EQ(c.post("/api/v1/persistentvolumes", vol).status, 201);
  Reply marked = c.del("/api/v1/persistentvolumes/pv-1");
  ASSERT_EQ(marked.status, 200);
  // With a finalizer present, the delete marks the object and returns it, and the volume stays
  // readable until the finalizers are gone.
  EXPECT_TRUE(marked.body["metadata"].contains("deletionTimestamp"));
  // The volume controller lifts pv-protection from an unbound volume; ours stays.
  ASSERT_TRUE(sim_.waitFor("pv", "", "pv-1", [](json o) {
    return o["metadata"]["finalizers"] == json::array({"example.com/keep"});
  }, std::chrono::seconds(5)));
  json cur = c.get("/api/v1/persistentvolumes/pv-1").body;
  cur["metadata"]["finalizers"] = json::array();
  // Emptying the finalizers of an object already marked for deletion completes the delete. The put
  // itself still answers 200, and the next get finds nothing.
  ASSERT_EQ(c.put("/api/v1/persistentvolumes/pv-1", cur).status, 200);
  EXPECT_EQ(c.get("/api/v1/persistentvolumes/pv-1").status, 404);

  // A running pod goes at once with gracePeriodSeconds=0, in the query or in DeleteOptions.
  for (const std::string how : {"query", "body"}) {
    // The name contains the variant, so the two rounds use different pods and cannot affect each
    // other.
    json pod = {{"metadata", {{"name", "p-" + how}}},
                {"spec", {{"restartPolicy", "Always"}, {"nodeName", "node-a"},
                          {"containers", {{{"name", "c"}, {"image", "busybox"}, {"command", {"mkdir", "-p", "/x"}},
                                           {"volumeMounts", {{{"name", "v"}, {"mountPath", "/x"}}}}}}},
                          {"volumes", {{{"name", "v"}, {"hostPath", {{"path", "/x"}}}}}}}}};
    ASSERT_EQ(c.post("/api/v1/namespaces/default/pods", pod).status, 201);
    // The pod must be running first, because the check is about skipping the grace period of a
    // running pod. is_object() guards against indexing something that is not an object.
    ASSERT_TRUE(sim_.waitFor("pods", "default", "p-" + how, [](json o) {
      return o.is_object() && o["status"]["phase"] == "Running";
    }, std::chrono::seconds(5)));
    Reply r = how == "query" ? c.del("/api/v1/namespaces/default/pods/p-" + how + "?gracePeriodSeconds=0")
                             : c.del("/api/v1/namespaces/default/pods/p-" + how, R"({"gracePeriodSeconds":0})");
    EXPECT_EQ(r.status, 200);
    // Checked without waiting, since with a grace period of 0 the pod must be gone when the delete
    // returns.
    EXPECT_EQ(c.get("/api/v1/namespaces/default/pods/p-" + how).status, 404) << how;
  }
}

TEST_F(ApiTest, InjectedFaults) {
  Client c = client();
  ErrorRule throttle;
  throttle.verb = "list";
  throttle.resource = "persistentvolumes";
  throttle.code = 429;
  throttle.retryAfterSeconds = 7;
  // The rule is used up after two matching requests, so the third list below succeeds without
  // clearing anything.
  throttle.remaining = 2;
  sim_.addErrorRule(throttle);
  for (int i = 0; i < 2; ++i) {
    Reply r = c.get("/api/v1/persistentvolumes");
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.header("Retry-After"), "7");
    EXPECT_EQ(r.body["reason"], "TooManyRequests");
  }
  EXPECT_EQ(c.get("/api/v1/persistentvolumes").status, 200);

  ErrorRule broken;
  broken.verb = "create";
  sim_.addErrorRule(broken);
  // This rule names a verb but no resource or code. The create fails with InternalError, while the
  // list that follows is not affected.
  EXPECT_EQ(c.post("/api/v1/persistentvolumes", pv("x")).body["reason"], "InternalError");
  EXPECT_EQ(c.get("/api/v1/persistentvolumes").status, 200);

  sim_.forbid("persistentvolumes", "list");
  Reply denied = c.get("/api/v1/persistentvolumes");
  EXPECT_EQ(denied.status, 403);
  // The message depends on the request: a list of a cluster-scoped resource ends in "at the
  // cluster scope", while the get below names the object and its namespace.
  EXPECT_EQ(denied.body["message"],
            "persistentvolumes is forbidden: User \"system:serviceaccount:kube-system:dirsmith\" cannot list "
            "resource \"persistentvolumes\" in API group \"\" at the cluster scope");
  sim_.forbid("pods");
  // Pod "p" does not exist, yet the answer is the refusal and not NotFound, so permission is
  // checked before the lookup.
  EXPECT_EQ(c.get("/api/v1/namespaces/default/pods/p").body["message"],
            "pods \"p\" is forbidden: User \"system:serviceaccount:kube-system:dirsmith\" cannot get resource "
            "\"pods\" in API group \"\" in the namespace \"default\"");
  sim_.clearFaults();
  EXPECT_EQ(c.get("/api/v1/persistentvolumes").status, 200);
  // The same create failed above. The 201 shows that the error rule is gone and that the failed
  // attempt stored nothing.
  EXPECT_EQ(c.post("/api/v1/persistentvolumes", pv("x")).status, 201);

  sim_.setLatency(std::chrono::milliseconds(150));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.get("/api/v1/nodes").status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  sim_.clearFaults();

  sim_.refuseConnections(std::chrono::milliseconds(500));
  // A status of 0 means that no HTTP answer came back. A new Client is used so that a connection
  // opened earlier cannot serve the request.
  EXPECT_EQ(Client(sim_, Auth::kToken).get("/api/v1/nodes").status, 0);
  bool back = false;
  // Polls up to 100 times at 50 ms, at least 5 seconds in all, which leaves ample room after the
  // 500 ms of refusal. It stops at the first success.
  for (int i = 0; i < 100 && !back; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    back = Client(sim_, Auth::kToken).get("/api/v1/nodes").status == 200;
  }
  EXPECT_TRUE(back);
}

TEST_F(ApiTest, LogsRequestsAndPeakRatesPerGroup) {
  sim_.clearRequests();
  Client c = client();
  for (int i = 0; i < 5; ++i) c.get("/api/v1/nodes");
  for (int i = 0; i < 3; ++i) c.get("/apis/storage.k8s.io/v1/storageclasses");
  c.post("/api/v1/persistentvolumes?fieldValidation=Strict", pv("logged"));
  auto rates = sim_.peakRequestRates();
  // The core group has the empty name: five node reads plus one create make 6. The peak equals the
  // total here because the requests follow each other closely.
  EXPECT_EQ(rates[""], 6);
  EXPECT_EQ(rates["storage.k8s.io"], 3);
  auto log = sim_.requests();
  ASSERT_EQ(log.size(), 9u);
  const RequestRecord& last = log.back();
  EXPECT_EQ(last.method, "POST");
  // The path is logged without its query string, which has a field of its own.
  EXPECT_EQ(last.path, "/api/v1/persistentvolumes");
  EXPECT_EQ(last.query, "fieldValidation=Strict");
  EXPECT_EQ(last.contentType, "application/json");
  EXPECT_EQ(json::parse(last.body)["metadata"]["name"], "logged");
  EXPECT_EQ(last.status, 201);
  EXPECT_LT(log.front().seq, last.seq);
}

TEST_F(ApiTest, AdminEndpointsInjectFaultsAndReadTheLog) {
  Client c = client();
  c.get("/api/v1/nodes");
  Reply log = c.get("/simulator/requests");
  ASSERT_EQ(log.status, 200);
  ASSERT_TRUE(log.body.is_array());
  // The last entry is the earlier node request, so the answer does not include the request that
  // reads the log.
  EXPECT_EQ(log.body.back()["path"], "/api/v1/nodes");
  EXPECT_EQ(c.post("/simulator/faults/errors", {{"verb", "get"}, {"code", 503}, {"remaining", 1}}).status, 200);
  // remaining is 1, so the first get uses the rule up and the second one succeeds.
  EXPECT_EQ(c.get("/api/v1/nodes/node-a").status, 503);
  EXPECT_EQ(c.get("/api/v1/nodes/node-a").status, 200);
  Reply compacted = c.post("/simulator/faults/compact", json::object());
  EXPECT_EQ(compacted.body["compactedResourceVersion"], std::to_string(sim_.resourceVersion()));
  // The admin endpoints ask for credentials just like the API itself.
  EXPECT_EQ(Client(sim_, Auth::kNone).get("/simulator/requests").status, 401);
}

TEST(EndpointsWarning, EveryEndpointsAnswerCarriesIt) {
  SimulatorOptions o = testing::fastOptions();
  o.endpointsWarning = "v1 Endpoints is deprecated in v1.33+; use discovery.k8s.io/v1 EndpointSlice";
  Simulator sim(o);
  sim.start();
  Client c(sim, Auth::kToken);
  const std::string want =
      "299 - \"v1 Endpoints is deprecated in v1.33+; use discovery.k8s.io/v1 EndpointSlice\"";
  json ep = {{"apiVersion", "v1"}, {"kind", "Endpoints"}, {"metadata", {{"name", "lock"}}}};
  Reply missing = c.get("/api/v1/namespaces/default/endpoints/lock");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header("Warning"), want);
  Reply created = c.post("/api/v1/namespaces/default/endpoints", ep);
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.header("Warning"), want);
  // The created object is sent back unchanged because it carries the current resourceVersion and
  // the namespace, which `ep` took from the URL.
  Reply updated = c.put("/api/v1/namespaces/default/endpoints/lock", created.body);
  EXPECT_EQ(updated.status, 200);
  EXPECT_EQ(updated.header("Warning"), want);
  EXPECT_EQ(c.get("/api/v1/endpoints").header("Warning"), want);
  // Other resources are not affected.
  EXPECT_EQ(c.get("/api/v1/nodes").header("Warning"), "");
  EXPECT_EQ(c.get("/api/v1/namespaces/default/pods").header("Warning"), "");
}

TEST(PlainHttp, ServesWithTheTokenOnly) {
  SimulatorOptions o = testing::fastOptions();
  o.tls = false;
  Simulator sim(o);
  sim.start();
  EXPECT_EQ(sim.baseUrl().rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_FALSE(sim.kubeconfigPath(AuthMode::kPlainHttp).empty());
  // The path is empty for a mode that this simulator does not offer: without TLS there is a plain
  // HTTP kubeconfig but none for token mode.
  EXPECT_TRUE(sim.kubeconfigPath(AuthMode::kToken).empty());
  EXPECT_EQ(Client(sim, Auth::kToken).get("/api/v1/nodes").status, 200);
  // Dropping TLS does not drop authentication, and a request without the token is still refused.
  EXPECT_EQ(Client(sim, Auth::kNone).get("/api/v1/nodes").status, 401);
}

}  // namespace
}  // namespace dirsmith::simulator
