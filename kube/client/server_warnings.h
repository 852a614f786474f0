// Warning headers of the API server, shown to the operator once.
//
// An API server attaches "Warning" headers to answers it wants a client's user to notice:
// deprecated resources (every call on v1 Endpoints from Kubernetes 1.33 on), fields it dropped,
// and the like. The same text tends to come back on every call, so each distinct text is logged
// once per process at warning level, as "API server warning: <text>".
//
// The set of texts already logged is bounded: after kMaxServerWarningTexts distinct texts one line
// says so and further new texts are no longer logged, so that a server inventing a new text for
// every answer cannot flood the log or grow memory. Texts longer than kMaxServerWarningTextBytes
// are compared and remembered by their first kMaxServerWarningTextBytes, and logged cut to that
// length with a mark that gives their full length (base/cut_text.h).
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"

namespace ds::kube {

inline constexpr size_t kMaxServerWarningTexts = 64;
inline constexpr size_t kMaxServerWarningTextBytes = 1024;

// The warning texts of one Warning header value. The usual form is a comma-separated list of
// `code agent "text"` entries, optionally followed by a quoted date (`299 - "text"`); each yields
// its unquoted text. A value not in that form yields itself, trimmed, as one text; an empty value
// yields none.
std::vector<std::string> parseWarningHeader(std::string_view value);

class ServerWarnings {
 public:
  explicit ServerWarnings(size_t maxTexts = kMaxServerWarningTexts);
  ServerWarnings(const ServerWarnings&) = delete;
  ServerWarnings& operator=(const ServerWarnings&) = delete;

  // Logs each text of one Warning header value that has not been logged before.
  void handleHeader(std::string_view value) EXCLUDES(mu_);

 private:
  const size_t maxTexts_;
  Mutex mu_;
  std::set<std::string> logged_ GUARDED_BY(mu_);
  bool full_ GUARDED_BY(mu_) = false;  // the "no longer logged" line was written
};

// The process-wide instance every API client reports to.
ServerWarnings& serverWarnings();

}  // namespace ds::kube
