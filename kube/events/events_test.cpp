/*
 * Drives events from a recorder through the broadcaster into a fake API client and checks the
 * requests, the stored objects, the counters and the log lines that result. Recording returns
 * before anything is written, so the tests wait on the handled counter before they look at
 * requests, and on the logged counter before they look at the log consumer's lines. Time is a fake
 * clock that the tests advance by hand, which makes names, timestamps, retry pauses, the
 * aggregation window and bucket refills exact. The later tests call the formatting, key and patch
 * functions directly and exercise the fake recorder.
 */
#include "kube/events/events.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "kube/objects/errors.h"
#include "kube/objects/resource.h"
#include "testing/builders.h"
#include "testing/fake_api_client.h"
#include "testing/fake_clock.h"
#include "testing/fake_random.h"
#include "testing/fake_event_recorder.h"
#include "testing/log_capture.h"
#include "testing/log_settings.h"
#include "testing/wait.h"

namespace ds::kube {
namespace {

using log::Severity;
using testing::ClaimBuilder;

constexpr std::string_view kComponent = "example.com/dirsmith_host-1_1234";

// Rebuilds the suffix of an event's name: the recording time in nanoseconds since the epoch, in
// lowercase hex without padding. Tests can predict a full name from it because the clock stands
// still between advances.
std::string hexNanos(Time t) {
  return format("%x", static_cast<uint64_t>(
                          std::chrono::duration_cast<std::chrono::nanoseconds>(
                              t.time_since_epoch())
                              .count()));
}

// gtest builds a new fixture for each test, so the counters, the correlator's caches and the fake
// server's contents start empty, and the totals passed to awaitHandled start from zero.
class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // Replaces both the broadcaster and the recorder, since a recorder of a destroyed broadcaster
  // drops what it is given. The new broadcaster is built before the assignment destroys the old
  // one, so a test that must not have two at once resets broadcaster_ first.
  void start(bool paused = false) {
    EventBroadcaster::Options o;
    o.random = &random_;
    o.startPaused = paused;
    broadcaster_ = std::make_unique<EventBroadcaster>(api_, clock_, o);
    recorder_ = broadcaster_->newRecorder(std::string(kComponent));
  }

  // Waits until the cluster consumer has finished with `n` events in all.
  void awaitHandled(uint64_t n) {
    // The count is cumulative and includes throttled and abandoned events. A timeout fails the
    // test but leaves just this helper, so the lines after the call in the test still run.
    ASSERT_TRUE(testing::waitUntil([&] { return broadcaster_->stats().handled >= n; },
                                 "the cluster consumer to handle the events"))
        << "handled " << broadcaster_->stats().handled << " of " << n;
  }

  // Reads the events as the fake server holds them, with patches applied, whereas api_.actions()
  // gives the requests that were sent. A repeat therefore shows up as one stored event but two
  // actions.
  std::vector<std::shared_ptr<const Event>> stored(std::string_view ns = {}) {
    std::vector<std::shared_ptr<const Event>> out;
    for (const auto& o : api_.objects(kEvents, ns)) out.push_back(as<Event>(o));
    return out;
  }

  testing::LogCapture capture_;
  testing::FakeClock clock_;
  // Scales the first retry pause: 0.3 of 10 s gives the 3 s that the retry test expects.
  testing::FakeRandom random_{{0.3}};
  testing::FakeApiClient api_{clock_};
  std::shared_ptr<PersistentVolumeClaim> claim_ =
      ClaimBuilder("team-a", "data").uid("uid-1").resourceVersion("7").build();
  // Declared after the log capture, clock, random source and client, so it is destroyed before
  // them: its tasks use them until the destructor has joined them.
  std::unique_ptr<EventBroadcaster> broadcaster_;
  std::shared_ptr<EventRecorder> recorder_;
};

TEST_F(EventsTest, FirstEventIsCreatedAsTabledAndLogged) {
  const Time t0 = clock_.now();
  recorder_->event(*claim_, kEventTypeNormal, "Provisioning",
                   "External provisioner is provisioning volume for claim \"team-a/data\"");
  awaitHandled(1);
  auto creates = api_.actions("create", kEvents);
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].namespace_, "team-a");
  auto e = as<Event>(creates[0].object);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->metadata.name, "data." + hexNanos(t0));
  EXPECT_EQ(e->metadata.namespace_, "team-a");
  EXPECT_TRUE(e->metadata.annotations.empty());
  EXPECT_EQ(e->involvedObject.kind, "PersistentVolumeClaim");
  EXPECT_EQ(e->involvedObject.apiVersion, "v1");
  EXPECT_EQ(e->involvedObject.namespace_, "team-a");
  EXPECT_EQ(e->involvedObject.name, "data");
  EXPECT_EQ(e->involvedObject.uid, "uid-1");
  EXPECT_EQ(e->involvedObject.resourceVersion, "7");
  EXPECT_EQ(e->involvedObject.fieldPath, "");
  EXPECT_EQ(e->type, "Normal");
  EXPECT_EQ(e->reason, "Provisioning");
  EXPECT_EQ(e->source.component, kComponent);
  EXPECT_EQ(e->source.host, "");
  EXPECT_EQ(e->firstTimestamp, "2025-12-14T12:00:00Z");
  EXPECT_EQ(e->lastTimestamp, "2025-12-14T12:00:00Z");
  EXPECT_EQ(e->count, 1);

  // The log consumer has its own queue and task, so a handled event need not be logged yet. This
  // needs a wait of its own before the line is looked up.
  ASSERT_TRUE(testing::waitUntil([&] { return broadcaster_->stats().logged == 1; }, "the event to be logged"));
  EXPECT_TRUE(capture_.contains(
      Severity::kInfo,
      "Event(v1.ObjectReference{Kind:\"PersistentVolumeClaim\", Namespace:\"team-a\", "
      "Name:\"data\", UID:\"uid-1\", APIVersion:\"v1\", ResourceVersion:\"7\", FieldPath:\"\"}): "
      "type: 'Normal' reason: 'Provisioning' External provisioner is provisioning volume for "
      "claim \"team-a/data\""));
}

// The same claim, type, reason and message give the same event key, so the second occurrence
// becomes a patch of the first event instead of a new object.
TEST_F(EventsTest, RepeatAMinuteLaterPatchesCountTwo) {
  recorder_->event(*claim_, kEventTypeWarning, "ProvisioningFailed", "boom");
  awaitHandled(1);
  auto first = stored("team-a");
  ASSERT_EQ(first.size(), 1u);
  const std::string name = first[0]->metadata.name;

  clock_.advance(std::chrono::minutes(1));
  recorder_->event(*claim_, kEventTypeWarning, "ProvisioningFailed", "boom");
  awaitHandled(2);
  auto patches = api_.actions("patch", kEvents);
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].name, name);
  EXPECT_EQ(patches[0].namespace_, "team-a");
  EXPECT_EQ(patches[0].patchType, PatchType::kStrategicMerge);
  // The message is sent although it has not changed, while the name and firstTimestamp stay out of
  // the body. Both sides are parsed so that key order does not matter.
  EXPECT_EQ(nlohmann::json::parse(patches[0].patchBody),
            nlohmann::json::parse(
                R"({"count":2,"lastTimestamp":"2025-12-14T12:01:00Z","message":"boom"})"));
  auto now = stored("team-a");
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0]->metadata.name, name);
  EXPECT_EQ(now[0]->count, 2);
  EXPECT_EQ(now[0]->firstTimestamp, "2025-12-14T12:00:00Z");
  EXPECT_EQ(now[0]->lastTimestamp, "2025-12-14T12:01:00Z");
  EXPECT_EQ(api_.actions("create", kEvents).size(), 1u);
}

// Messages 1 to 9 are written as they are, the tenth reaches the threshold and creates the
// combined event, and the eleventh patches it: 10 creates and 1 patch. The whole run takes 110 s
// and 11 tokens, well inside the 600 s window and the burst of 25. Each event is awaited before
// the clock moves, so that it is correlated at the time it was recorded.
TEST_F(EventsTest, TenDifferentMessagesGiveTheCombinedEvent) {
  for (int i = 1; i <= 11; ++i) {
    recorder_->event(*claim_, kEventTypeWarning, "ProvisioningFailed", format("failure %d", i));
    awaitHandled(i);
    clock_.advance(std::chrono::seconds(10));
  }
  auto creates = api_.actions("create", kEvents);
  ASSERT_EQ(creates.size(), 10u);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(as<Event>(creates[i].object)->message, format("failure %d", i + 1));
  }
  auto combined = as<Event>(creates[9].object);
  EXPECT_EQ(combined->message, "(combined from similar events): failure 10");
  EXPECT_EQ(combined->count, 1);
  // The clock has moved 110 s since the start and message 10 was recorded at 90 s, hence 20 s back
  // from now.
  EXPECT_EQ(combined->metadata.name, "data." + hexNanos(clock_.now() - std::chrono::seconds(20)))
      << "named after the time of combining";
  EXPECT_EQ(combined->reason, "ProvisioningFailed");
  EXPECT_EQ(combined->involvedObject.uid, "uid-1");
  // The eleventh different message patches the combined event.
  auto patches = api_.actions("patch", kEvents);
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].name, combined->metadata.name);
  auto body = nlohmann::json::parse(patches[0].patchBody);
  EXPECT_EQ(body["count"], 2);
  EXPECT_EQ(body["message"], "(combined from similar events): failure 11");
}

// Covers both sides of the window's edge. After 601 s of silence the nine earlier messages are
// forgotten and the tenth is written unchanged; after exactly 600 s they still count and the tenth
// is combined. The second half uses another claim because the first one's set already holds a
// message from the new window.
TEST_F(EventsTest, SilenceOverTheWindowResetsAggregation) {
  for (int i = 1; i <= 9; ++i) {
    recorder_->event(*claim_, kEventTypeWarning, "ProvisioningFailed", format("failure %d", i));
  }
  awaitHandled(9);
  clock_.advance(std::chrono::seconds(601));
  recorder_->event(*claim_, kEventTypeWarning, "ProvisioningFailed", "failure 10");
  awaitHandled(10);
  auto creates = api_.actions("create", kEvents);
  ASSERT_EQ(creates.size(), 10u);
  EXPECT_EQ(as<Event>(creates[9].object)->message, "failure 10");

  // Exactly at the window's end the set is still kept: one more new message combines.
  auto other = ClaimBuilder("team-a", "logs").uid("uid-2").build();
  for (int i = 1; i <= 9; ++i) {
    recorder_->event(*other, kEventTypeWarning, "ProvisioningFailed", format("failure %d", i));
  }
  awaitHandled(19);
  clock_.advance(std::chrono::seconds(600));
  recorder_->event(*other, kEventTypeWarning, "ProvisioningFailed", "failure 10");
  awaitHandled(20);
  creates = api_.actions("create", kEvents);
  ASSERT_EQ(creates.size(), 20u);
  EXPECT_EQ(as<Event>(creates[19].object)->message,
            "(combined from similar events): failure 10");
}

// The burst lets events 0 to 24 through. The 60 s of the loop are too short to earn back a token
// (one per 300 s), so events 25 to 29 are throttled. Alternating the reason gives two event keys
// but one spam key, which shows that the bucket belongs to the object.
TEST_F(EventsTest, ThirtyEventsAboutOneClaimWriteTwentyFive) {
  for (int i = 0; i < 30; ++i) {
    // Whatever the reason: one bucket per object.
    recorder_->event(*claim_, kEventTypeWarning, i % 2 ? "ProvisioningFailed" : "Provisioning",
                     "again");
    awaitHandled(i + 1);
    clock_.advance(std::chrono::seconds(2));
  }
  EXPECT_EQ(api_.actions("create", kEvents).size() + api_.actions("patch", kEvents).size(), 25u);
  EXPECT_EQ(broadcaster_->stats().throttled, 5u);
  ASSERT_TRUE(
      testing::waitUntil([&] { return broadcaster_->stats().logged == 30; }, "30 events logged"));
  // Throttling happens in the cluster consumer, so the log still gets a line for each of the 30
  // events.
  EXPECT_EQ(capture_.count(Severity::kInfo, "Event(v1.ObjectReference{"), 30u);

  // A token comes back after 300 s; the dropped occurrences still counted.
  clock_.advance(std::chrono::seconds(300));
  // By now 360 s have passed since the first event, enough for one token but not two: this event
  // is written and the next one is throttled. Its count is 16 because the correlator counts an
  // occurrence before the spam filter decides about it. Of the 15 earlier ones, numbers 25, 27 and
  // 29 were counted but not written.
  recorder_->event(*claim_, kEventTypeWarning, "ProvisioningFailed", "again");
  awaitHandled(31);
  auto patches = api_.actions("patch", kEvents);
  EXPECT_EQ(nlohmann::json::parse(patches.back().patchBody)["count"], 16)
      << "15 ProvisioningFailed before, 3 of them dropped by the filter";
  recorder_->event(*claim_, kEventTypeWarning, "ProvisioningFailed", "again");
  awaitHandled(32);
  EXPECT_EQ(broadcaster_->stats().throttled, 6u);
}

// The correlator's three caches each hold 4096 keys and evict the least recently used. Each
// scenario below records about two tracked objects P and Q first, then events about 4094 other
// objects (one new key in every cache each), so that each cache holds exactly 4096 keys with P and
// Q the oldest. A probe of P must find its entry (and makes it the newest); one more key then
// evicts Q, whose probe must find nothing.
class EventCacheTest : public EventsTest {
 protected:
  // The cache size of 4096 less the keys of P and Q. It has to change along with kEventCacheSize,
  // or the one extra key no longer evicts exactly Q.
  static constexpr int kOthersToFill = 4094;

  // One event about a tracked object; a millisecond apart, so each new event gets a name of its
  // own (names end in the recording time).
  void record(const PersistentVolumeClaim& c, const std::string& reason, const std::string& msg) {
    clock_.advance(std::chrono::milliseconds(1));
    recorder_->event(c, kEventTypeWarning, reason, msg);
    awaitHandled(++handled_);
  }
  // Events about `n` objects never seen before, paced so that no queue overflows.
  void recordOthers(int n) {
    // others_ keeps growing across calls, so no object name comes back and each event adds a new
    // key to all three caches. Waiting whenever the total reaches a multiple of 500 keeps the
    // backlog at 500 or less, below the queue length of 1000. An overflow would lose an event,
    // leaving the caches short of a key and the handled count short of its target.
    for (int i = 0; i < n; ++i) {
      recorder_->event(*ClaimBuilder("fill", format("other-%d", others_++)).build(),
                       kEventTypeNormal, "Fill", "m");
      if (++handled_ % 500 == 0) awaitHandled(handled_);
    }
    awaitHandled(handled_);
  }
  std::vector<std::shared_ptr<const Event>> eventsOf(const std::string& claim) {
    std::vector<std::shared_ptr<const Event>> out;
    for (const auto& e : stored("team-a")) {
      if (e->involvedObject.name == claim) out.push_back(e);
    }
    return out;
  }

  std::shared_ptr<PersistentVolumeClaim> p_ = ClaimBuilder("team-a", "p").uid("uid-p").build();
  std::shared_ptr<PersistentVolumeClaim> q_ = ClaimBuilder("team-a", "q").uid("uid-q").build();
  uint64_t handled_ = 0;
  int others_ = 0;
};

// Probing P does two jobs: it proves that the entry survived 4096 keys, and it makes P the newest,
// so that the one extra key pushes out Q. Without that probe the extra key would evict P instead.
TEST_F(EventCacheTest, ObservationsOfTheLast4096Keys) {
  record(*p_, "R", "x");
  record(*q_, "R", "y");
  recordOthers(kOthersToFill);
  record(*p_, "R", "x");  // still observed: a patch to count 2
  ASSERT_EQ(eventsOf("p").size(), 1u);
  EXPECT_EQ(eventsOf("p")[0]->count, 2);
  recordOthers(1);
  record(*q_, "R", "y");  // forgotten: a new event with count 1
  auto q = eventsOf("q");
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0]->count, 1);
  EXPECT_EQ(q[1]->count, 1);
  // The single patch is P's. A second one would mean that Q's observation had survived.
  EXPECT_EQ(api_.actions("patch", kEvents).size(), 1u);
}

// The nine messages of a claim share one aggregate key, so P and Q take up two keys in the
// aggregation cache however many messages they send. The clock moves by just 20 ms in all, so a
// forgotten set can be due to eviction but not to the 600 s window.
TEST_F(EventCacheTest, AggregationsOfTheLast4096Keys) {
  for (int i = 1; i <= 9; ++i) record(*p_, "R", format("m%d", i));
  for (int i = 1; i <= 9; ++i) record(*q_, "R", format("m%d", i));
  recordOthers(kOthersToFill);
  record(*p_, "R", "m10");  // the tenth distinct message: combined
  auto last = as<Event>(api_.actions("create", kEvents).back().object);
  EXPECT_EQ(last->involvedObject.name, "p");
  EXPECT_EQ(last->message, std::string(kEventCombinedPrefix) + "m10");
  recordOthers(1);
  record(*q_, "R", "m10");  // the earlier nine are forgotten: written as it is
  last = as<Event>(api_.actions("create", kEvents).back().object);
  EXPECT_EQ(last->involvedObject.name, "q");
  EXPECT_EQ(last->message, "m10");
}

// Each claim sends 26 events: 25 use up the burst and the last is throttled, which gives the 2
// below. A millisecond per event refills next to nothing, so P's probe is throttled as well. Q
// gets through because an evicted bucket starts again with the full burst.
TEST_F(EventCacheTest, SpamBucketsOfTheLast4096Objects) {
  for (int i = 0; i < 26; ++i) record(*p_, "R", "x");
  for (int i = 0; i < 26; ++i) record(*q_, "R", "x");
  ASSERT_EQ(broadcaster_->stats().throttled, 2u);  // both buckets are empty
  recordOthers(kOthersToFill);
  record(*p_, "R", "x");  // its empty bucket is still there
  EXPECT_EQ(broadcaster_->stats().throttled, 3u);
  recordOthers(1);
  // Taken after the filler events, so that the difference below is Q's probe alone.
  const uint64_t written = broadcaster_->stats().written;
  record(*q_, "R", "x");  // a new, full bucket
  EXPECT_EQ(broadcaster_->stats().throttled, 3u);
  EXPECT_EQ(broadcaster_->stats().written, written + 1);
}

// A volume has no namespace, but an event has to be stored in one. The event itself goes to
// "default", while its reference keeps the volume's empty namespace.
TEST_F(EventsTest, ClusterScopedObjectGoesToDefault) {
  auto pv = testing::VolumeBuilder("pvc-uid-1").build();
  recorder_->event(*pv, kEventTypeWarning, "VolumeFailedDelete", "cannot delete");
  awaitHandled(1);
  auto creates = api_.actions("create", kEvents);
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].namespace_, "default");
  auto e = as<Event>(creates[0].object);
  EXPECT_EQ(e->metadata.namespace_, "default");
  EXPECT_EQ(e->involvedObject.kind, "PersistentVolume");
  EXPECT_EQ(e->involvedObject.namespace_, "");
  EXPECT_EQ(stored("default").size(), 1u);
}

// Twelve tries have eleven pauses between them: 3 s and then ten of 10 s, 103 s from the first try
// to the last. The error carries no API status, which marks it as a transport failure and so makes
// it worth retrying.
TEST_F(EventsTest, UnreachableServerGivesTwelveTriesWithTheRightPauses) {
  std::mutex mu;
  std::vector<Time> tries;
  // Runs on the cluster consumer's task, so `tries` needs the mutex. Returning nullopt passes the
  // call on to the fake client's normal handling, which is why the thirteenth create, for the
  // later event, succeeds.
  api_.prependReactor("create", "events", [&](const testing::ApiAction&)
                          -> std::optional<Result<ObjectPtr>> {
    std::lock_guard<std::mutex> g(mu);
    tries.push_back(clock_.now());
    if (tries.size() > 12) return std::nullopt;
    return Result<ObjectPtr>(newError("dial tcp 10.0.0.1:443: connect: connection refused"));
  });
  const Time t0 = clock_.now();
  recorder_->event(*claim_, kEventTypeWarning, "ProvisioningFailed", "boom");
  const std::vector<Duration> pauses = {
      std::chrono::seconds(3),  // 0.3 of the first pause of up to 10 s
      10s, 10s, 10s, 10s, 10s, 10s, 10s, 10s, 10s, 10s};
  ASSERT_TRUE(api_.awaitAction("create", kEvents, 1));
  for (size_t i = 0; i < pauses.size(); ++i) {
    // The consumer must already be asleep before the clock moves; otherwise its pause would start
    // from the advanced time and end too late. Stopping 1 ms short and finding it still waiting
    // proves that the pause is not shorter than expected, and the last millisecond proves that it
    // is not longer.
    ASSERT_TRUE(clock_.awaitWaiters(1));
    clock_.advance(pauses[i] - std::chrono::milliseconds(1));
    ASSERT_TRUE(clock_.awaitWaiters(1));
    clock_.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(api_.awaitAction("create", kEvents, i + 2));
  }
  awaitHandled(1);
  {
    std::lock_guard<std::mutex> g(mu);
    ASSERT_EQ(tries.size(), 12u);
    Time expect = t0;
    EXPECT_EQ(tries[0], expect);
    for (size_t i = 0; i < pauses.size(); ++i) {
      expect += pauses[i];
      EXPECT_EQ(tries[i + 1], expect) << "try " << i + 2;
    }
  }
  // The twelfth failure logs this line too, although no pause follows it; the separate line about
  // the retry limit comes after it.
  EXPECT_EQ(capture_.count(Severity::kError,
                           "(may retry after sleeping)"),
            12u);
  const std::string head =
      "&v1.Event{ObjectMeta:v1.ObjectMeta{Name:\"data." + hexNanos(t0) + "\", Namespace:\"team-a\"";
  const std::string tail = "Reason:\"ProvisioningFailed\", Message:\"boom\"";
  EXPECT_TRUE(capture_.contains(Severity::kError, "Unable to write event: '" + head));
  EXPECT_TRUE(capture_.contains(
      Severity::kError,
      "Type:\"Warning\"}': 'dial tcp 10.0.0.1:443: connect: connection refused'(may "
      "retry after sleeping)"));
  EXPECT_TRUE(capture_.contains(Severity::kError, "Unable to write event '" + head));
  EXPECT_TRUE(capture_.contains(Severity::kError, "Type:\"Warning\"}' (retry limit exceeded!)"));
  EXPECT_EQ(capture_.count(Severity::kError, tail), 13u);  // 12 tries and the final line
  // An event that was given up counts as handled but not as written.
  EXPECT_EQ(broadcaster_->stats().written, 0u);

  // The server is back: later events are written normally.
  recorder_->event(*ClaimBuilder("team-a", "other").build(), kEventTypeNormal, "Provisioning", "x");
  awaitHandled(2);
  EXPECT_EQ(broadcaster_->stats().written, 1u);
  EXPECT_EQ(stored("team-a").size(), 1u);
}

// The server has lost the event, but the correlator still holds its name, count and first
// timestamp. The failed patch is therefore followed by a create that carries on from them: same
// name, count 2, original firstTimestamp.
TEST_F(EventsTest, PatchAnswered404RecreatesUnderTheStoredName) {
  recorder_->event(*claim_, kEventTypeWarning, "ProvisioningFailed", "boom");
  awaitHandled(1);
  const std::string name = stored("team-a").at(0)->metadata.name;
  ASSERT_FALSE(api_.forceDelete(kEvents, "team-a", name));  // expired on the server

  clock_.advance(std::chrono::minutes(2));
  recorder_->event(*claim_, kEventTypeWarning, "ProvisioningFailed", "boom");
  awaitHandled(2);
  EXPECT_EQ(api_.actions("patch", kEvents).size(), 1u);
  auto creates = api_.actions("create", kEvents);
  ASSERT_EQ(creates.size(), 2u);
  auto again = as<Event>(creates[1].object);
  EXPECT_EQ(again->metadata.name, name);
  EXPECT_EQ(again->count, 2);
  // The stored event's version has to be cleared, because an API server refuses a create that sets
  // resourceVersion.
  EXPECT_EQ(again->metadata.resourceVersion, "");
  EXPECT_EQ(again->firstTimestamp, "2025-12-14T12:00:00Z");
  EXPECT_EQ(again->lastTimestamp, "2025-12-14T12:02:00Z");
  EXPECT_FALSE(capture_.contains(Severity::kError, "Server rejected"));

  // The re-created event is patched by the next repeat.
  recorder_->event(*claim_, kEventTypeWarning, "ProvisioningFailed", "boom");
  awaitHandled(3);
  EXPECT_EQ(stored("team-a").at(0)->count, 3);
}

// An error with an API status means that the server answered, so the event is finished after one
// try, even for a 500. AlreadyExists is not worth an error line and appears just at verbosity 5,
// which is why its case expects nothing at the default level.
TEST_F(EventsTest, ErrorStatusesAreNotRetried) {
  struct Case {
    Error err;
    Severity severity;
    bool logged;
  } cases[] = {
      {makeStatusError(409, "AlreadyExists", "events \"x\" already exists"), Severity::kInfo,
       false},
      {makeStatusError(403, "Forbidden", "events is forbidden"), Severity::kError, true},
      {makeStatusError(500, "InternalError", "etcd is down"), Severity::kError, true},
  };
  uint64_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.message());
    api_.clearActions();
    capture_.clear();
    api_.failNext("create", kEvents, c.err);
    // A claim of its own for each case keeps the event a create; a repeat about the same claim
    // could go out as a patch and miss the prepared failure.
    recorder_->event(*ClaimBuilder("team-a", format("c%d", n)).build(), kEventTypeNormal, "R",
                     "m");
    awaitHandled(++n);
    EXPECT_EQ(api_.actions("create", kEvents).size(), 1u);
    EXPECT_EQ(capture_.contains(c.severity, "': '" + c.err.message() + "' (will not retry!)"),
              c.logged);
    EXPECT_FALSE(capture_.contains("may retry"));
  }
  // At verbosity 5 the AlreadyExists rejection is logged as an info line.
  ds::testing::VerbosityGuard v(5);
  capture_.clear();
  api_.failNext("create", kEvents, cases[0].err);
  recorder_->event(*ClaimBuilder("team-a", "v5").build(), kEventTypeNormal, "R", "m");
  awaitHandled(++n);
  EXPECT_TRUE(capture_.containsVerbose(
      5, "Server rejected event '&v1.Event{ObjectMeta:v1.ObjectMeta{Name:\"v5."));
}

// The byte 0xff cannot occur in valid UTF-8, so encoding the event as JSON fails before any
// request is made. The event still counts as handled, and the log line can still name it because
// the text form needs no JSON.
TEST_F(EventsTest, UnencodableEventIsNotSent) {
  recorder_->event(*claim_, kEventTypeNormal, "Provisioning", std::string("bad \xff byte"));
  awaitHandled(1);
  EXPECT_TRUE(api_.actions("create", kEvents).empty());
  EXPECT_TRUE(capture_.contains(
      Severity::kError,
      "Unable to construct event '&v1.Event{ObjectMeta:v1.ObjectMeta{Name:\"data."));
  EXPECT_TRUE(capture_.contains(Severity::kError, "(will not retry!)"));
}

// Both rejections happen inside the recording call, so their lines can be checked without waiting.
// The empty kind and API version are what make building the reference fail.
TEST_F(EventsTest, InvalidTypeOrReferenceIsDroppedWithALine) {
  class Nameless final : public Object {
   public:
    std::string_view kind() const override { return ""; }
    std::string_view apiVersion() const override { return ""; }
    std::shared_ptr<Object> clone() const override { return std::make_shared<Nameless>(*this); }
  } nameless;
  nameless.metadata.name = "n";
  recorder_->event(*claim_, "Info", "R", "m");
  recorder_->event(nameless, kEventTypeNormal, "R", "m");
  EXPECT_TRUE(capture_.contains(Severity::kError, "Unsupported event type: 'Info'"));
  EXPECT_TRUE(capture_.contains(
      Severity::kError, "Could not construct reference to: '"));
  EXPECT_TRUE(capture_.contains(Severity::kError,
                                "'. Will not report event: 'Normal' 'R' 'm'"));
  recorder_->event(*claim_, kEventTypeNormal, "R", "kept");
  // Waiting for one handled event is enough: neither rejected event was queued, so "kept" is the
  // first to arrive.
  awaitHandled(1);
  ASSERT_EQ(api_.actions("create", kEvents).size(), 1u);
  EXPECT_EQ(as<Event>(api_.actions("create", kEvents)[0].object)->message, "kept");
}

TEST_F(EventsTest, MoreThanAThousandQueuedEventsAreDropped) {
  // Destroys the running broadcaster before the paused one is built, so that nothing takes events
  // off the new queue while it fills.
  broadcaster_.reset();
  start(/*paused=*/true);
  for (int i = 0; i < 1003; ++i) {
    recorder_->event(*ClaimBuilder("team-a", format("claim-%d", i)).build(), kEventTypeNormal,
                     "Provisioning", format("event %d", i));
  }
  // The queue takes events 0 to 999 and refuses 1000 to 1002. No wait is needed because the
  // recording call itself counts and logs the drop. The prefix "claim-100" in the next check
  // covers claim-1000, claim-1001 and claim-1002.
  EXPECT_EQ(broadcaster_->stats().dropped, 3u);
  EXPECT_EQ(capture_.count(Severity::kError,
                           "unable to record event: too many queued events, dropped event "
                           "&v1.Event{ObjectMeta:v1.ObjectMeta{Name:\"claim-100"),
            3u);
  // Each dropped event can be told from the others by the line.
  for (int i = 1000; i < 1003; ++i) {
    EXPECT_TRUE(capture_.contains(Severity::kError, format("Message:\"event %d\"", i))) << i;
  }
  broadcaster_->resume();
  awaitHandled(1000);
  ASSERT_TRUE(testing::waitUntil([&] { return broadcaster_->stats().logged == 1000; },
                                 "1000 events logged"));
  // Each event is about a different claim and so draws on its own spam bucket; none of the
  // thousand is throttled.
  EXPECT_EQ(broadcaster_->stats().written, 1000u);
  EXPECT_TRUE(capture_.contains(Severity::kInfo, "reason: 'Provisioning' event 999"));
  EXPECT_FALSE(capture_.contains(Severity::kInfo, "reason: 'Provisioning' event 1000"));
  // The clock has not moved since recording, so the current time gives the very name the dropped
  // event would have had.
  EXPECT_EQ(api_.find(kEvents, "team-a", "claim-1000." + hexNanos(clock_.now())), nullptr);
}

// Once a waiter shows up, the consumer is asleep in its first retry pause. Nothing advances the
// clock after that, so reset() can return only if the destructor interrupts the pause; otherwise
// joining the task would hang the test.
TEST_F(EventsTest, DestroyingWhileRetryingStopsPromptly) {
  api_.failNext("create", kEvents, newError("connection refused"), 100);
  recorder_->event(*claim_, kEventTypeWarning, "ProvisioningFailed", "boom");
  ASSERT_TRUE(clock_.awaitWaiters(1));
  broadcaster_.reset();
  // Recorders may outlive the broadcaster; they then drop events.
  recorder_->event(*claim_, kEventTypeWarning, "ProvisioningFailed", "late");
}

TEST(EventFormat, DetailedFormsNameTheTypeAndTheFields) {
  Event e;
  e.metadata.name = "data.1881132a066f4d15";
  e.metadata.namespace_ = "team-a";
  e.metadata.resourceVersion = "12";
  // Fields in order: kind, namespace, name, uid, apiVersion, resourceVersion, fieldPath. The
  // expected texts below print them in the same order.
  e.involvedObject = {"PersistentVolumeClaim", "team-a", "data", "uid-1", "v1", "7", ""};
  e.reason = "ProvisioningFailed";
  e.message = "say \"hi\"";
  e.source.component = "dirsmith.io/hostpath_h_1";
  e.firstTimestamp = "2025-12-14T12:00:00Z";
  e.lastTimestamp = "2025-12-14T12:01:00Z";
  e.count = 2;
  e.type = "Warning";
  EXPECT_EQ(format("%#v", e),
            "&v1.Event{ObjectMeta:v1.ObjectMeta{Name:\"data.1881132a066f4d15\", "
            "Namespace:\"team-a\", ResourceVersion:\"12\"}, "
            "InvolvedObject:v1.ObjectReference{Kind:\"PersistentVolumeClaim\", "
            "Namespace:\"team-a\", Name:\"data\", UID:\"uid-1\", APIVersion:\"v1\", "
            "ResourceVersion:\"7\", FieldPath:\"\"}, Reason:\"ProvisioningFailed\", "
            "Message:\"say \\\"hi\\\"\", "
            "Source:v1.EventSource{Component:\"dirsmith.io/hostpath_h_1\", Host:\"\"}, "
            "FirstTimestamp:\"2025-12-14T12:00:00Z\", LastTimestamp:\"2025-12-14T12:01:00Z\", "
            "Count:2, Type:\"Warning\"}");
  EXPECT_EQ(format("%+v", e),
            "&{ObjectMeta:{Name:data.1881132a066f4d15 Namespace:team-a ResourceVersion:12} "
            "InvolvedObject:{Kind:PersistentVolumeClaim Namespace:team-a Name:data UID:uid-1 "
            "APIVersion:v1 ResourceVersion:7 FieldPath:} Reason:ProvisioningFailed "
            "Message:say \"hi\" Source:{Component:dirsmith.io/hostpath_h_1 Host:} "
            "FirstTimestamp:2025-12-14T12:00:00Z LastTimestamp:2025-12-14T12:01:00Z Count:2 "
            "Type:Warning}");
  // Plain %v must give the same text whether the argument is typed as an Event or as its Object
  // base.
  EXPECT_EQ(format("%v", e), format("%v", static_cast<const Object&>(e)));
}

// Each field has a distinct value, so the keys show what is left out. The event key has everything
// except resourceVersion, so repeats still merge after the object has changed. The aggregate key
// also drops fieldPath and message, which lets different messages gather. The spam key drops type
// and reason as well, leaving one bucket per source and object.
TEST(Keys, FieldsJoinedWithoutSeparator) {
  Event e;
  e.source.component = "c";
  e.source.host = "h";
  e.involvedObject = {"K", "ns", "n", "u", "v1", "rv", "fp"};
  e.type = "Normal";
  e.reason = "R";
  e.message = "m";
  EXPECT_EQ(eventKey(e), "chKnsnfpuv1NormalRm");
  EXPECT_EQ(aggregateKey(e), "chKnsnuv1NormalR");
  EXPECT_EQ(spamKey(e), "chKnsnuv1");
}

TEST(TwoWayMergePatch, ChangedAddedAndRemovedFields) {
  auto j = [](const char* s) { return nlohmann::json::parse(s); };
  struct Case {
    const char* original;
    const char* modified;
    const char* patch;
  } cases[] = {
      {R"({"a":1,"b":"x"})", R"({"a":2,"b":"x"})", R"({"a":2})"},
      {R"({"a":1})", R"({"a":1,"c":3})", R"({"c":3})"},
      {R"({"a":1,"d":4})", R"({"a":1})", R"({"d":null})"},
      {R"({"m":{"x":1,"y":2}})", R"({"m":{"x":1,"y":3}})", R"({"m":{"y":3}})"},
      {R"({"a":1})", R"({"a":1})", R"({})"},
  };
  for (const Case& c : cases) {
    auto p = twoWayMergePatch(j(c.original), j(c.modified));
    ASSERT_TRUE(p.ok());
    // Compares parsed values, so neither key order nor spacing in the patch text matters. Equal
    // inputs give an empty object, not an empty string.
    EXPECT_EQ(j(p->c_str()), j(c.patch)) << c.original << " -> " << c.modified;
  }
  EXPECT_FALSE(twoWayMergePatch(j("{}"), nlohmann::json{{"s", std::string("\xff")}}).ok());
}

TEST(FakeEventRecorder, RecordsAndAnswersQueries) {
  testing::FakeEventRecorder r;
  auto claim = ClaimBuilder("team-a", "data").build();
  // Recording from a second thread checks that awaitCount wakes for an event that arrives while
  // the caller is waiting, or finds it if it came first.
  std::thread t([&] {
    r.eventf(*claim, kEventTypeWarning, "ProvisioningFailed", "failed: %v", newError("boom"));
  });
  ASSERT_TRUE(r.awaitCount("ProvisioningFailed", 1));
  t.join();  // its one event is already recorded: all that is left is to return
  r.event(*testing::VolumeBuilder("pv-1").build(), kEventTypeWarning, "VolumeFailedDelete", "x");
  EXPECT_TRUE(r.contains("Warning", "ProvisioningFailed", "failed: boom"));
  // Leaving out the message matches on type and reason alone, so this fails on the type.
  EXPECT_FALSE(r.contains("Normal", "ProvisioningFailed"));
  EXPECT_EQ(r.count("VolumeFailedDelete"), 1u);
  auto all = r.events();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].kind, "PersistentVolumeClaim");
  EXPECT_EQ(all[0].namespace_, "team-a");
  EXPECT_EQ(all[1].kind, "PersistentVolume");
  EXPECT_EQ(format("%v", all[1]), "Warning VolumeFailedDelete PersistentVolume pv-1: x");
  r.clear();
  EXPECT_TRUE(r.events().empty());
}

}  // namespace
}  // namespace ds::kube
