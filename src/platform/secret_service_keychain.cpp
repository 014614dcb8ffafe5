// The keychain on the Secret Service (libsecret): one item per name, found by the attributes
// "service" (the fixed keychain service) and "account" (the item name). Non-interactive access
// never unlocks: a locked item, or a locked default collection for a missing item, answers
// kInteractionNotAllowed. Stateless apart from libsecret's shared service proxy; thread-safe.
#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "src/platform/keychain.hpp"

namespace quorvel::platform {
namespace {

namespace status = keychain_status;

// Built once, on the first call; C++ makes that initialization thread-safe. With
// SECRET_SCHEMA_NONE the schema name takes part in matching, so items stored under one name are
// not found under another: changing the name or the attribute names cuts the program off from
// everything already stored.
const SecretSchema& schema() {
  static const SecretSchema kSchema = [] {
    // The zeroed rest of the attribute array matters: libsecret stops at the first entry without a
    // name.
    SecretSchema s{};
    s.name = "com.halvenmoor.Quorvel.GenericPassword";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return kSchema;
}

// One deleter for all the owned types below, with the overload picked by pointer type. The list
// overload also drops the reference held on each element, so a pointer taken out of a list is
// valid only as long as the list's owner. unique_ptr skips the call for null.
struct GlibRelease {
  void operator()(GError* e) const { g_error_free(e); }
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
  void operator()(SecretValue* v) const { secret_value_unref(v); }
  void operator()(SecretService* s) const { g_object_unref(s); }
  void operator()(SecretCollection* c) const { g_object_unref(c); }
};
template <class T>
using Owned = std::unique_ptr<T, GlibRelease>;

using Error = Owned<GError>;
using Attributes = Owned<GHashTable>;
using Items = Owned<GList>;
using SecretData = Owned<SecretValue>;
using Service = Owned<SecretService>;
using Collection = Owned<SecretCollection>;

// Turns a failed call into a status. A failure that left no error still answers kNotAvailable, so
// it can't pass for success. The domain is compared before the code because codes are unique only
// within their domain.
KeychainStatus from_error(const GError* error) {
  if (!error) return status::kNotAvailable;
  if (error->domain == SECRET_ERROR) {
    if (error->code == SECRET_ERROR_IS_LOCKED) return status::kInteractionNotAllowed;
    if (error->code == SECRET_ERROR_NO_SUCH_OBJECT) return status::kItemNotFound;
  }
  if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED) return status::kUserCancelled;
  return status::kNotAvailable;
}

// The table owns copies of its keys and values and frees them with g_free, so `name` need not
// outlive the call. g_strndup is needed because a string_view carries no terminating zero.
Attributes attributes(std::string_view name) {
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(table, g_strdup("service"), g_strndup(kKeychainService.data(), kKeychainService.size()));
  g_hash_table_insert(table, g_strdup("account"), g_strndup(name.data(), name.size()));
  return Attributes(table);
}

// Callers test `service`; when it is null, `status` says why.
struct Connected {
  Service service;
  KeychainStatus status = status::kSuccess;
};

Connected connect() {
  GError* raw = nullptr;
  Connected out;
  out.service.reset(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw));
  // Takes ownership only after the call, which is what fills `raw`. The same order is kept around
  // each libsecret call here.
  Error error(raw);
  if (!out.service) out.status = from_error(error.get());
  return out;
}

// `item` is borrowed from `items` and stays valid when the struct is moved, since the list node
// itself does not move. It is null whenever `status` is not kSuccess.
struct Found {
  Items items;  // owns the item
  SecretItem* item = nullptr;
  KeychainStatus status = status::kSuccess;
};

// SECRET_SEARCH_NONE asks for a single match and neither unlocks it nor loads its secret, so a
// locked item is found too. Callers therefore go through ensure_unlocked() before they touch the
// secret.
Found find(SecretService* service, std::string_view name) {
  GError* raw = nullptr;
  const auto attrs = attributes(name);
  Found out;
  out.items.reset(secret_service_search_sync(service, &schema(), attrs.get(), SECRET_SEARCH_NONE, nullptr, &raw));
  Error error(raw);
  // The error goes first: an empty result is a null list as well, and only without an error does
  // it mean that the item is missing.
  if (error) out.status = from_error(error.get());
  else if (!out.items) out.status = status::kItemNotFound;
  else out.item = static_cast<SecretItem*>(out.items.get()->data);
  return out;
}

// Where a missing item would be added: the default collection must exist and be unlocked.
KeychainStatus default_collection_status(SecretService* service, Interaction mode) {
  GError* raw = nullptr;
  Collection collection(
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
  Error error(raw);
  if (error) return from_error(error.get());
  // An alias that points to no collection comes back null without an error.
  if (!collection) return status::kNoSuchKeychain;
  // With interaction allowed, a locked collection passes as kSuccess here; dealing with the lock
  // is left to the store call that follows.
  if (mode == Interaction::NotAllowed && secret_collection_get_locked(collection.get()))
    return status::kInteractionNotAllowed;
  return status::kSuccess;
}

// Unlocks a locked item when interaction is allowed (the service may prompt).
KeychainStatus ensure_unlocked(SecretService* service, SecretItem* item, Interaction mode) {
  if (!secret_item_get_locked(item)) return status::kSuccess;
  if (mode == Interaction::NotAllowed) return status::kInteractionNotAllowed;
  // A one-node list on the stack is enough, as the call only reads it. It must not be given to
  // Items, which would try to free it.
  GList single{item, nullptr, nullptr};
  GList* unlocked_raw = nullptr;
  GError* raw = nullptr;
  const gint unlocked = secret_service_unlock_sync(service, &single, nullptr, &unlocked_raw, &raw);
  Items unlocked_items(unlocked_raw);
  Error error(raw);
  if (error) return from_error(error.get());
  // Nothing unlocked and no error means that the prompt was dismissed.
  return unlocked > 0 ? status::kSuccess : status::kUserCancelled;
}

// set() and get() share one path: connect(), find(), ensure_unlocked(), then the secret itself.
// remove() works by attributes alone and needs no item.
class SecretServiceKeychain final : public Keychain {
 public:
  KeychainStatus set(std::string_view name, std::span<const std::uint8_t> data, Interaction mode) override {
    auto connected = connect();
    if (!connected.service) return connected.status;
    SecretService* service = connected.service.get();
    // The explicit length keeps zero bytes inside the data; the value holds its own copy, so
    // `data` is not needed afterwards.
    SecretData value(secret_value_new(reinterpret_cast<const gchar*>(data.data()), static_cast<gssize>(data.size()),
                                      "application/octet-stream"));
    auto found = find(service, name);
    GError* raw = nullptr;
    if (found.item) {
      if (auto unlocked = ensure_unlocked(service, found.item, mode); unlocked != status::kSuccess) return unlocked;
      // An existing item gets only a new secret; its label, attributes and collection stay as they
      // are.
      const gboolean ok = secret_item_set_secret_sync(found.item, value.get(), nullptr, &raw);
      Error error(raw);
      return ok ? status::kSuccess : from_error(error.get());
    }
    // Only a definite "not found" may go on to create an item. After any other failure an item may
    // well exist.
    if (found.status != status::kItemNotFound) return found.status;
    // Checked before storing, so that in non-interactive mode a locked collection is answered here
    // and the store call is not reached.
    if (auto target = default_collection_status(service, mode); target != status::kSuccess) return target;
    const auto attrs = attributes(name);
    // The label is for people browsing their keyring; lookups go by the attributes.
    const std::string label = std::string(kKeychainService) + ": " + std::string(name);
    const gboolean ok = secret_service_store_sync(service, &schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                                  label.c_str(), value.get(), nullptr, &raw);
    Error error(raw);
    return ok ? status::kSuccess : from_error(error.get());
  }

  KeychainRead get(std::string_view name, Interaction mode) override {
    auto connected = connect();
    if (!connected.service) return {connected.status, std::nullopt};
    SecretService* service = connected.service.get();
    auto found = find(service, name);
    if (!found.item) {
      // Without this check a non-interactive caller would hear "not found" while the default
      // collection is locked or does not exist. When interaction is allowed, a missing item is
      // reported as such at once.
      if (found.status == status::kItemNotFound && mode == Interaction::NotAllowed) {
        const auto keychain = default_collection_status(service, mode);
        if (keychain != status::kSuccess) return {keychain, std::nullopt};
      }
      return {found.status, std::nullopt};
    }
    if (auto unlocked = ensure_unlocked(service, found.item, mode); unlocked != status::kSuccess)
      return {unlocked, std::nullopt};
    GError* raw = nullptr;
    // The search did not load the secret, so it has to be fetched before secret_item_get_secret()
    // can return it.
    const gboolean loaded = secret_item_load_secret_sync(found.item, nullptr, &raw);
    Error error(raw);
    if (!loaded) return {from_error(error.get()), std::nullopt};
    SecretData value(secret_item_get_secret(found.item));
    if (!value) return {status::kNotAvailable, std::nullopt};
    gsize length = 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(secret_value_get(value.get(), &length));
    // Copies the bytes while `value` still owns them. A stored empty secret gives kSuccess with an
    // empty vector, which differs from the nullopt of the failures.
    return {status::kSuccess, std::vector<std::uint8_t>(bytes, bytes + length)};
  }

  KeychainStatus remove(std::string_view name) override {
    auto connected = connect();
    if (!connected.service) return connected.status;
    const auto attrs = attributes(name);
    GError* raw = nullptr;
    // Clears unlocked items that match the attributes. False without an error means that nothing
    // was removed, hence the error check before the result is read.
    const gboolean removed = secret_service_clear_sync(connected.service.get(), &schema(), attrs.get(), nullptr, &raw);
    Error error(raw);
    if (error) return from_error(error.get());
    return removed ? status::kSuccess : status::kItemNotFound;
  }
};

}  // namespace

// Does not contact the service; a service that can't be reached shows up in the status of the
// first operation.
std::unique_ptr<Keychain> make_secret_service_keychain() { return std::make_unique<SecretServiceKeychain>(); }

}  // namespace quorvel::platform
