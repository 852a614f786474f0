// The three patch formats of the API server: JSON merge patch (RFC 7386), strategic merge patch
// (merge patch plus list merging by key for the fields our kinds use, and the $patch,
// $setElementOrder, $deleteFromPrimitiveList and $retainKeys directives), and JSON patch
// (RFC 6902). Pure functions; thread-safe.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "tools/simulator/store.h"

namespace dirsmith::simulator {

enum class PatchType { kMerge, kStrategicMerge, kJson, kApply };

// Maps a Content-Type (parameters ignored) to a patch type; false when unsupported.
bool patchTypeFromContentType(const std::string& contentType, PatchType& out);

// Applies `patch` to `target`. On failure returns false and sets `error`.
bool applyPatch(PatchType type, nlohmann::json& target, const nlohmann::json& patch,
                std::string& error);

// The patch step of the server's patch handler: applies `patch` to a stored object `obj` (kept
// without kind and apiVersion) and leaves in `obj` the result with kind and apiVersion, ready for
// Store::update(). A patch that does not apply is a 422; one whose result is not an object of the
// same kind is a 400. `obj` is unspecified on failure.
Status patchStoredObject(const ResourceInfo& res, PatchType type, const nlohmann::json& patch,
                         nlohmann::json& obj);

}  // namespace dirsmith::simulator
