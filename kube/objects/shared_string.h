// SharedString: the string type of the object fields that tens of thousands of cached claims and
// volumes carry. It is one machine word:
//   - strings of up to 7 bytes are stored inline, in the word itself (resource versions, phases,
//     short names, "v1");
//   - longer ones point to a reference-counted block, so copying an object (clone()) copies no
//     text;
//   - a block may come from a process-wide pool (`interned()`), so that a string that thousands of
//     objects repeat (namespace, class name, access mode, annotation map, node name) is stored
//     once. Pooled blocks leave the pool when their last user goes.
// A std::string costs 32 bytes even when empty, plus a heap allocation past 15 bytes; this costs 8.
//
// Reading is cheap (a tag test and a pointer), which matters because the resync touches every
// cached object every period. A SharedString is immutable: assignment replaces it.
//
// Thread-safety: like std::string, a const SharedString may be read from any thread and one being
// assigned belongs to one thread. Copies of one string may be made and dropped on any thread; the
// pool is thread-safe.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>

#include "base/format.h"

namespace ds::kube {

class SharedString {
 public:
  SharedString() = default;
  SharedString(std::string_view s);           // NOLINT: implicit, strings assign to fields
  SharedString(const char* s) : SharedString(std::string_view(s)) {}  // NOLINT
  SharedString(const std::string& s) : SharedString(std::string_view(s)) {}  // NOLINT
  SharedString(const SharedString& o) : bits_(o.bits_) { retain(); }
  SharedString(SharedString&& o) noexcept : bits_(o.bits_) { o.bits_ = 0; }
  SharedString& operator=(const SharedString& o) {
    SharedString copy(o);
    swap(copy);
    return *this;
  }
  SharedString& operator=(SharedString&& o) noexcept {
    SharedString moved(std::move(o));
    swap(moved);
    return *this;
  }
  ~SharedString() { release(); }

  // The pooled copy of `s`: equal strings interned anywhere in the process share one block.
  static SharedString interned(std::string_view s);

  std::string_view view() const {
    if (bits_ & kInlineTag) {
      return {reinterpret_cast<const char*>(&bits_) + 1, static_cast<size_t>((bits_ & 0xff) >> 1)};
    }
    if (bits_ == 0) return {};
    const Block* b = block();
    return {b->data(), b->size()};
  }
  operator std::string_view() const { return view(); }  // NOLINT: reads as a string view
  operator std::string() const { return std::string(view()); }  // NOLINT: for std::string APIs
  std::string str() const { return std::string(view()); }

  bool empty() const { return bits_ == 0; }
  size_t size() const { return view().size(); }
  const char* data() const { return view().data(); }
  const char* c_str() const = delete;  // not NUL-terminated: use str()

  // Reading helpers of std::string_view, for callers that treated these fields as strings.
  bool starts_with(std::string_view p) const { return view().starts_with(p); }
  bool ends_with(std::string_view p) const { return view().ends_with(p); }
  std::string_view substr(size_t pos, size_t n = std::string_view::npos) const {
    return view().substr(pos, n);
  }
  size_t find(std::string_view s, size_t pos = 0) const { return view().find(s, pos); }
  size_t find(char c, size_t pos = 0) const { return view().find(c, pos); }
  char operator[](size_t i) const { return view()[i]; }

  void clear() { *this = SharedString(); }
  void swap(SharedString& o) noexcept { std::swap(bits_, o.bits_); }

  // Whether the text is in a pooled block (for tests and the memory accounting of benchmarks).
  bool isInterned() const;
  // Heap bytes this string owns alone (0 when inline, pooled or shared with a copy).
  size_t ownedHeapBytes() const;

  friend bool operator==(const SharedString& a, const SharedString& b) {
    return a.bits_ == b.bits_ || a.view() == b.view();
  }
  friend bool operator==(const SharedString& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SharedString& a, const char* b) {
    return a.view() == std::string_view(b);
  }
  friend bool operator==(const SharedString& a, const std::string& b) {
    return a.view() == std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const SharedString& a, const SharedString& b) {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const SharedString& a, std::string_view b) {
    return a.view() <=> b;
  }

 private:
  // A heap block: reference count, length (with the pooled flag in bit 0), then the bytes.
  struct Block {
    uint32_t refs;  // atomic through std::atomic_ref
    uint32_t sizeAndPooled;
    const char* data() const { return reinterpret_cast<const char*>(this + 1); }
    char* data() { return reinterpret_cast<char*>(this + 1); }
    size_t size() const { return sizeAndPooled >> 1; }
    bool pooled() const { return sizeAndPooled & 1; }
  };
  friend class StringPool;

  static constexpr uintptr_t kInlineTag = 1;  // blocks are at least 8-byte aligned
  static constexpr size_t kMaxInline = sizeof(uintptr_t) - 1;

  Block* block() const { return reinterpret_cast<Block*>(bits_); }
  bool isBlock() const { return bits_ != 0 && !(bits_ & kInlineTag); }
  static Block* newBlock(std::string_view s, bool pooled);
  static uintptr_t inlineBits(std::string_view s);
  void retain() const;
  void release();

  uintptr_t bits_ = 0;  // 0: empty; tag bit set: inline (length in bits 1..7 of byte 0); else Block*
};

static_assert(sizeof(SharedString) == sizeof(void*));

std::string operator+(const std::string& a, const SharedString& b);
std::string operator+(const SharedString& a, std::string_view b);
std::string operator+(const SharedString& a, const char* b);
std::string operator+(const char* a, const SharedString& b);
std::string operator+(const SharedString& a, const SharedString& b);

inline std::ostream& operator<<(std::ostream& os, const SharedString& s) { return os << s.view(); }
inline void PrintTo(const SharedString& s, std::ostream* os) {
  *os << '"' << s.view() << '"';
}
inline void formatValue(std::string& out, const SharedString& s, FormatVerb verb) {
  FormatArg(s.view()).append(out, verb);
}

// Entries in the pool (for tests and benchmarks).
size_t internedStringCount();

}  // namespace ds::kube

template <>
struct std::hash<ds::kube::SharedString> {
  size_t operator()(const ds::kube::SharedString& s) const noexcept {
    return std::hash<std::string_view>()(s.view());
  }
};

namespace ds::kube {
// The hash of maps keyed by strings (std::string or SharedString) that are looked up by any string
// without building a key: pass it with std::equal_to<> to the unordered containers.
struct StringKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
};
}  // namespace ds::kube
