#include "kube/client/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <zlib.h>

#include "base/format.h"
#include "kube/objects/errors.h"
#include "kube/objects/json_bounds.h"
#include "kube/objects/resource.h"
#include "kube/client/http_transport.h"
#include "kube/client/url.h"
#include "testing/fake_clock.h"
#include "testing/fake_random.h"
#include "testing/gzip.h"
#include "testing/log_capture.h"
#include "testing/log_settings.h"
#include "testing/test_api_server.h"
#include "testing/wait.h"

namespace ds::kube {
namespace {

using ds::testing::joinWithin;
using ds::testing::TestApiServer;
using ds::testing::TestPki;
using ds::testing::TestThread;
using ::testing::HasSubstr;
using ::testing::Not;

struct Seen {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> params;
  std::string authorization;
  std::string userAgent;
  std::string contentType;
  std::string body;
  std::string param(const std::string& k) const {
    auto it = params.find(k);
    return it == params.end() ? std::string() : it->second;
  }
};

std::string statusJson(int code, const std::string& reason, const std::string& message) {
  return Json{{"kind", "Status"}, {"apiVersion", "v1"}, {"metadata", Json::object()},
              {"status", "Failure"}, {"message", message}, {"reason", reason}, {"code", code}}
      .dump();
}

Json pvJson(const std::string& name, const std::string& rv) {
  return Json{{"kind", "PersistentVolume"},
              {"apiVersion", "v1"},
              {"metadata",
               {{"name", name},
                {"resourceVersion", rv},
                {"managedFields", Json::array({{{"manager", "kubectl"}}})}}},
              {"spec", {{"capacity", {{"storage", "1Gi"}}}, {"hostPath", {{"path", "/x"}}}}}};
}

std::string watchLine(const std::string& type, const Json& object) {
  return Json{{"type", type}, {"object", object}}.dump() + "\n";
}

void serveNode(httplib::Server& s) {
  s.Get("/api/v1/nodes/n1", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"kind":"Node","apiVersion":"v1","metadata":{"name":"n1","uid":"u1"}})",
                    "application/json");
  });
}

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPki(TestPki::generate()); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    server_ = std::make_unique<TestApiServer>(*pki_);
    // Every request is recorded and authenticated (bearer token, basic auth or client
    // certificate) before it reaches a handler.
    server_->http().set_pre_routing_handler([this](const httplib::Request& req,
                                                   httplib::Response& res) {
      Seen s{req.method,
             req.path,
             {req.params.begin(), req.params.end()},
             req.get_header_value("Authorization"),
             req.get_header_value("User-Agent"),
             req.get_header_value("Content-Type"),
             req.body};
      bool ok;
      {
        std::lock_guard<std::mutex> g(mu_);
        seen_.push_back(s);
        ok = s.authorization == "Bearer " + token_ ||
             s.authorization == "Basic YWRtaW46aHVudGVyMg==" ||  // admin:hunter2
             TestApiServer::clientCommonName(req) == "test-admin";
      }
      if (ok) return httplib::Server::HandlerResponse::Unhandled;
      res.status = 401;
      res.set_content(statusJson(401, "Unauthorized", "Unauthorized"), "application/json");
      return httplib::Server::HandlerResponse::Handled;
    });
  }

  void TearDown() override {
    stopping_ = true;
    release();
    server_->stop();
    if (!tokenDir_.empty()) std::filesystem::remove_all(tokenDir_);
  }

  void start() { ASSERT_TRUE(server_->start()); }

  RestConfig config() {
    RestConfig c;
    c.host = server_->url();
    c.caData = pki_->ca.certPem;
    c.bearerToken = "good-token";
    // Tests that count on the default limit (5 per second, bursts of 10) clear these.
    c.qps = 1000;
    c.burst = 1000;
    return c;
  }

  std::unique_ptr<ApiClient> newClient(const RestConfig& c, ClientTuning t = {}) {
    auto r = newApiClient(c, clock_, t);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? std::move(*r) : nullptr;
  }

  // Pre-routing runs before the body is read; handlers that care add it afterwards.
  void noteBody(const httplib::Request& req) {
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = seen_.rbegin(); it != seen_.rend(); ++it) {
      if (it->method == req.method && it->path == req.path) {
        it->body = req.body;
        return;
      }
    }
  }

  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
  }
  size_t seenCount() {
    std::lock_guard<std::mutex> g(mu_);
    return seen_.size();
  }
  void setToken(const std::string& t) {
    std::lock_guard<std::mutex> g(mu_);
    token_ = t;
  }

  // Serves n1 and starts the server, which expects "token-1"; makes a temporary folder (removed at
  // teardown) with that token in tokenFile_, and a client that reads its token from there and has
  // made one request with it.
  void startWithTokenFile(std::unique_ptr<ApiClient>& client) {
    serveNode(server_->http());
    start();
    char dir[] = "/tmp/kube-token-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    tokenDir_ = dir;
    tokenFile_ = tokenDir_ + "/token";
    std::ofstream(tokenFile_) << "token-1\n";
    setToken("token-1");
    auto c = config();
    c.bearerToken.clear();
    c.bearerTokenFile = tokenFile_;
    client = newClient(c);
    ASSERT_TRUE(client->get(Context::background(), kNodes, "", "n1").ok());
  }

  // A handler that blocks until release() (or teardown).
  void blockUntilReleased() {
    std::unique_lock<std::mutex> lk(mu_);
    ++blocked_;
    cv_.notify_all();
    // Bounded, so that a test that fails before release() cannot hold the server's shutdown.
    cv_.wait_for(lk, 3 * ds::testing::kWaitBound, [&] { return released_; });
  }
  void awaitBlocked() {
    std::unique_lock<std::mutex> lk(mu_);
    if (!cv_.wait_for(lk, ds::testing::kWaitBound, [&] { return blocked_ > 0; })) {
      ds::testing::failStuck("a request to reach the blocking handler", ds::testing::kWaitBound);
    }
  }
  void release() {
    std::lock_guard<std::mutex> g(mu_);
    released_ = true;
    cv_.notify_all();
  }

  static TestPki* pki_;
  ds::testing::FakeClock clock_;
  std::unique_ptr<TestApiServer> server_;
  std::atomic<bool> stopping_{false};
  std::string tokenDir_, tokenFile_;  // set by startWithTokenFile

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;           // guarded by mu_
  std::string token_ = "good-token";  // guarded by mu_
  int blocked_ = 0;                  // guarded by mu_
  bool released_ = false;            // guarded by mu_
};

TestPki* ClientTest::pki_ = nullptr;

TEST_F(ClientTest, BearerTokenAndUserAgent) {
  serveNode(server_->http());
  start();
  auto client = newClient(config());
  auto node = client->get(Context::background(), kNodes, "", "n1");
  ASSERT_TRUE(node.ok()) << node.error().message();
  EXPECT_EQ((*node)->metadata.uid, "u1");
  ASSERT_TRUE(as<Node>(*node));
  auto s = seen();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].authorization, "Bearer good-token");
  EXPECT_EQ(s[0].userAgent, defaultUserAgent());
  EXPECT_THAT(s[0].userAgent, ::testing::MatchesRegex("dirsmith/[0-9.]+ \\(linux/[a-z0-9]+\\)"));

  auto bad = config();
  bad.bearerToken = "wrong-token";
  auto r = newClient(bad)->get(Context::background(), kNodes, "", "n1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(statusCode(r.error()), 401);
  EXPECT_EQ(statusReason(r.error()), "Unauthorized");
  EXPECT_THAT(r.error().message(), Not(HasSubstr("wrong-token")));
}

TEST_F(ClientTest, ClientCertificateAndBasicAuth) {
  serveNode(server_->http());
  start();
  auto c = config();
  c.bearerToken.clear();
  auto none = newClient(c)->get(Context::background(), kNodes, "", "n1");
  EXPECT_EQ(statusCode(none.error()), 401);

  auto withCert = c;
  withCert.certData = pki_->client.certPem;
  withCert.keyData = pki_->client.keyPem;
  auto r = newClient(withCert)->get(Context::background(), kNodes, "", "n1");
  EXPECT_TRUE(r.ok()) << r.error().message();

  auto basic = c;
  basic.username = "admin";
  basic.password = "hunter2";
  r = newClient(basic)->get(Context::background(), kNodes, "", "n1");
  EXPECT_TRUE(r.ok()) << r.error().message();

  // A certificate from another CA fails the handshake: a transport error, not a status.
  auto otherCa = ds::testing::makeCa("other");
  auto stranger = ds::testing::makeCertificate(otherCa, "test-admin", {}, {}, false);
  auto foreign = c;
  foreign.certData = stranger.certPem;
  foreign.keyData = stranger.keyPem;
  r = newClient(foreign)->get(Context::background(), kNodes, "", "n1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(statusCode(r.error()), 0);
}

TEST_F(ClientTest, ClientCreationChecksCredentials) {
  auto otherCa = ds::testing::makeCa("other");
  struct Case {
    const char* name;
    std::function<void(RestConfig&)> edit;
    std::string wantError;
  };
  std::vector<Case> cases = {
      {"key of another certificate",
       [&](RestConfig& c) {
         c.certData = pki_->client.certPem;
         c.keyData = otherCa.keyPem;
       },
       "client certificate and key do not match"},
      {"certificate without key", [&](RestConfig& c) { c.certData = pki_->client.certPem; },
       "must be configured together"},
      {"bad CA", [](RestConfig& c) { c.caData = "garbage"; }, "certificate authority:"},
      {"missing CA file",
       [](RestConfig& c) {
         c.caData.clear();
         c.caFile = "/nonexistent/ca.crt";
       },
       "reading certificate authority: open /nonexistent/ca.crt"},
      {"token over plain HTTP to a remote host",
       [](RestConfig& c) { c.host = "http://api.example:8080"; },
       "refusing to send credentials over plain HTTP"},
      {"no host", [](RestConfig& c) { c.host.clear(); }, "no server address"},
      {"unreadable token file",
       [](RestConfig& c) {
         c.bearerToken.clear();
         c.bearerTokenFile = "/nonexistent/token";
       },
       "reading bearer token file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RestConfig cfg;
    cfg.host = "https://127.0.0.1:1";
    cfg.caData = pki_->ca.certPem;
    cfg.bearerToken = "good-token";
    c.edit(cfg);
    auto r = newApiClient(cfg, clock_);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), HasSubstr(c.wantError));
    EXPECT_THAT(r.error().message(), Not(HasSubstr("PRIVATE KEY")));
  }
}

TEST_F(ClientTest, ServerCertificateVerification) {
  serveNode(server_->http());
  start();
  auto otherCa = ds::testing::makeCa("other");
  struct Case {
    const char* name;
    std::function<void(RestConfig&)> edit;
    bool ok;
  };
  std::vector<Case> cases = {
      {"right CA", [](RestConfig&) {}, true},
      {"wrong CA", [&](RestConfig& c) { c.caData = otherCa.certPem; }, false},
      {"system roots only", [](RestConfig& c) { c.caData.clear(); }, false},
      {"insecure", [](RestConfig& c) { c.caData.clear(), c.insecure = true; }, true},
      {"TLS server name in the certificate",
       [](RestConfig& c) { c.tlsServerName = "kubernetes.default.svc"; }, true},
      {"TLS server name not in the certificate",
       [](RestConfig& c) { c.tlsServerName = "wrong.example"; }, false},
      {"host name checked", [&](RestConfig& c) {
         c.host = "https://localhost:" + std::to_string(server_->port());
       }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RestConfig cfg = config();
    c.edit(cfg);
    auto r = newClient(cfg)->get(Context::background(), kNodes, "", "n1");
    EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().message());
    if (!c.ok) {
      EXPECT_EQ(statusCode(r.error()), 0);  // a transport error, with curl's words
      EXPECT_THAT(r.error().message(), HasSubstr("GET \"https://"));
    }
  }
}

TEST_F(ClientTest, StatusAnswersBecomeStatusErrors) {
  struct Case {
    std::string name;  // pod name the server answers for
    int httpCode;
    std::string body;
    int wantCode;
    std::string wantReason;
    std::string wantMessage;
    bool (*predicate)(const Error&);
  };
  std::vector<Case> cases = {
      {"notfound", 404, statusJson(404, "NotFound", "pods \"notfound\" not found"), 404,
       "NotFound", "pods \"notfound\" not found", &isNotFound},
      {"exists", 409, statusJson(409, "AlreadyExists", "pods \"exists\" already exists"), 409,
       "AlreadyExists", "pods \"exists\" already exists", &isAlreadyExists},
      {"conflict", 409,
       statusJson(409, "Conflict", "Operation cannot be fulfilled on pods \"conflict\""), 409,
       "Conflict", "Operation cannot be fulfilled on pods \"conflict\"", &isConflict},
      {"expired", 410, statusJson(410, "Expired", "too old resource version: 1 (2)"), 410,
       "Expired", "too old resource version: 1 (2)", &isGone},
      {"gone", 410, statusJson(410, "Gone", "gone"), 410, "Gone", "gone", &isGone},
      {"forbidden", 403, statusJson(403, "Forbidden", "pods is forbidden: User \"x\""), 403,
       "Forbidden", "pods is forbidden: User \"x\"", &isForbidden},
      {"busy", 429, statusJson(429, "TooManyRequests", "slow down"), 429, "TooManyRequests",
       "slow down", &isTooManyRequests},
      {"invalid", 422, statusJson(422, "Invalid", "Pod \"invalid\" is invalid"), 422, "Invalid",
       "Pod \"invalid\" is invalid", nullptr},
      {"badrequest", 400, statusJson(400, "BadRequest", "strict decoding error"), 400,
       "BadRequest", "strict decoding error", nullptr},
      {"proxy", 502, "<html><body>Bad Gateway</body></html>", 502, "InternalError",
       "the server responded with the status code 502 but did not return more information",
       nullptr},
      {"empty404", 404, "", 404, "NotFound", "the server could not find the requested resource",
       &isNotFound},
      {"unavailable", 503, "", 503, "ServiceUnavailable",
       "the server is currently unable to handle the request", nullptr},
  };
  std::map<std::string, std::pair<int, std::string>> answers;
  for (const auto& c : cases) answers[c.name] = {c.httpCode, c.body};
  server_->http().Get(R"(/api/v1/namespaces/ns/pods/([a-z0-9]+))",
                      [answers](const httplib::Request& req, httplib::Response& res) {
                        const auto& a = answers.at(req.matches[1]);
                        res.status = a.first;
                        res.set_content(a.second, "application/json");
                      });
  start();
  ClientTuning noRetry;
  noRetry.maxRetries = 0;
  auto client = newClient(config(), noRetry);
  std::vector<bool (*)(const Error&)> all = {&isNotFound, &isAlreadyExists, &isConflict,
                                             &isGone,     &isForbidden,     &isTooManyRequests};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client->get(Context::background(), kPods, "ns", c.name);
    ASSERT_FALSE(r.ok());
    const StatusError* s = findError<StatusError>(r.error());
    ASSERT_NE(s, nullptr) << r.error().message();
    EXPECT_EQ(s->code(), c.wantCode);
    EXPECT_EQ(s->reason(), c.wantReason);
    EXPECT_EQ(s->message(), c.wantMessage);
    for (auto* p : all) EXPECT_EQ(p(r.error()), p == c.predicate);
  }
}

TEST_F(ClientTest, VerbsQueriesAndBodies) {
  server_->http().Post("/api/v1/namespaces/ns/pods",
                       [this](const httplib::Request& req, httplib::Response& res) {
                         noteBody(req);
                         Json j = Json::parse(req.body);
                         j["metadata"]["name"] = "helper-x7k2p";
                         j["metadata"]["resourceVersion"] = "5";
                         res.status = 201;
                         res.set_content(j.dump(), "application/json");
                       });
  server_->http().Put("/api/v1/persistentvolumes/pv-1",
                      [this](const httplib::Request& req, httplib::Response& res) {
                        noteBody(req);
                        res.set_content(req.body, "application/json");
                      });
  server_->http().Delete("/api/v1/namespaces/ns/pods/helper-x7k2p",
                         [this](const httplib::Request& req, httplib::Response& res) {
                           noteBody(req);
                           res.set_content(R"({"kind":"Status","status":"Success"})",
                                           "application/json");
                         });
  server_->http().Patch("/api/v1/namespaces/default/events/e1",
                        [this](const httplib::Request& req, httplib::Response& res) {
                          noteBody(req);
                          res.set_content(
                              R"({"kind":"Event","apiVersion":"v1","metadata":{"name":"e1"},"count":3})",
                              "application/json");
                        });
  start();
  auto client = newClient(config());
  const Context ctx = Context::background();

  Pod pod;
  pod.metadata.generateName = "helper-";
  pod.spec.restartPolicy = "Never";
  auto created = client->create(ctx, kPods, "ns", pod, CreateOptions{.strictFieldValidation = true});
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_EQ((*created)->metadata.name, "helper-x7k2p");

  PersistentVolume pv;
  pv.metadata.name = "pv-1";
  pv.metadata.resourceVersion = "7";
  auto updated = client->update(ctx, kPersistentVolumes, "", pv);
  ASSERT_TRUE(updated.ok()) << updated.error().message();

  EXPECT_FALSE(client->remove(ctx, kPods, "ns", "helper-x7k2p", DeleteOptions{.gracePeriodSeconds = 0}));
  EXPECT_FALSE(client->remove(ctx, kPods, "ns", "helper-x7k2p", DeleteOptions{.preconditionUid = "uid-1"}));

  for (auto type : {PatchType::kStrategicMerge, PatchType::kMerge, PatchType::kJson}) {
    auto p = client->patch(ctx, kEvents, "default", "e1", type, R"({"count":3})");
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(as<Event>(*p)->count, 3);
  }

  auto s = seen();
  ASSERT_EQ(s.size(), 7u);
  EXPECT_EQ(s[0].method, "POST");
  EXPECT_EQ(s[0].param("fieldValidation"), "Strict");
  EXPECT_EQ(s[0].contentType, "application/json");
  Json body = Json::parse(s[0].body);
  EXPECT_EQ(body["kind"], "Pod");
  EXPECT_EQ(body["apiVersion"], "v1");
  EXPECT_EQ(body["metadata"]["generateName"], "helper-");

  EXPECT_EQ(s[1].method, "PUT");
  EXPECT_EQ(Json::parse(s[1].body)["metadata"]["resourceVersion"], "7");

  EXPECT_EQ(s[2].method, "DELETE");
  EXPECT_EQ(s[2].param("gracePeriodSeconds"), "0");
  EXPECT_EQ(s[2].body, "");
  // A UID precondition travels as DeleteOptions in the body.
  EXPECT_EQ(s[3].method, "DELETE");
  EXPECT_EQ(s[3].contentType, "application/json");
  Json deleteOptions = Json::parse(s[3].body);
  EXPECT_EQ(deleteOptions["kind"], "DeleteOptions");
  EXPECT_EQ(deleteOptions["preconditions"]["uid"], "uid-1");

  EXPECT_EQ(s[4].method, "PATCH");
  EXPECT_EQ(s[4].contentType, "application/strategic-merge-patch+json");
  EXPECT_EQ(s[5].contentType, "application/merge-patch+json");
  EXPECT_EQ(s[6].contentType, "application/json-patch+json");
  EXPECT_EQ(s[6].body, R"({"count":3})");
}

TEST_F(ClientTest, NamesThatWouldChangeThePathAreRefused) {
  start();
  auto client = newClient(config());
  for (const char* name : {"../secrets/x", "..", "a/b", "a%2fb", "", "a b", "a?watch=1"}) {
    SCOPED_TRACE(name);
    auto r = client->get(Context::background(), kNodes, "", name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(statusCode(r.error()), 0);
  }
  auto r = client->get(Context::background(), kPods, "../kube-system", "p");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(seenCount(), 0u);
}

TEST_F(ClientTest, PagedListDecodesItemsAndDropsManagedFields) {
  server_->http().Get("/api/v1/persistentvolumes", [](const httplib::Request& req,
                                                      httplib::Response& res) {
    // Five volumes; the continue token is the index of the next one.
    const int limit = req.has_param("limit") ? std::stoi(req.get_param_value("limit")) : 5;
    const int from = req.has_param("continue") ? std::stoi(req.get_param_value("continue")) : 0;
    Json list{{"kind", "PersistentVolumeList"}, {"apiVersion", "v1"},
              {"metadata", {{"resourceVersion", "99"}}}, {"items", Json::array()}};
    for (int i = from; i < std::min(5, from + limit); ++i) {
      Json item = pvJson("pv-" + std::to_string(i), std::to_string(10 + i));
      item.erase("kind");  // list items carry no kind
      item.erase("apiVersion");
      list["items"].push_back(item);
    }
    if (from + limit < 5) list["metadata"]["continue"] = std::to_string(from + limit);
    res.set_content(list.dump(), "application/json");
  });
  start();
  auto client = newClient(config());
  std::vector<std::string> names;
  ListOptions opts;
  opts.limit = 2;
  opts.labelSelector = "app=x,tier in (a b)";
  int pages = 0;
  do {
    auto page = client->list(Context::background(), kPersistentVolumes, "", opts);
    ASSERT_TRUE(page.ok()) << page.error().message();
    EXPECT_EQ(page->resourceVersion, "99");
    for (const auto& o : page->items) {
      auto pv = as<PersistentVolume>(o);
      ASSERT_TRUE(pv);
      EXPECT_EQ(pv->spec.capacity.get("storage"), "1Gi");
      EXPECT_THAT(pv->raw, Not(HasSubstr("managedFields")));
      names.push_back(pv->metadata.name);
    }
    opts.continueToken = page->continueToken;
    ++pages;
  } while (!opts.continueToken.empty() && pages < 10);
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(names, (std::vector<std::string>{"pv-0", "pv-1", "pv-2", "pv-3", "pv-4"}));
  auto s = seen();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].param("limit"), "2");
  EXPECT_EQ(s[0].param("labelSelector"), "app=x,tier in (a b)");
  EXPECT_EQ(s[0].param("continue"), "");
  EXPECT_EQ(s[1].param("continue"), "2");
  EXPECT_EQ(s[2].param("continue"), "4");
}

// Serves a watch of persistent volumes from scripted streams, keyed by the resourceVersion the
// client resumes from. `drop` ends a stream abruptly instead of cleanly.
struct WatchScript {
  std::vector<std::string> lines;
  bool drop = false;
  bool hang = false;  // keep the stream open, silent, until the test ends
};

void serveWatch(ClientTest* t, httplib::Server& s, std::map<std::string, WatchScript> scripts,
                std::atomic<bool>& stopping) {
  s.Get("/api/v1/persistentvolumes", [scripts, &stopping](const httplib::Request& req,
                                                          httplib::Response& res) {
    auto it = scripts.find(req.get_param_value("resourceVersion"));
    if (req.get_param_value("watch") != "1" || it == scripts.end()) {
      res.status = 400;
      return;
    }
    // Shared, not copied: the provider is copied around and some scripts are large.
    auto script = std::make_shared<const WatchScript>(it->second);
    auto i = std::make_shared<size_t>(0);
    res.set_chunked_content_provider(
        "application/json", [script, i, &stopping](size_t, httplib::DataSink& sink) {
          if (*i < script->lines.size()) {
            // Split each line in two writes so that the client sees events across chunks.
            const std::string& l = script->lines[(*i)++];
            sink.write(l.data(), l.size() / 2);
            sink.write(l.data() + l.size() / 2, l.size() - l.size() / 2);
            return true;
          }
          if (script->hang && !stopping) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return sink.is_writable();
          }
          if (script->drop) return false;
          sink.done();
          return true;
        });
  });
  (void)t;
}

// A watch of volumes from resource version `rv`.
Result<std::unique_ptr<WatchStream>> watchVolumesFrom(ApiClient& client, std::string rv) {
  ListOptions opts;
  opts.resourceVersion = std::move(rv);
  return client.watch(Context::background(), kPersistentVolumes, "", opts);
}

TEST_F(ClientTest, WatchIsDroppedAndResumed) {
  serveWatch(this, server_->http(),
             {{"10",
               {{watchLine("ADDED", pvJson("pv-a", "11")),
                 watchLine("BOOKMARK", {{"kind", "PersistentVolume"},
                                        {"apiVersion", "v1"},
                                        {"metadata", {{"resourceVersion", "12"}}}})},
                true}},
              {"12",
               {{watchLine("MODIFIED", pvJson("pv-a", "13")) +
                 watchLine("DELETED", pvJson("pv-a", "14"))},
                false}}},
             stopping_);
  start();
  auto client = newClient(config());
  auto w = watchVolumesFrom(*client, "10");
  ASSERT_TRUE(w.ok()) << w.error().message();
  auto e1 = (*w)->next();
  ASSERT_TRUE(e1.ok() && *e1) << (e1.ok() ? "end" : e1.error().message());
  EXPECT_EQ((*e1)->type, WatchEvent::Type::kAdded);
  EXPECT_EQ((*e1)->resourceVersion, "11");
  EXPECT_EQ((*e1)->object->metadata.name, "pv-a");
  auto e2 = (*w)->next();
  ASSERT_TRUE(e2.ok() && *e2);
  EXPECT_EQ((*e2)->type, WatchEvent::Type::kBookmark);
  EXPECT_EQ((*e2)->resourceVersion, "12");
  EXPECT_EQ((*e2)->object, nullptr);
  auto dropped = (*w)->next();
  EXPECT_FALSE(dropped.ok());  // connection cut mid-stream
  w->reset();

  // Resume from the bookmark; this stream ends cleanly.
  w = watchVolumesFrom(*client, "12");
  ASSERT_TRUE(w.ok()) << w.error().message();
  std::vector<std::pair<WatchEvent::Type, std::string>> got;
  for (;;) {
    auto e = (*w)->next();
    ASSERT_TRUE(e.ok()) << e.error().message();
    if (!*e) break;
    got.emplace_back((*e)->type, (*e)->resourceVersion);
  }
  EXPECT_EQ(got, (std::vector<std::pair<WatchEvent::Type, std::string>>{
                     {WatchEvent::Type::kModified, "13"}, {WatchEvent::Type::kDeleted, "14"}}));

  auto s = seen();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].param("watch"), "1");
  EXPECT_EQ(s[0].param("allowWatchBookmarks"), "true");
  int timeout = std::stoi(s[0].param("timeoutSeconds"));
  EXPECT_GE(timeout, 300);
  EXPECT_LT(timeout, 600);
}

// Servers write one event per line, which is how the client reads them first; events placed
// otherwise still come, in order: several on a line, one over several lines, one split over reads,
// and the last without a newline. Nesting is bounded where the object is read, as in lists and
// single objects: managedFields, dropped unread, may nest deeper than that bound.
TEST_F(ClientTest, WatchEventsComeHoweverTheServerPlacesThem) {
  auto line = [](const std::string& name, int rv) {
    return watchLine("MODIFIED", pvJson(name, std::to_string(rv)));
  };
  auto withoutNewline = [](std::string text) {
    text.pop_back();
    return text;
  };
  const std::string split = line("pv-d", 4);
  Json deep = pvJson("pv-e", "5");
  const size_t depth = kMaxJsonDepth + 10;
  deep["metadata"]["managedFields"] = Json::parse(std::string(depth, '[') + std::string(depth, ']'));
  // What the server writes; the first part ends inside an event.
  const WatchScript reads{
      {withoutNewline(line("pv-a", 1)) + " " + line("pv-b", 2) +
           Json{{"type", "MODIFIED"}, {"object", pvJson("pv-c", "3")}}.dump(2) + "\n" +
           split.substr(0, 40),
       split.substr(40) + watchLine("MODIFIED", deep) + withoutNewline(line("pv-f", 6))}};
  serveWatch(this, server_->http(), {{"1", reads}}, stopping_);
  start();
  auto client = newClient(config());
  std::vector<std::string> got;
  auto w = watchVolumesFrom(*client, "1");
  ASSERT_TRUE(w.ok()) << w.error().message();
  for (;;) {
    auto e = (*w)->next();
    ASSERT_TRUE(e.ok()) << e.error().message();
    if (!*e) break;
    got.push_back((*e)->object->metadata.name.str() + "@" + (*e)->resourceVersion);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"pv-a@1", "pv-b@2", "pv-c@3", "pv-d@4", "pv-e@5",
                                           "pv-f@6"}));
}

// A watch without a time-out of its own asks for one drawn from [5 min, 10 min), and the transfer
// gives the server 30 s beyond it.
TEST_F(ClientTest, WatchTimeoutComesFromTheRandomSource) {
  serveWatch(this, server_->http(), {{"1", {{}, false}}}, stopping_);
  start();
  for (double draw : {0.0, 0.9999999}) {
    ds::testing::FakeRandom random({draw});
    auto made = newApiClient(config(), clock_, {}, random);
    ASSERT_TRUE(made.ok()) << made.error().message();
    ListOptions opts;
    opts.resourceVersion = "1";
    auto w = (*made)->watch(Context::background(), kPersistentVolumes, "", opts);
    ASSERT_TRUE(w.ok()) << w.error().message();
    while (true) {
      auto e = (*w)->next();
      ASSERT_TRUE(e.ok()) << e.error().message();
      if (!*e) break;
    }
  }
  auto s = seen();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].param("timeoutSeconds"), "300");
  EXPECT_EQ(s[1].param("timeoutSeconds"), "599");
}

TEST_F(ClientTest, WatchErrorEventCarriesGone) {
  serveWatch(this, server_->http(),
             {{"1",
               {{watchLine("ERROR", Json::parse(statusJson(
                                        410, "Expired", "too old resource version: 1 (50)")))},
                false}}},
             stopping_);
  start();
  auto client = newClient(config());
  ListOptions opts;
  opts.resourceVersion = "1";
  auto w = client->watch(Context::background(), kPersistentVolumes, "", opts);
  ASSERT_TRUE(w.ok());
  auto e = (*w)->next();
  ASSERT_TRUE(e.ok() && *e);
  EXPECT_EQ((*e)->type, WatchEvent::Type::kError);
  EXPECT_TRUE(isGone((*e)->error));
  EXPECT_EQ((*e)->error.message(), "too old resource version: 1 (50)");
  EXPECT_EQ((*w)->next().ok(), true);
}

TEST_F(ClientTest, WatchRefusedAtStartIsAnError) {
  serveWatch(this, server_->http(), {}, stopping_);
  start();
  ListOptions opts;
  opts.resourceVersion = "unknown";
  auto w = newClient(config())->watch(Context::background(), kPersistentVolumes, "", opts);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(statusCode(w.error()), 400);
}

TEST_F(ClientTest, CancellingTheContextEndsAWatchPromptly) {
  serveWatch(this, server_->http(),
             {{"1", {{watchLine("ADDED", pvJson("pv-a", "2"))}, false, true}}}, stopping_);
  start();
  auto client = newClient(config());
  auto [ctx, cancel] = withCancel(Context::background());
  ListOptions opts;
  opts.resourceVersion = "1";
  auto w = client->watch(ctx, kPersistentVolumes, "", opts);
  ASSERT_TRUE(w.ok());
  auto e = (*w)->next();
  ASSERT_TRUE(e.ok() && *e);
  // Cancelled once curl's own timers of a fresh transfer have run out (they end its first waits
  // within about 200 ms), so that the wait is one of the long ones an idle watch makes.
  TestThread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto end = (*w)->next();
  auto took = std::chrono::steady_clock::now() - start;
  joinWithin(canceller, "the canceller to return from cancelling the watch's context");
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(isError(end.error(), canceledError()));
  // The end of the context wakes the blocked wait itself, long before the wait's own bound would
  // have the transfer look at its context again (after seconds).
  EXPECT_LT(took, std::chrono::milliseconds(900));
}

TEST_F(ClientTest, DeadlineOnTheClockEndsASlowRequest) {
  server_->http().Get("/api/v1/nodes/slow", [this](const httplib::Request&, httplib::Response& res) {
    blockUntilReleased();
    res.set_content(R"({"kind":"Node","metadata":{"name":"slow"}})", "application/json");
  });
  start();
  auto client = newClient(config());
  auto [ctx, cancel] = withTimeout(Context::background(), clock_, std::chrono::seconds(5));
  TestThread advancer([this] {
    awaitBlocked();
    clock_.advance(std::chrono::seconds(5));
  });
  auto r = client->get(ctx, kNodes, "", "slow");
  joinWithin(advancer, "the advancer to see the slow handler reached and move the clock 5 s");
  release();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(isError(r.error(), deadlineExceededError()));
  cancel();
}

TEST_F(ClientTest, RateLimitPerApiGroup) {
  serveNode(server_->http());
  server_->http().Get("/apis/storage.k8s.io/v1/storageclasses", [](const httplib::Request&,
                                                                   httplib::Response& res) {
    res.set_content(R"({"kind":"StorageClassList","metadata":{},"items":[]})", "application/json");
  });
  start();
  auto c = config();
  c.qps = 0;  // the defaults
  c.burst = 0;
  auto client = newClient(c);
  std::atomic<int> done{0};
  TestThread burst([&] {
    for (int i = 0; i < 11; ++i) {
      EXPECT_TRUE(client->get(Context::background(), kNodes, "", "n1").ok());
      ++done;
    }
  });
  // The first ten go at once; the eleventh waits for its token.
  ASSERT_TRUE(clock_.awaitWaiters(1));
  EXPECT_EQ(done.load(), 10);
  // The storage group has a bucket of its own.
  EXPECT_TRUE(client->list(Context::background(), kStorageClasses, "").ok());
  clock_.advance(std::chrono::milliseconds(199));
  EXPECT_EQ(done.load(), 10);
  clock_.advance(std::chrono::milliseconds(1));
  joinWithin(burst, "the eleventh get to return once its token was earned");
  EXPECT_EQ(done.load(), 11);
  EXPECT_EQ(seenCount(), 12u);
}

TEST_F(ClientTest, TooManyRequestsIsRetriedAfterRetryAfter) {
  std::atomic<int> calls{0};
  server_->http().Get("/api/v1/nodes/n1", [&](const httplib::Request&, httplib::Response& res) {
    if (++calls <= 2) {
      res.status = 429;
      res.set_header("Retry-After", calls == 1 ? "2" : "3600");
      res.set_content(statusJson(429, "TooManyRequests", "slow down"), "application/json");
      return;
    }
    res.set_content(R"({"kind":"Node","metadata":{"name":"n1"}})", "application/json");
  });
  start();
  auto client = newClient(config());
  Result<ObjectPtr> r = newError("not run");
  TestThread t([&] { r = client->get(Context::background(), kNodes, "", "n1"); });
  ASSERT_TRUE(clock_.awaitWaiters(1));
  EXPECT_EQ(calls.load(), 1);
  clock_.advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(calls.load(), 1);
  clock_.advance(std::chrono::milliseconds(1));
  // The second wait is capped at ten seconds, not the hour the server asked for.
  ASSERT_TRUE(clock_.awaitWaiters(1));
  EXPECT_EQ(calls.load(), 2);
  clock_.advance(std::chrono::seconds(10));
  joinWithin(t, "the get to return after its second retry wait of ten seconds");
  EXPECT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(calls.load(), 3);
}

TEST_F(ClientTest, HugeRetryAfterWaitsTheCapNotAnOverflow) {
  // Each value is far past the cap: the retry waits exactly the ten seconds, whatever overflow
  // the conversion to nanoseconds would have made of it. Odd calls are throttled, even ones pass.
  static const char* const kValues[] = {"10000000000", "9223372036854775807",
                                        "99999999999999999999999"};
  std::atomic<int> calls{0};
  server_->http().Get("/api/v1/nodes/n1", [&](const httplib::Request&, httplib::Response& res) {
    const int n = ++calls;
    if (n % 2 == 1) {
      res.status = 429;
      res.set_header("Retry-After", kValues[(n - 1) / 2 % 3]);
      res.set_content(statusJson(429, "TooManyRequests", "slow down"), "application/json");
      return;
    }
    res.set_content(R"({"kind":"Node","metadata":{"name":"n1"}})", "application/json");
  });
  start();
  auto client = newClient(config());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(kValues[round]);
    Result<ObjectPtr> r = newError("not run");
    TestThread t([&] { r = client->get(Context::background(), kNodes, "", "n1"); });
    const bool waited = clock_.awaitWaiters(1);
    EXPECT_TRUE(waited) << "the retry does not wait";
    if (waited) {
      clock_.advance(std::chrono::milliseconds(9999));
      EXPECT_TRUE(clock_.awaitWaiters(1)) << "the wait ended before the cap";
      EXPECT_EQ(calls.load(), 2 * round + 1);
      clock_.advance(std::chrono::milliseconds(1));
    }
    joinWithin(
        t, "the get of round " + std::to_string(round) + " to return after its capped retry wait");
    EXPECT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(calls.load(), 2 * round + 2);
  }
}

TEST_F(ClientTest, OverlongHeaderLineIsNamedAsSuch) {
  server_->http().Get("/api/v1/nodes/n1", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Padding", std::string(kMaxHeaderLineBytes + 1, 'p'));
    res.set_content(R"({"kind":"Node","metadata":{"name":"n1"}})", "application/json");
  });
  start();
  auto r = newClient(config())->get(Context::background(), kNodes, "", "n1");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(),
              HasSubstr("/api/v1/nodes/n1\": answer header line exceeds the 100 KiB bound on one "
                        "header line (curl: Out of memory)"));
}

// A read that timed out is not sent again: the caller hears of it after one time-out, not two.
TEST_F(ClientTest, TimedOutReadIsNotRetried) {
  std::atomic<int> calls{0};
  server_->http().Get("/api/v1/nodes/n1", [&](const httplib::Request&, httplib::Response&) {
    ++calls;
    blockUntilReleased();
  });
  server_->http().Get("/api/v1/nodes/n0", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"kind":"Node","metadata":{"name":"n0"}})", "application/json");
  });
  start();
  ClientTuning tuning;
  tuning.requestTimeout = std::chrono::milliseconds(500);
  auto client = newClient(config(), tuning);
  // A first read leaves a connection made: the time-out below then runs out while the server holds
  // the request, however long a handshake takes on a loaded machine.
  ASSERT_TRUE(client->get(Context::background(), kNodes, "", "n0").ok());
  auto r = client->get(Context::background(), kNodes, "", "n1");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("timed out"));
  release();
  EXPECT_EQ(calls.load(), 1);
}

TEST(RetryAfterTest, SecondsAreClampedBeforeAnyConversion) {
  using std::chrono::seconds;
  struct Case {
    const char* value;
    std::optional<seconds> want;
  } cases[] = {
      {"3", seconds(3)},       {" 7\t", seconds(7)},
      {"0", seconds(0)},       {"3600", seconds(3600)},
      {"3601", seconds(3600)}, {"10000000000", seconds(kMaxRetryAfterSeconds)},
      {"-1", std::nullopt},    {"+5", std::nullopt},
      {"", std::nullopt},      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"5s", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRetryAfter(c.value), c.want) << c.value;
}

TEST_F(ClientTest, ServerErrorsRetryReadsOnly) {
  std::atomic<int> gets{0}, posts{0};
  auto unavailable = [](httplib::Response& res) {
    res.status = 503;
    res.set_header("Retry-After", "1");
    res.set_content(statusJson(503, "ServiceUnavailable", "try later"), "application/json");
  };
  server_->http().Get("/api/v1/nodes/n1", [&](const httplib::Request&, httplib::Response& res) {
    if (++gets == 1) return unavailable(res);
    res.set_content(R"({"kind":"Node","metadata":{"name":"n1"}})", "application/json");
  });
  server_->http().Post("/api/v1/persistentvolumes",
                       [&](const httplib::Request&, httplib::Response& res) {
                         ++posts;
                         unavailable(res);
                       });
  start();
  auto client = newClient(config());
  PersistentVolume pv;
  pv.metadata.name = "pv-1";
  auto created = client->create(Context::background(), kPersistentVolumes, "", pv);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(statusCode(created.error()), 503);
  EXPECT_EQ(posts.load(), 1);

  Result<ObjectPtr> r = newError("not run");
  TestThread t([&] { r = client->get(Context::background(), kNodes, "", "n1"); });
  ASSERT_TRUE(clock_.awaitWaiters(1));
  clock_.advance(std::chrono::seconds(1));
  joinWithin(t, "the get to return after its one-second retry wait");
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(gets.load(), 2);
}

TEST_F(ClientTest, RotatedTokenFileIsPickedUp) {
  std::unique_ptr<ApiClient> client;
  ASSERT_NO_FATAL_FAILURE(startWithTokenFile(client));
  const std::string& file = tokenFile_;

  // Rotation noticed by the periodic re-read: the first request already carries the new token.
  std::ofstream(file) << "token-2\n";
  setToken("token-2");
  clock_.advance(std::chrono::seconds(61));
  ASSERT_TRUE(client->get(Context::background(), kNodes, "", "n1").ok());

  // Rotation noticed through a 401 before the interval is over: re-read and retried once.
  std::ofstream(file) << "token-3";
  setToken("token-3");
  clock_.advance(std::chrono::seconds(2));
  ASSERT_TRUE(client->get(Context::background(), kNodes, "", "n1").ok());

  auto s = seen();
  std::vector<std::string> auths;
  for (const auto& x : s) auths.push_back(x.authorization);
  EXPECT_EQ(auths, (std::vector<std::string>{"Bearer token-1", "Bearer token-2", "Bearer token-2",
                                             "Bearer token-3"}));
}

TEST_F(ClientTest, RotatedTokenWithAControlCharacterIsRefused) {
  std::unique_ptr<ApiClient> client;
  ASSERT_NO_FATAL_FAILURE(startWithTokenFile(client));
  const std::string& file = tokenFile_;

  // The rotated file would split the header: the last good token stays in use.
  std::ofstream(file) << "token-2\r\nX-Injected: 1\n";
  clock_.advance(std::chrono::seconds(61));
  ds::testing::LogCapture logs;
  ASSERT_TRUE(client->get(Context::background(), kNodes, "", "n1").ok());
  auto s = seen();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].authorization, "Bearer token-1");
  EXPECT_EQ(logs.count(log::Severity::kError,
                       "could not re-read bearer token file, keeping the previous token: the "
                       "token in " +
                           file + " holds a control character (byte 0xd)"),
            1u);
  EXPECT_EQ(logs.count(log::Severity::kError, "token-2"), 0u) << "the token never shows";
}

TEST_F(ClientTest, TransportFailureIsAPlainError) {
  start();
  auto c = config();
  server_->stop();
  auto r = newClient(c)->get(Context::background(), kNodes, "", "n1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(statusCode(r.error()), 0);
  EXPECT_THAT(r.error().message(), HasSubstr("GET \"" + c.host + "/api/v1/nodes/n1\": "));
}

TEST_F(ClientTest, ConfiguredProxyIsUsed) {
  serveNode(server_->http());
  start();
  auto c = config();
  ASSERT_TRUE(newClient(c)->get(Context::background(), kNodes, "", "n1").ok());
  c.proxyUrl = "http://127.0.0.1:1";  // nothing listens there
  auto r = newClient(c)->get(Context::background(), kNodes, "", "n1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(statusCode(r.error()), 0);
  EXPECT_THAT(r.error().message(), HasSubstr("port 1"));
}

TEST_F(ClientTest, VerboseLinesShowRequestsButNoSecrets) {
  serveNode(server_->http());
  start();
  ds::testing::VerbosityGuard v(10);
  ds::testing::LogCapture capture;
  auto c = config();
  c.bearerToken = "s3cr3t-token";  // refused: 401 path
  EXPECT_FALSE(newClient(c)->get(Context::background(), kNodes, "", "n1").ok());
  c.bearerToken.clear();
  c.username = "admin";
  c.password = "hunter2";
  EXPECT_TRUE(newClient(c)->get(Context::background(), kNodes, "", "n1").ok());
  const std::string url = server_->url() + "/api/v1/nodes/n1";
  EXPECT_TRUE(capture.contains(log::Severity::kInfo, "GET " + url + " 401 in "));
  EXPECT_TRUE(capture.contains(log::Severity::kInfo, "GET " + url + " 200 in "));
  for (const auto& line : capture.lines()) {
    EXPECT_THAT(line.message, Not(HasSubstr("s3cr3t")));
    EXPECT_THAT(line.message, Not(HasSubstr("hunter2")));
    EXPECT_THAT(line.message, Not(HasSubstr("YWRtaW46aHVudGVyMg")));
  }
}

// gzip of `n` zero bytes inside a JSON string of a list answer.
std::string gzipBomb(size_t n) {
  std::string plain = R"({"kind":"PersistentVolumeList","metadata":{},"items":[],"pad":")";
  plain.append(n, '0');
  plain += "\"}";
  return ds::testing::gzip(plain);
}

TEST_F(ClientTest, AnswersOverTheirBoundFailNamingIt) {
  server_->http().Get("/api/v1/nodes/big", [](const httplib::Request&, httplib::Response& res) {
    std::string body = R"({"kind":"Node","metadata":{"name":"big"},"pad":")";
    body.append(9u << 20, 'x');
    body += "\"}";
    // A type the test server does not compress (compressing 9 MiB is slow in sanitizer builds).
    res.set_content(body, "application/octet-stream");
  });
  const std::string bomb = gzipBomb(40u << 20);
  server_->http().Get("/api/v1/persistentvolumes", [&bomb](const httplib::Request&,
                                                            httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(bomb, "application/json");
  });
  start();
  auto client = newClient(config());
  auto big = client->get(Context::background(), kNodes, "", "big");
  ASSERT_FALSE(big.ok());
  EXPECT_THAT(big.error().message(), HasSubstr("answer exceeds the 8 MiB bound on one object"));
  EXPECT_TRUE(isInvalidAnswer(big.error()));
  EXPECT_LT(bomb.size(), 1u << 20);
  auto list = client->list(Context::background(), kPersistentVolumes, "", {});
  ASSERT_FALSE(list.ok());
  EXPECT_THAT(list.error().message(), HasSubstr("answer exceeds the 32 MiB bound on one list page"));
  EXPECT_TRUE(isInvalidAnswer(list.error()));
}

TEST_F(ClientTest, WatchEventsTheClientCannotUseEndTheStream) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  Json pv = pvJson("pv-a", "2");
  std::map<std::string, WatchScript> scripts = {
      {"1", {{watchLine("ADDED", pv), R"({"type":5,"object":{}})" "\n"}, false, true}},
      {"2", {{R"({"type":null,"object":{}})" "\n"}, false, true}},
      {"3", {{R"({"type":"ADDED","object":{"metadata":{"name":"d"},"x":)" + deep + "}}\n"}, false,
             true}},
      {"4", {{R"({"type":"ADDED","object":{"metadata":{"name":")" + std::string(9u << 20, 'x')},
             false, true}},
      {"5", {{"[1]\n"}, false, true}},
      {"6", {{R"({"type":"ADDED","object":{"metadata":{"name":5}}})" "\n"}, false, true}},
      // Several events in one read: those before the one that fails still come, none after it.
      {"7", {{watchLine("ADDED", pv) + watchLine("MODIFIED", pvJson("pv-b", "3")) +
              R"({"type":"ADDED","object":{"metadata":{"name":5}}})" "\n" +
              watchLine("ADDED", pvJson("pv-c", "4"))},
             false, true}},
      {"8", {{watchLine("ADDED", pv) + watchLine("MODIFIED", pvJson("pv-b", "3")) + "x" +
              watchLine("ADDED", pvJson("pv-c", "4"))},
             false, true}},
  };
  const std::map<std::string, std::string> want = {
      {"1", "event type is not a string"}, {"2", "event type is not a string"},
      {"3", "nested deeper than"},          {"4", "bound"},
      {"5", "expected a JSON object"},      {"6", "metadata.name"},
      {"7", "metadata.name"},               {"8", "expected a JSON object"},
  };
  const std::map<std::string, std::vector<std::string>> namesBefore = {
      {"1", {"pv-a"}}, {"7", {"pv-a", "pv-b"}}, {"8", {"pv-a", "pv-b"}}};
  serveWatch(this, server_->http(), scripts, stopping_);
  start();
  auto client = newClient(config());
  for (const auto& [rv, text] : want) {
    SCOPED_TRACE(rv);
    auto w = watchVolumesFrom(*client, rv);
    ASSERT_TRUE(w.ok()) << w.error().message();
    auto e = (*w)->next();
    if (auto before = namesBefore.find(rv); before != namesBefore.end()) {
      for (const std::string& name : before->second) {
        ASSERT_TRUE(e.ok() && *e) << (e.ok() ? "stream ended" : e.error().message());
        ASSERT_TRUE((*e)->object);
        EXPECT_EQ((*e)->object->metadata.name.str(), name);
        e = (*w)->next();
      }
    }
    ASSERT_FALSE(e.ok());
    EXPECT_THAT(e.error().message(), HasSubstr(text));
    EXPECT_TRUE(isInvalidAnswer(e.error()));
    // The stream is done for; it is not read any further.
    auto again = (*w)->next();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), e.error().message());
  }
}

TEST_F(ClientTest, ErrorAnswerToAWatchIsNotReadWhole) {
  std::atomic<size_t> sent{0};
  server_->http().Get("/api/v1/persistentvolumes", [&](const httplib::Request&,
                                                       httplib::Response& res) {
    res.status = 500;
    res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      static const std::string chunk(64 << 10, ' ');
      if (stopping_ || sent > (256u << 20)) return false;
      sent += chunk.size();
      return sink.write(chunk.data(), chunk.size());
    });
  });
  start();
  ListOptions opts;
  opts.resourceVersion = "1";
  auto w = newClient(config())->watch(Context::background(), kPersistentVolumes, "", opts);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(statusCode(w.error()), 500);
  // The client stopped after the start of the body; the server could send only what fits in the
  // connection's buffers.
  EXPECT_LT(sent.load(), 16u << 20);
}

TEST(ServerAddressTest, LoopbackIsALiteralAddressAndUserInfoIsRedacted) {
  for (const char* host : {"127.0.0.1", "127.255.0.9", "::1", "[::1]", "localhost",
                           "0:0:0:0:0:0:0:1"}) {
    EXPECT_TRUE(isLoopbackHost(host)) << host;
  }
  for (const char* host : {"127.evil.example", "127.0.0.1.evil.example", "localhost.evil",
                           "128.0.0.1", "::2", "", "10.0.0.1", "127.1"}) {
    EXPECT_FALSE(isLoopbackHost(host)) << host;
  }
  EXPECT_EQ(redactUrl("https://admin:hunter2@api.example:6443/x?y=1"),
            "https://redacted@api.example:6443/x?y=1");
  EXPECT_EQ(redactUrl("admin:pass/word@api.example"), "redacted@api.example");
  EXPECT_EQ(redactUrl("https://api.example/a?user=x@y"), "https://api.example/a?user=x@y");

  for (const char* bad : {"ftp://admin:hunter2@api.example", "https://admin:hunter2@api.example",
                          "https://admin:hunter2@api.example:99999", "http://a:hunter2@[::1"}) {
    auto r = parseServerUrl(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_THAT(r.error().message(), Not(HasSubstr("hunter2")));
  }
  auto u = parseServerUrl("http://[::1]:8080/prefix/");
  ASSERT_TRUE(u.ok()) << u.error().message();
  EXPECT_EQ(u->host, "::1");
  EXPECT_TRUE(u->ipv6);
  EXPECT_EQ(u->port, 8080);
  EXPECT_EQ(u->path, "/prefix");
}

TEST_F(ClientTest, PlainHttpGoesOnlyToLoopbackAndNeverThroughAProxy) {
  struct Case {
    std::string host;
    std::string proxy;
    bool token;
    std::string wantError;  // empty: the client is built
  };
  const Case cases[] = {
      {"http://127.evil.example:8080", "", true, "refusing to send credentials over plain HTTP"},
      {"http://127.0.0.1.nip.io", "", true, "refusing to send credentials over plain HTTP"},
      {"http://api.example", "", false, "plain HTTP is allowed only to a loopback address"},
      {"http://127.0.0.1:8080", "http://proxy.example:3128", true, "cannot be used with the plain"},
      {"http://[::1]:8080", "http://u:hunter2@proxy:3128", false, "cannot be used with the plain"},
      {"https://api.example", "ftp://proxy", true, "only http, https, socks5"},
      {"http://127.0.0.1:8080", "", true, ""},
      {"http://localhost:8080", "", false, ""},
      {"https://api.example", "http://proxy.example:3128", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " via " + c.proxy);
    RestConfig cfg;
    cfg.host = c.host;
    cfg.proxyUrl = c.proxy;
    if (c.token) cfg.bearerToken = "good-token";
    auto r = newApiClient(cfg, clock_);
    if (c.wantError.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().message(), HasSubstr(c.wantError));
      EXPECT_THAT(r.error().message(), Not(HasSubstr("hunter2")));
    }
  }
}

}  // namespace
}  // namespace ds::kube
