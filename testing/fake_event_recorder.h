// An EventRecorder for tests of code that reports events: it keeps every recorded event (kind,
// namespace and name of the involved object, type, reason, message) in memory, in order, and
// writes nothing anywhere.
//
//   ds::testing::FakeEventRecorder recorder;
//   runTheCode(recorder);
//   EXPECT_TRUE(recorder.contains("Warning", "ProvisioningFailed", "failed to provision"));
//   EXPECT_EQ(recorder.count("Provisioning"), 1u);
//
// Thread-safe: workers may record while the test reads or waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"
#include "kube/events/event_recorder.h"

namespace ds::testing {

struct RecordedEvent {
  std::string kind;  // of the involved object, from its C++ type
  std::string namespace_;
  std::string name;
  std::string type;
  std::string reason;
  std::string message;
};

class FakeEventRecorder final : public kube::EventRecorder {
 public:
  void event(const kube::Object& involved, std::string_view type, std::string_view reason,
             std::string message) override;

  // Every event so far, in recording order.
  std::vector<RecordedEvent> events() const;
  // The events with `reason`, in recording order.
  std::vector<RecordedEvent> events(std::string_view reason) const;
  size_t count(std::string_view reason) const;
  // Whether an event of `type` and `reason` was recorded whose message contains `messagePart`.
  bool contains(std::string_view type, std::string_view reason,
                std::string_view messagePart = {}) const;
  void clear();

  // Waits (real time, at most `timeout`) until `pred` holds for the events recorded so far.
  bool awaitEvents(const std::function<bool(const std::vector<RecordedEvent>&)>& pred,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until at least `n` events with `reason` were recorded.
  bool awaitCount(std::string_view reason, size_t n,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable Mutex mu_;
  mutable std::condition_variable changed_;  // an event was recorded; on mu_
  std::vector<RecordedEvent> events_ GUARDED_BY(mu_);
};

// "%v" of a recorded event, for assertion messages:
// "Warning ProvisioningFailed PersistentVolumeClaim team-a/data: message".
void formatValue(std::string& out, const RecordedEvent& e, FormatVerb verb);

}  // namespace ds::testing
