// Decoding lists of 10,000 bound PersistentVolumes and 10,000 bound claims as the API client does
// (drop managedFields, keep the compact untyped rest, fill the typed fields), and what the decoded
// objects cost in memory against their compact JSON size.
//
// Reported: bytes_per_second (decode throughput over the list's wire size); decode_to_dom_ratio,
// the decode throughput over that of simdjson's DOM parse of the same bytes timed in the same run
// (target >= 0.25; the objects are dropped outside the timed part, as the DOM parser keeps its
// buffers), decode_and_drop_to_dom_ratio (the same with dropping the objects counted); and the
// counters
// cache_bytes_per_object (heap growth per decoded object, measured with mallinfo2 around a list
// that is kept), compact_json_bytes_per_object (the object's compact JSON without managedFields)
// cache_to_json_ratio (target <= 1.0), and raw_text_bytes_per_object (the length of the untyped
// JSON rest, which identical objects share).
//
// Watch lines (counters of the list benchmarks): the same objects as a watch stream of MODIFIED
// events, received, framed and decoded as the client does, chunk by chunk. Reported: watch_MBps;
// watch_to_list_ratio, the stream's throughput per byte over that of the list pages of the same
// objects received the same way (each appended chunk by chunk to the transfer's buffer, then
// decoded), timed in turn in this run (target >= 1.0); watch_to_list_decode_ratio, the same over
// the list decode alone (the pages' receipt not counted); watch_to_list_object_ratio, per object
// instead of per byte; and watch_framing_MBps, the framing alone.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>

#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/format.h"
#include "bench/sample_objects.h"
#include "kube/client/api_decode.h"
#include "kube/client/http_transport.h"
#include "kube/client/watch_framing.h"
#include "kube/objects/objects_decode.h"
#include "kube/objects/resource.h"

namespace {

using ds::kube::Json;

constexpr int kObjects = 10000;

// A bound volume as a real API server returns it in a list: server metadata and managedFields
// present, no kind and apiVersion on items.
Json volume(int i) {
  const std::string claimUid = ds::format("7a2b%04x-1c3d-4e5f-8a9b-%012x", i, i * 104729);
  Json v = ds::bench::boundVolume(i, "team-" + std::to_string(i % 50), ds::format("data-%d", i),
                                  claimUid, std::to_string(90000 + i));
  v.erase("kind");
  v.erase("apiVersion");
  Json& meta = v["metadata"];
  meta["uid"] = ds::format("1f0e%04x-5d6c-4b7a-9e8f-%012x", i, i * 7919);
  meta["resourceVersion"] = std::to_string(100000 + i);
  meta["creationTimestamp"] = "2025-12-14T12:00:00Z";
  meta["finalizers"] = {"kubernetes.io/pv-protection"};
  meta["managedFields"] = {
      {{"manager", "dirsmith"},
       {"operation", "Update"},
       {"apiVersion", "v1"},
       {"time", "2025-12-14T12:00:00Z"},
       {"fieldsType", "FieldsV1"},
       {"fieldsV1",
        {{"f:metadata", {{"f:annotations", Json::object()}}},
         {"f:spec", {{"f:capacity", Json::object()}, {"f:hostPath", Json::object()}}}}}}};
  return v;
}

// A bound claim as a real API server returns it in a list.
Json claim(int i) {
  Json c = ds::bench::boundClaim(i);
  c.erase("kind");
  c.erase("apiVersion");
  c["spec"]["volumeName"] = ds::format("pvc-7a2b%04x-1c3d-4e5f-8a9b-%012x", i, i * 104729);
  c["status"] = ds::bench::boundClaimStatus();
  Json& meta = c["metadata"];
  meta["uid"] = ds::format("7a2b%04x-1c3d-4e5f-8a9b-%012x", i, i * 104729);
  meta["resourceVersion"] = std::to_string(90000 + i);
  meta["creationTimestamp"] = "2025-12-14T12:00:00Z";
  meta["finalizers"] = {"kubernetes.io/pvc-protection"};
  meta["managedFields"] = {{{"manager", "kube-controller-manager"},
                            {"operation", "Update"},
                            {"apiVersion", "v1"},
                            {"time", "2025-12-14T12:00:00Z"},
                            {"fieldsType", "FieldsV1"},
                            {"fieldsV1", {{"f:status", {{"f:phase", Json::object()}}}}}}};
  return c;
}

// The informers list in pages of this many objects (kube/machinery/informer.cpp).
constexpr int kPageSize = 500;

struct Fixture {
  std::vector<std::string> pages;  // the list as sent, page by page
  size_t wireBytes = 0;
  double compactBytesPerObject;    // items' compact JSON without managedFields
};

Fixture makeFixture(std::string_view listKind, Json (*item)(int)) {
  Fixture f;
  size_t compact = 0;
  for (int first = 0; first < kObjects; first += kPageSize) {
    Json list{{"kind", listKind},
              {"apiVersion", "v1"},
              {"metadata", {{"resourceVersion", "200000"}}},
              {"items", Json::array()}};
    if (first + kPageSize < kObjects) list["metadata"]["continue"] = "eyJydiI6MjAwMDAwfQ";
    for (int i = first; i < std::min(kObjects, first + kPageSize); ++i) {
      Json v = item(i);
      list["items"].push_back(v);
      v["metadata"].erase("managedFields");
      compact += v.dump().size();
    }
    f.pages.push_back(list.dump());
    f.wireBytes += f.pages.back().size();
  }
  f.compactBytesPerObject = static_cast<double>(compact) / kObjects;
  return f;
}

// The transfer's buffer is filled as libcurl hands the bytes over, in chunks of at most this many.
constexpr size_t kTransferChunk = 16 << 10;

// Decodes every page; the items of all pages end up in `out`.
bool decodeAll(const ds::kube::Resource& res, const Fixture& f,
               std::vector<ds::kube::ObjectPtr>& out) {
  for (const std::string& page : f.pages) {
    auto list = ds::kube::decodeList(res, page);
    if (!list.ok()) return false;
    for (auto& o : list->items) out.push_back(std::move(o));
  }
  return out.size() == kObjects;
}

// Receives each page as the transfer does (appended chunk by chunk to an empty body) and decodes
// it; the items of all pages end up in `out`.
bool receiveAndDecodeAll(const ds::kube::Resource& res, const Fixture& f,
                         std::vector<ds::kube::ObjectPtr>& out) {
  for (const std::string& page : f.pages) {
    std::string body;
    for (size_t at = 0; at < page.size(); at += kTransferChunk) {
      body.append(page, at, kTransferChunk);
    }
    auto list = ds::kube::decodeList(res, body);
    if (!list.ok()) return false;
    for (auto& o : list->items) out.push_back(std::move(o));
  }
  return out.size() == kObjects;
}

size_t heapInUse() {
  malloc_trim(0);
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The objects of `listKind`'s pages as one watch stream: a MODIFIED event per line, its members in
// the order the API server writes them ("type" first; nlohmann would sort "object" first, which
// makes the decoder pass over the object and come back to it).
std::string watchStream(const Fixture& f, std::string_view kind) {
  std::string stream;
  for (const std::string& page : f.pages) {
    Json list = Json::parse(page);
    for (Json& item : list["items"]) {
      item["kind"] = kind;
      item["apiVersion"] = "v1";
      stream += R"({"type":"MODIFIED","object":)";
      stream += item.dump();
      stream += "}\n";
    }
  }
  return stream;
}

// Receives the stream as the transfer does and frames it, handing each event to `use` (false:
// stop).
template <typename Use>
bool frameStream(const std::string& stream, Use use) {
  ds::kube::WatchFramer framer(ds::kube::kMaxObjectBytes);
  std::string buf;
  for (size_t at = 0; at < stream.size(); at += kTransferChunk) {
    buf.append(stream, at, kTransferChunk);
    for (;;) {
      auto event = framer.nextLine(buf);
      if (!event.ok()) return false;
      if (!*event) break;
      if (!use(**event)) return false;
    }
  }
  return !framer.midEvent();
}

// Frames and decodes the stream as the client does.
bool decodeStream(std::string_view kind, const std::string& stream,
                  std::vector<ds::kube::ObjectPtr>& out) {
  ds::kube::WatchEventFields fields;
  const bool framed = frameStream(stream, [&](ds::kube::PaddedText event) {
    if (ds::kube::decodeWatchEventInto(kind, event, fields) || !fields.object) return false;
    out.push_back(std::move(fields.object));
    return true;
  });
  return framed && out.size() == kObjects;
}

void decodeListBench(benchmark::State& state, const ds::kube::Resource& res,
                     const Fixture& f) {
  auto decode = [&] {
    std::vector<ds::kube::ObjectPtr> items;
    items.reserve(kObjects);
    if (!decodeAll(res, f, items)) return false;
    benchmark::DoNotOptimize(items.data());
    return true;
  };
  for (auto _ : state) {
    if (!decode()) {
      state.SkipWithError("decode failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(f.wireBytes));
  state.counters["objects_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kObjects, benchmark::Counter::kIsRate);

  // Throughput against simdjson's own DOM parse of the same bytes, timed in this run. The two are
  // timed in turn, one pass over all pages each, many times over, and each keeps its fastest pass:
  // on a shared machine the clock speed and the neighbours change from one moment to the next,
  // and the fastest pass of each is the one least disturbed.
  simdjson::dom::parser dom;
  std::vector<simdjson::padded_string> padded;
  for (const std::string& page : f.pages) padded.emplace_back(page);
  auto domPass = [&] {
    const double t0 = threadCpuSeconds();
    for (const auto& page : padded) {
      simdjson::dom::element root;
      if (dom.parse(page).get(root)) std::abort();
      benchmark::DoNotOptimize(root);
    }
    return threadCpuSeconds() - t0;
  };
  // One pass of `decodeInto`, which fills a vector made ready beforehand; the objects are dropped
  // after the clock is read.
  auto timedInto = [&](auto decodeInto) {
    std::vector<ds::kube::ObjectPtr> items;
    items.reserve(kObjects);
    const double t0 = threadCpuSeconds();
    if (!decodeInto(items)) std::abort();
    return threadCpuSeconds() - t0;
  };
  // The decode alone (the objects are dropped outside the timed part, as the DOM's buffers are
  // kept), and the decode together with dropping what it built.
  auto decodePass = [&] {
    return timedInto([&](auto& items) { return decodeAll(res, f, items); });
  };
  auto decodeAndDropPass = [&] {
    const double t0 = threadCpuSeconds();
    decode();
    return threadCpuSeconds() - t0;
  };
  // The list received as the watch stream below is, for the comparison of the two.
  auto receivedPass = [&] {
    return timedInto([&](auto& items) { return receiveAndDecodeAll(res, f, items); });
  };
  // The same objects as a watch stream, received, framed and decoded as the client does.
  const std::string stream = watchStream(f, res.kind);
  auto watchPass = [&] {
    return timedInto([&](auto& items) { return decodeStream(res.kind, stream, items); });
  };
  // The framing alone, for the share it takes of the stream's time.
  auto framingPass = [&] {
    size_t events = 0;
    const double t0 = threadCpuSeconds();
    if (!frameStream(stream, [&](ds::kube::PaddedText) { return ++events > 0; })) std::abort();
    benchmark::DoNotOptimize(events);
    return threadCpuSeconds() - t0;
  };
  constexpr int kPasses = 30;
  double domSeconds = 1e9, decodeSeconds = 1e9, decodeAndDrop = 1e9, watchSeconds = 1e9;
  double framingSeconds = 1e9, receivedSeconds = 1e9;
  for (int pass = 0; pass < kPasses; ++pass) {
    domSeconds = std::min(domSeconds, domPass());
    decodeSeconds = std::min(decodeSeconds, decodePass());
    decodeAndDrop = std::min(decodeAndDrop, decodeAndDropPass());
    watchSeconds = std::min(watchSeconds, watchPass());
    framingSeconds = std::min(framingSeconds, framingPass());
    receivedSeconds = std::min(receivedSeconds, receivedPass());
  }
  state.counters["dom_parse_MBps"] = static_cast<double>(f.wireBytes) / domSeconds / 1e6;
  state.counters["decode_MBps"] = static_cast<double>(f.wireBytes) / decodeSeconds / 1e6;
  state.counters["decode_to_dom_ratio"] = domSeconds / decodeSeconds;
  state.counters["decode_and_drop_to_dom_ratio"] = domSeconds / decodeAndDrop;
  const double watchRate = static_cast<double>(stream.size()) / watchSeconds;
  state.counters["watch_MBps"] = watchRate / 1e6;
  const double wireBytes = static_cast<double>(f.wireBytes);
  state.counters["watch_to_list_ratio"] = watchRate / (wireBytes / receivedSeconds);
  state.counters["watch_to_list_decode_ratio"] = watchRate / (wireBytes / decodeSeconds);
  // Per object rather than per byte: each event carries its type, kind and apiVersion, which list
  // items do not, so the stream is some 7% longer for the same objects.
  state.counters["watch_to_list_object_ratio"] = receivedSeconds / watchSeconds;
  state.counters["watch_framing_MBps"] = static_cast<double>(stream.size()) / framingSeconds / 1e6;

  // Memory: heap growth of a decoded list that is kept, per object.
  size_t before = heapInUse();
  std::vector<ds::kube::ObjectPtr> kept;
  kept.reserve(kObjects);
  if (!decodeAll(res, f, kept)) std::abort();
  size_t after = heapInUse();
  const double perObject = static_cast<double>(after - before) / kObjects;
  state.counters["wire_bytes_per_object"] = static_cast<double>(f.wireBytes) / kObjects;
  state.counters["compact_json_bytes_per_object"] = f.compactBytesPerObject;
  state.counters["cache_bytes_per_object"] = perObject;
  state.counters["cache_to_json_ratio"] = perObject / f.compactBytesPerObject;
  // The length of the untyped rest (`raw`); it is interned, so objects with the same rest share
  // one copy and this is not what each costs.
  double rawBytes = 0;
  for (const auto& o : kept) rawBytes += static_cast<double>(o->raw.size());
  state.counters["raw_text_bytes_per_object"] = rawBytes / kObjects;
  benchmark::DoNotOptimize(kept);
}

void BM_DecodePersistentVolumeList(benchmark::State& state) {
  static const Fixture f = makeFixture("PersistentVolumeList", &volume);
  decodeListBench(state, ds::kube::kPersistentVolumes, f);
}
BENCHMARK(BM_DecodePersistentVolumeList)->Unit(benchmark::kMillisecond);

void BM_DecodePersistentVolumeClaimList(benchmark::State& state) {
  static const Fixture f = makeFixture("PersistentVolumeClaimList", &claim);
  decodeListBench(state, ds::kube::kPersistentVolumeClaims, f);
}
BENCHMARK(BM_DecodePersistentVolumeClaimList)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
