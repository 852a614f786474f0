// The three patch formats of the API server: JSON merge patch (RFC 7386), strategic merge patch
// (merge patch plus list merging by key for the fields our kinds use, and the $patch,
// $setElementOrder, $deleteFromPrimitiveList and $retainKeys directives), and JSON patch
// (RFC 6902). Pure functions; thread-safe.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace dirsmith::simulator {

enum class PatchType { kMerge, kStrategicMerge, kJson, kApply };

// Maps a Content-Type (parameters ignored) to a patch type; false when unsupported.
bool patchTypeFromContentType(const std::string& contentType, PatchType& out);

// Applies `patch` to `target`. On failure returns false and sets `error`.
bool applyPatch(PatchType type, nlohmann::json& target, const nlohmann::json& patch,
                std::string& error);

}  // namespace dirsmith::simulator
