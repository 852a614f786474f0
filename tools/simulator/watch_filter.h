// What one watch sees of the store's changes: the objects of one kind in one namespace (or all)
// that match its selectors. An object that starts matching appears as ADDED, one that stops
// matching as DELETED, as the API server's watch cache reports them. Immutable after set-up; safe
// to share between threads.
#pragma once

#include <optional>
#include <string>

#include "tools/simulator/store.h"

namespace dirsmith::simulator {

struct WatchFilter {
  const ResourceInfo* res = nullptr;
  std::string ns;  // empty: all namespaces
  LabelSelector labels;
  FieldSelector fields;

  // Parses the selector texts of a watch request; a bad selector is a 400 Status.
  static Result<WatchFilter> parse(const ResourceInfo& res, std::string ns,
                                   const std::string& labelSelector,
                                   const std::string& fieldSelector);

  bool matches(const Entry& e) const;
  // The event this watch gets for a change, or nullopt when the change is not its business.
  std::optional<EventType> classify(const ChangeEvent& change) const;
};

// The 410 a watch from a resourceVersion before the compaction point gets.
Status expiredWatch(uint64_t requestedRv, uint64_t compactedRv);

}  // namespace dirsmith::simulator
