// Decoding of object JSON straight from the wire text into the typed record and the compact
// untyped rest, driven by the field tables (kube/objects_fields.h). The text is walked once with
// simdjson's on-demand parser: no generic tree is built. Members no row names are written out
// compact, as they come; metadata.managedFields is skipped without being looked at.
//
// The walk is total: malformed JSON, a value of the wrong type for a typed field, or nesting deeper
// than kMaxDepth is an error, never an exception or unbounded recursion.
#include "kube/objects_decode.h"

#include <simdjson.h>

#include "base/format.h"
#include "kube/json_bounds.h"
#include "kube/objects_fields.h"

namespace ds::kube {
namespace {

namespace od = simdjson::ondemand;
using fields::Codec;
using fields::Field;
using fields::Table;

// Levels below the root value: a document nested deeper than kMaxJsonDepth is refused rather
// than walked (the walk of the untyped rest recurses once per level).
constexpr int kMaxDepth = kMaxJsonDepth - 1;

// Documents larger than this (list pages) get a parser of their own that is freed after use: a
// parser holds about five times the largest document it has read, which a thread would otherwise
// keep for its whole life. Only the memory a document uses is ever touched, so the fresh parser
// costs little; single objects and watch events reuse the thread's parser.
constexpr size_t kKeptParserCapacity = 64 << 10;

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

class Walker {
 public:
  Walker(std::string_view kind, void* object) : kind_(kind), object_(object) {}

  Error error() const {
    return err_.empty() ? Error() : errorf("decoding %s: %s", kind_, err_);
  }
  bool failed() const { return !err_.empty(); }

  bool fail(const Path& at, std::string_view what) {
    if (err_.empty()) {
      const std::string where = at.str();
      err_ = where.empty() ? std::string(what) : format("%s: %s", where, what);
    }
    return false;
  }
  bool tooDeep(const Path& at) {
    return fail(at, format("JSON nested deeper than %d levels", kMaxJsonDepth));
  }
  bool malformed(const Path& at, simdjson::error_code e) {
    return fail(at, format("malformed JSON (%s)", simdjson::error_message(e)));
  }
  bool mismatch(const Path& at, std::string_view want, od::json_type got) {
    return fail(at, format("expected %s, got %s", want, typeName(got)));
  }

  // The key of a field, unescaped. Keys without escapes (all real ones) are read in place, in the
  // input text; `inPlace` tells whether the view stays valid while further values are read.
  bool key(od::field& f, std::string_view& out, const Path& at, bool* inPlace = nullptr) {
    const char* p = f.key().raw();
    for (size_t i = 0;; ++i) {
      if (p[i] == '"') {
        out = std::string_view(p, i);
        if (inPlace) *inPlace = true;
        return true;
      }
      if (p[i] == '\\') break;
    }
    if (inPlace) *inPlace = false;
    if (auto e = f.unescaped_key().get(out)) return malformed(at, e);
    return true;
  }

  // The record `rec` described by `t` from the object `obj`. The members no row names are
  // appended to `rest` as a compact JSON object (when `rest` is not null); with `keepName` the
  // "name" member is kept there too (list elements matched by name).
  bool record(od::object obj, const Table& t, void* rec, std::string* rest, const Path& at,
              int depth, bool keepName = false) {
    if (depth > kMaxDepth) return tooDeep(at);
    if (rest) *rest += '{';
    bool first = true;
    for (auto result : obj) {
      od::field f;
      if (auto e = std::move(result).get(f)) return malformed(at, e);
      std::string_view k;
      if (!key(f, k, at)) return false;
      const Field* row = t.find(k);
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
      if (keepName && rest && k == "name" && row->codec == Codec::kString) {
        // Elements matched by name keep it in the rest too.
        const auto& name = *static_cast<const std::string*>(row->member(rec));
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

 private:
  // Reads one typed member. Absent and null leave the member empty.
  bool typed(od::value v, const Field& row, void* rec, std::string* rest, bool& first,
             const Path& at, int depth) {
    if (row.codec == Codec::kIgnore) {
      if (row.key == "kind" && at.parent && !at.parent->parent) {
        // The root's kind: a document of another kind is an error.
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
          appendJsonString(*rest, row.key);
          *rest += ':';
        }
        const size_t valueStart = rest ? rest->size() : 0;
        if (!record(o, *row.table, inner, rest, at, depth)) return false;
        if (rest) {
          // A record with nothing left is left out: toJson() creates what its typed fields need.
          if (std::string_view(*rest).substr(valueStart) == "{}") {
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
          appendJsonString(*rest, row.key);
          *rest += ":[";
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
          if (rest && std::string_view(*rest).substr(elementStart) != "{}") allEmpty = false;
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

  bool string(od::value& v, od::json_type t, const Path& at, std::string& out) {
    if (t != od::json_type::string) return mismatch(at, "string", t);
    std::string_view s;
    if (auto e = v.get_string().get(s)) return malformed(at, e);
    out.assign(s);
    return true;
  }

  template <class List>
  bool stringList(od::value& v, od::json_type t, const Path& at, List& out) {
    if (t != od::json_type::array) return mismatch(at, "array", t);
    od::array a;
    if (auto e = v.get_array().get(a)) return malformed(at, e);
    out.clear();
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
      out.push_back(std::string(s));
    }
    return true;
  }

  bool stringMap(od::value& v, od::json_type t, const Path& at, StringMap& out, int depth) {
    if (depth > kMaxDepth) return tooDeep(at);
    if (t != od::json_type::object) return mismatch(at, "object", t);
    od::object o;
    if (auto e = v.get_object().get(o)) return malformed(at, e);
    out.clear();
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
      out.emplace(k, s);
    }
    return true;
  }

  // Integers must be JSON integers in range; a float like 1.5 is a mismatch.
  bool integer(od::value& v, od::json_type t, const Path& at, int64_t min, int64_t max,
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
  bool untyped(od::value v, std::string& out, const Path& at, int depth) {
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

  // A kLenient row: the value is taken as compact text first, then decoded from that text by a
  // walker of its own, so that a failure can leave the member empty and keep the text.
  bool lenient(od::value v, const Field& row, void* rec, std::string* rest, bool& first,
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

  std::string_view kind_;
  void* object_;  // the object being decoded (for kLenient rows)
  std::string err_;
};

// The parser of this thread, or a one-off parser for a large document.
class ParserLease {
 public:
  explicit ParserLease(size_t size) {
    if (size > kKeptParserCapacity) {
      own_ = std::make_unique<od::parser>();
      parser_ = own_.get();
    } else {
      thread_local od::parser kept;
      parser_ = &kept;
    }
  }
  od::parser& get() { return *parser_; }

 private:
  std::unique_ptr<od::parser> own_;
  od::parser* parser_;
};

// Whether the whole document has been read: anything after the root value is an error.
bool atEnd(od::document& doc) {
  const char* at = nullptr;
  return doc.current_location().get(at) == simdjson::OUT_OF_BOUNDS;
}

// The text with the padding simdjson reads past its end.
simdjson::padded_string padded(std::string_view text) {
  return simdjson::padded_string(text.data(), text.size());
}

// Decodes one object from `obj` into a new object of `kind`.
Result<std::shared_ptr<Object>> decodeOne(std::string_view kind, od::object obj,
                                          std::string& scratch) {
  std::shared_ptr<Object> o = fields::newObject(kind);
  const Table* table = fields::tableForKind(kind);
  if (!o || !table) return errorf("decoding %s: not a known kind", kind);
  void* self = dynamic_cast<void*>(o.get());
  Walker w(o->kind(), self);
  scratch.clear();
  if (!w.record(obj, *table, self, &scratch, Path{}, 0)) {
    return w.error();
  }
  if (scratch != "{}") o->raw.assign(scratch);  // sized to fit: cached objects keep it
  return o;
}

}  // namespace

namespace fields {

Result<std::shared_ptr<Object>> decodeText(std::string_view kind, std::string_view text) {
  return decodeObjectJson(kind, text);
}

}  // namespace fields

Result<std::shared_ptr<Object>> decodeObjectJson(std::string_view kind, std::string_view text) {
  ParserLease lease(text.size());
  simdjson::padded_string input = padded(text);
  od::document doc;
  if (auto e = lease.get().iterate(input).get(doc)) {
    return errorf("decoding %s: answer is not valid JSON (%s)", kind, simdjson::error_message(e));
  }
  od::json_type t;
  if (auto e = doc.type().get(t)) {
    return errorf("decoding %s: answer is not valid JSON (%s)", kind, simdjson::error_message(e));
  }
  if (t != od::json_type::object) {
    return errorf("decoding %s: expected object, got %s", kind, typeName(t));
  }
  od::object obj;
  if (auto e = doc.get_object().get(obj)) {
    return errorf("decoding %s: answer is not valid JSON (%s)", kind, simdjson::error_message(e));
  }
  std::string scratch;
  auto o = decodeOne(kind, obj, scratch);
  if (!o.ok()) return o;
  if (!atEnd(doc)) return errorf("decoding %s: answer is not valid JSON (trailing content)", kind);
  return o;
}

Result<ListAnswer> decodeListJson(std::string_view kind, std::string_view text) {
  ParserLease lease(text.size());
  simdjson::padded_string input = padded(text);
  auto bad = [&](simdjson::error_code e) {
    return errorf("decoding %s list: answer is not valid JSON (%s)", kind,
                  simdjson::error_message(e));
  };
  od::document doc;
  if (auto e = lease.get().iterate(input).get(doc)) return bad(e);
  od::json_type t;
  if (auto e = doc.type().get(t)) return bad(e);
  if (t != od::json_type::object) {
    return errorf("decoding %s list: answer is not a JSON object", kind);
  }
  od::object root;
  if (auto e = doc.get_object().get(root)) return bad(e);
  ListAnswer out;
  std::string scratch;
  for (auto result : root) {
    od::field f;
    if (auto e = std::move(result).get(f)) return bad(e);
    std::string_view k;
    if (auto e = f.unescaped_key().get(k)) return bad(e);
    if (k == "metadata") {
      od::value mv = f.value();
      od::json_type mt;
      if (auto e = mv.type().get(mt)) return bad(e);
      if (mt == od::json_type::null) continue;
      if (mt != od::json_type::object) {
        return errorf("decoding %s list: metadata: expected object, got %s", kind, typeName(mt));
      }
      od::object m;
      if (auto e = mv.get_object().get(m)) return bad(e);
      for (auto mr : m) {
        od::field mf;
        if (auto e = std::move(mr).get(mf)) return bad(e);
        std::string_view mk;
        if (auto e = mf.unescaped_key().get(mk)) return bad(e);
        std::string* dst = mk == "resourceVersion" ? &out.resourceVersion
                           : mk == "continue"      ? &out.continueToken
                                                   : nullptr;
        if (!dst) continue;
        const std::string name(mk);
        od::value v = mf.value();
        od::json_type vt;
        if (auto e = v.type().get(vt)) return bad(e);
        if (vt == od::json_type::null) continue;
        if (vt != od::json_type::string) {
          return errorf("decoding %s list: metadata.%s is not a string (%s)", kind, name,
                        typeName(vt));
        }
        std::string_view s;
        if (auto e = v.get_string().get(s)) return bad(e);
        dst->assign(s);
      }
    } else if (k == "items") {
      od::value iv = f.value();
      od::json_type it;
      if (auto e = iv.type().get(it)) return bad(e);
      if (it == od::json_type::null) continue;
      if (it != od::json_type::array) {
        return errorf("decoding %s list: items is not an array (%s)", kind, typeName(it));
      }
      od::array items;
      if (auto e = iv.get_array().get(items)) return bad(e);
      for (auto ir : items) {
        od::value item;
        if (auto e = std::move(ir).get(item)) return bad(e);
        od::json_type ty;
        if (auto e = item.type().get(ty)) return bad(e);
        if (ty != od::json_type::object) {
          return errorf("decoding %s list: item is not a JSON object (%s)", kind, typeName(ty));
        }
        od::object io;
        if (auto e = item.get_object().get(io)) return bad(e);
        auto o = decodeOne(kind, io, scratch);
        if (!o.ok()) return errorf("decoding %s list: %w", kind, o.error());
        out.items.push_back(std::move(*o));
      }
    }
  }
  if (!atEnd(doc)) {
    return errorf("decoding %s list: answer is not valid JSON (trailing content)", kind);
  }
  return out;
}

}  // namespace ds::kube
