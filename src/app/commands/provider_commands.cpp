/*
 * Stores a provider together with its key, and times a check of a stored one. Saving has to change
 * two places, the keychain and the settings, so everything that can be refused beforehand is
 * checked first, then the key is written, then the settings; a failure of that last step undoes
 * the key. Testing takes no settings mutex and works on copies of the document, the provider and
 * the client.
 */
#include "src/app/commands/provider_commands.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.hpp"
#include "base/text.hpp"
#include "src/app/app_context.hpp"
#include "src/app/commands/settings_commands.hpp"
#include "src/runtime/blocking_pool.hpp"
#include "src/runtime/clock.hpp"
#include "src/settings/selection.hpp"
#include "src/settings/store.hpp"
#include "src/settings/validation.hpp"

namespace quorvel::provider_commands {
namespace {

namespace asio = boost::asio;
using settings::DictationSettings;
using settings::Provider;
using settings::ProviderKind;

constexpr std::string_view kKindInvalid = "PROVIDER_KIND_INVALID";

std::optional<ProviderKind> kind_of(std::string_view kind) {
  if (kind == "speech") return ProviderKind::Speech;
  if (kind == "text") return ProviderKind::Text;
  return std::nullopt;
}

std::vector<Provider>& list_of(DictationSettings& document, ProviderKind kind) {
  return kind == ProviderKind::Speech ? document.speech_providers : document.text_providers;
}

// Accepts up to 4096 bytes, so 4097 are refused, and no line feed, carriage return or NUL. The
// explicit length 3 keeps the NUL in the searched set; a view made from the bare literal would end
// before it. An empty key passes here, so callers deal with blank ones themselves.
bool key_usable(std::string_view key) {
  return key.size() <= kMaxKeyBytes && key.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos;
}

// The span only borrows the text, which has to outlive its use.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The key stored before the save, or nothing when the item was confirmed absent; a failed read
// ends the command with the read's code before anything is written, so that a restore after a
// failed save always knows what the item held.
struct StoredKey {
  std::optional<std::string> key;
  StoredKey(const AppContext& app, ProviderKind kind, std::string_view id) : key(app.providers.keys().key(kind, id)) {}
  // With copying barred, one object holds the key and its destructor clears that buffer, also when
  // an exception unwinds the save.
  StoredKey(const StoredKey&) = delete;
  StoredKey& operator=(const StoredKey&) = delete;
  ~StoredKey() {
    if (key) wipe_secret(key->data(), key->size());
  }
};

json::Ordered save_custom_provider(const commands::Call& call) {
  const auto kind_text = call.arg<std::string>("kind");
  auto provider = call.arg<Provider>("provider");
  auto given = call.optional_arg<std::string>("apiKey");
  // Declared after the optional it refers to, so it is destroyed first and the text still exists
  // when it is wiped. This covers each return and throw that follows.
  struct Wipe {
    std::optional<std::string>& text;
    ~Wipe() {
      if (text) wipe_secret(text->data(), text->size());
    }
  } wipe_given{given};

  const auto kind = kind_of(kind_text);
  if (!kind) throw Failure(std::string(kKindInvalid));
  const bool chat = provider.protocol == settings::protocol::kOpenAiChat;
  // Text providers must use the chat protocol and speech providers must not. Text with chat
  // compares true with true and passes; speech with chat compares false with true and is refused.
  if ((*kind == ProviderKind::Text) != chat) throw Failure(std::string(settings::kProviderProtocolInvalid));
  if (const auto code = provider.validate()) throw Failure(std::string(*code));

  AppContext& app = call.app();
  // settings_commands::save requires this mutex from its caller and does not take it itself.
  MutexLock guard(app.settings_mutex);
  const DictationSettings current = settings::dictation_settings(app.store);
  const std::string item = settings::provider_key_item(*kind, provider.id);
  const StoredKey stored(app, *kind, provider.id);

  // A given key is kept exactly as typed; a blank one means "keep the stored key".
  const std::string* key = nullptr;
  // The pointer refers into the given or the stored key, both of which live until the function
  // returns, so no further copy of the key arises here.
  if (given && !text::is_blank(*given)) key = &*given;
  else if (stored.key) key = &*stored.key;
  else throw Failure("PROVIDER_KEY_REQUIRED");
  if (!key_usable(*key)) throw Failure("PROVIDER_KEY_INVALID");

  DictationSettings next = current;
  // Set here whatever the page sent, since a usable key is known to exist by now.
  provider.has_api_key = true;
  auto& list = list_of(next, *kind);
  // Erasing before appending keeps the id unique and moves the saved provider to the end: saving a
  // into a, b, c gives b, c, a.
  std::erase_if(list, [&](const Provider& entry) { return entry.id == provider.id; });
  list.push_back(provider);
  (*kind == ProviderKind::Speech ? next.asr_model : next.text_model) = settings::custom_model(provider.id);
  // save validates again, but checking here refuses a bad document before the keychain item has
  // been touched.
  if (const auto code = settings::validate(next)) throw Failure(std::string(*code));

  if (!app.credentials->write(item, bytes_of(*key), platform::Interaction::Allowed))
    throw Failure("KEYCHAIN_SAVE_FAILED");
  // A successful save returns from inside the try, so everything after it runs only when the save
  // failed. The exception is kept so that the caller still gets the original error once the key is
  // back.
  std::exception_ptr save_failure;
  try {
    return json::encode(settings_commands::save(app, next));
  } catch (const std::exception&) { save_failure = std::current_exception(); }
  // Put the item back as it was: the previous key, or no item when it was confirmed absent.
  const bool restored = stored.key ? app.credentials->write(item, bytes_of(*stored.key), platform::Interaction::Allowed)
                                   : app.credentials->remove(item);
  // When the item cannot be put back, this code replaces the save's error, because the keychain
  // and the settings may then disagree.
  if (!restored) throw Failure("KEYCHAIN_ROLLBACK_FAILED");
  std::rethrow_exception(save_failure);
}

// The strings are taken by value so that the coroutine's frame owns them across its suspensions.
asio::awaitable<std::uint64_t> run_test(AppContext& app, std::string kind_text, std::string id) {
  const DictationSettings document =
      co_await runtime::spawn_blocking([&app] { return settings::dictation_settings(app.store); });
  const auto kind = kind_of(kind_text);
  if (!kind) throw Failure(std::string(kKindInvalid));
  // list_of takes a mutable document, so the constant one is copied first.
  DictationSettings copy = document;
  const auto& list = list_of(copy, *kind);
  const auto found = std::find_if(list.begin(), list.end(), [&](const Provider& entry) { return entry.id == id; });
  if (found == list.end()) throw Failure(std::string(settings::kProviderNotFound));
  const Provider provider = *found;
  const runtime::Clock& clock = runtime::Clock::system();
  // The clock starts before the key is read, so the answer covers that read as well as the
  // request.
  const auto started = clock.now();

  // The key is read on the blocking pool (the keychain may prompt) and handed to the request in a
  // copy of the client, so the request itself never touches the keychain.
  const std::string item = settings::provider_key_item(*kind, provider.id);
  const providers::ProviderKeys& stored = app.providers.keys();
  // The lambda may refer to locals of this coroutine because the frame stays alive while it awaits
  // the result. A missing key is no error here: the snapshot simply stays empty.
  auto keys = co_await runtime::spawn_blocking([&stored, &item, kind = *kind, &provider] {
    auto found_keys = std::make_shared<providers::KeySnapshot>();
    if (auto key = stored.key(kind, provider.id)) found_keys->emplace(item, std::move(*key));
    return found_keys;
  });
  // The snapshot replaces the source of the key, while the noninteractive setting is carried over
  // from the app's own keys.
  const providers::ProviderClient client =
      app.providers.with_keys(stored.with_snapshot(std::move(keys), stored.noninteractive()));
  co_await client.check(*kind, provider);
  // The cast drops the fraction, so 1999.9 ms is answered as 1999.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started);
  co_return static_cast<std::uint64_t>(elapsed.count());
}

asio::awaitable<json::Ordered> test_custom_provider(const commands::Call& call) {
  auto kind_text = call.arg<std::string>("kind");
  auto id = call.arg<std::string>("id");
  co_return json::Ordered(co_await run_test(call.app(), std::move(kind_text), std::move(id)));
}

}  // namespace

void register_provider_commands(commands::CommandRegistry& registry) {
  registry.add_sync("save_custom_provider", save_custom_provider);
  registry.add_async("test_custom_provider", test_custom_provider);
}

}  // namespace quorvel::provider_commands
