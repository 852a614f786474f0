#include "kube/machinery/informer.h"

#include <array>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/cut_text.h"
#include "base/format.h"
#include "testing/fake_clock.h"
#include "testing/builders.h"
#include "testing/fake_api_client.h"
#include "testing/fake_random.h"
#include "testing/log_capture.h"
#include "testing/wait.h"

namespace ds::kube {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ClaimBuilder;
using testing::VolumeBuilder;

// ---- the cache ----------------------------------------------------------------------------------

Result<std::vector<std::string>> byUid(const ObjectPtr& o) {
  if (o->metadata.uid.empty()) return newError("object has no uid");
  return std::vector<std::string>{o->metadata.uid};
}

TEST(IndexerTest, KeysIndexesAndUpdates) {
  auto idx = newIndexer();
  ASSERT_FALSE(idx->addIndexer("uid", byUid));
  EXPECT_EQ(idx->addIndexer("uid", byUid).message(), "indexer conflict: uid");

  ObjectPtr claim = ClaimBuilder("team-a", "data").uid("u-1").build();
  ObjectPtr volume = VolumeBuilder("pvc-u-1").uid("u-2").build();
  ASSERT_FALSE(idx->add(claim));
  ASSERT_FALSE(idx->add(volume));
  EXPECT_EQ(*idx->getByKey("team-a/data"), claim);  // the very object, not a copy
  EXPECT_EQ(*idx->getByKey("pvc-u-1"), volume);     // cluster-scoped: the name alone
  EXPECT_EQ(*idx->getByKey("team-a/other"), nullptr);
  auto keys = idx->listKeys();
  EXPECT_EQ((std::set<std::string>{"team-a/data", "pvc-u-1"}),
            std::set<std::string>(keys.begin(), keys.end()));
  EXPECT_EQ(idx->list().size(), 2u);

  auto found = idx->byIndex("uid", "u-1");
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front(), claim);
  EXPECT_EQ(idx->byIndex("nosuch", "u-1").error().message(), "Index with name nosuch does not exist");

  // An update that changes the indexed value moves the entry.
  ObjectPtr moved = ClaimBuilder("team-a", "data").uid("u-9").build();
  ASSERT_FALSE(idx->update(moved));
  EXPECT_TRUE(idx->byIndex("uid", "u-1")->empty());
  EXPECT_EQ(idx->byIndex("uid", "u-9")->front(), moved);

  // An update under the same value leaves only the new object there, also when the same object
  // is stored again; objects sharing a value are all found, and removing one keeps the other.
  ObjectPtr newer = ClaimBuilder("team-a", "data").uid("u-9").label("v", "2").build();
  ASSERT_FALSE(idx->update(newer));
  ASSERT_FALSE(idx->update(newer));
  EXPECT_EQ(*idx->byIndex("uid", "u-9"), std::vector<ObjectPtr>{newer});
  ObjectPtr twin = ClaimBuilder("team-b", "data").uid("u-9").build();
  ASSERT_FALSE(idx->add(twin));
  EXPECT_EQ(idx->byIndex("uid", "u-9")->size(), 2u);
  ASSERT_FALSE(idx->remove(twin));
  EXPECT_EQ(*idx->byIndex("uid", "u-9"), std::vector<ObjectPtr>{newer});
  moved = newer;

  // A failing index function is returned and leaves the cache as it was.
  ObjectPtr bad = ClaimBuilder("team-a", "data").uid("").build();
  Error err = idx->update(bad);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("object has no uid"), std::string::npos);
  EXPECT_EQ(*idx->getByKey("team-a/data"), moved);
  EXPECT_EQ(idx->byIndex("uid", "u-9")->size(), 1u);

  ASSERT_FALSE(idx->remove(moved));
  EXPECT_EQ(*idx->getByKey("team-a/data"), nullptr);
  EXPECT_TRUE(idx->byIndex("uid", "u-9")->empty());
  ASSERT_FALSE(idx->remove(moved));  // absent: nothing to do
  EXPECT_EQ(idx->list().size(), 1u);
}

// The look-up without allocation gives the first objects in filing order, as many as there is room
// for, and the count of all; with any number of objects sharing a value and any room.
TEST(IndexerTest, ByIndexIntoGivesTheFirstFiledAndTheCount) {
  for (size_t filed = 0; filed <= 4; ++filed) {
    auto idx = newIndexer();
    ASSERT_FALSE(idx->addIndexer("uid", byUid));
    std::vector<ObjectPtr> inOrder;
    for (size_t i = 0; i < filed; ++i) {
      inOrder.push_back(ClaimBuilder("ns", format("c%d", i)).uid("shared").build());
      ASSERT_FALSE(idx->add(inOrder.back()));
    }
    ASSERT_FALSE(idx->add(ClaimBuilder("ns", "other").uid("other").build()));
    ASSERT_EQ(*idx->byIndex("uid", "shared"), inOrder);
    for (size_t room = 0; room <= 3; ++room) {
      SCOPED_TRACE(format("%d filed, room for %d", filed, room));
      std::vector<ObjectPtr> out(room + 1);  // one more than the room, which must stay untouched
      auto count = idx->byIndexInto("uid", "shared", std::span<ObjectPtr>(out.data(), room));
      ASSERT_TRUE(count.ok());
      EXPECT_EQ(*count, filed);
      for (size_t i = 0; i < room; ++i) {
        EXPECT_EQ(out[i], i < filed ? inOrder[i] : nullptr) << "slot " << i;
      }
      EXPECT_EQ(out[room], nullptr);
    }
  }
  auto idx = newIndexer();
  std::array<ObjectPtr, 1> out;
  EXPECT_EQ(idx->byIndexInto("nosuch", "u", out).error().message(),
            "Index with name nosuch does not exist");
}

// The cache finds an object by the whole of its key ("<namespace>/<name>", or the name of a
// cluster-scoped object), however the key's text splits between namespace and name.
TEST(IndexerTest, KeysMatchWhole) {
  auto idx = newIndexer();
  ObjectPtr aBc = ClaimBuilder("a", "b-c").build();
  ObjectPtr abC = ClaimBuilder("a-b", "c").build();
  ObjectPtr volume = VolumeBuilder("a").build();
  for (const ObjectPtr& o : {aBc, abC, volume}) ASSERT_FALSE(idx->add(o));
  struct Case {
    std::string key;
    ObjectPtr want;
  };
  const Case cases[] = {
      {"a/b-c", aBc}, {"a-b/c", abC}, {"a", volume}, {"a/b", nullptr}, {"a/b-c/", nullptr},
      {"a/b-", nullptr}, {"a-b", nullptr}, {"/b-c", nullptr}, {"b-c", nullptr}, {"", nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(*idx->getByKey(c.key), c.want) << c.key;
  ASSERT_FALSE(idx->remove(ClaimBuilder("a", "b-c").build()));
  EXPECT_EQ(*idx->getByKey("a/b-c"), nullptr);
  EXPECT_EQ(*idx->getByKey("a-b/c"), abC);
  EXPECT_EQ(idx->list().size(), 2u);
}

TEST(IndexerTest, IndexAddedLaterCoversCachedObjects) {
  auto idx = newIndexer();
  ASSERT_FALSE(idx->add(ClaimBuilder("a", "one").uid("u-1").build()));
  ASSERT_FALSE(idx->add(ClaimBuilder("a", "two").uid("u-2").build()));
  ASSERT_FALSE(idx->addIndexer("uid", byUid));
  EXPECT_EQ(idx->byIndex("uid", "u-2")->front()->metadata.name, "two");
}

// ---- the informer -------------------------------------------------------------------------------

// What the handlers saw, in order.
struct Seen {
  std::string what;  // "add", "update", "delete", "tombstone"
  std::string key;
  std::string rv;
  ObjectPtr obj;
  ObjectPtr old;
  std::thread::id thread = {};  // set by push()
};

class HandlerLog {
 public:
  EventHandlers handlers() {
    EventHandlers h;
    h.onAdd = [this](const ObjectPtr& o) { push({"add", objectKey(*o), rvOf(o), o, nullptr}); };
    h.onUpdate = [this](const ObjectPtr& old, const ObjectPtr& o) {
      push({"update", objectKey(*o), rvOf(o), o, old});
    };
    h.onDelete = [this](const HandlerObject& d) {
      if (auto* o = std::get_if<ObjectPtr>(&d)) {
        push({"delete", objectKey(**o), rvOf(*o), *o, nullptr});
      } else {
        const auto& t = std::get<Tombstone>(d);
        push({"tombstone", t.key, rvOf(t.object), t.object, nullptr});
      }
    };
    return h;
  }
  // Waits (real time, bounded) until `n` calls were seen.
  bool await(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, seconds(10), [&] { return seen_.size() >= n; });
  }
  std::vector<Seen> all() const {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
  }
  std::vector<Seen> since(size_t from) const {
    auto v = all();
    return std::vector<Seen>(v.begin() + static_cast<long>(std::min(from, v.size())), v.end());
  }
  size_t size() const {
    std::lock_guard<std::mutex> g(mu_);
    return seen_.size();
  }

 private:
  static std::string rvOf(const ObjectPtr& o) { return o ? o->metadata.resourceVersion : ""; }
  void push(Seen s) {
    s.thread = std::this_thread::get_id();
    std::lock_guard<std::mutex> g(mu_);
    seen_.push_back(std::move(s));
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
};

// (what, key) pairs, order kept.
std::vector<std::pair<std::string, std::string>> summary(const std::vector<Seen>& v) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& s : v) out.emplace_back(s.what, s.key);
  return out;
}

class InformerTest : public ::testing::Test {
 protected:
  ~InformerTest() override { stop(); }

  void start(Duration resync = Duration::zero(), Random& random = realRandom()) {
    informer_ = newSharedInformer(api_, kPersistentVolumes, "", resync, clock_, random);
    informer_->addEventHandler(log_.handlers());
    thread_ = ds::testing::TestThread([this] { informer_->run(ctx_.ctx); });
  }
  void stop() {
    ctx_.cancel();
    if (thread_.joinable()) {
      ds::testing::joinWithin(thread_,
                              "the informer's run to return once its context was cancelled");
    }
  }
  ::testing::AssertionResult awaitSynced() {
    return ds::testing::waitUntil([&] { return informer_->hasSynced(); }, "the informer to sync");
  }
  void seedVolumes(int n) {
    for (int i = 0; i < n; ++i) api_.seed(*VolumeBuilder("pv-" + std::to_string(1000 + i)).build());
  }
  // The cache as key -> resourceVersion.
  std::map<std::string, std::string> cache() {
    std::map<std::string, std::string> out;
    for (auto& o : informer_->indexer().list()) out[objectKey(*o)] = o->metadata.resourceVersion;
    return out;
  }
  std::map<std::string, std::string> server() {
    std::map<std::string, std::string> out;
    for (auto& o : api_.objects(kPersistentVolumes)) out[objectKey(*o)] = o->metadata.resourceVersion;
    return out;
  }
  std::vector<testing::ApiAction> watches() { return api_.actions("watch", kPersistentVolumes); }
  std::vector<testing::ApiAction> lists() { return api_.actions("list", kPersistentVolumes); }

  ds::testing::FakeClock clock_;
  testing::FakeRandom lowRandom_{{0.0}};  // every draw at the low end; outlives the informer
  testing::FakeApiClient api_{clock_};
  HandlerLog log_;
  std::unique_ptr<SharedInformer> informer_;
  ContextAndCancel ctx_ = withCancel(Context::background());
  ds::testing::TestThread thread_;
};

TEST_F(InformerTest, ListsInPagesThenWatchesFromTheListVersion) {
  seedVolumes(1203);
  const std::string listRv = api_.resourceVersion();
  start();
  ASSERT_TRUE(awaitSynced());
  ASSERT_TRUE(api_.awaitWatches(kPersistentVolumes, 1));
  // hasSynced means every listed object was delivered, not just cached.
  EXPECT_EQ(log_.size(), 1203u);
  auto l = lists();
  ASSERT_EQ(l.size(), 3u);  // pages of 500
  EXPECT_EQ(l[0].listOptions.limit, 500);
  EXPECT_TRUE(l[0].listOptions.continueToken.empty());
  EXPECT_FALSE(l[1].listOptions.continueToken.empty());
  EXPECT_FALSE(l[2].listOptions.continueToken.empty());
  auto w = watches();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].listOptions.resourceVersion, listRv);
  EXPECT_TRUE(w[0].listOptions.allowWatchBookmarks);
  EXPECT_GE(w[0].listOptions.timeoutSeconds, 300);
  EXPECT_LT(w[0].listOptions.timeoutSeconds, 600);
  EXPECT_EQ(cache(), server());
  const auto all = log_.all();
  for (auto& s : all) {
    EXPECT_EQ(s.what, "add");
    // Handlers get the cached object itself.
    EXPECT_EQ(s.obj, *informer_->indexer().getByKey(s.key));
    EXPECT_NE(s.thread, std::this_thread::get_id());
    EXPECT_EQ(s.thread, all[0].thread);  // one notification thread
  }
}

// A filtered informer sends its label selector with every list and watch, the unpaged list that
// follows an expired continuation too, and caches only what matches.
TEST_F(InformerTest, FilteredInformerSelectsOnEveryListAndWatch) {
  for (int i = 0; i < 1200; ++i) {
    api_.seed(
        *VolumeBuilder("pv-" + std::to_string(1000 + i)).label("tier", i % 2 ? "a" : "b").build());
  }
  bool expired = false;
  api_.prependReactor("list", "persistentvolumes", [&](const testing::ApiAction& a)
                          -> std::optional<Result<ObjectPtr>> {
    if (a.listOptions.continueToken.empty() || expired) return std::nullopt;
    expired = true;  // runs on the informer's thread only
    return Result<ObjectPtr>(makeStatusError(410, "Expired", "continue token expired"));
  });
  informer_ = newFilteredSharedInformer(api_, kPersistentVolumes, "", "tier=a", Duration::zero(),
                                        clock_);
  informer_->addEventHandler(log_.handlers());
  thread_ = ds::testing::TestThread([this] { informer_->run(ctx_.ctx); });
  ASSERT_TRUE(awaitSynced());
  ASSERT_TRUE(api_.awaitWatches(kPersistentVolumes, 1));
  // The first page of 500 of the 600 matches, its continuation (expired), the whole list at once.
  auto l = lists();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[2].listOptions.limit, 0);
  EXPECT_EQ(cache().size(), 600u);
  for (const auto& a : l) EXPECT_EQ(a.listOptions.labelSelector, "tier=a");
  for (const auto& a : watches()) EXPECT_EQ(a.listOptions.labelSelector, "tier=a");
}

TEST_F(InformerTest, DeliversWatchEventsInOrder) {
  seedVolumes(2);
  start();
  ASSERT_TRUE(awaitSynced());
  ASSERT_TRUE(api_.awaitWatches(kPersistentVolumes, 1));
  const size_t base = log_.size();
  auto before = *informer_->indexer().getByKey("pv-1000");
  api_.seed(*VolumeBuilder("pv-new").build());
  ASSERT_TRUE(api_.modify<PersistentVolume>("", "pv-1000", [](PersistentVolume& v) {
                 v.status.phase = "Released";
               }).ok());
  ASSERT_FALSE(api_.forceDelete(kPersistentVolumes, "", "pv-1001"));
  ASSERT_TRUE(log_.await(base + 3));
  auto seen = log_.since(base);
  EXPECT_EQ(summary(seen), (std::vector<std::pair<std::string, std::string>>{
                               {"add", "pv-new"}, {"update", "pv-1000"}, {"delete", "pv-1001"}}));
  EXPECT_EQ(seen[1].old, before);
  EXPECT_EQ(as<PersistentVolume>(seen[1].obj)->status.phase, "Released");
  EXPECT_EQ(seen[2].obj->metadata.name, "pv-1001");
  EXPECT_EQ(cache(), server());
}

TEST_F(InformerTest, ResumesADroppedWatchFromTheLastVersionSeen) {
  seedVolumes(3);
  start();
  ASSERT_TRUE(awaitSynced());
  ASSERT_TRUE(api_.awaitWatches(kPersistentVolumes, 1));
  api_.seed(*VolumeBuilder("pv-a").build());
  ASSERT_TRUE(log_.await(4));
  const std::string afterEvent = api_.resourceVersion();

  // The server closes the stream: resumed at once from the event's version, no list.
  api_.endWatches(kPersistentVolumes);
  ASSERT_TRUE(api_.awaitAction("watch", kPersistentVolumes, 2));
  EXPECT_EQ(watches()[1].listOptions.resourceVersion, afterEvent);

  // A bookmark moves the resume point although no object changed for this informer. A watch
  // that brought nothing but a bookmark made no progress: resumed after about a second.
  ASSERT_TRUE(api_.awaitWatches(kPersistentVolumes, 1));
  api_.seed(*testing::NodeBuilder("node-x").build());
  api_.sendBookmark(kPersistentVolumes);
  const std::string bookmark = api_.resourceVersion();
  ASSERT_NE(bookmark, afterEvent);
  api_.endWatches(kPersistentVolumes);
  ASSERT_TRUE(clock_.awaitSleepers(1));
  EXPECT_EQ(watches().size(), 2u);
  clock_.advance(milliseconds(1200));
  ASSERT_TRUE(api_.awaitAction("watch", kPersistentVolumes, 3));
  EXPECT_EQ(watches()[2].listOptions.resourceVersion, bookmark);

  // A broken connection: changes made meanwhile arrive after the resumed watch replays them.
  ASSERT_TRUE(api_.awaitWatches(kPersistentVolumes, 1));
  api_.breakWatches(kPersistentVolumes, newError("unexpected EOF"));
  api_.seed(*VolumeBuilder("pv-b").build());
  ASSERT_FALSE(api_.forceDelete(kPersistentVolumes, "", "pv-1000"));
  // The broken watch delivered nothing either, the second in a row: about two seconds first.
  ASSERT_TRUE(clock_.awaitSleepers(1));
  clock_.advance(milliseconds(2400));
  ASSERT_TRUE(log_.await(6));
  EXPECT_EQ(summary(log_.since(4)), (std::vector<std::pair<std::string, std::string>>{
                                        {"add", "pv-b"}, {"delete", "pv-1000"}}));
  EXPECT_EQ(lists().size(), 1u);
  EXPECT_EQ(cache(), server());
}

// Whether a watch from a compacted version fails at once (true) or opens and sends an ERROR event.
class InformerGoneTest : public InformerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(InformerGoneTest, RelistsAfterGoneAndDeliversTheDifferences) {
  api_.setExpiredWatchFailsAtOnce(GetParam());
  seedVolumes(4);  // pv-1000 .. pv-1003
  start();
  ASSERT_TRUE(awaitSynced());
  ASSERT_TRUE(api_.awaitWatches(kPersistentVolumes, 1));
  ASSERT_TRUE(log_.await(4));
  auto unchanged = *informer_->indexer().getByKey("pv-1003");
  auto lastKnown = *informer_->indexer().getByKey("pv-1001");

  // Cut the informer off, change things behind its back and compact the history.
  api_.breakWatches(kPersistentVolumes, newError("connection reset by peer"));
  ASSERT_TRUE(clock_.awaitSleepers(1));
  ASSERT_TRUE(api_.modify<PersistentVolume>("", "pv-1000", [](PersistentVolume& v) {
                 v.status.phase = "Bound";
               }).ok());
  ASSERT_FALSE(api_.forceDelete(kPersistentVolumes, "", "pv-1001"));
  ASSERT_FALSE(api_.forceDelete(kPersistentVolumes, "", "pv-1002"));
  api_.seed(*VolumeBuilder("pv-2000").build());
  api_.compact();
  clock_.advance(milliseconds(1200));

  // The resumed watch gets 410; a new list follows and its differences are delivered.
  ASSERT_TRUE(log_.await(8));
  auto seen = log_.since(4);
  EXPECT_EQ(summary(seen), (std::vector<std::pair<std::string, std::string>>{
                               {"update", "pv-1000"},
                               {"add", "pv-2000"},
                               {"tombstone", "pv-1001"},
                               {"tombstone", "pv-1002"}}));
  EXPECT_EQ(seen[2].obj, lastKnown);  // the tombstone carries the last state seen
  EXPECT_EQ(*informer_->indexer().getByKey("pv-1003"), unchanged);
  ASSERT_TRUE(api_.awaitWatches(kPersistentVolumes, 1));
  EXPECT_EQ(lists().size(), 2u);
  EXPECT_EQ(watches().back().listOptions.resourceVersion, api_.resourceVersion());
  EXPECT_EQ(cache(), server());
}

INSTANTIATE_TEST_SUITE_P(WatchOpening, InformerGoneTest, ::testing::Bool());

TEST_F(InformerTest, GoneEventIsAnsweredByAListAtOnce) {
  seedVolumes(1);
  start();
  ASSERT_TRUE(awaitSynced());
  ASSERT_TRUE(api_.awaitWatches(kPersistentVolumes, 1));
  api_.sendWatchError(kPersistentVolumes,
                      makeStatusError(410, "Expired", "too old resource version: 1 (5)"));
  ASSERT_TRUE(api_.awaitAction("list", kPersistentVolumes, 2));
  ASSERT_TRUE(api_.awaitWatches(kPersistentVolumes, 1));
  EXPECT_EQ(log_.size(), 1u);  // nothing changed, nothing delivered again
}

// Watches that end without an object event, or with an error, back off like failed lists (0.8,
// 1.6, 3.2 s with every draw at the low end), and from the third in a row each one is a warning
// that says what the server did; a megabyte of server text never reaches a log line whole.
TEST_F(InformerTest, WatchesWithoutProgressBackOffAndAreReported) {
  const std::string huge(1 << 20, 'm');
  struct Case {
    const char* name;
    std::function<void(testing::FakeApiClient&)> endWatch;  // ends the one open watch
    std::string warning;                                    // in the third failure's line
  } cases[] = {
      {"a bookmark, then the end",
       [](testing::FakeApiClient& api) {
         api.sendBookmark(kPersistentVolumes);
         api.endWatches(kPersistentVolumes);
       },
       "the server closed the watch after 0s with 0 object events and 1 bookmarks"},
      {"an ERROR event with a megabyte of message",
       [&](testing::FakeApiClient& api) {
         api.sendWatchError(kPersistentVolumes, makeStatusError(500, "InternalError", huge));
       },
       // Made here, not decoded from the wire: the informer's own bound on a whole error applies.
       "the server sent an ERROR event (" + std::string(kMaxLoggedErrorBytes, 'm') +
           "... [cut, 1048576 bytes in all]) after 0s with 0 object events and 0 bookmarks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeApiClient api(clock_);
    testing::LogCapture logs;
    api.seed(*VolumeBuilder("pv-1").build());
    auto informer =
        newSharedInformer(api, kPersistentVolumes, "", Duration::zero(), clock_, lowRandom_);
    auto ctx = withCancel(Context::background());
    ds::testing::TestThread t([&] { informer->run(ctx.ctx); });
    for (Duration wait : {800ms, 1600ms, 3200ms}) {
      ASSERT_TRUE(api.awaitWatches(kPersistentVolumes, 1));
      const size_t opened = api.actions("watch", kPersistentVolumes).size();
      c.endWatch(api);
      ASSERT_TRUE(clock_.awaitSleepers(1));
      clock_.advance(wait - 1ms);
      ASSERT_TRUE(clock_.awaitSleepers(1)) << "re-opened before " << durationString(wait);
      EXPECT_EQ(api.actions("watch", kPersistentVolumes).size(), opened);
      clock_.advance(1ms);
    }
    ASSERT_TRUE(api.awaitWatches(kPersistentVolumes, 1));
    EXPECT_EQ(logs.count(log::Severity::kWarning,
                         "watch of PersistentVolume made no progress 3 times in a row, backing "
                         "off: " +
                             c.warning),
              1u);
    for (const auto& line : logs.lines()) {
      EXPECT_LT(line.message.size(), kMaxLoggedErrorBytes + 300) << line.message.substr(0, 200);
    }
    EXPECT_EQ(api.actions("list", kPersistentVolumes).size(), 1u) << "the cache stays";
    ctx.cancel();
    ds::testing::joinWithin(t, "the informer's run to return once its context was cancelled");
  }
}

// A watch that always answers 410 lists at once the first time, then backs off, and says so at
// the default verbosity from the third round.
TEST_F(InformerTest, GoneLoopIsVisibleAfterAFewRounds) {
  seedVolumes(1);
  testing::LogCapture logs;
  api_.failNext("watch", kPersistentVolumes,
                makeStatusError(410, "Expired", "too old resource version: 1 (5)"), 1000);
  start(Duration::zero(), lowRandom_);
  ASSERT_TRUE(api_.awaitAction("list", kPersistentVolumes, 2));
  ASSERT_TRUE(clock_.awaitSleepers(1));
  EXPECT_EQ(logs.count(log::Severity::kWarning, "made no progress"), 0u);
  clock_.advance(800ms);
  ASSERT_TRUE(api_.awaitAction("list", kPersistentVolumes, 3));
  ASSERT_TRUE(clock_.awaitSleepers(1));
  EXPECT_EQ(logs.count(log::Severity::kWarning,
                       "watch of PersistentVolume made no progress 3 times in a row, backing off: "
                       "the watch call failed: too old resource version: 1 (5)"),
            1u);
}

TEST_F(InformerTest, ResyncRedeliversEveryCachedObjectEachPeriod) {
  seedVolumes(5);
  start(seconds(15));
  ASSERT_TRUE(awaitSynced());
  ASSERT_TRUE(api_.awaitWatches(kPersistentVolumes, 1));
  ASSERT_TRUE(log_.await(5));
  const size_t calls = api_.actions().size();
  // The dispatcher sleeps until the resync is due.
  ASSERT_TRUE(clock_.awaitSleepers(1));
  clock_.advance(seconds(15) - milliseconds(1));
  ASSERT_TRUE(clock_.awaitSleepers(1));
  EXPECT_EQ(log_.size(), 5u);
  clock_.advance(milliseconds(1));
  ASSERT_TRUE(log_.await(10));
  ASSERT_TRUE(clock_.awaitSleepers(1));
  clock_.advance(seconds(15));
  ASSERT_TRUE(log_.await(15));
  auto seen = log_.all();
  EXPECT_EQ(seen.size(), 15u);
  for (size_t i = 5; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].what, "update");
    EXPECT_EQ(seen[i].old, seen[i].obj);  // old and new are the same cached object
    EXPECT_EQ(seen[i].obj, *informer_->indexer().getByKey(seen[i].key));
  }
  std::set<std::string> keys;
  for (size_t i = 5; i < 10; ++i) keys.insert(seen[i].key);
  EXPECT_EQ(keys.size(), 5u);
  EXPECT_EQ(api_.actions().size(), calls);  // a resync asks the server nothing
}

// Under a steady stream of changes the queue of notifications is never empty when the dispatcher
// looks; the resync still comes on time, right after the changes taken with it.
TEST_F(InformerTest, ResyncComesOnTimeUnderSteadyChurn) {
  seedVolumes(5);
  std::mutex mu;
  std::condition_variable cv;
  int changes = 0;  // guarded by mu: real updates the handler got
  int permits = 0;  // guarded by mu: real updates the handler may finish
  std::set<std::string> resynced;  // guarded by mu
  EventHandlers h;
  h.onUpdate = [&](const ObjectPtr& old, const ObjectPtr& obj) {
    std::unique_lock<std::mutex> lk(mu);
    if (old == obj) {
      resynced.insert(objectKey(*obj));
      return;
    }
    ++changes;
    cv.notify_all();
    // Hold the dispatcher until the test has queued the next change.
    cv.wait_for(lk, seconds(10), [&] { return permits > 0; });
    --permits;
  };
  informer_ = newSharedInformer(api_, kPersistentVolumes, "", seconds(15), clock_);
  informer_->addEventHandler(h);
  thread_ = ds::testing::TestThread([this] { informer_->run(ctx_.ctx); });
  ASSERT_TRUE(awaitSynced());
  ASSERT_TRUE(api_.awaitWatches(kPersistentVolumes, 1));

  // Changes pv-1000 and waits until the informer has cached (and so queued) the change.
  auto change = [&](int n) {
    auto changed = api_.modify<PersistentVolume>("", "pv-1000", [n](PersistentVolume& v) {
      v.status.phase = "Phase" + std::to_string(n);
    });
    ASSERT_TRUE(changed.ok());
    const std::string rv = (*changed)->metadata.resourceVersion;
    ASSERT_TRUE(ds::testing::waitUntil(
        [&] {
          auto cached = informer_->indexer().getByKey("pv-1000");
          return cached.ok() && *cached && (*cached)->metadata.resourceVersion == rv;
        },
        "change " + std::to_string(n) + " to reach the cache"));
  };
  auto awaitChanges = [&](int n) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, seconds(10), [&] { return changes >= n; });
  };

  change(0);
  ASSERT_TRUE(awaitChanges(1));  // the dispatcher is held in the handler
  change(1);
  clock_.advance(seconds(15));  // the resync is due
  for (int round = 2; round <= 4; ++round) {
    {
      std::lock_guard<std::mutex> g(mu);
      ++permits;
      cv.notify_all();
    }
    ASSERT_TRUE(awaitChanges(round));
    change(round);  // queued before the dispatcher looks again
  }
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(resynced, (std::set<std::string>{"pv-1000", "pv-1001", "pv-1002", "pv-1003",
                                               "pv-1004"}));
    permits = 1000;
    cv.notify_all();
  }
  stop();  // the handler uses this test's locals
}

TEST_F(InformerTest, ForbiddenListBacksOffUntilAllowed) {
  seedVolumes(2);
  std::mutex mu;
  std::vector<Time> listTimes;
  api_.prependReactor("list", "persistentvolumes", [&](const testing::ApiAction&) {
    std::lock_guard<std::mutex> g(mu);
    listTimes.push_back(clock_.now());
    return std::optional<Result<ObjectPtr>>();
  });
  api_.failNext("list", kPersistentVolumes,
                makeStatusError(403, "Forbidden",
                                "persistentvolumes is forbidden: User \"system:serviceaccount:ns:sa\" "
                                "cannot list resource \"persistentvolumes\""),
                1000000);
  start();
  // Ten minutes of refusals.
  for (int i = 0; i < 600 * 10; ++i) {
    ASSERT_TRUE(clock_.awaitSleepers(1));
    clock_.advance(milliseconds(100));
  }
  std::vector<Time> times;
  {
    std::lock_guard<std::mutex> g(mu);
    times = listTimes;
  }
  EXPECT_FALSE(informer_->hasSynced());
  // 1, 2, 4, 8, 16 s, then at most 30 s (each ±20%): about 25 lists in ten minutes.
  ASSERT_GE(times.size(), 18u);
  EXPECT_LE(times.size(), 30u);
  const double expected[] = {1, 2, 4, 8, 16, 30, 30, 30};
  for (size_t i = 0; i < std::size(expected); ++i) {
    double gap = std::chrono::duration<double>(times[i + 1] - times[i]).count();
    EXPECT_GE(gap, expected[i] * 0.8 - 0.11) << i;
    EXPECT_LE(gap, expected[i] * 1.2 + 0.11) << i;
  }
  // Allowed again: the next attempt lists and syncs.
  api_.clearReactors();
  for (int i = 0; i < 400 && !informer_->hasSynced(); ++i) {
    if (!clock_.awaitSleepers(1, milliseconds(50))) continue;
    clock_.advance(milliseconds(100));
  }
  ASSERT_TRUE(awaitSynced());
  EXPECT_EQ(log_.size(), 2u);
}

// With every draw at 0 the waits sit at the low end of their spread, 0.8 times the schedule.
TEST_F(InformerTest, RetryWaitsFollowTheScheduleScaledByTheRandomSource) {
  seedVolumes(1);
  std::mutex mu;
  std::vector<MonoTime> listTimes;
  api_.prependReactor("list", "persistentvolumes", [&](const testing::ApiAction&) {
    std::lock_guard<std::mutex> g(mu);
    listTimes.push_back(clock_.monotonicNow());
    return std::optional<Result<ObjectPtr>>();
  });
  api_.failNext("list", kPersistentVolumes,
                makeStatusError(403, "Forbidden", "persistentvolumes is forbidden"), 8);
  start(Duration::zero(), lowRandom_);
  // The eight waits take 96.8 s together, and the informer sleeps through all of them; the ninth
  // list, at their end, succeeds.
  for (int i = 0; i < 968; ++i) {
    ASSERT_TRUE(clock_.awaitSleepers(1)) << i;
    clock_.advance(milliseconds(100));
  }
  ASSERT_TRUE(awaitSynced());
  std::vector<Duration> gaps;
  {
    std::lock_guard<std::mutex> g(mu);
    for (size_t i = 1; i < listTimes.size(); ++i) gaps.push_back(listTimes[i] - listTimes[i - 1]);
  }
  EXPECT_EQ(gaps, (std::vector<Duration>{800ms, 1600ms, 3200ms, 6400ms, 12800ms, 24s, 24s, 24s}));
}

// Each watch asks for a time-out drawn from [5 min, 10 min).
TEST(InformerWatchTimeoutTest, DrawnFromFiveToTenMinutes) {
  struct Case {
    double draw;
    int64_t want;
  };
  for (const Case c : {Case{0.0, 300}, Case{0.5, 450}, Case{0.9999999, 599}}) {
    ds::testing::FakeClock clock;
    testing::FakeApiClient api{clock};
    testing::FakeRandom random({c.draw});
    auto informer = newSharedInformer(api, kPersistentVolumes, "", Duration::zero(), clock, random);
    auto [ctx, cancel] = withCancel(Context::background());
    ds::testing::TestThread t([&, ctx = ctx] { informer->run(ctx); });
    const bool watched = api.awaitWatches(kPersistentVolumes, 1);
    cancel();
    ds::testing::joinWithin(t, "the informer's run to return once its context was cancelled");
    ASSERT_TRUE(watched) << c.draw;
    auto w = api.actions("watch", kPersistentVolumes);
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w[0].listOptions.timeoutSeconds, c.want) << c.draw;
  }
}

TEST_F(InformerTest, ObjectRefusedByAnIndexIsReportedAndNotDelivered) {
  seedVolumes(2);
  testing::LogCapture logs;
  informer_ = newSharedInformer(api_, kPersistentVolumes, "", Duration::zero(), clock_);
  ASSERT_FALSE(informer_->indexer().addIndexer(
      "picky", [](const ObjectPtr& o) -> Result<std::vector<std::string>> {
        if (o->metadata.name == "pv-1001") return newError("no index value for pv-1001");
        return std::vector<std::string>{o->metadata.name};
      }));
  informer_->addEventHandler(log_.handlers());
  thread_ = ds::testing::TestThread([this] { informer_->run(ctx_.ctx); });
  ASSERT_TRUE(awaitSynced());
  EXPECT_EQ(summary(log_.all()),
            (std::vector<std::pair<std::string, std::string>>{{"add", "pv-1000"}}));
  EXPECT_EQ(*informer_->indexer().getByKey("pv-1001"), nullptr);
  EXPECT_TRUE(logs.contains(log::Severity::kError, "cache of PersistentVolume: "));
  EXPECT_TRUE(logs.contains(log::Severity::kError, "no index value for pv-1001"));
}

// The error reporter may wait; the informer reports a refused cache change only after releasing
// its lock, so that its dispatcher (and everything else that needs the lock) goes on meanwhile.
TEST_F(InformerTest, RefusedChangeIsReportedWithoutTheInformersLock) {
  seedVolumes(2);
  // On the report's log line, asks from another thread for something that needs the lock.
  class LockProbe final : public log::LineObserver {
   public:
    explicit LockProbe(SharedInformer& informer) : informer_(informer) { log::addObserver(this); }
    ~LockProbe() override { log::removeObserver(this); }
    void onLine(log::Severity, int, std::string_view message) override {
      if (message.find("cache of PersistentVolume") == std::string_view::npos) return;
      auto probe = std::async(std::launch::async, [this] { informer_.addEventHandler({}); });
      const bool free = probe.wait_for(seconds(5)) == std::future_status::ready;
      std::lock_guard<std::mutex> g(mu_);
      ++reports_;
      if (!free) ++locked_;
      probes_.push_back(std::move(probe));  // a blocked probe finishes once the lock is let go
    }
    std::pair<int, int> reportsAndLocked() const {
      std::lock_guard<std::mutex> g(mu_);
      return {reports_, locked_};
    }

   private:
    SharedInformer& informer_;
    mutable std::mutex mu_;
    int reports_ = 0;  // guarded by mu_
    int locked_ = 0;   // guarded by mu_: reports made while the lock was held
    std::vector<std::future<void>> probes_;  // guarded by mu_
  };
  informer_ = newSharedInformer(api_, kPersistentVolumes, "", Duration::zero(), clock_);
  ASSERT_FALSE(informer_->indexer().addIndexer(
      "picky", [](const ObjectPtr& o) -> Result<std::vector<std::string>> {
        if (o->metadata.name == "pv-1001") return newError("no index value for pv-1001");
        return std::vector<std::string>{o->metadata.name};
      }));
  informer_->addEventHandler(log_.handlers());
  LockProbe probe(*informer_);
  thread_ = ds::testing::TestThread([this] { informer_->run(ctx_.ctx); });
  ASSERT_TRUE(awaitSynced());
  stop();
  EXPECT_EQ(probe.reportsAndLocked(), std::make_pair(1, 0));
}

TEST_F(InformerTest, StopsWhenItsContextEnds) {
  seedVolumes(1);
  start();
  ASSERT_TRUE(awaitSynced());
  ASSERT_TRUE(api_.awaitWatches(kPersistentVolumes, 1));
  stop();
  EXPECT_EQ(api_.openWatches(kPersistentVolumes), 0u);
}

// ---- answers the informer cannot use ---------------------------------------------------------------

// A client whose lists and watches follow a script: list(n) answers the n-th list call (from 0);
// watch(n) gives the events of the n-th watch, after which the stream stays open and silent until
// the context ends. Calls are counted. Thread-safe.
class ScriptedClient final : public ApiClient {
 public:
  using Events = std::vector<Result<std::optional<WatchEvent>>>;
  std::function<Result<ObjectList>(size_t)> onList;
  std::function<Events(size_t)> onWatch;

  size_t lists() const { return lists_.load(); }
  size_t watches() const { return watches_.load(); }

  Result<ObjectList> list(const Context&, const Resource&, std::string_view,
                          const ListOptions&) override {
    return onList(lists_++);
  }
  Result<std::unique_ptr<WatchStream>> watch(const Context& ctx, const Resource&, std::string_view,
                                             const ListOptions&) override {
    return std::unique_ptr<WatchStream>(std::make_unique<Stream>(ctx, onWatch(watches_++)));
  }
  Result<ObjectPtr> create(const Context&, const Resource&, std::string_view, const Object&,
                           const CreateOptions&) override {
    return newError("not scripted");
  }
  Result<ObjectPtr> get(const Context&, const Resource&, std::string_view,
                        std::string_view) override {
    return newError("not scripted");
  }
  Result<ObjectPtr> update(const Context&, const Resource&, std::string_view,
                           const Object&) override {
    return newError("not scripted");
  }
  Error remove(const Context&, const Resource&, std::string_view, std::string_view,
               const DeleteOptions&) override {
    return newError("not scripted");
  }
  Result<ObjectPtr> patch(const Context&, const Resource&, std::string_view, std::string_view,
                          PatchType, const std::string&) override {
    return newError("not scripted");
  }

 private:
  class Stream final : public WatchStream {
   public:
    Stream(Context ctx, Events events) : ctx_(std::move(ctx)), events_(std::move(events)) {}
    Result<std::optional<WatchEvent>> next() override {
      if (next_ < events_.size()) return events_[next_++];
      while (!ctx_.done()) std::this_thread::sleep_for(milliseconds(1));
      return ctx_.err();
    }

   private:
    Context ctx_;
    Events events_;
    size_t next_ = 0;
  };

  std::atomic<size_t> lists_{0};
  std::atomic<size_t> watches_{0};
};

class InformerBadAnswerTest : public ::testing::Test {
 protected:
  ~InformerBadAnswerTest() override {
    ctx_.cancel();
    if (thread_.joinable()) {
      ds::testing::joinWithin(thread_,
                              "the informer's run to return once its context was cancelled");
    }
  }
  void start() {
    informer_ = newSharedInformer(api_, kPersistentVolumes, "", Duration::zero(), clock_);
    thread_ = ds::testing::TestThread([this] { informer_->run(ctx_.ctx); });
  }
  static ObjectList page(std::vector<ObjectPtr> items, std::string cont) {
    ObjectList l;
    l.items = std::move(items);
    l.resourceVersion = "10";
    l.continueToken = std::move(cont);
    l.answerBytes = 1000;
    return l;
  }

  ds::testing::FakeClock clock_;
  ScriptedClient api_;
  testing::LogCapture logs_;
  std::unique_ptr<SharedInformer> informer_;
  ContextAndCancel ctx_ = withCancel(Context::background());
  ds::testing::TestThread thread_;
};

TEST_F(InformerBadAnswerTest, RepeatedContinueTokenIsAnErrorFollowedByBackOff) {
  ObjectPtr pv = VolumeBuilder("pv-1").build();
  api_.onList = [&](size_t) { return page({pv}, "same-token"); };
  api_.onWatch = [](size_t) { return ScriptedClient::Events{}; };
  start();
  ASSERT_TRUE(clock_.awaitSleepers(1));
  // The first page, then the one that repeated the token; then a wait.
  EXPECT_EQ(api_.lists(), 2u);
  EXPECT_TRUE(logs_.contains(log::Severity::kError, "repeated a continue token"));
  EXPECT_FALSE(informer_->hasSynced());
  clock_.advance(seconds(2));
  ASSERT_TRUE(clock_.awaitSleepers(1));
  EXPECT_EQ(api_.lists(), 4u);
}

TEST_F(InformerBadAnswerTest, EndlessPagingStopsAtABoundFollowedByBackOff) {
  const std::vector<ObjectPtr> items(500, VolumeBuilder("pv-1").build());
  api_.onList = [&](size_t n) { return page(items, "token-" + std::to_string(n)); };
  api_.onWatch = [](size_t) { return ScriptedClient::Events{}; };
  start();
  ASSERT_TRUE(clock_.awaitSleepers(1, seconds(60)));
  EXPECT_TRUE(logs_.contains(log::Severity::kError, "more than 500000 objects over all pages"));
  EXPECT_EQ(api_.lists(), 1001u);
  EXPECT_FALSE(informer_->hasSynced());
}

TEST_F(InformerBadAnswerTest, UndecodableWatchEventKeepsTheCacheAndBacksOff) {
  api_.onList = [&](size_t) {
    return page({VolumeBuilder("pv-1").resourceVersion("5").build()}, "");
  };
  api_.onWatch = [&](size_t n) {
    ScriptedClient::Events events;
    if (n == 0) {
      WatchEvent added{WatchEvent::Type::kAdded, VolumeBuilder("pv-2").resourceVersion("11").build(),
                       "11", {}};
      events.emplace_back(std::optional<WatchEvent>(added));
      events.emplace_back(invalidAnswer(newError("watch persistentvolumes: event type is not a string")));
    }
    return events;
  };
  start();
  ASSERT_TRUE(clock_.awaitSleepers(1));
  // Back-off, even though the watch delivered an event first: no second watch yet.
  EXPECT_EQ(api_.watches(), 1u);
  EXPECT_TRUE(logs_.contains(log::Severity::kError, "event type is not a string"));
  std::set<std::string> keys;
  for (const auto& k : informer_->indexer().listKeys()) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"pv-1", "pv-2"}));
  EXPECT_EQ(api_.lists(), 1u);
  clock_.advance(seconds(2));
  (void)ds::testing::waitUntil([&] { return api_.watches() >= 2; }, "the second watch");
  EXPECT_EQ(api_.watches(), 2u);
  EXPECT_EQ(informer_->indexer().listKeys().size(), 2u);
}

}  // namespace
}  // namespace ds::kube
