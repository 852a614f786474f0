/*
 * Turns observations made on many threads into metric families and gathers those for a scrape. An
 * observation finds or creates the entry for its label value and updates it; collect later copies
 * the current values into samples, one for each label value. Registry::gather copies its collector
 * list under the lock, collects without it, then merges, sorts and checks the families by name. A
 * problem does not stop the gathering: it is noted, and all of them are joined into one error
 * returned beside the families.
 */
#include "controller/metrics/collectors.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/format.h"
#include "controller/metrics/process.h"

namespace ds::metrics {

std::string fullName(const Opts& opts) {
  if (opts.subsystem.empty()) return opts.name;
  return opts.subsystem + "_" + opts.name;
}

// ---- CounterVec ----

CounterVec::CounterVec(const Opts& opts, std::string labelName)
    : SingleFamilyCollector(opts), labelName_(std::move(labelName)) {}

// Looks the label up under the shared lock first, so that label values already known never wait
// for each other. The two locks are taken one after the other, not upgraded, so another thread may
// add the same label in between; try_emplace then finds that child and leaves it alone.
CounterVec::Child& CounterVec::child(std::string_view labelValue) {
  {
    ReaderLock lock(mu_);
    auto it = children_.find(labelValue);
    if (it != children_.end()) return *it->second;
  }
  WriterLock lock(mu_);
  auto [it, inserted] = children_.try_emplace(std::string(labelValue), nullptr);
  // The null placeholder is replaced while the exclusive lock is still held, so readers, who
  // dereference it unchecked, do not meet it.
  if (inserted) it->second = std::make_unique<Child>();
  return *it->second;
}

void CounterVec::add(std::string_view labelValue, double delta) {
  // Written as a negated comparison so that NaN is dropped too. A delta of 0 passes and creates
  // the child, which is how a label value can be exposed at 0 before anything is counted.
  if (!(delta >= 0)) return;
  child(labelValue).value.fetch_add(delta, std::memory_order_relaxed);
}

double CounterVec::value(std::string_view labelValue) const {
  ReaderLock lock(mu_);
  auto it = children_.find(labelValue);
  return it == children_.end() ? 0 : it->second->value.load(std::memory_order_relaxed);
}

// The shared lock keeps the map stable but does not stop increments of known labels, so samples of
// one family may come from slightly different moments. With no children the family is still
// appended, without samples, and gather leaves it out.
Error CounterVec::collect(std::vector<MetricFamily>& out) const {
  MetricFamily f = emptyFamily(MetricType::kCounter);
  ReaderLock lock(mu_);
  f.metrics.reserve(children_.size());
  for (const auto& [label, c] : children_) {
    Metric m;
    m.labels.push_back({labelName_, label});
    m.value = c->value.load(std::memory_order_relaxed);
    f.metrics.push_back(std::move(m));
  }
  out.push_back(std::move(f));
  return {};
}

// ---- GaugeVec ----

GaugeVec::GaugeVec(const Opts& opts, std::string labelName)
    : SingleFamilyCollector(opts), labelName_(std::move(labelName)) {}

void GaugeVec::set(std::string_view labelValue, double v) {
  MutexLock lock(mu_);
  auto it = values_.find(labelValue);
  // A std::string key is built only for a new label; the lookup itself works on the view.
  if (it == values_.end()) it = values_.emplace(std::string(labelValue), 0).first;
  it->second = v;
}

double GaugeVec::value(std::string_view labelValue) const {
  MutexLock lock(mu_);
  auto it = values_.find(labelValue);
  return it == values_.end() ? 0 : it->second;
}

std::vector<std::string> GaugeVec::labelValues() const {
  MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [label, v] : values_) out.push_back(label);
  return out;
}

Error GaugeVec::collect(std::vector<MetricFamily>& out) const {
  MetricFamily f = emptyFamily(MetricType::kGauge);
  MutexLock lock(mu_);
  for (const auto& [label, v] : values_) {
    Metric m;
    m.labels.push_back({labelName_, label});
    m.value = v;
    f.metrics.push_back(std::move(m));
  }
  out.push_back(std::move(f));
  return {};
}

// ---- HistogramVec ----

HistogramVec::HistogramVec(const Opts& opts, std::string labelName,
                           std::vector<double> upperBounds)
    : SingleFamilyCollector(opts),
      labelName_(std::move(labelName)),
      upperBounds_(std::move(upperBounds)) {}

// Same two-step lookup as in CounterVec. A new child gets one slot per upper bound and one more
// for +Inf, so every index observe computes is in range.
HistogramVec::Child& HistogramVec::child(std::string_view labelValue) {
  {
    ReaderLock lock(mu_);
    auto it = children_.find(labelValue);
    if (it != children_.end()) return *it->second;
  }
  WriterLock lock(mu_);
  auto [it, inserted] = children_.try_emplace(std::string(labelValue), nullptr);
  if (inserted) it->second = std::make_unique<Child>(upperBounds_.size());
  return *it->second;
}

// The pointer stays usable after the lock is released because children are held by unique_ptr and
// none is erased.
const HistogramVec::Child* HistogramVec::find(std::string_view labelValue) const {
  ReaderLock lock(mu_);
  auto it = children_.find(labelValue);
  return it == children_.end() ? nullptr : it->second.get();
}

void HistogramVec::observe(std::string_view labelValue, double value) {
  // The first bound >= value: a value equal to a bound belongs to that bucket ("le").
  const size_t idx = static_cast<size_t>(
      std::lower_bound(upperBounds_.begin(), upperBounds_.end(), value) - upperBounds_.begin());
  Child& c = child(labelValue);
  // The map lock is already released here, so only observations of the same label value wait for
  // each other. All three fields change under one lock, which keeps a snapshot from seeing half an
  // observation.
  MutexLock lock(c.mu);
  c.counts[idx]++;
  c.count++;
  c.sum += value;
}

HistogramSnapshot HistogramVec::snapshotOf(const Child& c) const {
  HistogramSnapshot s;
  s.buckets.reserve(upperBounds_.size());
  MutexLock lock(c.mu);
  // With bounds {1, 5} and slots {1, 0, 1} the buckets become 1 and 1 while count is 2; the +Inf
  // slot is not read, as count already covers it.
  uint64_t cumulative = 0;
  for (size_t i = 0; i < upperBounds_.size(); ++i) {
    cumulative += c.counts[i];
    s.buckets.push_back({upperBounds_[i], cumulative});
  }
  s.count = c.count;
  s.sum = c.sum;
  return s;
}

HistogramSnapshot HistogramVec::snapshot(std::string_view labelValue) const {
  if (const Child* c = find(labelValue)) return snapshotOf(*c);
  HistogramSnapshot s;
  // An unseen label value gets the full list of bounds with zero counts, so callers find the same
  // buckets either way.
  for (double b : upperBounds_) s.buckets.push_back({b, 0});
  return s;
}

uint64_t HistogramVec::count(std::string_view labelValue) const {
  return snapshot(labelValue).count;
}

double HistogramVec::sum(std::string_view labelValue) const { return snapshot(labelValue).sum; }

Error HistogramVec::collect(std::vector<MetricFamily>& out) const {
  MetricFamily f = emptyFamily(MetricType::kHistogram);
  ReaderLock lock(mu_);
  f.metrics.reserve(children_.size());
  for (const auto& [label, c] : children_) {
    // Takes the child's mutex while the map lock is held. Keep that order: observe takes the two
    // one after the other, never the child's first, so they cannot deadlock.
    HistogramSnapshot s = snapshotOf(*c);
    Metric m;
    m.labels.push_back({labelName_, label});
    m.sampleCount = s.count;
    m.sampleSum = s.sum;
    m.buckets = std::move(s.buckets);
    f.metrics.push_back(std::move(m));
  }
  out.push_back(std::move(f));
  return {};
}

// ---- Gauge ----

Gauge::Gauge(const Opts& opts) : SingleFamilyCollector(opts) {}

Error Gauge::collect(std::vector<MetricFamily>& out) const {
  MetricFamily f = emptyFamily(MetricType::kGauge);
  Metric m;
  m.value = value();
  f.metrics.push_back(std::move(m));
  out.push_back(std::move(f));
  return {};
}

// ---- Registry ----

Error Registry::registerCollector(std::shared_ptr<Collector> collector) {
  // Held exclusively over both the check and the insertion, so two collectors with the same name
  // cannot both pass. familyNames runs under this lock and must not call back into the registry.
  WriterLock lock(mu_);
  std::set<std::string> names;
  for (const auto& c : collectors_) {
    if (c == collector) return Error(std::make_shared<AlreadyRegisteredError>());
    for (auto& n : c->familyNames()) names.insert(std::move(n));
  }
  for (const auto& n : collector->familyNames()) {
    if (names.count(n)) {
      return errorf("a collector reporting the metric %q is already registered", n);
    }
  }
  collectors_.push_back(std::move(collector));
  return {};
}

std::shared_ptr<Collector> Registry::find(std::string_view familyName) const {
  ReaderLock lock(mu_);
  for (const auto& c : collectors_) {
    for (const auto& n : c->familyNames()) {
      if (n == familyName) return c;
    }
  }
  return nullptr;
}

namespace {

std::vector<std::string_view> labelValues(const Metric& m) {
  // Samples are ordered by their label values in the order of the label names.
  std::vector<const LabelPair*> sorted;
  for (const auto& l : m.labels) sorted.push_back(&l);
  std::sort(sorted.begin(), sorted.end(),
            [](const LabelPair* a, const LabelPair* b) { return a->name < b->name; });
  std::vector<std::string_view> out;
  for (const auto* l : sorted) out.push_back(l->value);
  return out;
}

}  // namespace

Registry::Gathered Registry::gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    ReaderLock lock(mu_);
    // Copying the shared pointers keeps the collectors alive and lets a slow collect run without
    // blocking registration.
    collectors = collectors_;
  }
  std::vector<std::string> problems;
  std::map<std::string, MetricFamily> byName;
  for (const auto& c : collectors) {
    std::vector<MetricFamily> families;
    // Families appended before the failure are still merged below.
    if (Error err = c->collect(families)) problems.push_back(err.message());
    for (auto& f : families) {
      auto [it, inserted] = byName.try_emplace(f.name);
      if (inserted) {
        it->second = std::move(f);
        continue;
      }
      MetricFamily& have = it->second;
      // On a mismatch the family collected first is kept and the later one is dropped.
      if (have.type != f.type || have.help != f.help) {
        problems.push_back(format("collected metric family %q twice with different type or help",
                                  f.name));
        continue;
      }
      for (auto& m : f.metrics) have.metrics.push_back(std::move(m));
    }
  }
  Gathered out;
  for (auto& [name, f] : byName) {
    if (f.metrics.empty()) continue;
    // Sorting puts samples with equal label values side by side, so the duplicate check below need
    // only compare neighbours. It reports at most one problem per family.
    std::stable_sort(f.metrics.begin(), f.metrics.end(), [](const Metric& a, const Metric& b) {
      return labelValues(a) < labelValues(b);
    });
    for (size_t i = 1; i < f.metrics.size(); ++i) {
      if (labelValues(f.metrics[i - 1]) == labelValues(f.metrics[i])) {
        problems.push_back(
            format("collected metric %q was collected before with the same label values", name));
        break;
      }
    }
    out.families.push_back(std::move(f));
  }
  if (problems.size() == 1) {
    out.error = newError(problems.front());
  } else if (!problems.empty()) {
    std::string msg = format("%d errors occurred:", problems.size());
    for (const auto& p : problems) msg += "\n* " + p;
    out.error = newError(std::move(msg));
  }
  return out;
}

Registry& defaultRegistry() {
  static Registry* registry = [] {
    auto* r = new Registry();  // never destroyed: scrapes may run until the process ends
    (void)r->registerCollector(newProcessCollector());
    (void)r->registerCollector(newRuntimeCollector());
    return r;
  }();
  return *registry;
}

}  // namespace ds::metrics
