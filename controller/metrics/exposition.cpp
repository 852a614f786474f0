#include "controller/metrics/exposition.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>

#include "base/format.h"

namespace ds::metrics {
namespace {

constexpr std::string_view kProtoType = "application/vnd.google.protobuf";
constexpr std::string_view kProtoMessage = "io.prometheus.client.MetricFamily";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits at `sep` outside double-quoted strings.
std::vector<std::string_view> splitOutsideQuotes(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"') quoted = !quoted;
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
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') {
        val = val.substr(1, val.size() - 2);
      }
      if (key == "q") {
        double q = 0;
        auto [ptr, ec] = std::from_chars(val.data(), val.data() + val.size(), q);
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
    if (a.q != b.q) return a.q > b.q;
    if ((a.type == "*") != (b.type == "*")) return b.type == "*";
    if ((a.subType == "*") != (b.subType == "*")) return b.subType == "*";
    return a.params.size() > b.params.size();
  });
  return ranges;
}

std::string_view typeName(MetricType t) {
  switch (t) {
    case MetricType::kCounter: return "counter";
    case MetricType::kGauge: return "gauge";
    case MetricType::kSummary: return "summary";
    case MetricType::kHistogram: return "histogram";
    case MetricType::kUntyped: break;
  }
  return "untyped";
}

std::string_view protoTypeName(MetricType t) {
  switch (t) {
    case MetricType::kCounter: return "COUNTER";
    case MetricType::kGauge: return "GAUGE";
    case MetricType::kSummary: return "SUMMARY";
    case MetricType::kHistogram: return "HISTOGRAM";
    case MetricType::kUntyped: break;
  }
  return "UNTYPED";
}

int protoTypeNumber(MetricType t) {
  switch (t) {
    case MetricType::kCounter: return 0;
    case MetricType::kGauge: return 1;
    case MetricType::kSummary: return 2;
    case MetricType::kUntyped: return 3;
    case MetricType::kHistogram: return 4;
  }
  return 3;
}

// ---- text format ----

void appendEscaped(std::string& out, std::string_view s, bool quotes) {
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '"' && quotes) out += "\\\"";
    else out += c;
  }
}

void writeSample(std::string& out, std::string_view name, std::string_view suffix,
                 const std::vector<LabelPair>& labels, std::string_view extraName,
                 std::string_view extraValue, double value) {
  out += name;
  out += suffix;
  if (!labels.empty() || !extraName.empty()) {
    out += '{';
    bool first = true;
    for (const auto& l : labels) {
      if (!first) out += ',';
      first = false;
      out += l.name;
      out += "=\"";
      appendEscaped(out, l.value, true);
      out += '"';
    }
    if (!extraName.empty()) {
      if (!first) out += ',';
      out += extraName;
      out += "=\"";
      out += extraValue;
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  out += formatFloat(value);
  out += '\n';
}

// ---- protocol buffers: the wire format of io.prometheus.client.MetricFamily ----

void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

void putTag(std::string& out, int field, int wireType) {
  putVarint(out, static_cast<uint64_t>(field) << 3 | static_cast<uint64_t>(wireType));
}

void putUintField(std::string& out, int field, uint64_t v) {
  putTag(out, field, 0);
  putVarint(out, v);
}

void putDoubleField(std::string& out, int field, double v) {
  putTag(out, field, 1);
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  for (int i = 0; i < 8; ++i) out += static_cast<char>((bits >> (8 * i)) & 0xff);
}

void putBytesField(std::string& out, int field, std::string_view v) {
  putTag(out, field, 2);
  putVarint(out, v.size());
  out += v;
}

std::string encodeMetric(const Metric& m, MetricType type) {
  std::string out;
  for (const auto& l : m.labels) {
    std::string pair;
    putBytesField(pair, 1, l.name);
    putBytesField(pair, 2, l.value);
    putBytesField(out, 1, pair);
  }
  std::string body;
  switch (type) {
    case MetricType::kHistogram: {
      putUintField(body, 1, m.sampleCount);
      putDoubleField(body, 2, m.sampleSum);
      for (const auto& b : m.buckets) {
        std::string bucket;
        putUintField(bucket, 1, b.cumulativeCount);
        putDoubleField(bucket, 2, b.upperBound);
        putBytesField(body, 3, bucket);
      }
      putBytesField(out, 7, body);
      break;
    }
    case MetricType::kCounter:
      putDoubleField(body, 1, m.value);
      putBytesField(out, 3, body);
      break;
    case MetricType::kGauge:
      putDoubleField(body, 1, m.value);
      putBytesField(out, 2, body);
      break;
    case MetricType::kSummary:
      putUintField(body, 1, m.sampleCount);
      putDoubleField(body, 2, m.sampleSum);
      putBytesField(out, 4, body);
      break;
    case MetricType::kUntyped:
      putDoubleField(body, 1, m.value);
      putBytesField(out, 5, body);
      break;
  }
  return out;
}

// ---- protocol buffers: text format ----

void appendProtoString(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\%03o", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Writes fields and nested messages either one per line, indented, or all on one line.
class ProtoTextWriter {
 public:
  ProtoTextWriter(std::string& out, bool compact) : out_(out), compact_(compact) {}
  void field(std::string_view name, std::string_view rawValue) {
    begin();
    out_ += name;
    out_ += compact_ ? ":" : ": ";
    out_ += rawValue;
    end();
  }
  void stringField(std::string_view name, std::string_view v) {
    std::string s;
    appendProtoString(s, v);
    field(name, s);
  }
  void open(std::string_view name) {
    begin();
    out_ += name;
    out_ += compact_ ? ":{" : " {";
    if (!compact_) out_ += '\n';
    first_ = true;
    ++depth_;
  }
  void close() {
    --depth_;
    if (!compact_) out_.append(2 * depth_, ' ');
    out_ += '}';
    first_ = false;
    if (!compact_) out_ += '\n';
  }

 private:
  void begin() {
    if (compact_) {
      if (!first_) out_ += ' ';
    } else {
      out_.append(2 * depth_, ' ');
    }
    first_ = false;
  }
  void end() {
    if (!compact_) out_ += '\n';
  }

  std::string& out_;
  bool compact_;
  bool first_ = true;
  int depth_ = 0;
};

std::string protoDouble(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return formatFloat(v);
}

}  // namespace

ExpositionFormat negotiate(std::string_view accept) {
  for (const MediaRange& r : parseAccept(accept)) {
    if (r.type + "/" + r.subType == kProtoType) {
      auto proto = r.params.find("proto");
      auto enc = r.params.find("encoding");
      if (proto == r.params.end() || proto->second != kProtoMessage || enc == r.params.end()) {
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
    case ExpositionFormat::kText: break;
  }
  return kTextContentType;
}

bool acceptsGzip(std::string_view acceptEncoding) {
  for (std::string_view part : splitOutsideQuotes(acceptEncoding, ',')) {
    part = trim(part);
    if (part == "gzip" || part.rfind("gzip;", 0) == 0) return true;
  }
  return false;
}

std::string formatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Shortest round-trip digits, laid out like printf's %g with a precision of at least 6: plain
  // decimal for exponents from -4 up to max(6, digits) - 1, scientific beyond ("1e+06", "1000").
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int nd = static_cast<int>(digits.size());
  const int dp = exp + 1;  // position of the decimal point relative to the digits
  int eprec = 6;
  if (eprec > nd && nd >= dp) eprec = nd;
  std::string out = negative ? "-" : "";
  if (exp < -4 || exp >= eprec) {
    out += sci;  // to_chars already writes at least two exponent digits
    return out;
  }
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    out += digits;
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(dp));
    out += '.';
    out += digits.substr(static_cast<size_t>(dp));
  }
  return out;
}

void writeText(std::string& out, const MetricFamily& f) {
  if (!f.help.empty()) {
    out += "# HELP ";
    out += f.name;
    out += ' ';
    appendEscaped(out, f.help, false);
    out += '\n';
  }
  out += "# TYPE ";
  out += f.name;
  out += ' ';
  out += typeName(f.type);
  out += '\n';
  for (const Metric& m : f.metrics) {
    if (f.type == MetricType::kHistogram) {
      for (const Bucket& b : m.buckets) {
        writeSample(out, f.name, "_bucket", m.labels, "le", formatFloat(b.upperBound),
                    static_cast<double>(b.cumulativeCount));
      }
      writeSample(out, f.name, "_bucket", m.labels, "le", "+Inf",
                  static_cast<double>(m.sampleCount));
      writeSample(out, f.name, "_sum", m.labels, "", "", m.sampleSum);
      writeSample(out, f.name, "_count", m.labels, "", "", static_cast<double>(m.sampleCount));
    } else if (f.type == MetricType::kSummary) {
      writeSample(out, f.name, "_sum", m.labels, "", "", m.sampleSum);
      writeSample(out, f.name, "_count", m.labels, "", "", static_cast<double>(m.sampleCount));
    } else {
      writeSample(out, f.name, "", m.labels, "", "", m.value);
    }
  }
}

void writeProtoDelimited(std::string& out, const MetricFamily& f) {
  std::string msg;
  putBytesField(msg, 1, f.name);
  putBytesField(msg, 2, f.help);
  putUintField(msg, 3, static_cast<uint64_t>(protoTypeNumber(f.type)));
  for (const Metric& m : f.metrics) putBytesField(msg, 4, encodeMetric(m, f.type));
  putVarint(out, msg.size());
  out += msg;
}

void writeProtoText(std::string& out, const MetricFamily& f, bool compact) {
  ProtoTextWriter w(out, compact);
  w.stringField("name", f.name);
  w.stringField("help", f.help);
  w.field("type", protoTypeName(f.type));
  for (const Metric& m : f.metrics) {
    w.open("metric");
    for (const auto& l : m.labels) {
      w.open("label");
      w.stringField("name", l.name);
      w.stringField("value", l.value);
      w.close();
    }
    switch (f.type) {
      case MetricType::kHistogram:
        w.open("histogram");
        w.field("sample_count", std::to_string(m.sampleCount));
        w.field("sample_sum", protoDouble(m.sampleSum));
        for (const Bucket& b : m.buckets) {
          w.open("bucket");
          w.field("cumulative_count", std::to_string(b.cumulativeCount));
          w.field("upper_bound", protoDouble(b.upperBound));
          w.close();
        }
        w.close();
        break;
      case MetricType::kSummary:
        w.open("summary");
        w.field("sample_count", std::to_string(m.sampleCount));
        w.field("sample_sum", protoDouble(m.sampleSum));
        w.close();
        break;
      case MetricType::kCounter:
      case MetricType::kGauge:
      case MetricType::kUntyped:
        w.open(f.type == MetricType::kCounter ? "counter"
               : f.type == MetricType::kGauge ? "gauge"
                                              : "untyped");
        w.field("value", protoDouble(m.value));
        w.close();
        break;
    }
    w.close();
  }
  if (compact) out += '\n';
}

void writeFamily(std::string& out, const MetricFamily& f, ExpositionFormat format) {
  switch (format) {
    case ExpositionFormat::kText: writeText(out, f); break;
    case ExpositionFormat::kProtoDelimited: writeProtoDelimited(out, f); break;
    case ExpositionFormat::kProtoText: writeProtoText(out, f, false); break;
    case ExpositionFormat::kProtoCompactText: writeProtoText(out, f, true); break;
  }
}

Result<std::string> gzipCompress(std::string_view data) {
  z_stream zs{};
  // 15 window bits + 16: a gzip header and trailer instead of a zlib one.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return newError("gzip: cannot initialise the compressor");
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const size_t written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return newError("gzip: compression did not finish");
  out.resize(written);
  return out;
}

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (lower(k) == lower(name)) return v;
  }
  return "";
}

ExpositionHandler::ExpositionHandler(Registry& registry) : registry_(registry) {
  auto scrapes = std::make_shared<CounterVec>(
      Opts{"", std::string(kScrapesTotalName), "Total number of scrapes by HTTP status code."},
      "code");
  if (Error err = registry.registerCollector(scrapes)) {
    scrapes = std::dynamic_pointer_cast<CounterVec>(registry.find(kScrapesTotalName));
  }
  auto inFlight = std::make_shared<Gauge>(
      Opts{"", std::string(kScrapesInFlightName), "Current number of scrapes being served."});
  if (Error err = registry.registerCollector(inFlight)) {
    inFlight = std::dynamic_pointer_cast<Gauge>(registry.find(kScrapesInFlightName));
  }
  // Another collector of the same name but a different kind: count into private instances
  // rather than fail; the registered one keeps being served.
  scrapes_ = scrapes ? scrapes
                     : std::make_shared<CounterVec>(Opts{"", std::string(kScrapesTotalName), ""},
                                                    "code");
  inFlight_ = inFlight ? inFlight
                       : std::make_shared<Gauge>(Opts{"", std::string(kScrapesInFlightName), ""});
  for (const char* code : {"200", "500", "503"}) scrapes_->add(code, 0);
}

HttpResponse ExpositionHandler::serve(std::string_view accept, std::string_view acceptEncoding) {
  inFlight_->inc();
  HttpResponse r = render(accept, acceptEncoding);
  scrapes_->inc(std::to_string(r.status));
  inFlight_->dec();
  return r;
}

HttpResponse ExpositionHandler::render(std::string_view accept, std::string_view acceptEncoding) {
  HttpResponse r;
  Registry::Gathered g = registry_.gather();
  if (g.error) {
    r.status = 500;
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.body = "An error has occurred while serving metrics:\n\n" + g.error.message();
    return r;
  }
  const ExpositionFormat format = negotiate(accept);
  r.headers.emplace_back("Content-Type", std::string(contentType(format)));
  for (const MetricFamily& f : g.families) writeFamily(r.body, f, format);
  if (acceptsGzip(acceptEncoding)) {
    auto z = gzipCompress(r.body);
    if (z.ok()) {
      r.body = std::move(*z);
      r.headers.emplace_back("Content-Encoding", "gzip");
    }
  }
  return r;
}

}  // namespace ds::metrics
