/*
 * Checks how the application in front on a simulated desktop turns into an identity and a style
 * category. A test places an application there, then asks for the context with an optional
 * expected process id and a flag for reading the browser title. The last test covers the step in
 * between, where text handed over by the native layer is parsed.
 */
#include "src/styles/style_context.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "native/bridge.hpp"
#include "tests/support/scoped_desktop.hpp"

namespace quorvel::styles {
namespace {

using murmelin_core::StyleCategory;
using native::ActivationPolicy;
using native::SimApplication;

// Also used for applications that are not browsers; an empty title stands for a window without
// one.
SimApplication browser(std::int32_t pid, std::string bundle_id, std::string executable, std::string title) {
  SimApplication a;
  a.running = {pid, std::move(bundle_id), std::nullopt, std::move(executable), ActivationPolicy::Regular};
  a.window_title = std::move(title);
  return a;
}

class StyleContext : public ::testing::Test {
 protected:
  // Members are constructed before the constructor body runs, so the desktop exists here. Each
  // test gets a new fixture and with it a new desktop.
  StyleContext() { desktop->set_accessibility_trusted(true); }
  native::ScopedSimDesktop desktop;
};

TEST_F(StyleContext, BrowserTitleGivesTheCategoryOfTheFrontmostPage) {
  // The title is split at " - ", and the segment "Gmail" decides for Email.
  desktop->set_frontmost(
      browser(42, "com.apple.Safari", "/Applications/Safari.app/Contents/MacOS/Safari", "Inbox (3) - Gmail - Safari"));
  const styles::TargetStyleContext context = styles::style_context(42, true);
  ASSERT_TRUE(context.app);
  EXPECT_EQ(context.app->stable_key(), "bundle:com.apple.safari");
  EXPECT_EQ(context.app->process_name, "Safari");
  EXPECT_EQ(context.category, StyleCategory::Email);

  // Only the category depends on the title: without it Safari is still recognised, but has nothing
  // to classify.
  const styles::TargetStyleContext untitled = styles::style_context(42, false);
  EXPECT_EQ(untitled.app, context.app);
  EXPECT_EQ(untitled.category, StyleCategory::Other) << "no title was asked for";
}

TEST_F(StyleContext, BrowserKnownOnlyByProcessNameHasNoTitle) {
  // "Slack" as a title would give Work, so the result Other shows that no title was read for this
  // bundle id.
  desktop->set_frontmost(browser(42, "org.example.chromium", "/opt/chrome/Google Chrome", "Slack"));
  const auto context = styles::style_context(std::nullopt, true);
  ASSERT_TRUE(context.app);
  EXPECT_EQ(context.category, StyleCategory::Other);
}

TEST_F(StyleContext, UndetectedWhenTheNativeLayerHasNoUsableAnswer) {
  SimApplication mail = browser(42, "com.apple.mail", "/Applications/Mail.app/Contents/MacOS/Mail", "");
  // A default-constructed context is the undetected answer, compared whole below.
  const styles::TargetStyleContext undetected;
  desktop->set_frontmost(mail);
  EXPECT_EQ(styles::style_context(43, true), undetected) << "another process than expected";
  // The counterpart to the line above: with the right process id the same desktop gives Email,
  // from the application itself, as the title is empty.
  EXPECT_EQ(styles::style_context(42, true).category, StyleCategory::Email);

  // The own process id makes the test program look like the application in front, which must not
  // become a target.
  mail.running.pid = static_cast<std::int32_t>(::getpid());
  desktop->set_frontmost(mail);
  EXPECT_EQ(styles::style_context(std::nullopt, true), undetected) << "this process is frontmost";

  desktop->set_frontmost(std::nullopt);
  EXPECT_EQ(styles::style_context(std::nullopt, true), undetected) << "nothing is frontmost";
}

TEST(TakeStyleJson, ParsesAndReleasesTheNativeText) {
  EXPECT_EQ(styles::take_style_json(nullptr), std::nullopt);
  // Covers empty text, plain words, a cut-off object, a repeated key and a byte that is not valid
  // UTF-8.
  const std::string_view unparsable[] = {"", "not json", R"({"pid":1,)", R"({"pid":1,"pid":2})", "{\"a\":\"\xff\"}"};
  for (std::string_view text : unparsable)
    EXPECT_EQ(styles::take_style_json(native::copy_out(text)), std::nullopt) << text;
  // take_style_json takes over the pointer it is given, so it gets a copy from copy_out and not
  // the literal itself.
  const auto value = styles::take_style_json(native::copy_out(R"({"pid":7,"app":null})"));
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["pid"], 7);
}

}  // namespace
}  // namespace quorvel::styles
