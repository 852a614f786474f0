/*
 * Checks the exposition against independent readers: the text format is parsed by the Python
 * prometheus_client and the protocol-buffer forms are decoded or encoded by protoc, both run as
 * external commands. Most tests build a Fixture, a private registry with known observations, serve
 * one or more scrapes through an ExpositionHandler and compare the result with those observations.
 * The expected order of families and samples follows from the sorting in Registry::gather. Number
 * layout, negotiation and gzip matching have tables of cases of their own.
 */
#include "controller/metrics/exposition.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "controller/metrics/metrics.h"
#include "testing/gzip.h"

#ifndef DIRSMITH_METRICS_TESTDATA
#error "DIRSMITH_METRICS_TESTDATA must name the folder holding metrics.proto"
#endif

namespace ds::metrics {
namespace {

namespace fs = std::filesystem;

// Runs a shell command with `input` on its standard input; returns its standard output and sets
// `status` to its exit status. Only fixed commands of this file run here.
std::string run(const std::string& cmd, const std::string& input, int* status) {
  // Together with the process id this gives each call its own input file, also when several test
  // processes run at once.
  static int n = 0;
  const fs::path in = fs::temp_directory_path() /
                      ("dirsmith-metrics-" + std::to_string(::getpid()) + "-" +
                       std::to_string(n++) + ".in");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the command opens the file.
  std::ofstream(in, std::ios::binary) << input;
  std::string out;
  // A pipe opened for reading carries only the command's output, so the input has to come from a
  // file.
  FILE* p = ::popen((cmd + " < '" + in.string() + "'").c_str(), "r");
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t k;
  while ((k = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, k);
  *status = ::pclose(p);
  // By now pclose has waited for the command to end, so nothing reads the file any more.
  fs::remove(in);
  return out;
}

// Mode "decode" turns binary into protobuf text and "encode" does the reverse. Standard error is
// merged into the result so that a failed assertion can print protoc's own message.
std::string protoc(const std::string& mode, const std::string& input, int* status) {
  return run("protoc --" + mode + "=io.prometheus.client.MetricFamily -I" +
                 std::string(DIRSMITH_METRICS_TESTDATA) + " metrics.proto 2>&1",
             input, status);
}

using ds::testing::gunzip;

// Splits a stream of length-delimited messages.
std::vector<std::string> splitDelimited(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    uint64_t len = 0;
    int shift = 0;
    size_t i = 0;
    // Reads the length as a base-128 varint: seven bits per byte, lowest group first, with the
    // high bit set while more bytes follow. The bytes AC 02 give 0x2C + (2 << 7) = 300.
    for (;; ++i) {
      if (i >= s.size()) {
        // ADD_FAILURE marks the test as failed without returning, so it can be used in a function
        // that returns a value, unlike the ASSERT macros.
        ADD_FAILURE() << "truncated varint";
        return out;
      }
      len |= static_cast<uint64_t>(s[i] & 0x7f) << shift;
      shift += 7;
      if (!(s[i] & 0x80)) break;
    }
    // The loop stops with i on the last byte of the length, hence the one extra byte.
    s.remove_prefix(i + 1);
    // Must come before the prefix is removed: taking off more than the view holds is undefined.
    if (len > s.size()) {
      ADD_FAILURE() << "truncated message";
      return out;
    }
    out.emplace_back(s.substr(0, len));
    s.remove_prefix(len);
  }
  return out;
}

// A registry with the controller's set (some observations) and a gauge whose help and label need
// escaping.
struct Fixture {
  // The members declared below are initialised before this body runs, so the metrics and the
  // registry are ready. An Error that tests true is a failure, which is why success is checked
  // with EXPECT_FALSE.
  Fixture() {
    for (const auto& c : m.collectors()) EXPECT_FALSE(registry.registerCollector(c));
    // These two values fall into different buckets, 3.0 under the bound 5 and 0.004 under 0.005,
    // and they add up to the 3.004 the tests expect.
    m.PersistentVolumeClaimProvisionDurationSeconds->observe("fast", 3.0);
    m.PersistentVolumeClaimProvisionDurationSeconds->observe("fast", 0.004);
    m.PersistentVolumeClaimProvisionTotal->inc("fast");
    m.PersistentVolumeClaimProvisionTotal->inc("fast");
    // An empty label value is a sample of its own and sorts before "fast".
    m.PersistentVolumeClaimProvisionTotal->inc("");
    // The label holds each of the three characters that need escaping, and the value is large
    // enough for the text format to write it as 1e+06.
    m.PersistentVolumeDeleteFailedTotal->add("we\"ird\\class\nname", 1000000);
    EXPECT_FALSE(registry.registerCollector(inFlight));
    inFlight->set(2);
  }
  Metrics m = New("controller");
  std::shared_ptr<Gauge> inFlight =
      std::make_shared<Gauge>(Opts{"", "odd_gauge", "A help with \\ and\nnewline."});
  Registry registry;
};

// The cases sit on both sides of each switch of layout: 123456 has exponent 5 and stays decimal
// while 1e6 turns scientific, and 0.0001 has exponent -4 and stays decimal while 0.00001 does not.
// The largest value is rounded by the double itself, to 2 to the power of 64, before it is
// formatted.
TEST(FormatFloat, LaysOutNumbersLikeTheExpositionFormat) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},          {1, "1"},         {2.5, "2.5"},
      {0.005, "0.005"},  {10, "10"},       {1000, "1000"},
      {123456, "123456"}, {1e6, "1e+06"},   {1234567, "1.234567e+06"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"}, {-3.25, "-3.25"},
      {1.0 / 0.0, "+Inf"}, {-1.0 / 0.0, "-Inf"}, {18446744073709551615.0, "1.8446744073709552e+19"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatFloat(c.v), c.want) << c.v;
  EXPECT_EQ(formatFloat(std::nan("")), "NaN");
}

// Text is the answer to everything not recognised: another proto message, an unknown encoding,
// another media type. Among recognised entries the higher q wins wherever it stands in the header,
// and the encoding parameter may be quoted.
TEST(Negotiate, PicksTheFormatFromAccept) {
  const std::string proto = "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily";
  struct Case {
    std::string accept;
    ExpositionFormat want;
  } cases[] = {
      {"", ExpositionFormat::kText},
      {"*/*", ExpositionFormat::kText},
      {"text/plain", ExpositionFormat::kText},
      {"text/plain;version=0.0.4", ExpositionFormat::kText},
      {proto + ";encoding=delimited", ExpositionFormat::kProtoDelimited},
      {proto + "; encoding=\"text\"", ExpositionFormat::kProtoText},
      {proto + ";encoding=compact-text", ExpositionFormat::kProtoCompactText},
      {"application/vnd.google.protobuf;proto=other.Message;encoding=delimited",
       ExpositionFormat::kText},
      {proto + ";encoding=json", ExpositionFormat::kText},
      {proto + ";encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3",
       ExpositionFormat::kProtoDelimited},
      {"text/plain;version=0.0.4;q=0.3," + proto + ";encoding=delimited;q=0.7",
       ExpositionFormat::kProtoDelimited},
      {"text/plain;q=0.9," + proto + ";encoding=delimited;q=0.1", ExpositionFormat::kText},
      // Equal quality: the concrete type is preferred over the wildcard, whatever the order.
      {"*/*," + proto + ";encoding=delimited", ExpositionFormat::kProtoDelimited},
      {"text/plain;version=1.0.0," + proto + ";encoding=text", ExpositionFormat::kProtoText},
      {"application/openmetrics-text;version=1.0.0", ExpositionFormat::kText},
  };
  for (const Case& c : cases) EXPECT_EQ(negotiate(c.accept), c.want) << c.accept;
}

// An element has to match as a whole up to its parameters, so "x-gzip" and "gzipped" do not count,
// while blanks around an element do no harm.
TEST(AcceptsGzip, ExactOrWithParameters) {
  struct Case {
    const char* header;
    bool want;
  } cases[] = {{"gzip", true},         {"gzip, deflate", true}, {"deflate,  gzip", true},
               {"gzip;q=0.5", true},   {"deflate", false},      {"x-gzip", false},
               {"", false},            {"br", false},           {"gzipped", false}};
  for (const Case& c : cases) EXPECT_EQ(acceptsGzip(c.header), c.want) << c.header;
}

TEST(TextFormat, ParsesWithThePrometheusClientParser) {
  Fixture f;
  // The handler is a temporary, which is fine here: the response owns its body, and the registry
  // shares ownership of the handler's metrics.
  HttpResponse r = ExpositionHandler(f.registry).serve("", "");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(r.header("Content-Encoding"), "");
  // The script is passed to the shell between double quotes, so it must use only single quotes
  // itself and avoid characters the shell expands there.
  const char* script =
      "import sys, json\n"
      "from prometheus_client.parser import text_string_to_metric_families\n"
      "out = []\n"
      "for f in text_string_to_metric_families(sys.stdin.read()):\n"
      "  out.append({'name': f.name, 'type': f.type, 'help': f.documentation,\n"
      "    'samples': [[s.name, s.labels, s.value] for s in f.samples]})\n"
      "print(json.dumps(out))\n";
  int status = 0;
  std::string out = run("/usr/bin/python3 -c \"" + std::string(script) + "\"", r.body, &status);
  ASSERT_EQ(status, 0) << out << "\n--- exposition ---\n" << r.body;
  auto parsed = nlohmann::json::parse(out);
  std::map<std::string, nlohmann::json> byName;
  // Kept beside the map because the map sorts its keys. The families arrive sorted by their full
  // names, so "..._provision_duration_seconds" comes before "..._provision_total" even though the
  // latter looks shorter once the parser has stripped it.
  std::vector<std::string> names;
  for (auto& fam : parsed) {
    names.push_back(fam["name"]);
    byName[fam["name"]] = fam;
  }
  // The parser strips "_total" from counter family names.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "controller_persistentvolume_delete_failed",
                       "controller_persistentvolumeclaim_provision_duration_seconds",
                       "controller_persistentvolumeclaim_provision", "odd_gauge",
                       "promhttp_metric_handler_requests_in_flight",
                       "promhttp_metric_handler_requests"}));
  auto& h = byName["controller_persistentvolumeclaim_provision_duration_seconds"];
  EXPECT_EQ(h["type"], "histogram");
  EXPECT_EQ(h["help"],
            "Latency in seconds to provision persistent volumes. Failed provisioning attempts are "
            "ignored. Broken down by storage class name.");
  std::map<std::string, double> buckets;
  // Starting at -1 makes a missing _count or _sum line fail the checks below instead of passing
  // for a zero.
  double count = -1, sum = -1;
  // Each sample is the triple the script wrote: name, labels, value.
  for (auto& s : h["samples"]) {
    if (s[0] == "controller_persistentvolumeclaim_provision_duration_seconds_bucket") {
      EXPECT_EQ(s[1]["class"], "fast");
      buckets[s[1]["le"]] = s[2];
    } else if (s[0] == "controller_persistentvolumeclaim_provision_duration_seconds_count") {
      count = s[2];
    } else if (s[0] == "controller_persistentvolumeclaim_provision_duration_seconds_sum") {
      sum = s[2];
    }
  }
  // Checked before the lookups, because operator[] on the map would add any missing bound and
  // change the size. The 12 entries are 11 finite bounds and +Inf.
  EXPECT_EQ(buckets.size(), 12u);
  EXPECT_EQ(buckets["0.005"], 1);
  EXPECT_EQ(buckets["2.5"], 1);
  // The counts are cumulative: 0.004 is in every bucket from 0.005 on, and 3.0 joins it from the
  // bound 5 on.
  EXPECT_EQ(buckets["5"], 2);
  EXPECT_EQ(buckets["10"], 2);
  EXPECT_EQ(buckets["+Inf"], 2);
  EXPECT_EQ(count, 2);
  EXPECT_DOUBLE_EQ(sum, 3.004);

  auto& total = byName["controller_persistentvolumeclaim_provision"];
  EXPECT_EQ(total["type"], "counter");
  ASSERT_EQ(total["samples"].size(), 2u);
  EXPECT_EQ(total["samples"][0][1]["class"], "") << "samples sorted by label value";
  EXPECT_EQ(total["samples"][0][2], 1);
  EXPECT_EQ(total["samples"][1][1]["class"], "fast");
  EXPECT_EQ(total["samples"][1][2], 2);

  auto& weird = byName["controller_persistentvolume_delete_failed"];
  // The parser undoes the escaping, so the original label must come back.
  EXPECT_EQ(weird["samples"][0][1]["class"], "we\"ird\\class\nname");
  EXPECT_EQ(weird["samples"][0][2], 1000000);
  EXPECT_EQ(byName["odd_gauge"]["help"], "A help with \\ and\nnewline.");

  std::map<std::string, double> codes;
  // The zeros come from the handler's constructor, which creates the three codes before any
  // scrape.
  for (auto& s : byName["promhttp_metric_handler_requests"]["samples"]) codes[s[1]["code"]] = s[2];
  EXPECT_EQ(codes, (std::map<std::string, double>{{"200", 0}, {"500", 0}, {"503", 0}}))
      << "the scrape is counted after it is written";
}

TEST(ProtoFormat, DelimitedMessagesDecodeWithProtoc) {
  Fixture f;
  const std::string accept =
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
      "encoding=delimited";
  HttpResponse r = ExpositionHandler(f.registry).serve(accept, "");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=delimited");
  auto msgs = splitDelimited(r.body);
  // Three of the controller's families have observations, and odd_gauge and the handler's two
  // metrics make six; families without samples are left out.
  ASSERT_EQ(msgs.size(), 6u);
  int status = 0;
  // Messages come in name order. The delete-failed counter is first because '_' sorts before the
  // 'c' of "claim", so the duration histogram is second.
  std::string hist = protoc("decode", msgs[1], &status);
  ASSERT_EQ(status, 0) << hist;
  EXPECT_NE(hist.find("name: \"controller_persistentvolumeclaim_provision_duration_seconds\""),
            std::string::npos)
      << hist;
  EXPECT_NE(hist.find("type: HISTOGRAM"), std::string::npos);
  EXPECT_NE(hist.find("sample_count: 2"), std::string::npos);
  EXPECT_NE(hist.find("sample_sum: 3.004"), std::string::npos);
  // Matching the two neighbouring lines ties the count to its bound; each alone could come from
  // another bucket.
  EXPECT_NE(hist.find("cumulative_count: 2\n      upper_bound: 5\n"), std::string::npos) << hist;
  EXPECT_NE(hist.find("cumulative_count: 1\n      upper_bound: 2.5\n"), std::string::npos);
  std::string counter = protoc("decode", msgs[0], &status);
  ASSERT_EQ(status, 0) << counter;
  EXPECT_NE(counter.find("type: COUNTER"), std::string::npos);
  // Here the escapes are those of protoc's text output; the decoded label holds the raw
  // characters.
  EXPECT_NE(counter.find("value: \"we\\\"ird\\\\class\\nname\""), std::string::npos) << counter;
  EXPECT_NE(counter.find("value: 1000000"), std::string::npos) << counter;
}

// Sends each text form through protoc back to binary and compares it with what writeProtoDelimited
// produced. This checks both encoders at once, including the order of the fields, since the bytes
// must be equal.
TEST(ProtoFormat, TextFormsEncodeBackToTheSameBytes) {
  Fixture f;
  auto g = f.registry.gather();
  ASSERT_FALSE(g.error);
  for (const MetricFamily& fam : g.families) {
    SCOPED_TRACE(fam.name);
    std::string binary;
    writeProtoDelimited(binary, fam);
    auto msgs = splitDelimited(binary);
    ASSERT_EQ(msgs.size(), 1u);
    for (bool compact : {false, true}) {
      std::string text;
      writeProtoText(text, fam, compact);
      if (compact) {
        // The compact form puts the whole family on one line, so its only newline is the one that
        // ends it.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
      }
      int status = 0;
      std::string encoded = protoc("encode", text, &status);
      ASSERT_EQ(status, 0) << encoded << "\n--- text ---\n" << text;
      // protoc writes the bare message, so it is compared with the message after its length prefix
      // has been removed.
      EXPECT_EQ(encoded, msgs[0]) << text;
    }
  }
}

TEST(Handler, ContentTypesOfTheProtoTextForms) {
  Fixture f;
  ExpositionHandler h(f.registry);
  const std::string base =
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=";
  for (const char* enc : {"text", "compact-text"}) {
    HttpResponse r = h.serve(base + enc, "");
    // The answer has a blank after each semicolon although the request has none: the header is the
    // handler's own, not an echo of Accept.
    EXPECT_EQ(r.header("Content-Type"),
              "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
              "encoding=" + std::string(enc));
    // The quotes tell the protobuf text forms from the plain text format, which writes family
    // names without them.
    EXPECT_NE(r.body.find("\"odd_gauge\""), std::string::npos) << r.body;
  }
}

TEST(Handler, GzipWhenAsked) {
  Fixture f;
  ExpositionHandler h(f.registry);
  // Both scrapes go through the same handler, so the first is already counted when the second is
  // rendered.
  HttpResponse plain = h.serve("", "deflate");
  EXPECT_EQ(plain.header("Content-Encoding"), "");
  HttpResponse zipped = h.serve("", "gzip, deflate");
  EXPECT_EQ(zipped.header("Content-Encoding"), "gzip");
  std::string body = gunzip(zipped.body);
  // The scrape counter moved between the two scrapes; everything before it is identical.
  const auto cut = plain.body.find("# HELP promhttp_metric_handler_requests_total");
  ASSERT_NE(cut, std::string::npos);
  // Family names are sorted and the scrape counter is last, so only the end of the body can
  // differ. The in-flight gauge reads 1 in both, as each scrape counts itself.
  EXPECT_EQ(body.substr(0, cut), plain.body.substr(0, cut));
  EXPECT_NE(body.find("promhttp_metric_handler_requests_total{code=\"200\"} 1\n"),
            std::string::npos)
      << body;
}

// Reports an error and no family, so the scrape fails through gather's error alone.
class FailingCollector final : public Collector {
 public:
  std::vector<std::string> familyNames() const override { return {"broken"}; }
  Error collect(std::vector<MetricFamily>&) const override {
    return newError("cannot read the broken value");
  }
};

TEST(Handler, GatheringErrorAnswers500AndCountsIt) {
  Fixture f;
  ASSERT_FALSE(f.registry.registerCollector(std::make_shared<FailingCollector>()));
  ExpositionHandler h(f.registry);
  HttpResponse r = h.serve("", "gzip");
  EXPECT_EQ(r.status, 500);
  // A single problem is passed on word for word; the "errors occurred" list appears only from two
  // problems on.
  EXPECT_EQ(r.body, "An error has occurred while serving metrics:\n\ncannot read the broken value");
  // The request accepts gzip, but the error answer is returned before compression is considered.
  EXPECT_EQ(r.header("Content-Encoding"), "");
  EXPECT_EQ(h.scrapes().value("500"), 1);
  EXPECT_EQ(h.scrapes().value("200"), 0);
  // The gauge is back at zero after a failed scrape too, because serve lowers it whatever status
  // render returns.
  EXPECT_EQ(h.inFlight().value(), 0);
}

TEST(Handler, SecondHandlerReusesTheRegisteredMetrics) {
  Registry r;
  ExpositionHandler a(r);
  // Its registrations are refused because the names are taken, so it looks up the collectors of
  // the first handler and shares them.
  ExpositionHandler b(r);
  (void)b.serve("", "");
  EXPECT_EQ(a.scrapes().value("200"), 1);
  // Equal addresses show that there is one counter, not two that happen to hold the same value.
  EXPECT_EQ(&a.scrapes(), &b.scrapes());
}

}  // namespace
}  // namespace ds::metrics
