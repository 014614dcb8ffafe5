/*
 * Runs one native capture of the context around a focused element and hands its record to the
 * session. The start freezes the target at once, then a pool thread passes it to the native layer
 * and turns the JSON answer into a record. Collecting waits for whichever comes first: the record,
 * a cancel or the time-out. The job, the cancellers and the collected record share one flag, and a
 * raised flag means that no record is delivered.
 */
#include "src/reference_context/capture_task.hpp"

#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/failure.hpp"
#include "base/json.hpp"
#include "native/qv.h"
#include "src/runtime/blocking_pool.hpp"
#include "src/runtime/notify.hpp"
#include "src/runtime/timeout.hpp"

namespace quorvel::reference_context {

namespace detail {

// The cancel flag the native capture reads and the wake-up of the wait for its record.
struct CaptureStop {
  // Held by its own pointer because the pool job and the delivered record keep the flag longer
  // than the task may live.
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
  runtime::Notify raised;
};

}  // namespace detail

namespace {

namespace asio = boost::asio;

constexpr std::string_view kDisabledModel = "disabled";
constexpr CaptureTextLimits kTextLimits{};

// `context` is the address of the flag, so whoever starts the native call must keep the flag alive
// until it returns.
bool flag_raised(void* context) { return static_cast<std::atomic<bool>*>(context)->load(std::memory_order_acquire); }
bool always_raised(void*) { return true; }

// A missing key reads as empty text, but a value of another type, null included, throws and so
// costs the caller the whole record.
std::string text_member(const json::Value& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return {};
  if (!it->is_string()) throw Failure("CONTEXT_CAPTURE_INVALID", key);
  return it->get<std::string>();
}

// The frozen target until the capture consumes it; one never captured is released as a cancelled
// capture, the native layer's one way to let it go.
class FrozenTarget {
 public:
  explicit FrozenTarget(QVReferenceTarget* target) : target_(target) {}
  FrozenTarget(const FrozenTarget&) = delete;
  FrozenTarget& operator=(const FrozenTarget&) = delete;
  ~FrozenTarget() {
    if (target_) qv_free_bytes(qv_capture_reference(target_, false, false, false, false, always_raised, nullptr));
  }
  // Gives ownership away once: the member becomes null, so the destructor then has nothing to
  // release.
  QVReferenceTarget* take() { return std::exchange(target_, nullptr); }

 private:
  QVReferenceTarget* target_;
};

// The native capture of `target`, on the calling thread; none when it was cancelled.
std::optional<Captured> capture_now(FrozenTarget& target, const ContextSources& sources, std::atomic<bool>& flag) {
  char* answer = qv_capture_reference(target.take(), sources.application, sources.selected_text, sources.screen_ocr,
                                      sources.screen_image, flag_raised, &flag);
  std::optional<Captured> record;
  if (answer) {
    // Counting one byte past the limit lets an overlong answer show: it measures 2,250,001 bytes
    // and the reader refuses it. Stopping at the limit itself would pass off a cut text as a
    // complete one.
    const std::size_t length = ::strnlen(answer, kTextLimits.native_text_bytes + 1);
    record = read_native_capture(std::string_view(answer, length), sources);
  } else {
    record = read_native_capture("", sources);
  }
  qv_free_bytes(answer);
  // A cancel during the native call drops the record even if it was read in full.
  if (flag.load(std::memory_order_acquire)) return std::nullopt;
  return record;
}

// The capture's record, or none when the canceller was used first.
asio::awaitable<std::optional<Captured>> record_or_cancel(runtime::Task<std::optional<Captured>> capture,
                                                          std::shared_ptr<detail::CaptureStop> stop) {
  using namespace asio::experimental::awaitable_operators;
  // Index 0 is the capture's record and index 1 the wake-up. `stop` is held by value, so the
  // notifier outlives this wait.
  auto first = co_await (capture.join() || stop->raised.wait());
  if (first.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(first));
}

}  // namespace

void CaptureCanceller::cancel() const {
  if (!stop_) return;
  // The flag goes up before the wake-up, so a woken finish() already sees it raised.
  stop_->flag->store(true, std::memory_order_release);
  stop_->raised.notify_one();
}

// Application and selected text need the accessibility permission, OCR and image need screen
// recording. With all four switched on and only accessibility granted, the result is {true, true,
// false, false}.
std::optional<ContextSources> effective_sources(const settings::DictationSettings& s, const Permissions& permissions) {
  const bool wanted = s.text_model != kDisabledModel && s.context_awareness_enabled &&
                      s.context_migration_version == settings::kContextMigrationVersion && !s.context_migration_error;
  const ContextSources& on = s.context_sources;
  ContextSources effective{wanted && on.application && permissions.accessibility,
                           wanted && on.selected_text && permissions.accessibility,
                           wanted && on.screen_ocr && permissions.screen_recording,
                           wanted && on.screen_image && permissions.screen_recording};
  if (!effective.application && !effective.selected_text && !effective.screen_ocr && !effective.screen_image)
    return std::nullopt;
  return effective;
}

Captured read_native_capture(std::string_view native_text, const ContextSources& sources) {
  Captured record;
  if (native_text.size() <= kTextLimits.native_text_bytes) {
    try {
      const json::Value object = json::parse(native_text);
      if (!object.is_object()) throw Failure("CONTEXT_CAPTURE_INVALID");
      record.selected_text = text_member(object, "selectedText");
      record.before = text_member(object, "before");
      record.after = text_member(object, "after");
      record.application = text_member(object, "application");
      record.screen_ocr = text_member(object, "screenOcr");
      // The image stays unset when its key is absent, which differs from an image with empty text.
      if (object.contains("imageJpeg")) record.image_jpeg = text_member(object, "imageJpeg");
    } catch (const Failure&) {
      record = Captured{};  // an unreadable answer is no context
    }
  }
  // The native layer was told the same choices, but clearing here keeps the rule whatever it
  // answers. The application source also covers the text before and after.
  if (!sources.application) record.before.clear(), record.after.clear(), record.application.clear();
  if (!sources.selected_text) record.selected_text.clear();
  if (!sources.screen_ocr) record.screen_ocr.clear();
  if (!sources.screen_image) record.image_jpeg.reset();
  // Set last, since a failed read replaces the record; even an empty one names its sources here.
  record.sources = sources;
  return record;
}

CaptureTask::CaptureTask(runtime::Task<std::optional<Captured>> capture, std::shared_ptr<detail::CaptureStop> stop)
    : capture_(std::move(capture)), stop_(std::move(stop)) {}

std::optional<CaptureTask> CaptureTask::start(const asio::any_io_executor& executor,
                                              const settings::DictationSettings& settings,
                                              const std::optional<CaptureTarget>& target,
                                              const Permissions& permissions) {
  const auto sources = effective_sources(settings, permissions);
  if (!sources || !target || target->focused_element == 0) return std::nullopt;
  QVReferenceTarget* frozen = qv_freeze_context_target(target->pid, target->focused_element);
  if (!frozen) return std::nullopt;

  auto stop = std::make_shared<detail::CaptureStop>();
  // Shared by the coroutine and the pool job. If the job never runs, the last copy to go releases
  // the target.
  auto held = std::make_shared<FrozenTarget>(frozen);
  runtime::Task<std::optional<Captured>> capture = runtime::spawn(
      executor, [held, sources = *sources, flag = stop->flag]() -> asio::awaitable<std::optional<Captured>> {
        co_return co_await runtime::spawn_blocking(
            [held, sources, flag] { return capture_now(*held, sources, *flag); });
      });
  return CaptureTask(std::move(capture), std::move(stop));
}

// A task dropped before it was collected cancels its capture, so the native work does not run on
// for nobody.
CaptureTask::~CaptureTask() {
  if (!stop_) return;  // moved from
  if (!finished_) canceller().cancel();
}

const std::shared_ptr<std::atomic<bool>>& CaptureTask::cancelled() const { return stop_->flag; }

asio::awaitable<Captured> CaptureTask::finish(CaptureWait wait) {
  std::optional<Captured> value;
  if (!stop_->flag->load(std::memory_order_acquire)) {
    try {
      value = co_await runtime::with_timeout(record_or_cancel(capture_, stop_), wait.total);
    } catch (const std::exception&) {
      // the time-out, or a capture that ended without its record: no context
    }
  }
  // Set however the wait ended, so the destructor does not raise the flag of a record already
  // handed out.
  finished_ = true;
  // Checked again because a cancel may have come while the record was arriving.
  if (value && !stop_->flag->load(std::memory_order_acquire)) {
    value->cancelled = stop_->flag;
    co_return std::move(*value);
  }
  // After a time-out the native capture may still be running; the raised flag tells it to stop.
  stop_->flag->store(true, std::memory_order_release);
  co_return Captured{};
}

}  // namespace quorvel::reference_context
