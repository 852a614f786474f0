#include "kube/objects/objects_walker.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "base/format.h"

namespace ds::kube::decode {
namespace {

static_assert(std::endian::native == std::endian::little, "the key scan reads bytes as words");
// Table::matchRaw reads as many bytes as a row's key, plus one, from wherever a key begins.
static_assert(fields::kMaxRowKey < simdjson::SIMDJSON_PADDING,
              "row keys must be shorter than the parser's padding");

// Appends `"key":` for a row's key, which is a plain identifier that needs no escaping.
void appendKey(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

// Whether the rest written from `start` on is just "{}".
bool isEmptyObject(const std::string& rest, size_t start) {
  return rest.size() == start + 2 && rest[start] == '{' && rest[start + 1] == '}';
}

}  // namespace

Error Walker::error() const {
  return err_.empty() ? Error() : errorf("decoding %s: %s", kind_, err_);
}

bool Walker::fail(const Path& at, std::string_view what) {
  if (err_.empty()) {
    const std::string where = at.str();
    err_ = where.empty() ? std::string(what) : format("%s: %s", where, what);
  }
  return false;
}

bool Walker::tooDeep(const Path& at) {
  return fail(at, format("JSON nested deeper than %d levels", kMaxJsonDepth));
}

bool Walker::malformed(const Path& at, simdjson::error_code e) {
  return fail(at, format("malformed JSON (%s)", simdjson::error_message(e)));
}

bool Walker::mismatch(const Path& at, std::string_view want, od::json_type got) {
  return fail(at, format("expected %s, got %s", want, typeName(got)));
}

// The key of a field, unescaped. Keys without escapes (all real ones) are read in place, in the
// input text; `inPlace` tells whether the view stays valid while further values are read.
bool Walker::key(od::field& f, std::string_view& out, const Path& at, bool* inPlace) {
  // The key is scanned eight bytes at a time for the first quote or backslash. The parser has
  // checked that every string is closed, and reads up to eight bytes past the closing quote stay
  // in the padding that follows the text.
  const char* p = f.key().raw();
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  for (size_t i = 0;; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    const uint64_t quote = w ^ (kOnes * '"'), backslash = w ^ (kOnes * '\\');
    // A high bit for each byte that is zero, exact for the lowest such byte.
    const uint64_t hits =
        (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHighs;
    if (!hits) continue;
    const size_t end = i + static_cast<size_t>(std::countr_zero(hits)) / 8;
    if (p[end] != '"') break;  // a backslash first: the key has escapes
    out = std::string_view(p, end);
    if (inPlace) *inPlace = true;
    return true;
  }
  if (inPlace) *inPlace = false;
  if (auto e = f.unescaped_key().get(out)) return malformed(at, e);
  return true;
}

// The record `rec` described by `t` from the object `obj`. The members no row names are
// appended to `rest` as a compact JSON object (when `rest` is not null); with `keepName` the
// "name" member is kept there too (list elements matched by name).
bool Walker::record(od::object obj, const Table& t, void* rec, std::string* rest, const Path& at,
            int depth, bool keepName) {
  if (depth > kMaxDepth) return tooDeep(at);
  if (rest) *rest += '{';
  bool first = true;
  for (auto result : obj) {
    od::field f;
    if (auto e = std::move(result).get(f)) return malformed(at, e);
    std::string_view k;
    const Field* row = t.matchRaw(f.key().raw());
    if (row) {
      k = row->key;
    } else {
      // A key read in place has no escapes: matchRaw has already compared it with every row.
      bool plain = false;
      if (!key(f, k, at, &plain)) return false;
      if (!plain) row = t.find(k);
    }
    if (!row) {
      if (rest) {
        if (!first) *rest += ',';
        first = false;
        appendJsonString(*rest, k);
        *rest += ':';
        if (!untyped(f.value(), *rest, Path{&at, k}, depth + 1)) return false;
      }
      continue;
    }
    if (!typed(f.value(), *row, rec, rest, first, Path{&at, k}, depth + 1)) return false;
    if (keepName && rest && k == "name") {
      // Elements matched by name keep it in the rest too.
      const std::string_view name = fields::textOf(*row, rec);
      if (!name.empty()) {
        if (!first) *rest += ',';
        first = false;
        *rest += "\"name\":";
        appendJsonString(*rest, name);
      }
    }
  }
  if (rest) *rest += '}';
  return true;
}

// Reads one typed member. Absent and null leave the member empty.
bool Walker::typed(od::value& v, const Field& row, void* rec, std::string* rest, bool& first,
           const Path& at, int depth) {
  if (row.codec == Codec::kIgnore) {
    if (at.parent && !at.parent->parent && row.key == "kind") {
      // The root's kind: a document of another kind is an error. As servers write it, without
      // escapes, it is compared where it lies.
      const std::string_view token = v.raw_json_token();
      if (token.size() == kind_.size() + 2 && token.front() == '"' && token.back() == '"' &&
          token.substr(1, kind_.size()) == kind_) {
        return true;
      }
      od::json_type t;
      if (auto e = v.type().get(t)) return malformed(at, e);
      if (t == od::json_type::string) {
        std::string_view s;
        if (auto e = v.get_string().get(s)) return malformed(at, e);
        if (s != kind_) {
          err_ = format("unexpected object kind %q in answer (expected %q)", s, kind_);
          return false;
        }
      }
    }
    return true;  // skipped
  }
  if (row.flags & fields::kLenient) return lenient(v, row, rec, rest, first, at, depth);
  od::json_type t;
  if (auto e = v.type().get(t)) return malformed(at, e);
  if (t == od::json_type::null) return true;
  void* m = row.member(rec);
  switch (row.codec) {
    case Codec::kIgnore: return true;
    case Codec::kString: return string(v, t, at, *static_cast<std::string*>(m));
    case Codec::kOptString: {
      std::string s;
      if (!string(v, t, at, s)) return false;
      *static_cast<std::optional<std::string>*>(m) = std::move(s);
      return true;
    }
    case Codec::kText: {
      std::string_view s;
      if (!stringView(v, t, at, s)) return false;
      *static_cast<SharedString*>(m) = text(s, row);
      return true;
    }
    case Codec::kOptText: {
      std::string_view s;
      if (!stringView(v, t, at, s)) return false;
      *static_cast<std::optional<SharedString>*>(m) = text(s, row);
      return true;
    }
    case Codec::kStringList: return stringList(v, t, at, *static_cast<StringList*>(m));
    case Codec::kStrings: return stringList(v, t, at, *static_cast<std::vector<std::string>*>(m));
    case Codec::kAnnotations:
      static_cast<ObjectMeta*>(rec)->hasAnnotations = true;
      return stringMap(v, t, at, *static_cast<StringMap*>(m), depth);
    case Codec::kStringMap: return stringMap(v, t, at, *static_cast<StringMap*>(m), depth);
    case Codec::kInt32: {
      int64_t x;
      if (!integer(v, t, at, INT32_MIN, INT32_MAX, x)) return false;
      *static_cast<int32_t*>(m) = static_cast<int32_t>(x);
      return true;
    }
    case Codec::kOptInt64: {
      int64_t x;
      if (!integer(v, t, at, INT64_MIN, INT64_MAX, x)) return false;
      *static_cast<std::optional<int64_t>*>(m) = x;
      return true;
    }
    case Codec::kGroup:
    case Codec::kOptRecord: {
      if (t != od::json_type::object) return mismatch(at, "object", t);
      od::object o;
      if (auto e = v.get_object().get(o)) return malformed(at, e);
      void* inner = row.codec == Codec::kGroup ? m : row.ops->add(m);
      const size_t mark = rest ? rest->size() : 0;
      if (rest) {
        if (!first) *rest += ',';
        appendKey(*rest, row.key);
      }
      const size_t valueStart = rest ? rest->size() : 0;
      if (!record(o, *row.table, inner, rest, at, depth)) return false;
      if (rest) {
        // A record with nothing left is left out: toJson() creates what its typed fields need.
        if (isEmptyObject(*rest, valueStart)) {
          rest->resize(mark);
        } else {
          first = false;
        }
      }
      return true;
    }
    case Codec::kRecordList: {
      if (t != od::json_type::array) return mismatch(at, "array", t);
      od::array a;
      if (auto e = v.get_array().get(a)) return malformed(at, e);
      row.ops->clear(m);
      const size_t mark = rest ? rest->size() : 0;
      if (rest) {
        if (!first) *rest += ',';
        appendKey(*rest, row.key);
        *rest += '[';
      }
      bool allEmpty = true;
      size_t i = 0;
      for (auto result : a) {
        od::value e;
        const Path ea{&at, {}, i, true};
        if (auto err = std::move(result).get(e)) return malformed(ea, err);
        od::json_type et;
        if (auto err = e.type().get(et)) return malformed(ea, err);
        if (et != od::json_type::object) return mismatch(ea, "object", et);
        od::object o;
        if (auto err = e.get_object().get(o)) return malformed(ea, err);
        if (rest && i > 0) *rest += ',';
        const size_t elementStart = rest ? rest->size() : 0;
        if (!record(o, *row.table, row.ops->add(m), rest, ea, depth + 1,
                    (row.flags & fields::kByName) != 0)) {
          return false;
        }
        if (rest && !isEmptyObject(*rest, elementStart)) allEmpty = false;
        ++i;
      }
      if (rest) {
        if (allEmpty) {
          rest->resize(mark);
        } else {
          *rest += ']';
          first = false;
        }
      }
      return true;
    }
  }
  return true;
}

// A kLenient row: the value is taken as compact text first, then decoded from that text by a
// walker of its own, so that a failure can leave the member empty and keep the text.
bool Walker::lenient(od::value& v, const Field& row, void* rec, std::string* rest, bool& first,
             const Path& at, int depth) {
  std::string text = "{";
  appendJsonString(text, row.key);
  text += ':';
  if (!untyped(v, text, at, depth)) return false;  // malformed JSON still fails the object
  text += '}';
  Field strict = row;
  strict.flags &= ~fields::kLenient;
  const Table single{&strict, 1};
  thread_local od::parser parser;
  simdjson::padded_string input(text);
  od::document doc;
  od::object obj;
  Walker inner(kind_, object_);
  std::string innerRest;
  if (parser.iterate(input).get(doc) || doc.get_object().get(obj)) {
    return fail(at, "malformed JSON");
  }
  if (inner.record(obj, single, rec, rest ? &innerRest : nullptr, *at.parent, depth - 1)) {
    if (rest && innerRest.size() > 2) {
      if (!first) *rest += ',';
      first = false;
      rest->append(innerRest, 1, innerRest.size() - 2);
    }
    return true;
  }
  row.ops->clear(row.member(rec));
  *row.lenientError(object_) = inner.error().message();
  if (rest) {
    if (!first) *rest += ',';
    first = false;
    rest->append(text, 1, text.size() - 2);
  }
  return true;
}

}  // namespace ds::kube::decode
