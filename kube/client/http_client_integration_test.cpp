// The API client against the cluster simulator: the kubeconfigs and service-account folder it
// writes, token rotation, fault injection and a full list-watch-update round.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "kube/client/config.h"
#include "kube/objects/errors.h"
#include "kube/client/http_client.h"
#include "kube/objects/resource.h"
#include "testing/fake_clock.h"
#include "testing/wait.h"
#include "tools/simulator/simulator.h"

namespace ds::kube {
namespace {

using dirsmith::simulator::AuthMode;
using dirsmith::simulator::ErrorRule;
using dirsmith::simulator::Simulator;

class ClientOnSimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override { sim_.start(); }

  std::unique_ptr<ApiClient> clientFor(AuthMode mode) {
    auto cfg = buildConfig(sim_.kubeconfigPath(mode), InClusterSource{});
    EXPECT_TRUE(cfg.ok()) << cfg.error().message();
    if (!cfg.ok()) return nullptr;
    // The request limit is covered by the unit tests; here it would only stall the fake clock.
    cfg->qps = 1000;
    cfg->burst = 1000;
    auto c = newApiClient(*cfg, clock_);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? std::move(*c) : nullptr;
  }

  Simulator sim_;
  ds::testing::FakeClock clock_;
};

TEST_F(ClientOnSimulatorTest, EveryCredentialFormWorks) {
  for (AuthMode mode : {AuthMode::kToken, AuthMode::kTokenFile, AuthMode::kClientCertificate}) {
    auto client = clientFor(mode);
    ASSERT_TRUE(client);
    auto node = client->get(Context::background(), kNodes, "", "node-a");
    ASSERT_TRUE(node.ok()) << node.error().message();
    EXPECT_EQ((*node)->metadata.name, "node-a");
  }
  // In-cluster, from the simulator's service-account folder.
  InClusterSource src;
  src.serviceHost = "127.0.0.1";
  src.servicePort = std::to_string(sim_.port());
  src.serviceAccountDir = sim_.serviceAccountDir();
  auto cfg = buildConfig("", src);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  auto client = newApiClient(*cfg, clock_);
  ASSERT_TRUE(client.ok()) << client.error().message();
  EXPECT_TRUE((*client)->get(Context::background(), kNodes, "", "node-a").ok());

  auto missing = (*client)->get(Context::background(), kNodes, "", "node-z");
  EXPECT_TRUE(isNotFound(missing.error()));
  for (const auto& r : sim_.requests()) EXPECT_EQ(r.userAgent, defaultUserAgent());
}

TEST_F(ClientOnSimulatorTest, RotatedTokenFileIsPickedUp) {
  auto client = clientFor(AuthMode::kTokenFile);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->get(Context::background(), kNodes, "", "node-a").ok());
  sim_.rotateToken();
  clock_.advance(std::chrono::seconds(2));
  auto r = client->get(Context::background(), kNodes, "", "node-a");
  EXPECT_TRUE(r.ok()) << r.error().message();
}

TEST_F(ClientOnSimulatorTest, TooManyRequestsIsRetried) {
  auto client = clientFor(AuthMode::kToken);
  ASSERT_TRUE(client);
  ErrorRule rule;
  rule.verb = "get";
  rule.resource = "nodes";
  rule.code = 429;
  rule.retryAfterSeconds = 1;
  rule.remaining = 1;
  sim_.addErrorRule(rule);
  Result<ObjectPtr> r = newError("not run");
  ds::testing::TestThread t([&] { r = client->get(Context::background(), kNodes, "", "node-a"); });
  ASSERT_TRUE(clock_.awaitWaiters(1));
  clock_.advance(std::chrono::seconds(1));
  ds::testing::joinWithin(t,
                          "the get to return after its one-second wait for the 429's Retry-After");
  EXPECT_TRUE(r.ok()) << r.error().message();
}

TEST_F(ClientOnSimulatorTest, CreateListWatchUpdateDelete) {
  auto client = clientFor(AuthMode::kToken);
  ASSERT_TRUE(client);
  const Context ctx = Context::background();
  for (int i = 0; i < 5; ++i) {
    PersistentVolume pv;
    pv.metadata.name = "pv-" + std::to_string(i);
    pv.spec.capacity.set("storage", "1Gi");
    pv.spec.accessModes = {"ReadWriteOnce"};
    pv.spec.persistentVolumeReclaimPolicy = "Delete";
    pv.spec.hostPath = HostPathVolumeSource{"/tmp/pv-" + std::to_string(i), std::nullopt};
    auto created = client->create(ctx, kPersistentVolumes, "", pv, {.strictFieldValidation = true});
    ASSERT_TRUE(created.ok()) << created.error().message();
  }
  PersistentVolume dup;
  dup.metadata.name = "pv-0";
  dup.spec.capacity.set("storage", "1Gi");
  dup.spec.accessModes = {"ReadWriteOnce"};
  dup.spec.hostPath = HostPathVolumeSource{"/tmp/x", std::nullopt};
  EXPECT_TRUE(isAlreadyExists(client->create(ctx, kPersistentVolumes, "", dup).error()));
  // The cluster's volume controller marks each new volume Available in its own time; wait for it,
  // so that the list below is current and no late change of the controller's interleaves with the
  // update and the watch this test checks.
  for (int i = 0; i < 5; ++i) {
    const std::string name = "pv-" + std::to_string(i);
    for (int tries = 0;; ++tries) {
      auto got = client->get(ctx, kPersistentVolumes, "", name);
      ASSERT_TRUE(got.ok()) << got.error().message();
      if (as<PersistentVolume>(*got)->status.phase == "Available") break;
      ASSERT_LT(tries, 500) << name << " never became Available";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Paged list.
  ListOptions opts;
  opts.limit = 2;
  std::vector<ObjectPtr> all;
  std::string listRv;
  do {
    auto page = client->list(ctx, kPersistentVolumes, "", opts);
    ASSERT_TRUE(page.ok()) << page.error().message();
    all.insert(all.end(), page->items.begin(), page->items.end());
    opts.continueToken = page->continueToken;
    listRv = page->resourceVersion;
  } while (!opts.continueToken.empty());
  ASSERT_EQ(all.size(), 5u);

  // Watch from the list, then change a volume through the client.
  ListOptions w;
  w.resourceVersion = listRv;
  auto stream = client->watch(ctx, kPersistentVolumes, "", w);
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  auto pv = as<PersistentVolume>(all[0])->clone();
  pv->metadata.labels.set("touched", "yes");
  auto updated = client->update(ctx, kPersistentVolumes, "", *pv);
  ASSERT_TRUE(updated.ok()) << updated.error().message();
  // The same stale object again: a conflict.
  EXPECT_TRUE(isConflict(client->update(ctx, kPersistentVolumes, "", *pv).error()));
  ASSERT_FALSE(client->remove(ctx, kPersistentVolumes, "", "pv-1", {}));

  std::vector<std::pair<WatchEvent::Type, std::string>> seen;
  while (seen.size() < 2) {
    auto ev = (*stream)->next();
    ASSERT_TRUE(ev.ok()) << ev.error().message();
    ASSERT_TRUE(ev->has_value());
    if ((*ev)->type == WatchEvent::Type::kBookmark) continue;
    seen.emplace_back((*ev)->type, (*ev)->object->metadata.name);
    if ((*ev)->type == WatchEvent::Type::kModified && (*ev)->object->metadata.name == "pv-0") {
      EXPECT_EQ((*ev)->object->metadata.labels.get("touched"), "yes");
    }
  }
  EXPECT_EQ(seen[0], std::make_pair(WatchEvent::Type::kModified, std::string("pv-0")));
  // pv-1 goes through its finalizer first: a modification, or its deletion.
  EXPECT_EQ(seen[1].second, "pv-1");
}

TEST_F(ClientOnSimulatorTest, DroppedWatchResumesAndCompactionGivesGone) {
  auto client = clientFor(AuthMode::kToken);
  ASSERT_TRUE(client);
  const Context ctx = Context::background();
  auto list = client->list(ctx, kNodes, "");
  ASSERT_TRUE(list.ok());
  ListOptions w;
  w.resourceVersion = list->resourceVersion;
  auto stream = client->watch(ctx, kNodes, "", w);
  ASSERT_TRUE(stream.ok());
  sim_.dropWatches();
  for (;;) {  // bookmarks may come first; the drop ends the stream (cleanly or with an error)
    auto ev = (*stream)->next();
    if (!ev.ok() || !ev->has_value()) break;
    ASSERT_EQ((*ev)->type, WatchEvent::Type::kBookmark);
  }
  // Resuming from where we were works; a version older than the compaction point is gone.
  stream = client->watch(ctx, kNodes, "", w);
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  stream->reset();
  // Move the cluster on, then forget the history before it.
  ASSERT_TRUE(sim_.create({{"kind", "Node"}, {"apiVersion", "v1"}, {"metadata", {{"name", "node-x"}}}}).ok());
  sim_.compact();
  auto stale = client->watch(ctx, kNodes, "", w);
  if (stale.ok()) {
    auto ev = (*stale)->next();
    ASSERT_TRUE(ev.ok() && ev->has_value()) << (ev.ok() ? "end" : ev.error().message());
    EXPECT_EQ((*ev)->type, WatchEvent::Type::kError);
    EXPECT_TRUE(isGone((*ev)->error));
  } else {
    EXPECT_TRUE(isGone(stale.error())) << stale.error().message();
  }
}

}  // namespace
}  // namespace ds::kube
