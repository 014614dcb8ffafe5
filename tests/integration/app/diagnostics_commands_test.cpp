// The help screen's commands against a real store and the desktop's own tools: the identity and
// capabilities byte for byte, the report on the X11 clipboard, the export into the folder that
// xdg-user-dir names (Downloads, else Documents) and the log folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "native/desktop/desktop.hpp"
#include "native/platform.hpp"
#include "native/qv.h"
#include "src/app/app_context.hpp"
#include "src/app/invoke.hpp"
#include "tests/support/answer_text.hpp"
#include "tests/support/app_fixture.hpp"
// X11 last: its macros clash with names above.
#include "tests/support/x11_session.hpp"

namespace quorvel::testing {
namespace {

// Reads the file in binary, so a comparison sees each byte as it was written. A file that can't be
// opened gives an empty string rather than an exception, and the comparison with the expected
// report then fails.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The report of an idle application that has no bootstrap yet, as the user receives it.
constexpr std::string_view kIdleReport = R"({
  "architecture": "aarch64",
  "bootstrap": {
    "enabled": null,
    "failure": null,
    "features": null,
    "serviceStatus": null
  },
  "errorCode": "MICROPHONE_PERMISSION_DENIED",
  "permissions": {
    "accessibility": false,
    "inputMonitoring": true,
    "microphone": "denied"
  },
  "platform": "macos",
  "privacy": {
    "containsAppIdentity": false,
    "containsAudio": false,
    "containsTranscript": false
  },
  "product": "Quorvel",
  "schemaVersion": 1,
  "stage": "error",
  "version": "1.0.4"
})";

// The opener records what it was asked to show and answers as the test says.
struct Reveals {
  // Copies of the paths in call order. They add up over a whole test, so a test that expects
  // exactly one reveal per command clears them in between.
  std::vector<std::string> paths;
  // What the opener reports back; false plays a desktop that could not show the path. The path is
  // recorded either way.
  bool answer = true;
};

// The context must be the address of a Reveals, as the fixture's opener passes it: the cast has no
// check. The path is copied into the vector, so it may end with the call.
bool reveal(void* context, const char* path) {
  auto* reveals = static_cast<Reveals*>(context);
  reveals->paths.emplace_back(path);
  return reveals->answer;
}
// Reports failure and records nothing, so a command that opened a path instead of revealing it
// would leave the list of paths empty and fail the test.
bool open_nothing(void*, const char*) { return false; }

// Runs the commands on a store-backed application whose HOME is a temporary folder and whose
// opener is a recorder. The session is put into an error state by hand, with the values that the
// expected report shows, so no dictation has to run.
class DiagnosticsCommands : public AppStoreTest {
 protected:
  DiagnosticsCommands() : app(app_parts()) {
    qv_install_opener_service(&opener);
    // The value is copied into a string before HOME is changed, because the pointer from getenv
    // need not survive the setenv below.
    if (const char* value = std::getenv("HOME")) previous_home = value;
    setenv("HOME", home.path().c_str(), 1);
    // Set explicitly because an XDG_CONFIG_HOME inherited from the environment would take
    // precedence over HOME, and xdg-user-dir would read the real user's folders.
    setenv("XDG_CONFIG_HOME", (home.path() / ".config").c_str(), 1);
    std::filesystem::create_directories(home.path() / ".config");
    Snapshot& snapshot = app.session_state.snapshot;
    snapshot.stage = session::kError;
    snapshot.error_code = "MICROPHONE_PERMISSION_DENIED";
    snapshot.input_monitoring = true;
    snapshot.microphone = session::MicrophonePermission::Denied;
    // Text that must stay out of the report: the export is compared with kIdleReport byte for
    // byte, so a single extra field would show.
    snapshot.final_text = "dictated words never leave in a report";
  }
  // The opener service goes first, since it points at members that are destroyed as soon as this
  // body has ended.
  ~DiagnosticsCommands() override {
    qv_install_opener_service(nullptr);
    unsetenv("XDG_CONFIG_HOME");
    if (previous_home) setenv("HOME", previous_home->c_str(), 1);
  }

  // Runs one command with empty arguments and gives its outcome as one line: "ok" and the JSON
  // value, or "error" and the quoted code.
  std::string answer(std::string_view name) {
    return answer_text(commands::Invoker(registry, &app).invoke(name, "{}"));
  }

  // What xdg-user-dir reads: each line sets one folder.
  void user_dirs(const std::string& lines) { std::ofstream(home.path() / ".config" / "user-dirs.dirs") << lines; }

  std::optional<std::string> previous_home;
  Reveals reveals;
  // Holds the address of reveals, so it is declared after it; the two callbacks stand in the order
  // open, then reveal.
  qv_opener_service opener{&reveals, open_nothing, reveal};
  AppContext app;
  const commands::CommandRegistry registry = commands::application_commands();
};

TEST_F(DiagnosticsCommands, IdentityAndCapabilitiesAreFixedObjects) {
  EXPECT_EQ(answer("get_client_capabilities"),
            R"(ok {"platform":"macos","distribution":"direct","globalHotkey":true,"holdToTalk":true,)"
            R"("directInsertion":true,"offlineAsr":true,"contextCapture":false,"voiceAssistant":true,)"
            R"("audioHistory":true,"appleLogin":true,"wechatLogin":true,"wechatNativeBilling":true})");
  // The commit differs from build to build, so it is matched as 40 hex digits; the other fields,
  // and the order of the keys, are fixed.
  const std::regex info(
      R"(ok \{"buildCommit":"[0-9a-f]{40}","gatewayOrigin":"http://127\.0\.0\.1:9","name":"阔维","version":"1\.0\.4"\})");
  EXPECT_TRUE(std::regex_match(answer("get_app_info"), info)) << answer("get_app_info");
}

TEST_F(DiagnosticsCommands, TheExportGoesToDownloadsElseDocumentsAndIsRevealed) {
  const auto downloads = home.path() / "Downloads";
  const auto documents = home.path() / "Dokumente";
  std::filesystem::create_directories(downloads);
  std::filesystem::create_directories(documents);
  // The first case has both folders set. In the second, Downloads is set to the home folder
  // itself, which counts as unset although a Downloads folder exists on disk. In the third its
  // line is absent.
  struct Case {
    std::string lines;
    std::filesystem::path folder;
  } cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", downloads},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", documents},  // home: not set
      {"XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", documents},
  };
  const std::regex name("Quorvel-Diagnostics-[0-9]{8}-[0-9]{6}\\.json");
  for (const auto& c : cases) {
    user_dirs(c.lines);
    // Without this the second case would see two paths, and the check for exactly one reveal would
    // fail.
    reveals.paths.clear();
    const commands::Answer exported = commands::Invoker(registry, &app).invoke("export_diagnostics", "{}");
    // Stops the test on an error, because the value below is only a path when the command
    // succeeded.
    ASSERT_TRUE(exported.ok) << c.lines << json::write(exported.value);
    const std::filesystem::path path = exported.value.get<std::string>();
    EXPECT_EQ(path.parent_path(), c.folder) << c.lines;
    EXPECT_TRUE(std::regex_match(path.filename().string(), name)) << path;
    EXPECT_EQ(read_text(path), kIdleReport);
    EXPECT_EQ(reveals.paths, std::vector<std::string>{path.string()});
  }
}

TEST_F(DiagnosticsCommands, WithoutEitherFolderTheExportAnswersItsCodeAndCreatesNothing) {
  user_dirs("XDG_DOWNLOAD_DIR=\"$HOME\"\n");  // xdg-user-dir answers the home folder for both
  // Counted after user_dirs has written its file, so the only thing that could change the number
  // is the export.
  const auto before = std::distance(std::filesystem::directory_iterator(home.path()), {});
  EXPECT_EQ(answer("export_diagnostics"), R"(error "DIAGNOSTIC_DIRECTORY_UNAVAILABLE")");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.path()), {}), before);
  EXPECT_TRUE(reveals.paths.empty());
}

TEST_F(DiagnosticsCommands, TheExportAnswersItsPathWhenTheRevealFailsAndTheSystemsTextWhenTheWriteFails) {
  const auto downloads = home.path() / "Downloads";
  std::filesystem::create_directories(downloads);
  user_dirs("XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  // The file is already written when the reveal fails, so the command still succeeds and answers
  // the path; only the display is lost.
  reveals.answer = false;
  const commands::Answer exported = commands::Invoker(registry, &app).invoke("export_diagnostics", "{}");
  ASSERT_TRUE(exported.ok) << json::write(exported.value);
  EXPECT_TRUE(std::filesystem::exists(exported.value.get<std::string>()));

  user_dirs("XDG_DOWNLOAD_DIR=\"$HOME/Missing\"\n");  // named, but not there: it is not created
  EXPECT_EQ(answer("export_diagnostics"), R"(error "No such file or directory")") << "the system's own text";
  EXPECT_FALSE(std::filesystem::exists(home.path() / "Missing"));
}

TEST_F(DiagnosticsCommands, TheLogFolderIsCreatedPrivateAndRevealed) {
  const auto logs = app.dirs.logs;
  // The folder must be absent at first, or the mode checked below would be that of an older folder
  // and not the one the command gives.
  ASSERT_FALSE(std::filesystem::exists(logs));
  EXPECT_EQ(answer("open_logs_directory"), "ok null");
  struct stat info {};
  ASSERT_EQ(::stat(logs.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permissions: access
  // for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(reveals.paths, std::vector<std::string>{logs.string()});

  reveals.answer = false;
  EXPECT_EQ(answer("open_logs_directory"), R"(error "LOG_DIRECTORY_OPEN_FAILED")");
  // A plain file now takes the folder's path, so it can't be created as a directory. The opener
  // still answers false, yet the code is a different one: the folder is checked before the reveal
  // is tried.
  std::filesystem::remove_all(logs);
  std::ofstream(logs) << "a file where the folder belongs";
  EXPECT_EQ(answer("open_logs_directory"), R"(error "DIAGNOSTIC_DIRECTORY_UNAVAILABLE")");
}

TEST(DiagnosticsClipboard, TheReportIsServedOnTheX11ClipboardByALiveOwner) {
  X11Session session;
  const auto platform = native::Platform::open(native::PlatformOptions::from_environment());
  ASSERT_TRUE(platform->desktop()) << "the X11 desktop on " << session.display();
  // The platform installed before is kept and put back at the end, so later tests in this process
  // don't run on this X11 session.
  auto previous = native::install_platform(platform);
  // Borrows app_parts from the fixture outside a TEST_F: the using line makes the protected member
  // reachable, and the empty TestBody is needed because a gtest class without one is abstract.
  struct App : AppStoreTest {
    using AppStoreTest::app_parts;
    void TestBody() override {}
  } fixture;
  AppContext app(fixture.app_parts());
  Snapshot& snapshot = app.session_state.snapshot;
  snapshot.stage = session::kError;
  snapshot.error_code = "MICROPHONE_PERMISSION_DENIED";
  snapshot.input_monitoring = true;
  snapshot.microphone = session::MicrophonePermission::Denied;
  const commands::CommandRegistry registry = commands::application_commands();
  EXPECT_EQ(answer_text(commands::Invoker(registry, &app).invoke("copy_diagnostics", "{}")), "ok null");

  const auto out = std::filesystem::path(session.runtime_dir()) / "xclip.out";
  // On X11 the clipboard's content stays with its owner, which hands it over on request. xclip
  // asks from a process of its own, so text arrives only if the application still owns the
  // selection and answers.
  session.run({"sh", "-c", "xclip -selection clipboard -o > '" + out.string() + "' 2>/dev/null"});
  EXPECT_EQ(read_text(out), kIdleReport);
  native::install_platform(std::move(previous));
}

}  // namespace
}  // namespace quorvel::testing
