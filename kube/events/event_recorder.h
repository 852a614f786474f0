// The event recorder seam: what the controller and the leader elector use to report to users as
// Kubernetes Events. Recording never blocks on the API server and never fails towards the caller.
// Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/format.h"
#include "kube/objects/objects.h"

namespace ds::kube {

inline constexpr std::string_view kEventTypeNormal = "Normal";
inline constexpr std::string_view kEventTypeWarning = "Warning";

class EventRecorder {
 public:
  virtual ~EventRecorder() = default;
  virtual void event(const Object& involved, std::string_view type, std::string_view reason,
                     std::string message) = 0;

  template <class... Args>
  void eventf(const Object& involved, std::string_view type, std::string_view reason,
              std::string_view fmt, const Args&... args) {
    event(involved, type, reason, format(fmt, args...));
  }
};

}  // namespace ds::kube
