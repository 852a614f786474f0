#include "kube/client/http_watch_stream.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/cut_text.h"
#include "kube/client/api_decode.h"
#include "kube/objects/errors.h"
#include "kube/objects/json_bounds.h"
#include "kube/client/watch_framing.h"

namespace ds::kube {
namespace {

class HttpWatchStream final : public WatchStream {
 public:
  HttpWatchStream(const Resource& res, Context ctx, std::unique_ptr<Transfer> t)
      : res_(res), ctx_(std::move(ctx)), t_(std::move(t)) {}

  Result<std::optional<WatchEvent>> next() override {
    if (failed_) return failed_;
    auto ev = readEvent();
    // A stream that sent something unusable is not read any further.
    if (!ev.ok() && isInvalidAnswer(ev.error())) failed_ = ev.error();
    return ev;
  }

 private:
  Result<std::optional<WatchEvent>> readEvent() {
    for (;;) {
      auto value = framer_.next(t_->body());
      if (!value.ok()) return invalidAnswer(errorf("watch %s: %w", res_.plural, value.error()));
      if (*value) {
        auto ev = decodeEvent(**value);
        if (!ev.ok()) return invalidAnswer(ev.error());
        return ev;
      }
      if (t_->finished()) {
        if (Error e = t_->transportError(); e && !t_->timedOut()) {
          return errorf("watch %s: %w", res_.plural, e);
        }
        if (framer_.midEvent()) return errorf("watch %s: stream ended inside an event", res_.plural);
        return std::optional<WatchEvent>();
      }
      size_t before = t_->received();
      RETURN_IF_ERROR(t_->pump(ctx_, [&] { return t_->received() != before; }));
    }
  }

  Result<std::optional<WatchEvent>> decodeEvent(const std::string& text) {
    if (Error e = checkJsonTextDepth(text)) return errorf("watch %s: %w", res_.plural, e);
    Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return errorf("watch %s: malformed event", res_.plural);
    auto typeField = j.find("type");
    if (typeField == j.end() || !typeField->is_string()) {
      return errorf("watch %s: event type is not a string", res_.plural);
    }
    const std::string type = typeField->get<std::string>();
    Json& obj = j["object"];
    WatchEvent ev{};
    if (type == "ERROR") {
      ev.type = WatchEvent::Type::kError;
      ev.error = statusErrorFromJson(obj, 500, std::nullopt);
      return std::optional<WatchEvent>(std::move(ev));
    }
    std::string rv;
    if (obj.is_object()) {
      if (auto m = obj.find("metadata"); m != obj.end() && m->is_object()) {
        if (auto r = m->find("resourceVersion"); r != m->end() && r->is_string()) rv = *r;
      }
    }
    ev.resourceVersion = rv;
    if (type == "BOOKMARK") {
      ev.type = WatchEvent::Type::kBookmark;
      return std::optional<WatchEvent>(std::move(ev));
    }
    if (type == "ADDED") {
      ev.type = WatchEvent::Type::kAdded;
    } else if (type == "MODIFIED") {
      ev.type = WatchEvent::Type::kModified;
    } else if (type == "DELETED") {
      ev.type = WatchEvent::Type::kDeleted;
    } else {
      return errorf("watch %s: unknown event type %q", res_.plural, cutServerText(type));
    }
    auto o = decodeObject(res_, obj);
    if (!o.ok()) return errorf("watch %s: %w", res_.plural, o.error());
    ev.object = std::move(*o);
    return std::optional<WatchEvent>(std::move(ev));
  }

  const Resource& res_;
  Context ctx_;
  std::unique_ptr<Transfer> t_;
  WatchFramer framer_{kMaxObjectBytes};
  Error failed_;  // an invalid answer ends the stream for good
};

}  // namespace

std::unique_ptr<WatchStream> newHttpWatchStream(const Resource& res, Context ctx,
                                                std::unique_ptr<Transfer> t) {
  return std::make_unique<HttpWatchStream>(res, std::move(ctx), std::move(t));
}

}  // namespace ds::kube
