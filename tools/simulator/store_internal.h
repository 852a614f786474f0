// Pieces the store's files share: JSON field helpers, the server's validation and create-time
// defaults, and timestamps. Internal to the simulator's store; stateless and thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tools/simulator/store.h"

namespace dirsmith::simulator {

// metadata of an object, or an empty object.
const json& metaOf(const json& obj);
// The string field `key` of `obj`, or "".
std::string str(const json& obj, const char* key);
bool hasFinalizers(const json& obj);
void addFinalizer(json& obj, const std::string& f);
// RFC 3339 time `seconds` after `now`, to the second.
std::string timeAfter(int64_t seconds, std::chrono::system_clock::time_point now);
EntryPtr makeEntry(json obj);

struct FieldError {
  std::string field;
  std::string type;  // "Required value", "Invalid value: ...", "Forbidden: ..."
  std::string reason;
};

// A 422 Invalid listing the field errors, as the server words it.
Status invalidStatus(const ResourceInfo& res, const std::string& name,
                     const std::vector<FieldError>& errs);
// The validation a real server applies that clients of this project can trip over.
std::vector<FieldError> validate(const ResourceInfo& res, const json& obj);
// Create-time defaults of the real server's registry strategies.
void applyCreateDefaults(const ResourceInfo& res, json& obj);

}  // namespace dirsmith::simulator
