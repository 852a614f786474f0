/*
 * Checks the exact text cutServerText returns around its limit, including limits that fall inside
 * a UTF-8 sequence.
 */
#include "base/cut_text.h"

#include <gtest/gtest.h>

namespace ds {
namespace {

TEST(CutServerText, KeepsShortTextsAndMarksLongOnesWithTheirLength) {
  struct Case {
    std::string label, text;
    size_t max;
    // In "ab\xc3\xa9z" a limit of 3 lands on the continuation byte \xa9, so the cut steps back to
    // 2. A limit of 4 lands on z and stays.
    std::string want;
  } cases[] = {
      {"fits", "abc", 3, "abc"},
      {"empty", "", 0, ""},
      {"one over", "abcd", 3, "abc... [cut, 4 bytes in all]"},
      // "é" is two bytes: a cut inside it keeps it out whole.
      {"inside a sequence", "ab\xc3\xa9z", 3, "ab... [cut, 5 bytes in all]"},
      {"after a sequence", "ab\xc3\xa9z", 4, "ab\xc3\xa9... [cut, 5 bytes in all]"},
      {"continuation bytes only", "\x80\x80\x80\x80", 2, "... [cut, 4 bytes in all]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(cutServerText(c.text, c.max), c.want);
  }
  // 6 << 20 is 6291456, the length the marker must report.
  const std::string huge(6 << 20, 'x');
  const std::string cut = cutServerText(huge);
  EXPECT_EQ(cut, std::string(kMaxServerTextBytes, 'x') + "... [cut, 6291456 bytes in all]");
}

}  // namespace
}  // namespace ds
