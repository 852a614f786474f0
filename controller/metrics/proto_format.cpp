// The protocol-buffer forms of the exposition: io.prometheus.client.MetricFamily as length-
// delimited binary and in the protobuf text format (multi-line and compact).
#include <cmath>
#include <cstring>

#include "controller/metrics/exposition.h"

namespace ds::metrics {
namespace {

// There is no default label, so a compiler can point out a new enumerator that is not handled
// here. A value outside the enumeration falls through to UNTYPED.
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

// These numbers are part of the wire format and must not follow the order of the C++ enumeration;
// note that untyped is 3 and histogram 4. Casting the enumerator instead would tie the format to
// its declaration.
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

// ---- protocol buffers: the wire format of io.prometheus.client.MetricFamily ----

void putVarint(std::string& out, uint64_t v) {
  // Seven bits go into a byte, lowest group first, with the high bit set while more follow: 300
  // becomes 0xAC 0x02. Zero skips the loop and still yields one byte, 0x00.
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

void putTag(std::string& out, int field, int wireType) {
  // The low three bits hold the wire type and the rest the field number, so field 7 with type 2 is
  // 7 * 8 + 2 = 58, the byte 0x3A.
  putVarint(out, static_cast<uint64_t>(field) << 3 | static_cast<uint64_t>(wireType));
}

void putUintField(std::string& out, int field, uint64_t v) {
  putTag(out, field, 0);
  putVarint(out, v);
}

void putDoubleField(std::string& out, int field, double v) {
  putTag(out, field, 1);
  uint64_t bits;
  // Copies the bit pattern without a conversion, so NaN and the infinities need no special case.
  // Shifting then emits the lowest byte first on a host of either byte order: 1.0 ends in 0xF0
  // 0x3F after six zero bytes.
  std::memcpy(&bits, &v, sizeof bits);
  for (int i = 0; i < 8; ++i) out += static_cast<char>((bits >> (8 * i)) & 0xff);
}

// Serves strings and nested messages alike. The length precedes the content, so a nested message
// must be finished in its own buffer before it is added. An empty value is still written, as a tag
// and a zero length.
void putBytesField(std::string& out, int field, std::string_view v) {
  putTag(out, field, 2);
  putVarint(out, v.size());
  out += v;
}

// Labels come first, then one value message whose field number tells a reader the kind of metric.
// The type is the family's, and it decides which members of the metric are read: value for
// counter, gauge and untyped, the sample count and sum for the others.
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
      // A summary is written with its count and sum alone; no quantiles are emitted here or in the
      // text form.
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
  // The bytes are taken as unsigned so that those from 0x80 up, as in UTF-8 text, do not compare
  // below 0x20 and pass through unescaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // Room for a backslash, three octal digits and the terminating NUL: 0x7f becomes \177.
          // The fixed width keeps a digit that follows in the text from being read as part of the
          // escape.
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
    // The first entry inside the braces gets no separating space in compact form, which gives
    // label:{name:"a" value:"b"}.
    first_ = true;
    ++depth_;
  }
  void close() {
    // The depth drops before indenting, so the brace lines up with the line that opened it. Calls
    // to open and close must pair up: a surplus close makes depth_ negative, and the indentation
    // count turns into a huge size.
    --depth_;
    if (!compact_) out_.append(2 * depth_, ' ');
    out_ += '}';
    // Whatever follows the closed message is a sibling and needs a space before it, even when the
    // message was empty.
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

// The special values are spelled out here in lower case, so formatFloat receives finite numbers
// only.
std::string protoDouble(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return formatFloat(v);
}

}  // namespace

void writeProtoDelimited(std::string& out, const MetricFamily& f) {
  // The message is built apart because its size has to be written ahead of it. Appending to out
  // lets several families follow one another in one body.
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
  // The type is an enumeration name and goes out without quotes, hence field and not stringField.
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
  // Compact output has no line breaks within a family, so this one ends its line. In the
  // multi-line form the last close has already written one.
  if (compact) out += '\n';
}

}  // namespace ds::metrics
