/*
 * Feeds key events straight into a ShortcutManager and checks two modes: matching chords against
 * bindings, and capturing a new combination for the settings. Each event carries the modifier
 * state after it and returns whether to swallow it, plus an action or a capture change if there is
 * one. Matching acts when the whole chord has been released, while a capture swallows its events
 * and answers through a CaptureReceiver. A manager remembers held keys between events, so the
 * order of events counts and each scenario starts with a fresh manager.
 */
#include "src/shortcuts/manager.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace quorvel::shortcuts {
namespace {

using namespace std::chrono_literals;

// Key codes of the modifier keys.
constexpr std::uint16_t kCommandKey = 55, kShiftKey = 56, kOptionKey = 58, kControlKey = 59, kRightShiftKey = 60,
                        kRightOptionKey = 61;
constexpr std::uint16_t kA = 0, kB = 11, kF5 = 96;

struct Key {
  std::uint16_t code;
  bool pressed;
  std::uint16_t modifiers;  // after the event
};

// swallowed has one entry for each event. The other two lists grow only when something happens, so
// they show order but not which event was the cause.
struct Fed {
  std::vector<bool> swallowed;
  std::vector<ShortcutTarget> actions;
  std::vector<std::string> changes;  // capture-changed payloads
};

Fed feed(ShortcutManager& manager, const std::vector<Key>& keys) {
  Fed run;
  for (const auto& k : keys) {
    // The last argument marks an auto-repeat and is false here, so tests of repeats call event
    // themselves.
    const auto outcome = manager.event(k.code, k.pressed, k.modifiers, false);
    run.swallowed.push_back(outcome.swallow);
    if (outcome.action) run.actions.push_back(*outcome.action);
    if (outcome.capture_changed) run.changes.push_back(json::write(*outcome.capture_changed));
  }
  return run;
}

std::string reply_text(const CaptureReceiver& receiver) {
  // Does not wait, so it shows whether a reply is there already. A capture still in progress reads
  // as "(none)".
  const auto outcome = receiver.wait_for(0ms);
  if (std::holds_alternative<CaptureReceiver::TimedOut>(outcome)) return "(none)";
  if (std::holds_alternative<CaptureReceiver::Closed>(outcome)) return "(closed)";
  const auto& result = std::get<CaptureResult>(outcome);
  // A result is either an error code or a binding, and both become text here so that one table
  // column can hold either.
  if (const auto* code = std::get_if<std::string>(&result)) return *code;
  return json::to_text(std::get<ShortcutBinding>(result));
}

TEST(ShortcutMatching, OptionSpaceSwallowsSpaceAndTogglesDictationWhenAllIsReleased) {
  ShortcutManager manager;
  // The modifier state on a key event is that after the event, so the final Option release carries
  // 0. Space is swallowed both ways while Option passes, as an application must not see half of a
  // key press.
  const Fed run =
      feed(manager,
           {{kOptionKey, true, 0x04}, {key::kSpace, true, 0x04}, {key::kSpace, false, 0x04}, {kOptionKey, false, 0}});
  EXPECT_EQ(run.swallowed, (std::vector<bool>{false, true, true, false}));
  EXPECT_EQ(run.actions, std::vector<ShortcutTarget>{ShortcutTarget::Dictation});
}

TEST(ShortcutMatching, ChordsThatCannotTrigger) {
  struct Case {
    const char* name;
    std::vector<ShortcutBinding> bindings;
    std::vector<Key> keys;
    std::vector<bool> swallowed;
  };
  const std::vector<ShortcutBinding> right_option_alone{{std::nullopt, 0x08, ShortcutTarget::Dictation}};
  // Each row breaks a chord in its own way: a foreign key held from before, a letter joining a
  // modifier-only binding, or an extra modifier after the match. In the last row the Space press
  // is already swallowed, but once 0x04 has become 0x14 the release passes and no action follows.
  const Case cases[] = {
      {"Control+Option+1 with A still held",
       ShortcutBinding::defaults(),
       {{kA, true, 0},
        {kControlKey, true, 0x01},
        {kOptionKey, true, 0x05},
        {key::kDigit1, true, 0x05},
        {key::kDigit1, false, 0x05},
        {kA, false, 0x05},
        {kOptionKey, false, 0x01},
        {kControlKey, false, 0}},
       {false, false, false, false, false, false, false, false}},
      {"right Option with a letter",
       right_option_alone,
       {{kRightOptionKey, true, 0x08}, {kA, true, 0x08}, {kA, false, 0x08}, {kRightOptionKey, false, 0}},
       {false, false, false, false}},
      {"an extra modifier during a matched chord",
       ShortcutBinding::defaults(),
       {{kOptionKey, true, 0x04},
        {key::kSpace, true, 0x04},
        {kShiftKey, true, 0x14},
        {key::kSpace, false, 0x14},
        {kShiftKey, false, 0x04},
        {kOptionKey, false, 0}},
       {false, true, false, false, false, false}},
  };
  for (const auto& c : cases) {
    ShortcutManager manager(c.bindings);
    const Fed run = feed(manager, c.keys);
    EXPECT_EQ(run.swallowed, c.swallowed) << c.name;
    EXPECT_TRUE(run.actions.empty()) << c.name;
  }
}

TEST(ShortcutMatching, AModifierOnlyBindingTriggersAlone) {
  // The same binding as in the table above, now with no other key between press and release, does
  // act. Its events still pass, because there is no main key to swallow.
  ShortcutManager manager({{std::nullopt, 0x08, ShortcutTarget::Polish}});
  const Fed run = feed(manager, {{kRightOptionKey, true, 0x08}, {kRightOptionKey, false, 0}});
  EXPECT_EQ(run.swallowed, (std::vector<bool>{false, false}));
  EXPECT_EQ(run.actions, std::vector<ShortcutTarget>{ShortcutTarget::Polish});
}

TEST(ShortcutMatching, AutoRepeatOfTheMatchedKeyIsSwallowedAndChangesNothing) {
  ShortcutManager manager;
  feed(manager, {{kOptionKey, true, 0x04}, {key::kSpace, true, 0x04}});
  // A repeat of the matched key is swallowed like its first press, or the application would
  // receive a row of spaces while the chord is held.
  EXPECT_TRUE(manager.event(key::kSpace, true, 0x04, true).swallow);
  EXPECT_FALSE(manager.event(kA, true, 0x04, true).swallow);  // a repeat never spoils
  const Fed rest = feed(manager, {{key::kSpace, false, 0x04}, {kOptionKey, false, 0}});
  EXPECT_EQ(rest.actions, std::vector<ShortcutTarget>{ShortcutTarget::Dictation});
}

TEST(ShortcutMatching, NewBindingsForgetTheChordInProgressAndEqualOnesKeepIt) {
  ShortcutManager manager;
  feed(manager, {{kOptionKey, true, 0x04}, {key::kSpace, true, 0x04}});
  // False means nothing changed. The chord under way survives, so the Space release that follows
  // is still swallowed.
  EXPECT_FALSE(manager.replace_bindings(ShortcutBinding::defaults()));
  EXPECT_TRUE(manager.event(key::kSpace, false, 0x04, false).swallow);

  // Option is still down from the first feed, so pressing Space again matches once more.
  feed(manager, {{key::kSpace, true, 0x04}});
  auto changed = ShortcutBinding::defaults();
  // Removes the rewrite binding and not the one being pressed. A change to any other binding is
  // therefore enough to forget the chord, and its release passes without an action.
  changed.pop_back();
  EXPECT_TRUE(manager.replace_bindings(changed));
  EXPECT_EQ(manager.bindings(), changed);
  const Fed rest = feed(manager, {{key::kSpace, false, 0x04}, {kOptionKey, false, 0}});
  EXPECT_EQ(rest.swallowed, (std::vector<bool>{false, false}));
  EXPECT_TRUE(rest.actions.empty());
}

TEST(ShortcutCapture, RepliesWithTheValidatedCombination) {
  struct Case {
    const char* name;
    std::vector<Key> keys;
    std::string reply;
  };
  // The reply comes after the last release and is checked by the binding rules, so a reserved or
  // invalid combination returns a code. A second main key is an error even if the first was
  // released before it, and Escape cancels instead of being recorded.
  const Case cases[] = {
      {"Control+Option+Space",
       {{kControlKey, true, 0x01},
        {kOptionKey, true, 0x05},
        {key::kSpace, true, 0x05},
        {key::kSpace, false, 0x05},
        {kOptionKey, false, 0x01},
        {kControlKey, false, 0}},
       R"({"target":"polish","keyCode":49,"modifiers":5})"},
      {"Command+Q",
       {{kCommandKey, true, 0x40}, {key::kQ, true, 0x40}, {key::kQ, false, 0x40}, {kCommandKey, false, 0}},
       "RESERVED_SHORTCUT"},
      {"Control+Space",
       {{kControlKey, true, 0x01}, {key::kSpace, true, 0x01}, {key::kSpace, false, 0x01}, {kControlKey, false, 0}},
       "RESERVED_SHORTCUT"},
      {"F5 alone", {{kF5, true, 0}, {kF5, false, 0}}, R"({"target":"polish","keyCode":96,"modifiers":0})"},
      {"A alone", {{kA, true, 0}, {kA, false, 0}}, "HOTKEY_BINDING_INVALID"},
      {"A then B with Control",
       {{kControlKey, true, 0x01},
        {kA, true, 0x01},
        {kA, false, 0x01},
        {kB, true, 0x01},
        {kB, false, 0x01},
        {kControlKey, false, 0}},
       "MULTIPLE_PRIMARY_KEYS"},
      {"right Shift alone", {{kRightShiftKey, true, 0x20}, {kRightShiftKey, false, 0}}, "HOTKEY_BINDING_INVALID"},
      {"Escape", {{key::kEscape, true, 0}, {key::kEscape, false, 0}}, "HOTKEY_CAPTURE_CANCELLED"},
      {"right Option alone",
       {{kRightOptionKey, true, 0x08}, {kRightOptionKey, false, 0}},
       R"({"target":"polish","keyCode":null,"modifiers":8})"},
  };
  for (const auto& c : cases) {
    ShortcutManager manager;
    const CaptureReceiver receiver = manager.start_capture("s", ShortcutTarget::Polish);
    const Fed run = feed(manager, c.keys);
    // Nothing typed during a capture reaches the application or runs a shortcut, not even
    // Command+Q.
    EXPECT_EQ(run.swallowed, std::vector<bool>(c.keys.size(), true)) << c.name;
    EXPECT_TRUE(run.actions.empty()) << c.name;
    EXPECT_EQ(reply_text(receiver), c.reply) << c.name;
    EXPECT_TRUE(manager.capture_registered()) << c.name;  // until its command cancels it
  }
}

TEST(ShortcutCapture, EveryPressReportsTheGrowingCandidate) {
  ShortcutManager manager;
  manager.start_capture("id-1", ShortcutTarget::Rewrite);
  const Fed run =
      feed(manager, {{kControlKey, true, 0x01}, {kA, true, 0x01}, {kA, false, 0x01}, {kControlKey, false, 0}});
  // Two presses give two reports, and the releases add none. The key goes from null to 0, so a
  // reader has to tell a missing key from key code 0.
  EXPECT_EQ(run.changes, (std::vector<std::string>{
                             R"({"sessionId":"id-1","binding":{"target":"rewrite","keyCode":null,"modifiers":1}})",
                             R"({"sessionId":"id-1","binding":{"target":"rewrite","keyCode":0,"modifiers":1}})"}));
}

TEST(ShortcutCapture, OneCaptureAtATimeAndOnlyItsOwnIdEndsIt) {
  ShortcutManager manager;
  // Leaves Option+Space held, so the capture begins in the middle of a matched chord.
  feed(manager, {{kOptionKey, true, 0x04}, {key::kSpace, true, 0x04}});
  const CaptureReceiver first = manager.start_capture("a", ShortcutTarget::Dictation);
  try {
    manager.start_capture("b", ShortcutTarget::Dictation);
    ADD_FAILURE() << "a second capture started";
  } catch (const Failure& failure) { EXPECT_EQ(failure.code(), "HOTKEY_CAPTURE_IN_PROGRESS"); }
  // Ids are compared with case, so "A" leaves capture "a" in place and without a reply.
  manager.cancel_capture("A");
  EXPECT_EQ(manager.capture_session(), "a");
  EXPECT_EQ(reply_text(first), "(none)");
  // The right id removes the capture and also sends a reply, so whoever waits on the receiver is
  // not left hanging.
  manager.cancel_capture("a");
  EXPECT_FALSE(manager.capture_registered());
  EXPECT_EQ(reply_text(first), "HOTKEY_CAPTURE_CANCELLED");
  // Starting the capture forgot the chord that was held.
  const Fed after = feed(manager, {{key::kSpace, false, 0x04}, {kOptionKey, false, 0}});
  EXPECT_TRUE(after.actions.empty());
}

TEST(ShortcutCapture, ACancelAfterTheReplyKeepsTheReply) {
  ShortcutManager manager;
  const CaptureReceiver receiver = manager.start_capture("a", ShortcutTarget::Dictation);
  feed(manager, {{kF5, true, 0}, {kF5, false, 0}});
  // The F5 release has already produced the reply. The cancel only clears the registration and
  // must not replace a good binding with the cancelled code.
  manager.cancel_capture("a");
  EXPECT_EQ(reply_text(receiver), R"({"target":"dictation","keyCode":96,"modifiers":0})");
}

}  // namespace
}  // namespace quorvel::shortcuts
