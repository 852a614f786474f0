// Server-side printing: the meta.k8s.io/v1 Table that kubectl asks for when it prints objects
// for people (`kubectl get` without -o json), with the columns a real server shows per kind.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/simulator/store.h"

namespace dirsmith::simulator {

// True when an Accept header asks for a Table rendering.
bool wantsTable(const std::string& accept);

// A Table of `objects` (stored objects, without kind/apiVersion).
nlohmann::json toTable(const ResourceInfo& res, const std::vector<const nlohmann::json*>& objects,
                       const nlohmann::json& listMeta);

// kubectl's short age text ("45s", "3m12s", "5h", "12d").
std::string humanAge(long long seconds);

}  // namespace dirsmith::simulator
