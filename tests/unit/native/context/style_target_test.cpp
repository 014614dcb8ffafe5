/*
 * Calls the C function qv_style_target against a simulated desktop and checks the JSON object it
 * returns. A test sets the frontmost application, and where it matters the Accessibility trust,
 * then goes through query, which turns the C string into an optional with nullopt for a null
 * answer. Results are compared as exact text or after parsing. Rows of one table share the
 * fixture's desktop, so each row sets again the state it depends on.
 */
#include "native/context/style_target.hpp"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "native/qv.h"
#include "tests/support/scoped_desktop.hpp"

namespace quorvel::native {
namespace {

using namespace std::chrono_literals;

// The policy is Regular because Accessory and Prohibited applications are expected to give no
// answer; tests that need those overwrite the field afterwards. A nullopt argument stands for an
// attribute the application lacks.
SimApplication app(std::int32_t pid, std::optional<std::string> bundle_id, std::optional<std::string> bundle_path,
                   std::optional<std::string> executable_path) {
  SimApplication a;
  a.running = {pid, std::move(bundle_id), std::move(bundle_path), std::move(executable_path),
               ActivationPolicy::Regular};
  return a;
}

SimApplication mail() {
  return app(42, "com.apple.mail", "/Applications/Mail.app", "/Applications/Mail.app/Contents/MacOS/Mail");
}

// A nullopt title means that no focused window title exists, which is not the same as an empty
// one: the first leaves browserTitle out, the second gives it as "".
SimApplication safari(std::optional<std::string> title) {
  SimApplication a =
      app(77, "com.apple.Safari", "/Applications/Safari.app", "/Applications/Safari.app/Contents/MacOS/Safari");
  a.window_title = std::move(title);
  return a;
}

// The answer of the C function, copied out and released.
std::optional<std::string> query(int include_title) {
  char* raw = qv_style_target(include_title);
  // Null means there is no answer. It is checked first because building a std::string from a null
  // pointer is undefined.
  if (!raw) return std::nullopt;
  std::string text(raw);
  qv_free_bytes(raw);
  return text;
}

class StyleTarget : public ::testing::Test {
 protected:
  // qv_style_target is given no desktop as an argument, so this object has to exist before the
  // first query; as a fixture member it is built before the test body and destroyed after it.
  ScopedSimDesktop desktop;
};

TEST_F(StyleTarget, DescribesTheFrontmostApplication) {
  desktop->set_frontmost(mail());
  // Compared as text, so the key order and the absence of spaces are checked too.
  EXPECT_EQ(query(1), R"({"pid":42,"app":{"bundleId":"com.apple.mail","bundlePath":"/Applications/Mail.app",)"
                      R"("processName":"Mail"}})");
}

TEST_F(StyleTarget, NoAnswerWithoutAUsableFrontmostApplication) {
  struct Case {
    std::optional<SimApplication> frontmost;
    std::string_view why;
  };
  SimApplication own = mail();
  // Only the pid differs from the application that does get an answer, so the process id alone
  // decides this row.
  own.running.pid = static_cast<std::int32_t>(::getpid());
  SimApplication accessory = mail();
  accessory.running.activation_policy = ActivationPolicy::Accessory;
  SimApplication prohibited = mail();
  prohibited.running.activation_policy = ActivationPolicy::Prohibited;
  // The fifth row has a usable executable name and is still refused. In the last row "/" has no
  // final component, and neither an executable nor an identifier is left to take a name from.
  const Case cases[] = {
      {std::nullopt, "no frontmost application"},
      {own, "the calling process"},
      {accessory, "accessory activation policy"},
      {prohibited, "prohibited activation policy"},
      {app(5, std::nullopt, std::nullopt, "/usr/bin/tool"), "neither bundle identifier nor bundle path"},
      {app(5, std::nullopt, "/", std::nullopt), "no name can be derived"},
  };
  for (const auto& c : cases) {
    desktop->set_frontmost(c.frontmost);
    EXPECT_EQ(query(1), std::nullopt) << c.why;
  }
}

// A source that yields no name falls through to the next. In the last row the executable "/" has
// no final component, so the name comes from the bundle path, with its extension kept: "Y.app". A
// trailing slash does not hide the name either.
TEST_F(StyleTarget, ProcessNameFromExecutableElseBundlePathElseIdentifier) {
  struct Case {
    SimApplication application;
    std::string_view process_name;
    // Held as a JSON value so that a row can expect null, written as nullptr, for an attribute the
    // application lacks.
    json::Value bundle_id;
    json::Value bundle_path;
  };
  const Case cases[] = {
      {app(5, "com.x", "/Applications/X.app", "/Applications/X.app/Contents/MacOS/X Helper"), "X Helper", "com.x",
       "/Applications/X.app"},
      {app(5, "com.x", "/Applications/X.app/", std::nullopt), "X.app", "com.x", "/Applications/X.app/"},
      {app(5, "com.x", std::nullopt, std::nullopt), "com.x", "com.x", nullptr},
      {app(5, std::nullopt, "/Applications/Y.app", "/"), "Y.app", nullptr, "/Applications/Y.app"},
  };
  for (const auto& c : cases) {
    desktop->set_frontmost(c.application);
    const auto text = query(0);
    ASSERT_TRUE(text) << c.process_name;
    const json::Value answer = json::parse(*text);
    EXPECT_EQ(answer["pid"], 5);
    EXPECT_EQ(answer["app"]["processName"], c.process_name);
    EXPECT_EQ(answer["app"]["bundleId"], c.bundle_id);
    EXPECT_EQ(answer["app"]["bundlePath"], c.bundle_path);
  }
}

TEST_F(StyleTarget, BrowserTitleOnlyForTrustedKnownBrowsers) {
  const std::string emoji = "\U0001F600";  // two UTF-16 units
  std::string at_limit;
  std::string cjk_at_limit;  // 4096 units in 12,288 bytes
  // 2048 emoji of two units each make 4096 units, the longest title accepted. One more "a" gives
  // 4097 and one more emoji 4098, and both lose the title.
  for (int i = 0; i < 2048; ++i) at_limit += emoji;
  for (int i = 0; i < 4096; ++i) cjk_at_limit += "中";
  struct Case {
    SimApplication application;
    bool trusted;
    int flag;
    std::optional<std::string> title;
    std::string_view why;
  };
  SimApplication upper = safari("Inbox");
  upper.running.bundle_id = "COM.APPLE.SAFARI";
  // This application and mail_window below both have a window title, so its absence from the
  // answer can only come from the identifier.
  SimApplication chrome_by_name = app(8, "com.example.chromium", std::nullopt, "/opt/Google Chrome");
  chrome_by_name.window_title = "Inbox";
  SimApplication mail_window = mail();
  mail_window.window_title = "Inbox";
  SimApplication slow = safari("Inbox");
  // One millisecond more than just_in_time below; the pair marks the boundary, with 150 ms itself
  // still in time.
  slow.title_latency = 151ms;
  SimApplication just_in_time = safari("Inbox");
  just_in_time.title_latency = 150ms;
  const Case cases[] = {
      {safari("Inbox - Gmail"), true, 1, "Inbox - Gmail", "trusted browser"},
      {upper, true, 1, "Inbox", "identifier compared lower-cased"},
      {safari("Inbox"), true, 0, std::nullopt, "flag not set"},
      {safari("Inbox"), false, 1, std::nullopt, "not trusted for Accessibility"},
      {safari(std::nullopt), true, 1, std::nullopt, "no focused window title"},
      {mail_window, true, 1, std::nullopt, "not a browser"},
      {chrome_by_name, true, 1, std::nullopt, "browser known only by process name"},
      {safari(at_limit), true, 1, at_limit, "4096 UTF-16 units"},
      {safari("a" + at_limit), true, 1, std::nullopt, "4097 UTF-16 units"},
      {safari(cjk_at_limit), true, 1, cjk_at_limit, "limit counts UTF-16 units, not bytes"},
      {safari(at_limit + emoji), true, 1, std::nullopt, "2049 scalars are 4098 UTF-16 units"},
      {just_in_time, true, 1, "Inbox", "answers within the messaging timeout"},
      {slow, true, 1, std::nullopt, "answers after the messaging timeout"},
      {safari(""), true, 1, "", "empty title"},
  };
  for (const auto& c : cases) {
    desktop->set_frontmost(c.application);
    desktop->set_accessibility_trusted(c.trusted);
    const auto text = query(c.flag);
    // Rows that expect no title must still get an object: a title that is left out does not cancel
    // the answer.
    ASSERT_TRUE(text) << c.why;
    const json::Value answer = json::parse(*text);
    // With the null default a missing key shows up as an unequal value for this row. The other
    // branch uses contains, so a browserTitle that is present but null fails as well.
    if (c.title) EXPECT_EQ(answer.value("browserTitle", json::Value()), *c.title) << c.why;
    else EXPECT_FALSE(answer.contains("browserTitle")) << c.why;
  }
}

TEST_F(StyleTarget, NoAnswerWhenTheFrontmostApplicationChangesWhileBuilding) {
  desktop->set_frontmost(mail());
  // The hook changes the frontmost application during the query itself. Process 42 is then
  // followed by 77, and the result must be no answer, not an object about an application that is
  // no longer in front.
  desktop->on_next_frontmost_read([&] { desktop->set_frontmost(safari("x")); });
  EXPECT_EQ(query(1), std::nullopt);

  desktop->set_frontmost(mail());
  desktop->on_next_frontmost_read([&] { desktop->set_frontmost(std::nullopt); });
  EXPECT_EQ(query(1), std::nullopt) << "the application quit";

  desktop->set_frontmost(mail());
  // mail() builds a new object with the same pid 42, so setting it again does not count as a
  // change.
  desktop->on_next_frontmost_read([&] { desktop->set_frontmost(mail()); });
  EXPECT_TRUE(query(1)) << "the same process stayed in front";
}

TEST_F(StyleTarget, NoAnswerWhenTheObjectCannotBeSerialised) {
  desktop->set_accessibility_trusted(true);
  // The byte 0xff occurs nowhere in UTF-8, and the 0xc3 used below opens a two-byte sequence that
  // is never completed.
  desktop->set_frontmost(safari("Inbox \xff"));
  EXPECT_EQ(query(1), std::nullopt) << "title is not UTF-8";
  desktop->set_frontmost(app(5, "com.\xc3", std::nullopt, "/x/App"));
  EXPECT_EQ(query(0), std::nullopt) << "identifier is not UTF-8";
}

TEST_F(StyleTarget, BundlePathHasLinksResolved) {
  const auto root = std::filesystem::temp_directory_path() / ("qv-style-target-" + std::to_string(::getpid()));
  // Leftovers from a run with the same pid would make the creation of the link below throw.
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "Real" / "Tool.app");
  std::filesystem::create_directory_symlink(root / "Real", root / "Linked");
  // The temporary directory may itself lie behind a link, so the expected path is resolved too.
  // This has to happen while the directory exists.
  const std::string real = std::filesystem::canonical(root / "Real" / "Tool.app").string();
  desktop->set_frontmost(app(5, "com.tool", (root / "Linked" / "Tool.app").string(), std::nullopt));
  const auto text = query(0);
  // Removed before the assertions, since a failing ASSERT_TRUE returns at once and would leave the
  // tree behind.
  std::filesystem::remove_all(root);
  ASSERT_TRUE(text);
  EXPECT_EQ(json::parse(*text)["app"]["bundlePath"], real);
}

// A null answer can therefore be released like any other.
TEST(QvFreeBytes, AcceptsNull) { qv_free_bytes(nullptr); }

}  // namespace
}  // namespace quorvel::native
