// The values of the walk (kube/objects/objects_walker.h): strings, string lists and maps, integers, and
// the untyped rest written out compact.
#include <type_traits>
#include <vector>

#include "base/format.h"
#include "kube/objects/objects_walker.h"

namespace ds::kube::decode {
namespace {

// Scratch for the packed form of a list or map being read (they do not nest).
std::string& packedScratch() {
  thread_local std::string scratch;
  return scratch;
}

}  // namespace

std::string_view typeName(od::json_type t) {
  switch (t) {
    case od::json_type::array: return "array";
    case od::json_type::object: return "object";
    case od::json_type::number: return "number";
    case od::json_type::string: return "string";
    case od::json_type::boolean: return "boolean";
    case od::json_type::null: return "null";
  }
  return "value";
}

// Appends `s` as a JSON string. Input strings are valid UTF-8 (the parser checks), so only quotes,
// backslashes and control characters need escaping.
void appendJsonString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  size_t plain = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  out.append(s.data() + plain, s.size() - plain);
  out += '"';
}

bool Walker::string(od::value& v, od::json_type t, const Path& at, std::string& out) {
  std::string_view s;
  if (!stringView(v, t, at, s)) return false;
  out.assign(s);
  return true;
}

// A string value, unescaped in the parser's buffer: valid until the next string is read.
bool Walker::stringView(od::value& v, od::json_type t, const Path& at, std::string_view& out) {
  if (t != od::json_type::string) return mismatch(at, "string", t);
  if (auto e = v.get_string().get(out)) return malformed(at, e);
  return true;
}

SharedString Walker::text(std::string_view s, const Field& row) {
  return (row.flags & fields::kIntern) ? SharedString::interned(s) : SharedString(s);
}

// Lists and maps are interned: the claims and volumes of a cluster mostly carry the same access
// modes, finalizers, quantities and annotation maps.
template <class List>
bool Walker::stringList(od::value& v, od::json_type t, const Path& at, List& out) {
  if (t != od::json_type::array) return mismatch(at, "array", t);
  od::array a;
  if (auto e = v.get_array().get(a)) return malformed(at, e);
  out.clear();
  constexpr bool kPacked = std::is_same_v<List, StringList>;
  std::string& packed = packedScratch();
  packed.clear();
  size_t i = 0;
  for (auto result : a) {
    const Path ea{&at, {}, i++, true};
    od::value e;
    if (auto err = std::move(result).get(e)) return malformed(ea, err);
    od::json_type et;
    if (auto err = e.type().get(et)) return malformed(ea, err);
    if (et != od::json_type::string) return mismatch(ea, "string", et);
    std::string_view s;
    if (auto err = e.get_string().get(s)) return malformed(ea, err);
    if constexpr (kPacked) {
      packed::appendItem(packed, s);
    } else {
      out.push_back(std::string(s));
    }
  }
  if constexpr (kPacked) out = StringList::fromPacked(packed, /*intern=*/true);
  return true;
}

bool Walker::stringMap(od::value& v, od::json_type t, const Path& at, StringMap& out, int depth) {
  if (depth > kMaxDepth) return tooDeep(at);
  if (t != od::json_type::object) return mismatch(at, "object", t);
  od::object o;
  if (auto e = v.get_object().get(o)) return malformed(at, e);
  out.clear();
  // Servers send maps with their keys in order, so entries are appended to the packed form and
  // the map built once; a key out of order falls back to inserting into the map.
  std::string& packed = packedScratch();
  packed.clear();
  size_t lastKey = 0, lastKeySize = 0;  // in `packed`
  bool inOrder = true;
  for (auto result : o) {
    od::field f;
    if (auto e = std::move(result).get(f)) return malformed(at, e);
    std::string_view k;
    bool inPlace = false;
    if (!key(f, k, at, &inPlace)) return false;
    // An unescaped key lives in the parser's string buffer, which reading the value reuses.
    std::string keyCopy;
    if (!inPlace) {
      keyCopy.assign(k);
      k = keyCopy;
    }
    const Path ka{&at, k};
    od::value e = f.value();
    od::json_type et;
    if (auto err = e.type().get(et)) return malformed(ka, err);
    if (et != od::json_type::string) return mismatch(ka, "string", et);
    std::string_view s;
    if (auto err = e.get_string().get(s)) return malformed(ka, err);
    if (inOrder) {
      const std::string_view last(packed.data() + lastKey, lastKeySize);
      if (packed.empty() || k > last) {
        packed::appendItem(packed, k);
        lastKey = packed.size() - k.size();
        lastKeySize = k.size();
        packed::appendItem(packed, s);
        continue;
      }
      if (k == last) continue;  // a repeated key keeps its first value, as emplace does
      out = StringMap::fromPacked(packed, /*intern=*/false);
      inOrder = false;
    }
    out.emplace(k, s);
  }
  out = StringMap::fromPacked(inOrder ? std::string_view(packed) : out.packedBytes(),
                              /*intern=*/true);
  return true;
}

// Integers must be JSON integers in range; a float like 1.5 is a mismatch.
bool Walker::integer(od::value& v, od::json_type t, const Path& at, int64_t min, int64_t max,
             int64_t& out) {
  const char* want = max <= INT32_MAX ? "int32" : "int64";
  if (t != od::json_type::number) return mismatch(at, want, t);
  od::number n;
  if (auto e = v.get_number().get(n)) return malformed(at, e);
  if (n.is_int64()) {
    const int64_t x = n.get_int64();
    if (x >= min && x <= max) {
      out = x;
      return true;
    }
  }
  return mismatch(at, want, t);
}

// Appends the value compact. Strings are re-escaped and numbers checked, so the rest is always
// valid JSON whatever the input.
bool Walker::untyped(od::value& v, std::string& out, const Path& at, int depth) {
  if (depth > kMaxDepth) return tooDeep(at);
  od::json_type t;
  if (auto e = v.type().get(t)) return malformed(at, e);
  switch (t) {
    case od::json_type::object: {
      od::object o;
      if (auto e = v.get_object().get(o)) return malformed(at, e);
      out += '{';
      bool first = true;
      for (auto result : o) {
        od::field f;
        if (auto e = std::move(result).get(f)) return malformed(at, e);
        std::string_view k;
        if (!key(f, k, at)) return false;
        if (!first) out += ',';
        first = false;
        appendJsonString(out, k);
        out += ':';
        if (!untyped(f.value(), out, at, depth + 1)) return false;
      }
      out += '}';
      return true;
    }
    case od::json_type::array: {
      od::array a;
      if (auto e = v.get_array().get(a)) return malformed(at, e);
      out += '[';
      bool first = true;
      for (auto result : a) {
        od::value e;
        if (auto err = std::move(result).get(e)) return malformed(at, err);
        if (!first) out += ',';
        first = false;
        if (!untyped(e, out, at, depth + 1)) return false;
      }
      out += ']';
      return true;
    }
    case od::json_type::string: {
      std::string_view s;
      if (auto e = v.get_string().get(s)) return malformed(at, e);
      appendJsonString(out, s);
      return true;
    }
    case od::json_type::number: {
      std::string_view token = v.raw_json_token();
      while (!token.empty() && (token.back() == ' ' || token.back() == '\n' ||
                                token.back() == '\r' || token.back() == '\t')) {
        token.remove_suffix(1);
      }
      od::number n;
      if (auto e = v.get_number().get(n)) return malformed(at, e);
      out += token;
      return true;
    }
    case od::json_type::boolean: {
      bool b;
      if (auto e = v.get_bool().get(b)) return malformed(at, e);
      out += b ? "true" : "false";
      return true;
    }
    case od::json_type::null: {
      bool isNull = false;
      if (auto e = v.is_null().get(isNull)) return malformed(at, e);
      if (!isNull) return fail(at, "malformed JSON");
      out += "null";
      return true;
    }
  }
  return fail(at, "malformed JSON");
}

template bool Walker::stringList(od::value&, od::json_type, const Path&, StringList&);
template bool Walker::stringList(od::value&, od::json_type, const Path&,
                                 std::vector<std::string>&);

}  // namespace ds::kube::decode
