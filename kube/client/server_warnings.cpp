#include "kube/client/server_warnings.h"

#include <cctype>

#include "base/cut_text.h"
#include "logging/log.h"

namespace ds::kube {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Reads a quoted string at the start of `s` (backslash escapes one character); on success
// removes it from `s` and stores its content in `out`.
bool readQuoted(std::string_view& s, std::string& out) {
  if (s.empty() || s.front() != '"') return false;
  std::string text;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      if (++i == s.size()) return false;
      text.push_back(s[i]);
    } else if (c == '"') {
      out = std::move(text);
      s.remove_prefix(i + 1);
      return true;
    } else {
      text.push_back(c);
    }
  }
  return false;
}

// Reads a run of characters up to the next space; false when it is empty.
bool readToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && !isSpace(s[n]) && s[n] != '"' && s[n] != ',') ++n;
  if (n == 0) return false;
  s.remove_prefix(n);
  return true;
}

bool readSpaces(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && isSpace(s[n])) ++n;
  s.remove_prefix(n);
  return n > 0;
}

// The structured form: entries `code SP agent SP "text" [SP "date"]`, separated by commas.
bool parseStructured(std::string_view s, std::vector<std::string>& texts) {
  s = trim(s);
  while (true) {
    if (s.size() < 3 || !std::isdigit(static_cast<unsigned char>(s[0])) ||
        !std::isdigit(static_cast<unsigned char>(s[1])) ||
        !std::isdigit(static_cast<unsigned char>(s[2]))) {
      return false;
    }
    s.remove_prefix(3);
    std::string text, date;
    if (!readSpaces(s) || !readToken(s) || !readSpaces(s) || !readQuoted(s, text)) return false;
    std::string_view rest = s;
    if (readSpaces(rest) && readQuoted(rest, date)) s = rest;
    texts.push_back(std::move(text));
    readSpaces(s);
    if (s.empty()) return true;
    if (s.front() != ',') return false;
    s.remove_prefix(1);
    readSpaces(s);
  }
}

}  // namespace

std::vector<std::string> parseWarningHeader(std::string_view value) {
  std::vector<std::string> texts;
  if (parseStructured(value, texts)) return texts;
  texts.clear();
  std::string_view whole = trim(value);
  if (!whole.empty()) texts.emplace_back(whole);
  return texts;
}

ServerWarnings::ServerWarnings(size_t maxTexts) : maxTexts_(maxTexts) {}

void ServerWarnings::handleHeader(std::string_view value) {
  for (const std::string& raw : parseWarningHeader(value)) {
    // Remembered by their first kMaxServerWarningTextBytes only, so a server cannot make every
    // text new by changing its tail; logged with the mark of the cut.
    std::string text = raw.substr(0, cutPoint(raw, kMaxServerWarningTextBytes));
    bool log = false;
    bool justFull = false;
    {
      MutexLock lock(mu_);
      if (logged_.count(text) != 0) continue;
      if (logged_.size() < maxTexts_) {
        logged_.insert(text);
        log = true;
      } else if (!full_) {
        full_ = true;
        justFull = true;
      }
    }
    // Written outside the lock: the order of two first sightings on two threads does not matter.
    if (log) LOG_WARNING("API server warning: %s", cutServerText(raw, kMaxServerWarningTextBytes));
    if (justFull) {
      LOG_WARNING("API server warnings: %d distinct texts logged, further new texts are not logged",
                  maxTexts_);
    }
  }
}

ServerWarnings& serverWarnings() {
  // Never destroyed: client threads may still be answering while the process exits.
  static ServerWarnings* const instance = new ServerWarnings();
  return *instance;
}

}  // namespace ds::kube
