// The leader-election lock kept in an Endpoints object's annotation
// "control-plane.alpha.kubernetes.io/leader". The object carries no addresses; only the annotation
// matters. Thread-safe.
#pragma once

#include <memory>
#include <string>

#include "base/thread_annotations.h"
#include "kube/client/api_client.h"
#include "kube/machinery/leader_election.h"

namespace ds::kube {

inline constexpr std::string_view kLeaderAnnotation = "control-plane.alpha.kubernetes.io/leader";

class EndpointsLock final : public ResourceLock {
 public:
  // `client` (and the recorder in `config`) must outlive the lock.
  EndpointsLock(ApiClient& client, std::string ns, std::string name, ResourceLockConfig config);

  Result<std::pair<LeaderElectionRecord, std::string>> get(const Context& ctx) override EXCLUDES(mu_);
  Error create(const Context& ctx, const LeaderElectionRecord& r) override EXCLUDES(mu_);
  Error update(const Context& ctx, const LeaderElectionRecord& r) override EXCLUDES(mu_);
  void recordEvent(std::string_view text) override EXCLUDES(mu_);
  std::string identity() const override { return config_.identity; }
  std::string describe() const override { return ns_ + "/" + name_; }

 private:
  // Constant after construction.
  ApiClient& client_;
  const std::string ns_;
  const std::string name_;
  const ResourceLockConfig config_;

  mutable Mutex mu_;
  ObjectPtr object_ GUARDED_BY(mu_);  // the object as last read or written
};

// Builds the lock; fails when the namespace, the name or the identity is empty.
Result<std::shared_ptr<ResourceLock>> newEndpointsLock(ApiClient& client, std::string ns,
                                                       std::string name, ResourceLockConfig config);

}  // namespace ds::kube
