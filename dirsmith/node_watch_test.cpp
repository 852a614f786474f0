// The node watch on fake time: which volumes it warns about, what it counts, when the grace ends,
// what it deletes and what it leaves alone. The caches are filled by hand and each look is one
// reconcile() call, so every step is deterministic.
#include "dirsmith/node_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "controller/controller.h"
#include "controller/metrics/metrics.h"
#include "dirsmith/provisioner.h"
#include "kube/objects/errors.h"
#include "kube/objects/resource.h"
#include "testing/builders.h"
#include "testing/fake_api_client.h"
#include "testing/fake_clock.h"
#include "testing/fake_event_recorder.h"
#include "testing/log_capture.h"
#include "testing/wait.h"

namespace ds::dirsmith {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Drives a NodeWatch through two kinds of setup. Most tests fill the claim, volume and node caches
// directly, move a fake clock and call reconcile() once per look, then read the outcome from the
// recorded events, API actions, log lines, queued volume names and the gauge. The two tests that
// use threads run a real informer against the fake API server instead, so node changes arrive by
// list and watch. In both, a loss is timed from the look that first misses the node, not from the
// removal itself.
constexpr const char* kIdentity = "node-ident";

class NodeWatchTest : public ::testing::Test {
 protected:
  void start(Duration grace) {
    // This informer is not run by start(): its indexer is only a store that addNode and removeNode
    // edit. A zero resync period means no periodic re-delivery.
    informer = kube::newSharedInformer(api, kube::kNodes, "", Duration::zero(), clock);
    watch = std::make_unique<NodeWatch>(
        NodeWatch::Config{std::string(kProvisionerName), kIdentity, grace}, informer, api, clock);
  }

  // The fatal assertions return from the function they stand in, which is why these helpers return
  // void. Only the node cache changes; the API server never hears of the node.
  void addNode(const std::string& name, const std::string& uid) {
    ASSERT_FALSE(informer->indexer().add(testing::NodeBuilder(name).uid(uid).build()));
  }
  void removeNode(const std::string& name) {
    // The bare name is enough here, since the removal needs no UID: nodes are cached by name.
    ASSERT_FALSE(informer->indexer().remove(testing::NodeBuilder(name).build()));
  }

  // A claim of `cls` bound to volume `pv` on `node`, both in the caches (the claim also in the
  // API server, where the recovery deletes it). The volume is ours unless `provisioner` or
  // `identity` say otherwise.
  void bound(const std::string& claimName, const std::string& pv, const std::string& node,
             const std::string& nodeUid = "", const std::string& provisioner = "dirsmith.io/hostpath",
             const std::string& identity = kIdentity) {
    auto claim = testing::ClaimBuilder("team-a", claimName)
                     .storageClass("fast")
                     .volumeName(pv)
                     .phase("Bound")
                     .build();
    // A deletion by the watch acts on this seeded object, while the cached claim stays until a
    // test removes it. A later look therefore still finds the claim, as it would with a lagging
    // informer.
    api.seed(*claim);
    ASSERT_FALSE(claims->add(claim));
    testing::VolumeBuilder v(pv);
    // The path is built from the arguments: claim "data" on "pvc-1" gives
    // /var/lib/dirsmith/team-a-data-pvc-1, the text the re-creation warning is expected to quote.
    v.storageClass("fast")
        .claimRef(*claim)
        .hostPath("/var/lib/dirsmith/team-a-" + claimName + "-" + pv)
        .nodeAffinity(node)
        .provisionedBy(provisioner)
        .annotation(std::string(kIdentityAnnotation), identity)
        .phase("Bound");
    // An empty nodeUid leaves the annotation off altogether, which stands for a volume that does
    // not record the machine it was made on.
    if (!nodeUid.empty()) v.annotation(std::string(kNodeUidAnnotation), nodeUid);
    ASSERT_FALSE(volumes->add(v.build()));
  }
  // Adds the volume alone. The claim it refers to, "old", is in neither the cache nor the API
  // server, so there is nothing to warn about or delete, only a volume to queue.
  void released(const std::string& pv, const std::string& node) {
    ASSERT_FALSE(volumes->add(testing::VolumeBuilder(pv)
                                  .storageClass("fast")
                                  .claimRef("team-a", "old", "uid-old")
                                  .nodeAffinity(node)
                                  .provisionedBy("dirsmith.io/hostpath")
                                  .annotation(std::string(kIdentityAnnotation), kIdentity)
                                  .phase("Released")
                                  .build()));
  }

  Duration look() { return watch->reconcile(Context::background(), view); }

  // Flattens each event to "Kind name Type Reason: message", so that one comparison covers the
  // object, the severity and the text, in the order recorded.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& e : recorder.events()) {
      out.push_back(e.kind + " " + e.name + " " + e.type + " " + e.reason + ": " + e.message);
    }
    return out;
  }
  std::vector<std::string> deletedClaims() const {
    std::vector<std::string> out;
    // Reads the recorded requests, not the store, so a deletion that the API server refused is
    // listed as well. The permission test relies on this to count attempts.
    for (const auto& a : api.actions("delete", kube::kPersistentVolumeClaims)) {
      // Only the claim that was seen may go, never one re-created under its name meanwhile.
      if (a.deleteOptions.preconditionUid.value_or("").empty()) {
        // A fatal assertion cannot be used in a function that returns a value, so this marks the
        // test failed and carries on.
        ADD_FAILURE() << "claim " << a.namespace_ << "/" << a.name << " deleted without a UID precondition";
      }
      out.push_back(a.namespace_ + "/" + a.name);
    }
    return out;
  }
  // Both volume helpers use storage class "fast", so this one label value covers every volume the
  // tests create.
  double gauge() const { return metrics.PersistentVolumeNodeGone->value("fast"); }

  testing::FakeClock clock;
  testing::FakeApiClient api{clock};
  testing::FakeEventRecorder recorder;
  testing::LogCapture logs;
  const metrics::Metrics metrics = metrics::New("controller");
  std::unique_ptr<kube::Indexer> claims = kube::newIndexer();
  std::unique_ptr<kube::Indexer> volumes = kube::newIndexer();
  std::vector<std::string> queued;
  // The view refers to the stores, recorder and metrics declared above it, and its callback
  // appends to queued; these must stay declared before it. The callback only records the name, so
  // a test sees what would be queued without a controller running.
  const controller::LeaderView view{*claims, *volumes, recorder, metrics,
                                    [this](const std::string& name) { queued.push_back(name); }};
  // Declared last so that they are destroyed first, while the API client, clock and caches they
  // were built on still exist.
  std::shared_ptr<kube::SharedInformer> informer;
  std::unique_ptr<NodeWatch> watch;
};

TEST_F(NodeWatchTest, WarnsOncePerLossAboutBoundVolumesOfOursAndCountsThem) {
  start(Duration::zero());
  addNode("node-a", "uid-a");
  bound("data", "pvc-1", "node-b");                                    // ours, node gone
  bound("logs", "pvc-2", "node-a");                                    // ours, node there
  bound("theirs", "pvc-3", "node-b", "", "example.com/other");         // another provisioner
  bound("twin", "pvc-4", "node-b", "", "dirsmith.io/hostpath", "x");   // another identity
  released("pvc-5", "node-b");                                         // released: no warning

  EXPECT_EQ(look(), kNodeWatchPeriod) << "no grace: nothing to wake up for";
  // A second look at the same loss must add neither an event nor a log line; the exact counts
  // below check that.
  look();
  EXPECT_THAT(events(), ElementsAre("PersistentVolumeClaim data Warning NodeGone: node node-b of "
                                    "volume pvc-1 no longer exists: pods that use this claim "
                                    "cannot start there"));
  EXPECT_EQ(logs.count(log::Severity::kWarning, "node node-b of volume pvc-1 (claim team-a/data) "
                                                "no longer exists"),
            1u);
  EXPECT_EQ(gauge(), 1);
  // Zero and no value differ: node-b is known to be gone but the clock has not moved, while node-a
  // is present and has no loss to time.
  EXPECT_EQ(watch->goneFor("node-b"), Duration::zero());
  EXPECT_EQ(watch->goneFor("node-a"), std::nullopt);

  // Back: nothing counted; gone again: warned again.
  addNode("node-b", "uid-b");
  look();
  EXPECT_EQ(gauge(), 0);
  EXPECT_EQ(watch->goneFor("node-b"), std::nullopt);
  removeNode("node-b");
  // The return cleared the first loss, so this look starts a new one: a second event, and a gone
  // time that counts from here. That is why it reads exactly 24h after the advance below.
  look();
  EXPECT_EQ(recorder.count("NodeGone"), 2u);
  EXPECT_EQ(gauge(), 1);
  // Without the opt-in nothing is ever deleted or queued, however long the node stays away.
  clock.advance(24h);
  look();
  EXPECT_THAT(deletedClaims(), IsEmpty());
  EXPECT_THAT(queued, IsEmpty());
  EXPECT_EQ(watch->goneFor("node-b"), 24h);
}

TEST_F(NodeWatchTest, AtTheEndOfTheGraceDeletesOnlyTheClaimsOfOurVolumesOnTheGoneNode) {
  start(60s);
  addNode("node-a", "uid-a");
  bound("data", "pvc-1", "node-b");
  bound("logs", "pvc-2", "node-a");
  bound("theirs", "pvc-3", "node-b", "", "example.com/other");
  released("pvc-5", "node-b");

  // The result is the time until the next look is due, the shorter of the period and what is left
  // of the grace. With 60s left the 15s period wins; after 50s only 10s are left, so the grace
  // wins.
  EXPECT_EQ(look(), 15s) << "the periodic look comes before the grace ends";
  clock.advance(50s);
  EXPECT_EQ(look(), 10s) << "woken when the grace ends";
  EXPECT_EQ(recorder.events().back().message,
            "node node-b of volume pvc-1 no longer exists: pods that use this claim cannot start "
            "there; the claim is deleted once the node has been gone for 60 seconds");
  // Now 59s after the loss was noticed, one second short of the grace. The next second reaches
  // exactly 60s, which already counts as the end.
  clock.advance(9s);
  look();
  EXPECT_THAT(deletedClaims(), IsEmpty());
  EXPECT_THAT(queued, IsEmpty());

  clock.advance(1s);
  EXPECT_EQ(look(), kNodeWatchPeriod);
  EXPECT_THAT(deletedClaims(), ElementsAre("team-a/data"));
  EXPECT_FALSE(api.find<kube::PersistentVolumeClaim>("team-a", "data"));
  // This claim sits on the same lost node but its volume belongs to another provisioner, so the
  // end of the grace does not touch it.
  EXPECT_TRUE(api.find<kube::PersistentVolumeClaim>("team-a", "theirs"));
  EXPECT_TRUE(recorder.contains(
      "Warning", "NodeGoneDeletingClaim",
      "deleting this claim: node node-b of volume pvc-1 has been gone for 60 seconds "
      "(NODE_LOSS_GRACE_SECONDS is 60); a new claim gets a volume on a live node"));
  // The released volume is handed over by name through the view's callback. The watch queues it
  // once and leaves the removal to whoever takes it from the queue.
  EXPECT_THAT(queued, ElementsAre("pvc-5")) << "the released volume may now go";

  // Later looks repeat nothing (the caches still show the claim until the informer catches up).
  clock.advance(15s);
  look();
  EXPECT_THAT(deletedClaims(), ElementsAre("team-a/data"));
  EXPECT_THAT(queued, ElementsAre("pvc-5"));
  EXPECT_EQ(recorder.count("NodeGoneDeletingClaim"), 1u);
}

TEST_F(NodeWatchTest, ANodeBackWithinTheGraceLosesNothingAndANewMachineIsReported) {
  start(60s);
  addNode("node-b", "uid-b1");
  bound("data", "pvc-1", "node-b", "uid-b1");
  // The node's UID matches the volume's annotation here, so this look reports nothing. It shows
  // that the later warning comes from the changed UID alone.
  look();
  removeNode("node-b");
  look();
  clock.advance(59s);
  addNode("node-b", "uid-b2");  // the same name, another machine
  look();
  // Far beyond the 60s grace. Had the return at 59s not ended the loss, the claim would be deleted
  // by the next look.
  clock.advance(10min);
  look();
  look();
  EXPECT_THAT(deletedClaims(), IsEmpty());
  EXPECT_EQ(gauge(), 0);
  const std::string text =
      "node node-b of volume pvc-1 was re-created (UID uid-b2, the volume was made on UID "
      "uid-b1): the directory /var/lib/dirsmith/team-a-data-pvc-1 may be empty";
  std::vector<std::string> recreated;
  // One warning goes to the volume and one to its claim, in that order, with the same text. Three
  // looks ran after the new machine appeared, so exactly two entries also prove that it is not
  // repeated.
  for (const auto& e : recorder.events("NodeRecreated")) recreated.push_back(e.kind + " " + e.message);
  EXPECT_THAT(recreated, ElementsAre("PersistentVolume " + text, "PersistentVolumeClaim " + text));

  // A volume without the annotation, or made on the node as it is now, gives no such warning.
  bound("old", "pvc-2", "node-b");
  bound("new", "pvc-3", "node-b", "uid-b2");
  look();
  EXPECT_EQ(recorder.count("NodeRecreated"), 2u);
}

TEST_F(NodeWatchTest, WithoutThePermissionToDeleteClaimsOneErrorAndNothingMore) {
  start(1s);
  bound("data", "pvc-1", "node-b");
  bound("logs", "pvc-2", "node-b");
  // A reactor that returns a value answers the request in place of the store, so the claim
  // survives the refused deletion.
  api.prependReactor("delete", "persistentvolumeclaims", [](const testing::ApiAction& a) {
    return std::optional<Result<kube::ObjectPtr>>(kube::makeStatusError(
        403, "Forbidden",
        format("persistentvolumeclaims \"%s\" is forbidden: User \"system:serviceaccount:dirsmith:"
               "dirsmith\" cannot delete resource \"persistentvolumeclaims\"",
               a.name)));
  });
  look();
  clock.advance(1s);
  look();
  clock.advance(1min);
  look();
  // Two claims were due, yet there is one attempt in total: the first refusal stops the second
  // claim's deletion, and the look a minute later does not try again. Which claim was tried is
  // left open.
  EXPECT_EQ(deletedClaims().size(), 1u);
  auto errors = logs.lines();
  // Drops the NodeGone warnings and other lower severities, so that only errors are counted.
  std::erase_if(errors, [](const auto& l) { return l.severity != log::Severity::kError; });
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0].message,
              ::testing::HasSubstr("needs the permission to delete persistentvolumeclaims (the "
                                   "kustomize component deploy/components/node-loss-recovery)"));
  EXPECT_TRUE(api.find<kube::PersistentVolumeClaim>("team-a", "data"));
}

// The run loop over a real informer: woken by a node's deletion, then by the end of the grace on
// the fake clock, while the provisioner's workers ask how long the node has been gone.
TEST_F(NodeWatchTest, RunWakesWhenANodeGoesAndWhenTheGraceEnds) {
  // Seeded in the API server rather than the cache, because here the informer lists and watches
  // for itself.
  api.seed(*testing::NodeBuilder("node-b").uid("uid-b").build());
  informer = kube::newSharedInformer(api, kube::kNodes, "", Duration::zero(), clock);
  watch = std::make_unique<NodeWatch>(
      NodeWatch::Config{std::string(kProvisionerName), kIdentity, 30s}, informer, api, clock);
  bound("data", "pvc-1", "node-b");
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread informing([&, ctx = ctx] { informer->run(ctx); });
  ASSERT_TRUE(ds::testing::waitUntil([&] { return informer->hasSynced(); },
                                     "the node informer to sync"));
  // Started only after the sync, so node-b is known to be present and the NodeGone event below can
  // come only from its deletion.
  std::thread running([&, ctx = ctx] { watch->run(ctx, view); });
  std::atomic<bool> asking{true};
  // Calls goneFor without pause while run() updates the same state on another thread, so that
  // missing locking has a chance to show.
  std::thread worker([&] {
    while (asking) (void)watch->goneFor("node-b");
  });

  ASSERT_FALSE(api.forceDelete(kube::kNodes, "", "node-b"));
  EXPECT_TRUE(recorder.awaitCount("NodeGone", 1)) << "woken by the deletion";
  EXPECT_THAT(deletedClaims(), IsEmpty());
  // Fake time moves in steps of a second until the claim goes (bounded in real time).
  std::optional<Duration> goneWhenDeleted;
  for (int step = 0; step < 3000 && deletedClaims().empty(); ++step) {
    // Sampled before the clock moves, so the value may lag the deletion by one step: a claim
    // deleted at 30s can leave 29s here. The check below adds that second back.
    goneWhenDeleted = watch->goneFor("node-b");
    clock.advance(1s);
    // Gives the run loop real time to react to each fake second; without it the clock could race
    // far ahead of the deletion.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_THAT(deletedClaims(), ElementsAre("team-a/data"));
  ASSERT_TRUE(goneWhenDeleted);
  EXPECT_GE(*goneWhenDeleted + 1s, 30s) << "not before the grace ended";

  // The worker ends on the flag and the other two threads on the cancelled context, so both must
  // be set before the joins or these would block.
  asking = false;
  cancel();
  worker.join();
  running.join();
  informing.join();
}

// The watch's own node cache keeps of each node only its name, UID and resourceVersion, from the
// list and from watch events alike, however much the server's Node carries.
TEST_F(NodeWatchTest, OwnNodeCacheKeepsOnlyWhatTheWatchReads) {
  auto fullNode = [](const std::string& name, const std::string& uid) {
    auto node = testing::NodeBuilder(name).uid(uid).label("zone", "a").build();
    node->spec.taints = {{"dedicated", "storage", "NoSchedule"}};
    node->raw = R"({"status": {"images": [{"names": ["busybox"], "sizeBytes": 4000000}],
                    "conditions": [{"type": "Ready", "status": "True"}]}})";
    return node;
  };
  api.seed(*fullNode("node-a", "uid-a"));
  // Built without an informer, the watch creates its own and hands it out through informers(); the
  // caller has to run it.
  watch = std::make_unique<NodeWatch>(
      NodeWatch::Config{std::string(kProvisionerName), kIdentity, Duration::zero()}, api, clock);
  kube::SharedInformer& nodes = *watch->informers().at(0);
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread informing([&, ctx = ctx] { nodes.run(ctx); });
  ASSERT_TRUE(ds::testing::waitUntil([&] { return nodes.hasSynced(); }, "the node informer to sync"));
  // Added after the sync, so node-b reaches the cache as a watch event, whereas node-a came with
  // the list. The loop below holds both paths to the same trimming.
  api.seed(*fullNode("node-b", "uid-b"));
  ASSERT_TRUE(ds::testing::waitUntil([&] { return *nodes.indexer().getByKey("node-b") != nullptr; },
                                     "the watched node-b in the cache"));
  for (const std::string name : {"node-a", "node-b"}) {
    SCOPED_TRACE(name);
    auto cached = kube::as<kube::Node>(*nodes.indexer().getByKey(name));
    ASSERT_TRUE(cached);
    const auto stored = api.find(kube::kNodes, "", name);
    EXPECT_EQ(cached->metadata.name, name);
    // Compared with the stored object, since the resourceVersion is not one the test chose.
    EXPECT_EQ(cached->metadata.uid, stored->metadata.uid);
    EXPECT_EQ(cached->metadata.resourceVersion, stored->metadata.resourceVersion);
    EXPECT_TRUE(cached->metadata.labels.empty());
    EXPECT_TRUE(cached->spec.taints.empty());
    EXPECT_TRUE(cached->raw.empty()) << cached->raw;
  }
  // The UID lookup still works on the trimmed node.
  EXPECT_EQ(watch->nodeUid("node-b"), "uid-b");
  cancel();
  informing.join();
}

// Empty text means zero, the same as "0", and zero leaves the recovery off. The upper limit is
// inclusive: 315360000 passes and one more is refused. The last case does not fit in 64 bits and
// must be refused, not wrapped.
TEST(NodeLossGrace, ParsesWholeSecondsAndRefusesTheRest) {
  struct Case {
    std::string text;
    std::optional<int64_t> seconds;  // none: refused
  } cases[] = {
      {"", 0},          {"0", 0},       {"600", 600}, {"315360000", 315360000},
      {"315360001", {}}, {"-1", {}},    {"1.5", {}},  {" 60", {}},
      {"60s", {}},      {"0x10", {}},   {"99999999999999999999", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Duration> got = parseNodeLossGrace(c.text);
    // The error text is read only when parsing failed, as a successful result has no error to
    // show.
    ASSERT_EQ(got.ok(), c.seconds.has_value()) << (got.ok() ? "" : got.error().message());
    if (c.seconds) EXPECT_EQ(*got, std::chrono::seconds(*c.seconds));
  }
}

}  // namespace
}  // namespace ds::dirsmith
