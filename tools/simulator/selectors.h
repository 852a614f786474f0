// Label and field selectors as the API server parses them from `labelSelector` and
// `fieldSelector` query parameters. Immutable after parsing; safe to share between threads.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace dirsmith::simulator {

struct LabelRequirement {
  enum class Op { kEquals, kNotEquals, kIn, kNotIn, kExists, kNotExists };
  std::string key;
  Op op = Op::kEquals;
  std::vector<std::string> values;
};

class LabelSelector {
 public:
  // Parses "a=b,c!=d,e in (x,y),f notin (z),g,!h". Returns false with `error` set on bad input.
  static bool parse(const std::string& text, LabelSelector& out, std::string& error);
  bool empty() const { return reqs_.empty(); }
  // `labels` is metadata.labels (may be null).
  bool matches(const nlohmann::json& labels) const;

 private:
  std::vector<LabelRequirement> reqs_;
};

class FieldSelector {
 public:
  // Parses "metadata.name=x,spec.nodeName!=y". `allowed` lists the fields the kind supports
  // besides metadata.name and metadata.namespace.
  static bool parse(const std::string& text, const std::vector<std::string>& allowed,
                    FieldSelector& out, std::string& error);
  bool empty() const { return terms_.empty(); }
  bool matches(const nlohmann::json& obj) const;

 private:
  struct Term {
    std::string field;
    bool equals = true;
    std::string value;
  };
  std::vector<Term> terms_;
};

// Matches a node selector term list (nodeAffinity / PV nodeAffinity) against a node's labels
// and name. An empty term list matches nothing; an empty `terms` json (null) matches everything.
bool nodeSelectorTermsMatch(const nlohmann::json& terms, const nlohmann::json& nodeLabels,
                            const std::string& nodeName);

}  // namespace dirsmith::simulator
