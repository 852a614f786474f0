/*
 * Compares formatted output with exact expected texts, for quoting, UTF-8 checking, the verbs and
 * error wrapping. The quoting and UTF-8 tables share several malformed inputs, since both
 * functions must reject the same bytes. A local record type exercises the hook for custom types.
 */
#include "base/format.h"
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace ds {
namespace {

// Most expected texts are raw literals, so a backslash in them is a real character of the output.
TEST(QuoteTest, Escapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"data", R"("data")"},
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"\t\n\r", R"("\t\n\r")"},
      {"\x01\x7f", R"("\x01\x7f")"},
      {"é", "\"é\""},
      {"\xff", R"("\xff")"},
      {"a\xe2\x80\xa8z", R"("a\u2028z")"},  // U+2028 line separator
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji stays
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},       // private use, beyond the BMP
      {"\xc0\xaf", R"("\xc0\xaf")"},                 // overlong encoding
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

// The malformed inputs fail at different checks of the decoder. ED A0 80 decodes to 0xD800, the
// first surrogate, and F4 90 80 80 to 0x110000, one past the largest code point.
TEST(Utf8Test, WellFormedOnly) {
  struct Case {
    std::string in;
    bool valid;
  } cases[] = {
      {"", true},
      {"/var/lib/dirsmith", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},  // two, three and four bytes
      {"\xff", false},
      {"ab\xc3", false},                 // cut short at the end
      {"\xc3(", false},                  // bad continuation byte
      {"\xc0\xaf", false},               // overlong slash
      {"\xed\xa0\x80", false},           // surrogate
      {"\xf4\x90\x80\x80", false},       // past U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.in), c.valid) << quote(c.in);
}

struct Rec {
  std::string name, ns;
};
// Found by argument-dependent lookup, so it has to live in the same namespace as Rec.
void formatValue(std::string& out, const Rec& r, FormatVerb v) {
  if (v.sharp) {
    out += "Rec{Name:" + quote(r.name) + ", Namespace:" + quote(r.ns) + "}";
  } else if (v.plus) {
    out += "{Name:" + r.name + " Namespace:" + r.ns + "}";
  } else {
    out += "{" + r.name + " " + r.ns + "}";
  }
}

TEST(FormatTest, Verbs) {
  EXPECT_EQ(format("%v.%x", "data", uint64_t{1765713600123456789}), "data.1881132a066f4d15");
  EXPECT_EQ(format("provision %q class %q", "ns/c", ""), R"(provision "ns/c" class "")");
  EXPECT_EQ(format("%d%%", 42), "42%");
  EXPECT_EQ(format("%v %v", true, -3), "true -3");
  EXPECT_EQ(format("%v", std::chrono::seconds(15)), "15s");
  EXPECT_EQ(format("%v", std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(format("%v", std::chrono::seconds(150)), "2m30s");
  EXPECT_EQ(format("%+v|%#v|%v", Rec{"data", "team-a"}, Rec{"data", "team-a"}, Rec{"d", "n"}),
            R"({Name:data Namespace:team-a}|Rec{Name:"data", Namespace:"team-a"}|{d n})");
  // Each mark repeats the verb that lacked an argument.
  EXPECT_EQ(format("%v %s"), "%!v(MISSING) %!s(MISSING)");
  EXPECT_EQ(format("x", 1), "x%!(EXTRA 1)");
  Error none;
  EXPECT_EQ(format("%v", none), "<nil>");
}

TEST(ErrorfTest, WrapKeepsCauseOnlyForW) {
  Error base = newError("boom");
  Error wrapped = errorf("failed to create pod: %w", base);
  EXPECT_EQ(wrapped.message(), "failed to create pod: boom");
  EXPECT_TRUE(isError(wrapped, base));
  // Only the text is passed on here, so there is no error object left to attach.
  Error folded = errorf("failed to create backing directory: %s", base.message());
  EXPECT_FALSE(isError(folded, base));
  // Prints the same text that "%w" would, but does not record a cause.
  Error viaV = errorf("x: %v", base);
  EXPECT_FALSE(isError(viaV, base));
  EXPECT_EQ(viaV.message(), "x: boom");
}

}  // namespace
}  // namespace ds
