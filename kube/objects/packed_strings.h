// Packed string containers for the fields of Kubernetes objects: StringMap (labels, annotations,
// quantities, parameters, node selectors) and StringList (finalizers, access modes, mount options,
// selector values).
//
// Each container is one SharedString (kube/objects/shared_string.h) holding its strings, each preceded by
// its length (LEB128: one byte below 128). An object's few annotations or its one finalizer then
// cost one machine word and at most one allocation, and none when the decoder interns them: the
// claims of a cluster mostly carry the same annotation map, access modes and finalizer, which the
// pool then stores once. A std::map costs a node and up to two string allocations per entry and a
// std::vector<std::string> an array plus one allocation per long string. Lookups and edits scan,
// which is fast for the handful of entries an object carries; an edit writes a new buffer.
//
// Strings are arbitrary bytes (NUL included). Iterators and the views they yield stay valid until
// the container is changed or destroyed.
//
// Thread-safety: a const container may be read from any thread; one being changed belongs to one.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kube/objects/shared_string.h"

namespace ds::kube {

namespace packed {

// Reads the length-prefixed string at `p` and moves `p` past it. The containers write every byte
// they read, so the encoding is trusted.
std::string_view readItem(const char*& p);
// Appends `s` with its length prefix.
void appendItem(std::string& out, std::string_view s);

// Forward iterator over the entries of a packed buffer: one string per entry (`Entry` is
// std::string_view) or a key and a value (`Entry` is a pair of them).
template <class Entry>
class Iterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Entry;
  using difference_type = std::ptrdiff_t;
  using pointer = const Entry*;
  using reference = const Entry&;

  Iterator() = default;
  Iterator(const char* at, const char* end) : at_(at), end_(end) {
    if (at_ == end_) return;
    const char* p = at_;
    if constexpr (std::is_same_v<Entry, std::string_view>) {
      entry_ = readItem(p);
    } else {
      entry_.first = readItem(p);
      entry_.second = readItem(p);
    }
    next_ = p;
  }
  reference operator*() const { return entry_; }
  pointer operator->() const { return &entry_; }
  Iterator& operator++() {
    *this = Iterator(next_, end_);
    return *this;
  }
  Iterator operator++(int) {
    Iterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const Iterator& o) const { return at_ == o.at_; }

  // Byte range of the current entry in the buffer.
  const char* entryStart() const { return at_; }
  const char* entryEnd() const { return next_; }

 private:
  const char* at_ = nullptr;  // start of the current entry; `end_` when past the last
  const char* end_ = nullptr;
  const char* next_ = nullptr;  // start of the following entry
  Entry entry_{};
};

}  // namespace packed

// A map of unique keys to values, iterated in key order.
class StringMap {
 public:
  using value_type = std::pair<std::string_view, std::string_view>;

  // Forward iterator over the entries in key order.
  using const_iterator = packed::Iterator<value_type>;
  using iterator = const_iterator;

  StringMap() = default;
  StringMap(std::initializer_list<value_type> entries);

  const_iterator begin() const {
    const std::string_view d = data_.view();
    return {d.data(), d.data() + d.size()};
  }
  const_iterator end() const {
    const std::string_view d = data_.view();
    return {d.data() + d.size(), d.data() + d.size()};
  }
  bool empty() const { return data_.empty(); }
  size_t size() const;

  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != end(); }
  // The value of `key`, or nullopt when absent.
  std::optional<std::string_view> get(std::string_view key) const;

  // Adds the entry when `key` is absent (like std::map::emplace); returns whether it was added.
  bool emplace(std::string_view key, std::string_view value);
  // Adds the entry or replaces the value of `key`.
  void set(std::string_view key, std::string_view value);
  // Removes `key`; returns whether it was present.
  bool erase(std::string_view key);
  void clear() { data_.clear(); }

  bool operator==(const StringMap& o) const { return data_ == o.data_; }

  // The map whose encoded form is `bytes`: entries written with packed::appendItem (key, then
  // value), keys unique and in order, as packedBytes() gives them. With `intern` the bytes are
  // shared through the string pool. For the decoder, which builds maps without editing them.
  static StringMap fromPacked(std::string_view bytes, bool intern);
  std::string_view packedBytes() const { return data_.view(); }

 private:
  // Where `key` is or would be inserted: the offset of its entry, and whether it is there.
  std::pair<size_t, bool> locate(std::string_view key) const;

  SharedString data_;
};

// A list of strings in order, duplicates allowed.
class StringList {
 public:
  using value_type = std::string_view;

  using const_iterator = packed::Iterator<value_type>;
  using iterator = const_iterator;

  StringList() = default;
  StringList(std::initializer_list<std::string_view> items);
  // From the vector form the API types use elsewhere (builders, tests).
  StringList(const std::vector<std::string>& items);  // NOLINT: implicit on purpose

  const_iterator begin() const {
    const std::string_view d = data_.view();
    return {d.data(), d.data() + d.size()};
  }
  const_iterator end() const {
    const std::string_view d = data_.view();
    return {d.data() + d.size(), d.data() + d.size()};
  }
  bool empty() const { return data_.empty(); }
  size_t size() const;
  // The first item; the list must not be empty.
  std::string_view front() const { return *begin(); }

  bool contains(std::string_view item) const;
  void push_back(std::string_view item);
  // Removes every item equal to `item`; returns how many there were.
  size_t erase(std::string_view item);
  void clear() { data_.clear(); }

  std::vector<std::string> toVector() const;

  bool operator==(const StringList& o) const { return data_ == o.data_; }
  bool operator==(const std::vector<std::string>& o) const;

  // The list whose encoded form is `bytes` (items written with packed::appendItem); with `intern`
  // the bytes are shared through the string pool.
  static StringList fromPacked(std::string_view bytes, bool intern);
  std::string_view packedBytes() const { return data_.view(); }

 private:
  SharedString data_;
};

// "[a b]", as gtest and log lines print lists.
void PrintTo(const StringList& list, std::ostream* os);

}  // namespace ds::kube
