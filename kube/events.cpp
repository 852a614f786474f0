/*
 * Turns recorded events into log lines and API writes, using three threads. A recorder builds an
 * event on the caller's thread and queues it without waiting; the distributor passes it on to a
 * log queue and a cluster queue; the writer merges similar events, counts repeats, throttles, and
 * then creates or patches the event on the server. Queued events are shared as const, so the
 * writer works on its own copy. On shutdown the context is cancelled and the queues are closed
 * before the threads are joined.
 */
#include "kube/events.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>

#include "kube/errors.h"
#include "kube/resource.h"
#include "logging/crash.h"
#include "logging/error_reporter.h"
#include "logging/log.h"

namespace ds::kube {
namespace {

using EventPtr = std::shared_ptr<const Event>;

// A queue of fixed capacity whose producers never wait. Closing it wakes every consumer; items
// still queued are then discarded. Thread-safe.
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  enum class Put { kOk, kFull, kClosed };
  Put tryPush(EventPtr e) {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return Put::kClosed;
    if (items_.size() >= capacity_) return Put::kFull;
    items_.push_back(std::move(e));
    cv_.notify_one();
    return Put::kOk;
  }
  // The next item, or null once the queue is closed.
  EventPtr pop() {
    std::unique_lock<std::mutex> lk(mu_);
    // The condition also covers items pushed before the wait began, whose notification nobody
    // heard, and spurious wake-ups.
    cv_.wait(lk, [this] { return closed_ || !items_.empty(); });
    if (closed_) return nullptr;
    EventPtr e = std::move(items_.front());
    items_.pop_front();
    return e;
  }
  void close() {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    items_.clear();
    cv_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<EventPtr> items_;  // guarded by mu_
  bool closed_ = false;         // guarded by mu_
};

// A map of at most `capacity` entries that evicts its least recently used entry. Thread-safe; each
// cache has its own lock.
template <class V>
class LruCache {
 public:
  explicit LruCache(size_t capacity) : capacity_(capacity) {}

  // Returns a copy, so the caller may change it without the lock but must put() it back for the
  // change to count. A hit also makes the entry the most recently used.
  std::optional<V> get(const std::string& key) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    // splice() relinks the node without moving it in memory, so the iterator kept in index_ stays
    // valid.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }
  void put(const std::string& key, V value) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(key, std::move(value));
    index_.emplace(key, order_.begin());
    // The new entry is already at the front, so the one dropped from the back is the least
    // recently used. Its key is read from the list node, hence the index is erased first.
    if (order_.size() > capacity_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

 private:
  using Entry = std::pair<std::string, V>;
  const size_t capacity_;
  std::mutex mu_;
  std::list<Entry> order_;  // most recently used first; guarded by mu_
  std::unordered_map<std::string, typename std::list<Entry>::iterator> index_;  // guarded by mu_
};

// State of one aggregateKey(). After each event handle() leaves fewer than
// kEventAggregationThreshold messages here, so a record cannot grow without end.
struct AggregateRecord {
  std::set<std::string> messages;  // the distinct messages seen
  MonoTime last;                   // monotonic time of the latest event with this key
};

// What the next repeat needs: the name and resource version say which stored event to patch, the
// count and first timestamp are carried on.
struct ObservationRecord {
  int32_t count = 0;
  std::string firstTimestamp;
  std::string name;
  std::string resourceVersion;
};

// A token bucket whose balance may be fractional and holds as of `last`. The refill is worked out
// when the next event comes, so no timer is needed.
struct SpamRecord {
  double tokens = 0;
  MonoTime last;
};

// The engine is shared by all broadcasters without a random source of their own and is not
// thread-safe, hence the lock.
double defaultRandom() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard<std::mutex> g(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

// The time in hexadecimal nanoseconds tells events of one object apart: "web" at 255 ns gives
// "web.ff".
std::string eventName(std::string_view objectName, Time t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  return format("%v.%x", objectName, static_cast<uint64_t>(ns.count()));
}

}  // namespace

// Refuses an object without kind or API version, since a reference lacking them would not say what
// it points to.
Result<ObjectReference> referenceTo(const Object& obj) {
  if (obj.kind().empty() || obj.apiVersion().empty()) {
    return newError("object does not name its kind and API version");
  }
  ObjectReference r;
  r.kind = std::string(obj.kind());
  r.apiVersion = std::string(obj.apiVersion());
  r.name = obj.metadata.name;
  r.namespace_ = obj.metadata.namespace_;
  r.uid = obj.metadata.uid;
  r.resourceVersion = obj.metadata.resourceVersion;
  return r;
}

void formatValue(std::string& out, const Event& e, FormatVerb verb) {
  if (!verb.plus && !verb.sharp) {
    // The cast selects the overload for Object; without it this function would call itself without
    // end.
    formatValue(out, static_cast<const Object&>(e), verb);
    return;
  }
  const bool sharp = verb.sharp;
  const char* sep = sharp ? ", " : " ";
  auto text = [&](const char* name, const std::string& value, bool first = false) {
    if (!first) out += sep;
    out += name;
    out += ':';
    if (sharp) {
      appendQuoted(out, value);
    } else {
      out += value;
    }
  };
  out += sharp ? "&v1.Event{ObjectMeta:v1.ObjectMeta{" : "&{ObjectMeta:{";
  text("Name", e.metadata.name, true);
  text("Namespace", e.metadata.namespace_);
  text("ResourceVersion", e.metadata.resourceVersion);
  out += "}";
  out += sep;
  out += "InvolvedObject:";
  formatValue(out, e.involvedObject, verb);
  text("Reason", e.reason);
  text("Message", e.message);
  out += sep;
  out += sharp ? "Source:v1.EventSource{" : "Source:{";
  text("Component", e.source.component, true);
  text("Host", e.source.host);
  out += "}";
  text("FirstTimestamp", e.firstTimestamp);
  text("LastTimestamp", e.lastTimestamp);
  out += sep;
  out += "Count:";
  out += std::to_string(e.count);
  text("Type", e.type);
  out += '}';
}

// Includes the message and field path, so only a repeat of the same event finds the earlier
// observation.
std::string eventKey(const Event& e) {
  const ObjectReference& o = e.involvedObject;
  return concat(e.source.component, e.source.host, o.kind, o.namespace_, o.name, o.fieldPath,
                o.uid, o.apiVersion, e.type, e.reason, e.message);
}

// Leaves out the message and the field path, so events that differ only there are gathered under
// one key.
std::string aggregateKey(const Event& e) {
  const ObjectReference& o = e.involvedObject;
  // The reporting controller and instance, the last two parts, are always empty here.
  return concat(e.source.component, e.source.host, o.kind, o.namespace_, o.name, o.uid,
                o.apiVersion, e.type, e.reason, "", "");
}

// Leaves out type and reason as well: everything one source reports about one object draws on the
// same token bucket.
std::string spamKey(const Event& e) {
  const ObjectReference& o = e.involvedObject;
  return concat(e.source.component, e.source.host, o.kind, o.namespace_, o.name, o.uid,
                o.apiVersion);
}

namespace {

// Builds a JSON merge patch: changed or new members with their new value, removed ones as null,
// objects compared member by member and other values, arrays included, replaced whole. From
// {"a":1,"b":{"c":1,"d":2}} to {"b":{"c":1,"d":3}} the patch is {"a":null,"b":{"d":3}}.
Json mergeDiff(const Json& original, const Json& modified) {
  Json patch = Json::object();
  for (auto it = modified.begin(); it != modified.end(); ++it) {
    auto was = original.find(it.key());
    if (was == original.end()) {
      patch[it.key()] = *it;
    } else if (was->is_object() && it->is_object()) {
      Json sub = mergeDiff(*was, *it);
      // An empty result means the nested objects are equal, so the member stays out of the patch.
      if (!sub.empty()) patch[it.key()] = std::move(sub);
    } else if (*was != *it) {
      patch[it.key()] = *it;
    }
  }
  for (auto it = original.begin(); it != original.end(); ++it) {
    if (!modified.contains(it.key())) patch[it.key()] = nullptr;
  }
  return patch;
}

}  // namespace

// dump() throws on text that is not valid UTF-8; the exception becomes an error here.
Result<std::string> twoWayMergePatch(const Json& original, const Json& modified) {
  try {
    return mergeDiff(original, modified).dump();
  } catch (const std::exception& e) {
    return errorf("unable to compute the event patch: %s", e.what());
  }
}

// ---- the broadcaster ----

struct EventBroadcaster::Impl {
  Impl(ApiClient& c, Clock& k, Options o)
      : client(c),
        clock(k),
        random(o.random ? std::move(o.random) : std::function<double()>(defaultRandom)),
        ctx(withCancel(Context::background())),
        paused(o.startPaused) {}

  void distribute();
  void logEvents();
  void writeEvents();
  // Correlates and writes one event (cluster consumer).
  void handle(const Event& recorded);
  bool takeToken(const std::string& key, MonoTime now);
  // One write attempt. True when done (written or not to be retried).
  bool writeOnce(Event& ev, const std::string& patch, const std::string& key);
  // Sleeps on the clock; false when the broadcaster stops meanwhile.
  bool pause(Duration d);
  void record(const std::string& component, const Object& involved, std::string_view type,
              std::string_view reason, std::string message);

  // Constant after construction.
  ApiClient& client;
  Clock& clock;
  const std::function<double()> random;
  const ContextAndCancel ctx;  // cancelled when the broadcaster stops

  BoundedQueue incoming{kEventQueueLength};
  BoundedQueue logQueue{kEventQueueLength};
  BoundedQueue clusterQueue{kEventQueueLength};

  // Guards the two flags below only; the queues and caches have their own locks.
  std::mutex mu;
  std::condition_variable cv;  // paused or stopping changed
  bool paused;                 // guarded by mu
  bool stopping = false;       // guarded by mu

  // The correlator; used by the cluster consumer only.
  LruCache<AggregateRecord> aggregates{kEventCacheSize};
  // Keyed by eventKey() for single events and by aggregateKey() for combined ones.
  LruCache<ObservationRecord> observations{kEventCacheSize};
  LruCache<SpamRecord> spam{kEventCacheSize};

  // Counted on different threads and read by stats() without a lock.
  std::atomic<uint64_t> dropped{0}, logged{0}, handled{0}, throttled{0}, written{0};

  std::thread distributor, logger, writer;
};

// Runs on the caller's thread and returns no error: an event that cannot be built or queued is
// given up.
void EventBroadcaster::Impl::record(const std::string& component, const Object& involved,
                                    std::string_view type, std::string_view reason,
                                    std::string message) {
  auto ref = referenceTo(involved);
  if (!ref.ok()) {
    LOG_ERROR(
        "Could not construct reference to: '%#v' due to: '%v'. Will not report event: '%v' '%v' "
        "'%v'",
        involved, ref.error(), type, reason, message);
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
  // An object outside any namespace has its events stored in "default"; the reference itself keeps
  // the empty namespace.
  e->metadata.namespace_ = ref->namespace_.empty() ? "default" : ref->namespace_;
  // Moved only now, because the name and namespace above are still read from it.
  e->involvedObject = std::move(*ref);
  e->type = std::string(type);
  e->reason = std::string(reason);
  e->message = std::move(message);
  e->source.component = component;
  e->firstTimestamp = ts;
  e->lastTimestamp = ts;
  e->count = 1;
  // Only a full queue counts as a drop. A closed one means the broadcaster is stopping, and the
  // event goes without a message.
  if (incoming.tryPush(e) == BoundedQueue::Put::kFull) {
    dropped.fetch_add(1);
    LOG_ERROR("unable to record event: too many queued events, dropped event %#v", *e);
  }
}

void EventBroadcaster::Impl::distribute() {
  {
    std::unique_lock<std::mutex> lk(mu);
    // While paused, events gather in `incoming` until it is full. Stopping must end the wait too,
    // or the destructor would join a thread that was never resumed.
    cv.wait(lk, [this] { return !paused || stopping; });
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
    // Counts each event that went through handle(), whether it was written, throttled or given up.
    handled.fetch_add(1);
  }
}

// One event costs one token, and one token comes back per refill period. From a balance of 0.25,
// half a period later there are 0.75 and the event is refused; after another half there are 1.25,
// so the next passes and leaves 0.25. A key not in the cache starts with a full bucket.
bool EventBroadcaster::Impl::takeToken(const std::string& key, MonoTime now) {
  SpamRecord r;
  if (auto s = spam.get(key)) {
    r = *s;
    const double refill = std::chrono::duration<double>(now - r.last) /
                          std::chrono::duration<double>(kEventSpamRefillPeriod);
    r.tokens = std::min<double>(kEventSpamBurst, r.tokens + std::max(0.0, refill));
  } else {
    r.tokens = kEventSpamBurst;
  }
  // Moved on after a refusal too, since the refill up to now is already in the balance.
  r.last = now;
  const bool ok = r.tokens >= 1;
  if (ok) r.tokens -= 1;
  spam.put(key, r);
  return ok;
}

// Runs on the writer thread alone, so a get() and the later put() on a cache need no common lock.
void EventBroadcaster::Impl::handle(const Event& recorded) {
  Event ev = recorded;
  const Time now = clock.now();                // for names and timestamps
  const MonoTime seenAt = clock.monotonicNow();  // for the aggregation window and the spam filter

  // Aggregate: many different messages for one object, type and reason within the window become
  // one combined event under the aggregate key.
  const std::string aggKey = aggregateKey(ev);
  std::string key = eventKey(ev);
  AggregateRecord agg;
  // The window runs from the latest event, not the first, so a steady stream keeps its record
  // alive. After a longer gap the messages are gathered afresh.
  if (auto r = aggregates.get(aggKey); r && seenAt - r->last <= kEventAggregationWindow) {
    agg = std::move(*r);
  }
  agg.messages.insert(ev.message);
  agg.last = seenAt;
  // Only distinct messages count. With a threshold of 3, "a" and "b" go out singly and "c" as a
  // combined event; "a" is then erased, so a new "d" makes three again and is combined too, while
  // a repeat of "c" finds two and goes out under its own key.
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
    // Combined events share this key, so later ones raise the count of one stored event.
    key = aggKey;
  }
  aggregates.put(aggKey, std::move(agg));

  // Observe: a repeat becomes a patch of the stored event with the next count.
  std::string patch;
  if (auto o = observations.get(key)) {
    // The repeat takes over the stored event's name, as the patch must address that one and not
    // the name made for this occurrence.
    ev.metadata.name = o->name;
    ev.metadata.resourceVersion = o->resourceVersion;
    ev.firstTimestamp = o->firstTimestamp;
    ev.count = o->count + 1;
    Event image = ev;
    // The image differs from the event in count, last timestamp and message alone, so the patch
    // can carry no other fields.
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

  // Pauses here hold up the whole writer. During an outage clusterQueue therefore fills, and the
  // distributor lets further events for it go.
  for (int tries = 1;; ++tries) {
    if (writeOnce(ev, patch, key)) return;
    if (tries >= kEventMaxWriteTries) {
      LOG_ERROR("Unable to write event '%#v' (retry limit exceeded!)", recorded);
      return;
    }
    // The first pause is random, so that many clients do not retry in step after an outage.
    const Duration d = tries == 1 ? std::chrono::duration_cast<Duration>(
                                        kEventRetryPause * std::clamp(random(), 0.0, 1.0))
                                  : kEventRetryPause;
    // The broadcaster is stopping, so the event is given up.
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
  // A count above 1 says that the event was observed before, not that it reached the server: the
  // earlier one may have been throttled or have failed. The patch then gets a 404 and the event is
  // created below.
  if (ev.count > 1) {
    result.emplace(client.patch(ctx.ctx, kEvents, ns, ev.metadata.name, PatchType::kStrategicMerge,
                                patch));
  }
  // A stored event that has expired on the server is created again, under its name and count.
  if (!result || statusCode(result->error()) == 404) {
    // The API server refuses to create an object that already carries a resource version.
    ev.metadata.resourceVersion.clear();
    result.emplace(client.create(ctx.ctx, kEvents, ns, ev));
  }
  if (result->ok()) {
    if (auto stored = as<Event>(result->value())) {
      // Replaces the values assumed in handle() by what the server stored, so the next repeat
      // patches and counts from there.
      observations.put(key, {stored->count, stored->firstTimestamp, stored->metadata.name,
                             stored->metadata.resourceVersion});
    }
    written.fetch_add(1);
    return true;
  }
  if (ctx.ctx.done()) return true;  // stopping
  const Error err = result->error();
  // A status means the server answered and refused, so the request is not repeated. Errors without
  // one, such as a lost connection, lead to a retry.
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
  std::unique_lock<std::mutex> lk(mu);
  return !clock.waitFor(lk, cv, d, [this] { return stopping; });
}

namespace {

// Holds the broadcaster weakly, so a recorder may outlive it; event() then does nothing.
class Recorder final : public EventRecorder {
 public:
  Recorder(std::weak_ptr<EventBroadcaster::Impl> impl, std::string component)
      : impl_(std::move(impl)), component_(std::move(component)) {}

  void event(const Object& involved, std::string_view type, std::string_view reason,
             std::string message) override {
    // The lock keeps the Impl alive for this call even when the broadcaster is destroyed
    // meanwhile.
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
  // The threads may use a raw pointer because the destructor joins them before impl_ is released.
  // They start only once the Impl is complete.
  Impl* impl = impl_.get();
  impl->distributor = startTask("event-distrib", [impl] { impl->distribute(); });
  impl->logger = startTask("event-log", [impl] { impl->logEvents(); });
  impl->writer = startTask("event-sink", [impl] { impl->writeEvents(); });
}

// Does not flush: events still queued are discarded.
EventBroadcaster::~EventBroadcaster() {
  {
    // Set under the lock, so a thread between testing the flag and falling asleep cannot miss the
    // wake-up.
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->stopping = true;
    impl_->cv.notify_all();
  }
  // Cancelling ends an API call under way and closing wakes the consumers; both must come before
  // the joins, which would otherwise wait on blocked threads.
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
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->paused = false;
  impl_->cv.notify_all();
}

// The counters are loaded one after another, so while threads run they need not agree with each
// other.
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
