// The Prometheus exposition: encoders for the text format (version 0.0.4) and the protocol-buffer
// format of io.prometheus.client.MetricFamily (length-delimited binary, text and compact text),
// content negotiation from the Accept header, gzip, and the scrape handler that ties them to a
// registry. The handler is independent of any HTTP library; server.h serves it.
//
// Thread-safety: the free functions are pure; `ExpositionHandler::serve` may run on many threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "controller/metrics/collectors.h"

namespace ds::metrics {

enum class ExpositionFormat { kText, kProtoDelimited, kProtoText, kProtoCompactText };

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// The format chosen by an Accept header (text when nothing matches or the header is empty).
ExpositionFormat negotiate(std::string_view accept);
std::string_view contentType(ExpositionFormat f);
// Whether an Accept-Encoding header lists gzip ("gzip" or "gzip;q=...", elements trimmed).
bool acceptsGzip(std::string_view acceptEncoding);

// Appends one family in the chosen format.
void writeFamily(std::string& out, const MetricFamily& f, ExpositionFormat format);
void writeText(std::string& out, const MetricFamily& f);
void writeProtoDelimited(std::string& out, const MetricFamily& f);
void writeProtoText(std::string& out, const MetricFamily& f, bool compact);
// A number as the text format writes it: shortest round-trip digits, "+Inf", "-Inf", "NaN".
std::string formatFloat(double v);

Result<std::string> gzipCompress(std::string_view data);

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string header(std::string_view name) const;
};

inline constexpr std::string_view kScrapesTotalName = "promhttp_metric_handler_requests_total";
inline constexpr std::string_view kScrapesInFlightName =
    "promhttp_metric_handler_requests_in_flight";

// Serves scrapes of one registry. Creating it registers its two own metrics (scrapes by code and
// scrapes in flight) in that registry, or reuses those another handler registered there before.
class ExpositionHandler {
 public:
  explicit ExpositionHandler(Registry& registry);

  // One scrape, given the request's Accept and Accept-Encoding headers.
  HttpResponse serve(std::string_view accept, std::string_view acceptEncoding);

  const CounterVec& scrapes() const { return *scrapes_; }
  const Gauge& inFlight() const { return *inFlight_; }

 private:
  HttpResponse render(std::string_view accept, std::string_view acceptEncoding);

  Registry& registry_;
  std::shared_ptr<CounterVec> scrapes_;
  std::shared_ptr<Gauge> inFlight_;
};

}  // namespace ds::metrics
