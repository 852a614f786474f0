// Test doubles for the controller's tests: a scripted provisioner, with and without the optional
// capabilities. Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "controller/volume.h"
#include "testing/fake_event_recorder.h"

namespace ds::controller::testing {

// "Type Reason message" per recorded event, for compact assertions.
inline std::vector<std::string> eventSummaries(const ds::testing::FakeEventRecorder& recorder) {
  std::vector<std::string> out;
  for (const auto& e : recorder.events()) out.push_back(e.type + " " + e.reason + " " + e.message);
  return out;
}

// What a fake provisioner does and what it was asked. Defaults: Provision returns a volume named
// options.PVName; Delete succeeds.
struct ProvisionerScript {
  std::function<ProvisionResult(const Context&, const ProvisionOptions&)> provision;
  std::function<Error(const Context&, const kube::PersistentVolume&)> remove;
  bool shouldProvision = true;
  bool shouldDelete = true;
  bool supportsBlock = false;

  mutable std::mutex mu;
  std::vector<ProvisionOptions> provisionCalls;  // guarded by mu
  std::vector<std::string> deleteCalls;          // guarded by mu: volume names

  ProvisionResult doProvision(const Context& ctx, const ProvisionOptions& options) {
    {
      std::lock_guard<std::mutex> g(mu);
      provisionCalls.push_back(options);
    }
    if (provision) return provision(ctx, options);
    auto pv = std::make_shared<kube::PersistentVolume>();
    pv->metadata.name = options.PVName;
    pv->spec.persistentVolumeReclaimPolicy = "Delete";
    return ProvisionResult{pv, kProvisioningFinished, Error()};
  }
  Error doDelete(const Context& ctx, const kube::PersistentVolume& volume) {
    {
      std::lock_guard<std::mutex> g(mu);
      deleteCalls.push_back(volume.metadata.name);
    }
    return remove ? remove(ctx, volume) : Error();
  }
  size_t provisionCount() const {
    std::lock_guard<std::mutex> g(mu);
    return provisionCalls.size();
  }
  size_t deleteCount() const {
    std::lock_guard<std::mutex> g(mu);
    return deleteCalls.size();
  }
};

// Implements only the mandatory interface.
class BasicProvisioner final : public Provisioner {
 public:
  explicit BasicProvisioner(std::shared_ptr<ProvisionerScript> s) : s_(std::move(s)) {}
  Error Delete(const Context& ctx, const kube::PersistentVolume& v) override {
    return s_->doDelete(ctx, v);
  }
  ProvisionResult Provision(const Context& ctx, const ProvisionOptions& o) override {
    return s_->doProvision(ctx, o);
  }

 private:
  std::shared_ptr<ProvisionerScript> s_;
};

// Implements every optional capability too, answering from the script.
class CapableProvisioner final : public BlockProvisioner, public Qualifier, public DeletionGuard {
 public:
  explicit CapableProvisioner(std::shared_ptr<ProvisionerScript> s) : s_(std::move(s)) {}
  Error Delete(const Context& ctx, const kube::PersistentVolume& v) override {
    return s_->doDelete(ctx, v);
  }
  ProvisionResult Provision(const Context& ctx, const ProvisionOptions& o) override {
    return s_->doProvision(ctx, o);
  }
  bool SupportsBlock(const Context&) override { return s_->supportsBlock; }
  bool ShouldProvision(const Context&, const kube::PersistentVolumeClaim&) override {
    return s_->shouldProvision;
  }
  bool ShouldDelete(const Context&, const kube::PersistentVolume&) override {
    return s_->shouldDelete;
  }

 private:
  std::shared_ptr<ProvisionerScript> s_;
};

}  // namespace ds::controller::testing
