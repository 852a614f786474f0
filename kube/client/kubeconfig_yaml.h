// Parsing a kubeconfig's YAML text within a bound on memory, and strictly enough that a file
// cannot say two things at once.
//
// yaml-cpp builds the whole tree before anything can be checked, and some shapes cost far more
// than their text: 4 MB of nested flow sequences ("[[[[...") take close to 1 GB while it parses
// them. So the text is first scanned for what drives that cost, and refused before the parser sees
// it when it could need more than a few tens of MiB:
//   - kMaxKubeconfigFlowOpeners "[" and "{" in all (any of them may open a nested collection);
//   - kMaxKubeconfigIndent columns of indentation on any line, counting each compact "- ", "? " or
//     ": " at the start of a line as a column (block nesting needs one more each level);
//   - kMaxKubeconfigNodes lines and structural characters ("," "-" ":" "?" "*") in all, which bound
//     the number of nodes.
// The scan over-counts (brackets in quoted text count too); no real kubeconfig comes near a bound.
// After parsing, a mapping that holds the same key twice is an error naming the key (yaml-cpp
// would silently use the first), and aliases may not expand the tree past kMaxKubeconfigNodes.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "base/error.h"

namespace ds::kube {

inline constexpr size_t kMaxKubeconfigFlowOpeners = 1000;
inline constexpr size_t kMaxKubeconfigIndent = 256;
inline constexpr size_t kMaxKubeconfigNodes = 50000;

// The document of `text`, or an error that starts with "yaml: ".
Result<YAML::Node> parseKubeconfigYaml(std::string_view text);

}  // namespace ds::kube
