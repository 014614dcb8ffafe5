/*
 * Checks how text reaches a captured field, against a simulated desktop instead of a real one.
 * `Editor` sets up a focused field with a selection, `capture_recording_target` takes it as the
 * target, and the insertion calls return a `PendingInsertion` whose status says whether a paste
 * was sent. A dispatched paste is then observed until the change in the field confirms it. Parsing
 * of selection text is covered separately.
 */
#include "src/insertion/delivery.hpp"

#include <gtest/gtest.h>

#include "base/failure.hpp"
#include "native/desktop/sim_desktop.hpp"
#include "native/qv.h"
#include "tests/support/scoped_desktop.hpp"

namespace quorvel::insertion {
namespace {

using native::SimApplication;
using native::SimElement;
using native::TextRange;

constexpr std::int32_t kInsertionApp = 42;

// No expected value means that parsing must throw `Failure`.
struct ParseCase {
  const char* text;
  std::optional<Selection> expected;
};

TEST(SelectionText, Parse) {
  // Both an object and an array are accepted. Keys may come in any order and unknown ones are
  // ignored, but a repeated key, a missing field, a wrong type or text after the value is refused.
  // The original value may be left out.
  const ParseCase cases[] = {
      {R"({"text":"ell","location":1,"length":3})", Selection{"ell", 1, 3, std::nullopt}},
      {R"({"length":3,"originalValue":"hello","location":1,"text":"ell","extra":true})",
       Selection{"ell", 1, 3, "hello"}},
      {R"(["ell",1,3,"hello"])", Selection{"ell", 1, 3, "hello"}},
      {R"(["ell",1,3])", Selection{"ell", 1, 3, std::nullopt}},
      {R"(  {"text":"","location":0,"length":0}  )", Selection{"", 0, 0, std::nullopt}},
      {R"({"text":"a","text":"b","location":0,"length":1})", std::nullopt},  // a repeated key
      {R"({"location":0,"length":1})", std::nullopt},
      {R"({"text":"a","length":1})", std::nullopt},
      {R"({"text":"a","location":0})", std::nullopt},
      {R"({"text":"a","location":0,"length":1} x)", std::nullopt},
      {R"({"text":1,"location":0,"length":1})", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.expected) {
      EXPECT_EQ(parse_selection(c.text), *c.expected) << c.text;
    } else {
      EXPECT_THROW(parse_selection(c.text), Failure) << c.text;
    }
  }
}

// An editor whose field "hello" has "ell" selected.
struct Editor {
  explicit Editor(native::SimDesktop& desktop) {
    desktop.set_accessibility_trusted(true);
    desktop.set_frontmost(SimApplication::named(kInsertionApp, "org.example.editor"));
    // The window is added first because the field needs its id as parent.
    const int window = desktop.add_element(SimElement::of(kInsertionApp, "AXWindow"));
    // The range is a start and a length: from index 1, three characters of "hello" are "ell".
    SimElement field = SimElement::of(kInsertionApp, "AXTextField", TextRange{1, 3}, window);
    field.value = u"hello";
    id = desktop.add_element(field);
    desktop.set_application_focus(kInsertionApp, id, window);
  }
  int id = 0;
};

TEST(InsertionStep, StatusesWithoutANativePaste) {
  native::ScopedSimDesktop desktop;
  Editor editor(*desktop);
  OwnedTarget target = capture_recording_target();
  ASSERT_TRUE(target.captured());
  // The target is good here, so the refusal comes from the first argument alone.
  EXPECT_EQ(insert_into_target(false, &target, "x", true).status(), PendingInsertion::kNotAllowed);
  EXPECT_EQ(insert_into_target(true, nullptr, "x", true).status(), PendingInsertion::kNotDelivered);
  OwnedTarget nothing;
  EXPECT_EQ(insert_into_target(true, &nothing, "x", true).status(), PendingInsertion::kNotDelivered);
  // The explicit length keeps the NUL in the text; a plain literal would end at "a". Text with a
  // NUL is not delivered.
  EXPECT_EQ(insert_into_target(true, &target, std::string_view("a\0b", 3), true).status(),
            PendingInsertion::kNotDelivered);
  EXPECT_EQ(desktop->pastes(), 0);
}

TEST(InsertionStep, DispatchedPasteIsObservedAndConfirmed) {
  native::ScopedSimDesktop desktop;
  Editor editor(*desktop);
  OwnedTarget target = capture_recording_target();
  PendingInsertion pending = insert_into_target(true, &target, "XYZ", true);
  ASSERT_EQ(pending.status(), PendingInsertion::kDispatched);
  EXPECT_TRUE(pending.observe(3));
  // Once confirmed, the insertion no longer counts as dispatched.
  EXPECT_FALSE(pending.dispatched());
  std::u16string value;
  desktop->update_element(editor.id, [&](SimElement& f) { value = *f.value; });
  // Only the selected "ell" is replaced, so the "h" and "o" around it stay.
  EXPECT_TRUE(value == u"hXYZo");
  qv_wait_insertion_slot();
}

TEST(SelectionDelivery, ReadThenReplaceAndUnreadableSelectionFails) {
  native::ScopedSimDesktop desktop;
  Editor editor(*desktop);
  OwnedTarget target = capture_recording_target();
  const Selection selection = read_selection(target.element(), target.pid());
  EXPECT_EQ(selection, (Selection{"ell", 1, 3, "hello"}));
  // The refused text leaves the target usable: the delivery below succeeds with the same target
  // and selection.
  EXPECT_EQ(deliver_selection(target, selection, std::string_view("a\0", 2), true, true).status(),
            PendingInsertion::kNotDelivered);
  PendingInsertion pending = deliver_selection(target, selection, "ELL", true, true);
  ASSERT_EQ(pending.status(), PendingInsertion::kDispatched);
  EXPECT_TRUE(pending.observe(4));
  qv_wait_insertion_slot();

  // The field keeps its focus and value but has no selection range any more, which makes the read
  // fail.
  desktop->update_element(editor.id, [](SimElement& f) { f.selection.reset(); });
  try {
    read_selection(target.element(), target.pid());
    ADD_FAILURE() << "an unreadable selection was read";
  } catch (const Failure& failure) { EXPECT_EQ(failure.code(), "SELECTION_READ_FAILED"); }
}

}  // namespace
}  // namespace quorvel::insertion
