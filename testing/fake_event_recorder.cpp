/*
 * Keeps reported events in a vector that one mutex guards, so threads can record while a test
 * reads. Recording appends a self-contained copy and wakes the waiters; the queries take the same
 * mutex and scan or copy the vector. The waits sleep on the condition variable that recording
 * notifies and test their condition again after each wake-up.
 */
#include "testing/fake_event_recorder.h"

namespace ds::testing {

void FakeEventRecorder::event(const kube::Object& involved, std::string_view type,
                              std::string_view reason, std::string message) {
  // Built before the lock is taken, so the string copies do not hold up other threads. The views
  // are copied because they may not outlive the call.
  RecordedEvent e{std::string(involved.kind()), involved.metadata.namespace_,
                  involved.metadata.name,        std::string(type),
                  std::string(reason),           std::move(message)};
  MutexLock g(mu_);
  events_.push_back(std::move(e));
  changed_.notify_all();
}

std::vector<RecordedEvent> FakeEventRecorder::events() const {
  MutexLock g(mu_);
  return events_;
}

std::vector<RecordedEvent> FakeEventRecorder::events(std::string_view reason) const {
  std::vector<RecordedEvent> out;
  MutexLock g(mu_);
  for (const auto& e : events_) {
    if (e.reason == reason) out.push_back(e);
  }
  return out;
}

size_t FakeEventRecorder::count(std::string_view reason) const { return events(reason).size(); }

bool FakeEventRecorder::contains(std::string_view type, std::string_view reason,
                                 std::string_view messagePart) const {
  MutexLock g(mu_);
  for (const auto& e : events_) {
    // An empty `messagePart` is found at position 0, so the default argument matches on type and
    // reason alone.
    if (e.type == type && e.reason == reason &&
        e.message.find(messagePart) != std::string::npos) {
      return true;
    }
  }
  return false;
}

void FakeEventRecorder::clear() {
  MutexLock g(mu_);
  events_.clear();
}

bool FakeEventRecorder::awaitEvents(
    const std::function<bool(const std::vector<RecordedEvent>&)>& pred,
    std::chrono::milliseconds timeout) const {
  MutexLock lk(mu_);
  // Returns the predicate's last result, so an event that arrives just as the time runs out still
  // counts. `pred` runs with mu_ held: it must look only at the vector it is given, since calling
  // back into the recorder would deadlock.
  return changed_.wait_for(lk.native(), timeout, [&] {
    mu_.assertHeld();
    return pred(events_);
  });
}

bool FakeEventRecorder::awaitCount(std::string_view reason, size_t n,
                                   std::chrono::milliseconds timeout) const {
  return awaitEvents(
      [&](const std::vector<RecordedEvent>& es) {
        size_t k = 0;
        for (const auto& e : es) k += e.reason == reason;
        // With `n` 0 this holds at once, without any event.
        return k >= n;
      },
      timeout);
}

void formatValue(std::string& out, const RecordedEvent& e, FormatVerb) {
  out += e.type;
  out += ' ';
  out += e.reason;
  out += ' ';
  out += e.kind;
  out += ' ';
  // An object without a namespace prints as its bare name, with no leading slash.
  if (!e.namespace_.empty()) {
    out += e.namespace_;
    out += '/';
  }
  out += e.name;
  out += ": ";
  out += e.message;
}

}  // namespace ds::testing
