// The DashScope realtime stand-in, compiled apart from the OpenAI-compatible one: it alone
// instantiates Beast's WebSocket over TLS.
#include <mutex>

#include <boost/beast/websocket/ssl.hpp>

#include "tests/fakes/fake_providers.hpp"
#include "tests/fakes/tls_listener.hpp"

namespace quorvel::fakes {

// ---- DashScope realtime ------------------------------------------------------------------------

struct FakeDashscope::State {
  explicit State(const TlsIdentity& identity) : listener(identity) {}
  Listener listener;
  mutable std::mutex mutex;
  DashscopeBehaviour behaviour;
  std::vector<DashscopeTask> tasks;

  // Runs a change on one task's record under the lock. The record is looked up by index on each
  // call because another connection's push_back can move the vector's elements. The mutex is not
  // recursive, so the change must not lock it again.
  template <class F>
  void update(std::size_t index, F&& change) {
    std::lock_guard lock(mutex);
    change(tasks[index]);
  }

  static std::string event(std::string_view name, const std::string& task_id) {
    return Json{{"header", {{"event", name}, {"task_id", task_id}}}, {"payload", Json::object()}}.dump();
  }

  // Plays one connection as one task, from the WebSocket upgrade until the peer goes or the plan
  // closes it. The plan is copied at the start, so a later set_behaviour affects only later
  // connections. The record is added before the handshake, so a failed upgrade still leaves a task
  // with its authorization.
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
    // Beast runs this callback while a read is in progress, so a pong is recorded only once the
    // loop below is back in async_read.
    ws.control_callback([this, index](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong)
        update(index, [&](DashscopeTask& task) { task.pongs.emplace_back(payload); });
    });
    // The listener has already read the upgrade request, so the handshake is given that message
    // instead of reading one from the stream.
    const auto [accept_error] = co_await ws.async_accept(message, as_tuple(use_awaitable));
    if (accept_error) co_return;
    bool started = false;
    std::string task_id;
    // The text is taken by value so that it lives in the coroutine frame until the write
    // completes. False means that the write failed and the caller ends the connection.
    auto send = [&ws](std::string text) -> asio::awaitable<bool> {
      ws.text(true);
      const auto [ec, n] = co_await ws.async_write(asio::buffer(text), as_tuple(use_awaitable));
      co_return !ec;
    };
    for (;;) {
      // A fresh buffer for each pass holds exactly one whole message, since async_read joins the
      // fragments of a message.
      beast::flat_buffer buffer;
      const auto [ec, n] = co_await ws.async_read(buffer, as_tuple(use_awaitable));
      if (ec) co_return;
      std::string data = beast::buffers_to_string(buffer.data());
      if (ws.got_binary()) {
        // Without a "task-started" the flag stays false, so with send_started off three audio
        // frames give audio_frames 3 and audio_frames_before_started 3.
        update(index, [&](DashscopeTask& task) {
          task.audio += data;
          ++task.audio_frames;
          if (!started) ++task.audio_frames_before_started;
        });
        continue;
      }
      update(index, [&](DashscopeTask& task) { task.text_frames.push_back(data); });
      // The non-throwing parse yields a discarded value for text that is not JSON. Such a frame is
      // still recorded, but its empty action matches no branch and it gets no answer.
      const Json frame = Json::parse(data, nullptr, false);
      const std::string action = frame.is_discarded() ? "" : frame.value("/header/action"_json_pointer, "");
      // A frame without a task id keeps the last one seen, so later events still carry the id of
      // the running task.
      task_id = frame.is_discarded() ? task_id : frame.value("/header/task_id"_json_pointer, task_id);
      if (action == "run-task") {
        if (plan.ping) co_await ws.async_ping("before-start", as_tuple(use_awaitable));
        if (!plan.before_started.empty() && !co_await send(plan.before_started)) co_return;
        if (plan.close_before_started) {
          co_await ws.async_close(websocket::close_code::normal, as_tuple(use_awaitable));
          co_return;
        }
        // Goes back to reading rather than returning, so audio sent during the silence is still
        // recorded.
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
        // The failure replaces both the results and "task-finished"; the connection stays open and
        // is read until the client ends it.
        if (plan.fail) {
          if (!co_await send(event("task-failed", task_id))) co_return;
          continue;
        }
        for (const auto& result : plan.results) {
          // The scripted texts must be valid JSON, because this parse throws. The id is filled in
          // here since result() cannot know which task it will be sent to.
          Json message = Json::parse(result);
          message["header"]["task_id"] = task_id;
          if (!co_await send(message.dump())) co_return;
        }
        if (plan.finish_after_results && !co_await send(event("task-finished", task_id))) co_return;
      }
    }
  }
};

// The handler holds a bare pointer to the state, so the destructor stops the listener before
// state_ is released.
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

// Returns a copy made under the lock, so the caller can inspect it while connections go on
// recording.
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
