// The leader elector and the lock record's JSON form. See leader_election.h.
//
// Threads: run() acquires and renews on the caller's thread; onStartedLeading runs on a task the
// elector starts and joins. The observed record is shared with isLeader()/observedRecord() callers
// and guarded by mu_, which is never held across an API call.
#include "kube/machinery/leader_election.h"

#include <algorithm>
#include <cstdint>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/backoff.h"
#include "base/cut_text.h"
#include "base/format.h"
#include "kube/objects/errors.h"
#include "kube/objects/objects.h"
#include "logging/crash.h"
#include "logging/log.h"

namespace ds::kube {
namespace {

// A default Time{} stands for "not set" and is written as a bare null, which readTime() turns back
// into Time{}, so an unset time survives a round trip.
void appendTime(std::string& out, Time t) {
  if (t == Time{}) {
    out += "null";
    return;
  }
  out += '"';
  out += formatTime(t);
  out += '"';
}

// An absent key and a null both give Time{}; a value of another type or a string that does not
// parse fails the whole decode.
Result<Time> readTime(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Time{};
  if (!it->is_string()) return errorf("leader election record: %s is not a string", key);
  ASSIGN_OR_RETURN(auto t, parseTime(it->get_ref<const std::string&>()));
  return Time(t);
}

// Absent or null counts as 0. A number written with a fraction, such as 15.0, is a float to the
// JSON library and is refused.
Result<int64_t> readInt(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return int64_t{0};
  if (!it->is_number_integer()) return errorf("leader election record: %s is not an integer", key);
  return it->get<int64_t>();
}

}  // namespace

// The text is built by hand because its exact bytes matter: tryAcquireOrRenew() keeps it in
// observedRaw_ and compares it with what the lock returns. A default nlohmann object would sort
// the keys alphabetically.
std::string encodeLeaderElectionRecord(const LeaderElectionRecord& r) {
  std::string out = "{\"holderIdentity\":";
  out += nlohmann::json(r.holderIdentity).dump();
  out += ",\"leaseDurationSeconds\":";
  out += std::to_string(r.leaseDurationSeconds);
  out += ",\"acquireTime\":";
  appendTime(out, r.acquireTime);
  out += ",\"renewTime\":";
  appendTime(out, r.renewTime);
  out += ",\"leaderTransitions\":";
  out += std::to_string(r.leaderTransitions);
  out += '}';
  return out;
}

// With exceptions off, bad JSON comes back as a discarded value and becomes an error here. Unknown
// keys are ignored.
Result<LeaderElectionRecord> decodeLeaderElectionRecord(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) {
    return errorf("leader election record is not a JSON object: %q", cutServerText(text));
  }
  LeaderElectionRecord r;
  if (auto it = j.find("holderIdentity"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return newError("leader election record: holderIdentity is not a string");
    r.holderIdentity = it->get<std::string>();
  }
  ASSIGN_OR_RETURN(r.leaseDurationSeconds, readInt(j, "leaseDurationSeconds"));
  ASSIGN_OR_RETURN(r.acquireTime, readTime(j, "acquireTime"));
  ASSIGN_OR_RETURN(r.renewTime, readTime(j, "renewTime"));
  ASSIGN_OR_RETURN(r.leaderTransitions, readInt(j, "leaderTransitions"));
  return r;
}

Result<std::unique_ptr<LeaderElector>> LeaderElector::create(LeaderElectionConfig config,
                                                             Clock& clock, Random& random) {
  if (config.leaseDuration <= config.renewDeadline) {
    return newError("leaseDuration must be greater than renewDeadline");
  }
  // The product is computed in floating-point nanoseconds and then truncated, so this relies on
  // Duration counting nanoseconds.
  auto jittered = std::chrono::duration_cast<Duration>(
      std::chrono::duration<double, std::nano>(kJitterFactor * config.retryPeriod.count()));
  if (config.renewDeadline <= jittered) {
    return newError("renewDeadline must be greater than retryPeriod*JitterFactor");
  }
  // The positivity checks follow the comparisons, so a lease and a deadline both of zero are
  // reported as leaseDuration not exceeding renewDeadline.
  if (config.leaseDuration <= Duration::zero()) {
    return newError("leaseDuration must be greater than zero");
  }
  if (config.renewDeadline <= Duration::zero()) {
    return newError("renewDeadline must be greater than zero");
  }
  if (config.retryPeriod <= Duration::zero()) {
    return newError("retryPeriod must be greater than zero");
  }
  if (!config.onStartedLeading) return newError("OnStartedLeading callback must not be nil");
  if (!config.onStoppedLeading) return newError("OnStoppedLeading callback must not be nil");
  // The constructor calls describe() on the lock, so a null one has to be turned away before it
  // runs.
  if (!config.lock) return newError("Lock must not be nil.");
  return std::unique_ptr<LeaderElector>(new LeaderElector(std::move(config), clock, random));
}

LeaderElector::LeaderElector(LeaderElectionConfig config, Clock& clock, Random& random)
    : config_(std::move(config)), clock_(clock), random_(random), describe_(config_.lock->describe()) {}

LeaderElector::~LeaderElector() = default;

// Blocks for at most one term of leadership and does not try to reacquire after losing it.
// onStoppedLeading is called on both paths, even when the lease was never held.
void LeaderElector::run(const Context& ctx) {
  if (!acquire(ctx)) {
    config_.onStoppedLeading();
    return;
  }
  auto [leaderCtx, cancel] = withCancel(ctx);
  std::thread leader = startTask("leader", [this, lctx = leaderCtx] {
    config_.onStartedLeading(lctx);
  });
  renew(leaderCtx);
  // Cancelling before the join tells onStartedLeading to stop; a callback that works until its
  // context ends would otherwise block the join forever. onStoppedLeading may overlap with that
  // callback while it winds down.
  cancel();
  config_.onStoppedLeading();
  leader.join();
}

// Answers from the last observed record without looking at its age, so it can stay true after
// renew() gives up, until another holder's record is seen.
bool LeaderElector::isLeader() const {
  MutexLock lock(mu_);
  return !observed_.holderIdentity.empty() &&
         observed_.holderIdentity == config_.lock->identity();
}

LeaderElectionRecord LeaderElector::observedRecord() const {
  MutexLock lock(mu_);
  return observed_;
}

Duration LeaderElector::jitteredRetryPeriod() {
  return withJitter(config_.retryPeriod, kJitterFactor, random_);
}

// Retries without a time limit, whether the lease is held elsewhere or the API call failed. A
// false return means the context ended.
bool LeaderElector::acquire(const Context& ctx) {
  LOG_INFO("attempting to acquire leader lease %v...", describe_);
  for (;;) {
    if (ctx.done()) return false;
    if (tryAcquireOrRenew(ctx)) {
      config_.lock->recordEvent("became leader");
      LOG_INFO("successfully acquired lease %v", describe_);
      return true;
    }
    VLOG(4, "failed to acquire lease %v", describe_);
    if (!sleepFor(clock_, ctx, jitteredRetryPeriod())) return false;
  }
}

// Each outer round is one renewal with a fresh renewDeadline; the inner loop retries within it.
// Returning means leadership is over, through cancellation or a missed deadline.
void LeaderElector::renew(const Context& ctx) {
  const Duration retry = config_.retryPeriod;
  for (;;) {
    const MonoTime start = clock_.monotonicNow();
    auto [attemptCtx, cancelAttempts] = withTimeout(ctx, clock_, config_.renewDeadline);
    bool renewed = false;
    for (;;) {
      const MonoTime attemptStart = clock_.monotonicNow();
      if (tryAcquireOrRenew(attemptCtx)) {
        renewed = true;
        break;
      }
      // The next attempt waits for the next tick of the retry period since `start`; an attempt
      // that overran a tick is followed at once.
      auto ticks = (attemptStart - start) / retry + 1;
      MonoTime tick = start + ticks * retry;
      Duration wait = tick - clock_.monotonicNow();
      if (wait > Duration::zero()) sleepFor(clock_, attemptCtx, wait);
      if (ctx.done()) break;
      if (clock_.since(start) >= config_.renewDeadline || attemptCtx.done()) break;
    }
    cancelAttempts();
    // Tested before renewed, so a cancelled context leaves quietly, without the "stopped leading"
    // event or the timeout message.
    if (ctx.done()) return;
    if (!renewed) break;
    VLOG(5, "successfully renewed lease %v", describe_);
    if (!sleepFor(clock_, ctx, retry)) return;
  }
  config_.lock->recordEvent("stopped leading");
  LOG_INFO("failed to renew lease %v: %v", describe_, "timed out waiting for the condition");
}

// One attempt: read the record, then create it if missing, or update it if it is ours, unheld or
// expired. False covers API errors as well as a lease held by another.
bool LeaderElector::tryAcquireOrRenew(const Context& ctx) {
  const Time now = clock_.now();             // written into the record
  const MonoTime seenAt = clock_.monotonicNow();  // when this process saw it: expiry runs on this
  const std::string id = config_.lock->identity();
  LeaderElectionRecord desired;
  desired.holderIdentity = id;
  desired.leaseDurationSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(config_.leaseDuration).count();
  desired.acquireTime = now;
  desired.renewTime = now;

  auto current = config_.lock->get(ctx);
  // After a successful write our own record is the one observed, as of now.
  auto rememberWritten = [&] {
    MutexLock lock(mu_);
    observed_ = desired;
    observedRaw_ = encodeLeaderElectionRecord(desired);
    // seenAt was taken before the API calls, so our lease is never counted as starting later than
    // the write.
    observedTime_ = seenAt;
  };
  if (!current.ok()) {
    Error err = current.error();
    // Only "not found" may lead to a create; after any other error the record may well exist.
    if (!isNotFound(err)) {
      LOG_ERROR("error retrieving resource lock %v: %v", describe_, err);
      return false;
    }
    if (Error e = config_.lock->create(ctx, desired)) {
      LOG_ERROR("error initially creating leader election record: %v", e);
      return false;
    }
    rememberWritten();
    return true;
  }

  auto& [record, raw] = *current;
  LeaderElectionRecord observed;
  MonoTime observedTime;
  {
    MutexLock lock(mu_);
    // Only a change in the text restarts the expiry timer. The record's own renewTime is not
    // consulted, so clock differences between machines do not affect expiry, and a stale record
    // seen for the first time still gets a full leaseDuration.
    if (raw != observedRaw_) {
      observed_ = record;
      observedRaw_ = raw;
      observedTime_ = seenAt;
    }
    observed = observed_;
    observedTime = observedTime_;
  }
  // With a lease of 15s and a record first seen at 100s, another candidate is refused at 114s and
  // may proceed at 115s. An empty holder can be replaced at once.
  if (!observed.holderIdentity.empty() && observedTime + config_.leaseDuration > seenAt &&
      observed.holderIdentity != id) {
    VLOG(4, "lock is held by %v and has not yet expired", observed.holderIdentity);
    return false;
  }
  // Renewing keeps the acquire time and the count, so only renewTime moves on. A takeover adds
  // one: 3 becomes 4, and a negative count is raised to 0 first, giving 1.
  if (observed.holderIdentity == id) {
    desired.acquireTime = observed.acquireTime;
    desired.leaderTransitions = observed.leaderTransitions;
  } else {
    // The count comes from the server: at its largest value it stays there instead of wrapping.
    desired.leaderTransitions = observed.leaderTransitions == INT64_MAX
                                    ? INT64_MAX
                                    : std::max<int64_t>(observed.leaderTransitions, 0) + 1;
  }
  // On failure the observed record stays as read, so a failed takeover does not make isLeader()
  // true.
  if (Error e = config_.lock->update(ctx, desired)) {
    LOG_ERROR("Failed to update lock: %v", e);
    return false;
  }
  rememberWritten();
  return true;
}

}  // namespace ds::kube
