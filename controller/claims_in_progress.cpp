#include "controller/claims_in_progress.h"

namespace ds::controller {

std::shared_ptr<const kube::PersistentVolumeClaim> ClaimsInProgress::load(
    const std::string& uid) const {
  MutexLock lock(mu_);
  auto it = claims_.find(uid);
  return it == claims_.end() ? nullptr : it->second;
}

void ClaimsInProgress::store(const std::string& uid,
                             std::shared_ptr<const kube::PersistentVolumeClaim> claim) {
  MutexLock lock(mu_);
  claims_[uid] = std::move(claim);
  stored_.store(claims_.size(), std::memory_order_release);
}

void ClaimsInProgress::erase(const std::string& uid) {
  // Every settled claim is erased, and almost always none is in progress: that case takes no lock.
  // A count of zero read here means the map was empty at that moment, so the erase takes effect
  // then.
  if (stored_.load(std::memory_order_acquire) == 0) return;
  MutexLock lock(mu_);
  claims_.erase(uid);
  stored_.store(claims_.size(), std::memory_order_release);
}

size_t ClaimsInProgress::size() const {
  MutexLock lock(mu_);
  return claims_.size();
}

}  // namespace ds::controller
