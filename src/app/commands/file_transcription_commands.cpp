/*
 * Connects the page's file-transcription commands to the application's file-task queue. Submitting
 * and retrying follow one path: account check, saved settings, the asynchronous check of those
 * settings, then the shared local-data guard, and under that guard the building of the task
 * configuration and the queue call. Previewing a retry takes the same path without the account
 * check and ends in an answer instead of a queue call. The remaining commands go more directly to
 * the picker or the queue.
 */
#include "src/app/commands/file_transcription_commands.hpp"

#include "base/failure.hpp"
#include "base/posix_file.hpp"
#include "src/account/gate.hpp"
#include "src/app/app_context.hpp"
#include "src/app/file_route_resources.hpp"
#include "src/commands/registry.hpp"
#include "src/file_transcription/config.hpp"
#include "src/file_transcription/file_tasks.hpp"
#include "src/file_transcription/submission.hpp"
#include "src/personalization/load.hpp"
#include "src/settings/store.hpp"
#include "src/storage/flags.hpp"

namespace quorvel::file_transcription_commands {
namespace {

namespace asio = boost::asio;
namespace ft = file_transcription;
using commands::Call;

// The queue pointer can be null, so handlers fetch the queue here and answer a code in that case.
// The reference is not owned by the caller.
ft::FileTasks& queue(AppContext& app) {
  ft::FileTasks* tasks = app.file_tasks->queue();
  if (!tasks) throw Failure("FILE_TRANSCRIPTION_UNAVAILABLE");
  return *tasks;
}

// `settings` is held by reference across the suspension, so the caller must keep it alive until
// the await ends. `resources` lives in this coroutine's frame for the same span.
asio::awaitable<void> validate_settings(AppContext& app, const settings::DictationSettings& settings) {
  const ServiceRouteResources resources(app.gateway, app.providers.keys(), app.local_asr);
  co_await ft::validate_file_settings(resources, settings, queue(app).hosts());
}

// The same check from a blocking-pool thread.
void validate_settings_blocking(AppContext& app, const settings::DictationSettings& settings) {
  // The calling thread waits here for a coroutine run on `app.executor`. Called from a thread that
  // must itself run that coroutine, it would wait for itself.
  runtime::spawn(app.executor, [&app, settings] { return validate_settings(app, settings); }).join_blocking();
}

// An empty selection answers an empty array, not null.
json::Ordered pick(AppContext& app) {
  json::Ordered out = json::Ordered::array();
  for (const auto& path : app.file_picker->pick_audio_files()) out.push_back(path);
  return out;
}

// `model` and `language` replace the saved values only in this local copy of the settings, so they
// hold for this batch and nothing here writes them back.
json::Ordered submit(AppContext& app, const std::vector<std::string>& paths, const std::optional<std::string>& model,
                     const std::optional<murmelin_core::DictationLanguage>& language) {
  account_access::require_account(app.gateway);
  settings::DictationSettings settings = settings::dictation_settings(app.store);
  if (model) settings.asr_model = *model;
  if (language) settings.recognition_language = *language;
  // Comes before the guard because it waits for asynchronous work; taken earlier, the guard would
  // be held for that whole wait.
  validate_settings_blocking(app, settings);
  const storage::LocalDataReadGuard local_data = local_data_read(app);
  ft::FileTasks& tasks = queue(app);
  const std::vector<std::filesystem::path> files(paths.begin(), paths.end());
  // The whole batch is checked before the first file is handed over, so a throw here ends the
  // command with nothing submitted.
  ft::validate_batch(files, settings, tasks.hosts());
  if (tasks.stopping()) throw Failure(std::string(ft::kTaskBusy));
  const personalization::Personalization personal = personalization::load_personalization(app.store);
  const ft::FileConfig config{settings, personal.vocabulary, personal.snippets};
  // An on-device route counts as consented without reading the stored flag. For other routes a
  // false flag does not stop the submission: the value is handed on with the files.
  const bool consent = ft::on_device(settings) || storage::cloud_consent(app.store);
  ft::submit_files(tasks, files, config, consent);
  return nullptr;
}

// `id` and `expected` are taken by value because the coroutine frame must own them after the first
// suspension, when the handler's temporaries are gone.
asio::awaitable<json::Ordered> retry(AppContext& app, std::string id, bool billing, bool full_reprocess,
                                     std::string expected) {
  account_access::require_account(app.gateway);
  const settings::DictationSettings settings = settings::dictation_settings(app.store);
  co_await validate_settings(app, settings);
  // Taken only after the await, so the guard is never held across a suspension; the configuration
  // is then captured under it.
  const storage::LocalDataReadGuard local_data = local_data_read(app);
  ft::FileTasks& tasks = queue(app);
  const ft::FileConfig config = ft::capture_config(app.store, settings, tasks.hosts());
  // The last two arguments are both plain bools, billing first and full reprocessing second, so
  // swapping them would still compile.
  tasks.retry_current(id, config, expected, billing, full_reprocess);
  co_return nullptr;
}

asio::awaitable<json::Ordered> preview(AppContext& app, std::string id) {
  const settings::DictationSettings settings = settings::dictation_settings(app.store);
  co_await validate_settings(app, settings);
  const storage::LocalDataReadGuard local_data = local_data_read(app);
  ft::FileTasks& tasks = queue(app);
  const ft::FileConfig config = ft::capture_config(app.store, settings, tasks.hosts());
  const ft::FileTask task = tasks.task(id);
  // The path is put together from the queue's folder for the task and the task's `source_copy`. If
  // no plain file is there, the command fails before a preview is worked out.
  const std::filesystem::path source = tasks.folder(task.id) / task.source_copy;
  if (!posix::is_plain_file(source)) throw Failure("FILE_SOURCE_UNAVAILABLE");
  co_return json::encode(ft::retry_preview(task, config));
}

}  // namespace

void register_file_transcription_commands(commands::CommandRegistry& registry) {
  registry.add_blocking("pick_file_transcription_files", [](const Call& call) { return pick(call.app()); });
  registry.add_sync("list_file_transcriptions", [](const Call& call) { return queue(call.app()).list(); });
  registry.add_async("validate_file_transcription_config", [](const Call& call) -> asio::awaitable<json::Ordered> {
    AppContext& app = call.app();
    co_await validate_settings(app, settings::dictation_settings(app.store));
    co_return nullptr;
  });
  registry.add_async("preview_file_transcription_retry",
                     [](const Call& call) { return preview(call.app(), call.arg<std::string>("id")); });
  // Has to stay a blocking command, since `submit` parks its thread while the settings are
  // checked.
  registry.add_blocking("submit_file_transcriptions", [](const Call& call) {
    const auto paths = call.arg<std::vector<std::string>>("paths");
    const auto model = call.optional_arg<std::string>("model");
    const auto language = call.optional_arg<murmelin_core::DictationLanguage>("language");
    return submit(call.app(), paths, model, language);
  });
  registry.add_sync("confirm_file_transcription_consent", [](const Call& call) -> json::Ordered {
    // The argument is decoded before the guard is taken, so a malformed call fails without
    // touching the lock; cancel and remove below keep the same order.
    const auto id = call.arg<std::string>("id");
    const storage::LocalDataReadGuard local_data = local_data_read(call.app());
    queue(call.app()).confirm_consent(id);
    return nullptr;
  });
  registry.add_async("retry_file_transcription", [](const Call& call) {
    return retry(call.app(), call.arg<std::string>("id"), call.arg<bool>("billingConfirmed"),
                 call.arg<bool>("fullReprocessConfirmed"), call.arg<std::string>("expectedConfigFingerprint"));
  });
  registry.add_sync("cancel_file_transcription", [](const Call& call) -> json::Ordered {
    const auto id = call.arg<std::string>("id");
    const storage::LocalDataReadGuard local_data = local_data_read(call.app());
    queue(call.app()).cancel(id);
    return nullptr;
  });
  registry.add_sync("remove_file_transcription", [](const Call& call) -> json::Ordered {
    const auto id = call.arg<std::string>("id");
    const storage::LocalDataReadGuard local_data = local_data_read(call.app());
    queue(call.app()).remove(id);
    return nullptr;
  });
}

}  // namespace quorvel::file_transcription_commands
