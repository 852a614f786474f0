#include "dirsmith/helper_pod_settings.h"

#include <charconv>

#include "base/format.h"

namespace ds::dirsmith {
namespace {

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A whole decimal number from `min` to `max`.
bool parseBounded(std::string_view text, int min, int max, int& out) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (!isDigit(c)) return false;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= min && out <= max;
}

}  // namespace

std::string secretNameProblem(std::string_view name) {
  if (name.empty()) return "is empty";
  if (name.size() > 253) return "is longer than 253 characters";
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || !isLowerAlnum(label.front()) || !isLowerAlnum(label.back())) {
      return "must consist of lower case alphanumeric characters, '-' or '.', and must start and "
             "end with an alphanumeric character";
    }
    for (char c : label) {
      if (!isLowerAlnum(c) && c != '-') {
        return "must consist of lower case alphanumeric characters, '-' or '.', and must start "
               "and end with an alphanumeric character";
      }
    }
    start = dot + 1;
  }
  return {};
}

Result<std::vector<std::string>> parseImagePullSecrets(std::string_view text) {
  std::vector<std::string> names;
  if (text.empty()) return names;
  size_t i = 0;
  while (true) {
    size_t j = text.find(',', i);
    if (j == std::string_view::npos) j = text.size();
    const std::string_view name = text.substr(i, j - i);
    if (name.empty()) return newError("it holds an empty entry");
    if (std::string problem = secretNameProblem(name); !problem.empty()) {
      return newError(format("%q %s", name, problem));
    }
    names.emplace_back(name);
    if (j == text.size()) return names;
    i = j + 1;
  }
}

std::string seLinuxTypeProblem(std::string_view type) {
  if (type.empty()) return "is empty";
  if (type.size() > 255) return "is longer than 255 characters";
  if (!isLetter(type.front())) return "must start with a letter";
  for (char c : type) {
    if (!isLetter(c) && !isDigit(c) && c != '_') {
      return "must consist of letters, digits and '_'";
    }
  }
  return {};
}

Result<PodPolls> parseTestPodPolls(std::string_view text) {
  const size_t comma = text.find(',');
  int count = 0;
  int millis = 0;
  if (comma == std::string_view::npos || !parseBounded(text.substr(0, comma), 1, 10000, count) ||
      !parseBounded(text.substr(comma + 1), 1, 60000, millis)) {
    return newError(format("%q is not <polls 1-10000>,<milliseconds 1-60000>", text));
  }
  return PodPolls{count, std::chrono::milliseconds(millis)};
}

}  // namespace ds::dirsmith
