// The nesting scanner's blocks of 64 bytes against a reading one byte at a time. The same file is
// also built into programs that fix the scanner's way (see json_bounds.cpp), so that the ways this
// machine's processor would not take are checked too; each program names its suite after its way.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "kube/objects/json_bounds.h"

#ifndef DS_JSON_NESTING_WAY
#define JSON_NESTING_SUITE JsonBoundsTest
#elif DS_JSON_NESTING_WAY == 1
#define JSON_NESTING_SUITE JsonBoundsBaselineWayTest
#else
#define JSON_NESTING_SUITE JsonBoundsByteWayTest
#endif

namespace ds::kube {
namespace {

// The rules of JsonNestingScanner read one byte at a time, to check its blocks of 64 against.
struct ByteByByteNesting {
  int maxDepth;
  int depth = 0;
  bool inString = false, escapeNext = false;

  JsonNestingScanner::Stopped scan(std::string_view text, size_t from, size_t to) {
    using Stop = JsonNestingScanner::Stop;
    for (size_t i = from; i < to; ++i) {
      const char c = text[i];
      const bool escaped = escapeNext;
      escapeNext = false;
      if (!escaped && c == '\\') {
        escapeNext = true;
      } else if (!escaped && c == '"') {
        inString = !inString;
      } else if (inString) {
        continue;
      } else if (c == '{' || c == '[') {
        if (++depth > maxDepth) return {Stop::kTooDeep, i};
      } else if ((c == '}' || c == ']') && depth > 0 && --depth == 0) {
        return {Stop::kClosed, i + 1};
      }
    }
    return {Stop::kEnd, to};
  }
};

// Random texts of the bytes that matter (runs of backslashes and quotes across block ends,
// brackets in and out of strings), scanned in random pieces: the scanner stops where the
// byte-by-byte reading does, at the same depth.
TEST(JSON_NESTING_SUITE, NestingScannerAgreesWithAByteByByteReading) {
  std::mt19937 rng(29);
  const std::string alphabet = "\"\\{}[]a ";
  const int depths[] = {1, 2, 3, 5, 8, kMaxJsonDepth};
  for (int round = 0; round < 3000; ++round) {
    std::string text(std::uniform_int_distribution<size_t>(0, 400)(rng), ' ');
    // Some texts lean towards backslashes, some towards brackets.
    std::discrete_distribution<size_t> pick(
        {3, round % 3 == 0 ? 6.0 : 1.0, 2, 2, 2, 2, round % 3 == 1 ? 6.0 : 1.0, 1});
    for (char& c : text) c = alphabet[pick(rng)];
    const int maxDepth = depths[round % std::size(depths)];
    JsonNestingScanner scanner(maxDepth);
    ByteByByteNesting reference{maxDepth};
    size_t at = 0;
    while (at < text.size()) {
      const size_t to =
          std::min(text.size(), at + std::uniform_int_distribution<size_t>(1, 150)(rng));
      while (at < to) {
        const auto got = scanner.scan(text, at, to);
        const auto want = reference.scan(text, at, to);
        ASSERT_EQ(got.why, want.why) << text << " from " << at;
        ASSERT_EQ(got.at, want.at) << text << " from " << at;
        ASSERT_EQ(scanner.depth(), reference.depth) << text << " from " << at;
        if (got.why == JsonNestingScanner::Stop::kTooDeep) at = text.size();
        at = std::max(at, got.at);
      }
    }
  }
}

}  // namespace
}  // namespace ds::kube
