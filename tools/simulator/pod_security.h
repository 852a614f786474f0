// Pod Security admission as a real API server applies it on pod creation: the namespace label
// pod-security.kubernetes.io/enforce names a level (privileged, baseline, restricted; absent or
// unknown: privileged, the server's default), and a pod that breaks a rule of that level is refused
// with the server's 403 text. The checks cover what helper and consumer pods of this project
// touch: host namespaces, privileged containers, hostPath volumes, SELinux options (baseline), and
// privilege escalation, capabilities, volume types, root and seccomp (restricted).
//
// Stateless and thread-safe.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace dirsmith::simulator {

inline constexpr const char* kPodSecurityEnforceLabel = "pod-security.kubernetes.io/enforce";

// What `podSpec` breaks at `level` ("baseline" or "restricted"; anything else allows everything),
// each in the server's words, e.g. `hostPath volumes (volume "data")`, in the server's order.
std::vector<std::string> podSecurityViolations(const nlohmann::json& podSpec,
                                               const std::string& level);

// The server's refusal text for pod `name` breaking `level`: `pods "NAME" is forbidden: violates
// PodSecurity "LEVEL:latest": V1, V2`. Empty when nothing is broken.
std::string podSecurityRefusal(const std::string& name, const nlohmann::json& podSpec,
                               const std::string& level);

}  // namespace dirsmith::simulator
