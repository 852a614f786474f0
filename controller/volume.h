// The contract between the generic provisioning controller and a provisioner.
//
// A provisioner implements `Provisioner`; it may also offer the optional capabilities `Qualifier`,
// `DeletionGuard` and `BlockProvisioner`, which the controller discovers at run time with
// dynamic_cast. Provisioners must accept concurrent calls for different claims and volumes.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "kube/objects/objects.h"

namespace ds::controller {

// What a provisioner reports about work that may go on after Provision returns.
using ProvisioningState = std::string;
inline const ProvisioningState kProvisioningFinished = "Finished";
inline const ProvisioningState kProvisioningInBackground = "Background";
inline const ProvisioningState kProvisioningNoChange = "NoChange";
inline const ProvisioningState kProvisioningReschedule = "Reschedule";

struct ProvisionOptions {
  std::shared_ptr<const kube::StorageClass> StorageClass;
  std::string PVName;
  std::shared_ptr<const kube::PersistentVolumeClaim> PVC;
  std::shared_ptr<const kube::Node> SelectedNode;  // may be null
};

struct ProvisionResult {
  std::shared_ptr<kube::PersistentVolume> volume;  // set exactly when error is none
  ProvisioningState state = kProvisioningFinished;
  Error error;
};

class Provisioner {
 public:
  virtual ~Provisioner() = default;
  virtual Error Delete(const Context& ctx, const kube::PersistentVolume& volume) = 0;
  virtual ProvisionResult Provision(const Context& ctx, const ProvisionOptions& options) = 0;
};

// Optional: decides whether a claim should be provisioned at all.
class Qualifier {
 public:
  virtual ~Qualifier() = default;
  virtual bool ShouldProvision(const Context& ctx, const kube::PersistentVolumeClaim& claim) = 0;
};

// Optional: decides whether a released volume may be deleted.
class DeletionGuard {
 public:
  virtual ~DeletionGuard() = default;
  virtual bool ShouldDelete(const Context& ctx, const kube::PersistentVolume& volume) = 0;
};

// Optional: a provisioner that can provide block volumes.
class BlockProvisioner : public Provisioner {
 public:
  virtual bool SupportsBlock(const Context& ctx) = 0;
};

// Returned by a provisioner to say "not mine": the controller stops without retry or event. It is
// recognised only as the error itself, never when wrapped inside another error.
class IgnoredError final : public ErrorValue {
 public:
  explicit IgnoredError(std::string reason) : Reason(std::move(reason)) {}
  std::string message() const override { return "ignored because " + Reason; }
  std::string typeName() const override { return "controller.IgnoredError"; }
  std::string Reason;
};

inline Error newIgnoredError(std::string reason) {
  return Error(std::make_shared<IgnoredError>(std::move(reason)));
}

}  // namespace ds::controller
