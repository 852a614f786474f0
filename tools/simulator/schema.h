// Strict field validation: the real field names of the kinds clients send, kept as data, and a
// checker that reports unknown and duplicate fields the way the API server's strict decoder does.
// Stateless after first use; thread-safe.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace dirsmith::simulator {

// Paths of fields of `obj` (a `kind` object) that the kind does not have, e.g. "spec.foo" or
// "spec.containers[0].bar". Kinds without a schema accept any field.
std::vector<std::string> unknownFields(const std::string& kind, const nlohmann::json& obj);

// Parses a request body, reporting the paths of duplicated keys in `duplicates`.
// Returns a discarded value when the text is not JSON.
nlohmann::json parseWithDuplicates(const std::string& text, std::vector<std::string>& duplicates);

}  // namespace dirsmith::simulator
