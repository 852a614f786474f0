// The walk that decodes one object from simdjson's on-demand parser into its typed record and the
// compact untyped rest, following the field tables (kube/objects/objects_fields.h). Internal to the
// decoder: kube/objects/objects_walker.cpp walks records and typed members, kube/objects/objects_values.cpp reads
// strings, lists, maps, numbers and the untyped rest, and kube/objects/objects_decode.cpp drives it over
// whole documents and list pages.
//
// The walk is total: malformed JSON, a value of the wrong type for a typed field, or nesting deeper
// than kMaxDepth is an error, never an exception or unbounded recursion.
// Thread-safety: a Walker belongs to one thread.
#pragma once

#include <simdjson.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "kube/objects/json_bounds.h"
#include "kube/objects/objects_fields.h"

namespace ds::kube::decode {

namespace od = simdjson::ondemand;
using fields::Codec;
using fields::Field;
using fields::Table;

// Levels below the root value: a document nested deeper than kMaxJsonDepth is refused rather
// than walked (the walk of the untyped rest recurses once per level).
inline constexpr int kMaxDepth = kMaxJsonDepth - 1;

// A field's location for error texts ("spec.containers[0].name"). Paths live on the stack and are
// turned into text only when an error is reported.
struct Path {
  const Path* parent = nullptr;
  std::string_view key;  // empty for an array element or the root
  size_t index = 0;
  bool element = false;

  std::string str() const {
    std::string p = parent ? parent->str() : std::string();
    if (element) {
      p += '[' + std::to_string(index) + ']';
    } else if (!key.empty()) {
      if (!p.empty()) p += '.';
      p += key;
    }
    return p;
  }
};

std::string_view typeName(od::json_type t);
// Appends `s` as a JSON string. Input strings are valid UTF-8 (the parser checks), so only quotes,
// backslashes and control characters need escaping.
void appendJsonString(std::string& out, std::string_view s);

class Walker {
 public:
  Walker(std::string_view kind, void* object) : kind_(kind), object_(object) {}
  bool failed() const { return !err_.empty(); }

  Error error() const;
  bool fail(const Path& at, std::string_view what);
  bool tooDeep(const Path& at);
  bool malformed(const Path& at, simdjson::error_code e);
  bool mismatch(const Path& at, std::string_view want, od::json_type got);
  // The key of a field, unescaped. Keys without escapes (all real ones) are read in place, in the
  // input text; `inPlace` tells whether the view stays valid while further values are read.
  bool key(od::field& f, std::string_view& out, const Path& at, bool* inPlace = nullptr);
  // The record `rec` described by `t` from the object `obj`. The members no row names are
  // appended to `rest` as a compact JSON object (when `rest` is not null); with `keepName` the
  // "name" member is kept there too (list elements matched by name).
  bool record(od::object obj, const Table& t, void* rec, std::string* rest, const Path& at,
              int depth, bool keepName = false);

 private:
  // Reads one typed member. Absent and null leave the member empty.
  bool typed(od::value& v, const Field& row, void* rec, std::string* rest, bool& first,
             const Path& at, int depth);
  bool string(od::value& v, od::json_type t, const Path& at, std::string& out);
  // A string value, unescaped in the parser's buffer: valid until the next string is read.
  bool stringView(od::value& v, od::json_type t, const Path& at, std::string_view& out);
  static SharedString text(std::string_view s, const Field& row);
  // Lists and maps are interned: the claims and volumes of a cluster mostly carry the same access
  // modes, finalizers, quantities and annotation maps.
  template <class List>
  bool stringList(od::value& v, od::json_type t, const Path& at, List& out);
  bool stringMap(od::value& v, od::json_type t, const Path& at, StringMap& out, int depth);
  // Integers must be JSON integers in range; a float like 1.5 is a mismatch.
  bool integer(od::value& v, od::json_type t, const Path& at, int64_t min, int64_t max,
               int64_t& out);
  // Appends the value compact. Strings are re-escaped and numbers checked, so the rest is always
  // valid JSON whatever the input.
  bool untyped(od::value& v, std::string& out, const Path& at, int depth);
  // A kLenient row: the value is taken as compact text first, then decoded from that text by a
  // walker of its own, so that a failure can leave the member empty and keep the text.
  bool lenient(od::value& v, const Field& row, void* rec, std::string* rest, bool& first,
               const Path& at, int depth);

  std::string_view kind_;
  void* object_;  // the object being decoded (for kLenient rows)
  std::string err_;
};

}  // namespace ds::kube::decode
