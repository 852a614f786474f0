// Strict field validation: the real field names of the kinds clients send, kept as data, and a
// checker that reports unknown and duplicate fields the way the API server's strict decoder does.
// Stateless after first use; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace dirsmith::simulator {

// Paths of fields of `obj` (a `kind` object) that the kind does not have, e.g. "spec.foo" or
// "spec.containers[0].bar". Kinds without a schema accept any field.
std::vector<std::string> unknownFields(const std::string& kind, const nlohmann::json& obj);

// Request bodies are bounded as on a real API server, so that no client (or test) can grow the
// simulator without limit or overflow a connection thread's stack.
//
// The API server refuses a body over 3 MiB with 413 RequestEntityTooLarge; an object is far
// smaller (the cluster's store keeps at most 1.5 MiB per object).
inline constexpr size_t kMaxRequestBodyBytes = 3 * 1024 * 1024;
// Objects nest a few dozen levels at most; parsing with duplicate detection, the schema check,
// patches and writing an object back out all work once per level (recursively, or with a field
// path that grows with the depth), so an unbounded depth costs memory quadratic in it and the whole
// stack. The API client refuses the same depth in what it reads.
inline constexpr size_t kMaxJsonNestingDepth = 512;

// The deepest nesting of arrays and objects in `text`, brackets inside strings not counted.
size_t jsonNestingDepth(std::string_view text);

// Parses a request body, reporting the paths of duplicated keys in `duplicates`.
// Returns a discarded value when the text is not JSON.
nlohmann::json parseWithDuplicates(const std::string& text, std::vector<std::string>& duplicates);

}  // namespace dirsmith::simulator
