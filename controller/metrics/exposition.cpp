// The text exposition format (version 0.0.4), the number format both formats share, and the scrape
// handler. Negotiation and gzip are in negotiation.cpp, the protocol-buffer forms in
// proto_format.cpp.
#include "controller/metrics/exposition.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/format.h"

namespace ds::metrics {
namespace {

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

// ---- text format ----

void appendEscaped(std::string& out, std::string_view s, bool quotes) {
  // Quotes are escaped only in label values, which stand between quotes; help text runs to the end
  // of its line, so there only backslashes and newlines matter.
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '"' && quotes) out += "\\\"";
    else out += c;
  }
}

// Writes one line such as x_bucket{class="fast",le="5"} 2. The extra pair comes after the sample's
// own labels and is written unescaped, so it must hold nothing that needs escaping; the callers
// pass only bounds there. Without any label the braces are left out.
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

}  // namespace

std::string formatFloat(double v) {
  // NaN, infinities and zero are settled first because the digit handling below expects a finite
  // number with a leading digit other than zero.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Shortest round-trip digits, laid out like printf's %g with a precision of at least 6: plain
  // decimal for exponents from -4 up to max(6, digits) - 1, scientific beyond ("1e+06", "1000").
  char buf[64];
  // The shortest scientific form of a double has at most 17 digits plus signs, point and exponent,
  // so it fits the buffer.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // The view is not null-terminated, hence the copy for atoi.
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int nd = static_cast<int>(digits.size());
  const int dp = exp + 1;  // position of the decimal point relative to the digits
  int eprec = 6;
  if (eprec > nd && nd >= dp) eprec = nd;
  std::string out = negative ? "-" : "";
  // 1000 is "1e+03": exponent 3 is below 6, so it stays decimal. 1234567 has exponent 6, which
  // reaches the limit, so it is written as 1.234567e+06.
  if (exp < -4 || exp >= eprec) {
    out += sci;  // to_chars already writes at least two exponent digits
    return out;
  }
  // For 0.005 the digits are "5" and dp is -2, which gives "0.", two zeros and the 5. For 1000 the
  // digit "1" with dp 4 is padded with three zeros, and for 3.25 the digits "325" are split after
  // the first.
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
      // The +Inf bucket is not among m.buckets. It repeats sampleCount, so it agrees with the
      // _count line below.
      writeSample(out, f.name, "_bucket", m.labels, "le", "+Inf",
                  static_cast<double>(m.sampleCount));
      writeSample(out, f.name, "_sum", m.labels, "", "", m.sampleSum);
      writeSample(out, f.name, "_count", m.labels, "", "", static_cast<double>(m.sampleCount));
    } else if (f.type == MetricType::kSummary) {
      // Metric has no field for quantiles, so a summary consists of its sum and count.
      writeSample(out, f.name, "_sum", m.labels, "", "", m.sampleSum);
      writeSample(out, f.name, "_count", m.labels, "", "", static_cast<double>(m.sampleCount));
    } else {
      writeSample(out, f.name, "", m.labels, "", "", m.value);
    }
  }
}

void writeFamily(std::string& out, const MetricFamily& f, ExpositionFormat format) {
  switch (format) {
    case ExpositionFormat::kText: writeText(out, f); break;
    case ExpositionFormat::kProtoDelimited: writeProtoDelimited(out, f); break;
    case ExpositionFormat::kProtoText: writeProtoText(out, f, false); break;
    case ExpositionFormat::kProtoCompactText: writeProtoText(out, f, true); break;
  }
}

ExpositionHandler::ExpositionHandler(Registry& registry) : registry_(registry) {
  auto scrapes = std::make_shared<CounterVec>(
      Opts{"", std::string(kScrapesTotalName), "Total number of scrapes by HTTP status code."},
      "code");
  // Registration fails when another handler registered the name before; the counter found there is
  // then shared. The cast yields null if the collector of that name is of another kind, which the
  // fallback below handles.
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
  // Adding 0 creates the three children, so these codes are exposed from the first scrape on. On a
  // reused counter it leaves the counts unchanged.
  for (const char* code : {"200", "500", "503"}) scrapes_->add(code, 0);
}

HttpResponse ExpositionHandler::serve(std::string_view accept, std::string_view acceptEncoding) {
  // Raised before gathering, so a scrape sees itself in flight. The status is counted only after
  // rendering, so a response reports the scrapes that finished before it: the very first one shows
  // 0 for code 200.
  inFlight_->inc();
  HttpResponse r = render(accept, acceptEncoding);
  scrapes_->inc(std::to_string(r.status));
  inFlight_->dec();
  return r;
}

HttpResponse ExpositionHandler::render(std::string_view accept, std::string_view acceptEncoding) {
  HttpResponse r;
  Registry::Gathered g = registry_.gather();
  // Any gathering error discards the families, even those collected without trouble, so that a
  // scraper does not take a partial set for a complete one. This answer is plain text and is not
  // compressed, whatever the request accepts.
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
    // If compression fails, the body stays as it is and no Content-Encoding is sent, so header and
    // body always agree.
    if (z.ok()) {
      r.body = std::move(*z);
      r.headers.emplace_back("Content-Encoding", "gzip");
    }
  }
  return r;
}

}  // namespace ds::metrics
