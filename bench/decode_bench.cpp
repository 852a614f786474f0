// Decoding a list of 10,000 PersistentVolumes as the API client does (parse, drop managedFields,
// keep compact JSON, fill the typed fields), and what the decoded objects cost in memory against
// their compact JSON size.
//
// Reported: bytes_per_second (decode throughput over the list's wire size), and the counters
// cache_bytes_per_object (heap growth per decoded object, measured with mallinfo2 around a list
// that is kept), compact_json_bytes_per_object (the object's compact JSON without managedFields)
// cache_to_json_ratio, and raw_text_bytes_per_object (the kept text of the untyped JSON rest).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/format.h"
#include "bench/sample_objects.h"
#include "kube/api_decode.h"
#include "kube/resource.h"

namespace {

using ds::kube::Json;

constexpr int kVolumes = 10000;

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

struct Fixture {
  std::string wire;             // the list as sent
  double compactBytesPerObject;  // items' compact JSON without managedFields
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Json list{{"kind", "PersistentVolumeList"},
              {"apiVersion", "v1"},
              {"metadata", {{"resourceVersion", "200000"}}},
              {"items", Json::array()}};
    size_t compact = 0;
    for (int i = 0; i < kVolumes; ++i) {
      Json v = volume(i);
      list["items"].push_back(v);
      v["metadata"].erase("managedFields");
      compact += v.dump().size();
    }
    return Fixture{list.dump(), static_cast<double>(compact) / kVolumes};
  }();
  return f;
}

size_t heapInUse() {
  malloc_trim(0);
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

void BM_DecodePersistentVolumeList(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto list = ds::kube::decodeList(ds::kube::kPersistentVolumes, f.wire);
    if (!list.ok() || list->items.size() != kVolumes) {
      state.SkipWithError("decode failed");
      return;
    }
    benchmark::DoNotOptimize(list->items.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(f.wire.size()));
  state.counters["objects_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kVolumes, benchmark::Counter::kIsRate);

  // Memory: heap growth of a decoded list that is kept, per object.
  size_t before = heapInUse();
  auto kept = ds::kube::decodeList(ds::kube::kPersistentVolumes, f.wire);
  size_t after = heapInUse();
  const double perObject = static_cast<double>(after - before) / kVolumes;
  state.counters["wire_bytes_per_object"] = static_cast<double>(f.wire.size()) / kVolumes;
  state.counters["compact_json_bytes_per_object"] = f.compactBytesPerObject;
  state.counters["cache_bytes_per_object"] = perObject;
  state.counters["cache_to_json_ratio"] = perObject / f.compactBytesPerObject;
  // The share of the kept text of the untyped rest (`raw`) in the object's cost; the rest is the
  // typed fields, the object itself and its shared-pointer block.
  double rawBytes = 0;
  for (const auto& o : kept->items) rawBytes += static_cast<double>(o->raw.capacity());
  state.counters["raw_text_bytes_per_object"] = rawBytes / kVolumes;
  benchmark::DoNotOptimize(kept);
}
BENCHMARK(BM_DecodePersistentVolumeList)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
