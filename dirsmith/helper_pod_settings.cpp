/*
 * Checks and parses the text of the helper pod settings without reading the environment or keeping
 * any state. The two name checks return an empty string for a valid name and otherwise a phrase
 * without a subject, such as "is empty", for the caller to put after the name. The two parsers
 * return either the parsed value or an error that quotes the rejected text.
 */
#include "dirsmith/helper_pod_settings.h"

#include <algorithm>

#include "base/format.h"
#include "dirsmith/setting_text.h"

namespace ds::dirsmith {
namespace {

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string secretNameProblem(std::string_view name) {
  if (name.empty()) return "is empty";
  if (name.size() > 253) return "is longer than 253 characters";
  size_t start = 0;
  // The bound includes name.size() so that a trailing dot is caught: for "a." the second pass
  // starts at 2, equal to the size, and finds an empty label. Without a trailing dot, start ends
  // at size + 1 and the loop stops.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || !isLowerAlnum(label.front()) || !isLowerAlnum(label.back()) ||
        !std::all_of(label.begin(), label.end(),
                     [](char c) { return isLowerAlnum(c) || c == '-'; })) {
      return "must consist of lower case alphanumeric characters, '-' or '.', and must start and "
             "end with an alphanumeric character";
    }
    start = dot + 1;
  }
  return {};
}

Result<std::vector<std::string>> parseImagePullSecrets(std::string_view text) {
  return parseSeparatedList(text, ',', [](std::string_view name) {
    // An empty problem accepts the entry; otherwise the quoted name becomes the subject of the
    // phrase.
    std::string problem = secretNameProblem(name);
    return problem.empty() ? problem : format("%q %s", name, problem);
  });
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
  if (comma == std::string_view::npos ||
      !parseWholeNumber(text.substr(0, comma), 1, 10000, count) ||
      !parseWholeNumber(text.substr(comma + 1), 1, 60000, millis)) {
    return newError(format("%q is not <polls 1-10000>,<milliseconds 1-60000>", text));
  }
  // "3,10" gives 3 polls at intervals of 10 milliseconds.
  return PodPolls{count, std::chrono::milliseconds(millis)};
}

}  // namespace ds::dirsmith
