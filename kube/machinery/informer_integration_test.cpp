// Informers against the cluster simulator over HTTPS with the real API client: the cache and the
// stream of handler calls must end up matching the server through a forbidden list, dropped
// and refused watches, a compaction of the history it needs, and steady writes.
#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kube/client/config.h"
#include "kube/client/http_client.h"
#include "kube/machinery/informer.h"
#include "testing/wait.h"
#include "tools/simulator/simulator.h"

namespace ds::kube {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace sim = dirsmith::simulator;

json volumeJson(const std::string& name, const std::string& phase = "Available") {
  return {{"apiVersion", "v1"},
          {"kind", "PersistentVolume"},
          {"metadata", {{"name", name}}},
          {"spec",
           {{"capacity", {{"storage", "1Gi"}}},
            {"accessModes", {"ReadWriteOnce"}},
            {"persistentVolumeReclaimPolicy", "Delete"},
            {"storageClassName", "none"},
            {"hostPath", {{"path", "/data/" + name}}}}},
          {"status", {{"phase", phase}}}};
}

// Key -> resourceVersion, as the handlers told it.
class Mirror {
 public:
  // The closures keep a pointer to this Mirror, so it must outlive the informer's last handler
  // call; the fixture's TearDown joins the informer's thread before any member goes away.
  EventHandlers handlers() {
    EventHandlers h;
    h.onAdd = [this](const ObjectPtr& o) { set(objectKey(*o), o->metadata.resourceVersion); };
    h.onUpdate = [this](const ObjectPtr&, const ObjectPtr& o) {
      set(objectKey(*o), o->metadata.resourceVersion);
    };
    h.onDelete = [this](const HandlerObject& d) {
      // A tombstone's object may be null, so the key comes from the tombstone itself.
      std::string key = std::holds_alternative<Tombstone>(d) ? std::get<Tombstone>(d).key
                                                             : objectKey(*std::get<ObjectPtr>(d));
      // The erase and the count happen under one lock, so a test that sees a key gone from state()
      // then finds its tombstone already counted.
      std::lock_guard<std::mutex> g(mu_);
      state_.erase(key);
      if (std::holds_alternative<Tombstone>(d)) ++tombstones_;
    };
    return h;
  }
  // Returns a copy, which the test can compare while the informer's thread goes on calling
  // handlers.
  std::map<std::string, std::string> state() const {
    std::lock_guard<std::mutex> g(mu_);
    return state_;
  }
  int tombstones() const {
    std::lock_guard<std::mutex> g(mu_);
    return tombstones_;
  }

 private:
  // Adds and updates both overwrite: a repeated delivery of the same version changes nothing, and
  // an update for an unknown key files it.
  void set(const std::string& key, const std::string& rv) {
    std::lock_guard<std::mutex> g(mu_);
    state_[key] = rv;
  }
  mutable std::mutex mu_;
  std::map<std::string, std::string> state_;
  int tombstones_ = 0;
};

class InformerIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::SimulatorOptions opts;
    opts.bookmarkInterval = milliseconds(200);
    sim_ = std::make_unique<sim::Simulator>(opts);
    sim_->start();
    auto cfg = loadKubeconfig(sim_->kubeconfigPath(sim::AuthMode::kToken));
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    // With limits this high, the gaps between requests come from the informer's back-off and not
    // from throttling in the client.
    cfg->qps = 1000;
    cfg->burst = 1000;
    auto client = newApiClient(*cfg, realClock());
    ASSERT_TRUE(client.ok()) << client.error().message();
    client_ = std::move(*client);
  }
  // Runs after a failed ASSERT too, even one in SetUp, so the thread may never have been started.
  // The informer uses the client and the client talks to the simulator, hence join first, then
  // destroy in that order.
  void TearDown() override {
    ctx_.cancel();
    if (thread_.joinable()) {
      ds::testing::joinWithin(thread_,
                              "the informer's run to return once its context was cancelled");
    }
    informer_.reset();
    client_.reset();
    sim_.reset();
  }

  // Volumes are cluster-scoped, so the bare name equals objectKey() and the map compares directly
  // with cached() and Mirror::state().
  std::map<std::string, std::string> serverVolumes() {
    std::map<std::string, std::string> out;
    for (auto& v : sim_->list("persistentvolumes")) {
      out[v["metadata"]["name"].get<std::string>()] =
          v["metadata"]["resourceVersion"].get<std::string>();
    }
    return out;
  }
  std::map<std::string, std::string> cached() {
    std::map<std::string, std::string> out;
    for (auto& o : informer_->indexer().list()) out[objectKey(*o)] = o->metadata.resourceVersion;
    return out;
  }
  // Counts requests for the volume collection only, not for single volumes; a status of 0 matches
  // any status. A paged list counts once per page.
  int requestsFor(const std::string& method, bool watch, int status) {
    int n = 0;
    for (auto& r : sim_->requests()) {
      if (r.method != method || r.path != "/api/v1/persistentvolumes") continue;
      bool isWatch = r.query.find("watch=") != std::string::npos;
      if (isWatch == watch && (status == 0 || r.status == status)) ++n;
    }
    return n;
  }
  // Waits (real time) until `pred` holds.
  template <class F>
  bool eventually(F pred, milliseconds timeout = milliseconds(30000)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    // One last look, since the condition may have come true during the final sleep.
    return pred();
  }

  std::unique_ptr<sim::Simulator> sim_;
  std::unique_ptr<ApiClient> client_;
  std::unique_ptr<SharedInformer> informer_;
  Mirror mirror_;
  ContextAndCancel ctx_ = withCancel(Context::background());
  ds::testing::TestThread thread_;
};

TEST_F(InformerIntegrationTest, StaysConsistentThroughForbiddenListDroppedWatchesAndCompaction) {
  // Creates pv-0 to pv-299; the writer below goes up to pv-399, so it also meets names that do not
  // exist yet.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(sim_->create(volumeJson("pv-" + std::to_string(i))).ok());

  // Not allowed to list at first.
  sim_->forbid("persistentvolumes", "list");
  informer_ = newSharedInformer(*client_, kPersistentVolumes, "", Duration::zero(), realClock());
  informer_->addEventHandler(mirror_.handlers());
  thread_ = ds::testing::TestThread([this] { informer_->run(ctx_.ctx); });
  // The second refusal shows that the informer retries after a failed list instead of giving up.
  ASSERT_TRUE(eventually([&] { return requestsFor("GET", false, 403) >= 2; }));
  EXPECT_FALSE(informer_->hasSynced());
  sim_->clearFaults();
  ASSERT_TRUE(eventually([&] { return informer_->hasSynced(); }));
  // Backed off: two refusals took about a second and three, not a burst of requests.
  EXPECT_LE(requestsFor("GET", false, 403), 3);
  // No waiting needed here: hasSynced() turns true only after the handlers have had the whole
  // first list.
  EXPECT_EQ(mirror_.state(), serverVolumes());

  // Writes while watches are dropped now and then.
  std::atomic<bool> writing{true};
  // Each step depends on n and on whether the volume exists: n=7 removes pv-7, n=8 sets pv-8 to
  // "Released", n=9 sets pv-9 to "Bound", n=300 creates pv-300, and n=407 creates pv-7 again.
  ds::testing::TestThread writer([&] {
    int n = 0;
    while (writing) {
      std::string name = "pv-" + std::to_string(n % 400);
      auto got = sim_->get("persistentvolumes", "", name);
      if (got.ok() && n % 7 == 0) {
        (void)sim_->remove("persistentvolumes", "", name);
      } else if (got.ok()) {
        json v = got.body;
        v["status"]["phase"] = (n % 2) ? "Bound" : "Released";
        (void)sim_->update(v);
      } else {
        (void)sim_->create(volumeJson(name));
      }
      ++n;
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(milliseconds(150));
    sim_->dropWatches();
  }

  writing = false;
  // The server must stand still before the comparison. The writer also uses this test's locals by
  // reference.
  ds::testing::joinWithin(writer, "the writer to finish its last write and stop");
  ASSERT_TRUE(eventually([&] { return cached() == serverVolumes(); }));

  // Cut the informer off (its watches are refused), change things behind its back and compact
  // the history it would need to catch up.
  const int listsBefore = requestsFor("GET", false, 200);
  // Forbidding comes before dropping; the other way round, the informer could reopen its watch
  // before the refusal took effect.
  sim_->forbid("persistentvolumes", "watch");
  sim_->dropWatches();
  // A refused watch proves that no stream is open, so the changes below cannot arrive as ordinary
  // events.
  ASSERT_TRUE(eventually([&] { return requestsFor("GET", true, 403) >= 1; }));
  // Touches every third volume: missing ones are created, odd ones removed (pv-3, if present) and
  // even ones labelled (pv-6, if present).
  for (int i = 0; i < 400; i += 3) {
    std::string name = "pv-" + std::to_string(i);
    auto got = sim_->get("persistentvolumes", "", name);
    if (!got.ok()) {
      ASSERT_TRUE(sim_->create(volumeJson(name)).ok());
    } else if (i % 2) {
      ASSERT_TRUE(sim_->remove("persistentvolumes", "", name).ok());
    } else {
      json v = got.body;
      v["metadata"]["labels"]["round"] = "late";
      ASSERT_TRUE(sim_->update(v).ok());
    }
  }
  // Compacting comes before watches are allowed again. Otherwise a resumed watch could replay the
  // missed events, and the deletions would arrive as plain ones without a new list.
  sim_->compact();
  sim_->clearFaults();

  // The cache and the handlers are checked against the same server snapshot, and polled because
  // the handlers may lag behind the cache.
  ASSERT_TRUE(eventually([&] {
    auto server = serverVolumes();
    return cached() == server && mirror_.state() == server;
  })) << "cache " << cached().size() << " handlers " << mirror_.state().size() << " server "
      << serverVolumes().size();
  // It had to list again, and the deletions it missed came as tombstones.
  EXPECT_GT(requestsFor("GET", false, 200), listsBefore);
  EXPECT_GT(mirror_.tombstones(), 0);
  // Refused watches were retried with back-off, not in a hot loop.
  EXPECT_LE(requestsFor("GET", true, 403), 4);
}

}  // namespace
}  // namespace ds::kube
