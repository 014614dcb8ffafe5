// Loopback TLS stand-ins for the providers a user configures: an OpenAI-compatible endpoint
// (multipart transcriptions, chat completions with audio items) and a DashScope realtime
// recognition WebSocket server. Both record what they receive and can be told to misbehave.
// Each runs on its own thread; every member is thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fakes/fake_service.hpp"
#include "tests/fakes/test_ca.hpp"

namespace quorvel::fakes {

struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
  std::string data;
};
// The sections of a multipart/form-data body, in order; empty when it is not one.
std::vector<FormPart> form_parts(const RecordedRequest& request);
const FormPart* find_part(const std::vector<FormPart>& parts, std::string_view name);

// Answers POST .../audio/transcriptions with {"text": transcript} and POST .../chat/completions
// with the transcript as the first choice's content, for the bearer key it accepts; scripted
// replies (any status, raw bytes, stalls) come first.
class FakeOpenAiProvider {
 public:
  explicit FakeOpenAiProvider(TlsIdentity identity);
  ~FakeOpenAiProvider();

  // "https://127.0.0.1:PORT"
  std::string origin() const;
  void set_key(std::string key);
  void set_transcript(std::string text);
  void script(Reply reply, int times = 1);
  std::vector<RecordedRequest> requests() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// How the DashScope server behaves in the next tasks.
struct DashscopeBehaviour {
  bool send_started = true;           // false: silence after "run-task"
  bool fail = false;                  // "task-failed" instead of the results on "finish-task"
  bool ping = false;                  // ping before "task-started" and again before the results
  bool close_on_finish = false;       // a close handshake instead of any answer to "finish-task"
  std::string before_started;         // sent as a text frame after "run-task", before "task-started"
  bool close_before_started = false;  // a close handshake after "run-task" (after `before_started`)
  std::string garbage;                // sent as a text frame after "task-started" when not empty
  // Sent, in order, after "finish-task" and before "task-finished" (JSON texts).
  std::vector<std::string> results;
  bool finish_after_results = true;  // false: no "task-finished"; the server only reads from then on
};

struct DashscopeTask {
  std::string authorization;
  std::vector<std::string> text_frames;  // as received
  std::string audio;                     // every binary frame, joined
  std::size_t audio_frames = 0;
  std::size_t audio_frames_before_started = 0;
  std::vector<std::string> pongs;
};

class FakeDashscope {
 public:
  explicit FakeDashscope(TlsIdentity identity);
  ~FakeDashscope();

  // "wss://127.0.0.1:PORT/api-ws/v1/inference"
  std::string url() const;
  void set_behaviour(DashscopeBehaviour behaviour);
  std::vector<DashscopeTask> tasks() const;

  // A "result-generated" message with the sentence text and end flag.
  static std::string result(std::string_view text, bool sentence_end);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The service's "/v1/asr/transcribe": checks the form and answers the transcript, with the model
// and transport fields for the segment model.
Reply transcribe_reply(const RecordedRequest& request, const std::string& transcript);

}  // namespace quorvel::fakes
