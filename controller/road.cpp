#include "controller/road.h"

#include <chrono>

#include "logging/error_reporter.h"
#include "logging/log.h"

namespace ds::controller {
namespace {

// The roads' failure handling (WorkItemRules::onFailure left empty).
Error retryUnderThreshold(const WorkItemRules& rules, kube::WorkQueue& queue,
                          const kube::SharedString& key, const Error& err) {
  const std::string_view kind = rules.kind;
  if (rules.failureThreshold == 0) {
    LOG_WARNING("Retrying syncing %s %q, failure %v", kind, key, queue.numRequeues(key));
    queue.addRateLimited(key);
  } else if (queue.numRequeues(key) < rules.failureThreshold) {
    LOG_WARNING("Retrying syncing %s %q because failures %v < threshold %v", kind, key,
                queue.numRequeues(key), rules.failureThreshold);
    queue.addRateLimited(key);
  } else {
    LOG_ERROR("Giving up syncing %s %q because failures %v >= threshold %v", kind, key,
              queue.numRequeues(key), rules.failureThreshold);
    if (rules.afterGivingUp) rules.afterGivingUp(key);
  }
  return errorf("error syncing %s %q: %s", kind, key, err);
}

}  // namespace

// The queues are typed to strings, so the "item is not a string" case of a loosely typed queue
// cannot arise here.
bool processNextWorkItem(const Context& ctx, Clock& clock, kube::WorkQueue& queue,
                         const WorkItemRules& rules) {
  std::optional<kube::SharedString> item = queue.get();
  if (!item) return false;
  // The queue's own key goes back to the queue; the callbacks, which look it up in caches keyed
  // by std::string, get it as one.
  const kube::SharedString& key = *item;
  const std::string keyText = key.str();

  Error toReport;
  {
    // Without a time limit the attempt runs under `ctx` itself: no context is made per key.
    const Context* attemptCtx = &ctx;
    std::optional<ContextAndCancel> limited;
    if (rules.attemptTimeout != Duration::zero()) {
      limited = withTimeout(ctx, clock, rules.attemptTimeout);
      attemptCtx = &limited->ctx;
    }
    Error err = rules.sync(*attemptCtx, keyText);
    if (err.ok()) {
      queue.forget(key);
      if (rules.afterSuccess) rules.afterSuccess(keyText);
    } else if (rules.onFailure) {
      toReport = rules.onFailure(queue, key, err);
    } else {
      toReport = retryUnderThreshold(rules, queue, key, err);
    }
    // Done before the attempt context is released.
    queue.done(key);
    if (limited) limited->cancel();
  }
  if (!toReport.ok()) REPORT_ERROR(toReport);
  return true;
}

Result<std::string> getObjectUID(const kube::HandlerObject& obj) {
  if (const auto* ptr = std::get_if<kube::ObjectPtr>(&obj)) {
    if (*ptr) return (*ptr)->metadata.uid.str();
    return newError("error decoding object, invalid type");
  }
  const auto& tombstone = std::get<kube::Tombstone>(obj);
  if (tombstone.object) return tombstone.object->metadata.uid.str();
  return newError("error decoding object tombstone, invalid type");
}

Result<std::string> volumeKey(const kube::HandlerObject& obj) {
  if (const auto* tombstone = std::get_if<kube::Tombstone>(&obj)) return tombstone->key;
  const auto& ptr = std::get<kube::ObjectPtr>(obj);
  if (!ptr) {
    return errorf("object has no meta: %v",
                  newError("object does not implement the Object interfaces"));
  }
  return kube::objectKey(*ptr);
}

std::string claimToClaimKey(const kube::PersistentVolumeClaim& claim) {
  return format("%s/%s", claim.metadata.namespace_, claim.metadata.name);
}

std::optional<std::string> getString(const kube::StringMap& map, std::string_view key,
                                     std::initializer_list<std::string_view> furtherKeys) {
  if (auto it = map.find(key); it != map.end()) return std::string(it->second);
  for (std::string_view k : furtherKeys) {
    if (auto it = map.find(k); it != map.end()) return std::string(it->second);
  }
  return std::nullopt;
}

double secondsSince(Clock& clock, MonoTime start) {
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.since(start));
  return static_cast<double>(elapsed.count()) / 1e9;
}

}  // namespace ds::controller
