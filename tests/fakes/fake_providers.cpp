/*
 * Answers HTTPS requests the way an OpenAI-compatible provider does and takes multipart uploads
 * apart for its checks. For each request the listener's handler records it and picks a reply in
 * reply_for, under the one mutex that also guards the key, the transcript and the scripts, then
 * leaves the sending to write_reply. A scripted reply is used before the built-in answers are
 * considered. The form parser also serves transcribe_reply, which judges the upload of a different
 * endpoint without touching this state.
 */
#include "tests/fakes/fake_providers.hpp"

#include <deque>
#include <mutex>

#include <boost/asio/steady_timer.hpp>

#include "tests/fakes/tls_listener.hpp"

namespace quorvel::fakes {
namespace {

using TlsStream = ssl::stream<beast::tcp_stream>;

// Carries out a reply after its delay, which applies to whichever action follows. Reset and Stall
// return early, so they skip the TLS shutdown at the end. The reply is held by reference across
// suspensions and must outlive the coroutine; the caller keeps it in its own frame.
asio::awaitable<void> write_reply(TlsStream& stream, const Reply& reply, unsigned version) {
  if (reply.delay.count() > 0) {
    asio::steady_timer timer(stream.get_executor(), reply.delay);
    co_await timer.async_wait(as_tuple(use_awaitable));
  }
  // The reset acts on the TCP socket itself, underneath the TLS and Beast layers.
  auto& socket = beast::get_lowest_layer(stream).socket();
  switch (reply.action) {
    case Reply::Action::Reset: reset_connection(socket); co_return;
    // The wait ends after an hour or when it is cancelled; as_tuple hands back the cancellation as
    // a value instead of throwing.
    case Reply::Action::Stall: {
      asio::steady_timer timer(stream.get_executor(), std::chrono::hours(1));
      co_await timer.async_wait(as_tuple(use_awaitable));
      co_return;
    }
    // Only the body is sent here; status, content type and headers are ignored, so the script must
    // supply any status line itself.
    case Reply::Action::Raw:
      co_await asio::async_write(stream, asio::buffer(reply.body), as_tuple(use_awaitable));
      break;
    case Reply::Action::Respond: {
      // The response needs a name because async_write refers to it until the write has completed.
      HttpResponse response = response_of(reply, version);
      co_await http::async_write(stream, response, as_tuple(use_awaitable));
      break;
    }
  }
  // Sends the TLS close notification, which lets the client tell a finished answer from a cut
  // connection. Its result is dropped, as the peer may already be gone.
  co_await stream.async_shutdown(as_tuple(use_awaitable));
}

Reply error_json(unsigned status, std::string_view code) {
  return Reply::json(status, Json{{"error", {{"code", code}, {"message", code}}}}.dump());
}

// Returns the quoted value after name=", or an empty string when there is none. In form-data;
// name="file" the match is at 11, the value starts at 11 + 4 + 2 = 17 and the closing quote is at
// 21, which gives four characters.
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
  // The boundary may be given in quotes, which are not part of the delimiter in the body.
  if (boundary.size() >= 2 && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  const std::string delimiter = "--" + boundary;
  const std::string& body = request.body;
  // At the top of each pass the position is at the first dash of a delimiter. A delimiter followed
  // by two more dashes ends the form. A part whose headers or closing delimiter are missing also
  // ends the loop, and the parts before it are kept.
  std::size_t at = body.find(delimiter);
  while (at != std::string::npos) {
    at += delimiter.size();
    if (body.compare(at, 2, "--") == 0) break;
    at += 2;  // CRLF
    const auto head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string::npos) break;
    const std::string head = body.substr(at, head_end - at);
    // The line break before a delimiter belongs to the delimiter, so it is searched for together
    // with it and stays out of the data. Audio bytes that themselves end in a line break are thus
    // kept exactly. An empty part matches at once and gets empty data.
    const auto next = body.find("\r\n" + delimiter, head_end + 4);
    if (next == std::string::npos) break;
    FormPart part;
    part.name = header_parameter(head, "name");
    // The optional keeps a part without a filename apart from one with an empty filename.
    if (head.find("filename=\"") != std::string::npos) part.filename = header_parameter(head, "filename");
    for (std::size_t line = 0; line < head.size();) {
      // On the last line find returns npos, which min turns into the end of the headers; the step
      // of two then ends the loop.
      const auto end = std::min(head.find("\r\n", line), head.size());
      std::string text = head.substr(line, end - line);
      std::string lower = text;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.starts_with("content-type:")) {
        // The name is matched in lower case, but the value is cut from the original text and keeps
        // its case. 13 is the length of "content-type:".
        part.content_type = text.substr(13);
        while (!part.content_type.empty() && part.content_type.front() == ' ') part.content_type.erase(0, 1);
      }
      line = end + 2;
    }
    part.data = body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(std::move(part));
    // Skips only the line break, so the next pass starts on the delimiter just found.
    at = next + 2;
  }
  return parts;
}

// The first part of that name wins. The pointer leads into the caller's vector and is valid only
// while that vector lives unchanged.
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
  // The order matters: the null checks guard the dereferences, and accept comes before parse so
  // that malformed terms give a 400 rather than an exception.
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

  // Records the request before choosing, so refused and scripted requests show up in requests()
  // too. A script also bypasses the key check, whatever route was asked for.
  Reply reply_for(const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    recorded.push_back(request);
    if (!scripts.empty()) {
      Reply reply = std::move(scripts.front());
      scripts.pop_front();
      return reply;
    }
    // A request without a bearer token compares as an empty optional, which differs from every
    // key, even an empty one.
    if (bearer_of(request) != key) return error_json(401, "invalid_api_key");
    if (request.method == "POST" && request.path.ends_with("/audio/transcriptions")) {
      if (!find_part(form_parts(request), "file")) return error_json(400, "invalid_request");
      return Reply::json(200, Json{{"text", transcript}}.dump());
    }
    if (request.method == "POST" && request.path.ends_with("/chat/completions")) {
      if (!Json::accept(request.body)) return error_json(400, "invalid_request");
      const Json choice{
          {"index", 0}, {"finish_reason", "stop"}, {"message", {{"role", "assistant"}, {"content", transcript}}}};
      // The explicit array call keeps the single choice inside a list, as chat clients expect.
      return Reply::json(200, Json{{"choices", Json::array({choice})}}.dump());
    }
    return error_json(404, "not_found");
  }
};

FakeOpenAiProvider::FakeOpenAiProvider(TlsIdentity identity) : state_(std::make_shared<State>(identity)) {
  State* state = state_.get();
  // The lock is released when reply_for returns, so a delayed or stalled reply does not block
  // other requests or the setters.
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

// Appends copies to one queue shared by all routes: script(a, 2) followed by script(b) answers a,
// a, b and then the built-in replies. A count of zero or less adds nothing.
void FakeOpenAiProvider::script(Reply reply, int times) {
  std::lock_guard lock(state_->mutex);
  for (int i = 0; i < times; ++i) state_->scripts.push_back(reply);
}

std::vector<RecordedRequest> FakeOpenAiProvider::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->recorded;
}

}  // namespace quorvel::fakes
