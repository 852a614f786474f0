// The field tables of the object kinds: for every kind, one table row per JSON member that a typed
// field holds (its key, how to reach the member in the C++ record, and its codec). Decoding
// (kube/objects/objects_decode.cpp), encoding (toJson()) and the untyped rest (`raw`: every member no row
// names) are all derived from these rows, so they cannot disagree and a new field is one row.
//
// Internal to the object code; callers use kube/objects/objects.h and kube/client/api_decode.h.
// Thread-safety: the tables are immutable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "kube/objects/objects.h"

namespace ds::kube::fields {

enum class Codec : uint8_t {
  kIgnore,       // left out of the rest and not typed (managedFields; kind and apiVersion)
  kString,       // std::string, "" when absent
  kOptString,    // std::optional<std::string>
  kText,         // SharedString, "" when absent
  kOptText,      // std::optional<SharedString>
  kStringList,   // StringList
  kStrings,      // std::vector<std::string>
  kStringMap,    // StringMap
  kAnnotations,  // StringMap, and ObjectMeta::hasAnnotations set when the member is present
  kInt32,        // int32_t, 0 when absent
  kOptInt64,     // std::optional<int64_t>
  kGroup,        // a JSON object whose rows fill a record that always exists
  kOptRecord,    // std::optional<T>: a JSON object, absent when the optional is empty
  kRecordList,   // std::vector<T>: a JSON array of objects
};

// Row flags.
inline constexpr uint8_t kByName = 1;       // list elements are matched by their "name" on update,
                                            // so the name stays in the rest too
inline constexpr uint8_t kAlwaysWrite = 2;  // an empty list is written as [] rather than left out
inline constexpr uint8_t kLenient = 4;      // a value that does not decode leaves the member empty,
                                            // is kept in the rest as sent, and its error goes to
                                            // `lenientError` instead of failing the object
inline constexpr uint8_t kIntern = 8;       // kText, kOptText: a value many objects repeat (class
                                            // names, namespaces, node names), stored once in the
                                            // string pool

// How to reach the records of kOptRecord and kRecordList members without knowing their type.
struct RecordOps {
  void* (*add)(void* member);                         // emplace / emplace_back: the new record
  size_t (*size)(const void* member);                 // 0 or 1 for an optional
  const void* (*at)(const void* member, size_t i);
  void (*clear)(void* member);
};

struct Table;

// The longest JSON key a row may have: Table::matchRaw compares a row's key against the input text
// wherever a key begins, which stays inside the parser's padding only for keys this short. The
// tables write their keys through rowKey(), which checks the length when they compile.
inline constexpr size_t kMaxRowKey = 48;
template <size_t N>
consteval std::string_view rowKey(const char (&key)[N]) {
  static_assert(N >= 2 && N - 1 <= kMaxRowKey, "a row key is 1 to kMaxRowKey bytes");
  return std::string_view(key, N - 1);
}

struct Field {
  std::string_view key;
  Codec codec;
  void* (*member)(void* record);  // the member inside the record this row belongs to
  const Table* table = nullptr;   // kGroup, kOptRecord, kRecordList: the inner record's rows
  const RecordOps* ops = nullptr;  // kOptRecord, kRecordList
  uint8_t flags = 0;
  std::string* (*lenientError)(void* object) = nullptr;  // kLenient: where the error goes

  const void* memberOf(const void* record) const { return member(const_cast<void*>(record)); }
};

struct Table {
  const Field* rows;
  size_t count;

  const Field* begin() const { return rows; }
  const Field* end() const { return rows + count; }
  // Rows are few; the length and first byte rule out most of them before a comparison.
  const Field* find(std::string_view key) const {
    if (key.empty()) return nullptr;
    for (const Field& f : *this) {
      if (f.key.size() == key.size() && f.key[0] == key[0] && f.key == key) return &f;
    }
    return nullptr;
  }
  // The row whose key the raw JSON key text at `p` (just past its opening quote) spells exactly,
  // closing quote included, or null. The text is read in place, without finding its end first: a
  // row's key is at most kMaxRowKey bytes, shorter than the parser's padding, so comparing never
  // reads past the buffer. A key written with escapes matches no row here; callers unescape it
  // and use find().
  const Field* matchRaw(const char* p) const {
    for (const Field& f : *this) {
      const size_t n = f.key.size();
      if (f.key[0] == p[0] && p[n] == '"' && std::memcmp(p, f.key.data(), n) == 0) return &f;
    }
    return nullptr;
  }
};

// ---- Typed rows --------------------------------------------------------------------------------
// A row is written as a pointer to its member (`&ObjectMeta::name`) and a codec; the row checks,
// when the tables compile, that the codec fits the member's type, and derives the member's
// accessor and the record operations from that type, so a row cannot read a member as another
// type. The decoder and encoder then cast `void*` back only to the type the codec names.

// The type a codec reads and writes; void for the record codecs, which are checked apart.
template <Codec C> struct CodecType { using type = void; };
template <> struct CodecType<Codec::kString> { using type = std::string; };
template <> struct CodecType<Codec::kOptString> { using type = std::optional<std::string>; };
template <> struct CodecType<Codec::kText> { using type = SharedString; };
template <> struct CodecType<Codec::kOptText> { using type = std::optional<SharedString>; };
template <> struct CodecType<Codec::kStringList> { using type = StringList; };
template <> struct CodecType<Codec::kStrings> { using type = std::vector<std::string>; };
template <> struct CodecType<Codec::kStringMap> { using type = StringMap; };
template <> struct CodecType<Codec::kAnnotations> { using type = StringMap; };
template <> struct CodecType<Codec::kInt32> { using type = int32_t; };
template <> struct CodecType<Codec::kOptInt64> { using type = std::optional<int64_t>; };

// The member type of a pointer to member.
template <class P> struct MemberOf;
template <class R, class M> struct MemberOf<M R::*> {
  using Member = M;
};

// A table of the rows of records of type `Rec`; rows of an inner record name it by this type.
template <class Rec>
struct TableOf : Table {};

// How to reach the records of kOptRecord and kRecordList members without knowing their type, and
// to empty a kGroup record (kLenient rows).
template <class T>
struct OptionalOps {
  static void* add(void* m) { return &static_cast<std::optional<T>*>(m)->emplace(); }
  static size_t size(const void* m) { return static_cast<const std::optional<T>*>(m)->has_value(); }
  static const void* at(const void* m, size_t) { return &**static_cast<const std::optional<T>*>(m); }
  static void clear(void* m) { static_cast<std::optional<T>*>(m)->reset(); }
  static constexpr RecordOps ops{&add, &size, &at, &clear};
};
template <class T>
struct VectorOps {
  static void* add(void* m) { return &static_cast<std::vector<T>*>(m)->emplace_back(); }
  static size_t size(const void* m) { return static_cast<const std::vector<T>*>(m)->size(); }
  static const void* at(const void* m, size_t i) {
    return &(*static_cast<const std::vector<T>*>(m))[i];
  }
  static void clear(void* m) { static_cast<std::vector<T>*>(m)->clear(); }
  static constexpr RecordOps ops{&add, &size, &at, &clear};
};
template <class T>
struct RecordValueOps {
  static void clear(void* m) { *static_cast<T*>(m) = T{}; }
  static constexpr RecordOps ops{nullptr, nullptr, nullptr, &clear};
};

// `Rec` is the record the row belongs to; M may name a member of one of its bases.
template <class Rec, auto M>
void* reachMember(void* record) {
  return &(static_cast<Rec*>(record)->*M);
}
inline void* reachSelf(void* record) { return record; }

// A row of a value codec (strings, maps, lists of strings, numbers): `&Rec::member`.
template <Codec C, class Rec, auto M>
consteval Field row(std::string_view key, uint8_t flags = 0) {
  using Member = typename MemberOf<decltype(M)>::Member;
  static_assert(!std::is_void_v<typename CodecType<C>::type>,
                "a record codec takes the inner record's table: use recordRow");
  static_assert(std::is_same_v<typename CodecType<C>::type, Member>,
                "the row's codec does not fit its member's type");
  return Field{key, C, &reachMember<Rec, M>, nullptr, nullptr, flags};
}

// A member that is neither typed nor kept in the rest (kIgnore); it names no member.
consteval Field ignoredRow(std::string_view key) {
  return Field{key, Codec::kIgnore, &reachSelf};
}

// The record codecs, checked against the inner table's record type.
template <Codec C, class Member, class Inner>
consteval const RecordOps* recordOps() {
  if constexpr (C == Codec::kGroup) {
    static_assert(std::is_same_v<Member, Inner>, "a kGroup member is the inner table's record");
    return &RecordValueOps<Inner>::ops;
  } else if constexpr (C == Codec::kOptRecord) {
    static_assert(std::is_same_v<Member, std::optional<Inner>>,
                  "a kOptRecord member is an optional of the inner table's record");
    return &OptionalOps<Inner>::ops;
  } else {
    static_assert(C == Codec::kRecordList, "recordRow takes kGroup, kOptRecord or kRecordList");
    static_assert(std::is_same_v<Member, std::vector<Inner>>,
                  "a kRecordList member is a vector of the inner table's record");
    return &VectorOps<Inner>::ops;
  }
}

// A row whose member is a record (kGroup), an optional record or a list of records, filled by the
// rows of `inner`; `lenient` names where a kLenient row's error goes.
template <Codec C, class Rec, auto M, class Inner>
consteval Field recordRow(std::string_view key, const TableOf<Inner>& inner, uint8_t flags = 0,
                          std::string* (*lenient)(void*) = nullptr) {
  using Member = typename MemberOf<decltype(M)>::Member;
  return Field{key, C, &reachMember<Rec, M>, &inner, recordOps<C, Member, Inner>(), flags, lenient};
}

// A row whose JSON object (or array) is filled from the record of the row itself: JSON nesting
// that the C++ type flattens. `Rec` is the record the row belongs to.
template <Codec C, class Rec, class Inner>
consteval Field sameRecordRow(std::string_view key, const TableOf<Inner>& inner,
                              uint8_t flags = 0) {
  return Field{key, C, &reachSelf, &inner, recordOps<C, Rec, Inner>(), flags};
}

// Where a kLenient row's error goes: a std::string member of the object.
template <class Object, auto M>
std::string* lenientErrorOf(void* object) {
  using Member = typename MemberOf<decltype(M)>::Member;
  static_assert(std::is_same_v<Member, std::string>, "a lenient error is a std::string member");
  return static_cast<std::string*>(reachMember<Object, M>(object));
}

// The text of a kString or kText row's member of `rec`; empty for other rows.
inline std::string_view textOf(const Field& f, const void* rec) {
  if (f.codec == Codec::kString) return *static_cast<const std::string*>(f.memberOf(rec));
  if (f.codec == Codec::kText) return static_cast<const SharedString*>(f.memberOf(rec))->view();
  return {};
}

// The root table of a kind (its rows include metadata, kind and apiVersion), or null for a kind
// dirsmith does not model.
const Table* tableForKind(std::string_view kind);
// A new, empty object of the kind; null for an unknown kind.
std::shared_ptr<Object> newObject(std::string_view kind);

// Decodes one object of `kind` from its JSON text (kube/objects/objects_decode.cpp); metadata.managedFields
// is dropped and the untyped rest kept in `raw`. A JSON "kind" naming another kind is an error.
Result<std::shared_ptr<Object>> decodeText(std::string_view kind, std::string_view text);

}  // namespace ds::kube::fields
