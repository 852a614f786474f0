// Content negotiation of a scrape (Accept and Accept-Encoding) and its gzip compression.
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "controller/metrics/exposition.h"

namespace ds::metrics {
namespace {

constexpr std::string_view kProtoType = "application/vnd.google.protobuf";
// Compared exactly, including case, because parseAccept lower-cases parameter names but keeps
// their values as sent.
constexpr std::string_view kProtoMessage = "io.prometheus.client.MetricFamily";

// Returns a view into the same characters, so the caller's buffer must outlive the result.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The cast to unsigned char is required: tolower is undefined for the negative values that bytes
// above 127 can have as plain char.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits at `sep` outside double-quoted strings.
std::vector<std::string_view> splitOutsideQuotes(std::string_view s, char sep) {
  // The result has at least one piece, even for empty input, so callers may read element 0
  // unchecked. For example, `a;v="x,y",b` split at a comma gives `a;v="x,y"` and `b`.
  std::vector<std::string_view> out;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"') quoted = !quoted;
    // Skips the character after a backslash inside quotes, so an escaped quote does not end the
    // string.
    if (s[i] == '\\' && quoted) ++i;
    else if (s[i] == sep && !quoted) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(s.substr(start));
  return out;
}

struct MediaRange {
  std::string type;
  std::string subType;
  std::map<std::string, std::string> params;  // keys lower-case, "q" removed
  double q = 1;
};

// Works in two levels, commas between ranges and semicolons between parameters, and returns the
// ranges sorted by preference. Pieces without a slash are dropped.
std::vector<MediaRange> parseAccept(std::string_view header) {
  std::vector<MediaRange> ranges;
  for (std::string_view part : splitOutsideQuotes(header, ',')) {
    auto fields = splitOutsideQuotes(part, ';');
    std::string_view mt = trim(fields[0]);
    const auto slash = mt.find('/');
    if (mt.empty() || slash == std::string_view::npos) continue;
    MediaRange r;
    r.type = lower(trim(mt.substr(0, slash)));
    r.subType = lower(trim(mt.substr(slash + 1)));
    for (size_t i = 1; i < fields.size(); ++i) {
      std::string_view p = trim(fields[i]);
      const auto eq = p.find('=');
      if (eq == std::string_view::npos) continue;
      std::string key = lower(trim(p.substr(0, eq)));
      std::string_view val = trim(p.substr(eq + 1));
      // The length check keeps a lone quote, which is both front and back, from being cut to a
      // negative size.
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') {
        val = val.substr(1, val.size() - 2);
      }
      if (key == "q") {
        double q = 0;
        auto [ptr, ec] = std::from_chars(val.data(), val.data() + val.size(), q);
        // The number must use up the whole value: "0.8" gives 0.8, while "0.8x" gives 0 and puts
        // the range behind those with a positive quality.
        r.q = (ec == std::errc() && ptr == val.data() + val.size()) ? q : 0;
      } else {
        r.params[key] = std::string(val);
      }
    }
    ranges.push_back(std::move(r));
  }
  // Preference: higher quality first; among equals, concrete types and subtypes before wildcards,
  // and more parameters (more specific) first.
  std::stable_sort(ranges.begin(), ranges.end(), [](const MediaRange& a, const MediaRange& b) {
    // Ranges that tie on every test keep their order in the header, because the sort is stable.
    if (a.q != b.q) return a.q > b.q;
    if ((a.type == "*") != (b.type == "*")) return b.type == "*";
    if ((a.subType == "*") != (b.subType == "*")) return b.subType == "*";
    return a.params.size() > b.params.size();
  });
  return ranges;
}

}  // namespace

// The first range that names a supported format wins, so the sorting in parseAccept decides
// between several. If none fits, as with "application/json", the result is plain text and not an
// error.
ExpositionFormat negotiate(std::string_view accept) {
  for (const MediaRange& r : parseAccept(accept)) {
    if (r.type + "/" + r.subType == kProtoType) {
      auto proto = r.params.find("proto");
      auto enc = r.params.find("encoding");
      if (proto == r.params.end() || proto->second != kProtoMessage || enc == r.params.end()) {
        // An incomplete protobuf range is passed over, so a later text range can still match.
        continue;
      }
      if (enc->second == "delimited") return ExpositionFormat::kProtoDelimited;
      if (enc->second == "text") return ExpositionFormat::kProtoText;
      if (enc->second == "compact-text") return ExpositionFormat::kProtoCompactText;
      continue;
    }
    if (r.type == "text" && r.subType == "plain") {
      auto version = r.params.find("version");
      if (version == r.params.end() || version->second == "0.0.4") return ExpositionFormat::kText;
    }
  }
  return ExpositionFormat::kText;
}

std::string_view contentType(ExpositionFormat f) {
  switch (f) {
    case ExpositionFormat::kProtoDelimited:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=delimited";
    case ExpositionFormat::kProtoText:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=text";
    case ExpositionFormat::kProtoCompactText:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=compact-text";
    // Breaks out to the common return instead of using a default label, so compilers can warn when
    // a new format lacks a case.
    case ExpositionFormat::kText: break;
  }
  return kTextContentType;
}

bool acceptsGzip(std::string_view acceptEncoding) {
  for (std::string_view part : splitOutsideQuotes(acceptEncoding, ',')) {
    part = trim(part);
    // rfind with position 0 looks only at the start, so "x-gzip" does not match.
    if (part == "gzip" || part.rfind("gzip;", 0) == 0) return true;
  }
  return false;
}

Result<std::string> gzipCompress(std::string_view data) {
  // Zeroing leaves the allocator hooks null, which makes zlib use its own; deflateInit2 reads
  // them.
  z_stream zs{};
  // 15 window bits + 16: a gzip header and trailer instead of a zlib one.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return newError("gzip: cannot initialise the compressor");
  }
  // An upper bound for this stream's settings, asked for after initialisation, so that a single
  // deflate call with Z_FINISH can complete.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const size_t written = zs.total_out;
  // Runs before the result is checked, so the compressor's memory is released on failure too.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return newError("gzip: compression did not finish");
  // Cuts the unused rest of the bound-sized buffer, which would otherwise follow the gzip trailer
  // as zero bytes.
  out.resize(written);
  return out;
}

// Names are compared without regard to case, as HTTP requires, and the first match wins. A missing
// header and one with an empty value look the same to the caller.
std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (lower(k) == lower(name)) return v;
  }
  return "";
}

}  // namespace ds::metrics
