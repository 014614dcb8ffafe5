/*
 * Hands web addresses and file paths to the installed opener service, after checking them at the C
 * entry points. The service is a copied table of callbacks with a context; until one is installed,
 * or after a null one, the desktop opener serves. Calls hold the lock shared for as long as the
 * callback runs, so an installation can wait several seconds for a slow opener, and a callback
 * that installed a service itself would block on its own lock.
 */
#include "native/services/opener.hpp"

#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/mutex.hpp"
#include "native/qv.h"

extern char** environ;

namespace quorvel::native {
namespace {

constexpr int kFileManagerTimeoutMs = 3000;
constexpr int kOpenerAnswerMs = 5000;

bool desktop_open_url(void*, const char* url) { return start_detached("xdg-open", url); }

bool show_in_file_manager(const char* path) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  gchar* uri = g_filename_to_uri(path, nullptr, nullptr);
  bool shown = false;
  if (uri != nullptr) {
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", uri);
    // The builder is consumed by g_variant_new, and the floating tuple by the call, so neither is
    // released here. Without auto-start, a session where no file manager owns the name gives an
    // error instead of a reply, and the caller falls back.
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                    "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""),
                                    nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kFileManagerTimeoutMs, nullptr, &error);
    shown = reply != nullptr;
    if (reply != nullptr) g_variant_unref(reply);
    g_clear_error(&error);
    g_free(uri);
  }
  g_object_unref(bus);
  return shown;
}

bool desktop_reveal_path(void*, const char* path) {
  if (show_in_file_manager(path)) return true;
  std::error_code ec;
  const std::filesystem::path p(path);
  // With the error_code overload, a path that cannot be examined counts as no directory instead of
  // throwing, so its parent is opened: /home/a/x.txt gives /home/a, while the folder /home/a is
  // opened as it is.
  const auto folder = std::filesystem::is_directory(p, ec) ? p : p.parent_path();
  return start_detached("xdg-open", folder.string());
}

const qv_opener_service kDesktopOpener{nullptr, desktop_open_url, desktop_reveal_path};

// Held shared by every call and exclusively by an installation, so that an installation returns only
// when no call uses the previous service any more.
SharedMutex calls;
qv_opener_service current QV_GUARDED_BY(calls) = kDesktopOpener;

}  // namespace

bool openable_https_url(std::string_view address) {
  constexpr std::string_view kPrefix = "https://";
  if (address.substr(0, kPrefix.size()) != kPrefix) return false;
  for (const unsigned char c : address)
    if (c <= 0x20 || c == 0x7F) return false;
  const auto rest = address.substr(kPrefix.size());
  const auto host = rest.substr(0, rest.find_first_of("/?#"));
  const auto at = host.rfind('@');
  // For `u@:80/x` after the prefix, host is `u@:80` and bare is `:80`, which is refused because a
  // port alone names no host.
  const auto bare = at == std::string_view::npos ? host : host.substr(at + 1);
  return !bare.empty() && bare.front() != ':';
}

bool start_detached(const std::string& program, const std::string& argument) {
  std::string arg0 = program;
  std::string arg1 = argument;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  // An opener that hands the request over ends at once and says whether it could; one that keeps
  // running counts as asked, and is reaped in the background.
  for (int waited_ms = 0; waited_ms < kOpenerAnswerMs; waited_ms += 10) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (done < 0 && errno != EINTR) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The child must still be waited for, or it would stay a zombie until this process ends; pid is
  // captured by value because the thread outlives this call.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  }).detach();
  return true;
}

}  // namespace quorvel::native

extern "C" void qv_install_opener_service(const qv_opener_service* service) {
  quorvel::WriterLock lock(quorvel::native::calls);
  quorvel::native::current = service ? *service : quorvel::native::kDesktopOpener;
}

extern "C" bool qv_open_url(const char* address) {
  if (address == nullptr || !quorvel::native::openable_https_url(address)) return false;
  quorvel::ReaderLock lock(quorvel::native::calls);
  const auto& s = quorvel::native::current;
  return s.open_url != nullptr && s.open_url(s.context, address);
}

extern "C" bool qv_reveal_path(const char* path) {
  if (path == nullptr || path[0] != '/') return false;
  quorvel::ReaderLock lock(quorvel::native::calls);
  const auto& s = quorvel::native::current;
  return s.reveal_path != nullptr && s.reveal_path(s.context, path);
}
