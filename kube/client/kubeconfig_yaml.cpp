/*
 * Turns kubeconfig text into a YAML tree in three steps. A scan of the raw characters refuses text
 * that is too nested or too large, yaml-cpp then builds the tree, and a recursive walk over it
 * refuses repeated keys and excessive alias expansion. The first step that fails ends the parse
 * with its error.
 */
#include "kube/client/kubeconfig_yaml.h"

#include <set>
#include <string>

#include "base/cut_text.h"
#include "base/format.h"

namespace ds::kube {
namespace {

// Refuses text whose tree could cost more than the bounds allow (see the header).
Error prescan(std::string_view text) {
  size_t openers = 0;
  size_t nodes = 1;
  size_t line = 1;
  bool atLineStart = true;
  size_t indent = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (atLineStart) {
      // A marker counts only before a space, a newline or the end of the text, so "-x" ends the
      // indentation. "- - a" adds up to 4 columns, and its two dashes also count as nodes in the
      // switch.
      const bool indicator = (c == '-' || c == '?' || c == ':') &&
                             (i + 1 == text.size() || text[i + 1] == ' ' || text[i + 1] == '\n');
      if (c == ' ' || c == '\t' || indicator) {
        if (++indent > kMaxKubeconfigIndent) {
          return errorf("yaml: line %d is indented or nested deeper than %d columns", line,
                        kMaxKubeconfigIndent);
        }
      } else if (c != '\n') {
        atLineStart = false;
      }
    }
    switch (c) {
      case '\n':
        ++line;
        ++nodes;
        atLineStart = true;
        indent = 0;
        break;
      case '[':
      case '{':
        ++nodes;
        if (++openers > kMaxKubeconfigFlowOpeners) {
          return errorf("yaml: more than %d \"[\" and \"{\" (line %d)", kMaxKubeconfigFlowOpeners,
                        line);
        }
        break;
      case ',':
      case '-':
      case ':':
      case '?':
      case '*':
        ++nodes;
        break;
      default:
        break;
    }
    if (nodes > kMaxKubeconfigNodes) {
      return errorf("yaml: more than %d lines and structural characters (line %d)",
                    kMaxKubeconfigNodes, line);
    }
  }
  return {};
}

// Checks every mapping below `node` for a repeated key; `visits` counts the nodes seen, aliases
// once per use, so that shared subtrees cannot make the walk long.
Error checkKeys(const YAML::Node& node, size_t& visits) {
  if (++visits > kMaxKubeconfigNodes) {
    return errorf("yaml: aliases expand the document past %d nodes", kMaxKubeconfigNodes);
  }
  if (node.IsSequence()) {
    for (const YAML::Node& item : node) RETURN_IF_ERROR(checkKeys(item, visits));
  } else if (node.IsMap()) {
    std::set<std::string> keys;
    for (const auto& entry : node) {
      // Scalar keys are compared by their text, so 1 and "1" clash. The set belongs to this
      // mapping alone, so a nested mapping may reuse a name.
      if (entry.first.IsScalar() && !keys.insert(entry.first.Scalar()).second) {
        // Mark() counts lines from 0.
        return errorf("yaml: line %d: mapping key %q is given twice", entry.first.Mark().line + 1,
                      cutServerText(entry.first.Scalar()));
      }
      RETURN_IF_ERROR(checkKeys(entry.first, visits));
      RETURN_IF_ERROR(checkKeys(entry.second, visits));
    }
  }
  return {};
}

}  // namespace

Result<YAML::Node> parseKubeconfigYaml(std::string_view text) {
  RETURN_IF_ERROR(prescan(text));
  YAML::Node root;
  // yaml-cpp throws on bad syntax, which becomes an Error here. Empty text gives a null node,
  // which passes the key check.
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return errorf("yaml: %s", e.what());
  }
  size_t visits = 0;
  RETURN_IF_ERROR(checkKeys(root, visits));
  return root;
}

}  // namespace ds::kube
