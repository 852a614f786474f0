// The reasons of the events the controller records on claims and volumes.
#pragma once

#include <string_view>

namespace ds::controller {

inline constexpr std::string_view kEventProvisioning = "Provisioning";
inline constexpr std::string_view kEventProvisioningSucceeded = "ProvisioningSucceeded";
inline constexpr std::string_view kEventProvisioningFailed = "ProvisioningFailed";
inline constexpr std::string_view kEventProvisioningCleanupFailed = "ProvisioningCleanupFailed";
inline constexpr std::string_view kEventVolumeFailedDelete = "VolumeFailedDelete";

}  // namespace ds::controller
