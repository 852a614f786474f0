#include "kube/objects/json_bounds.h"

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

#include "base/format.h"

namespace ds::kube {

Error checkJsonTextDepth(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  bool escape = false;
  for (char c : text) {
    if (inString) {
      if (escape) {
        escape = false;
      } else if (c == '\\') {
        escape = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > maxDepth) return errorf("JSON nested deeper than %d levels", maxDepth);
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return {};
}

namespace {

// Depth of a parsed tree, without recursion (an explicit stack of (value, depth) pairs).
bool treeWithin(const nlohmann::json& root, int maxDepth) {
  std::vector<std::pair<const nlohmann::json*, int>> stack{{&root, 0}};
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    if (depth + 1 > maxDepth) return false;
    for (const auto& child : *v) {
      if (child.is_structured()) stack.emplace_back(&child, depth + 1);
    }
  }
  return true;
}

}  // namespace

Error checkJsonDepth(const nlohmann::json& j, int maxDepth) {
  if (!treeWithin(j, maxDepth)) return errorf("JSON nested deeper than %d levels", maxDepth);
  return {};
}

Result<std::string> dumpJson(const nlohmann::json& j) {
  RETURN_IF_ERROR(checkJsonDepth(j));
  try {
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    // Only type_error 316 (invalid UTF-8) can come out of dump().
    return newError("JSON text is not valid UTF-8");
  }
}

}  // namespace ds::kube
