/*
 * Runs the whole paste path on a simulated desktop: capture a target, put the text on the
 * clipboard, post the keystroke, then watch the field until the edit is proven or the time is up.
 * DeliveryEditor holds the desktop, input and delivery objects, and its helpers pass the frozen
 * target from one step to the next. A dispatched paste takes a lease on the clipboard that blocks
 * a second paste, so tests of an unproven paste wait for the slot before they look at the restored
 * clipboard. The selection tests read a selection, deliver text against that saved reading, and
 * check plain copying.
 */
#include "native/insertion/delivery.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "native/desktop/sim_desktop.hpp"
#include "native/desktop/utf16.hpp"
#include "native/input/native_input.hpp"
#include "tests/support/idle_core.hpp"

namespace quorvel::native {
namespace {

using namespace std::chrono_literals;

constexpr std::int32_t kDeliveryApp = 42;
constexpr const char* kText = SimDesktop::kPlainText;

// Lease and observation windows short enough for the cases that wait for their end.
DeliveryDurations short_windows() {
  DeliveryDurations durations;
  // Shorter than the clipboard window, so an observation can run out at 0.25 while the lease is
  // still held until 0.3. The test that lets go of an unproven paste needs that gap.
  durations.observation_window = 0.25;
  durations.clipboard_window = 0.3;
  return durations;
}

// One item with a text type and a binary type, so a restore has to bring back both. The explicit
// length 6 keeps the zero byte and what follows it; without it the string would end after four
// bytes.
const ClipboardItems kUserClipboard{
    ClipboardItem{{kText, "the user's copy"}, {"public.png", std::string("\x89PNG\0x", 6)}}};

// An editor (pid 42) whose focused field holds "abc" with the caret after it, over a clipboard
// that holds the user's own copy.
struct DeliveryEditor {
  explicit DeliveryEditor(DeliveryDurations durations = {}) {
    desktop->set_accessibility_trusted(true);
    desktop->set_frontmost(SimApplication::named(kDeliveryApp, "org.example.editor"));
    window = desktop->add_element(SimElement::of(kDeliveryApp, "AXWindow"));
    SimElement text_field = SimElement::of(kDeliveryApp, "AXTextField", TextRange{3, 0}, window);
    // Three units, matching the caret at 3, so a paste of "de" has to give "abcde" with the caret
    // at 5.
    text_field.value = u"abc";
    field = desktop->add_element(text_field);
    desktop->set_application_focus(kDeliveryApp, field, window);
    desktop->copy(kUserClipboard);
    input = std::make_shared<NativeInput>(desktop, core, InputDurations{});
    delivery = std::make_shared<Delivery>(input, durations);
  }
  // The body runs before the members are destroyed, so simulated pastes still under way are
  // settled while the desktop and the input exist.
  ~DeliveryEditor() { desktop->settle_pastes(); }

  // window and frozen.window name the same reference, but only the AxRef releases it. The raw
  // pointer in frozen is therefore good only while the Target lives.
  struct Target {
    AxRef element;
    AxRef window;
    FrozenTarget frozen;
  };
  // Fixes pid, epoch and range at this moment. Tests change the desktop after this call to make
  // those frozen values out of date.
  Target capture() {
    Target target;
    target.element = AxRef(input->capture_recording_target(target.frozen));
    target.window = AxRef(target.frozen.window);
    return target;
  }
  // Passes the frozen values on without reading the field again, so delivery itself has to notice
  // what changed since the capture. The tests expect out to stay empty when the paste is refused.
  int paste(const Target& target, const char* text, bool restore, std::shared_ptr<DeliveryObservation>* out) {
    return delivery->insert_frozen_target(target.frozen.pid, target.element.get(), target.window.get(),
                                          target.frozen.epoch, target.frozen.location, target.frozen.length, text,
                                          restore, out);
  }
  // update_element serves as a reader here: the callback copies the value out and changes nothing.
  // A field without a value reads as empty text.
  std::u16string value() {
    std::u16string v;
    desktop->update_element(field, [&](SimElement& f) { v = f.value.value_or(u""); });
    return v;
  }
  // Empty when the field reports no selection, which differs from a caret at 0.
  std::optional<TextRange> caret() {
    std::optional<TextRange> r;
    desktop->update_element(field, [&](SimElement& f) { r = f.selection; });
    return r;
  }
  void change_field(const std::function<void(SimElement&)>& change) { desktop->update_element(field, change); }

  // Default initialisers run before the constructor body, which already uses the desktop and the
  // core. Destruction goes in reverse, so the references to delivery and input are dropped before
  // the core is destroyed.
  std::shared_ptr<SimDesktop> desktop = std::make_shared<SimDesktop>();
  testing::IdleCore core;
  std::shared_ptr<NativeInput> input;
  std::shared_ptr<Delivery> delivery;
  int window = 0;
  int field = 0;
};

TEST(Delivery, PasteIsProvenWithTheCaretAfterItAndTheUserClipboardIsBackAtOnce) {
  DeliveryEditor editor;
  auto target = editor.capture();
  ASSERT_TRUE(target.element);
  std::shared_ptr<DeliveryObservation> observation;
  ASSERT_EQ(editor.paste(target, "de", true, &observation), kDispatched);
  ASSERT_TRUE(observation);
  // A field of three units gets all three baselines; the long-field test below shows the full one
  // missing at 10,000 units.
  EXPECT_TRUE(observation->range_baseline);
  EXPECT_TRUE(observation->full_baseline);
  EXPECT_TRUE(observation->whole_baseline);
  const double dispatched = observation->dispatched_at;
  EXPECT_EQ(editor.delivery->observe_insertion(observation, 7), kProven);
  EXPECT_STREQ(observation->reason, "verified_range_edit");
  EXPECT_EQ(editor.value(), u"abcde");
  EXPECT_EQ(editor.caret(), (TextRange{5, 0}));
  EXPECT_EQ(editor.desktop->clipboard_items(), kUserClipboard) << "restored on proof";
  // The clipboard could also have come back because the lease ran out. The elapsed time rules that
  // out and leaves the proof as the cause.
  EXPECT_LT(monotonic_now() - dispatched, 2.5) << "before the lease's end";
  // Nonzero once the application has asked for the pasted text. It stays 0.0 when the target
  // ignores the keystroke, as a later test shows.
  EXPECT_GT(observation->clipboard_requested_at.load(), 0.0);
  EXPECT_TRUE(editor.delivery->insertion_slot_available());
  const auto delivered = editor.desktop->delivered(kDeliveryApp);
  // Exactly one key-down and one key-up: the command modifier travels as a flag on the event and
  // not as a key press of its own.
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0], (TapEvent{TapEventType::KeyDown, 9, event_flag::kCommand, false, kOwnEventMarker}));
  EXPECT_EQ(delivered[1].type, TapEventType::KeyUp);
  EXPECT_EQ(editor.input->interaction_epoch(), target.frozen.epoch) << "our own keys do not move the epoch";
}

TEST(Delivery, ChineseAndEmojiArriveExactlyInUtf16Units) {
  DeliveryEditor editor;
  auto target = editor.capture();
  std::shared_ptr<DeliveryObservation> observation;
  ASSERT_EQ(editor.paste(target, "阔维😀", true, &observation), kDispatched);
  EXPECT_EQ(editor.delivery->observe_insertion(observation, 1), kProven);
  EXPECT_EQ(editor.value(), u"abc阔维😀");
  // The two Chinese characters take one unit each and the emoji takes a surrogate pair, so the
  // caret moves from 3 to 3 + 4 = 7.
  EXPECT_EQ(editor.caret(), (TextRange{7, 0}));
}

TEST(Delivery, ApplicationReadingTwiceGetsThePastedTextBothTimes) {
  DeliveryEditor editor;
  editor.desktop->set_paste_behavior(kDeliveryApp, SimPaste{SimPaste::Mode::Insert, 20ms, 3});
  auto target = editor.capture();
  std::shared_ptr<DeliveryObservation> observation;
  // A restore between the application's reads would hand it the user's copy in place of "de", and
  // the field's value would show it.
  ASSERT_EQ(editor.paste(target, "de", true, &observation), kDispatched);
  EXPECT_EQ(editor.delivery->observe_insertion(observation, 1), kProven);
  EXPECT_EQ(editor.value(), u"abcde") << "the clipboard was not restored between the reads";
}

TEST(Delivery, SecondPasteDuringALeaseIsRefusedAndTheNextSnapshotSeesTheUserClipboard) {
  DeliveryEditor editor(short_windows());
  // An ignored paste cannot be proven, so no proof ends the lease early and the slot stays taken
  // for the second attempt.
  editor.desktop->set_paste_behavior(kDeliveryApp, SimPaste{SimPaste::Mode::Ignore});
  auto target = editor.capture();
  std::shared_ptr<DeliveryObservation> first;
  ASSERT_EQ(editor.paste(target, "de", true, &first), kDispatched);
  EXPECT_FALSE(editor.delivery->insertion_slot_available());
  const std::int64_t count = editor.desktop->clipboard_change_count();
  std::shared_ptr<DeliveryObservation> second;
  EXPECT_EQ(editor.paste(target, "fg", true, &second), kNothingDispatched);
  EXPECT_FALSE(second);
  EXPECT_EQ(editor.desktop->clipboard_change_count(), count) << "the second paste never touched the clipboard";
  // Gives up the observation without proof. The slot is free only after the lease ends, hence the
  // wait that follows.
  editor.delivery->release_insertion(first);
  editor.delivery->wait_insertion_slot();
  EXPECT_EQ(editor.desktop->clipboard_items(), kUserClipboard);

  editor.desktop->set_paste_behavior(kDeliveryApp, SimPaste{});
  std::shared_ptr<DeliveryObservation> third;
  // The first target can be used again: the ignored paste left the caret at 3, and our own
  // keystroke did not move the epoch.
  ASSERT_EQ(editor.paste(target, "fg", true, &third), kDispatched);
  EXPECT_EQ(editor.delivery->observe_insertion(third, 2), kProven);
  // The third paste saved the clipboard after the first restore. Had it saved "de" instead, that
  // is what would come back here.
  EXPECT_EQ(editor.desktop->clipboard_items(), kUserClipboard) << "not the first paste's text";
}

TEST(Delivery, OversizedClipboardIsNeitherPastedOverNorTouched) {
  DeliveryEditor editor;
  // 20 MiB in a single type, 20,971,520 bytes. The paste is refused because contents that are not
  // kept could not be given back afterwards.
  const ClipboardItems image{ClipboardItem{{"public.png", std::string(20 * 1024 * 1024, 'x')}}};
  editor.desktop->copy(image);
  const std::int64_t count = editor.desktop->clipboard_change_count();
  // The target itself is valid, so the clipboard is the only ground for the refusal.
  auto target = editor.capture();
  std::shared_ptr<DeliveryObservation> observation;
  EXPECT_EQ(editor.paste(target, "de", true, &observation), kClipboardUnkept) << "the answer names the clipboard";
  EXPECT_EQ(observation, nullptr);
  EXPECT_EQ(editor.desktop->clipboard_change_count(), count);
  EXPECT_EQ(editor.desktop->clipboard_items(), image);
  EXPECT_EQ(editor.desktop->pastes(), 0);
}

TEST(Delivery, UnreadableClipboardTypeAbortsThePasteUntouched) {
  DeliveryEditor editor;
  // The text type stays readable. One type that fails is enough to stop the paste, since a restore
  // would otherwise lose part of the user's copy.
  editor.desktop->make_unreadable("public.png");
  const std::int64_t count = editor.desktop->clipboard_change_count();
  auto target = editor.capture();
  std::shared_ptr<DeliveryObservation> observation;
  EXPECT_EQ(editor.paste(target, "de", true, &observation), kClipboardUnkept);
  EXPECT_EQ(editor.desktop->clipboard_change_count(), count);
  EXPECT_EQ(editor.desktop->pastes(), 0);
}

// An owner that does not give its clipboard in time must not hold the text back: it is pasted, and
// the clipboard it could not give is not put back.
TEST(Delivery, ClipboardOwnerTooSlowToReadGetsThePasteWithoutARestore) {
  DeliveryEditor editor(short_windows());
  editor.desktop->make_slow("public.png");
  auto target = editor.capture();
  std::shared_ptr<DeliveryObservation> observation;
  ASSERT_EQ(editor.paste(target, "de", true, &observation), kDispatched);
  EXPECT_EQ(editor.delivery->observe_insertion(observation, 1), kProven);
  editor.delivery->wait_insertion_slot();
  // A restore was asked for, but there is no saved copy to put back, so the pasted text is still
  // there after the lease.
  EXPECT_EQ(editor.desktop->clipboard_text(), "de");
}

TEST(Delivery, UserCopyDuringTheLeaseWins) {
  DeliveryEditor editor(short_windows());
  // Without a proof the restore is left to the end of the lease, which gives the user's copy time
  // to come in between.
  editor.desktop->set_paste_behavior(kDeliveryApp, SimPaste{SimPaste::Mode::Ignore});
  auto target = editor.capture();
  std::shared_ptr<DeliveryObservation> observation;
  ASSERT_EQ(editor.paste(target, "de", true, &observation), kDispatched);
  const ClipboardItems mine{ClipboardItem{{kText, "copied during the lease"}}};
  // Replaces the leased text while the lease still runs. The end of the lease has to notice this
  // and leave the newer contents alone.
  editor.desktop->copy(mine);
  // An unproven paste still answers kDispatched: the keystroke went out, and only the proof is
  // missing.
  EXPECT_EQ(editor.delivery->observe_insertion(observation, 1), kDispatched);
  editor.delivery->wait_insertion_slot();
  EXPECT_EQ(editor.desktop->clipboard_items(), mine);
}

TEST(Delivery, WithoutRestoreThePastedTextStaysAfterTheLease) {
  DeliveryEditor editor(short_windows());
  auto target = editor.capture();
  std::shared_ptr<DeliveryObservation> observation;
  ASSERT_EQ(editor.paste(target, "de", false, &observation), kDispatched);
  EXPECT_EQ(editor.delivery->observe_insertion(observation, 1), kProven);
  // The proof does not stand in for the wait here: the clipboard is checked once the slot is free,
  // when a wrong restore would have happened.
  editor.delivery->wait_insertion_slot();
  EXPECT_EQ(editor.desktop->clipboard_text(), "de");
}

TEST(Delivery, UnobservedLeaseEndsAtItsReleaseTimeWhenTheTargetNeverReads) {
  DeliveryEditor editor(short_windows());
  editor.desktop->set_paste_behavior(kDeliveryApp, SimPaste{SimPaste::Mode::Ignore});
  auto target = editor.capture();
  std::shared_ptr<DeliveryObservation> observation;
  ASSERT_EQ(editor.paste(target, "de", true, &observation), kDispatched);
  editor.delivery->release_insertion(observation);
  // 0.0 means that the application did not ask for the text, so the lease has no read to go by and
  // runs to its deadline.
  EXPECT_EQ(observation->clipboard_requested_at.load(), 0.0);
  editor.delivery->wait_insertion_slot();
  EXPECT_GE(monotonic_now(), observation->clipboard_deadline);
  EXPECT_EQ(editor.desktop->clipboard_items(), kUserClipboard);
}

// Whoever observed an unproven paste lets the observation go at once (the C interface does): the lease
// still ends at its time with the user's clipboard back.
TEST(Delivery, AnUnprovenPasteLetGoByItsObserverStillPutsTheClipboardBackAtTheLeaseEnd) {
  DeliveryEditor editor(short_windows());
  editor.desktop->set_paste_behavior(kDeliveryApp, SimPaste{SimPaste::Mode::Ignore});
  auto target = editor.capture();
  std::shared_ptr<DeliveryObservation> observation;
  ASSERT_EQ(editor.paste(target, "de", true, &observation), kDispatched);
  EXPECT_EQ(editor.delivery->observe_insertion(observation, 1), kDispatched);
  // Read before the reset, because the observation may be gone afterwards.
  const double release_at = observation->clipboard_release_at();
  // Delivery has to keep for itself what the restore needs; the caller's reference must not be
  // what holds the lease open.
  observation.reset();
  EXPECT_FALSE(editor.delivery->insertion_slot_available()) << "the lease runs on";
  editor.delivery->wait_insertion_slot();
  EXPECT_GE(monotonic_now(), release_at);
  EXPECT_EQ(editor.desktop->clipboard_items(), kUserClipboard);
}

struct Refusal {
  const char* name;
  // Runs between capture and paste, so the capture succeeds and the paste has to find the obstacle
  // by itself.
  std::function<void(DeliveryEditor&)> after_capture;
  const char* text = "de";
};

TEST(Delivery, RefusedBeforeTheClipboardIsTouched) {
  const Refusal cases[] = {
      {"a password field",
       [](DeliveryEditor& e) { e.change_field([](SimElement& f) { f.role = "AXSecureTextField"; }); }},
      {"secure input came on", [](DeliveryEditor& e) { e.desktop->set_secure_input(true); }},
      {"the selection moved",
       [](DeliveryEditor& e) { e.change_field([](SimElement& f) {
                                 // The epoch is not raised here, so the moved caret, 1 against the
                                 // frozen 3, has to be found by comparing ranges.
                                 f.selection = TextRange{1, 0};
                               }); }},
      {"a key was typed since", [](DeliveryEditor& e) { e.input->raise_interaction_epoch(); }},
      {"another application is in front",
       [](DeliveryEditor& e) { e.desktop->set_frontmost(SimApplication::named(43, "org.example.other")); }},
      {"the focus moved to another field",
       [](DeliveryEditor& e) {
         // The other field has the same process and the same window, so only a comparison of the
         // focused element can tell that the target changed.
         const int other =
             e.desktop->add_element(SimElement::of(kDeliveryApp, "AXTextField", TextRange{0, 0}, e.window));
         e.desktop->set_application_focus(kDeliveryApp, other, e.window);
       }},
      {"a read-only field", [](DeliveryEditor& e) { e.change_field([](SimElement& f) { f.read_only = true; }); }},
      {"a disabled field", [](DeliveryEditor& e) { e.change_field([](SimElement& f) { f.enabled = false; }); }},
      {"a field that is not editable",
       [](DeliveryEditor& e) { e.change_field([](SimElement& f) { f.editable = false; }); }},
      {"an empty text", [](DeliveryEditor&) {}, ""},
      {"posting events is not allowed", [](DeliveryEditor& e) { e.desktop->refuse_posting(true); }},
  };
  for (const auto& c : cases) {
    // A new editor for each row keeps one row's change, and any lease, away from the next.
    DeliveryEditor editor;
    auto target = editor.capture();
    ASSERT_TRUE(target.element) << c.name;
    c.after_capture(editor);
    const std::int64_t count = editor.desktop->clipboard_change_count();
    std::shared_ptr<DeliveryObservation> observation;
    EXPECT_EQ(editor.paste(target, c.text, true, &observation), kNothingDispatched) << c.name;
    EXPECT_FALSE(observation) << c.name;
    EXPECT_EQ(editor.desktop->pastes(), 0) << c.name;
    EXPECT_EQ(editor.desktop->clipboard_items(), kUserClipboard) << c.name;
    // The posting row is exempt from the change count, though its clipboard contents were compared
    // just above. The string_view matters because comparing two const char pointers would compare
    // addresses.
    if (std::string_view(c.name) != "posting events is not allowed")
      EXPECT_EQ(editor.desktop->clipboard_change_count(), count) << c.name << ": the clipboard was written";
  }
}

TEST(Delivery, WindowOnlyTargetIsPastedButHasNoBaseline) {
  DeliveryEditor editor(short_windows());
  editor.desktop->set_application_focus(kDeliveryApp, std::nullopt, editor.window);
  // A target with only a window is captured here with both monitors running, so they have to start
  // before the capture.
  ASSERT_TRUE(editor.input->start_fn_monitor());
  editor.input->start_lifecycle_monitor();
  auto target = editor.capture();
  ASSERT_FALSE(target.element);
  ASSERT_TRUE(target.window);
  std::shared_ptr<DeliveryObservation> observation;
  ASSERT_EQ(editor.paste(target, "de", true, &observation), kDispatched);
  // Without an element there is nothing to read before or after the paste, so it cannot be proven
  // whatever the application does with the text.
  EXPECT_EQ(editor.delivery->observe_insertion(observation, 1), kDispatched);
  EXPECT_STREQ(observation->reason, "no_baseline");
  editor.delivery->wait_insertion_slot();
  EXPECT_EQ(editor.desktop->clipboard_items(), kUserClipboard) << "back at the lease's end";
}

struct ObservationCase {
  const char* name;
  SimPaste paste;
  std::function<void(DeliveryEditor&)> arrange;      // before the capture
  std::function<void(DeliveryEditor&)> after_paste;  // after the dispatch, before observing
  const char* reason;
  // Compared only when set. The two rows that end in target_changed use it to tell a different
  // field from a different application.
  const char* route_reason = nullptr;
};

TEST(Delivery, ObservationReasons) {
  const auto nothing = [](DeliveryEditor&) {};
  const ObservationCase cases[] = {
      {"the application ignores the keystroke", SimPaste{SimPaste::Mode::Ignore}, nothing, nothing, "no_write_proof"},
      {"the application inserts something else", SimPaste{SimPaste::Mode::Mangle}, nothing, nothing, "no_write_proof"},
      {"the field reports no caret", SimPaste{},
       [](DeliveryEditor& e) { e.change_field([](SimElement& f) {
                                 // The caret is readable up to the dispatch, so a baseline exists;
                                 // it is taken away only after the paste. That is what separates
                                 // read_unsupported from no_baseline.
                                 f.selection = TextRange{3, 0};
                               }); },
       [](DeliveryEditor& e) { e.change_field([](SimElement& f) { f.selection.reset(); }); }, "read_unsupported"},
      {"the user changed the field after the paste", SimPaste{SimPaste::Mode::Ignore}, nothing,
       [](DeliveryEditor& e) {
         e.change_field([](SimElement& f) {
           // Five units with the caret at 5, exactly the length and position a pasted "de" would
           // have left. Only the text itself shows that this is another edit.
           f.value = u"xyzzy";
           f.selection = TextRange{5, 0};
         });
       },
       "conflicting_read"},
      {"the focus moved to another field", SimPaste{SimPaste::Mode::Ignore}, nothing,
       [](DeliveryEditor& e) {
         // Same process and same window again, so the route reason has to name the control and not
         // the application.
         const int other =
             e.desktop->add_element(SimElement::of(kDeliveryApp, "AXTextField", TextRange{0, 0}, e.window));
         e.desktop->set_application_focus(kDeliveryApp, other, e.window);
       },
       "target_changed", "control_changed"},
      {"another application came forward", SimPaste{SimPaste::Mode::Ignore}, nothing,
       [](DeliveryEditor& e) { e.desktop->set_frontmost(SimApplication::named(43, "org.example.other")); },
       "target_changed", "app_changed"},
      {"a field that does not report its value or ranges", SimPaste{},
       [](DeliveryEditor& e) {
         // Set before the capture, so no earlier text is available to compare with. The selection
         // stays readable, and the paste is still dispatched.
         e.change_field([](SimElement& f) {
           f.value_readable = false;
           f.ranges_readable = false;
         });
       },
       nothing, "no_baseline"},
  };
  for (const auto& c : cases) {
    DeliveryEditor editor(short_windows());
    editor.desktop->set_paste_behavior(kDeliveryApp, c.paste);
    c.arrange(editor);
    auto target = editor.capture();
    std::shared_ptr<DeliveryObservation> observation;
    ASSERT_EQ(editor.paste(target, "de", true, &observation), kDispatched) << c.name;
    // The simulated paste has to finish first; otherwise it could land after the change made by
    // after_paste and alter what the observation reads.
    editor.desktop->settle_pastes();
    c.after_paste(editor);
    // None of these rows may count as proven; they differ only in the reason given.
    EXPECT_EQ(editor.delivery->observe_insertion(observation, 1), kDispatched) << c.name;
    EXPECT_STREQ(observation->reason, c.reason) << c.name;
    if (c.route_reason) EXPECT_STREQ(observation->route_reason, c.route_reason) << c.name;
  }
}

TEST(Delivery, ObservationStartingAfterItsDeadlineReadsNothing) {
  DeliveryEditor editor(short_windows());
  auto target = editor.capture();
  std::shared_ptr<DeliveryObservation> observation;
  ASSERT_EQ(editor.paste(target, "de", true, &observation), kDispatched);
  // Moves the deadline 10 ms into the past, so the observation is already over when it begins.
  observation->deadline = monotonic_now() - 0.01;
  EXPECT_EQ(editor.delivery->observe_insertion(observation, 1), kDispatched);
  EXPECT_STREQ(observation->reason, "deadline_before_read");
  // 0.0 stands for no read at all, so the field was not even looked at once.
  EXPECT_EQ(observation->first_read_at, 0.0);
}

TEST(Delivery, LongFieldComparesOnlyTheContextWindow) {
  DeliveryEditor editor;
  editor.change_field([](SimElement& f) {
    // Far too long to compare in full, with the caret in the middle so that there is text on both
    // sides of it.
    f.value = std::u16string(10'000, u'x');
    f.selection = TextRange{5'000, 0};
  });
  auto target = editor.capture();
  std::shared_ptr<DeliveryObservation> observation;
  ASSERT_EQ(editor.paste(target, "de", true, &observation), kDispatched);
  EXPECT_TRUE(observation->range_baseline);
  EXPECT_FALSE(observation->full_baseline);
  // The window takes 32 units on each side of the caret: 5,000 - 32 = 4,968, and 32 + 32 = 64
  // units in all.
  EXPECT_EQ(observation->context_range.location, 4'968);
  EXPECT_EQ(observation->context_range.length, 64);
  EXPECT_EQ(editor.delivery->observe_insertion(observation, 1), kProven);
}

TEST(Delivery, ExpectedText) {
  // Four units long: a is unit 0, the pair is units 1 and 2, and b is unit 3. The offsets below
  // count these units, not characters.
  const std::optional<std::u16string> before = u"a\U0001F600b";  // a, a surrogate pair, b
  // The arguments after the text are location, length and insertion. Offset 3 falls between the
  // pair and b, so the x goes there.
  EXPECT_EQ(delivery_expected(before, 3, 0, u"x"), u"a\U0001F600xb");
  EXPECT_EQ(delivery_expected(before, 2, 0, u"x"), std::nullopt) << "inside a surrogate pair";
  // Units 0 and 1 would be replaced, which takes a and only the first half of the pair.
  EXPECT_EQ(delivery_expected(before, 0, 2, u"x"), std::nullopt) << "ends inside a surrogate pair";
  // Units 1 and 2 are the whole pair, so it may be replaced and leaves a, x and b.
  EXPECT_EQ(delivery_expected(before, 1, 2, u"x"), u"axb");
  // The range would end at 4 + 1 = 5, one past the four units of the text.
  EXPECT_EQ(delivery_expected(before, 4, 1, u"x"), std::nullopt) << "beyond the text";
  EXPECT_EQ(delivery_expected(before, 0, 0, u""), std::nullopt) << "nothing inserted";
  EXPECT_EQ(delivery_expected(std::nullopt, 0, 0, u"x"), std::nullopt);
  EXPECT_EQ(delivery_expected(before, -1, 0, u"x"), std::nullopt);
}

// ---- selections -----------------------------------------------------------------------------------

TEST(Selection, ReadCases) {
  struct Case {
    const char* name;
    std::function<void(SimElement&)> field;
    // Empty when read_selection must give no answer at all, which is different from an answer with
    // empty text.
    std::optional<nlohmann::json> expected;
  };
  const Case cases[] = {
      {"a selection with the whole value",
       [](SimElement& f) {
         // "hello " takes six units, so location 6 with length 5 covers "world".
         f.value = u"hello world";
         f.selection = TextRange{6, 5};
       },
       nlohmann::json{{"text", "world"}, {"location", 6}, {"length", 5}, {"originalValue", "hello world"}}},
      {"a bare caret",
       [](SimElement& f) {
         // A caret without a selection is still a full answer: the text is empty, but location and
         // original value are given.
         f.selection = TextRange{1, 0};
       },
       nlohmann::json{{"text", ""}, {"location", 1}, {"length", 0}, {"originalValue", "abc"}}},
      {"no selected-text attribute, ranges still read",
       [](SimElement& f) {
         // The text has to be obtained another way: the range 0/2 of "abc" still gives "ab".
         f.selected_text_readable = false;
         f.selection = TextRange{0, 2};
       },
       nlohmann::json{{"text", "ab"}, {"location", 0}, {"length", 2}, {"originalValue", "abc"}}},
      {"a selection of 24,001 units",
       [](SimElement& f) {
         // A selection this long is refused outright; the answer is not a shortened text.
         f.value = std::u16string(30'000, u'y');
         f.selection = TextRange{0, 24'001};
       },
       std::nullopt},
      {"a field value beyond 262,144 units has no original value",
       [](SimElement& f) {
         // One unit above the limit. Only originalValue is left out, and the selected text and its
         // range are still reported.
         f.value = std::u16string(262'145, u'z');
         f.selection = TextRange{0, 1};
       },
       nlohmann::json{{"text", "z"}, {"location", 0}, {"length", 1}}},
      {"a secure field", [](SimElement& f) { f.role = "AXSecureTextField"; }, std::nullopt},
      {"an unreadable selection", [](SimElement& f) { f.selection.reset(); }, std::nullopt},
  };
  for (const auto& c : cases) {
    DeliveryEditor editor;
    editor.change_field(c.field);
    auto target = editor.capture();
    ASSERT_TRUE(target.element) << c.name;
    const auto answer = editor.delivery->read_selection(kDeliveryApp, target.element.get());
    if (!c.expected) {
      EXPECT_FALSE(answer) << c.name;
      continue;
    }
    ASSERT_TRUE(answer) << c.name;
    // Parsed before comparing, so the order of keys and the spacing do not matter, while a missing
    // or extra key still fails.
    EXPECT_EQ(nlohmann::json::parse(*answer), *c.expected) << c.name;
  }
}

struct DeliverCase {
  const char* name;
  TextRange saved;  // the selection read earlier
  bool replace;
  std::function<void(DeliveryEditor&)> between;  // what the user did since
  // kProven is shorthand for two steps: delivery answers kDispatched, and the observation then
  // proves the edit. Other values are expected straight from deliver_selection, with no paste
  // made.
  int answer;
  std::u16string value_after;
  std::optional<TextRange> caret_after = std::nullopt;
};

TEST(Selection, DeliverCases) {
  const auto nothing = [](DeliveryEditor&) {};
  // All rows start from "hello". The range {1, 3} is "ell": replacing it gives h + XYZ + o with
  // the caret at 1 + 3 = 4, while inserting starts at its end, 4, and gives hell + XYZ + o with
  // the caret at 7.
  const DeliverCase cases[] = {
      {"replace a selection", {1, 3}, true, nothing, kProven, u"hXYZo", TextRange{4, 0}},
      {"insert after a selection", {1, 3}, false, nothing, kProven, u"hellXYZo", TextRange{7, 0}},
      {"insert at a bare caret", {2, 0}, false, nothing, kProven, u"heXYZllo", TextRange{5, 0}},
      {"replace with nothing selected", {2, 0}, true, nothing, kNothingDispatched, u"hello"},
      {"the user typed since",
       {1, 3},
       true,
       [](DeliveryEditor& e) { e.change_field([](SimElement& f) { f.value = u"hELLo"; }); },
       kNothingDispatched,
       u"hELLo"},
      {"the user clicked elsewhere in the field",
       {1, 3},
       true,
       [](DeliveryEditor& e) { e.change_field([](SimElement& f) {
                                 // The text is unchanged and nothing else is selected, so the
                                 // saved range still applies: "ell" is replaced although the caret
                                 // now sits at 5.
                                 f.selection = TextRange{5, 0};
                               }); },
       kProven,
       u"hXYZo",
       TextRange{4, 0}},
      {"the user selected something else",
       {1, 3},
       true,
       [](DeliveryEditor& e) { e.change_field([](SimElement& f) {
                                 // A new selection that is not empty, here "he", is not
                                 // overridden, even though the value is the same as before.
                                 f.selection = TextRange{0, 2};
                               }); },
       kNothingDispatched,
       u"hello"},
  };
  for (const auto& c : cases) {
    DeliveryEditor editor;
    editor.change_field([&](SimElement& f) {
      f.value = u"hello";
      f.selection = c.saved;
    });
    auto target = editor.capture();
    ASSERT_TRUE(target.element) << c.name;
    // The reading is taken before the user's change, so it carries the old text, range and value
    // that delivery compares against.
    const auto json = editor.delivery->read_selection(kDeliveryApp, target.element.get());
    ASSERT_TRUE(json) << c.name;
    const auto saved = nlohmann::json::parse(*json);
    c.between(editor);
    std::shared_ptr<DeliveryObservation> observation;
    // Bit 0 alone tells replace from insert; bit 8 is set in every row. The two values are
    // therefore 0x101 and 0x100.
    const std::uint32_t mode = (1u << 8) | (c.replace ? 1u : 0u);
    // The saved strings are temporaries whose c_str pointers last until this full expression ends,
    // so they are good only for the call itself.
    const int answer = editor.delivery->deliver_selection(
        kDeliveryApp, target.element.get(), target.window.get(), saved["location"], saved["length"],
        saved["text"].get<std::string>().c_str(), saved["originalValue"].get<std::string>().c_str(), "XYZ", mode,
        &observation);
    if (c.answer == kProven) {
      ASSERT_EQ(answer, kDispatched) << c.name;
      EXPECT_EQ(editor.delivery->observe_insertion(observation, 1), kProven) << c.name;
    } else {
      EXPECT_EQ(answer, c.answer) << c.name;
      // A refusal has to come before any keystroke, so the field keeps whatever the user left in
      // it.
      EXPECT_EQ(editor.desktop->pastes(), 0) << c.name;
    }
    EXPECT_EQ(to_utf8(editor.value()), to_utf8(c.value_after)) << c.name;
    // Refused rows leave caret_after empty and are checked by value alone.
    if (c.caret_after) EXPECT_EQ(editor.caret(), c.caret_after) << c.name;
  }
}

TEST(Selection, CopyPutsPlainTextOnTheClipboardAndANullTextTouchesNothing) {
  DeliveryEditor editor;
  const std::int64_t count = editor.desktop->clipboard_change_count();
  EXPECT_FALSE(editor.delivery->copy_text(nullptr));
  // The bytes FF and FE cannot occur in UTF-8. Such text is refused like a null one, and the
  // single count check below covers both calls.
  EXPECT_FALSE(editor.delivery->copy_text("\xFF\xFE"));
  EXPECT_EQ(editor.desktop->clipboard_change_count(), count);
  EXPECT_TRUE(editor.delivery->copy_text("copied"));
  EXPECT_EQ(editor.desktop->clipboard_text(), "copied");
}

}  // namespace
}  // namespace quorvel::native
