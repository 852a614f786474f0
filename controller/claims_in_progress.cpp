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
}

void ClaimsInProgress::erase(const std::string& uid) {
  MutexLock lock(mu_);
  claims_.erase(uid);
}

size_t ClaimsInProgress::size() const {
  MutexLock lock(mu_);
  return claims_.size();
}

}  // namespace ds::controller
