/*
 * Turns a setting's text into a bounded whole number or a list of entries, refusing the whole text
 * at its first bad character or entry.
 */
#include "dirsmith/setting_text.h"

#include <charconv>

namespace ds::dirsmith {

bool parseWholeNumber(std::string_view text, int lo, int hi, int& out) {
  // Nine digits reach at most 999999999, which fits a 32-bit int, so the conversion below cannot
  // overflow.
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  if (value < lo || value > hi) return false;
  out = value;
  return true;
}

Result<std::vector<std::string>> parseSeparatedList(
    std::string_view text, char separator,
    const std::function<std::string(std::string_view entry)>& entryProblem) {
  std::vector<std::string> entries;
  if (text.empty()) return entries;
  size_t i = 0;
  while (true) {
    size_t j = text.find(separator, i);
    if (j == std::string_view::npos) j = text.size();
    const std::string_view entry = text.substr(i, j - i);
    if (entry.empty()) return newError("it holds an empty entry");
    if (std::string problem = entryProblem(entry); !problem.empty()) return newError(problem);
    entries.emplace_back(entry);
    // Tested after the entry check, so "a," goes round once more and its empty last entry is
    // refused.
    if (j == text.size()) return entries;
    i = j + 1;
  }
}

}  // namespace ds::dirsmith
