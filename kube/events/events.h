// Event recording: the broadcaster behind kube::EventRecorder.
//
// A recorder builds a core v1 Event from what it is given and puts it on the broadcaster's
// incoming queue without waiting (a full queue drops the event with an error line). One
// distribution task hands every event to two consumers, each with its own queue and task, again
// without waiting (a consumer whose queue is full misses the event silently):
//   - the log consumer writes one info line per event;
//   - the cluster consumer correlates the event with earlier ones (aggregation of similar messages,
//     merging of repeats into patches with a growing count, a per-object token bucket against
//     spam) and writes it through the API client, retrying transport failures up to 12 tries.
// Writes are strictly sequential; an event that cannot be written delays those behind it.
//
// Lifetime: the broadcaster owns its three tasks. Production builds one per controller and never
// destroys it; destroying it stops the tasks (events still queued are lost) and joins them.
// Recorders handed out keep working after that but drop everything silently.
//
// Thread-safety: newRecorder and the recorders are thread-safe; recording never blocks on the API
// server. The correlator's state belongs to the cluster consumer's task.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/random.h"
#include "kube/client/api_client.h"
#include "kube/events/event_recorder.h"
#include "kube/objects/objects.h"

namespace ds::kube {

inline constexpr size_t kEventQueueLength = 1000;
inline constexpr size_t kEventCacheSize = 4096;
inline constexpr int kEventMaxWriteTries = 12;
inline constexpr Duration kEventRetryPause = std::chrono::seconds(10);
inline constexpr Duration kEventAggregationWindow = std::chrono::seconds(600);
inline constexpr size_t kEventAggregationThreshold = 10;
inline constexpr std::string_view kEventCombinedPrefix = "(combined from similar events): ";
inline constexpr int kEventSpamBurst = 25;
// The spam bucket gets one token back per this period.
inline constexpr Duration kEventSpamRefillPeriod = std::chrono::seconds(300);

// What happened to the events that reached the broadcaster. For diagnostics and tests.
struct EventStats {
  uint64_t dropped = 0;    // incoming queue full
  uint64_t logged = 0;     // lines written by the log consumer
  uint64_t handled = 0;    // events the cluster consumer finished with (written, throttled, given up)
  uint64_t throttled = 0;  // dropped by the spam filter
  uint64_t written = 0;    // successful creates and patches
};

class EventBroadcaster {
 public:
  struct Options {
    // Scales the first retry pause; realRandom() when null. Must outlive the broadcaster.
    Random* random = nullptr;
    // Start with the distribution task held back until resume() (tests of a full incoming queue).
    bool startPaused = false;
  };

  // `client` and `clock` must outlive the broadcaster. Starts the three tasks.
  EventBroadcaster(ApiClient& client, Clock& clock, Options options);
  EventBroadcaster(ApiClient& client, Clock& clock);
  ~EventBroadcaster();
  EventBroadcaster(const EventBroadcaster&) = delete;
  EventBroadcaster& operator=(const EventBroadcaster&) = delete;

  // A recorder whose events carry source.component = `component` and an empty source.host.
  std::shared_ptr<EventRecorder> newRecorder(std::string component);

  // Lets a broadcaster started paused distribute.
  void resume();
  EventStats stats() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The involved-object reference of `obj`: kind and apiVersion from its type, name, namespace,
// uid and resourceVersion from its metadata, no fieldPath. Fails when the object's type names no
// kind or API version.
Result<ObjectReference> referenceTo(const Object& obj);

// An Event in log and error texts. "%#v" and "%+v" spell out every field that tells one event from
// another (name, namespace, resourceVersion, the involved object, reason, message, source,
// timestamps, count, type), "%#v" with type names and quoted values:
//   &v1.Event{ObjectMeta:v1.ObjectMeta{Name:"data.1881132a066f4d15", ...}, InvolvedObject:
//   v1.ObjectReference{Kind:"PersistentVolumeClaim", ...}, Reason:"ProvisioningFailed", ...}
// so that an event the recorder drops or fails to write can be identified from the log. Plain "%v"
// prints like any object (kind and key).
void formatValue(std::string& out, const Event& e, FormatVerb verb);

// The keys the correlator files events under (fields joined without separator).
std::string eventKey(const Event& e);
std::string aggregateKey(const Event& e);
std::string spamKey(const Event& e);

// The strategic merge patch that turns `original` into `modified`, for objects without lists:
// changed and added fields with their new values, removed fields as null, nested objects
// recursively. Fails when a value cannot be encoded as JSON text (invalid UTF-8).
Result<std::string> twoWayMergePatch(const Json& original, const Json& modified);

}  // namespace ds::kube
