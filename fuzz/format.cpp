// Fuzzes the format placeholders: a format string and a list of arguments of every kind.
//
// Input: the format string, then a NUL, then arguments, each a kind letter and its text up to the
// next NUL: s (string), i (signed decimal), u (unsigned decimal), f (floating point), b (bool, "1"
// is true), e (an error with that message), w (an error wrapping the previous error argument), d
// (a duration in nanoseconds), r (a record with custom formatting). Example: "claim %q: %v\0sdata\0i5".
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/utf8.h"

namespace {

struct Record {
  std::string name;
};

void formatValue(std::string& out, const Record& r, ds::FormatVerb verb) {
  if (verb.sharp) {
    out += "Record{Name:" + ds::quote(r.name) + "}";
  } else {
    out += verb.plus ? "{Name:" + r.name + "}" : "{" + r.name + "}";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t end = input.find('\0');
  const std::string_view fmt = input.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);

  // Arguments refer to their values, so the values live in containers that never move them.
  std::deque<std::string> texts;
  std::deque<ds::Error> errors;
  std::deque<Record> records;
  std::vector<ds::FormatArg> args;
  while (!rest.empty() && args.size() < 16) {
    const char kind = rest.front();
    const size_t stop = rest.find('\0');
    const std::string& text = texts.emplace_back(rest.substr(1, stop == std::string_view::npos ? std::string_view::npos : stop - 1));
    rest = stop == std::string_view::npos ? std::string_view() : rest.substr(stop + 1);
    switch (kind) {
      case 's': args.emplace_back(text); break;
      case 'i': args.emplace_back(static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 10))); break;
      case 'u': args.emplace_back(static_cast<uint64_t>(std::strtoull(text.c_str(), nullptr, 10))); break;
      case 'f': args.emplace_back(std::strtod(text.c_str(), nullptr)); break;
      case 'b': args.emplace_back(text == "1"); break;
      case 'e': args.emplace_back(errors.emplace_back(ds::newError(text))); break;
      case 'w': {
        const ds::Error cause = errors.empty() ? ds::Error() : errors.back();
        args.emplace_back(errors.emplace_back(ds::errorf("%s: %w", text, cause)));
        break;
      }
      case 'd': args.emplace_back(std::chrono::nanoseconds(std::strtoll(text.c_str(), nullptr, 10))); break;
      case 'r': args.emplace_back(records.emplace_back(Record{text})); break;
      default: break;
    }
  }
  const std::string out = ds::formatArgs(fmt, args);
  const ds::Error err = ds::errorfArgs(fmt, args);
  (void)ds::format("%v %+v %#v %q", err, err, err, out);
  (void)ds::quote(fmt);
  (void)ds::isValidUtf8(fmt);
  return 0;
}
