// The real dirsmith binary against a hostile API server, in real time: answers that are
// malformed, mistyped, nested too deep, larger than their bounds or endless; configurations that
// would send a credential in the clear or to a proxy; configuration files that are devices or
// FIFOs. In every case the process either refuses at start-up with a fatal line or stays alive,
// logs an error and keeps its peak memory bounded; a credential never reaches a proxy.
//
// The server answers just enough for dirsmith to start (leader election on an Endpoints lock,
// empty lists and silent watches) and hands the claims collection to the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "testing/test_api_server.h"
#include "tests/e2e/dirsmith_process.h"

namespace ds::e2e {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

constexpr const char* kToken = "hostile-test-token-7f3a";
// Peak resident memory the process may reach in these tests (sanitizer build, small quarantine).
// The bounds on answers are tens of MiB; the unbounded client grew past a gigabyte.
constexpr long kMaxPeakKiB = 256 * 1024;

std::string base64(const std::string& in) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int k = 3; k >= 0; --k) out += table[(v >> (6 * k)) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string emptyList(const std::string& path) {
  return json{{"kind", "List"}, {"apiVersion", "v1"}, {"metadata", {{"resourceVersion", "1"}}},
              {"items", json::array()}}
      .dump();
}

// Peak resident set size of `pid` in KiB (VmHWM), or -1.
long peakKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A TCP listener on 127.0.0.1 that records what clients send it and answers nothing.
class RecordingProxy {
 public:
  RecordingProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("proxy listen failed");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingProxy() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string received() {
    std::lock_guard<std::mutex> g(mu_);
    return received_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Read what the client sends for a moment, then hang up.
      char buf[4096];
      for (int i = 0; i < 4 && !stop_; ++i) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 50) <= 0) continue;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard<std::mutex> g(mu_);
        received_.append(buf, static_cast<size_t>(n));
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::string received_;  // guarded by mu_
};

class HostileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new ds::testing::TestPki(ds::testing::TestPki::generate()); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("dirsmith-hostile-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    reset();
    std::filesystem::remove_all(dir_);
  }

  // Ends the process and the fixture server, for the next case.
  void reset() {
    process_.reset();
    stopping_ = true;
    if (tls_) tls_->stop();
    if (plain_) {
      plain_->stop();
      plainThread_.join();
    }
    tls_.reset();
    plain_.reset();
    stopping_ = false;
    std::lock_guard<std::mutex> g(mu_);
    authorizations_.clear();
  }

  // Starts the fixture server over TLS (or plain HTTP) with `claims` answering the claims
  // collection (lists and watches).
  void serve(Handler claims, bool tls = true, Handler endpoints = nullptr) {
    httplib::Server* s;
    if (tls) {
      tls_ = std::make_unique<ds::testing::TestApiServer>(*pki_);
      s = &tls_->http();
    } else {
      plain_ = std::make_unique<httplib::Server>();
      s = plain_.get();
    }
    s->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard<std::mutex> g(mu_);
      authorizations_.push_back(req.get_header_value("Authorization"));
      return httplib::Server::HandlerResponse::Unhandled;
    });
    s->Get("/api/v1/persistentvolumeclaims", claims);
    if (endpoints) s->Get("/api/v1/namespaces/[^/]+/endpoints/.*", endpoints);
    s->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.get_param_value("watch") == "1") return silentWatch(res);
      if (req.path.find("/endpoints/") != std::string::npos) {
        res.status = 404;
        res.set_content(R"({"kind":"Status","apiVersion":"v1","status":"Failure","reason":"NotFound","code":404})",
                        "application/json");
        return;
      }
      res.set_content(emptyList(req.path), "application/json");
    });
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      json j = json::parse(req.body, nullptr, false);
      if (!j.is_object()) j = json::object();
      j["metadata"]["resourceVersion"] = "2";
      j["metadata"]["uid"] = "uid-1";
      res.status = req.method == "POST" ? 201 : 200;
      res.set_content(j.dump(), "application/json");
    };
    s->Post(".*", echo);
    s->Put(".*", echo);
    if (tls) {
      ASSERT_TRUE(tls_->start());
      url_ = tls_->url();
    } else {
      int port = plain_->bind_to_any_port("127.0.0.1");
      ASSERT_GT(port, 0);
      plainThread_ = std::thread([this] { plain_->listen_after_bind(); });
      url_ = "http://127.0.0.1:" + std::to_string(port);
    }
  }

  // A watch answer that stays open and silent until the test ends.
  void silentWatch(httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [this](size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(20ms);
      return !stopping_ && sink.is_writable();
    });
  }

  std::string kubeconfig(const std::string& server, const std::string& proxy = "",
                         bool ca = true) {
    std::string y = "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n    server: " +
                    server + "\n";
    if (ca) y += "    certificate-authority-data: " + base64(pki_->ca.certPem) + "\n";
    if (!proxy.empty()) y += "    proxy-url: " + proxy + "\n";
    y += std::string("users:\n- name: u\n  user:\n    token: ") + kToken +
         "\ncontexts:\n- name: x\n  context:\n    cluster: c\n    user: u\ncurrent-context: x\n";
    const std::string path = (dir_ / "kubeconfig").string();
    std::ofstream(path) << y;
    return path;
  }

  DirsmithProcess& start(const std::string& kubeconfigPath,
                         std::map<std::string, std::string> extraEnv = {}) {
    std::map<std::string, std::string> env = {
        {"KUBECONFIG", kubeconfigPath},
        {"NAMESPACE", "dirsmith"},
        {"POD_NAMESPACE", "dirsmith"},
        {"NODE_NAME", "node-a"},
        {"PV_DIR", "/var/lib/dirsmith"},
        {"PV_RECLAIM_POLICY", ""},
        {"KUBERNETES_SERVICE_HOST", ""},
        {"KUBERNETES_SERVICE_PORT", ""},
        {"http_proxy", ""}, {"https_proxy", ""}, {"HTTPS_PROXY", ""}, {"all_proxy", ""},
        {"ALL_PROXY", ""}, {"no_proxy", ""}, {"NO_PROXY", ""},
        // The process is killed, never exits cleanly; a small quarantine keeps freed memory out
        // of the peak measured.
        {"ASAN_OPTIONS", "detect_leaks=0:quarantine_size_mb=16"},
    };
    for (auto& [k, v] : extraEnv) env[k] = v;
    process_ = std::make_unique<DirsmithProcess>(DIRSMITH_BINARY, std::vector<std::string>{"-v=2"},
                                                 env, (dir_ / "dirsmith.log").string());
    return *process_;
  }

  // Waits for a line of `severity` ('E' error, 'W' warning) holding `text`, then checks the process
  // is alive and its peak memory bounded.
  void expectLoggedAndAlive(const std::string& text, char severity = 'E',
                            std::chrono::milliseconds timeout = 20s) {
    ASSERT_TRUE(process_->waitForLog(text, timeout)) << process_->log();
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(process_->running()) << process_->log();
    bool errorLine = false;
    std::istringstream lines(process_->log());
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line[0] == severity && line.find(text) != std::string::npos) {
        errorLine = true;
      }
    }
    EXPECT_TRUE(errorLine) << process_->log();
    const long peak = peakKiB(process_->pid());
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, kMaxPeakKiB);
    RecordProperty("peak_kib", std::to_string(peak));
    std::cerr << "peak memory: " << peak / 1024 << " MiB\n";
  }

  // Waits for the process to end after a fatal line holding `text`.
  void expectFatal(const std::string& text) {
    ASSERT_TRUE(process_->waitForLog(text, 10s)) << process_->log();
    for (int i = 0; i < 100 && process_->running(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(process_->running());
  }

  std::vector<std::string> authorizations() {
    std::lock_guard<std::mutex> g(mu_);
    return authorizations_;
  }

  static ds::testing::TestPki* pki_;
  std::filesystem::path dir_;
  std::unique_ptr<ds::testing::TestApiServer> tls_;
  std::unique_ptr<httplib::Server> plain_;
  std::thread plainThread_;
  std::string url_;
  std::unique_ptr<DirsmithProcess> process_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<std::string> authorizations_;  // guarded by mu_
};

ds::testing::TestPki* HostileTest::pki_ = nullptr;

// Each malformed or mistyped answer that used to end the process.
TEST_F(HostileTest, MalformedAnswersAreLoggedAndSurvived) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string item = R"({"metadata":{"name":"c","namespace":"n","resourceVersion":"1"}})";
  struct Case {
    const char* name;
    int status;
    std::string listBody;
    std::string watchLine;  // when set, the list is fine and the watch sends this line
    std::string wantLog;
    char severity = 'E';  // an error answer is an ordinary failure: a warning
  };
  const std::vector<Case> cases = {
      {"error body kind null", 500, R"({"kind":null})", "", "failed to list PersistentVolumeClaim",
       'W'},
      {"error body kind 5", 500, R"({"kind":5})", "", "failed to list PersistentVolumeClaim", 'W'},
      {"list resourceVersion a number", 200,
       R"({"kind":"PersistentVolumeClaimList","metadata":{"resourceVersion":7},"items":[]})", "",
       "metadata.resourceVersion is not a string"},
      {"list continue a number", 200,
       R"({"kind":"PersistentVolumeClaimList","metadata":{"resourceVersion":"1","continue":7},"items":[]})",
       "", "metadata.continue is not a string"},
      {"unknown field nested 100000 deep in a list item", 200,
       R"({"kind":"PersistentVolumeClaimList","metadata":{"resourceVersion":"1"},"items":[{"metadata":{"name":"c","namespace":"n"},"x":)" +
           deep + "}]}",
       "", "nested deeper than"},
      {"watch type not a string", 200, "", R"({"type":5,"object":)" + item + "}\n",
       "event type is not a string"},
      {"unknown field nested 100000 deep in a watch event", 200, "",
       R"({"type":"ADDED","object":{"metadata":{"name":"c","namespace":"n"},"x":)" + deep + "}}\n",
       "nested deeper than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string listBody =
        c.listBody.empty()
            ? R"({"kind":"PersistentVolumeClaimList","metadata":{"resourceVersion":"1"},"items":[]})"
            : c.listBody;
    std::string line = c.watchLine;
    serve([this, status = c.status, listBody, line](const httplib::Request& req,
                                                    httplib::Response& res) {
      if (req.get_param_value("watch") != "1") {
        res.status = status;
        res.set_content(listBody, "application/json");
        return;
      }
      if (line.empty()) return silentWatch(res);
      auto sent = std::make_shared<bool>(false);
      res.set_chunked_content_provider("application/json",
                                       [this, line, sent](size_t, httplib::DataSink& sink) {
                                         if (!*sent) {
                                           *sent = true;
                                           return sink.write(line.data(), line.size());
                                         }
                                         std::this_thread::sleep_for(20ms);
                                         return !stopping_ && sink.is_writable();
                                       });
    });
    start(kubeconfig(url_));
    expectLoggedAndAlive(c.wantLog, c.severity);
    reset();
  }
}

// Watches that flood the log with server text or end at once, without progress: the log stays
// small, the watches come further and further apart, and a warning says what the server does.
TEST_F(HostileTest, WatchesThatFloodOrSpinAreBoundedAndSeen) {
  const std::string bigMessage(6 << 20, 'm');
  const std::string errorLine = json{{"type", "ERROR"},
                                     {"object",
                                      {{"kind", "Status"},
                                       {"apiVersion", "v1"},
                                       {"status", "Failure"},
                                       {"reason", "InternalError"},
                                       {"code", 500},
                                       {"message", bigMessage}}}}
                                    .dump() +
                                "\n";
  const std::string bookmarkLine =
      R"({"type":"BOOKMARK","object":{"kind":"PersistentVolumeClaim","apiVersion":"v1","metadata":{"resourceVersion":"5"}}})"
      "\n";
  const std::string typeLine =
      json{{"type", std::string(6 << 20, 't')}, {"object", json::object()}}.dump() + "\n";
  struct Case {
    const char* name;
    std::string watchLine;  // sent once, then the watch ends; empty: the watch call answers 410
    std::string wantWarning;
  };
  const std::vector<Case> cases = {
      {"an ERROR event of 6 MiB", errorLine,
       "the server sent an ERROR event (" + std::string(1024, 'm') +
           "... [cut, 6291456 bytes in all])"},
      {"an event type of 6 MiB", typeLine,
       "unknown event type \"" + std::string(1024, 't') + "... [cut, 6291456 bytes in all]\""},
      {"one bookmark, then the end", bookmarkLine, "with 0 object events and 1 bookmarks"},
      {"410 on every watch", "", "the watch call failed: too old resource version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto watches = std::make_shared<std::atomic<int>>(0);
    serve([line = c.watchLine, watches](const httplib::Request& req, httplib::Response& res) {
      if (req.get_param_value("watch") != "1") {
        res.set_content(
            R"({"kind":"PersistentVolumeClaimList","metadata":{"resourceVersion":"1"},"items":[]})",
            "application/json");
        return;
      }
      ++*watches;
      if (line.empty()) {
        res.status = 410;
        res.set_content(
            R"x({"kind":"Status","apiVersion":"v1","status":"Failure","reason":"Expired","code":410,"message":"too old resource version: 1 (5)"})x",
            "application/json");
        return;
      }
      res.set_chunked_content_provider("application/json", [line](size_t, httplib::DataSink& sink) {
        sink.write(line.data(), line.size());
        sink.done();
        return true;
      });
    });
    start(kubeconfig(url_));
    // The third watch without progress comes after waits of about 1 and 2 s.
    expectLoggedAndAlive("watch of PersistentVolumeClaim made no progress 3 times in a row", 'W',
                         15s);
    const int atWarning = watches->load();
    EXPECT_THAT(process_->log(), HasSubstr(c.wantWarning));
    // Four more seconds: the next wait alone is about 4 s, so at most one more watch.
    std::this_thread::sleep_for(4s);
    EXPECT_LE(watches->load() - atWarning, 2) << "watches of claims every few tenths of a second";
    EXPECT_LT(process_->log().size(), 512u << 10) << "megabytes of server text in the log";
    reset();
  }
}

// A server that accepts the lock read and never answers: the first error line comes after one
// request time-out (60 s), not after a silent second try.
TEST_F(HostileTest, StandbyFacingASilentServerSpeaksAfterOneTimeOut) {
  std::atomic<int> reads{0};
  serve([this](const httplib::Request&, httplib::Response& res) { silentWatch(res); }, true,
        [this, &reads](const httplib::Request&, httplib::Response&) {
          ++reads;
          while (!stopping_) std::this_thread::sleep_for(20ms);
        });
  const auto started = std::chrono::steady_clock::now();
  start(kubeconfig(url_));
  ASSERT_TRUE(process_->waitForLog("error retrieving resource lock dirsmith/dirsmith.io-hostpath",
                                   90s))
      << process_->log();
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 59s);
  EXPECT_LT(waited, 75s) << "the read was sent again before the error was logged";
  EXPECT_EQ(reads.load(), 1);
  EXPECT_THAT(process_->log(), HasSubstr("timed out"));
}

// A deflate stream of `n` zero bytes inside a JSON string, in gzip framing, made without holding
// the expanded text.
std::string gzipBomb(size_t n) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 1, Z_DEFLATED, 16 + 15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out;
  std::vector<char> buf(1 << 20);
  auto feed = [&](const std::string& in, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, flush);
      out.append(buf.data(), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  };
  feed(R"({"kind":"PersistentVolumeClaimList","metadata":{"resourceVersion":"1"},"items":[],"x":")",
       Z_NO_FLUSH);
  const std::string zeros(1 << 20, '0');
  for (size_t i = 0; i < n / zeros.size(); ++i) feed(zeros, Z_NO_FLUSH);
  feed("\"}", Z_FINISH);
  deflateEnd(&z);
  return out;
}

TEST_F(HostileTest, AnswersOverTheirBoundsFailAndMemoryStaysBounded) {
  // An endless watch line (an event that never ends).
  serve([this](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("watch") != "1") {
      res.set_content(emptyList(req.path), "application/json");
      return;
    }
    auto first = std::make_shared<bool>(true);
    res.set_chunked_content_provider("application/json", [this, first](size_t,
                                                                       httplib::DataSink& sink) {
      static const std::string head = R"({"type":"ADDED","object":{"metadata":{"name":")";
      static const std::string chunk(256 << 10, 'x');
      if (stopping_) return false;
      if (*first) {
        *first = false;
        return sink.write(head.data(), head.size());
      }
      return sink.write(chunk.data(), chunk.size());
    });
  });
  start(kubeconfig(url_));
  expectLoggedAndAlive("watch event exceeds the bound");
  reset();

  // A 500 answer to a watch whose body never ends: only its start is read.
  serve([this](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("watch") != "1") {
      res.set_content(emptyList(req.path), "application/json");
      return;
    }
    res.status = 500;
    res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
      static const std::string chunk(256 << 10, 'e');
      return !stopping_ && sink.write(chunk.data(), chunk.size());
    });
  });
  start(kubeconfig(url_));
  expectLoggedAndAlive("failed to watch PersistentVolumeClaim", 'W');
  reset();

  // A list answer of about a MiB of gzip that expands to 256 MiB.
  const std::string bomb = gzipBomb(256u << 20);
  EXPECT_LT(bomb.size(), 2u << 20);
  serve([&bomb](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(bomb, "application/json");
  });
  start(kubeconfig(url_));
  expectLoggedAndAlive("exceeds the 32 MiB bound on one list page");
  reset();

  // A list that hands out the same continue token forever.
  serve([](const httplib::Request& req, httplib::Response& res) {
    res.set_content(
        R"({"kind":"PersistentVolumeClaimList","metadata":{"resourceVersion":"1","continue":"again"},"items":[]})",
        "application/json");
  });
  start(kubeconfig(url_));
  expectLoggedAndAlive("repeated a continue token");
}

TEST_F(HostileTest, CredentialsTravelOnlyOverTlsAndNeverToAProxy) {
  RecordingProxy proxy;
  // A host that only looks like a loopback address, and a password in a server address.
  start(kubeconfig("http://127.evil.example:8080", "", false));
  expectFatal("refusing to send credentials over plain HTTP");
  for (const char* server : {"ftp://admin:hunter2@api.example", "https://admin:hunter2@127.0.0.1:1"}) {
    start(kubeconfig(server, "", false));
    ASSERT_TRUE(process_->waitForLog("Failed to create", 10s)) << process_->log();
    EXPECT_THAT(process_->log(), Not(HasSubstr("hunter2")));
  }

  // Plain HTTP to loopback: never through a proxy, neither a configured one (refused) nor one
  // from the environment (ignored).
  serve([this](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("watch") == "1") return silentWatch(res);
    res.set_content(emptyList(req.path), "application/json");
  }, /*tls=*/false);
  start(kubeconfig(url_, proxy.url(), false));
  expectFatal("cannot be used with the plain-HTTP server address");
  start(kubeconfig(url_, "", false),
        {{"http_proxy", proxy.url()}, {"HTTP_PROXY", proxy.url()}, {"all_proxy", proxy.url()}});
  for (int i = 0; i < 200 && authorizations().size() < 3; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GE(authorizations().size(), 3u) << process_->log();
  EXPECT_EQ(authorizations()[0], std::string("Bearer ") + kToken);
  EXPECT_TRUE(process_->running());
  reset();

  // Over TLS a configured proxy is used, as a tunnel: it sees the target, never the token.
  serve([this](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("watch") == "1") return silentWatch(res);
    res.set_content(emptyList(req.path), "application/json");
  });
  start(kubeconfig(url_, proxy.url()));
  for (int i = 0; i < 200 && proxy.received().find("CONNECT") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_THAT(proxy.received(), HasSubstr("CONNECT 127.0.0.1:"));
  EXPECT_THAT(proxy.received(), Not(HasSubstr(kToken)));
  EXPECT_THAT(proxy.received(), Not(HasSubstr("Authorization")));
  EXPECT_TRUE(authorizations().empty());
  EXPECT_TRUE(process_->running());
}

TEST_F(HostileTest, ConfigurationFilesMustBeSmallRegularFiles) {
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {std::string("/dev/zero"), fifo}) {
    SCOPED_TRACE(path);
    start(path);
    expectFatal("not a regular file");
  }
  // A token file that is a FIFO.
  const std::string cfg = (dir_ / "kubeconfig-fifo-token").string();
  std::ofstream(cfg) << "apiVersion: v1\nclusters:\n- name: c\n  cluster:\n    server: "
                        "https://127.0.0.1:1\nusers:\n- name: u\n  user:\n    tokenFile: "
                     << fifo
                     << "\ncontexts:\n- name: x\n  context:\n    cluster: c\n    user: "
                        "u\ncurrent-context: x\n";
  start(cfg);
  expectFatal("not a regular file");
}

}  // namespace
}  // namespace ds::e2e
