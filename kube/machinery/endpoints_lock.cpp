/*
 * Stores a leader-election record as encoded text in one annotation of an Endpoints object,
 * reached through the API client. A successful get, create or update leaves the resulting object
 * in object_, and update builds its next write from that, so a get or create must succeed first.
 * The mutex guards only that pointer and is not held during API requests.
 */
#include "kube/machinery/endpoints_lock.h"

#include "kube/events/event_recorder.h"

namespace ds::kube {
namespace {

// Changes the object it is given, so callers pass one that nobody else holds yet.
std::shared_ptr<Endpoints> withRecord(std::shared_ptr<Endpoints> e, const LeaderElectionRecord& r) {
  e->metadata.annotations.set(kLeaderAnnotation, encodeLeaderElectionRecord(r));
  e->metadata.hasAnnotations = true;
  return e;
}

}  // namespace

EndpointsLock::EndpointsLock(ApiClient& client, std::string ns, std::string name,
                             ResourceLockConfig config)
    : client_(client), ns_(std::move(ns)), name_(std::move(name)), config_(std::move(config)) {}

Result<std::pair<LeaderElectionRecord, std::string>> EndpointsLock::get(const Context& ctx) {
  ASSIGN_OR_RETURN(ObjectPtr obj, client_.get(ctx, kEndpoints, ns_, name_));
  {
    MutexLock lock(mu_);
    // Cached before the annotation is looked at, so update can follow even when the record is
    // absent or fails to decode.
    object_ = obj;
  }
  auto it = obj->metadata.annotations.find(kLeaderAnnotation);
  if (it == obj->metadata.annotations.end()) {
    // An object without the annotation is a success with an empty record and empty text, not an
    // error.
    return std::pair<LeaderElectionRecord, std::string>{LeaderElectionRecord{}, std::string()};
  }
  ASSIGN_OR_RETURN(auto record, decodeLeaderElectionRecord(it->second));
  return std::pair<LeaderElectionRecord, std::string>{record, it->second};
}

Error EndpointsLock::create(const Context& ctx, const LeaderElectionRecord& r) {
  auto e = std::make_shared<Endpoints>();
  e->metadata.name = name_;
  e->metadata.namespace_ = ns_;
  ASSIGN_OR_RETURN(auto created, client_.create(ctx, kEndpoints, ns_, *withRecord(e, r)));
  MutexLock lock(mu_);
  object_ = created;
  return {};
}

Error EndpointsLock::update(const Context& ctx, const LeaderElectionRecord& r) {
  ObjectPtr last;
  {
    MutexLock lock(mu_);
    last = object_;
  }
  auto endpoints = as<Endpoints>(last);
  if (!endpoints) return newError("endpoint not initialized, call get or create first");
  // The cached object may be in use by recordEvent outside the lock, so the record goes into a
  // clone. If the request fails, object_ stays as it was.
  auto copy = std::static_pointer_cast<Endpoints>(endpoints->clone());
  ASSIGN_OR_RETURN(auto updated, client_.update(ctx, kEndpoints, ns_, *withRecord(copy, r)));
  MutexLock lock(mu_);
  object_ = updated;
  return {};
}

void EndpointsLock::recordEvent(std::string_view text) {
  if (!config_.recorder) return;
  ObjectPtr subject;
  {
    MutexLock lock(mu_);
    subject = object_;
  }
  // Before any successful get or create, the event is attached to an object holding just the name
  // and namespace.
  if (!subject) {
    auto e = std::make_shared<Endpoints>();
    e->metadata.name = name_;
    e->metadata.namespace_ = ns_;
    subject = e;
  }
  config_.recorder->eventf(*subject, kEventTypeNormal, "LeaderElection", "%v %v", config_.identity,
                           text);
}

Result<std::shared_ptr<ResourceLock>> newEndpointsLock(ApiClient& client, std::string ns,
                                                       std::string name,
                                                       ResourceLockConfig config) {
  if (ns.empty()) return newError("lock namespace must not be empty");
  if (name.empty()) return newError("lock name must not be empty");
  if (config.identity.empty()) return newError("lock identity must not be empty");
  return std::shared_ptr<ResourceLock>(
      std::make_shared<EndpointsLock>(client, std::move(ns), std::move(name), std::move(config)));
}

}  // namespace ds::kube
