/*
 * Stores string maps and lists as one flat run of length-prefixed items, which each lookup reads
 * from the front. An edit copies the bytes into a std::string, changes them there and stores the
 * result as a new SharedString. For maps, locate() supplies the offset at which find, emplace, set
 * and erase work, and inserting there keeps keys sorted and unique. Map equality depends on that
 * order, because it compares the packed data and not the entries.
 */
#include "kube/objects/packed_strings.h"

#include <cstdint>
#include <iterator>
#include <ostream>

namespace ds::kube {

namespace packed {

// The length comes seven bits per byte, lowest group first, and a byte with its high bit clear
// ends it: 0xAC 0x02 gives 44 + (2 << 7) = 300. No end is passed in, so `p` must stand at the
// start of a complete item. The result views the buffer itself.
std::string_view readItem(const char*& p) {
  size_t n = 0;
  for (int shift = 0;; shift += 7) {
    const auto b = static_cast<uint8_t>(*p++);
    n |= static_cast<size_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) break;
  }
  std::string_view item(p, n);
  p += n;
  return item;
}

// An empty string still writes one zero length byte, so a list holding only "" is not an empty
// list.
void appendItem(std::string& out, std::string_view s) {
  size_t n = s.size();
  while (n >= 0x80) {
    out += static_cast<char>(0x80 | (n & 0x7f));
    n >>= 7;
  }
  out += static_cast<char>(n);
  out += s;
}

}  // namespace packed

namespace {

std::string encodeEntry(std::string_view key, std::string_view value) {
  std::string e;
  // Four spare bytes cover two length prefixes of two bytes each, enough for strings up to 16383
  // bytes.
  e.reserve(key.size() + value.size() + 4);
  packed::appendItem(e, key);
  packed::appendItem(e, value);
  return e;
}

}  // namespace

// ---- StringMap ---------------------------------------------------------------------------------

StringMap::StringMap(std::initializer_list<value_type> entries) {
  // With set(), the last of several entries with the same key wins.
  for (const auto& [k, v] : entries) set(k, v);
}

// Counting decodes every entry; empty() answers without a scan.
size_t StringMap::size() const { return static_cast<size_t>(std::distance(begin(), end())); }

// Keys are sorted, so the first one not below `key` settles the search: looking for "b" among "a"
// and "c" stops at "c" and returns its offset with false.
std::pair<size_t, bool> StringMap::locate(std::string_view key) const {
  const std::string_view d = data_.view();
  for (auto it = begin(); it != end(); ++it) {
    const int c = it->first.compare(key);
    if (c >= 0) return {static_cast<size_t>(it.entryStart() - d.data()), c == 0};
  }
  return {d.size(), false};
}

StringMap::const_iterator StringMap::find(std::string_view key) const {
  auto [offset, found] = locate(key);
  if (!found) return end();
  const std::string_view d = data_.view();
  return const_iterator(d.data() + offset, d.data() + d.size());
}

std::optional<std::string_view> StringMap::get(std::string_view key) const {
  auto it = find(key);
  if (it == end()) return std::nullopt;
  return it->second;
}

bool StringMap::emplace(std::string_view key, std::string_view value) {
  auto [offset, found] = locate(key);
  if (found) return false;
  std::string d(data_.view());
  d.insert(offset, encodeEntry(key, value));
  data_ = SharedString(d);
  return true;
}

void StringMap::set(std::string_view key, std::string_view value) {
  auto [offset, found] = locate(key);
  // Encoded first: `value` may view this map's own bytes, which the edit moves.
  std::string entry = encodeEntry(key, value);
  std::string d(data_.view());
  if (!found) {
    d.insert(offset, entry);
  } else {
    // Walks the copy, whose offsets match the old buffer, to measure the old entry before
    // replace() moves anything.
    const_iterator it(d.data() + offset, d.data() + d.size());
    d.replace(offset, static_cast<size_t>(it.entryEnd() - it.entryStart()), entry);
  }
  data_ = SharedString(d);
}

bool StringMap::erase(std::string_view key) {
  auto [offset, found] = locate(key);
  if (!found) return false;
  std::string d(data_.view());
  const_iterator it(d.data() + offset, d.data() + d.size());
  d.erase(offset, static_cast<size_t>(it.entryEnd() - it.entryStart()));
  data_ = SharedString(d);
  return true;
}

// Order is not checked here; with unsorted keys locate() would stop early and miss entries.
StringMap StringMap::fromPacked(std::string_view bytes, bool intern) {
  StringMap m;
  m.data_ = intern ? SharedString::interned(bytes) : SharedString(bytes);
  return m;
}

// ---- StringList --------------------------------------------------------------------------------

StringList::StringList(std::initializer_list<std::string_view> items) {
  for (std::string_view item : items) push_back(item);
}

StringList::StringList(const std::vector<std::string>& items) {
  for (const std::string& item : items) push_back(item);
}

size_t StringList::size() const { return static_cast<size_t>(std::distance(begin(), end())); }

bool StringList::contains(std::string_view item) const {
  for (std::string_view s : *this) {
    if (s == item) return true;
  }
  return false;
}

void StringList::push_back(std::string_view item) {
  // Encoded first: `item` may view this list's own bytes, which the append may move.
  std::string d(data_.view());
  packed::appendItem(d, item);
  data_ = SharedString(d);
}

size_t StringList::erase(std::string_view item) {
  std::string kept;
  size_t removed = 0;
  for (std::string_view s : *this) {
    if (s == item) {
      ++removed;
    } else {
      packed::appendItem(kept, s);
    }
  }
  // Replaced only after the loop, which reads views into the old buffer. Without a match the
  // existing, possibly interned, buffer stays.
  if (removed > 0) data_ = SharedString(kept);
  return removed;
}

StringList StringList::fromPacked(std::string_view bytes, bool intern) {
  StringList l;
  l.data_ = intern ? SharedString::interned(bytes) : SharedString(bytes);
  return l;
}

std::vector<std::string> StringList::toVector() const { return {begin(), end()}; }

bool StringList::operator==(const std::vector<std::string>& o) const {
  auto it = begin();
  for (const std::string& s : o) {
    // Catches a list shorter than `o`; the final check catches a longer one.
    if (it == end() || *it != s) return false;
    ++it;
  }
  return it == end();
}

void PrintTo(const StringList& list, std::ostream* os) {
  *os << '[';
  bool first = true;
  for (std::string_view s : list) {
    if (!first) *os << ' ';
    first = false;
    *os << s;
  }
  *os << ']';
}

}  // namespace ds::kube
