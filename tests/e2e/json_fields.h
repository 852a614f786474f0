// Reading fields of the cluster's JSON objects in end-to-end tests.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace ds::e2e {

// The string at `p` in `j`, or "" when it is absent or not a string.
inline std::string str(const nlohmann::json& j, const nlohmann::json::json_pointer& p) {
  return j.contains(p) && j.at(p).is_string() ? j.at(p).get<std::string>() : std::string();
}

}  // namespace ds::e2e
