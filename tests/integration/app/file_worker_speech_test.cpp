// The file worker on the on-device route: a WAV file of digits that espeak-ng spoke at build time,
// decoded by the native layer, recognised by the trained digit model through the program's own
// recognition routes, merged and written into history.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "base/wav.hpp"
#include "src/account/runtime.hpp"
#include "src/app/file_recognition.hpp"
#include "src/file_transcription/submission.hpp"
#include "src/file_transcription/worker.hpp"
#include "src/history/storage.hpp"
#include "src/local_asr/local_asr.hpp"
#include "src/runtime/runtime.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/package_fixture.hpp"
#include "tests/support/store_fixture.hpp"
#include "tests/support/tone_audio.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
namespace ft = file_transcription;

// Puts a queue, a store, an installed digit model and a runtime together, so that a submitted file
// runs through the real worker from decoding to its history record.
class FileWorkerSpeech : public testing::StoreTest {
 protected:
  // The members are complete when this body runs, so asr can say where its package belongs. The
  // root is created first because the copy does not make missing parent folders.
  FileWorkerSpeech() : store(open_store()) {
    fs::create_directories(asr->models_root());
    fs::copy(local_asr::test_audio::kDigitPackage, asr->package_dir());
  }
  // Stops the queue while all members still exist. The runtime is declared last and so destroyed
  // first, and the worker runs on its executor.
  ~FileWorkerSpeech() override { queue.shutdown(); }

  storage::LocalStore store;
  local_asr::test_package::TempFolder temp;
  std::shared_ptr<const local_asr::LocalAsr> asr = std::make_shared<const local_asr::LocalAsr>(
      temp.path() / "models",
      local_asr::test_package::table_for(local_asr::test_audio::kDigitPackage,
                                         fs::path(QUORVEL_FIXTURES) / "local_asr" / "tones-punct.tar.bz2"));
  ft::FileTasks queue{store, dirs().data / ft::kTasksFolder, [] {}};
  runtime::Runtime runtime;
};

TEST_F(FileWorkerSpeech, SpokenDigitsInAWavFileComeBackAsDigits) {
  std::ifstream in(fs::path(QUORVEL_SPEECH) / "one_two_three.pcm", std::ios::binary);
  const std::vector<std::uint8_t> pcm{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A missing file would read as an empty vector; this ends the test here rather than with a
  // puzzling recognition failure.
  ASSERT_GT(pcm.size(), 16'000u);
  const fs::path wav = temp.path() / "digits.wav";
  const auto bytes = wav::encode(pcm);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the queue gets its path.
  std::ofstream(wav, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());

  GatewayConfig config;
  // The test starts no service at this origin: the on-device route has to finish without one.
  config.origin = "http://127.0.0.1:9";
  GatewayClient client(config, credentials, GatewayClient::load_credentials(*credentials),
                       std::make_shared<account::AccountRuntime>());
  ft::WorkerSeams seams;
  // The recogniser gets all three routes, service, provider and on-device; the task's settings
  // pick the last one.
  seams.recognition = std::make_shared<FileTaskRecognition>(
      recognition::Recognizer(
          client, providers::ProviderClient(providers::ProviderKeys(credentials), providers::ProviderTransport{}), asr),
      runtime.executor());
  // Adds no condition of its own: it runs the reservation at once and passes on its answer.
  seams.gate = [](const std::function<bool()>& reserve) { return reserve(); };
  seams.idle_poll = std::chrono::milliseconds(5);

  // The order matters: the queue is loaded, the file submitted and its id read before the worker
  // starts, so the worker finds the task waiting and the test knows which one to watch.
  queue.load();
  ft::FileConfig on_device;
  on_device.settings.asr_model = std::string(settings::kOnDeviceModel);
  ft::submit_files(queue, {wav}, on_device, true);
  const std::string id = queue.tasks().at(0).id;
  queue.set_worker(ft::start_file_worker(queue, std::move(seams), runtime.executor()));

  ft::FileTask task;
  // Both conditions are needed, as a task can read completed while the worker still holds it to
  // write history. Failed ends the wait too, so the next assertion reports the error code instead
  // of a timeout.
  ASSERT_TRUE(testing::eventually([&] {
    task = queue.task(id);
    return !queue.busy() && (task.status == ft::TaskStatus::Completed || task.status == ft::TaskStatus::Failed);
  })) << json::write(json::encode(task));
  ASSERT_EQ(task.status, ft::TaskStatus::Completed) << task.error_code.value_or("");
  ASSERT_TRUE(task.result);
  // Looks for the digits within the text, so anything the route puts around them does no harm.
  EXPECT_NE(task.result->find("ONE TWO THREE"), std::string::npos) << *task.result;
  EXPECT_EQ(task.billing_owner, "local");
  const auto record = history::listed_record(store, ft::history_id(task));
  ASSERT_TRUE(record);
  // History has to hold the same merged text as the task, not a second version of it.
  EXPECT_EQ(record->final_text, *task.result);
  // One file gives one source entry, and its route confirms that recognition stayed on the device.
  ASSERT_EQ(record->audio_import_sources.size(), 1u);
  EXPECT_EQ(record->audio_import_sources[0].route, "local");
}

}  // namespace
}  // namespace quorvel
