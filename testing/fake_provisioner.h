// A scripted provisioner for tests of the controller and of code that builds one, with and without
// the optional capabilities. Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "controller/volume.h"
#include "testing/fake_event_recorder.h"

namespace ds::testing {

// "Type Reason message" per recorded event, for compact assertions.
inline std::vector<std::string> eventSummaries(const FakeEventRecorder& recorder) {
  std::vector<std::string> out;
  for (const auto& e : recorder.events()) out.push_back(e.type + " " + e.reason + " " + e.message);
  return out;
}

// What a fake provisioner does and what it was asked. Defaults: Provision returns a volume named
// options.PVName; Delete succeeds.
struct ProvisionerScript {
  std::function<controller::ProvisionResult(const Context&, const controller::ProvisionOptions&)>
      provision;
  std::function<Error(const Context&, const kube::PersistentVolume&)> remove;
  bool shouldProvision = true;
  bool shouldDelete = true;
  bool supportsBlock = false;

  mutable Mutex mu;
  std::vector<controller::ProvisionOptions> provisionCalls GUARDED_BY(mu);
  std::vector<std::string> deleteCalls GUARDED_BY(mu);  // volume names

  controller::ProvisionResult doProvision(const Context& ctx,
                                          const controller::ProvisionOptions& options)
      EXCLUDES(mu) {
    {
      MutexLock lock(mu);
      provisionCalls.push_back(options);
    }
    if (provision) return provision(ctx, options);
    auto pv = std::make_shared<kube::PersistentVolume>();
    pv->metadata.name = options.PVName;
    pv->spec.persistentVolumeReclaimPolicy = "Delete";
    return controller::ProvisionResult{pv, controller::kProvisioningFinished, Error()};
  }
  Error doDelete(const Context& ctx, const kube::PersistentVolume& volume) EXCLUDES(mu) {
    {
      MutexLock lock(mu);
      deleteCalls.push_back(volume.metadata.name);
    }
    return remove ? remove(ctx, volume) : Error();
  }
  size_t provisionCount() const EXCLUDES(mu) {
    MutexLock lock(mu);
    return provisionCalls.size();
  }
  size_t deleteCount() const EXCLUDES(mu) {
    MutexLock lock(mu);
    return deleteCalls.size();
  }
  // The options of every Provision call so far, in order.
  std::vector<controller::ProvisionOptions> provisions() const EXCLUDES(mu) {
    MutexLock lock(mu);
    return provisionCalls;
  }
  void clearProvisions() EXCLUDES(mu) {
    MutexLock lock(mu);
    provisionCalls.clear();
  }
};

// The mandatory interface, answered from the script, on top of `Interface` (the provisioner
// interface itself, or one that extends it).
template <typename Interface>
class ScriptedProvisioner : public Interface {
 public:
  explicit ScriptedProvisioner(std::shared_ptr<ProvisionerScript> s) : s_(std::move(s)) {}
  Error Delete(const Context& ctx, const kube::PersistentVolume& v) override {
    return s_->doDelete(ctx, v);
  }
  controller::ProvisionResult Provision(const Context& ctx,
                                        const controller::ProvisionOptions& o) override {
    return s_->doProvision(ctx, o);
  }

 protected:
  std::shared_ptr<ProvisionerScript> s_;
};

// Implements only the mandatory interface.
class BasicProvisioner final : public ScriptedProvisioner<controller::Provisioner> {
 public:
  using ScriptedProvisioner::ScriptedProvisioner;
};

// Implements every optional capability too, answering from the script.
class CapableProvisioner final : public ScriptedProvisioner<controller::BlockProvisioner>,
                                 public controller::Qualifier,
                                 public controller::DeletionGuard {
 public:
  using ScriptedProvisioner::ScriptedProvisioner;
  bool SupportsBlock(const Context&) override { return s_->supportsBlock; }
  bool ShouldProvision(const Context&, const kube::PersistentVolumeClaim&) override {
    return s_->shouldProvision;
  }
  bool ShouldDelete(const Context&, const kube::PersistentVolume&) override {
    return s_->shouldDelete;
  }
};

}  // namespace ds::testing
