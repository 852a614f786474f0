// Selector parsing follows the server's grammar closely enough for the clients we test:
// requirements separated by commas, set-based operators with parenthesised value lists.
#include "tools/simulator/selectors.h"

#include <algorithm>
#include <cctype>

namespace dirsmith::simulator {
namespace {

using json = nlohmann::json;

// Blank here means whatever isspace accepts, so tabs and newlines go too. Text of blanks alone
// becomes "", which both parse methods take as a selector without conditions. The cast is needed
// because isspace is undefined for negative char values.
std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Splits on commas that are not inside parentheses.
std::vector<std::string> splitTopLevel(const std::string& text) {
  // Empty pieces are kept so that the callers can refuse a stray comma: "a," gives "a" and "". The
  // depth count keeps value lists whole, so "a,b in (x,y)" gives "a" and "b in (x,y)".
  std::vector<std::string> parts;
  int depth = 0;
  std::string cur;
  for (char c : text) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == ',' && depth == 0) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(cur);
  return parts;
}

// This also catches what the operator split leaves behind: "!a=b" takes the '!' branch of
// LabelSelector::parse with the key "a=b", which is refused here for its '='.
bool validKey(const std::string& k) {
  if (k.empty() || k.size() > 316) return false;
  return std::all_of(k.begin(), k.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
           c == '/';
  });
}

// An empty value passes, since all_of holds for an empty range; "a=" therefore asks for a label
// that is present and set to "".
bool validValue(const std::string& v) {
  return v.size() <= 63 && std::all_of(v.begin(), v.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
         });
}

// Presence is reported apart from the value because "" is a legal label value. A null label map, a
// missing key and a value that is not a string all count as absent.
std::string labelOf(const json& labels, const std::string& key, bool* present) {
  if (labels.is_object()) {
    auto it = labels.find(key);
    if (it != labels.end() && it->is_string()) {
      *present = true;
      return it->get<std::string>();
    }
  }
  *present = false;
  return "";
}

// The negative operators also hold when the label is absent, so "c!=d" matches an object without
// c. The two equality operators read values[0] and rely on LabelSelector::parse to store exactly
// one value for them, even if it is empty.
bool requirementMatches(const LabelRequirement& r, const json& labels) {
  bool present = false;
  std::string v = labelOf(labels, r.key, &present);
  switch (r.op) {
    case LabelRequirement::Op::kEquals:
      return present && v == r.values[0];
    case LabelRequirement::Op::kNotEquals:
      return !present || v != r.values[0];
    case LabelRequirement::Op::kIn:
      return present && std::find(r.values.begin(), r.values.end(), v) != r.values.end();
    case LabelRequirement::Op::kNotIn:
      return !present || std::find(r.values.begin(), r.values.end(), v) == r.values.end();
    case LabelRequirement::Op::kExists:
      return present;
    case LabelRequirement::Op::kNotExists:
      return !present;
  }
  return false;
}

// Reads a dotted path such as "spec.nodeName" or "involvedObject.name" as a string.
std::string fieldValue(const json& obj, const std::string& path) {
  // Each round steps into one component: in "spec.nodeName" the dot is at 4, so the first round
  // enters "spec" and the second starts at 5 and reads "nodeName". A missing step, or a null,
  // array or object at the end, reads as "", so "spec.nodeName=" selects objects where the field
  // is unset.
  const json* cur = &obj;
  size_t start = 0;
  while (start <= path.size()) {
    size_t dot = path.find('.', start);
    std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!cur->is_object()) return "";
    auto it = cur->find(part);
    if (it == cur->end()) return "";
    cur = &*it;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (cur->is_string()) return cur->get<std::string>();
  if (cur->is_boolean()) return cur->get<bool>() ? "true" : "false";
  if (cur->is_number()) return cur->dump();
  return "";
}

}  // namespace

// Requirements are appended as they are read, so after a failure `out` holds those before the bad
// one; use it only when the result is true.
bool LabelSelector::parse(const std::string& text, LabelSelector& out, std::string& error) {
  out.reqs_.clear();
  if (trim(text).empty()) return true;
  for (const std::string& raw : splitTopLevel(text)) {
    std::string part = trim(raw);
    LabelRequirement r;
    auto fail = [&](const std::string& why) {
      error = "unable to parse requirement: " + why + ": \"" + part + "\"";
      return false;
    };
    if (part.empty()) return fail("empty requirement");
    // The order of these tests matters: "c!=d" also contains '=', and "a==b" cut at its first '='
    // would leave the value "=b".
    if (part[0] == '!') {
      r.key = trim(part.substr(1));
      r.op = LabelRequirement::Op::kNotExists;
    } else if (auto p = part.find("!="); p != std::string::npos) {
      r.key = trim(part.substr(0, p));
      r.op = LabelRequirement::Op::kNotEquals;
      r.values = {trim(part.substr(p + 2))};
    } else if (auto p2 = part.find("=="); p2 != std::string::npos) {
      r.key = trim(part.substr(0, p2));
      r.values = {trim(part.substr(p2 + 2))};
    } else if (auto p3 = part.find('='); p3 != std::string::npos) {
      r.key = trim(part.substr(0, p3));
      r.values = {trim(part.substr(p3 + 1))};
    } else if (auto open = part.find('('); open != std::string::npos) {
      if (part.back() != ')') return fail("missing )");
      // For "f notin (z)" the head is "f notin", and its last blank parts the key from the
      // operator. In "in (x)" the head has no blank, so there is no key and the requirement is
      // refused.
      std::string head = trim(part.substr(0, open));
      auto sp = head.find_last_of(" \t");
      if (sp == std::string::npos) return fail("missing operator");
      std::string op = trim(head.substr(sp + 1));
      r.key = trim(head.substr(0, sp));
      if (op == "in") {
        r.op = LabelRequirement::Op::kIn;
      } else if (op == "notin") {
        r.op = LabelRequirement::Op::kNotIn;
      } else {
        return fail("unknown operator " + op);
      }
      // Drops both parentheses: "e in (x,y)" has `open` 5 and size 10, so 3 characters from 6 on
      // give "x,y".
      std::string inner = part.substr(open + 1, part.size() - open - 2);
      size_t s = 0;
      while (true) {
        size_t c = inner.find(',', s);
        std::string v = trim(inner.substr(s, c == std::string::npos ? std::string::npos : c - s));
        // Empty items are dropped, so "(x,,y)" has two values, while "()" ends with none and is
        // refused below.
        if (!v.empty()) r.values.push_back(v);
        if (c == std::string::npos) break;
        s = c + 1;
      }
      if (r.values.empty()) return fail("for 'in', 'notin' operators, values set can't be empty");
    } else {
      r.key = part;
      r.op = LabelRequirement::Op::kExists;
    }
    if (!validKey(r.key)) return fail("invalid label key");
    for (const auto& v : r.values) {
      if (!validValue(v)) return fail("invalid label value");
    }
    out.reqs_.push_back(std::move(r));
  }
  return true;
}

// Requirements are ANDed, and a selector without any matches every object.
bool LabelSelector::matches(const json& labels) const {
  for (const auto& r : reqs_) {
    if (!requirementMatches(r, labels)) return false;
  }
  return true;
}

bool FieldSelector::parse(const std::string& text, const std::vector<std::string>& allowed,
                          FieldSelector& out, std::string& error) {
  out.terms_.clear();
  if (trim(text).empty()) return true;
  for (const std::string& raw : splitTopLevel(text)) {
    std::string part = trim(raw);
    Term t;
    size_t p;
    if ((p = part.find("!=")) != std::string::npos) {
      t.equals = false;
      t.field = trim(part.substr(0, p));
      t.value = trim(part.substr(p + 2));
    } else if ((p = part.find("==")) != std::string::npos) {
      t.field = trim(part.substr(0, p));
      t.value = trim(part.substr(p + 2));
    } else if ((p = part.find('=')) != std::string::npos) {
      t.field = trim(part.substr(0, p));
      t.value = trim(part.substr(p + 1));
    } else {
      error = "invalid selector: '" + text + "'; can't understand '" + part + "'";
      return false;
    }
    // An unsupported field has to be refused here, because fieldValue reads an unknown path as ""
    // and matches() would then answer without any error.
    bool ok = t.field == "metadata.name" || t.field == "metadata.namespace" ||
              std::find(allowed.begin(), allowed.end(), t.field) != allowed.end();
    if (!ok) {
      error = "field label not supported: " + t.field;
      return false;
    }
    out.terms_.push_back(std::move(t));
  }
  return true;
}

bool FieldSelector::matches(const json& obj) const {
  for (const auto& t : terms_) {
    std::string v = fieldValue(obj, t.field);
    // A term fails when the comparison disagrees with its operator: for "spec.nodeName!=y"
    // `equals` is false, so an object on node y compares true and is rejected.
    if ((v == t.value) != t.equals) return false;
  }
  return true;
}

namespace {

bool expressionMatches(const json& expr, const json& labels, const std::string& nodeName,
                       bool isField) {
  std::string key = expr.value("key", "");
  std::string op = expr.value("operator", "");
  std::vector<std::string> values;
  if (expr.contains("values") && expr["values"].is_array()) {
    for (const auto& v : expr["values"]) {
      if (v.is_string()) values.push_back(v.get<std::string>());
    }
  }
  bool present = false;
  std::string v;
  if (isField) {
    // metadata.name is the one field known here; any other key counts as absent, so it fails In
    // and passes NotIn.
    present = key == "metadata.name";
    v = present ? nodeName : "";
  } else {
    v = labelOf(labels, key, &present);
  }
  auto in = [&] { return std::find(values.begin(), values.end(), v) != values.end(); };
  if (op == "In") return present && in();
  if (op == "NotIn") return !present || !in();
  if (op == "Exists") return present;
  if (op == "DoesNotExist") return !present;
  // Values compare as integers, so "10" is greater than "9" although it sorts first as text. Text
  // that stoll cannot convert, or a number out of range, throws and counts as no match.
  if (op == "Gt" || op == "Lt") {
    if (!present || values.size() != 1) return false;
    try {
      long long a = std::stoll(v), b = std::stoll(values[0]);
      return op == "Gt" ? a > b : a < b;
    } catch (...) {
      return false;
    }
  }
  return false;
}

}  // namespace

bool nodeSelectorTermsMatch(const json& terms, const json& nodeLabels,
                            const std::string& nodeName) {
  if (terms.is_null()) return true;
  if (!terms.is_array()) return false;
  for (const auto& term : terms) {  // terms are ORed
    // The expressions of both lists are ANDed. `any` tells a term whose expressions all hold from
    // one that has none: an empty term leaves `all` true but must not match.
    bool any = false, all = true;
    for (const char* field : {"matchExpressions", "matchFields"}) {
      if (!term.contains(field) || !term[field].is_array()) continue;
      for (const auto& e : term[field]) {
        any = true;
        if (!expressionMatches(e, nodeLabels, nodeName, std::string(field) == "matchFields")) {
          all = false;
        }
      }
    }
    if (any && all) return true;
  }
  return false;
}

}  // namespace dirsmith::simulator
