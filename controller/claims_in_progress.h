// The claims whose provisioning goes on in the background, by UID. A claim stays reachable here
// after it has left the informer's cache, so its key can still be worked until the provisioner
// reports an end. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "base/thread_annotations.h"
#include "kube/objects/objects.h"

namespace ds::controller {

class ClaimsInProgress {
 public:
  // The stored claim, or null.
  std::shared_ptr<const kube::PersistentVolumeClaim> load(const std::string& uid) const
      EXCLUDES(mu_);
  void store(const std::string& uid, std::shared_ptr<const kube::PersistentVolumeClaim> claim)
      EXCLUDES(mu_);
  void erase(const std::string& uid) EXCLUDES(mu_);
  size_t size() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::map<std::string, std::shared_ptr<const kube::PersistentVolumeClaim>> claims_ GUARDED_BY(mu_);
  std::atomic<size_t> stored_{0};  // claims_.size(), stored under mu_, read without it
};

}  // namespace ds::controller
