// Decoding of object JSON straight from the wire text into the typed record and the compact
// untyped rest, driven by the field tables (kube/objects/objects_fields.h). The text is walked once with
// simdjson's on-demand parser (kube/objects/objects_walker.h): no generic tree is built. Members no row
// names are written out compact, as they come; metadata.managedFields is skipped without being
// looked at. Watch events go the same way: the object is decoded where it stands in the event's
// text, after its envelope's type is read (by the envelope's shape, as servers write it, or by a
// walk of the envelope).
#include "kube/objects/objects_decode.h"

#include <memory>
#include <optional>

#include "base/format.h"
#include "base/thread_annotations.h"
#include "kube/objects/objects_walker.h"

namespace ds::kube {
namespace {

using decode::od::json_type;
namespace od = decode::od;
using decode::Path;
using decode::typeName;
using decode::Walker;
using fields::Table;

// Documents larger than this (list pages) are not read with the thread's own parser: a parser holds
// about five times the largest document it has read, which every thread would otherwise keep for
// its whole life. Single objects and watch events reuse the thread's parser.
constexpr size_t kKeptParserCapacity = 64 << 10;

// The parser of this thread for small documents; for a large one (a list page) the process's one
// large parser, which threads take in turn. Reusing it spares the allocation and first touch of
// its buffers on every page, and a single one bounds what decoding holds to one page's worth
// however many informers list at once: pages arrive a few per second and decode in milliseconds,
// so taking turns costs nothing noticeable, where a parser per page would leave several megabytes
// of freed buffers scattered through the heap. Lists are rare once the caches are filled (a
// relist follows only an expired watch), so the large parser's buffers (about five times a page,
// some 8 MB) are given back after the last page of a list rather than kept for the process's life.
class ParserLease {
 public:
  // Leases a parser for `text` and copies the text into the padded buffer that goes with it.
  explicit ParserLease(std::string_view text) {
    lease(text.size());
    kept_->buffer.assign(text);
    kept_->buffer.append(simdjson::SIMDJSON_PADDING, '\0');
    input_ = simdjson::padded_string_view(kept_->buffer.data(), text.size(), kept_->buffer.size());
  }
  // Leases a parser for text that is read where it lies, without a copy.
  explicit ParserLease(PaddedText padded) {
    const std::string_view text = padded.text;
    lease(text.size());
    input_ = simdjson::padded_string_view(text.data(), text.size(), text.size() + kJsonPadding);
  }
  ParserLease(const ParserLease&) = delete;
  ParserLease& operator=(const ParserLease&) = delete;
  ~ParserLease() {
    // Still under the large parser's lock: `large_` is destroyed after this body.
    if (large_ && releaseLarge_) *kept_ = Kept();
  }

  simdjson::simdjson_result<od::document> iterate() { return kept_->parser.iterate(input_); }
  // Frees the large parser's buffers when the lease ends: no further page is expected soon. A
  // thread's own small parser is always kept.
  void releaseLargeAfterUse() { releaseLarge_ = true; }

 private:
  // A parser and the buffer that holds the text with the padding simdjson reads past its end;
  // both keep their capacity from one document to the next.
  struct Kept {
    od::parser parser;
    std::string buffer;
  };

  // The one parser for large documents, which threads take in turn.
  struct LargeParser {
    Mutex mu;
    Kept kept GUARDED_BY(mu);
  };
  static LargeParser& largeParser() {
    static LargeParser* large = new LargeParser();  // lives as long as the process
    return *large;
  }
  // The thread's parser for a document of `size` bytes, or the large one, whose lock the lease
  // then holds. (Not in the constructor: the analysis does not look into constructors.)
  void lease(size_t size) {
    if (size <= kKeptParserCapacity) {
      thread_local Kept kept;
      kept_ = &kept;
      return;
    }
    LargeParser& large = largeParser();
    large_.emplace(large.mu);
    // The lease holds the lock for its whole life, through `large_`: the analysis follows locks
    // within a function, not one an object holds for a lifetime chosen at run time, so the lock
    // is named here, where it has just been taken, and the parser is reached under it.
    large.mu.assertHeld();
    kept_ = &large.kept;
  }

  std::optional<MutexLock> large_;  // held while the large parser is leased
  bool releaseLarge_ = false;
  Kept* kept_ = nullptr;
  simdjson::padded_string_view input_;
};

// Whether the whole document has been read: anything after the root value is an error.
bool atEnd(od::document& doc) {
  const char* at = nullptr;
  return doc.current_location().get(at) == simdjson::OUT_OF_BOUNDS;
}

// Decodes one object from `obj` into a new object of `kind`, whose table is `table`.
Result<std::shared_ptr<Object>> decodeOne(std::string_view kind, const Table* table,
                                          od::object obj, std::string& scratch) {
  std::shared_ptr<Object> o = fields::newObject(kind);
  if (!o || !table) return errorf("decoding %s: not a known kind", kind);
  void* self = dynamic_cast<void*>(o.get());
  Walker w(o->kind(), self);
  scratch.clear();
  if (!w.record(obj, *table, self, &scratch, Path{}, 0)) {
    return w.error();
  }
  // The rest of claims and volumes is mostly the same few fields (status.accessModes and
  // status.capacity), so it is interned like other repeated strings.
  if (scratch != "{}") o->raw = SharedString::interned(scratch);
  return o;
}

}  // namespace

namespace fields {

Result<std::shared_ptr<Object>> decodeText(std::string_view kind, std::string_view text) {
  return decodeObjectJson(kind, text);
}

}  // namespace fields

Result<std::shared_ptr<Object>> decodeObjectJson(std::string_view kind, std::string_view text) {
  ParserLease lease(text);
  od::document doc;
  if (auto e = lease.iterate().get(doc)) {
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
  auto o = decodeOne(kind, fields::tableForKind(kind), obj, scratch);
  if (!o.ok()) return o;
  if (!atEnd(doc)) return errorf("decoding %s: answer is not valid JSON (trailing content)", kind);
  return o;
}

Result<ListAnswer> decodeListJson(std::string_view kind, std::string_view text) {
  ParserLease lease(text);
  auto bad = [&](simdjson::error_code e) {
    return errorf("decoding %s list: answer is not valid JSON (%s)", kind,
                  simdjson::error_message(e));
  };
  od::document doc;
  if (auto e = lease.iterate().get(doc)) return bad(e);
  od::json_type t;
  if (auto e = doc.type().get(t)) return bad(e);
  if (t != od::json_type::object) {
    return errorf("decoding %s list: answer is not a JSON object", kind);
  }
  od::object root;
  if (auto e = doc.get_object().get(root)) return bad(e);
  ListAnswer out;
  std::string scratch;
  const Table* table = fields::tableForKind(kind);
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
        auto o = decodeOne(kind, table, io, scratch);
        if (!o.ok()) return errorf("decoding %s list: %w", kind, o.error());
        out.items.push_back(std::move(*o));
      }
    }
  }
  if (!atEnd(doc)) {
    return errorf("decoding %s list: answer is not valid JSON (trailing content)", kind);
  }
  // The last page of its list (a list that stops at an error is retried from its first page).
  if (out.continueToken.empty()) lease.releaseLargeAfterUse();
  return out;
}

namespace {

// Whether events of `type` carry an object of the watched kind.
bool carriesObject(std::string_view type) {
  return type == "MODIFIED" || type == "ADDED" || type == "DELETED";
}

// The object an event carries, and its resource version.
Error decodeEventObject(std::string_view kind, od::object obj, WatchEventFields& out) {
  thread_local std::string scratch;  // the rest as it is written; keeps its room for the next event
  auto o = decodeOne(kind, fields::tableForKind(kind), obj, scratch);
  if (!o.ok()) return o.error();
  out.resourceVersion = (*o)->metadata.resourceVersion.str();
  out.object = std::move(*o);
  return {};
}

// An event's "object" by what its type carries: the kind's object, a BOOKMARK's resource version,
// an ERROR's Status. `v` is null when the event has no "object".
Error eventObject(std::string_view kind, od::value* v, WatchEventFields& out) {
  od::json_type t = od::json_type::null;
  if (v) {
    if (auto e = v->type().get(t)) return newError("malformed event");
  }
  od::object obj;
  if (t == od::json_type::object) {
    if (auto e = v->get_object().get(obj)) return newError("malformed event");
  }
  const std::string_view type = out.type;
  if (carriesObject(type)) {
    if (t != od::json_type::object) return errorf("decoding %s: object is not a JSON object", kind);
    return decodeEventObject(kind, obj, out);
  }
  const bool bookmark = type == "BOOKMARK", status = type == "ERROR";
  if (t != od::json_type::object || (!bookmark && !status)) return {};
  // The few members read here; anything else, and a member of another type, is passed over.
  auto stringMember = [](od::value m, std::string& dst) {
    std::string_view s;
    if (!m.get_string().get(s)) dst.assign(s);
  };
  for (auto result : obj) {
    od::field f;
    if (auto e = std::move(result).get(f)) return newError("malformed event");
    std::string_view k;
    if (auto e = f.unescaped_key().get(k)) return newError("malformed event");
    if (bookmark && k == "metadata") {
      od::object meta;
      if (f.value().get_object().get(meta)) continue;
      for (auto mr : meta) {
        od::field mf;
        if (auto e = std::move(mr).get(mf)) return newError("malformed event");
        std::string_view mk;
        if (auto e = mf.unescaped_key().get(mk)) return newError("malformed event");
        if (mk == "resourceVersion") stringMember(mf.value(), out.resourceVersion);
      }
    } else if (status && k == "code") {
      int64_t code;
      if (!f.value().get_int64().get(code)) out.statusCode = code;
    } else if (status && k == "reason") {
      stringMember(f.value(), out.statusReason);
    } else if (status && k == "message") {
      stringMember(f.value(), out.statusMessage);
    }
  }
  return {};
}

// One event, from the text `lease` holds, into `out` (every member set afresh).
Error decodeWatchEvent(std::string_view kind, ParserLease& lease, WatchEventFields& out) {
  out.clear();
  od::document doc;
  od::object root;
  od::json_type t;
  if (lease.iterate().get(doc) || doc.type().get(t) || t != od::json_type::object ||
      doc.get_object().get(root)) {
    return newError("malformed event");
  }
  // Servers send "type" before "object", so the object is decoded as the walk reaches it. In the
  // other order the walk notes where it was and comes back to it once the type is known.
  bool typeSeen = false, objectSeen = false, objectDone = false;
  for (auto result : root) {
    od::field f;
    if (auto e = std::move(result).get(f)) return newError("malformed event");
    // The two keys are compared where they lie; any other key, or one written with escapes, is
    // unescaped first.
    std::string_view k;
    if (f.key().unsafe_is_equal("type")) {
      k = "type";
    } else if (f.key().unsafe_is_equal("object")) {
      k = "object";
    } else if (auto e = f.unescaped_key().get(k)) {
      return newError("malformed event");
    }
    if (k == "type" && !typeSeen) {
      typeSeen = true;
      std::string_view type;
      if (f.value().get_string().get(type)) return newError("event type is not a string");
      out.type.assign(type);
    } else if (k == "object" && !objectSeen) {
      objectSeen = true;
      if (!typeSeen) continue;
      od::value v = f.value();
      RETURN_IF_ERROR(eventObject(kind, &v, out));
      objectDone = true;
    }
  }
  if (!atEnd(doc)) return newError("malformed event");
  if (!typeSeen) return newError("event type is not a string");
  if (!objectDone && !objectSeen) RETURN_IF_ERROR(eventObject(kind, nullptr, out));
  if (!objectDone && objectSeen) {
    od::value v;
    if (root.reset().error() || root.find_field("object").get(v)) {
      return newError("malformed event");
    }
    RETURN_IF_ERROR(eventObject(kind, &v, out));
  }
  return {};
}

// An object event as servers write it, {"type":"<type>","object":{...}} without white space, is
// read by its shape: the parser is handed the object's text with the envelope's closing brace
// after it, so that only the object is walked. That brace must be the parser's next token after
// the object, and the text's last byte. Anything else, and any error, leaves the event to the walk
// of its whole envelope (false), whose result stands; where this succeeds, that walk gives the
// same.
bool decodeWrittenObjectEvent(std::string_view kind, PaddedText event, WatchEventFields& out) {
  constexpr std::string_view kOpen = R"({"type":")", kObject = R"(","object":)";
  std::string_view text = event.text;
  if (!text.starts_with(kOpen) || !text.ends_with("}}")) return false;
  const size_t typeEnd = text.find('"', kOpen.size());
  const std::string_view type = text.substr(kOpen.size(), typeEnd - kOpen.size());
  if (!carriesObject(type)) return false;
  text.remove_prefix(typeEnd);
  if (!text.starts_with(kObject)) return false;
  text.remove_prefix(kObject.size());
  // The object and the envelope's brace, which the event's padding follows.
  ParserLease lease(PaddedText{text});
  od::document doc;
  od::object obj;
  if (lease.iterate().get(doc) || doc.get_object().get(obj)) return false;
  if (decodeEventObject(kind, obj, out)) return false;
  const char* next = nullptr;
  if (doc.current_location().get(next) || next != &text.back()) return false;
  out.type.assign(type);
  return true;
}

}  // namespace

static_assert(kJsonPadding >= simdjson::SIMDJSON_PADDING,
              "padded text must cover the parser's reads");

Result<WatchEventFields> decodeWatchEventJson(std::string_view kind, std::string_view text) {
  ParserLease lease(text);
  WatchEventFields out;
  RETURN_IF_ERROR(decodeWatchEvent(kind, lease, out));
  return out;
}

Error decodeWatchEventInto(std::string_view kind, PaddedText text, WatchEventFields& out) {
  out.clear();
  if (decodeWrittenObjectEvent(kind, text, out)) return {};
  ParserLease lease(text);
  return decodeWatchEvent(kind, lease, out);
}

}  // namespace ds::kube
