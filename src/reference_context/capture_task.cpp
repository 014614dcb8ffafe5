#include "src/reference_context/capture_task.hpp"

#include <cstring>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/failure.hpp"
#include "base/json.hpp"
#include "base/mutex.hpp"
#include "native/qv.h"

namespace quorvel::reference_context {

// At most one value from the capture thread; a value that arrives after the receiver left is dropped.
struct CaptureTask::Channel {
  Mutex mutex;
  std::optional<Captured> value QV_GUARDED_BY(mutex);
  bool closed QV_GUARDED_BY(mutex) = false;  // the sender is done
  bool receiver_gone QV_GUARDED_BY(mutex) = false;

  void send(std::optional<Captured> record) {
    MutexLock lock(mutex);
    if (record && !receiver_gone) value = std::move(record);
    closed = true;
  }
};

namespace {

constexpr std::string_view kDisabledModel = "disabled";
constexpr CaptureTextLimits kTextLimits{};

bool flag_raised(void* context) { return static_cast<std::atomic<bool>*>(context)->load(std::memory_order_acquire); }

std::string text_member(const json::Value& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return {};
  if (!it->is_string()) throw Failure("CONTEXT_CAPTURE_INVALID", key);
  return it->get<std::string>();
}

}  // namespace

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
      if (object.contains("imageJpeg")) record.image_jpeg = text_member(object, "imageJpeg");
    } catch (const Failure&) {
      record = Captured{};  // an unreadable answer is no context
    }
  }
  if (!sources.application) record.before.clear(), record.after.clear(), record.application.clear();
  if (!sources.selected_text) record.selected_text.clear();
  if (!sources.screen_ocr) record.screen_ocr.clear();
  if (!sources.screen_image) record.image_jpeg.reset();
  record.sources = sources;
  return record;
}

CaptureTask::CaptureTask(std::shared_ptr<Channel> channel, std::shared_ptr<std::atomic<bool>> cancelled)
    : receiver_(std::move(channel)), cancelled_(std::move(cancelled)) {}

std::optional<CaptureTask> CaptureTask::start(const settings::DictationSettings& settings,
                                              const std::optional<CaptureTarget>& target,
                                              const Permissions& permissions) {
  const auto sources = effective_sources(settings, permissions);
  if (!sources || !target || target->focused_element == 0) return std::nullopt;
  QVReferenceTarget* frozen = qv_freeze_context_target(target->pid, target->focused_element);
  if (!frozen) return std::nullopt;

  auto channel = std::make_shared<Channel>();
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  std::thread([frozen, sources = *sources, channel, cancelled] {
    char* answer = qv_capture_reference(frozen, sources.application, sources.selected_text, sources.screen_ocr,
                                        sources.screen_image, flag_raised, cancelled.get());
    std::optional<Captured> record;
    if (answer) {
      const std::size_t length = ::strnlen(answer, kTextLimits.native_text_bytes + 1);
      record = read_native_capture(std::string_view(answer, length), sources);
    } else {
      record = read_native_capture("", sources);
    }
    qv_free_bytes(answer);
    channel->send(cancelled->load(std::memory_order_acquire) ? std::nullopt : std::move(record));
  }).detach();
  return CaptureTask(std::move(channel), std::move(cancelled));
}

CaptureTask::~CaptureTask() {
  if (!cancelled_) return;  // moved from
  if (!finished_) cancelled_->store(true);
  if (receiver_) {
    MutexLock lock(receiver_->mutex);
    receiver_->receiver_gone = true;
    receiver_->value.reset();
  }
}

boost::asio::awaitable<Captured> CaptureTask::finish(CaptureWait wait) {
  std::shared_ptr<Channel> channel = std::move(receiver_);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + wait.total;
  std::optional<Captured> value;
  while (channel) {
    {
      MutexLock lock(channel->mutex);
      if (channel->value || channel->closed) {
        value = std::move(channel->value);
        channel->value.reset();
        break;
      }
    }
    if (cancelled_->load(std::memory_order_acquire) || std::chrono::steady_clock::now() >= deadline) break;
    timer.expires_after(
        std::min<std::chrono::steady_clock::duration>(wait.poll, deadline - std::chrono::steady_clock::now()));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  if (channel) {
    MutexLock lock(channel->mutex);
    channel->receiver_gone = true;
  }
  finished_ = true;
  if (value && !cancelled_->load(std::memory_order_acquire)) {
    value->cancelled = cancelled_;
    co_return std::move(*value);
  }
  cancelled_->store(true);
  co_return Captured{};
}

}  // namespace quorvel::reference_context
