#include "kube/objects/json_bounds.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>
#include <vector>

#include "base/format.h"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

// The scanner's way is chosen at run time: AVX2 where the processor has it, else the build's
// baseline (SSE2 on x86-64, byte by byte where there is no SSE2, as on ARM). A test program may fix
// the way when it compiles this file, so that every way is checked on whatever machine runs the
// tests: DS_JSON_NESTING_WAY 1 takes the baseline, 2 goes byte by byte.
#ifndef DS_JSON_NESTING_WAY
#define DS_JSON_NESTING_WAY 0
#endif
#if defined(__x86_64__) && DS_JSON_NESTING_WAY == 0
#define DS_JSON_NESTING_AVX2 1
#else
#define DS_JSON_NESTING_AVX2 0
#endif

namespace ds::kube {

Error nestedTooDeep(int maxDepth) { return errorf("JSON nested deeper than %d levels", maxDepth); }

namespace {

// The bytes of one block that the nesting depends on, one bit per byte (bit i for byte i).
struct Masks {
  uint64_t quote = 0, backslash = 0, open = 0, close = 0;
};

// '{' and '[' differ from each other only in bit 5, as do '}' and ']'; with that bit cleared each
// pair is one compare. No other byte folds onto '[' or ']'.
constexpr unsigned char kFold = 0xDF;

// Bit i set when an odd number of the bits 0..i of `x` are set.
uint64_t prefixXorByShifts(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// The masks of 64 bytes, read `Lanes::kWidth` bytes at a time: Lanes::equal(p, c, keep) gives a
// bit for each byte from `p` on that equals `c` once its bits outside `keep` are cleared.
template <typename Lanes>
[[gnu::always_inline]] inline Masks masksIn(const char* p) {
  constexpr unsigned char kAll = 0xFF;
  Masks m;
  for (int i = 0; i < 64; i += Lanes::kWidth) {
    m.quote |= Lanes::equal(p + i, '"', kAll) << i;
    m.backslash |= Lanes::equal(p + i, '\\', kAll) << i;
    m.open |= Lanes::equal(p + i, '[', kFold) << i;
    m.close |= Lanes::equal(p + i, ']', kFold) << i;
  }
  return m;
}

// The ways of looking at a block: masks() of 64 bytes and prefixXor() as above.
#if defined(__SSE2__) && DS_JSON_NESTING_WAY != 2
struct Sse2 {
  static constexpr int kWidth = 16;
  static uint64_t equal(const char* p, char c, unsigned char keep) {
    const __m128i v = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                                    _mm_set1_epi8(static_cast<char>(keep)));
    return static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))));
  }
  static Masks masks(const char* p) { return masksIn<Sse2>(p); }
  static uint64_t prefixXor(uint64_t x) { return prefixXorByShifts(x); }
};
using Baseline = Sse2;
#else
struct Portable {
  static constexpr int kWidth = 1;
  static uint64_t equal(const char* p, char c, unsigned char keep) {
    return (static_cast<unsigned char>(*p) & keep) == static_cast<unsigned char>(c);
  }
  static Masks masks(const char* p) { return masksIn<Portable>(p); }
  static uint64_t prefixXor(uint64_t x) { return prefixXorByShifts(x); }
};
using Baseline = Portable;
#endif

#if DS_JSON_NESTING_AVX2
#define DS_WITH_AVX2 __attribute__((target("avx2,bmi,popcnt,pclmul")))
struct Avx2 {
  static constexpr int kWidth = 32;
  DS_WITH_AVX2 static uint64_t equal(const char* p, char c, unsigned char keep) {
    const __m256i v = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                                       _mm256_set1_epi8(static_cast<char>(keep)));
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(c))));
  }
  DS_WITH_AVX2 static Masks masks(const char* p) { return masksIn<Avx2>(p); }
  // A carry-less multiplication by all ones.
  DS_WITH_AVX2 static uint64_t prefixXor(uint64_t x) {
    const __m128i product = _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<int64_t>(x)),
                                                 _mm_set1_epi8(-1), 0);
    return static_cast<uint64_t>(_mm_cvtsi128_si64(product));
  }
};

bool haveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                           __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("pclmul");
  return have;
}
#endif

// The bytes escaped by a backslash: each one after an odd run of backslashes. `carry` is 1 when
// the block's first byte is escaped by the last block; it becomes the same for the next block.
// Runs that start on an even bit and on an odd bit are told apart by one addition, whose carries
// run along each series of backslashes to its end.
uint64_t escapedBytes(uint64_t backslash, uint64_t& carry) {
  constexpr uint64_t kEvenBits = 0x5555555555555555ULL;
  backslash &= ~carry;  // an escaped backslash escapes nothing
  const uint64_t followsEscape = backslash << 1 | carry;
  const uint64_t oddStarts = backslash & ~kEvenBits & ~followsEscape;
  uint64_t evenStartEnds = 0;
  carry = __builtin_add_overflow(oddStarts, backslash, &evenStartEnds) ? 1 : 0;
  return (kEvenBits ^ (evenStartEnds << 1)) & followsEscape;
}

}  // namespace

// The look at each block, with one of the ways above. Everything a way's functions are called
// from is inlined into the function that names the way, so that it is compiled for the same
// instruction set.
struct JsonNestingBlocks {
  using Scanner = JsonNestingScanner;

  // Looks at the n <= 64 bytes at `p` (of which `p` may be read 64), which start at offset
  // `base`; true when the scan stops in them.
  template <typename Way>
  [[gnu::always_inline]] static inline bool block(Scanner& s, const char* p, size_t n,
                                                  size_t base, Scanner::Stopped& stop) {
    const Masks m = Way::masks(p);
    uint64_t carry = s.escaped_;
    const uint64_t escaped = escapedBytes(m.backslash, carry);
    const uint64_t inString = Way::prefixXor(m.quote & ~escaped) ^ s.inString_;
    if (n == 64) {
      s.escaped_ = carry;
      s.inString_ = static_cast<uint64_t>(static_cast<int64_t>(inString) >> 63);
    } else {
      // The state after the last real byte, not after what follows it in the block.
      s.escaped_ = (escaped >> n) & 1;
      s.inString_ = ((inString >> (n - 1)) & 1) ? ~uint64_t{0} : 0;
    }
    const uint64_t open = m.open & ~inString, close = m.close & ~inString;
    return (open | close) != 0 && follow(s, open, close, base, stop);
  }

  // Moves the depth by the brackets `open` and `close` of a block that starts at offset `base`.
  [[gnu::always_inline]] static inline bool follow(Scanner& s, uint64_t open, uint64_t close,
                                                   size_t base, Scanner::Stopped& stop) {
    const int opens = std::popcount(open), closes = std::popcount(close);
    // Neither at the outermost level nor at the bound anywhere in the block: only counts matter.
    if (s.depth_ > closes && s.depth_ + opens <= s.maxDepth_) {
      s.depth_ += opens - closes;
      return false;
    }
    // Bracket by bracket; which kind each one is moves the depth without a branch, as the two
    // kinds follow each other in no order a branch could predict.
    int depth = s.depth_;
    for (uint64_t rest = open | close; rest != 0; rest &= rest - 1) {
      const int i = std::countr_zero(rest);
      depth += 1 - 2 * static_cast<int>((close >> i) & 1);
      if (depth > 0 && depth <= s.maxDepth_) continue;
      if (depth < 0) {
        depth = 0;  // a closing bracket at depth 0 is passed over
        continue;
      }
      const size_t at = base + static_cast<size_t>(i);
      stop = depth > 0 ? Scanner::Stopped{Scanner::Stop::kTooDeep, at}
                       : Scanner::Stopped{Scanner::Stop::kClosed, at + 1};
      s.depth_ = depth;
      // Stopped at a bracket outside strings: no string is open and nothing escaped after it.
      s.escaped_ = 0;
      s.inString_ = 0;
      return true;
    }
    s.depth_ = depth;
    return false;
  }

  // The whole blocks of text[from, to) and then the rest; the scan's result.
  template <typename Way>
  [[gnu::always_inline]] static inline Scanner::Stopped all(Scanner& s, const char* p,
                                                            size_t from, size_t to) {
    Scanner::Stopped stop{Scanner::Stop::kEnd, to};
    for (; to - from >= 64; from += 64) {
      if (block<Way>(s, p + from, 64, from, stop)) return stop;
    }
    if (from < to) {
      // The last bytes, in a block of spaces (which are none of the bytes that count).
      char tail[64];
      std::memset(tail, ' ', sizeof tail);
      std::memcpy(tail, p + from, to - from);
      block<Way>(s, tail, to - from, from, stop);
    }
    return stop;
  }

  static Scanner::Stopped baseline(Scanner& s, const char* p, size_t from, size_t to) {
    return all<Baseline>(s, p, from, to);
  }
#if DS_JSON_NESTING_AVX2
  DS_WITH_AVX2 static Scanner::Stopped avx2(Scanner& s, const char* p, size_t from, size_t to) {
    return all<Avx2>(s, p, from, to);
  }
#endif
};

JsonNestingScanner::Stopped JsonNestingScanner::scan(std::string_view text, size_t from,
                                                     size_t to) {
#if DS_JSON_NESTING_AVX2
  if (haveAvx2()) return JsonNestingBlocks::avx2(*this, text.data(), from, to);
#endif
  return JsonNestingBlocks::baseline(*this, text.data(), from, to);
}

Error checkJsonTextDepth(std::string_view text, int maxDepth) {
  JsonNestingScanner scanner(maxDepth);
  for (size_t at = 0; at < text.size();) {
    const auto stop = scanner.scan(text, at, text.size());
    if (stop.why == JsonNestingScanner::Stop::kTooDeep) return nestedTooDeep(maxDepth);
    at = stop.at;
  }
  return {};
}

namespace {

// Depth of a parsed tree, without recursion (an explicit stack of (value, depth) pairs).
bool treeWithin(const nlohmann::json& root, int maxDepth) {
  std::vector<std::pair<const nlohmann::json*, int>> stack{{&root, 0}};
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    if (depth + 1 > maxDepth) return false;
    for (const auto& child : *v) {
      if (child.is_structured()) stack.emplace_back(&child, depth + 1);
    }
  }
  return true;
}

}  // namespace

Error checkJsonDepth(const nlohmann::json& j, int maxDepth) {
  if (!treeWithin(j, maxDepth)) return nestedTooDeep(maxDepth);
  return {};
}

Result<std::string> dumpJson(const nlohmann::json& j) {
  RETURN_IF_ERROR(checkJsonDepth(j));
  try {
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    // Only type_error 316 (invalid UTF-8) can come out of dump().
    return newError("JSON text is not valid UTF-8");
  }
}

}  // namespace ds::kube
