/*
 * Decides which store changes one watch receives. parse builds the filter from a request's
 * selectors, matches tests a single object state, and classify compares the states before and
 * after a change to choose the event the watch sees.
 */
#include "tools/simulator/watch_filter.h"

namespace dirsmith::simulator {

Result<WatchFilter> WatchFilter::parse(const ResourceInfo& res, std::string ns,
                                       const std::string& labelSelector,
                                       const std::string& fieldSelector) {
  Result<WatchFilter> r;
  // Only the address is kept, so res must outlive the filter; classify also compares it by
  // identity, not by content.
  r.value.res = &res;
  r.value.ns = res.namespaced ? std::move(ns) : std::string();
  std::string err;
  if (!LabelSelector::parse(labelSelector, r.value.labels, err) ||
      !FieldSelector::parse(fieldSelector, res.fieldLabels, r.value.fields, err)) {
    r.status = Status::badRequest(err);
  }
  return r;
}

bool WatchFilter::matches(const Entry& e) const {
  const json& meta = e.obj["metadata"];
  if (res->namespaced && !ns.empty() && meta.value("namespace", "") != ns) return false;
  if (!labels.empty() && !labels.matches(meta.value("labels", json()))) return false;
  return fields.empty() || fields.matches(e.obj);
}

std::optional<EventType> WatchFilter::classify(const ChangeEvent& change) const {
  if (change.res != res) return std::nullopt;
  const bool now = matches(*change.obj);
  // A null old state counts as not matching before.
  const bool before = change.old && matches(*change.old);
  switch (change.type) {
    case EventType::kAdded:
      if (now) return EventType::kAdded;
      break;
    case EventType::kModified:
      if (now && before) return EventType::kModified;
      // With selector app=web, relabelling an object from app=db to app=web yields ADDED, and the
      // reverse yields DELETED.
      if (now) return EventType::kAdded;
      if (before) return EventType::kDeleted;
      break;
    case EventType::kDeleted:
      if (now || before) return EventType::kDeleted;
      break;
  }
  return std::nullopt;
}

Status expiredWatch(uint64_t requestedRv, uint64_t compactedRv) {
  return Status::gone("too old resource version: " + std::to_string(requestedRv) + " (" +
                      std::to_string(compactedRv) + ")");
}

}  // namespace dirsmith::simulator
