#include "kube/client/http_watch_stream.h"

#include <optional>
#include <string>
#include <string_view>

#include "base/cut_text.h"
#include "kube/client/api_decode.h"
#include "kube/client/watch_framing.h"
#include "kube/objects/errors.h"
#include "kube/objects/objects_decode.h"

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
      auto value = framer_.nextLine(t_->body());
      if (!value.ok()) return invalidAnswer(errorf("watch %s: %w", res_.plural, value.error()));
      if (*value) {
        if (Error e = decodeWatchEventInto(res_.kind, **value, fields_)) {
          if (framer_.lastByLine()) {
            framer_.reframe();  // not one event on its line: its brackets tell where it ends
            continue;
          }
          return invalidAnswer(errorf("watch %s: %w", res_.plural, e));
        }
        auto ev = eventOf(fields_);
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

  // The event's text is parsed once, where it lies in the transfer's buffer, straight into the
  // typed object (kube/objects/objects_decode.h); the framing has bounded its size, the parser
  // bounds its nesting. The event its fields tell, taking what it carries out of them.
  Result<std::optional<WatchEvent>> eventOf(WatchEventFields& fields) {
    const std::string& type = fields.type;
    WatchEvent ev{};
    if (type == "ERROR") {
      ev.type = WatchEvent::Type::kError;
      ev.error = statusError(500, fields.statusCode, std::move(fields.statusReason),
                             std::move(fields.statusMessage), std::nullopt);
      return std::optional<WatchEvent>(std::move(ev));
    }
    ev.resourceVersion = std::move(fields.resourceVersion);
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
    ev.object = std::move(fields.object);
    return std::optional<WatchEvent>(std::move(ev));
  }

  const Resource& res_;
  Context ctx_;
  std::unique_ptr<Transfer> t_;
  WatchFramer framer_{kMaxObjectBytes};
  WatchEventFields fields_;  // of the last event, decoded in place
  Error failed_;  // an invalid answer ends the stream for good
};

}  // namespace

std::unique_ptr<WatchStream> newHttpWatchStream(const Resource& res, Context ctx,
                                                std::unique_ptr<Transfer> t) {
  return std::make_unique<HttpWatchStream>(res, std::move(ctx), std::move(t));
}

}  // namespace ds::kube
