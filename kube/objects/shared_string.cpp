#include "kube/objects/shared_string.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <unordered_map>

#include "base/sys.h"
#include "base/thread_annotations.h"

namespace ds::kube {
namespace {

// The hash of the pool and of each thread's cache. Interned strings are short (names, modes,
// packed maps of a few entries) and hashed on every intern, so this is a small inline hash rather
// than a call to the library's general one: sixteen bytes at a time folded by one 64×64→128-bit
// multiply, whose two halves are mixed back together.
uint64_t fold(uint64_t a, uint64_t b) {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
}

// The seed is drawn once per process, so that no one who writes object fields (annotation maps
// are users' text) can choose strings that all land in one bucket of the pool.
uint64_t hashSeed() {
  static const uint64_t seed = [] {
    uint64_t v;
    unguessableBytes(&v, sizeof v);
    return v | 1;
  }();
  return seed;
}

size_t internHash(std::string_view s) {
  constexpr uint64_t kB = 0xD6E8FEB86659FD93ull;
  const uint64_t seed = hashSeed();
  const char* p = s.data();
  size_t n = s.size();
  uint64_t h = seed ^ n;
  for (; n > 16; n -= 16, p += 16) {
    uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + 8, 8);
    h = fold(a ^ seed, b ^ h);
  }
  // The last one to sixteen bytes, zero-padded.
  uint64_t a = 0, b = 0;
  std::memcpy(&a, p, n < 8 ? n : 8);
  if (n > 8) std::memcpy(&b, p + 8, n - 8);
  return static_cast<size_t>(fold(fold(a ^ seed, b ^ h), kB ^ s.size()));
}

struct InternHash {
  size_t operator()(std::string_view s) const { return internHash(s); }
};

}  // namespace

// The process-wide pool of interned blocks. A pooled block's count goes from 1 to 0 only here,
// under the lock of its shard, and a lookup revives a block only under that same lock: so a block
// found in the pool is never one being freed. Copies of a live string still count up and down
// without the lock. Sharded by hash so that informers decoding on several threads rarely wait.
class StringPool {
 public:
  static StringPool& get() {
    static StringPool* pool = new StringPool();  // never destroyed: strings may outlive main()
    return *pool;
  }

  // The pooled block of `s`, whose internHash is `h`, with a reference for the caller.
  SharedString::Block* intern(std::string_view s, size_t h) {
    Shard& shard = shards_[h % kShards];
    MutexLock lock(shard.mu);
    auto it = shard.blocks.find(s);
    if (it != shard.blocks.end()) {
      std::atomic_ref<uint32_t>(it->second->refs).fetch_add(1, std::memory_order_relaxed);
      return it->second;
    }
    SharedString::Block* b = SharedString::newBlock(s, /*pooled=*/true);
    shard.blocks.emplace(std::string_view(b->data(), b->size()), b);
    return b;
  }

  // Drops a reference to a pooled block that may be the last.
  void releaseLast(SharedString::Block* b) {
    const std::string_view s(b->data(), b->size());
    Shard& shard = shards_[internHash(s) % kShards];
    MutexLock lock(shard.mu);
    if (std::atomic_ref<uint32_t>(b->refs).fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    shard.blocks.erase(s);
    ::operator delete(b);
  }

  size_t size() {
    size_t n = 0;
    for (Shard& shard : shards_) {
      MutexLock lock(shard.mu);
      n += shard.blocks.size();
    }
    return n;
  }

 private:
  static constexpr size_t kShards = 16;
  struct Shard {
    Mutex mu;
    // Keyed by a view of the block's own bytes.
    std::unordered_map<std::string_view, SharedString::Block*, InternHash> blocks GUARDED_BY(mu);
  };
  Shard shards_[kShards];
};

SharedString::Block* SharedString::newBlock(std::string_view s, bool pooled) {
  if (s.size() > (UINT32_MAX >> 1)) throw std::length_error("SharedString too long");
  void* p = ::operator new(sizeof(Block) + s.size());
  Block* b = new (p) Block{1, static_cast<uint32_t>(s.size() << 1) | (pooled ? 1u : 0u)};
  std::memcpy(b->data(), s.data(), s.size());
  return b;
}

uintptr_t SharedString::inlineBits(std::string_view s) {
  uintptr_t bits = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&bits);
  bytes[0] = static_cast<unsigned char>((s.size() << 1) | kInlineTag);
  std::memcpy(bytes + 1, s.data(), s.size());
  return bits;
}

SharedString::SharedString(std::string_view s) {
  if (s.empty()) return;
  if (s.size() <= kMaxInline) {
    bits_ = inlineBits(s);
  } else {
    bits_ = reinterpret_cast<uintptr_t>(newBlock(s, /*pooled=*/false));
  }
}

namespace {

// The strings this thread interned last, by hash: a decoding thread interns the same few strings
// over and over (every claim's namespace, class name and annotation map), and finding them here
// spares the pool's lock and table. Each entry holds a reference, so at most kSlots pooled strings
// per thread outlive their last object, until the slot is reused or the thread ends.
class InternCache {
 public:
  static constexpr size_t kSlots = 256;

  SharedString find(size_t hash, std::string_view s) const {
    const Slot& slot = slots_[hash % kSlots];
    if (slot.hash == hash && slot.text == s) return slot.text;
    return {};
  }
  void put(size_t hash, const SharedString& text) {
    Slot& slot = slots_[hash % kSlots];
    slot.hash = hash;
    slot.text = text;
  }

 private:
  struct Slot {
    size_t hash = 0;
    SharedString text;
  };
  Slot slots_[kSlots];
};

}  // namespace

SharedString SharedString::interned(std::string_view s) {
  if (s.size() <= kMaxInline) return SharedString(s);
  thread_local InternCache cache;
  const size_t hash = internHash(s);
  if (SharedString hit = cache.find(hash, s); !hit.empty()) return hit;
  SharedString out;
  out.bits_ = reinterpret_cast<uintptr_t>(StringPool::get().intern(s, hash));
  cache.put(hash, out);
  return out;
}

void SharedString::retain() const {
  if (isBlock()) std::atomic_ref<uint32_t>(block()->refs).fetch_add(1, std::memory_order_relaxed);
}

void SharedString::release() {
  if (!isBlock()) return;
  Block* b = block();
  bits_ = 0;
  std::atomic_ref<uint32_t> refs(b->refs);
  if (!b->pooled()) {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) ::operator delete(b);
    return;
  }
  // Counts above one drop without the lock; the last one drops under the pool's lock.
  uint32_t n = refs.load(std::memory_order_relaxed);
  while (n > 1) {
    if (refs.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel,
                                   std::memory_order_relaxed)) {
      return;
    }
  }
  StringPool::get().releaseLast(b);
}

bool SharedString::isInterned() const { return isBlock() && block()->pooled(); }

size_t SharedString::ownedHeapBytes() const {
  if (!isBlock() || block()->pooled()) return 0;
  if (std::atomic_ref<uint32_t>(block()->refs).load(std::memory_order_relaxed) != 1) return 0;
  return sizeof(Block) + block()->size();
}

size_t internedStringCount() { return StringPool::get().size(); }

std::string operator+(const std::string& a, const SharedString& b) {
  std::string out(a);
  out += b.view();
  return out;
}
std::string operator+(const SharedString& a, std::string_view b) {
  std::string out(a.view());
  out += b;
  return out;
}
std::string operator+(const SharedString& a, const char* b) { return a + std::string_view(b); }
std::string operator+(const char* a, const SharedString& b) { return std::string(a) + b; }
std::string operator+(const SharedString& a, const SharedString& b) { return a + b.view(); }

}  // namespace ds::kube
