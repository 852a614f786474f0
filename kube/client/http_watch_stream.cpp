#include "kube/client/http_watch_stream.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
      if (nextReady_ < ready_.size()) return std::move(ready_[nextReady_++]);
      if (framingError_) {
        return invalidAnswer(errorf("watch %s: %w", res_.plural, framingError_));
      }
      framingError_ = framer_.nextBurst(t_->body(), burst_);
      if (!burst_.empty()) {
        decodeBurst();
        continue;
      }
      if (framingError_) continue;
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

  // Decodes the events that one read delivered into `ready_`, up to the first that fails.
  void decodeBurst() {
    ready_.clear();
    nextReady_ = 0;
    decodeWatchEventsJson(res_.kind, burst_, fields_);
    for (Result<WatchEventFields>& fields : fields_) {
      if (!fields.ok()) {
        add(errorf("watch %s: %w", res_.plural, fields.error()));
        return;
      }
      if (!add(toEvent(std::move(*fields)))) return;
    }
  }

  // Queues a decoded event; false after an error, which ends what is handed out.
  bool add(Result<std::optional<WatchEvent>> ev) {
    if (!ev.ok()) ev = invalidAnswer(ev.error());
    const bool ok = ev.ok();
    ready_.push_back(std::move(ev));
    return ok;
  }

  // The event's text is parsed once, where it lies in the transfer's buffer, straight into the
  // typed object (kube/objects/objects_decode.h); the framing has bounded its size and nesting.
  // This gives the decoded fields their meaning as an event.
  Result<std::optional<WatchEvent>> toEvent(WatchEventFields&& fields) {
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
  Error failed_;  // an invalid answer ends the stream for good
  // What the last read delivered: its events' texts (views into the transfer's buffer, until the
  // next framing), their fields, and the events decoded from them, handed out in turn.
  std::vector<PaddedText> burst_;
  std::vector<Result<WatchEventFields>> fields_;
  std::vector<Result<std::optional<WatchEvent>>> ready_;
  size_t nextReady_ = 0;
  Error framingError_;  // met after the events in ready_; comes once they are handed out
};

}  // namespace

std::unique_ptr<WatchStream> newHttpWatchStream(const Resource& res, Context ctx,
                                                std::unique_ptr<Transfer> t) {
  return std::make_unique<HttpWatchStream>(res, std::move(ctx), std::move(t));
}

}  // namespace ds::kube
