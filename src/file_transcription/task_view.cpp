// FileTasks: the page's view of the queue, one object of 19 keys per task, newest first.

#include <sys/stat.h>

#include <algorithm>

#include "base/posix_file.hpp"
#include "src/file_transcription/config.hpp"
#include "src/file_transcription/file_tasks.hpp"

namespace quorvel::file_transcription {
namespace {

json::Ordered optional_text(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return *value;
}

// Two neighbouring provenance records that differ in what a reader of the transcript cares about.
bool mixed_models(const FileTask& task) {
  // Comparing neighbours is enough: when each pair agrees, the whole list does. A list of no or
  // one record is not mixed.
  const std::vector<history::FileSource> list = sources(task);
  for (std::size_t i = 1; i < list.size(); ++i) {
    const auto& a = list[i - 1];
    const auto& b = list[i];
    if (a.effective_model != b.effective_model || a.protocol != b.protocol || a.language != b.language ||
        a.provider_id != b.provider_id || a.billing_owner != b.billing_owner)
      return true;
  }
  return false;
}

// The caller passes busy and source_present because the task itself records neither whether it is
// running nor whether its copied audio still exists.
json::Ordered view(const FileTask& task, bool busy, bool source_present) {
  json::Ordered out = json::Ordered::object();
  out["id"] = task.id;
  out["fileName"] = task.file_name;
  out["durationMs"] = task.duration_ms;
  out["createdAt"] = task.created_at;
  out["completedAt"] = task.completed_at ? json::Ordered(*task.completed_at) : json::Ordered(nullptr);
  out["status"] = std::string(json::enum_name(task.status));
  out["model"] = resolved_model(task.settings);
  out["language"] = std::string(short_language(task.settings.recognition_language));
  // Presence counts, not content: a segment recognised as an empty string is completed too.
  out["completedSegments"] = std::count_if(task.segments.begin(), task.segments.end(),
                                           [](const Segment& segment) { return segment.text.has_value(); });
  out["totalSegments"] = task.segments.size();
  // The first segment in audio order that has a model speaks for the task; a later one with
  // another model does not change this value.
  const auto with_model = std::find_if(task.segments.begin(), task.segments.end(),
                                       [](const Segment& segment) { return segment.effective_model.has_value(); });
  out["effectiveModel"] =
      with_model == task.segments.end() ? json::Ordered(nullptr) : json::Ordered(*with_model->effective_model);
  out["result"] = optional_text(task.result);
  out["errorCode"] = optional_text(task.error_code);
  out["busy"] = busy;
  // Comes from the settings, so it has a value before any segment was sent, when the task's own
  // billing_owner may still be absent.
  out["billingOwner"] = std::string(route_class(task.settings));
  out["eventId"] = task.history_linked ? json::Ordered(history_id(task)) : json::Ordered(nullptr);
  // A retry needs the copied audio, and a task that already names a replacement is not offered
  // again. The status plays no part here.
  out["retryable"] = !task.replacement_job_id && source_present;
  out["mixedModels"] = mixed_models(task);
  out["replacementJobId"] = optional_text(task.replacement_job_id);
  return out;
}

}  // namespace

json::Ordered FileTasks::list() const {
  json::Ordered out = json::Ordered::array();
  // Held for the whole walk, so the tasks and the running mark belong to the same moment.
  const MutexLock lock(mutex_);
  // Submission appends new tasks at the end, so walking backwards puts the newest first.
  for (auto it = tasks_.rbegin(); it != tasks_.rend(); ++it)
    out.push_back(view(*it, running_is(it->id), posix::is_plain_file(folder(it->id) / it->source_copy)));
  return out;
}

}  // namespace quorvel::file_transcription
