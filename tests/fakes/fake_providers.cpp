#include "tests/fakes/fake_providers.hpp"

#include <deque>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "tests/fakes/http_exchange.hpp"
#include "tests/fakes/loopback_listener.hpp"

namespace quorvel::fakes {
namespace {

using TlsStream = ssl::stream<beast::tcp_stream>;

// A TLS listener on 127.0.0.1 that hands each connection, after the handshake and the first
// request, to `serve`.
struct Listener {
  LoopbackListener loopback;

  explicit Listener(const TlsIdentity& identity) : loopback(identity) {}

  template <class Serve>
  void start(Serve serve) {
    loopback.start([this, serve](tcp::socket socket) { return connection(std::move(socket), serve); });
  }

  void stop() { loopback.stop(); }
  std::uint16_t port() const { return loopback.port; }

  template <class Serve>
  asio::awaitable<void> connection(tcp::socket socket, Serve serve) {
    auto secure = std::make_shared<TlsStream>(beast::tcp_stream(std::move(socket)), *loopback.tls);
    const auto [handshake_error] = co_await secure->async_handshake(ssl::stream_base::server, as_tuple(use_awaitable));
    if (handshake_error) co_return;
    auto message = co_await read_request(*secure);
    if (!message) co_return;
    co_await serve(*secure, std::move(*message));
  }
};

asio::awaitable<void> write_reply(TlsStream& stream, const Reply& reply, unsigned version) {
  if (reply.delay.count() > 0) {
    asio::steady_timer timer(stream.get_executor(), reply.delay);
    co_await timer.async_wait(as_tuple(use_awaitable));
  }
  auto& socket = beast::get_lowest_layer(stream).socket();
  switch (reply.action) {
    case Reply::Action::Reset: reset_connection(socket); co_return;
    case Reply::Action::Stall: {
      asio::steady_timer timer(stream.get_executor(), std::chrono::hours(1));
      co_await timer.async_wait(as_tuple(use_awaitable));
      co_return;
    }
    case Reply::Action::Raw:
      co_await asio::async_write(stream, asio::buffer(reply.body), as_tuple(use_awaitable));
      break;
    case Reply::Action::Respond: {
      HttpResponse response = response_of(reply, version);
      co_await http::async_write(stream, response, as_tuple(use_awaitable));
      break;
    }
  }
  co_await stream.async_shutdown(as_tuple(use_awaitable));
}

Reply error_json(unsigned status, std::string_view code) {
  return Reply::json(status, Json{{"error", {{"code", code}, {"message", code}}}}.dump());
}

std::string header_parameter(std::string_view header, std::string_view name) {
  const auto at = header.find(std::string(name) + "=\"");
  if (at == std::string_view::npos) return {};
  const auto start = at + name.size() + 2;
  return std::string(header.substr(start, header.find('"', start) - start));
}

}  // namespace

// ---- forms -------------------------------------------------------------------------------------

std::vector<FormPart> form_parts(const RecordedRequest& request) {
  std::vector<FormPart> parts;
  const auto type = request.header("content-type");
  if (!type || !type->starts_with("multipart/form-data")) return parts;
  const auto b = type->find("boundary=");
  if (b == std::string::npos) return parts;
  std::string boundary = type->substr(b + 9);
  if (boundary.size() >= 2 && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  const std::string delimiter = "--" + boundary;
  const std::string& body = request.body;
  std::size_t at = body.find(delimiter);
  while (at != std::string::npos) {
    at += delimiter.size();
    if (body.compare(at, 2, "--") == 0) break;
    at += 2;  // CRLF
    const auto head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string::npos) break;
    const std::string head = body.substr(at, head_end - at);
    const auto next = body.find("\r\n" + delimiter, head_end + 4);
    if (next == std::string::npos) break;
    FormPart part;
    part.name = header_parameter(head, "name");
    if (head.find("filename=\"") != std::string::npos) part.filename = header_parameter(head, "filename");
    for (std::size_t line = 0; line < head.size();) {
      const auto end = std::min(head.find("\r\n", line), head.size());
      std::string text = head.substr(line, end - line);
      std::string lower = text;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.starts_with("content-type:")) {
        part.content_type = text.substr(13);
        while (!part.content_type.empty() && part.content_type.front() == ' ') part.content_type.erase(0, 1);
      }
      line = end + 2;
    }
    part.data = body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(std::move(part));
    at = next + 2;
  }
  return parts;
}

const FormPart* find_part(const std::vector<FormPart>& parts, std::string_view name) {
  for (const auto& part : parts)
    if (part.name == name) return &part;
  return nullptr;
}

Reply transcribe_reply(const RecordedRequest& request, const std::string& transcript) {
  const auto parts = form_parts(request);
  const FormPart* model = find_part(parts, "model");
  const FormPart* terms = find_part(parts, "canonical_terms");
  const FormPart* file = find_part(parts, "file");
  if (!model || !terms || !file || !Json::accept(terms->data) || !Json::parse(terms->data).is_array() ||
      !file->data.starts_with("RIFF") || file->content_type != "audio/wav")
    return error_json(400, "ASR_UPLOAD_INVALID");
  if (model->data == "qwen-audio-3.0-asr-flash-streaming")
    return Reply::json(200, Json{{"text", transcript},
                                 {"requested_model", model->data},
                                 {"effective_model", "qwen-audio-3.0-asr-flash"},
                                 {"transport", "non_realtime_http"}}
                                .dump());
  return Reply::json(200, Json{{"text", transcript}}.dump());
}

// ---- OpenAI-compatible provider ------------------------------------------------------------------

struct FakeOpenAiProvider::State {
  explicit State(const TlsIdentity& identity) : listener(identity) {}
  Listener listener;
  mutable std::mutex mutex;
  std::string key = "speech-key";
  std::string transcript = "hello from the provider";
  std::deque<Reply> scripts;
  std::vector<RecordedRequest> recorded;

  Reply reply_for(const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    recorded.push_back(request);
    if (!scripts.empty()) {
      Reply reply = std::move(scripts.front());
      scripts.pop_front();
      return reply;
    }
    if (bearer_of(request) != key) return error_json(401, "invalid_api_key");
    if (request.method == "POST" && request.path.ends_with("/audio/transcriptions")) {
      if (!find_part(form_parts(request), "file")) return error_json(400, "invalid_request");
      return Reply::json(200, Json{{"text", transcript}}.dump());
    }
    if (request.method == "POST" && request.path.ends_with("/chat/completions")) {
      if (!Json::accept(request.body)) return error_json(400, "invalid_request");
      const Json choice{
          {"index", 0}, {"finish_reason", "stop"}, {"message", {{"role", "assistant"}, {"content", transcript}}}};
      return Reply::json(200, Json{{"choices", Json::array({choice})}}.dump());
    }
    return error_json(404, "not_found");
  }
};

FakeOpenAiProvider::FakeOpenAiProvider(TlsIdentity identity) : state_(std::make_shared<State>(identity)) {
  State* state = state_.get();
  state->listener.start([state](TlsStream& stream, HttpRequest message) -> asio::awaitable<void> {
    const Reply reply = state->reply_for(record_of(message));
    co_await write_reply(stream, reply, message.version());
  });
}

FakeOpenAiProvider::~FakeOpenAiProvider() { state_->listener.stop(); }

std::string FakeOpenAiProvider::origin() const {
  return "https://127.0.0.1:" + std::to_string(state_->listener.port());
}

void FakeOpenAiProvider::set_key(std::string key) {
  std::lock_guard lock(state_->mutex);
  state_->key = std::move(key);
}

void FakeOpenAiProvider::set_transcript(std::string text) {
  std::lock_guard lock(state_->mutex);
  state_->transcript = std::move(text);
}

void FakeOpenAiProvider::script(Reply reply, int times) {
  std::lock_guard lock(state_->mutex);
  for (int i = 0; i < times; ++i) state_->scripts.push_back(reply);
}

std::vector<RecordedRequest> FakeOpenAiProvider::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->recorded;
}

// ---- DashScope realtime ------------------------------------------------------------------------

struct FakeDashscope::State {
  explicit State(const TlsIdentity& identity) : listener(identity) {}
  Listener listener;
  mutable std::mutex mutex;
  DashscopeBehaviour behaviour;
  std::vector<DashscopeTask> tasks;

  template <class F>
  void update(std::size_t index, F&& change) {
    std::lock_guard lock(mutex);
    change(tasks[index]);
  }

  static std::string event(std::string_view name, const std::string& task_id) {
    return Json{{"header", {{"event", name}, {"task_id", task_id}}}, {"payload", Json::object()}}.dump();
  }

  asio::awaitable<void> serve(TlsStream& stream, HttpRequest message) {
    std::size_t index = 0;
    DashscopeBehaviour plan;
    {
      std::lock_guard lock(mutex);
      plan = behaviour;
      index = tasks.size();
      DashscopeTask task;
      if (const auto it = message.find(http::field::authorization); it != message.end())
        task.authorization = std::string(it->value());
      tasks.push_back(std::move(task));
    }
    websocket::stream<TlsStream&> ws(stream);
    ws.control_callback([this, index](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong)
        update(index, [&](DashscopeTask& task) { task.pongs.emplace_back(payload); });
    });
    const auto [accept_error] = co_await ws.async_accept(message, as_tuple(use_awaitable));
    if (accept_error) co_return;
    bool started = false;
    std::string task_id;
    auto send = [&ws](std::string text) -> asio::awaitable<bool> {
      ws.text(true);
      const auto [ec, n] = co_await ws.async_write(asio::buffer(text), as_tuple(use_awaitable));
      co_return !ec;
    };
    for (;;) {
      beast::flat_buffer buffer;
      const auto [ec, n] = co_await ws.async_read(buffer, as_tuple(use_awaitable));
      if (ec) co_return;
      std::string data = beast::buffers_to_string(buffer.data());
      if (ws.got_binary()) {
        update(index, [&](DashscopeTask& task) {
          task.audio += data;
          ++task.audio_frames;
          if (!started) ++task.audio_frames_before_started;
        });
        continue;
      }
      update(index, [&](DashscopeTask& task) { task.text_frames.push_back(data); });
      const Json frame = Json::parse(data, nullptr, false);
      const std::string action = frame.is_discarded() ? "" : frame.value("/header/action"_json_pointer, "");
      task_id = frame.is_discarded() ? task_id : frame.value("/header/task_id"_json_pointer, task_id);
      if (action == "run-task") {
        if (plan.ping) co_await ws.async_ping("before-start", as_tuple(use_awaitable));
        if (!plan.before_started.empty() && !co_await send(plan.before_started)) co_return;
        if (plan.close_before_started) {
          co_await ws.async_close(websocket::close_code::normal, as_tuple(use_awaitable));
          co_return;
        }
        if (!plan.send_started) continue;
        started = true;
        if (!co_await send(event("task-started", task_id))) co_return;
        if (!plan.garbage.empty() && !co_await send(plan.garbage)) co_return;
      } else if (action == "finish-task") {
        if (plan.ping) co_await ws.async_ping("finishing", as_tuple(use_awaitable));
        if (plan.close_on_finish) {
          co_await ws.async_close(websocket::close_code::normal, as_tuple(use_awaitable));
          co_return;
        }
        if (plan.fail) {
          if (!co_await send(event("task-failed", task_id))) co_return;
          continue;
        }
        for (const auto& result : plan.results) {
          Json message = Json::parse(result);
          message["header"]["task_id"] = task_id;
          if (!co_await send(message.dump())) co_return;
        }
        if (plan.finish_after_results && !co_await send(event("task-finished", task_id))) co_return;
      }
    }
  }
};

FakeDashscope::FakeDashscope(TlsIdentity identity) : state_(std::make_shared<State>(identity)) {
  State* state = state_.get();
  state->listener.start(
      [state](TlsStream& stream, HttpRequest message) { return state->serve(stream, std::move(message)); });
}

FakeDashscope::~FakeDashscope() { state_->listener.stop(); }

std::string FakeDashscope::url() const {
  return "wss://127.0.0.1:" + std::to_string(state_->listener.port()) + "/api-ws/v1/inference";
}

void FakeDashscope::set_behaviour(DashscopeBehaviour behaviour) {
  std::lock_guard lock(state_->mutex);
  state_->behaviour = std::move(behaviour);
}

std::vector<DashscopeTask> FakeDashscope::tasks() const {
  std::lock_guard lock(state_->mutex);
  return state_->tasks;
}

std::string FakeDashscope::result(std::string_view text, bool sentence_end) {
  return Json{{"header", {{"event", "result-generated"}}},
              {"payload", {{"output", {{"sentence", {{"text", text}, {"sentence_end", sentence_end}}}}}}}}
      .dump();
}

}  // namespace quorvel::fakes
