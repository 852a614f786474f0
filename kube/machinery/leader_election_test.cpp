/*
 * Tests the JSON form of the election record, the rules for an elector's configuration, and whole
 * elections run on real threads against a fake API server. In the elections, each `Candidate` runs
 * one elector whose lock calls pass through its own `TimedClient` to the `FakeApiClient` that the
 * copies share. Time comes from one fake clock, so nothing expires or retries until a test moves
 * it. Tests therefore wait for the electors to be asleep before each advance, and afterwards
 * compare the record on the server, the logged calls, the events and the log lines with what that
 * much time should produce.
 */
#include "kube/machinery/leader_election.h"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/cut_text.h"
#include "base/format.h"
#include "kube/machinery/endpoints_lock.h"
#include "kube/events/event_recorder.h"
#include "testing/fake_clock.h"
#include "testing/builders.h"
#include "testing/fake_api_client.h"
#include "testing/log_capture.h"
#include "testing/log_settings.h"
#include "testing/wait.h"

namespace ds::kube {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

constexpr char kNs[] = "kube-system";
constexpr char kName[] = "example.com-dirsmith";
constexpr char kDesc[] = "kube-system/example.com-dirsmith";

// Wall time from Unix seconds. The cases below tie the numbers to text: 1765713600 is
// 2025-12-14T12:00:00Z.
Time at(int64_t unixSeconds) { return Time(seconds(unixSeconds)); }

// ---- the record ---------------------------------------------------------------------------------

TEST(LeaderElectionRecordTest, EncodesKeysInOrderWithSecondsAndNull) {
  struct Case {
    const char* name;
    LeaderElectionRecord record;
    const char* json;
  };
  // The JSON is compared as exact text, so key order and the lack of spaces count too. The third
  // record is acquired at 12:00:00.999 and must still print 12:00:00Z: fractions are cut off, not
  // rounded up.
  const Case cases[] = {
      {"held",
       {"node-a_6f1c", 15, at(1765713600), at(1765713604), 3},
       R"({"holderIdentity":"node-a_6f1c","leaseDurationSeconds":15,"acquireTime":"2025-12-14T12:00:00Z","renewTime":"2025-12-14T12:00:04Z","leaderTransitions":3})"},
      {"zero times are null",
       {"", 0, Time{}, Time{}, 0},
       R"({"holderIdentity":"","leaseDurationSeconds":0,"acquireTime":null,"renewTime":null,"leaderTransitions":0})"},
      {"sub-second part dropped, identity escaped",
       {"a\"b", 15, at(1765713600) + milliseconds(999), at(1765713601), 1},
       R"({"holderIdentity":"a\"b","leaseDurationSeconds":15,"acquireTime":"2025-12-14T12:00:00Z","renewTime":"2025-12-14T12:00:01Z","leaderTransitions":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeLeaderElectionRecord(c.record), c.json);
  }
}

TEST(LeaderElectionRecordTest, Decodes) {
  struct Case {
    const char* name;
    const char* json;
    std::optional<LeaderElectionRecord> want;  // nullopt: an error
  };
  // The second text also has no leaseDurationSeconds, which must read as 0. The failing texts
  // cover both broken JSON and well-formed JSON whose values have the wrong type or form.
  const Case cases[] = {
      {"full",
       R"({"holderIdentity":"x","leaseDurationSeconds":15,"acquireTime":"2025-12-14T12:00:00Z","renewTime":"2025-12-14T12:00:04Z","leaderTransitions":2})",
       LeaderElectionRecord{"x", 15, at(1765713600), at(1765713604), 2}},
      {"null times, unknown keys ignored",
       R"({"renewTime":null,"holderIdentity":"x","acquireTime":null,"extra":{"a":1},"leaderTransitions":1})",
       LeaderElectionRecord{"x", 0, Time{}, Time{}, 1}},
      {"empty object", "{}", LeaderElectionRecord{}},
      {"not JSON", "{holderIdentity", std::nullopt},
      {"not an object", "[]", std::nullopt},
      {"identity of the wrong type", R"({"holderIdentity":5})", std::nullopt},
      {"bad time", R"({"renewTime":"yesterday"})", std::nullopt},
      {"count of the wrong type", R"({"leaderTransitions":"1"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeLeaderElectionRecord(c.json);
    // Stops this test on a mismatch, so `*got` below is reached only when decoding gave what the
    // case wanted.
    ASSERT_EQ(got.ok(), c.want.has_value()) << got.error().message();
    if (c.want) EXPECT_EQ(*got, *c.want);
  }
}

// ---- configuration ------------------------------------------------------------------------------

TEST(LeaderElectorTest, RefusesConfigurationsThatCannotWork) {
  testing::FakeClock clock;
  testing::FakeApiClient api(clock);
  auto lock = newEndpointsLock(api, kNs, kName, {"me", nullptr});
  ASSERT_TRUE(lock.ok());
  // Builds a new valid configuration for each case, so one case's edit cannot leak into the next.
  // The values satisfy 15 s > 10 s and 10 s > 1.2 * 2 s = 2.4 s.
  auto valid = [&] {
    LeaderElectionConfig c;
    c.lock = *lock;
    c.leaseDuration = seconds(15);
    c.renewDeadline = seconds(10);
    c.retryPeriod = seconds(2);
    c.onStartedLeading = [](const Context&) {};
    c.onStoppedLeading = [] {};
    return c;
  };
  struct Case {
    const char* name;
    std::function<void(LeaderElectionConfig&)> edit;
    const char* error;  // "" for valid
  };
  // Cases that change a duration keep the other rules satisfied where the order of the checks
  // would matter, so that the expected text is the one reported. The pair 2400 ms and 2401 ms
  // shows that the deadline must be strictly above 1.2 retry periods.
  const Case cases[] = {
      {"15/10/2 is valid", [](LeaderElectionConfig&) {}, ""},
      {"lease equal to deadline",
       [](LeaderElectionConfig& c) { c.leaseDuration = seconds(10); },
       "leaseDuration must be greater than renewDeadline"},
      {"deadline equal to 1.2 retry",
       [](LeaderElectionConfig& c) { c.renewDeadline = milliseconds(2400); },
       "renewDeadline must be greater than retryPeriod*JitterFactor"},
      {"deadline just above 1.2 retry",
       [](LeaderElectionConfig& c) { c.renewDeadline = milliseconds(2401); }, ""},
      {"negative lease",
       [](LeaderElectionConfig& c) {
         // With -1, -2 and -3 s both comparisons still hold: -1 > -2, and -2 > 1.2 * -3 = -3.6.
         // What remains wrong is the signs, and of the three the lease must be the one reported.
         c.leaseDuration = seconds(-1);
         c.renewDeadline = seconds(-2);
         c.retryPeriod = seconds(-3);
       },
       "leaseDuration must be greater than zero"},
      {"negative deadline",
       [](LeaderElectionConfig& c) {
         // The lease stays at 15 s and -2 > -3.6 still holds, so the complaint must be about the
         // deadline's sign, ahead of the retry period's.
         c.renewDeadline = seconds(-2);
         c.retryPeriod = seconds(-3);
       },
       "renewDeadline must be greater than zero"},
      {"zero retry", [](LeaderElectionConfig& c) { c.retryPeriod = Duration::zero(); },
       "retryPeriod must be greater than zero"},
      {"no started callback", [](LeaderElectionConfig& c) { c.onStartedLeading = nullptr; },
       "OnStartedLeading callback must not be nil"},
      {"no stopped callback", [](LeaderElectionConfig& c) { c.onStoppedLeading = nullptr; },
       "OnStoppedLeading callback must not be nil"},
      {"no lock", [](LeaderElectionConfig& c) { c.lock = nullptr; }, "Lock must not be nil."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = valid();
    c.edit(cfg);
    auto elector = LeaderElector::create(std::move(cfg), clock);
    if (*c.error == '\0') {
      EXPECT_TRUE(elector.ok()) << elector.error().message();
    } else {
      ASSERT_FALSE(elector.ok());
      EXPECT_EQ(elector.error().message(), c.error);
    }
  }
}

// Empties namespace, name and identity one at a time, after a first build with all three set has
// shown that the rest of the arguments are acceptable.
TEST(EndpointsLockTest, BuildingNeedsNamespaceNameAndIdentity) {
  testing::FakeApiClient api;
  EXPECT_TRUE(newEndpointsLock(api, kNs, kName, {"me", nullptr}).ok());
  EXPECT_FALSE(newEndpointsLock(api, "", kName, {"me", nullptr}).ok());
  EXPECT_FALSE(newEndpointsLock(api, kNs, "", {"me", nullptr}).ok());
  EXPECT_FALSE(newEndpointsLock(api, kNs, kName, {"", nullptr}).ok());
  auto lock = newEndpointsLock(api, kNs, kName, {"me", nullptr});
  EXPECT_EQ((*lock)->describe(), kDesc);
}

// ---- running electors ---------------------------------------------------------------------------

struct RecordedEvent {
  std::string kind, ns, name, uid, type, reason, message;
};

// Keeps events for later inspection. The mutex is needed because electors record from their own
// threads while the test thread reads.
class FakeRecorder final : public EventRecorder {
 public:
  // Copies the strings out of `involved` and the views, so a stored event does not depend on the
  // caller's object once the call has returned.
  void event(const Object& involved, std::string_view type, std::string_view reason,
             std::string message) override {
    std::lock_guard<std::mutex> g(mu_);
    events_.push_back({std::string(involved.kind()), involved.metadata.namespace_,
                       involved.metadata.name, involved.metadata.uid, std::string(type),
                       std::string(reason), std::move(message)});
  }
  // Returns a copy, so a test can walk the events without holding the lock while an elector may
  // still add more.
  std::vector<RecordedEvent> events() const {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<RecordedEvent> events_;
};

// Forwards to the shared fake server; records when each lock call was made and can play an
// elector cut off from the server.
class TimedClient final : public ApiClient {
 public:
  // `at` is the clock's wall reading, so the difference of two calls is a true interval only in
  // tests that do not step the wall clock between them.
  struct Call {
    Time at;
    std::string verb;
    bool ok;
    std::string annotation;  // get: the lock annotation seen
  };
  TimedClient(ApiClient& inner, Clock& clock) : inner_(inner), clock_(clock) {}

  // Atomic because the test thread flips it while the elector's thread reads it. It is looked at
  // when a create, get or update begins, so a call already passed on still completes; the other
  // verbs ignore it and are not logged.
  std::atomic<bool> unreachable{false};

  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  // Filters a copy taken by the other overload, which has released `mu_` by then; locking again
  // here around that call would deadlock.
  std::vector<Call> calls(std::string_view verb, bool ok) const {
    std::vector<Call> out;
    for (auto& c : calls()) {
      if (c.verb == verb && c.ok == ok) out.push_back(c);
    }
    return out;
  }

  Result<ObjectPtr> create(const Context& ctx, const Resource& res, std::string_view ns,
                           const Object& obj, const CreateOptions& opts) override {
    // The inner call is an argument, so it finishes before `record` stamps the time and takes
    // `mu_`. Two consequences hold for get and update as well: the log shows when a call ended,
    // and no lock is held while the server, or a test's reactor in it, is working.
    return record("create", unreachable ? cutOff() : inner_.create(ctx, res, ns, obj, opts));
  }
  Result<ObjectPtr> get(const Context& ctx, const Resource& res, std::string_view ns,
                        std::string_view name) override {
    return record("get", unreachable ? cutOff() : inner_.get(ctx, res, ns, name));
  }
  Result<ObjectPtr> update(const Context& ctx, const Resource& res, std::string_view ns,
                           const Object& obj) override {
    return record("update", unreachable ? cutOff() : inner_.update(ctx, res, ns, obj));
  }
  Error remove(const Context& ctx, const Resource& res, std::string_view ns,
               std::string_view name, const DeleteOptions& opts) override {
    return inner_.remove(ctx, res, ns, name, opts);
  }
  Result<ObjectPtr> patch(const Context& ctx, const Resource& res, std::string_view ns,
                          std::string_view name, PatchType type, const std::string& body) override {
    return inner_.patch(ctx, res, ns, name, type, body);
  }
  Result<ObjectList> list(const Context& ctx, const Resource& res, std::string_view ns,
                          const ListOptions& opts) override {
    return inner_.list(ctx, res, ns, opts);
  }
  Result<std::unique_ptr<WatchStream>> watch(const Context& ctx, const Resource& res,
                                             std::string_view ns,
                                             const ListOptions& opts) override {
    return inner_.watch(ctx, res, ns, opts);
  }

 private:
  // The deadline test expects this exact text at the end of the elector's log line.
  static Result<ObjectPtr> cutOff() {
    return newError("dial tcp: connect: connection refused");
  }
  Result<ObjectPtr> record(const char* verb, Result<ObjectPtr> r) {
    Call c{clock_.now(), verb, r.ok(), {}};
    // Takes the annotation from whatever object a successful call returned, so creates and updates
    // carry it as well as gets. It stays empty after a failure or when the object has no such
    // annotation.
    if (r.ok() && *r) {
      auto it = (*r)->metadata.annotations.find(kLeaderAnnotation);
      if (it != (*r)->metadata.annotations.end()) c.annotation = it->second;
    }
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back(std::move(c));
    return r;
  }

  ApiClient& inner_;
  Clock& clock_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

// One copy of the program taking part in the election.
class Candidate {
 public:
  // Each candidate wraps the shared server in a client of its own, so one copy can be cut off or
  // have its calls counted without affecting the others.
  Candidate(std::string id, testing::FakeApiClient& server, ds::testing::FakeClock& clock,
            FakeRecorder& recorder)
      : id(std::move(id)), client(server, clock) {
    // Uses `this->id` because the parameter of the same name has already been moved from.
    auto lock = newEndpointsLock(client, kNs, kName, {this->id, &recorder});
    EXPECT_TRUE(lock.ok());
    LeaderElectionConfig c;
    c.lock = *lock;
    c.leaseDuration = seconds(15);
    c.renewDeadline = seconds(10);
    c.retryPeriod = seconds(2);
    c.onStartedLeading = [this](const Context& leaderCtx) {
      {
        // Released before the wait below; holding it until leadership ended would block
        // `awaitLeading` and then the stopped callback, which take the same mutex.
        std::lock_guard<std::mutex> g(mu_);
        leading_ = true;
        leaderCtxSeen_ = leaderCtx;
        cv_.notify_all();
      }
      // Hold on until leadership ends, as the controller's run function does.
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
      // The callback refers to `m`, `cv` and `done`, so `reg` is declared after them and destroyed
      // before them.
      auto reg = leaderCtx.onDone([&] {
        std::lock_guard<std::mutex> g(m);
        done = true;
        cv.notify_all();
      });
      std::unique_lock<std::mutex> lk(m);
      // The predicate covers a context cancelled before the wait begins: `done` is already true
      // then, and no notification is needed.
      cv.wait(lk, [&] { return done; });
    };
    // Samples the leader context at this very moment, since a look later could find it cancelled
    // anyway and would prove nothing about the order. A candidate stopped before it ever led has
    // no context stored and reports false.
    c.onStoppedLeading = [this] {
      std::lock_guard<std::mutex> g(mu_);
      stopped_ = true;
      leaderCtxDoneAtStop_ = leaderCtxSeen_ ? leaderCtxSeen_->done() : false;
      cv_.notify_all();
    };
    auto e = LeaderElector::create(std::move(c), clock);
    EXPECT_TRUE(e.ok()) << e.error().message();
    elector = std::move(*e);
  }

  // Joins the thread before any member is destroyed, because `run` and the callbacks use them. A
  // test that has already called `stop` comes through here again without harm, as the thread is no
  // longer joinable.
  ~Candidate() { stop(); }

  void start() {
    // Start a candidate once: `run` may be called a single time per elector.
    thread_ = ds::testing::TestThread([this] { elector->run(ctx_.ctx); });
  }
  void stop() {
    // Cancelling has to come before the join, since a healthy leader would otherwise go on
    // renewing and `run` would not return.
    ctx_.cancel();
    if (thread_.joinable()) {
      ds::testing::joinWithin(
          thread_, "the elector of " + id + " to return from run() once its context was cancelled");
    }
  }
  bool awaitLeading() {
    std::unique_lock<std::mutex> lk(mu_);
    // The limit is 10 s of real time, not of the fake clock; it turns a hung elector into a false
    // result instead of a test that never ends. `awaitStopped` works the same way.
    return cv_.wait_for(lk, seconds(10), [&] { return leading_; });
  }
  bool awaitStopped() {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, seconds(10), [&] { return stopped_; });
  }
  bool stopped() const {
    std::lock_guard<std::mutex> g(mu_);
    return stopped_;
  }
  // Whether the leader context was already cancelled when onStoppedLeading ran.
  bool leaderCtxDoneAtStop() const {
    std::lock_guard<std::mutex> g(mu_);
    return leaderCtxDoneAtStop_;
  }
  // Tells whether leadership ever started. The flag is never set back, so after a loss it stays
  // true; use `elector->isLeader()` for what the last observed record says.
  bool leading() const {
    std::lock_guard<std::mutex> g(mu_);
    return leading_;
  }

  const std::string id;
  // Declared before `elector`, so it is destroyed after it and outlives the lock that calls
  // through it.
  TimedClient client;
  std::unique_ptr<LeaderElector> elector;

 private:
  ContextAndCancel ctx_ = withCancel(Context::background());
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool leading_ = false;
  bool stopped_ = false;
  bool leaderCtxDoneAtStop_ = false;
  std::optional<Context> leaderCtxSeen_;
  ds::testing::TestThread thread_;
};

// Candidates are locals of the test bodies, so their threads are joined before the server, clock
// and recorder held here are destroyed.
class ElectionTest : public ::testing::Test {
 protected:
  // Reads the server's object directly, so that looking at the record adds nothing to a
  // candidate's call log. A missing object or annotation gives an empty record, which then fails
  // the caller's comparison rather than crashing it.
  LeaderElectionRecord record() {
    auto obj = api_.find(kEndpoints, kNs, kName);
    if (!obj) return {};
    auto it = obj->metadata.annotations.find(kLeaderAnnotation);
    if (it == obj->metadata.annotations.end()) return {};
    auto r = decodeLeaderElectionRecord(it->second);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : LeaderElectionRecord{};
  }
  // Moves time forward in steps, letting every elector go back to sleep after each.
  void advanceBy(Duration total, size_t sleepers, Duration step = milliseconds(100)) {
    // `sleepers` is the number of electors still running. Moving time before one of them has gone
    // to sleep would let it set its timer from the later time and shift its schedule. A total that
    // is not a multiple of `step` is overshot by less than one step.
    for (Duration done{}; done < total; done += step) {
      // A failed assertion here leaves just this helper; the calling test goes on.
      ASSERT_TRUE(clock_.awaitSleepers(sleepers));
      clock_.advance(step);
    }
    ASSERT_TRUE(clock_.awaitSleepers(sleepers));
  }

  // The tests look for lines logged at verbosity 4 and 5, which need this level to be turned on.
  ds::testing::VerbosityGuard verbosity_{5};
  testing::LogCapture logs_;
  ds::testing::FakeClock clock_;
  // Must follow `clock_`, which it is built from.
  testing::FakeApiClient api_{clock_};
  FakeRecorder recorder_;
};

TEST_F(ElectionTest, FirstCandidateCreatesTheLockAndRenewsIt) {
  Candidate a("node-a_1", api_, clock_, recorder_);
  const Time t0 = clock_.now();
  a.start();
  ASSERT_TRUE(a.awaitLeading());
  // One sleeper means the elector has finished its work at time zero and is waiting for its next
  // tick, so the record and logs can be read without a race.
  ASSERT_TRUE(clock_.awaitSleepers(1));
  EXPECT_TRUE(a.elector->isLeader());
  auto r = record();
  EXPECT_EQ(r, (LeaderElectionRecord{"node-a_1", 15, at(1765713600), at(1765713600), 0}));
  // No fake time has passed: the first attempt is made at once, not after a retry period.
  EXPECT_EQ(clock_.now(), t0);

  EXPECT_TRUE(logs_.contains(log::Severity::kInfo,
                             "attempting to acquire leader lease kube-system/example.com-dirsmith..."));
  EXPECT_TRUE(logs_.contains(log::Severity::kInfo,
                             "successfully acquired lease kube-system/example.com-dirsmith"));
  auto events = recorder_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "Endpoints");
  EXPECT_EQ(events[0].ns, kNs);
  EXPECT_EQ(events[0].name, kName);
  EXPECT_FALSE(events[0].uid.empty());  // the object as the server returned it
  EXPECT_EQ(events[0].type, "Normal");
  EXPECT_EQ(events[0].reason, "LeaderElection");
  EXPECT_EQ(events[0].message, "node-a_1 became leader");

  // Renewals every 2 s keep the acquire time and the transition count.
  advanceBy(seconds(7), 1);
  r = record();
  // At 7 s the ticks at 2, 4 and 6 s have passed and the one at 8 s has not, so the renew time is
  // 1765713600 + 6.
  EXPECT_EQ(r.renewTime, at(1765713606));
  EXPECT_EQ(r.acquireTime, at(1765713600));
  EXPECT_EQ(r.leaderTransitions, 0);
  auto updates = a.client.calls("update", true);
  ASSERT_GE(updates.size(), 3u);
  for (size_t i = 1; i < updates.size(); ++i) {
    // The gaps must be exactly 2 s: jitter applies to a standby's attempts, not to renewals.
    EXPECT_EQ(updates[i].at - updates[i - 1].at, seconds(2));
  }
  EXPECT_GE(logs_.count(log::Severity::kInfo, "successfully renewed lease " + std::string(kDesc)),
            3u);
  EXPECT_TRUE(logs_.containsVerbose(5, "successfully renewed lease " + std::string(kDesc)));
  a.stop();
  EXPECT_TRUE(a.stopped());
}

TEST_F(ElectionTest, StandbyRetriesWithJitterAndTakesOverOnlyAfterTheLeaseRanOut) {
  Candidate a("node-a_1", api_, clock_, recorder_);
  Candidate b("node-b_2", api_, clock_, recorder_);
  a.start();
  ASSERT_TRUE(a.awaitLeading());
  ASSERT_TRUE(clock_.awaitSleepers(1));
  b.start();
  ASSERT_TRUE(clock_.awaitSleepers(2));

  // A minute of A leading: B keeps knocking every 2 to 4.4 s and never gets in.
  advanceBy(seconds(60), 2);
  EXPECT_FALSE(b.leading());
  EXPECT_FALSE(b.elector->isLeader());
  auto tries = b.client.calls("get", true);
  // A first try at once and then gaps of at most 4.4 s give at least 1 + 13 = 14 tries in 60 s, as
  // 13 * 4.4 = 57.2. Gaps of at least 2 s give at most 1 + 30 = 31.
  ASSERT_GE(tries.size(), 14u);
  ASSERT_LE(tries.size(), 31u);
  Duration shortest = Duration::max(), longest = Duration::zero();
  for (size_t i = 1; i < tries.size(); ++i) {
    Duration gap = tries[i].at - tries[i - 1].at;
    shortest = std::min(shortest, gap);
    longest = std::max(longest, gap);
  }
  EXPECT_GE(shortest, seconds(2));
  // The longest wait is the retry period plus 1.2 times itself: 2 + 2.4 = 4.4 s.
  EXPECT_LE(longest, milliseconds(4400));
  EXPECT_GT(longest - shortest, milliseconds(200));  // the waits are jittered
  EXPECT_TRUE(logs_.containsVerbose(4, "lock is held by node-a_1 and has not yet expired"));
  EXPECT_TRUE(logs_.containsVerbose(4, "failed to acquire lease " + std::string(kDesc)));
  EXPECT_TRUE(b.client.calls("update", true).empty());

  // A dies without releasing the lock.
  const Time lastRenewal = a.client.calls("update", true).back().at;
  a.stop();
  // A's thread has ended, so from here B is the one sleeper to wait for.
  ASSERT_TRUE(clock_.awaitSleepers(1));
  // Long enough for the slowest takeover: up to 4.4 s until B sees the last renewal, 15 s of
  // lease, and up to 4.4 s until its next try make 23.8 s.
  advanceBy(seconds(25), 1);
  ASSERT_TRUE(b.awaitLeading());
  auto takeovers = b.client.calls("update", true);
  ASSERT_FALSE(takeovers.empty());
  // B had no successful update before A stopped, as checked above, so its first one is the
  // takeover.
  const Time takeover = takeovers.front().at;
  // B saw the record change for the last time at its first try after A's last renewal.
  Time seenChange{};
  std::string lastText;
  // Rebuilds B's view from its call log: each get whose text differs from the one before restarts
  // the lease wait. The scan ends at the takeover, whose own write would otherwise count as a
  // change.
  for (auto& c : b.client.calls()) {
    if (c.verb == "update") break;
    if (c.annotation != lastText) seenChange = c.at;
    lastText = c.annotation;
  }
  EXPECT_GE(seenChange, lastRenewal);
  EXPECT_LE(seenChange, lastRenewal + milliseconds(4400));
  Duration waited = takeover - seenChange;
  EXPECT_GE(waited, seconds(15));
  // The lease may run out just after a try, so the takeover can come up to one jittered wait
  // later: 15 + 4.4 = 19.4 s.
  EXPECT_LT(waited, milliseconds(19400));

  auto r = record();
  EXPECT_EQ(r.holderIdentity, "node-b_2");
  EXPECT_EQ(r.leaderTransitions, 1);
  // The record holds whole seconds, so the fraction is removed from the call's time first; a
  // takeover at 20.3 s past the minute is stored as 20 s.
  EXPECT_EQ(r.acquireTime, takeover - takeover.time_since_epoch() % seconds(1));
  auto events = recorder_.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().message, "node-b_2 became leader");
}

TEST_F(ElectionTest, LockWithoutRecordIsTakenAtOnceAsATransition) {
  // The object exists but carries no annotation, so the elector must update it, not create it. Its
  // empty record names another holder than node-a_1, which makes taking it a transition from 0 to
  // 1. The clock is not advanced, so any lease wait would make `awaitLeading` fail.
  Endpoints bare;
  bare.metadata.namespace_ = kNs;
  bare.metadata.name = kName;
  api_.seed(bare);
  Candidate a("node-a_1", api_, clock_, recorder_);
  a.start();
  ASSERT_TRUE(a.awaitLeading());
  auto r = record();
  EXPECT_EQ(r.holderIdentity, "node-a_1");
  EXPECT_EQ(r.leaderTransitions, 1);
  EXPECT_TRUE(a.client.calls("create", true).empty());
}

TEST_F(ElectionTest, TransitionCountFromTheServerSaturates) {
  struct Case {
    // Taking the lock adds one, and adding to INT64_MAX would be signed overflow, so the count
    // stays there. A negative count is treated as 0 before the addition, so -5 gives 1, not -4.
    int64_t stored, want;
  } cases[] = {{INT64_MAX, INT64_MAX}, {INT64_MAX - 1, INT64_MAX}, {-5, 1}, {41, 42}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // A server per case, so that one case's record is not found by the next. The empty holder in
    // the seeded record lets the candidate take the lock without waiting.
    testing::FakeApiClient api(clock_);
    Endpoints lock;
    lock.metadata.namespace_ = kNs;
    lock.metadata.name = kName;
    lock.metadata.annotations.emplace(
        kLeaderAnnotation, format(R"({"holderIdentity":"","leaderTransitions":%d})", c.stored));
    lock.metadata.hasAnnotations = true;
    api.seed(lock);
    Candidate a("node-a_1", api, clock_, recorder_);
    a.start();
    ASSERT_TRUE(a.awaitLeading());
    auto obj = api.find(kEndpoints, kNs, kName);
    ASSERT_TRUE(obj);
    auto r = decodeLeaderElectionRecord(obj->metadata.annotations.find(kLeaderAnnotation)->second);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->leaderTransitions, c.want);
    a.stop();
  }
}

TEST_F(ElectionTest, ARecordThatIsNotJsonIsQuotedCut) {
  Endpoints lock;
  lock.metadata.namespace_ = kNs;
  lock.metadata.name = kName;
  // Far longer than the part that may be quoted, so the log line must be cut and state the full
  // size of 100000 bytes.
  lock.metadata.annotations.emplace(kLeaderAnnotation, std::string(100'000, 'x'));
  lock.metadata.hasAnnotations = true;
  api_.seed(lock);
  Candidate a("node-a_1", api_, clock_, recorder_);
  a.start();
  ASSERT_TRUE(clock_.awaitSleepers(1));
  const std::string head = "error retrieving resource lock " + std::string(kDesc) +
                           ": leader election record is not a JSON object: \"" +
                           std::string(kMaxServerTextBytes, 'x') +
                           "... [cut, 100000 bytes in all]\"";
  // Checks each matching line in full and counts them, since a loop that matched nothing would
  // otherwise pass.
  size_t seen = 0;
  for (const auto& line : logs_.lines()) {
    if (line.message.find("not a JSON object") == std::string::npos) continue;
    ++seen;
    EXPECT_EQ(line.message, head);
  }
  EXPECT_GE(seen, 1u);
  a.stop();
}

TEST_F(ElectionTest, LeaderThatCannotRenewForTheDeadlineStopsLeading) {
  Candidate a("node-a_1", api_, clock_, recorder_);
  a.start();
  ASSERT_TRUE(a.awaitLeading());
  ASSERT_TRUE(clock_.awaitSleepers(1));
  advanceBy(seconds(3), 1);  // one good renewal more, then mid-way to the next one
  const Time lastGood = a.client.calls("update", true).back().at;
  a.client.unreachable = true;
  // The next renewal starts 2 s after the last good one and tries at each 2-s tick.
  const Time renewalStart = lastGood + seconds(2);
  // With the acquire at 0 s, the last good renewal is at 2 s and the failing one starts at 4 s, so
  // its deadline is 14 s. The test is at 3 s and moves 10.9 s, to 13.9 s, one step before the
  // deadline.
  advanceBy(renewalStart + seconds(10) - milliseconds(100) - clock_.now(), 1);
  EXPECT_FALSE(a.stopped());
  EXPECT_TRUE(a.elector->isLeader());
  // Advances the clock directly: leadership ends at this step and the elector returns, so
  // `advanceBy` would wait for a sleeper that does not come back.
  clock_.advance(milliseconds(100));
  ASSERT_TRUE(a.awaitStopped());
  EXPECT_TRUE(a.leaderCtxDoneAtStop());

  std::vector<Duration> attempts;
  // An attempt begins with a get and goes no further when that fails, so failed gets count the
  // attempts.
  for (auto& c : a.client.calls("get", false)) {
    if (c.at > lastGood) attempts.push_back(c.at - renewalStart);
  }
  // The tick at 10 s coincides with the deadline and makes no sixth attempt.
  EXPECT_EQ(attempts, (std::vector<Duration>{seconds(0), seconds(2), seconds(4), seconds(6),
                                             seconds(8)}));
  EXPECT_EQ(logs_.count(log::Severity::kError,
                        "error retrieving resource lock kube-system/example.com-dirsmith: "
                        "dial tcp: connect: connection refused"),
            5u);
  EXPECT_TRUE(logs_.contains(log::Severity::kInfo,
                             "failed to renew lease kube-system/example.com-dirsmith: timed out "
                             "waiting for the condition"));
  auto events = recorder_.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].message, "node-a_1 stopped leading");
  EXPECT_EQ(events[1].reason, "LeaderElection");
  // The lock is left as it was: not released.
  EXPECT_EQ(record().holderIdentity, "node-a_1");
}

// A wall clock that jumps (an NTP correction, a resumed VM) moves no interval of the election.
TEST_F(ElectionTest, StandbyWhoseWallClockJumpsDoesNotTakeALiveLeadersLock) {
  Candidate a("node-a_1", api_, clock_, recorder_);
  Candidate b("node-b_2", api_, clock_, recorder_);
  a.start();
  ASSERT_TRUE(a.awaitLeading());
  ASSERT_TRUE(clock_.awaitSleepers(1));
  b.start();
  ASSERT_TRUE(clock_.awaitSleepers(2));
  advanceBy(milliseconds(10100), 2);  // A renewed at 10 s
  // A is cut off for 9 s, within its renew deadline; the record stands still meanwhile. B sees
  // it (it retries at least every 4.4 s), its wall clock jumps an hour, and it sees it again.
  a.client.unreachable = true;
  // Longer than B's longest wait of 4.4 s, so B is sure to read the unchanged record on each side
  // of the jump. Measured by wall time, the hour between the two readings would far exceed the 15
  // s lease.
  advanceBy(milliseconds(4500), 2);
  clock_.stepWallClock(std::chrono::hours(1));
  advanceBy(milliseconds(4500), 2);
  EXPECT_FALSE(b.leading());
  EXPECT_TRUE(b.client.calls("update", true).empty());
  // A's failing renewal began at 12 s and may go on until 22 s. The server is back at 19.1 s, so
  // the try at 20 s succeeds in time.
  a.client.unreachable = false;
  advanceBy(seconds(30), 2);
  EXPECT_FALSE(a.stopped());
  EXPECT_TRUE(a.elector->isLeader());
  EXPECT_FALSE(b.leading());
  auto r = record();
  EXPECT_EQ(r.holderIdentity, "node-a_1");
  EXPECT_EQ(r.leaderTransitions, 0);
}

// Hours by which the wall clock steps in the middle of a renewal.
class LeaderWallStepTest : public ElectionTest, public ::testing::WithParamInterface<int> {};

TEST_P(LeaderWallStepTest, LeaderKeepsLeadingWhenItsWallClockSteps) {
  const Duration step = std::chrono::hours(GetParam());
  Candidate a("node-a_1", api_, clock_, recorder_);
  a.start();
  ASSERT_TRUE(a.awaitLeading());
  advanceBy(seconds(3), 1);
  // The next renewal's write is refused once, and the wall clock steps while it is under way; the
  // renewal tries again at its next tick.
  std::atomic<bool> stepped{false};
  // A reactor that returns a result answers the call itself; nullopt passes it on to the server's
  // usual handling.
  api_.prependReactor("update", "endpoints",
                      [&](const testing::ApiAction&) -> std::optional<Result<ObjectPtr>> {
                        // `exchange` returns the old value, so just the first update steps the
                        // clock and is refused, and later ones go through.
                        if (stepped.exchange(true)) return std::nullopt;
                        clock_.stepWallClock(step);
                        return Result<ObjectPtr>(makeStatusError(409, "Conflict",
                                                                 "the object has been modified"));
                      });
  // Well past the 10 s renew deadline, so a renewal that did not recover after the step would have
  // ended leadership by now.
  advanceBy(seconds(30), 1);
  EXPECT_TRUE(stepped);
  EXPECT_FALSE(a.stopped());
  EXPECT_TRUE(a.elector->isLeader());
  // The record carries wall time as the clock now reads it.
  auto r = record();
  EXPECT_EQ(r.holderIdentity, "node-a_1");
  EXPECT_GE(clock_.now() - r.renewTime, Duration::zero());
  // Renewals come every 2 s and storing whole seconds drops less than one more, so the age stays
  // under 3 s. A time written before the step would be about an hour off.
  EXPECT_LT(clock_.now() - r.renewTime, seconds(3));
}

// The two directions would break wall-clock timing differently: a step forward would use up the
// renew deadline at once, and a step back would stretch it by an hour.
INSTANTIATE_TEST_SUITE_P(StepHours, LeaderWallStepTest, ::testing::Values(1, -1));

TEST_F(ElectionTest, CreateAndUpdateFailuresAreLoggedAndRetried) {
  api_.failNext("create", kEndpoints, makeStatusError(500, "InternalError", "etcd is down"));
  Candidate a("node-a_1", api_, clock_, recorder_);
  a.start();
  ASSERT_TRUE(clock_.awaitSleepers(1));
  EXPECT_TRUE(logs_.contains(log::Severity::kError,
                             "error initially creating leader election record: etcd is down"));
  EXPECT_FALSE(a.leading());
  // 4.4 s is the longest jittered wait, so the second attempt has surely been made by then.
  advanceBy(milliseconds(4400), 1);
  ASSERT_TRUE(a.awaitLeading());

  // Another writer changed the object between our read and our write.
  ASSERT_TRUE(clock_.awaitSleepers(1));
  api_.failNext("update", kEndpoints,
                makeStatusError(409, "Conflict", "the object has been modified"));
  const Time conflictFrom = clock_.now();
  // One whole retry period, so a renewal tick falls within it and meets the refused update.
  advanceBy(seconds(2), 1);
  EXPECT_TRUE(logs_.contains(log::Severity::kError,
                             "Failed to update lock: the object has been modified"));
  // The renewal tries again at its next tick and succeeds.
  advanceBy(seconds(2), 1);
  auto updates = a.client.calls("update", true);
  ASSERT_FALSE(updates.empty());
  // A successful update later than `conflictFrom` shows that the renewal recovered, rather than
  // that an earlier one was counted.
  EXPECT_GT(updates.back().at, conflictFrom);
  EXPECT_TRUE(a.elector->isLeader());
  EXPECT_FALSE(a.stopped());
}

}  // namespace
}  // namespace ds::kube
