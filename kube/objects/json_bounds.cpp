#include "kube/objects/json_bounds.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <utility>
#include <vector>

#include "base/format.h"

namespace ds::kube {

Error nestedTooDeep(int maxDepth) { return errorf("JSON nested deeper than %d levels", maxDepth); }

size_t JsonBracketScanner::nextBracket(std::string_view text, size_t i, size_t to) {
  const char* p = text.data();
  while (i < to) {
    if (inString_) {
      // The string ends at the next quote that is not escaped: one behind an even number of
      // backslashes. The run of backslashes ends at the opening quote at the latest.
      const void* quote = std::memchr(p + i, '"', to - i);
      if (quote == nullptr) return to;
      i = static_cast<size_t>(static_cast<const char*>(quote) - p);
      size_t backslashes = 0;
      while (backslashes < i && p[i - 1 - backslashes] == '\\') ++backslashes;
      ++i;
      if (backslashes % 2 == 0) inString_ = false;
      continue;
    }
    for (; i < to; ++i) {
      const char c = p[i];
      if (c == '"') {
        inString_ = true;
        ++i;
        break;
      }
      if (c == '{' || c == '[' || c == '}' || c == ']') return i;
    }
  }
  return to;
}

Error checkJsonTextDepth(std::string_view text, int maxDepth) {
  JsonBracketScanner scanner;
  int depth = 0;
  for (size_t i = 0; (i = scanner.nextBracket(text, i, text.size())) < text.size(); ++i) {
    if (text[i] == '{' || text[i] == '[') {
      if (++depth > maxDepth) return nestedTooDeep(maxDepth);
    } else if (depth > 0) {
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
  if (!treeWithin(j, maxDepth)) return nestedTooDeep(maxDepth);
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
