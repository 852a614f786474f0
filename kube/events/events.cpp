// The event broadcaster: the recorder's entry point, the distribution to the log and cluster
// consumers, and the cluster consumer's correlation (aggregation, de-duplication, spam filter) and
// writes. Keys and patches are in kube/events/event_text.cpp.
#include "kube/events/events.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/cut_text.h"
#include "base/thread_annotations.h"
#include "base/token_bucket.h"
#include "kube/objects/errors.h"
#include "kube/events/event_queues.h"
#include "kube/objects/resource.h"
#include "logging/crash.h"
#include "logging/error_reporter.h"
#include "logging/log.h"

namespace ds::kube {
namespace {

struct AggregateRecord {
  std::set<std::string> messages;  // the distinct messages seen
  MonoTime last;                   // monotonic time of the latest event with this key
};

struct ObservationRecord {
  int32_t count = 0;
  std::string firstTimestamp;
  std::string name;
  std::string resourceVersion;
};

// The spam filter's bucket of one key gets one token back per refill period.
const double kSpamRate = 1 / std::chrono::duration<double>(kEventSpamRefillPeriod).count();

std::string eventName(std::string_view objectName, Time t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  return format("%v.%x", objectName, static_cast<uint64_t>(ns.count()));
}

}  // namespace

// ---- the broadcaster ----

struct EventBroadcaster::Impl {
  Impl(ApiClient& c, Clock& k, Options o)
      : client(c),
        clock(k),
        random(o.random ? *o.random : realRandom()),
        ctx(withCancel(Context::background())),
        paused(o.startPaused) {}

  void distribute() EXCLUDES(mu);
  void logEvents();
  void writeEvents();
  // Correlates and writes one event (cluster consumer).
  void handle(const Event& recorded);
  bool takeToken(const std::string& key, MonoTime now);
  // One write attempt. True when done (written or not to be retried).
  bool writeOnce(Event& ev, const std::string& patch, const std::string& key);
  // Sleeps on the clock; false when the broadcaster stops meanwhile.
  bool pause(Duration d) EXCLUDES(mu);
  void record(const std::string& component, const Object& involved, std::string_view type,
              std::string_view reason, std::string message);

  // Constant after construction.
  ApiClient& client;
  Clock& clock;
  Random& random;
  const ContextAndCancel ctx;  // cancelled when the broadcaster stops

  BoundedQueue incoming{kEventQueueLength};
  BoundedQueue logQueue{kEventQueueLength};
  BoundedQueue clusterQueue{kEventQueueLength};

  Mutex mu;
  std::condition_variable cv;  // paused or stopping changed
  bool paused GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;

  // The correlator; used by the cluster consumer only.
  LruCache<AggregateRecord> aggregates{kEventCacheSize};
  LruCache<ObservationRecord> observations{kEventCacheSize};
  LruCache<TokenBucket> spam{kEventCacheSize};

  std::atomic<uint64_t> dropped{0}, logged{0}, handled{0}, throttled{0}, written{0};

  std::thread distributor, logger, writer;
};

void EventBroadcaster::Impl::record(const std::string& component, const Object& involved,
                                    std::string_view type, std::string_view reason,
                                    std::string message) {
  auto ref = referenceTo(involved);
  if (!ref.ok()) {
    LOG_ERROR(
        "Could not construct reference to: '%#v' due to: '%v'. Will not report event: '%v' '%v' "
        "'%v'",
        involved, ref.error(), type, reason, cutServerText(message));
    return;
  }
  if (type != kEventTypeNormal && type != kEventTypeWarning) {
    LOG_ERROR("Unsupported event type: '%v'", type);
    return;
  }
  const Time now = clock.now();
  const std::string ts = formatTime(now);
  auto e = std::make_shared<Event>();
  e->metadata.name = eventName(ref->name, now);
  e->metadata.namespace_ = ref->namespace_.empty() ? "default" : ref->namespace_;
  e->involvedObject = std::move(*ref);
  e->type = std::string(type);
  e->reason = std::string(reason);
  // Messages carry errors, and errors carry the server's words: bounded, so that a server that
  // answers with megabytes cannot make events (and their log lines) of that size.
  e->message = message.size() > kMaxServerTextBytes ? cutServerText(message) : std::move(message);
  e->source.component = component;
  e->firstTimestamp = ts;
  e->lastTimestamp = ts;
  e->count = 1;
  if (incoming.tryPush(e) == BoundedQueue::Put::kFull) {
    dropped.fetch_add(1);
    LOG_ERROR("unable to record event: too many queued events, dropped event %#v", *e);
  }
}

void EventBroadcaster::Impl::distribute() {
  {
    MutexLock lock(mu);
    cv.wait(lock.native(), [this] {
      mu.assertHeld();
      return !paused || stopping;
    });
  }
  while (EventPtr e = incoming.pop()) {
    // A consumer whose queue is full misses the event.
    (void)logQueue.tryPush(e);
    (void)clusterQueue.tryPush(e);
  }
}

void EventBroadcaster::Impl::logEvents() {
  while (EventPtr e = logQueue.pop()) {
    LOG_INFO("Event(%#v): type: '%v' reason: '%v' %v", e->involvedObject, e->type, e->reason,
             e->message);
    logged.fetch_add(1);
  }
}

void EventBroadcaster::Impl::writeEvents() {
  while (EventPtr e = clusterQueue.pop()) {
    handle(*e);
    handled.fetch_add(1);
  }
}

bool EventBroadcaster::Impl::takeToken(const std::string& key, MonoTime now) {
  TokenBucket bucket = spam.get(key).value_or(TokenBucket(kSpamRate, kEventSpamBurst, now));
  const bool ok = bucket.tryTake(now);
  spam.put(key, bucket);
  return ok;
}

void EventBroadcaster::Impl::handle(const Event& recorded) {
  Event ev = recorded;
  const Time now = clock.now();                // for names and timestamps
  const MonoTime seenAt = clock.monotonicNow();  // for the aggregation window and the spam filter

  // Aggregate: many different messages for one object, type and reason within the window become
  // one combined event under the aggregate key.
  const std::string aggKey = aggregateKey(ev);
  std::string key = eventKey(ev);
  AggregateRecord agg;
  if (auto r = aggregates.get(aggKey); r && seenAt - r->last <= kEventAggregationWindow) {
    agg = std::move(*r);
  }
  agg.messages.insert(ev.message);
  agg.last = seenAt;
  if (agg.messages.size() >= kEventAggregationThreshold) {
    agg.messages.erase(agg.messages.begin());
    Event combined;
    combined.metadata.name = eventName(recorded.involvedObject.name, now);
    combined.metadata.namespace_ = recorded.metadata.namespace_;
    combined.involvedObject = recorded.involvedObject;
    combined.type = recorded.type;
    combined.reason = recorded.reason;
    combined.source = recorded.source;
    combined.count = 1;
    combined.firstTimestamp = combined.lastTimestamp = formatTime(now);
    combined.message = std::string(kEventCombinedPrefix) + recorded.message;
    ev = std::move(combined);
    key = aggKey;
  }
  aggregates.put(aggKey, std::move(agg));

  // Observe: a repeat becomes a patch of the stored event with the next count.
  std::string patch;
  if (auto o = observations.get(key)) {
    ev.metadata.name = o->name;
    ev.metadata.resourceVersion = o->resourceVersion;
    ev.firstTimestamp = o->firstTimestamp;
    ev.count = o->count + 1;
    Event image = ev;
    image.count = 0;
    image.lastTimestamp = formatTime(Time());
    image.message.clear();
    auto p = twoWayMergePatch(image.toJson(), ev.toJson());
    if (p.ok()) {
      patch = std::move(*p);
    } else {
      REPORT_ERROR(p.error());
    }
  }
  // Stored before the spam check, so occurrences the filter drops still raise the next count.
  observations.put(key, {ev.count, ev.firstTimestamp, ev.metadata.name,
                         ev.metadata.resourceVersion});

  if (!takeToken(spamKey(ev), seenAt)) {
    throttled.fetch_add(1);
    return;
  }

  for (int tries = 1;; ++tries) {
    if (writeOnce(ev, patch, key)) return;
    if (tries >= kEventMaxWriteTries) {
      LOG_ERROR("Unable to write event '%#v' (retry limit exceeded!)", recorded);
      return;
    }
    // The first pause is random, so that many clients do not retry in step after an outage.
    const Duration d = tries == 1 ? std::chrono::duration_cast<Duration>(
                                        kEventRetryPause * random.unit())
                                  : kEventRetryPause;
    if (!pause(d)) return;
  }
}

bool EventBroadcaster::Impl::writeOnce(Event& ev, const std::string& patch,
                                       const std::string& key) {
  // The body must be encodable as JSON text (fails on invalid UTF-8).
  try {
    (void)ev.toJson().dump();
  } catch (const std::exception& x) {
    LOG_ERROR("Unable to construct event '%#v': '%v' (will not retry!)", ev,
              errorf("%s", x.what()));
    return true;
  }
  const std::string& ns = ev.metadata.namespace_;
  std::optional<Result<ObjectPtr>> result;
  if (ev.count > 1) {
    result.emplace(client.patch(ctx.ctx, kEvents, ns, ev.metadata.name, PatchType::kStrategicMerge,
                                patch));
  }
  // A stored event that has expired on the server is created again, under its name and count.
  if (!result || isNotFound(result->error())) {
    ev.metadata.resourceVersion.clear();
    result.emplace(client.create(ctx.ctx, kEvents, ns, ev));
  }
  if (result->ok()) {
    if (auto stored = as<Event>(result->value())) {
      observations.put(key, {stored->count, stored->firstTimestamp, stored->metadata.name,
                             stored->metadata.resourceVersion});
    }
    written.fetch_add(1);
    return true;
  }
  if (ctx.ctx.done()) return true;  // stopping
  const Error err = result->error();
  if (findError<StatusError>(err) != nullptr) {
    if (isAlreadyExists(err)) {
      VLOG(5, "Server rejected event '%#v': '%v' (will not retry!)", ev, err);
    } else {
      LOG_ERROR("Server rejected event '%#v': '%v' (will not retry!)", ev, err);
    }
    return true;
  }
  LOG_ERROR("Unable to write event: '%#v': '%v'(may retry after sleeping)", ev, err);
  return false;
}

bool EventBroadcaster::Impl::pause(Duration d) {
  MutexLock lock(mu);
  return !clock.waitFor(lock.native(), cv, d, [this] {
    mu.assertHeld();
    return stopping;
  });
}

namespace {

class Recorder final : public EventRecorder {
 public:
  Recorder(std::weak_ptr<EventBroadcaster::Impl> impl, std::string component)
      : impl_(std::move(impl)), component_(std::move(component)) {}

  void event(const Object& involved, std::string_view type, std::string_view reason,
             std::string message) override {
    if (auto impl = impl_.lock()) impl->record(component_, involved, type, reason, std::move(message));
  }

 private:
  const std::weak_ptr<EventBroadcaster::Impl> impl_;
  const std::string component_;
};

}  // namespace

EventBroadcaster::EventBroadcaster(ApiClient& client, Clock& clock)
    : EventBroadcaster(client, clock, Options{}) {}

EventBroadcaster::EventBroadcaster(ApiClient& client, Clock& clock, Options options)
    : impl_(std::make_shared<Impl>(client, clock, std::move(options))) {
  Impl* impl = impl_.get();
  impl->distributor = startTask("event-distrib", [impl] { impl->distribute(); });
  impl->logger = startTask("event-log", [impl] { impl->logEvents(); });
  impl->writer = startTask("event-sink", [impl] { impl->writeEvents(); });
}

EventBroadcaster::~EventBroadcaster() {
  {
    Impl& impl = *impl_;
    MutexLock lock(impl.mu);
    impl.stopping = true;
    impl.cv.notify_all();
  }
  impl_->ctx.cancel();
  impl_->incoming.close();
  impl_->logQueue.close();
  impl_->clusterQueue.close();
  impl_->distributor.join();
  impl_->logger.join();
  impl_->writer.join();
}

std::shared_ptr<EventRecorder> EventBroadcaster::newRecorder(std::string component) {
  return std::make_shared<Recorder>(impl_, std::move(component));
}

void EventBroadcaster::resume() {
  Impl& impl = *impl_;
  MutexLock lock(impl.mu);
  impl.paused = false;
  impl.cv.notify_all();
}

EventStats EventBroadcaster::stats() const {
  EventStats s;
  s.dropped = impl_->dropped.load();
  s.logged = impl_->logged.load();
  s.handled = impl_->handled.load();
  s.throttled = impl_->throttled.load();
  s.written = impl_->written.load();
  return s;
}

}  // namespace ds::kube
