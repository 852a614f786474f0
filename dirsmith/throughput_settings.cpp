/*
 * Builds the throughput settings from environment lookups, starting from the struct's defaults and
 * overwriting a field only when its variable is non-empty and valid. The variables are read in a
 * fixed order and the first invalid one ends the reading, so a caller gets either complete
 * settings or a single error. The lookup is a parameter, so nothing here reads the process
 * environment directly.
 */
#include "dirsmith/throughput_settings.h"

#include <charconv>

#include "base/format.h"
#include "dirsmith/setting_text.h"

namespace ds::dirsmith {
namespace {

constexpr int kMaxWorkerThreads = 64;
constexpr double kMaxApiQps = 1000;
constexpr int kMaxApiBurst = 1000;

// A plain decimal ("50", "2.5"; no sign, exponent, "inf" or "nan"), above 0 and at most `hi`.
bool parseRate(const std::string& text, double hi, double& out) {
  if (text.empty() || text.size() > 16) return false;
  int dots = 0;
  for (char c : text) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  // std::from_chars would take "5." and ".5" as numbers, so the shape is checked here first.
  if (dots > 1 || text.front() == '.' || text.back() == '.') return false;
  double value = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  // Text such as "0.0" passes every check above, so zero has to be caught by value.
  if (!(value > 0) || value > hi) return false;
  out = value;
  return true;
}

// The variable `name` into `out` when it is set: a whole number from 1 to `hi`.
Error readWholeNumber(const std::function<std::string(const char*)>& getEnv, const char* name,
                      int hi, int& out) {
  // The order of the tests matters: an empty value is never parsed, so `out` keeps the default it
  // came in with.
  if (std::string v = getEnv(name); !v.empty() && !parseWholeNumber(v, 1, hi, out)) {
    return newError(
        format("env variable %s must be a whole number from 1 to %d, got %q", name, hi, v));
  }
  return Error();
}

}  // namespace

Result<ThroughputSettings> readThroughputSettings(
    const std::function<std::string(const char*)>& getEnv) {
  ThroughputSettings s;
  if (Error err = readWholeNumber(getEnv, "WORKER_THREADS", kMaxWorkerThreads, s.workerThreads)) {
    return err;
  }
  if (std::string v = getEnv("KUBE_API_QPS"); !v.empty()) {
    if (!parseRate(v, kMaxApiQps, s.apiQps)) {
      return newError(
          format("env variable KUBE_API_QPS must be a decimal number above 0 and at "
                 "most %d (requests a second), got %q",
                 static_cast<int>(kMaxApiQps), v));
    }
  }
  if (Error err = readWholeNumber(getEnv, "KUBE_API_BURST", kMaxApiBurst, s.apiBurst)) return err;
  if (std::string v = getEnv("HELPER_POD_WAIT"); !v.empty()) {
    // The match is exact, so "Watch" or "watch " falls through to the error.
    if (v == "poll") {
      s.helperPodWait = HelperPodWait::kPoll;
    } else if (v == "watch") {
      s.helperPodWait = HelperPodWait::kWatch;
    } else {
      return newError(
          format("env variable HELPER_POD_WAIT must be \"poll\" or \"watch\", got %q", v));
    }
  }
  return s;
}

std::string describe(const ThroughputSettings& s) {
  return format(
      "Throughput settings: WORKER_THREADS=%d KUBE_API_QPS=%v KUBE_API_BURST=%d "
      "HELPER_POD_WAIT=%s",
      s.workerThreads, s.apiQps, s.apiBurst,
      s.helperPodWait == HelperPodWait::kWatch ? "watch" : "poll");
}

}  // namespace ds::dirsmith
