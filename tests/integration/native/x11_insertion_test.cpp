// Delivery on a real X server: Xvfb with openbox, a private session bus and accessibility bus, the
// GTK fixture as the target and xclip as the other clipboard client (the user's copy before the
// paste, the reader of the clipboard after it).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "native/desktop/desktop.hpp"
#include "native/desktop/utf16.hpp"
#include "native/desktop/x11/x11_desktop.hpp"
#include "native/input/native_input.hpp"
#include "native/insertion/delivery.hpp"
#include "native/qv.h"
#include "src/insertion/delivery.hpp"
#include "src/insertion/owned_target.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/scoped_desktop.hpp"
// X11 last: its macros (None, Bool, Status) clash with names above.
#include "tests/support/x11_session.hpp"

namespace quorvel::native {
namespace {

using namespace std::chrono_literals;

using quorvel::testing::eventually;

// Each test runs in a fresh session that the constructor builds up in layers: the X session, a
// desktop opened on its display, then the platform parts installed over that desktop. The free
// insertion functions take no desktop argument, so they depend on the platform being in place
// before a test body runs. A desktop that can't be opened throws here, which fails the test before
// it starts.
class InsertionOnX11 : public ::testing::Test {
 protected:
  InsertionOnX11() {
    desktop = x11::open_x11_desktop(session.display().c_str());
    if (!desktop) throw std::runtime_error("no X11 desktop");
    PlatformParts parts = parts_over(desktop);
    give_generous_budgets(parts);
    platform.emplace(std::move(parts));
    scratch = std::filesystem::path(session.runtime_dir()) / "clipboard";
  }

  ~InsertionOnX11() override {
    // Teardown runs against the order of construction. The platform was made from parts over the
    // desktop, so it goes first, and both go while the X session still runs.
    platform.reset();
    desktop.reset();
  }

  void start_fixture(const std::string& focus) {
    fixture = session.start_fixture(focus);
    // The two waits cover different moments: the window becomes active first, and its focused
    // widget can be read through accessibility some time later. A capture taken between them could
    // lack an element.
    ASSERT_TRUE(eventually([&] {
      const auto front = desktop->frontmost_application();
      return front && front->pid == fixture;
    }));
    ASSERT_TRUE(eventually([&] { return capture().element() != nullptr; }))
        << "the fixture's focused widget is readable";
  }

  insertion::OwnedTarget capture() { return insertion::capture_recording_target(); }

  // The user copies `text` with another client.
  void user_copies(const std::string& text) {
    // The count is read before xclip runs. Read afterwards, it might already include the new copy,
    // and the last wait would then time out.
    const std::int64_t seen = desktop->clipboard_change_count();
    { std::ofstream(scratch, std::ios::binary) << text; }
    // The stream's own block has closed it by now, so the file is complete when the shell opens
    // it. Passing the text through a file also spares it from shell quoting and argument length
    // limits.
    ASSERT_EQ(session.run({"sh", "-c", "xclip -selection clipboard -i < '" + scratch.string() + "'"}), 0);
    ASSERT_TRUE(eventually([&] { return clipboard_text() == text; })) << "xclip owns the clipboard";
    // The desktop learns of the new owner from its own event thread, a moment later.
    ASSERT_TRUE(eventually([&] { return desktop->clipboard_change_count() != seen; })) << "the desktop saw the copy";
  }

  // What another client reads from the clipboard now.
  std::string clipboard_text() {
    const auto out = scratch.string() + ".out";
    // The exit status is ignored on purpose: the shell truncates the output file first, so a
    // failed read gives an empty string and callers can simply poll.
    session.run({"sh", "-c", "xclip -selection clipboard -o > '" + out + "' 2>/dev/null"});
    std::ifstream in(out, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::u16string field_value(const insertion::OwnedTarget& target) {
    auto* element = static_cast<AxElement*>(target.element());
    // An observation leaves its last, possibly short, read budget on the element.
    element->set_messaging_timeout(5s);
    // A failed read comes back as a marker string, so the caller's comparison fails with readable
    // output.
    AxStatus status = AxStatus::Failure;
    auto value = element->value(&status);
    return value.value_or(u"<unreadable>");
  }

  // Declared first, so it is constructed before the desktop that needs its display and destroyed
  // after the other members.
  testing::X11Session session;
  std::shared_ptr<Desktop> desktop;
  std::optional<ScopedPlatform> platform;
  std::filesystem::path scratch;
  pid_t fixture = 0;
};

TEST_F(InsertionOnX11, EntryReceivesChineseAndEmojiProvenAndTheUserClipboardReadsBack) {
  start_fixture("entry");
  user_copies("the user's own copy");
  insertion::OwnedTarget target = capture();
  ASSERT_EQ(target.positioned(), insertion::OwnedTarget::kPositioned);
  insertion::PendingInsertion pending = insertion::insert_into_target(true, &target, "阔维😀", true);
  ASSERT_EQ(pending.status(), insertion::PendingInsertion::kDispatched);
  EXPECT_TRUE(pending.observe(1)) << "verified";
  // The entry starts as "a😀bc" with the caret between "b" and "c". In UTF-16 units "a" is 0, the
  // emoji takes 1 and 2, and "b" is 3, so the text lands at offset 4. Counting code points would
  // give 3 and put it before "b".
  EXPECT_TRUE(field_value(target) == u"a\U0001F600b阔维😀c") << to_utf8(field_value(target));
  EXPECT_EQ(clipboard_text(), "the user's own copy") << "restored on proof";
}

TEST_F(InsertionOnX11, TextViewReceivesTheTextAndALargeClipboardComesBackThroughIncr) {
  start_fixture("text");
  // The filler is marked with a letter at each multiple of 997: 'a' at 0, 'b' at 997, 'c' at 1994,
  // and 'a' again at 25922. Pieces that arrive swapped or repeated can then be told apart, which
  // plain filler would not allow.
  std::string large(1'500'000, 'x');
  for (std::size_t i = 0; i < large.size(); i += 997) large[i] = static_cast<char>('a' + (i / 997) % 26);
  user_copies(large);
  insertion::OwnedTarget target = capture();
  ASSERT_TRUE(target.captured());
  const auto before = field_value(target);
  insertion::PendingInsertion pending = insertion::insert_into_target(true, &target, "新的 text", true);
  ASSERT_EQ(pending.status(), insertion::PendingInsertion::kDispatched);
  EXPECT_TRUE(pending.observe(2));
  // The location counts UTF-16 units, so it indexes the u16string directly. The expectation
  // removes nothing from the old value, so it holds for a bare caret and not for a selection.
  const auto location = static_cast<std::size_t>(target.location());
  std::u16string expected = before;
  expected.insert(location, u"新的 text");
  EXPECT_TRUE(field_value(target) == expected) << to_utf8(field_value(target));
  const std::string back = clipboard_text();
  // Size and content are checked apart, and the content as a boolean, so a failure doesn't print
  // 1.5 million characters.
  EXPECT_EQ(back.size(), large.size());
  EXPECT_TRUE(back == large) << "the large copy reads back unchanged";
}

TEST_F(InsertionOnX11, UserCopyDuringTheLeaseIsNeverOverwritten) {
  start_fixture("entry");
  user_copies("the first copy");
  insertion::OwnedTarget target = capture();
  insertion::PendingInsertion pending = insertion::insert_into_target(true, &target, "pasted", true);
  ASSERT_EQ(pending.status(), insertion::PendingInsertion::kDispatched);
  // This copy falls between dispatch and observation, while the delivery still has the first copy
  // to put back. The helper returns once the desktop has counted the change, so the delivery is
  // not tested against a copy the desktop has yet to notice.
  user_copies("copied during the lease");
  // The outcome is left unchecked, because this test is about who owns the clipboard and not about
  // proof.
  pending.observe(4);
  // The clipboard is read after this wait, so that a late restore would show up as the old text.
  qv_wait_insertion_slot();
  EXPECT_EQ(clipboard_text(), "copied during the lease");
}

// Chromium exposes its accessibility tree only when the bus says it is enabled before it starts; it
// reads the clipboard twice on a paste and inserts the second read.
TEST_F(InsertionOnX11, ChromiumTextareaReceivesTheTextProven) {
  ASSERT_EQ(session.run({"dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                         "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status", "string:IsEnabled",
                         "variant:boolean:true"}),
            0);
  // A profile inside the session's own directory keeps state from other runs out of the browser.
  const std::string profile = session.runtime_dir() + "/chromium";
  const pid_t browser =
      session.start({"chromium", "--no-sandbox", "--no-first-run", "--no-default-browser-check", "--disable-gpu",
                     "--force-renderer-accessibility", "--password-store=basic", "--user-data-dir=" + profile,
                     "--window-size=800,600", "data:text/html,<textarea autofocus></textarea>"});
  ASSERT_TRUE(eventually(
      [&] {
        const auto front = desktop->frontmost_application();
        return front && front->pid == browser;
      },
      60s))
      << "the browser's window becomes the active window";
  user_copies("before chromium");
  insertion::OwnedTarget target;
  ASSERT_TRUE(eventually(
      [&] {
        // The target is captured anew on each attempt, since the page may become readable well
        // after the window is active. The element is tested for null before the cast result is
        // used.
        target = capture();
        return target.captured() && target.element() && target.positioned() == insertion::OwnedTarget::kPositioned &&
               static_cast<AxElement*>(target.element())->editable() == true;
      },
      60s))
      << "the textarea is focused and readable";
  insertion::PendingInsertion pending = insertion::insert_into_target(true, &target, "阔维😀 ok", true);
  ASSERT_EQ(pending.status(), insertion::PendingInsertion::kDispatched);
  EXPECT_TRUE(pending.observe(5)) << "verified";
  // The textarea starts empty, so the whole value must equal the text. A paste inserted twice
  // would fail here.
  EXPECT_TRUE(field_value(target) == u"阔维😀 ok") << to_utf8(field_value(target));
  qv_wait_insertion_slot();
  EXPECT_EQ(clipboard_text(), "before chromium");
}

TEST_F(InsertionOnX11, PasswordEntryIsRefusedAndTheClipboardIsUntouched) {
  start_fixture("password");
  user_copies("keep me");
  // Taken after the user's copy. Comparing text alone would miss a delivery that took the
  // clipboard and then put the same text back, but the count would have moved.
  const std::int64_t count = desktop->clipboard_change_count();
  insertion::OwnedTarget target = capture();
  ASSERT_TRUE(target.captured());
  EXPECT_EQ(target.secure(), 1);
  QVDeliveryObservation* observation = nullptr;
  // The C entry point is called directly with the captured fields, so the refusal can't come from
  // the C++ wrapper the other tests use. Refusal means a zero result and no observation handed
  // out.
  EXPECT_EQ(qv_insert_frozen_target(target.pid(), target.element(), target.window(), target.epoch(), target.location(),
                                    target.length(), "never", true, &observation),
            0);
  EXPECT_EQ(observation, nullptr);
  EXPECT_EQ(desktop->clipboard_change_count(), count);
  EXPECT_EQ(clipboard_text(), "keep me");
}

TEST_F(InsertionOnX11, SelectionIsReplacedThroughAccessibilityAndAChangedSelectionIsRefused) {
  start_fixture("entry");
  user_copies("before the selection");
  insertion::OwnedTarget target = capture();
  auto* element = static_cast<AxElement*>(target.element());
  ASSERT_EQ(element->set_selected_range(TextRange{3, 1}), AxStatus::NoError);  // "b"
  // A successful set call is not taken to mean that the new range can be read yet, so it is
  // polled.
  ASSERT_TRUE(eventually([&] { return element->selected_range(nullptr) == TextRange{3, 1}; }));
  const insertion::Selection selection = insertion::read_selection(target.element(), target.pid());
  EXPECT_EQ(selection.text, "b");
  EXPECT_EQ(selection.location, 3);
  EXPECT_EQ(selection.length, 1);

  // The user selects something else: nothing is pasted.
  ASSERT_EQ(element->set_selected_range(TextRange{0, 1}), AxStatus::NoError);
  // The live selection is now "a", which is neither the saved {3, 1} nor empty. Replacing either
  // range would go against what the user has just chosen.
  ASSERT_TRUE(eventually([&] { return element->selected_range(nullptr) == TextRange{0, 1}; }));
  EXPECT_EQ(insertion::deliver_selection(target, selection, "B!", true, true).status(),
            insertion::PendingInsertion::kNotDelivered);

  // A bare caret elsewhere: the saved selection is set again and replaced.
  ASSERT_EQ(element->set_selected_range(TextRange{5, 0}), AxStatus::NoError);
  // Offset 5 is the end of the five-unit value. An empty range holds no new choice of text, so the
  // saved range is still used: "b" becomes "B!" and the caret's own position is ignored.
  ASSERT_TRUE(eventually([&] { return element->selected_range(nullptr) == TextRange{5, 0}; }));
  insertion::PendingInsertion pending = insertion::deliver_selection(target, selection, "B!", true, true);
  ASSERT_EQ(pending.status(), insertion::PendingInsertion::kDispatched);
  EXPECT_TRUE(pending.observe(3));
  EXPECT_TRUE(field_value(target) == u"a\U0001F600B!c") << to_utf8(field_value(target));
  EXPECT_EQ(clipboard_text(), "before the selection");
}

// A terminal is not on the accessibility bus: its window is the target, the text is pasted with the
// terminal's own chord (xterm given the binding its users give it), and the delivery stays unproven.
TEST_F(InsertionOnX11, TerminalWindowWithoutAccessibilityIsPastedIntoUnproven) {
  ASSERT_TRUE(installed_input()->start_fn_monitor());
  installed_input()->start_lifecycle_monitor();
  user_copies("before the terminal");
  const std::string text = "terminal 阔维";
  const auto received = std::filesystem::path(session.runtime_dir()) / "terminal-received";
  // The byte count is 15 here: 9 for "terminal " and 3 for each of the two Chinese characters.
  // With canonical mode off, the bytes reach head without a newline, which the text doesn't have,
  // and head exits once it has them.
  const pid_t terminal = session.start(
      {"xterm", "-xrm", "XTerm*VT100.translations: #override Shift Ctrl <Key>V: insert-selection(CLIPBOARD)", "-e",
       "sh", "-c", "stty -icanon -echo; head -c " + std::to_string(text.size()) + " > '" + received.string() + "'"});
  ASSERT_TRUE(eventually(
      [&] {
        const auto front = desktop->frontmost_application();
        return front && front->pid == terminal;
      },
      30s))
      << "the terminal's window becomes the active window";
  insertion::OwnedTarget target;
  ASSERT_TRUE(eventually([&] {
    target = capture();
    return target.captured();
  }));
  EXPECT_EQ(target.element(), nullptr) << "nothing to read inside a terminal";
  EXPECT_NE(target.window(), nullptr);
  EXPECT_EQ(target.pid(), terminal);
  EXPECT_EQ(target.positioned(), 0u) << "its range is unknown";

  insertion::PendingInsertion pending = insertion::insert_into_target(true, &target, text, true);
  ASSERT_EQ(pending.status(), insertion::PendingInsertion::kDispatched);
  // With no element there is no value to read back, so the file written inside the terminal serves
  // as the test's own evidence.
  EXPECT_FALSE(pending.observe(6)) << "a window-only delivery is never proven";
  EXPECT_TRUE(eventually(
      [&] {
        std::ifstream in(received, std::ios::binary);
        std::stringstream got;
        got << in.rdbuf();
        return got.str() == text;
      },
      30s))
      << "the terminal received the text";
  // No proof marks the moment of the restore here, so the test waits for the slot before it reads
  // the clipboard.
  qv_wait_insertion_slot();
  EXPECT_EQ(clipboard_text(), "before the terminal");
}

}  // namespace
}  // namespace quorvel::native
