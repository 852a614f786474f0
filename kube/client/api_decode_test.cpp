// What the decoders must do with hostile or broken answers: never throw, never recurse without a
// bound, and turn every malformed, mistyped or over-deep document into an error with a clear text.
// Also the bounds on nesting when JSON is written, and the watch-stream framing.
#include "kube/client/api_decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>


#include "kube/objects/errors.h"
#include "kube/objects/json_bounds.h"
#include "kube/objects/objects_decode.h"
#include "kube/objects/resource.h"
#include "kube/client/watch_framing.h"

namespace ds::kube {
namespace {

using ::testing::HasSubstr;

// `{"kind":"PersistentVolumeClaim",...,"extra":[[[...]]]}` with `depth` arrays in "extra".
std::string claimWithDeepField(size_t depth) {
  std::string out =
      R"({"kind":"PersistentVolumeClaim","apiVersion":"v1","metadata":{"name":"c","namespace":"n"},"extra":)";
  out.append(depth, '[');
  out.append(depth, ']');
  out += '}';
  return out;
}

std::string listOf(const std::string& metadata, const std::string& items) {
  return R"({"kind":"PersistentVolumeClaimList","apiVersion":"v1","metadata":)" + metadata +
         R"(,"items":)" + items + "}";
}

TEST(ErrorFromAnswerTest, BodiesThatAreNoStatusStillGiveTheHttpCode) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::vector<std::string> bodies = {
      R"({"kind":null})",
      R"({"kind":5})",
      R"({"kind":["Status"]})",
      R"({"kind":"Status","code":"500","message":5,"reason":null})",
      "{\"kind\":\"Status\",\"message\":\"\xff\"}",
      deep,
      "{\"kind\":\"Status\",\"details\":" + deep + "}",
      "<html>bad gateway</html>"};
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 60));
    Error e = errorFromAnswer(503, body, std::nullopt);
    EXPECT_EQ(statusCode(e), 503);
    EXPECT_EQ(statusReason(e), "ServiceUnavailable");
    EXPECT_FALSE(e.message().empty());
  }
  // A Status with a code that is no HTTP code keeps the answer's.
  Error e = errorFromAnswer(404, R"({"kind":"Status","code":99999999999,"reason":"NotFound"})", {});
  EXPECT_EQ(statusCode(e), 404);
}

TEST(ErrorFromAnswerTest, AStatusMessageIsCutWithItsLength) {
  const std::string message(60'000, 'w');
  Error e = errorFromAnswer(
      500, R"({"kind":"Status","code":500,"reason":"InternalError","message":")" + message + "\"}",
      std::nullopt);
  EXPECT_EQ(e.message(), std::string(1024, 'w') + "... [cut, 60000 bytes in all]");
  EXPECT_EQ(statusCode(e), 500);
  // The Status of a watch ERROR event, read in the event's one pass, is cut the same way.
  auto event = decodeWatchEventJson(
      "PersistentVolume", R"({"type":"ERROR","object":{"kind":"Status","code":500,"message":")" +
                              message + "\"}}");
  ASSERT_TRUE(event.ok()) << event.error().message();
  Error w = statusError(500, event->statusCode, event->statusReason, event->statusMessage,
                        std::nullopt);
  EXPECT_EQ(w.message(), e.message());
}

TEST(DecodeListTest, MistypedListFieldsAreErrors) {
  const std::string item = R"([{"metadata":{"name":"c","namespace":"n"}}])";
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {listOf(R"({"resourceVersion":5})", item), "metadata.resourceVersion is not a string"},
      {listOf(R"({"continue":17})", item), "metadata.continue is not a string"},
      {listOf(R"({"continue":{"a":1}})", item), "metadata.continue is not a string"},
      {listOf(R"({})", R"({"a":1})"), "items is not an array"},
      {listOf(R"({})", R"([5])"), "not a JSON object"},
      {listOf(R"({})", "[" + claimWithDeepField(100000) + "]"), "nested deeper than"},
      {std::string("{\"items\":[],\"metadata\":{\"continue\":\"\xc3\x28\"}}"), "not valid JSON"},
      {"[1,2]", "not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    auto r = decodeList(kPersistentVolumeClaims, c.body);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), HasSubstr(c.want));
  }
  // Null list metadata reads as empty.
  auto r = decodeList(kPersistentVolumeClaims,
                      listOf(R"({"resourceVersion":null,"continue":null})", item));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->items.size(), 1u);
  EXPECT_EQ(r->continueToken, "");
}

TEST(DecodeObjectTest, NestingHasABoundAndTheRestIsKeptBelowIt) {
  // Far over the bound (the old decoder overflowed the stack writing this back out), and just over
  // it.
  for (size_t depth : {size_t{100000}, size_t(kMaxJsonDepth)}) {
    SCOPED_TRACE(depth);
    auto r = decodeObjectText(kPersistentVolumeClaims, claimWithDeepField(depth));
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), HasSubstr("nested deeper than"));
  }

  // Within the bound the unknown field survives a round trip (the whole object is one level
  // deeper than "extra").
  auto ok = decodeObjectText(kPersistentVolumeClaims, claimWithDeepField(kMaxJsonDepth - 1));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  auto text = dumpJson((*ok)->toJson());
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_THAT(*text, HasSubstr(std::string(kMaxJsonDepth - 1, '[')));
}

TEST(DecodeObjectTest, InvalidUtf8AndWrongTypesAreErrors) {
  const std::string cases[] = {
      std::string(R"({"metadata":{"name":"c\xff","namespace":"n"}})"),
      std::string(R"({"metadata":{"name":"c","namespace":"n"},"extra":"\xed\xa0\x80"})"),
      R"({"metadata":{"name":5}})",
      R"({"kind":7,"metadata":{"name":"c","namespace":"n"},"spec":[]})",
      R"({"metadata":{"name":"c","namespace":"n","labels":{"a":1}}})",
      R"("just a string")",
      "",
  };
  for (const std::string& body : cases) {
    SCOPED_TRACE(body);
    auto r = decodeObjectText(kPersistentVolumeClaims, body);
    EXPECT_FALSE(r.ok());
  }
}

TEST(JsonBoundsTest, DepthIsCountedOutsideStringsAndWritingChecksIt) {
  const std::string atLimit = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_FALSE(checkJsonTextDepth(atLimit));
  EXPECT_THAT(checkJsonTextDepth("[" + atLimit + "]").message(),
              HasSubstr("JSON nested deeper than 512 levels"));
  // Brackets inside strings (with escaped quotes) do not count.
  EXPECT_FALSE(checkJsonTextDepth("[\"\\\"" + std::string(2000, '[') + "\"]"));

  Json deep = Json::array();
  for (int i = 0; i < kMaxJsonDepth; ++i) deep = Json::array({std::move(deep)});
  EXPECT_THAT(dumpJson(deep).error().message(), HasSubstr("nested deeper than"));
  EXPECT_TRUE(dumpJson(deep[0]).ok());
  // Writing a string that is not UTF-8 is an error, not nlohmann's exception.
  EXPECT_THAT(dumpJson(Json{{"path", "/srv/\xff"}}).error().message(), HasSubstr("not valid UTF-8"));
}

// A watch event is decoded in one walk over its text, whatever the order of its members; what each
// type carries is read, and a text that is not one event object is an error.
TEST(DecodeWatchEventTest, EachTypeCarriesItsPartInAnyMemberOrder) {
  const std::string claim =
      R"({"metadata":{"name":"c","namespace":"n","resourceVersion":"7"},"spec":{"volumeName":"v"}})";
  struct Case {
    std::string name;
    std::string text;
    std::string wantType, wantRv, wantVolumeName;  // wantVolumeName: the decoded claim's
    std::optional<int64_t> wantCode;
    std::string wantReason, wantErr;
  };
  const Case cases[] = {
      {"type first", R"({"type":"ADDED","object":)" + claim + "}", "ADDED", "7", "v"},
      {"object first", R"({"object":)" + claim + R"(,"x":[1],"type":"MODIFIED"})", "MODIFIED", "7",
       "v"},
      {"bookmark", R"({"type":"BOOKMARK","object":{"kind":"PersistentVolumeClaim","metadata":{"resourceVersion":"9"}}})",
       "BOOKMARK", "9"},
      {"error", R"({"type":"ERROR","object":{"kind":"Status","code":410,"reason":"Expired","message":"too old"}})",
       "ERROR", "", "", 410, "Expired"},
      {"error with a code that is no integer",
       R"({"type":"ERROR","object":{"code":4.5,"reason":7}})", "ERROR", "", "", std::nullopt, ""},
      {"unknown type: nothing decoded", R"({"type":"RENAMED","object":{"metadata":5}})",
       "RENAMED"},
      {"object event without object", R"({"type":"DELETED"})", "", "", "", {}, "",
       "object is not a JSON object"},
      {"object that does not decode", R"({"object":{"metadata":{"name":5}},"type":"ADDED"})", "",
       "", "", {}, "", "metadata.name"},
      {"no type", R"({"object":{}})", "", "", "", {}, "", "event type is not a string"},
      {"not an object", "[1]", "", "", "", {}, "", "malformed event"},
      {"trailing text", R"({"type":"ADDED","object":{}} {})", "", "", "", {}, "",
       "malformed event"},
      // Written as servers write them, or nearly.
      {"a brace too many", R"({"type":"ADDED","object":)" + claim + "}}", "", "", "", {}, "",
       "malformed event"},
      {"the envelope unclosed", R"({"type":"ADDED","object":)" + claim, "", "", "", {}, "",
       "malformed event"},
      {"a member after the object", R"({"type":"ADDED","object":)" + claim + R"(,"x":{}})",
       "ADDED", "7", "v"},
      {"a type with escapes", R"({"type":"ADDED","object":)" + claim + "}", "ADDED", "7",
       "v"},
      {"an object that is none", R"({"type":"ADDED","object":[{}]})", "", "", "", {}, "",
       "object is not a JSON object"},
  };
  auto expect = [](const Case& c, const Result<WatchEventFields>& got) {
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_THAT(got.error().message(), HasSubstr(c.wantErr));
      return;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->type, c.wantType);
    EXPECT_EQ(got->resourceVersion, c.wantRv);
    EXPECT_EQ(got->statusCode, c.wantCode);
    EXPECT_EQ(got->statusReason, c.wantReason);
    auto claimGot = as<PersistentVolumeClaim>(ObjectPtr(got->object));
    EXPECT_EQ(claimGot ? claimGot->spec.volumeName.str() : std::string(), c.wantVolumeName);
  };
  WatchEventFields reused;  // as a stream decodes one event after another
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect(c, decodeWatchEventJson("PersistentVolumeClaim", c.text));
    // Read in place, followed by the next line or by a closing bracket (after which the parser
    // checks that brackets balance).
    for (std::string_view after : {"\n", "}"}) {
      const std::string buffer = c.text + std::string(after) + std::string(kJsonPadding, ' ');
      const PaddedText text{std::string_view(buffer).substr(0, c.text.size())};
      const Error e = decodeWatchEventInto("PersistentVolumeClaim", text, reused);
      expect(c, e ? Result<WatchEventFields>(e) : Result<WatchEventFields>(reused));
    }
  }
}

enum class Framing {
  kByBrackets,  // next()
  kByLine,      // nextLine(), and reframe() after a line that is not one JSON object
};

// Feeds `stream` to a framer in the chunks that `cuts` (ascending offsets) make and collects the
// events; an error ends the collection with "error: <message>".
std::vector<std::string> frameInChunks(const std::string& stream, const std::vector<size_t>& cuts,
                                       size_t maxEventBytes = 64,
                                       Framing framing = Framing::kByBrackets) {
  WatchFramer f(maxEventBytes);
  std::string buf;
  std::vector<std::string> got;
  size_t at = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(stream.size());
  for (size_t end : ends) {
    buf.append(stream, at, end - at);
    at = end;
    for (;;) {
      auto v = framing == Framing::kByLine ? f.nextLine(buf) : f.next(buf);
      if (!v.ok()) {
        got.push_back("error: " + v.error().message());
        return got;
      }
      if (!*v) break;
      // The event is read where it lies in the buffer, which can be read past its end.
      const std::string_view text = (*v)->text;
      EXPECT_GE(text.data(), buf.data());
      EXPECT_LE(text.data() + text.size() + kJsonPadding, buf.data() + buf.capacity());
      // What the stream's parse tells of a line: whether it holds one JSON object.
      if (f.lastByLine() && !(text.starts_with('{') && Json::accept(text))) {
        f.reframe();
        continue;
      }
      got.emplace_back(text);
    }
    // With no further event, only the start of the next one is kept.
    if (f.midEvent()) {
      EXPECT_EQ(buf.front(), '{');
    } else {
      EXPECT_TRUE(buf.empty());
    }
  }
  if (f.midEvent()) got.push_back("cut off");
  return got;
}

TEST(WatchFramerTest, SplitsEventsHoweverChunkedAndBoundsEachEvent) {
  const std::string stream = " {\"a\":\"}{\\\"\"}\n{\"b\":[{}]}\r\n\t{\"c\":1}";
  const std::vector<std::string> want = {"{\"a\":\"}{\\\"\"}", "{\"b\":[{}]}", "{\"c\":1}"};
  // Byte by byte, in two chunks cut at every offset, and in one.
  std::vector<size_t> everyByte;
  for (size_t i = 1; i < stream.size(); ++i) everyByte.push_back(i);
  EXPECT_EQ(frameInChunks(stream, everyByte), want);
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(frameInChunks(stream, {cut}), want);
  }
  // Events longer than a block of the scanner, with escapes and strings across block ends, cut at
  // every offset; a stream that stops inside an event is cut off.
  std::string longer;
  std::vector<std::string> longWant;
  for (int i = 0; i < 4; ++i) {
    longWant.push_back("{\"k\":\"" + std::string(40 + i * 7, '[') + "\\\\\\\"}\",\"v\":[[\"" +
                       std::string(2 * i, '\\') + "\"]],\"w\":{\"x\":\"\\\\\"}}");
    longer += longWant.back() + (i % 2 ? "\n" : "");
  }
  for (size_t cut = 0; cut <= longer.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(frameInChunks(longer, {cut}, 1 << 20), longWant);
  }
  std::vector<std::string> cutOff = longWant;
  cutOff.pop_back();
  cutOff.push_back("cut off");
  EXPECT_EQ(frameInChunks(longer.substr(0, longer.size() - 2), {100}, 1 << 20), cutOff);

  // An event of just the bound's size passes, one byte more does not.
  const std::string exact = "{\"a\":\"" + std::string(56, 'x') + "\"}";
  ASSERT_EQ(exact.size(), 64u);
  EXPECT_EQ(frameInChunks(exact + exact, {10, 70}, 64), (std::vector<std::string>{exact, exact}));
  EXPECT_EQ(frameInChunks(exact, {10}, 63),
            std::vector<std::string>{
                "error: watch event exceeds the bound of 63 bytes on one object"});

  std::string buf;
  // An endless event stops at the bound; so does text between events.
  WatchFramer endless(64);
  buf = "{\"a\":\"" + std::string(100, 'x');
  EXPECT_THAT(endless.next(buf).error().message(), HasSubstr("bound of 64 bytes"));
  WatchFramer junk(64);
  buf = "[1]";
  EXPECT_THAT(junk.next(buf).error().message(), HasSubstr("expected a JSON object"));
  // Nesting is bounded as the event is framed: the envelope and kMaxJsonDepth - 1 levels inside.
  WatchFramer nesting(1 << 20);
  const std::string inside = std::string(kMaxJsonDepth - 1, '[') + std::string(kMaxJsonDepth - 1, ']');
  buf = "{\"a\":" + inside + "}";
  auto atBound = nesting.next(buf);
  ASSERT_TRUE(atBound.ok() && *atBound) << (atBound.ok() ? "no event" : atBound.error().message());
  auto none = nesting.next(buf);  // drops the event handed out
  ASSERT_TRUE(none.ok() && !*none && buf.empty());
  buf += "{\"a\":[" + inside + "]}";
  EXPECT_THAT(nesting.next(buf).error().message(), HasSubstr("nested deeper than 512 levels"));
  // Endless white space is dropped as it comes.
  WatchFramer spaces(64);
  buf = std::string(1000, '\n');
  ASSERT_TRUE(spaces.next(buf).ok());
  EXPECT_TRUE(buf.empty());
}

// Read by line, a stream gives the events that following brackets gives, however its events are
// placed on lines and cut into reads: a line that is not one object is framed by its brackets.
TEST(WatchFramerTest, ReadByLineGivesWhatBracketsGive) {
  const std::string pretty = Json{{"type", "ADDED"}, {"object", {{"a", {1, 2}}}}}.dump(2);
  const std::string streams[] = {
      " {\"a\":\"}{\\\"\"}\n{\"b\":[{}]}\r\n\t{\"c\":1}",  // the last without a newline
      "{\"a\":1}{\"b\":2}\n{\"c\":3} {\"d\":4}\n",                 // two events on a line
      pretty + "\n" + pretty,                                        // an event over lines
      "{\"a\":\"" + std::string(40, 'x') + "\"}\n{\"b\":2}\n",        // past the bound
      "{\"a\":1}\n[1]\n",                                              // not an event
      "{\"a\":[1}\n{\"b\":2}\n",                                     // invalid, bracket-closed
  };
  for (const std::string& stream : streams) {
    SCOPED_TRACE(stream);
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
      SCOPED_TRACE(cut);
      for (size_t bound : {size_t{40}, size_t{1} << 20}) {
        EXPECT_EQ(frameInChunks(stream, {cut}, bound, Framing::kByLine),
                  frameInChunks(stream, {cut}, bound));
      }
    }
  }
  // One per line, as servers write them, the events end at their newlines.
  WatchFramer f(64);
  std::string buf = "{\"a\":1}\n{\"b\":[2]}\n";
  for (std::string_view want : {R"({"a":1})", R"({"b":[2]})"}) {
    auto v = f.nextLine(buf);
    ASSERT_TRUE(v.ok() && *v);
    EXPECT_EQ((*v)->text, want);
    EXPECT_TRUE(f.lastByLine());
  }
}

}  // namespace
}  // namespace ds::kube
