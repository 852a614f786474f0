/*
 * Expands printf-like templates over type-erased arguments and renders strings, durations and
 * error chains as text. formatArgs and errorfArgs share formatImpl, which walks the template once,
 * reads flags and verb, and hands the next argument to FormatArg::append, where the argument's
 * kind picks the text. A template that does not fit its arguments leaves a mark in the output
 * instead of failing. Quoting and UTF-8 checking both rest on decodeRune, so they agree on which
 * bytes are invalid.
 */
#include "base/format.h"
#include "base/utf8.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

namespace ds {
namespace {

// Decodes one UTF-8 sequence at s[i]. Returns the code point and its length, or -1 and 1 for an
// invalid byte (overlong forms, surrogates and values beyond U+10FFFF are invalid too).
std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t len;
  int32_t cp;
  // The smallest code point that needs this many bytes. A decoded value below it is an overlong
  // form: C0 AF yields 0x2F, which is under 0x80 and is refused.
  int32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    // A stray continuation byte (0x80 to 0xBF) or a byte from 0xF8 up, neither of which can start
    // a sequence.
    return {-1, 1};
  }
  // Must come before the loop, which would otherwise read past the end of a sequence cut short.
  if (i + len > s.size()) return {-1, 1};
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

struct Range {
  int32_t lo, hi;
};

// Code points that are not printable: separators other than the ASCII space, format characters,
// private use, and non-characters. Controls are handled before this table is consulted.
constexpr Range kNotPrintable[] = {
    {0x00A0, 0x00A0}, {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD}, {0x070F, 0x070F},   {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F}, {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
    {0x3000, 0x3000}, {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB}, {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool isPrintable(int32_t cp) {
  if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) return false;
  // The last two code points of every plane are non-characters. The mask drops the plane bits, so
  // 0x1FFFF is caught as well as 0xFFFF.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  for (const Range& r : kNotPrintable) {
    if (cp >= r.lo && cp <= r.hi) return false;
  }
  return true;
}

// The width is a minimum filled with zeros: 10 gives "0a" at width 2 and "a" at width 1.
void appendHex(std::string& out, uint64_t v, int width, bool upper = false) {
  char buf[24];
  std::snprintf(buf, sizeof buf, upper ? "%0*" PRIX64 : "%0*" PRIx64, width, v);
  out += buf;
}

// Recurses along the causes, so a wrapped error prints as &error{msg:"outer",
// err:&error{msg:"inner"}}. The err part is left out at the end of the chain.
void appendErrorDetail(std::string& out, const Error& e) {
  if (!e) {
    out += "<nil>";
    return;
  }
  out += "&";
  out += e.get()->typeName();
  out += "{msg:";
  appendQuoted(out, e.message());
  if (Error c = e.cause()) {
    out += ", err:";
    appendErrorDetail(out, c);
  }
  out += "}";
}

}  // namespace

bool isValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto [cp, len] = decodeRune(s, i);
    if (cp < 0) return false;
    i += len;
  }
  return true;
}

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    // Printable ASCII other than the quote and the backslash is by far the common case.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    auto [cp, len] = decodeRune(s, i);
    if (cp < 0) {
      out += "\\x";
      // Escapes and skips a single byte, so decoding starts afresh at the next one: C0 AF comes
      // out as \xc0\xaf.
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintable(cp)) {
          out.append(s.substr(i, len));
        } else if (cp < 0x80) {
          // Reached by control characters without a short escape, such as 0x01 and 0x7F.
          out += "\\x";
          appendHex(out, cp, 2);
        } else if (cp <= 0xFFFF) {
          out += "\\u";
          appendHex(out, cp, 4);
        } else {
          out += "\\U";
          appendHex(out, cp, 8);
        }
    }
    i += len;
  }
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  appendQuoted(out, s);
  return out;
}

std::string durationString(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating the smallest int64_t would overflow, so 1 is added before the negation and again
  // afterwards in unsigned arithmetic.
  uint64_t u = ns < 0 ? uint64_t(-(ns + 1)) + 1 : uint64_t(ns);
  auto fraction = [](uint64_t v, uint64_t unit) {
    // v / unit with trailing zeros of the fraction removed.
    std::string s = std::to_string(v / unit);
    uint64_t rem = v % unit;
    if (rem) {
      std::string frac;
      // Writes one digit for each decimal place of the unit, keeping leading zeros. For 1050 over
      // 1000 the remainder 50 gives "050", trimmed to "05", so the result is 1.05.
      for (uint64_t div = unit / 10; div > 0; div /= 10) {
        frac.push_back(char('0' + (rem / div) % 10));
      }
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      s += "." + frac;
    }
    return s;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + fraction(u, 1000) + "µs";
  if (u < 1000000000) return sign + fraction(u, 1000000) + "ms";
  uint64_t secs = u / 1000000000;
  uint64_t subNs = u % 1000000000;
  std::string out = sign;
  // Once hours are shown, minutes follow even when zero: 3600 seconds give 1h0m0s, while 150
  // seconds give 2m30s.
  if (secs >= 3600) {
    out += std::to_string(secs / 3600) + "h";
    secs %= 3600;
    out += std::to_string(secs / 60) + "m";
    secs %= 60;
  } else if (secs >= 60) {
    out += std::to_string(secs / 60) + "m";
    secs %= 60;
  }
  // At most 59 seconds remain here, so going back to nanoseconds cannot overflow.
  out += fraction(secs * 1000000000 + subNs, 1000000000) + "s";
  return out;
}

// The kind decides which union member may be read; the verb only varies the form. A verb without a
// branch of its own falls back to the kind's plain text, except that %d on a string leaves a
// visible mark.
void FormatArg::append(std::string& out, FormatVerb verb) const {
  char buf[64];
  switch (kind_) {
    case Kind::kString:
      if (verb.verb == 'q' || (verb.sharp && verb.verb == 'v')) {
        appendQuoted(out, str_);
      } else if (verb.verb == 'x') {
        for (unsigned char c : str_) appendHex(out, c, 2);
      } else if (verb.verb == 'd') {
        out += "%!d(string=";
        out.append(str_);
        out += ")";
      } else {
        out.append(str_);
      }
      return;
    case Kind::kInt:
      if (verb.verb == 'x') {
        if (i_ < 0) {
          out += "-";
          // Prints sign and magnitude rather than two's complement, so -255 becomes -ff. The
          // detour through i_ + 1 keeps the smallest value from overflowing.
          appendHex(out, uint64_t(-(i_ + 1)) + 1, 1);
        } else {
          appendHex(out, uint64_t(i_), 1);
        }
      } else if (verb.verb == 'q') {
        appendQuoted(out, std::to_string(i_));
      } else {
        out += std::to_string(i_);
      }
      return;
    case Kind::kUint:
      if (verb.verb == 'x') {
        appendHex(out, u_, 1);
      } else if (verb.verb == 'q') {
        appendQuoted(out, std::to_string(u_));
      } else {
        out += std::to_string(u_);
      }
      return;
    case Kind::kDouble:
      std::snprintf(buf, sizeof buf, "%g", d_);
      out += buf;
      return;
    case Kind::kBool:
      out += i_ ? "true" : "false";
      return;
    case Kind::kError:
      // Comes before the null test because appendErrorDetail handles an empty error itself.
      if (verb.sharp) {
        appendErrorDetail(out, *err_);
      } else if (!*err_) {
        out += "<nil>";
      } else if (verb.verb == 'q') {
        appendQuoted(out, err_->message());
      } else {
        out += err_->message();
      }
      return;
    case Kind::kDuration:
      if (verb.verb == 'd') {
        // The raw nanosecond count, so 15 seconds print as 15000000000.
        out += std::to_string(i_);
      } else {
        out += durationString(std::chrono::nanoseconds(i_));
      }
      return;
    case Kind::kCustom:
      customFn_(out, custom_, verb);
      return;
  }
}

namespace {

// Shared by format and errorf; `cause` receives the argument of the first "%w".
std::string formatImpl(std::string_view fmt, std::span<const FormatArg> args, Error* cause) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // Catches a lone percent sign at the end; the same test after the flag loop catches a template
    // ending in flags, such as "%+".
    if (i + 1 >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    FormatVerb verb;
    size_t j = i + 1;
    for (; j < fmt.size() && (fmt[j] == '+' || fmt[j] == '#'); ++j) {
      if (fmt[j] == '+') verb.plus = true;
      if (fmt[j] == '#') verb.sharp = true;
    }
    if (j >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    verb.verb = fmt[j];
    // Leaves i on the verb, and the loop's own increment steps past it, also on the continue paths
    // below.
    i = j;
    // Handled before an argument is taken, so "%%" uses none up.
    if (verb.verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out.push_back(verb.verb);
      out += "(MISSING)";
      continue;
    }
    const FormatArg& arg = args[next++];
    if (verb.verb == 'w') {
      // Keeps the first "%w" argument that holds an error; later ones are printed but not
      // attached. Arguments of other kinds return null from error(), and formatArgs passes a null
      // cause, so there "%w" only prints.
      if (cause && !*cause && arg.error()) *cause = *arg.error();
      verb.verb = 'v';
    }
    arg.append(out, verb);
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      args[k].append(out, FormatVerb{});
    }
    out += ")";
  }
  return out;
}

}  // namespace

std::string formatArgs(std::string_view fmt, std::span<const FormatArg> args) {
  return formatImpl(fmt, args, nullptr);
}

Error errorfArgs(std::string_view fmt, std::span<const FormatArg> args) {
  Error cause;
  std::string message = formatImpl(fmt, args, &cause);
  // A "%w" given an empty error leaves the cause unset, which makes a plain error whose text
  // contains <nil>.
  if (cause) return wrapError(std::move(message), std::move(cause));
  return newError(std::move(message));
}

}  // namespace ds
