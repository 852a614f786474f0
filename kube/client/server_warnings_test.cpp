// Warning headers of the API server: how a header value is read, that each text is logged once,
// that the remembered set stays bounded, and that the API client reports what it receives.
#include "kube/client/server_warnings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kube/client/http_client.h"
#include "kube/objects/resource.h"
#include "testing/test_api_server.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"

namespace ds::kube {
namespace {

using log::Severity;
using ::testing::ElementsAre;

TEST(ParseWarningHeader, StructuredAndFreeForms) {
  // Where the structured form breaks off late, nothing read so far may remain: for "one" followed
  // by trailing words, the parser has already stored "one" before it meets a character that is not
  // a comma, and the fallback clears it. An empty quoted text still counts as one text, while a
  // blank value gives none.
  struct Case {
    std::string value;
    std::vector<std::string> texts;
  } cases[] = {
      {R"(299 - "v1 Endpoints is deprecated in v1.33+; use discovery.k8s.io/v1 EndpointSlice")",
       {"v1 Endpoints is deprecated in v1.33+; use discovery.k8s.io/v1 EndpointSlice"}},
      {R"( 299 - "spaced" )", {"spaced"}},
      {R"(299 - "a \"quoted\" word, and a back\\slash")", {R"(a "quoted" word, and a back\slash)"}},
      {R"(299 kube-apiserver "one", 110 proxy:8080 "two" "Sat, 25 Aug 2012 23:34:45 GMT")",
       {"one", "two"}},
      {R"(299 - "")", {""}},
      // Not the structured form: the whole value is the text.
      {"just some words", {"just some words"}},
      {R"(299 - "unterminated)", {R"(299 - "unterminated)"}},
      {R"(299 "no agent")", {R"(299 "no agent")"}},
      {R"(299 - "one" trailing)", {R"(299 - "one" trailing)"}},
      {"  ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseWarningHeader(c.value), c.texts) << c.value;
}

TEST(ServerWarnings, EachTextOnceAndTheSetBounded) {
  ds::testing::LogCapture capture;
  ServerWarnings warnings(3);
  for (int round = 0; round < 5; ++round) {
    warnings.handleHeader(R"(299 - "alpha")");
    // One header with two entries: a text already known is skipped without dropping the rest of
    // the list, so in the first round beta is logged although alpha is not.
    warnings.handleHeader(R"(299 - "beta", 299 - "alpha")");
  }
  EXPECT_EQ(capture.count(Severity::kWarning, "API server warning: alpha"), 1u);
  EXPECT_EQ(capture.count(Severity::kWarning, "API server warning: beta"), 1u);

  // The third text fills the set; a fourth and fifth are not logged, and the bound is said once.
  for (int round = 0; round < 3; ++round) {
    // In the first round gamma takes the last of the three places, delta is refused and triggers
    // the line about the bound, and epsilon is refused silently. alpha is still found in the full
    // set, so it is neither logged again nor taken for a new text.
    for (const char* text : {"gamma", "delta", "epsilon", "alpha"}) {
      warnings.handleHeader(std::string("299 - \"") + text + "\"");
    }
  }
  EXPECT_EQ(capture.count(Severity::kWarning, "API server warning: gamma"), 1u);
  EXPECT_EQ(capture.count(Severity::kWarning, "delta"), 0u);
  EXPECT_EQ(capture.count(Severity::kWarning, "epsilon"), 0u);
  EXPECT_EQ(capture.count(Severity::kWarning,
                          "API server warnings: 3 distinct texts logged, further new texts are "
                          "not logged"),
            1u);
  // alpha, beta, gamma and the line about the bound.
  EXPECT_EQ(capture.lines().size(), 4u);
}

TEST(ServerWarnings, LongTextsAreCutBeforeTheyAreRemembered) {
  ds::testing::LogCapture capture;
  ServerWarnings warnings(8);
  // With 1023 bytes of "x", the two-byte character straddles the 1024-byte limit, so the cut has
  // to fall back to 1023. Neither value starts with a digit, so each is taken whole as a single
  // text.
  const std::string head(kMaxServerWarningTextBytes - 1, 'x');
  // Two texts that differ only after the cut count as one; the cut keeps the two-byte "é" whole.
  warnings.handleHeader(head + "\xc3\xa9" + "first");
  warnings.handleHeader(head + "\xc3\xa9" + "second");
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The length is that of the first text, 1023 + 2 + 5 = 1030 bytes; the second would have given
  // 1031.
  EXPECT_EQ(lines[0].message, "API server warning: " + head + "... [cut, 1030 bytes in all]");
}

// The lookup and the insert happen under one lock, so of the 1600 calls just one finds the text
// new. Were they locked separately, two threads could both log it.
TEST(ServerWarnings, ConcurrentSightingsLogOnce) {
  ds::testing::LogCapture capture;
  ServerWarnings warnings;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k) warnings.handleHeader(R"(299 - "shared")");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(capture.count(Severity::kWarning, "API server warning: shared"), 1u);
}

TEST(ServerWarnings, TheApiClientReportsWarningHeaders) {
  testing::TestPki pki = testing::TestPki::generate();
  testing::TestApiServer server(pki);
  // Atomic because the handler runs on a server thread while the test reads the count.
  std::atomic<int> calls{0};
  server.http().Get("/api/v1/nodes/n1", [&](const httplib::Request&, httplib::Response& res) {
    ++calls;
    // Texts unique to this test: the process-wide set outlives it.
    res.set_header("Warning", R"(299 - "client test: every answer")");
    // set_header adds a field and does not replace the earlier one, so even-numbered answers carry
    // two Warning headers.
    if (calls % 2 == 0) res.set_header("Warning", R"(299 - "client test: every other answer")");
    res.set_content(R"({"kind":"Node","apiVersion":"v1","metadata":{"name":"n1"}})",
                    "application/json");
  });
  ASSERT_TRUE(server.start());
  RestConfig config;
  config.host = server.url();
  config.caData = pki.ca.certPem;
  config.bearerToken = "token";
  // The limiter's bucket refills by its clock, and the test never advances the fake one, so the
  // ten requests have to fit in the initial burst.
  config.qps = 1000;
  config.burst = 1000;
  ds::testing::FakeClock clock;
  auto client = newApiClient(config, clock);
  ASSERT_TRUE(client.ok()) << client.error().message();

  ds::testing::LogCapture capture;
  for (int i = 0; i < 10; ++i) {
    auto node = (*client)->get(Context::background(), kNodes, "", "n1");
    ASSERT_TRUE(node.ok()) << node.error().message();
  }
  // Shows that every get reached the server, so the short list of warnings below comes from
  // dropping repeats and not from fewer answers.
  EXPECT_EQ(calls.load(), 10);
  std::vector<std::string> warningLines;
  for (const auto& line : capture.lines()) {
    if (line.severity == Severity::kWarning) warningLines.push_back(line.message);
  }
  // The order is fixed because the gets run one after another: the first answer brings only the
  // first text, and the second text first arrives with the second answer.
  EXPECT_THAT(warningLines, ElementsAre("API server warning: client test: every answer",
                                        "API server warning: client test: every other answer"));
  server.stop();
}

}  // namespace
}  // namespace ds::kube
