/*
 * Exercises the metrics server over real loopback HTTP, while a fake clock drives the pause
 * between listening attempts. Tests on the fixture put in place what must exist beforehand, such
 * as a log capture or an extra collector, and then call start(), which binds port 0 and learns the
 * chosen port from waitBound. The restart tests build their own server, provoke a failure to
 * listen and follow it through the captured log. Since the listener works on another thread, they
 * wait for log lines and clock waiters before going on.
 */
#include "controller/metrics/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "controller/metrics/exposition.h"
#include "testing/fake_clock.h"
#include "testing/gzip.h"
#include "testing/log_capture.h"
#include "testing/wait.h"

namespace ds::metrics {
namespace {

using log::Severity;


using ds::testing::gunzip;

TEST(ListenAddress, JoinsHostAndPort) {
  EXPECT_EQ(listenAddress("0.0.0.0", 8080), "0.0.0.0:8080");
  EXPECT_EQ(listenAddress("", 9090), ":9090");
  EXPECT_EQ(listenAddress("::", 9), "[::]:9");
  EXPECT_EQ(listenAddress("fe80::1", 1234), "[fe80::1]:1234");
}

class MetricsServerTest : public ::testing::Test {
 protected:
  void start() {
    // One observation and one count under the class "fast" give the tests known samples to look
    // for. Families left untouched should be missing from the output.
    m_.PersistentVolumeClaimProvisionDurationSeconds->observe("fast", 3.0);
    m_.PersistentVolumeClaimProvisionTotal->inc("fast");
    server_ = serveMetrics("127.0.0.1", 0, "/metrics", m_, clock_, registry_);
    port_ = server_->waitBound();
    ASSERT_GT(port_, 0);
  }
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    // Keeps the client from unpacking the response, so the tests see the body as it was sent and
    // can check the compression themselves.
    c.set_decompress(false);
    return c;
  }

  // server_ is declared after the clock and the registry and is therefore destroyed before them,
  // as its thread uses both until it is joined.
  testing::FakeClock clock_;
  Registry registry_;
  Metrics m_ = New("controller");
  std::unique_ptr<MetricsServer> server_;
  int port_ = 0;
};

TEST_F(MetricsServerTest, ServesTheRegistryDebugVarsAndNotFound) {
  testing::LogCapture capture;
  start();
  EXPECT_TRUE(capture.contains(Severity::kInfo, "Starting metrics server at 127.0.0.1:0"));
  auto c = client();
  auto r = c.Get("/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // Buckets are cumulative, so the observed 3.0 seconds counts in the bucket with the upper bound
  // 5.
  EXPECT_NE(r->body.find(
                "controller_persistentvolumeclaim_provision_duration_seconds_bucket{class=\"fast\","
                "le=\"5\"} 1\n"),
            std::string::npos)
      << r->body;
  EXPECT_NE(r->body.find("controller_persistentvolumeclaim_provision_total{class=\"fast\"} 1\n"),
            std::string::npos);
  EXPECT_EQ(r->body.find("controller_persistentvolume_delete_total"), std::string::npos)
      << "a family without samples is left out";

  auto vars = c.Get("/debug/vars");
  ASSERT_TRUE(vars);
  EXPECT_EQ(vars->status, 200);
  auto j = nlohmann::json::parse(vars->body);
  ASSERT_TRUE(j["cmdline"].is_array());
  ASSERT_FALSE(j["cmdline"].empty());
  // argv[0] is the first entry, so the test binary's name has to contain this text.
  EXPECT_NE(j["cmdline"][0].get<std::string>().find("metrics_server_test"), std::string::npos);
  EXPECT_TRUE(j["memstats"].is_object());
  EXPECT_TRUE(j["memstats"].contains("HeapAlloc"));

  // A shorter path, a longer one and one with a trailing slash show that the metrics path is
  // compared as a whole and not as a prefix.
  for (const char* path : {"/", "/metricsx", "/metrics/"}) {
    auto nf = c.Get(path);
    ASSERT_TRUE(nf);
    EXPECT_EQ(nf->status, 404) << path;
  }
  // Just the request to /metrics reaches the exposition handler; the debug page and the three 404
  // answers leave its count alone.
  EXPECT_EQ(server_->handler().scrapes().value("200"), 1);
}

TEST_F(MetricsServerTest, CompressesOnlyWithGzip) {
  start();
  auto c = client();
  struct Case {
    const char* acceptEncoding;
    bool gzip;
  } cases[] = {{"gzip, deflate", true}, {"deflate", false}, {"br", false}, {"x-gzip", false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.acceptEncoding);
    auto r = c.Get("/metrics", {{"Accept-Encoding", k.acceptEncoding}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // A missing header reads as an empty string, which is what the uncompressed cases expect. The
    // first case shows that gzip is recognised within a list.
    EXPECT_EQ(r->get_header_value("Content-Encoding"), k.gzip ? "gzip" : "");
    const std::string body = k.gzip ? gunzip(r->body) : r->body;
    // Whichever way it travelled, the body must start as the text format does, so a body
    // compressed without the header would fail here.
    EXPECT_EQ(body.rfind("# HELP ", 0), 0u) << body.substr(0, 100);
  }
}

TEST_F(MetricsServerTest, ProtobufWhenAsked) {
  start();
  auto r = client().Get(
      "/metrics", {{"Accept",
                    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                    "encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Content-Type"),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=delimited");
  // The binary form stores strings as plain bytes after their length, so the family name can be
  // searched for directly.
  EXPECT_NE(r->body.find("controller_persistentvolumeclaim_provision_total"), std::string::npos);
}

// Blocks the first collection until released; later collections pass straight through.
class GateCollector final : public Collector {
 public:
  std::vector<std::string> familyNames() const override { return {}; }
  Error collect(std::vector<MetricFamily>&) const override {
    // The exchange lets exactly one caller see true, even when two scrapes arrive together. That
    // caller reports its arrival before it starts to wait.
    if (first_.exchange(false)) {
      entered_.set_value();
      // Bounded, so that a test that never releases it fails instead of hanging.
      (void)release_.get_future().wait_for(ds::testing::kWaitBound);
    }
    return {};
  }
  // May be called once per gate, as a promise hands out its future a single time; release is
  // likewise limited to one call.
  std::future<void> entered() { return entered_.get_future(); }
  void release() { release_.set_value(); }

 private:
  mutable std::atomic<bool> first_{true};
  mutable std::promise<void> entered_;
  mutable std::promise<void> release_;
};

TEST_F(MetricsServerTest, TwoConcurrentScrapesSeeInFlightTwo) {
  auto gate = std::make_shared<GateCollector>();
  // The gate has to be registered before start(), so that the first scrape already runs into it.
  // The call returns an error value, and false means success.
  ASSERT_FALSE(registry_.registerCollector(gate));
  auto entered = gate->entered();
  start();
  // Needs its own thread, because this request stays blocked in the gate while the second one is
  // made.
  auto first = std::async(std::launch::async, [&] { return client().Get("/metrics"); });
  ASSERT_EQ(entered.wait_for(ds::testing::kWaitBound), std::future_status::ready)
      << "the first scrape never reached the collectors";
  auto second = client().Get("/metrics");
  // Released before the checks, so that a failing assertion does not leave the first request
  // waiting: the destructor of a future from std::async blocks until its task is done.
  gate->release();
  ASSERT_TRUE(second);
  EXPECT_NE(second->body.find("promhttp_metric_handler_requests_in_flight 2\n"),
            std::string::npos)
      << second->body;
  auto firstResult = first.get();
  ASSERT_TRUE(firstResult);
  // The first scrape reads these values after leaving the gate, when the second has already
  // finished: one request is in flight, itself, and one is counted as completed.
  EXPECT_NE(firstResult->body.find("promhttp_metric_handler_requests_in_flight 1\n"),
            std::string::npos);
  EXPECT_NE(firstResult->body.find("promhttp_metric_handler_requests_total{code=\"200\"} 1\n"),
            std::string::npos)
      << "the second scrape finished first";
  EXPECT_EQ(server_->handler().inFlight().value(), 0);
}

// A socket bound to a free local port, so that the server cannot bind it.
class PortBlocker {
 public:
  PortBlocker() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero in the cleared address, so the kernel picks a free one, and getsockname
    // reads back which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~PortBlocker() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    // Forgetting the descriptor makes a second call harmless. The destructor would otherwise close
    // a number that may have been given to another file by then.
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(MetricsServerRestart, AHostWithoutAnAddressIsNamedWithTheResolversReason) {
  testing::LogCapture capture;
  testing::FakeClock clock;
  Registry registry;
  Metrics m = New("controller");
  // A label over 63 bytes: the resolver refuses the name without asking any name server.
  const std::string host = std::string(64, 'a') + ".example";
  auto server = serveMetrics(host, 8080, "/metrics", m, clock, registry);
  const std::string failed = "Failed to listen on " + host + ":8080: listen tcp " + host +
                             ":8080: cannot resolve host \"" + host + "\": ";
  // The clock is never advanced here, so the thread stays in its first pause and the count cannot
  // go past one.
  ASSERT_TRUE(testing::waitUntil([&] { return capture.count(Severity::kError, failed) == 1; },
                                 "the failure to listen to be logged"))
      << (capture.lines().empty() ? "" : capture.lines().back().message);
  // The generic wording is the fallback for a bind that failed without an errno; a resolver
  // problem must take precedence over it.
  EXPECT_EQ(capture.count(Severity::kError, "cannot bind the address"), 0u);
}

TEST(MetricsServerRestart, RetriesEveryFiveSecondsUntilItCanListen) {
  testing::LogCapture capture;
  testing::FakeClock clock;
  Registry registry;
  Metrics m = New("controller");
  PortBlocker blocker;
  const std::string addr = "127.0.0.1:" + std::to_string(blocker.port());
  const std::string failed = "Failed to listen on " + addr + ": listen tcp " + addr + ": ";
  auto failures = [&] { return capture.count(Severity::kError, failed); };

  auto server = serveMetrics("127.0.0.1", blocker.port(), "/metrics", m, clock, registry);
  EXPECT_TRUE(capture.contains(Severity::kInfo, "Starting metrics server at " + addr));
  ASSERT_TRUE(testing::waitUntil([&] { return failures() == 1; }, "the first failure to listen"));
  EXPECT_TRUE(capture.contains(Severity::kError, failed + "Address already in use"));
  // The failure is logged before the pause begins. Advancing without waiting for the thread to
  // reach the clock could move time too early, and the pause would then end later than the test
  // expects.
  ASSERT_TRUE(clock.awaitWaiters(1));
  // Stops one millisecond short of the five seconds: no retry may happen at 4999 ms, and the next
  // step to 5000 ms must trigger it.
  clock.advance(std::chrono::milliseconds(4999));
  ASSERT_TRUE(clock.awaitWaiters(1));
  EXPECT_EQ(failures(), 1u);
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(testing::waitUntil([&] { return failures() == 2; }, "the second failure to listen"));

  // The second round has failed by now, so the freed port is first tried after the next full
  // pause. That third round binds, and the failure count stays at two.
  blocker.release();
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.advance(kListenRetryPause);
  ASSERT_EQ(server->waitBound(), blocker.port());
  httplib::Client c("127.0.0.1", blocker.port());
  auto r = c.Get("/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(failures(), 2u);
  // The six collectors were registered in the given registry.
  for (const auto& col : m.collectors()) {
    // Registering a collector again must report that it is already there, which proves that
    // serveMetrics put it into this registry.
    EXPECT_EQ(registry.registerCollector(col).as<AlreadyRegisteredError>() != nullptr, true);
  }
}

}  // namespace
}  // namespace ds::metrics
