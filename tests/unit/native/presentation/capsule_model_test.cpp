/*
 * Pins down how CapsuleModel decides what is shown, for how long, at what size, and which action a
 * click yields, all without a real window. Content enters through update(), which compares id and
 * revision with what it already knows; size, buttons, labels and countdown are then read back from
 * the model. Time moves only when a test advances the manual clock and calls tick(). An action
 * leaves the model as a report, either from tick() when the countdown ends or from
 * pointer_released(). Parsing of the JSON content and the label function are also tested on their
 * own.
 */
#include "native/capsule/capsule_model.hpp"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/fixed_text_measure.hpp"

namespace quorvel::native {
namespace {

using namespace std::chrono_literals;

const Screen kScreen{1, {0, 0, 1280, 800}, {0, 0, 1280, 770}, 1.0};

// Builds a visible English capsule with its primary button enabled, so each test changes just the
// field it is about. The caller picks id and revision, because they decide whether update()
// accepts the content.
CapsuleContent content(std::uint64_t id, std::uint64_t revision, CapsuleFamily family, std::string body = "hello") {
  CapsuleContent c;
  c.id = id;
  c.revision = revision;
  c.family = family;
  c.body = std::move(body);
  c.english = true;
  c.primary_enabled = true;
  c.visible = true;
  return c;
}

// The screen is set in the constructor, so every test starts with a place to lay the capsule out.
class CapsuleTest : public ::testing::Test {
 protected:
  CapsuleTest() { capsule.set_screen(kScreen); }

  // Runs the 16 ms timer for `span`; answers the first report.
  std::optional<CapsuleReport> run_for(std::chrono::milliseconds span) {
    // Time moves in whole ticks, so a span is rounded up: 200 ms takes 13 ticks, or 208 ms. The
    // loop ends at the first report and leaves the rest of the span unspent.
    for (auto t = 0ms; t < span; t += 16ms) {
      clock.advance(16ms);
      if (auto report = capsule.tick()) return report;
    }
    return std::nullopt;
  }
  Point centre_of(int action) const {
    for (const auto& b : capsule.buttons())
      if (b.action == action) return {b.rect.x + b.rect.width / 2, b.rect.y + b.rect.height / 2};
    // The failure is recorded but does not stop the test; the caller goes on with the point (0,
    // 0).
    ADD_FAILURE() << "no button " << action;
    return {};
  }

  // The clock and the measure must stay declared before the capsule, since members are initialised
  // in that order and the capsule is built from both.
  ManualClock clock;
  testing::FixedTextMeasure measure;
  CapsuleModel capsule{clock, measure};
};

// An empty object is valid and yields id 0, the Recovery family and an invisible capsule. Anything
// that is not an object gives no value, whether it is valid JSON such as "[]" and "3" or does not
// parse at all.
TEST(CapsuleContentJson, ReadsTheKeysAndDefaultsTheMissingOnes) {
  const auto c = parse_capsule_content(
      R"({"id":7,"revision":3,"family":"assistant","body":"hi","english":true,"replace":true,"primaryEnabled":true,"error":true,"busy":3,"visible":true})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, 7u);
  EXPECT_EQ(c->revision, 3u);
  EXPECT_EQ(c->family, CapsuleFamily::Assistant);
  EXPECT_EQ(c->body, "hi");
  EXPECT_TRUE(c->english && c->replace && c->primary_enabled && c->error && c->visible);
  EXPECT_EQ(c->busy, 3);
  const auto empty = parse_capsule_content("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->id, 0u);
  EXPECT_FALSE(empty->visible);
  EXPECT_EQ(empty->family, CapsuleFamily::Recovery);
  // The largest 64-bit id has to survive unchanged; reading it through a double or a signed
  // integer would alter it.
  EXPECT_EQ(parse_capsule_content(R"({"id":18446744073709551615})")->id, 18446744073709551615u);
  EXPECT_EQ(parse_capsule_content(R"({"family":"terminal"})")->family, CapsuleFamily::Terminal);
  for (const char* text : {"[]", "3", "nope", ""}) EXPECT_FALSE(parse_capsule_content(text)) << text;
}

// The id outranks the revision: with (5, 2) shown, (4, 9) is refused despite its higher revision.
// An equal pair is refused too, so sending the same content twice has no effect.
TEST_F(CapsuleTest, UpdatesAreAcceptedOnlyWhenNewerByIdThenRevision) {
  EXPECT_TRUE(capsule.update(content(5, 2, CapsuleFamily::Recovery)));
  EXPECT_FALSE(capsule.update(content(5, 1, CapsuleFamily::Recovery)));
  EXPECT_FALSE(capsule.update(content(5, 2, CapsuleFamily::Recovery)));
  EXPECT_FALSE(capsule.update(content(4, 9, CapsuleFamily::Recovery)));
  EXPECT_TRUE(capsule.update(content(5, 3, CapsuleFamily::Recovery)));
  EXPECT_EQ(capsule.content()->revision, 3u);
  EXPECT_TRUE(capsule.visible());
}

// hide() drops the content but remembers the id, so even revision 99 of id 5 stays away and only
// id 6 brings the capsule back.
TEST_F(CapsuleTest, AfterHideOnlyANewIdShows) {
  capsule.update(content(5, 1, CapsuleFamily::Recovery));
  capsule.hide();
  EXPECT_FALSE(capsule.visible());
  EXPECT_FALSE(capsule.content());
  EXPECT_FALSE(capsule.update(content(5, 99, CapsuleFamily::Recovery)));
  EXPECT_TRUE(capsule.update(content(6, 1, CapsuleFamily::Recovery)));
  EXPECT_TRUE(capsule.visible());
  EXPECT_TRUE(capsule.overlay_suppressed());
}

// Unlike hide(), an update with visible off does not bar its id: revision 3 of id 5 is accepted
// again. The hiding update itself must still be newer, hence revision 2.
TEST_F(CapsuleTest, AnInvisibleUpdateHidesAndForgets) {
  capsule.update(content(5, 1, CapsuleFamily::Recovery));
  auto off = content(5, 2, CapsuleFamily::Recovery);
  off.visible = false;
  EXPECT_TRUE(capsule.update(off));
  EXPECT_FALSE(capsule.visible());
  EXPECT_FALSE(capsule.overlay_suppressed());
  EXPECT_FALSE(capsule.content());
  EXPECT_TRUE(capsule.update(content(5, 3, CapsuleFamily::Recovery)));
}

// 9900 ms becomes 619 ticks, or 9904 ms, so the capsule is still up with progress at about 0.99.
// The next 200 ms pass the ten-second mark, and the report carries the id and revision that were
// on show.
TEST_F(CapsuleTest, ARecoveryCapsuleLeftAloneHidesAfterTenSecondsAndReportsTheClose) {
  capsule.update(content(5, 4, CapsuleFamily::Recovery));
  EXPECT_EQ(capsule.timeout_seconds(), 10);
  EXPECT_FALSE(run_for(9900ms));
  EXPECT_TRUE(capsule.visible());
  EXPECT_GT(capsule.progress(), 0.98);
  const auto report = run_for(200ms);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->id, 5u);
  EXPECT_EQ(report->revision, 4u);
  EXPECT_EQ(report->action, kCapsuleClose);
  EXPECT_FALSE(capsule.visible());
  EXPECT_FALSE(capsule.timer_running());
  // the content is kept: a higher revision of the same id shows it again
  ASSERT_TRUE(capsule.content());
  EXPECT_TRUE(capsule.update(content(5, 5, CapsuleFamily::Recovery)));
  EXPECT_TRUE(capsule.visible());
  // Coming back after a timeout starts a full countdown instead of resuming the used-up one.
  EXPECT_EQ(capsule.remaining_seconds(), 10);
}

TEST_F(CapsuleTest, TheCountdownPausesWhileHoveredAndWhileBusy) {
  capsule.update(content(5, 1, CapsuleFamily::Recovery));
  capsule.pointer_entered();
  EXPECT_FALSE(run_for(30s));
  // Hovering ends before the busy content arrives, so the second wait shows that busy alone holds
  // the countdown. After a minute of pauses all 10 seconds remain, and the idle run at the end
  // needs 632 ticks, or 10112 ms, to use them up.
  capsule.pointer_exited();
  auto busy = content(5, 2, CapsuleFamily::Recovery);
  busy.busy = kCapsuleCopy;
  capsule.update(busy);
  EXPECT_FALSE(run_for(30s));
  EXPECT_EQ(capsule.remaining_seconds(), 10);
  capsule.update(content(5, 3, CapsuleFamily::Recovery));
  EXPECT_TRUE(run_for(10100ms));
}

// 4000 ms is exactly 250 ticks, so 6 seconds are left, and a new revision of the same id must not
// refill them. With an error the timeout becomes 0, which means no countdown at all.
TEST_F(CapsuleTest, AnUpdateOfTheShownContentContinuesTheCountdownAndAnErrorStopsIt) {
  capsule.update(content(5, 1, CapsuleFamily::Recovery));
  run_for(4000ms);
  capsule.update(content(5, 2, CapsuleFamily::Recovery));
  EXPECT_NEAR(capsule.remaining_seconds(), 6.0, 0.05);
  auto failed = content(5, 3, CapsuleFamily::Recovery);
  failed.error = true;
  capsule.update(failed);
  EXPECT_EQ(capsule.timeout_seconds(), 0);
  EXPECT_FALSE(capsule.timer_running());
  EXPECT_FALSE(run_for(30s));
}

// Hovering, which pauses a recovery capsule, has no effect here: nothing is reported after 1408
// ms, and the close comes before 1616 ms.
TEST_F(CapsuleTest, ATerminalPillHidesAfterOneAndAHalfSecondsEvenWhileHovered) {
  capsule.update(content(5, 1, CapsuleFamily::Terminal));
  capsule.pointer_entered();
  EXPECT_FALSE(run_for(1400ms));
  EXPECT_TRUE(run_for(200ms));
}

TEST_F(CapsuleTest, AssistantAndErrorCapsulesStayUntilAButtonIsUsed) {
  capsule.update(content(5, 1, CapsuleFamily::Assistant));
  EXPECT_FALSE(capsule.timer_running());
  auto failed = content(6, 1, CapsuleFamily::Recovery);
  failed.error = true;
  capsule.update(failed);
  EXPECT_FALSE(capsule.timer_running());
  EXPECT_FALSE(run_for(60s));
  EXPECT_TRUE(capsule.visible());
}

// Expected heights are written as sums whose third term is the body, 19 for each line of text; the
// other terms depend on the family and on the error state.
struct SizeCase {
  const char* name;
  CapsuleFamily family;
  std::string body;
  bool error;
  double width;
  double height;
};

TEST_F(CapsuleTest, WidthAndHeightFollowTheFamilyTheBodyAndTheError) {
  const std::string long_line(100, 'x');   // 675 wide on one line
  const std::string very_long(2000, 'x');  // many lines
  // The 100-character body is 675 wide. A capped recovery capsule leaves 440 - 2 × 18 = 404 for
  // text and an assistant 464, so both need two lines, 38 high. Past 260 or 300 the height stops
  // growing and the body scrolls.
  const SizeCase cases[] = {
      {"terminal pill", CapsuleFamily::Terminal, "", false, 104, 36},
      {"short recovery with countdown", CapsuleFamily::Recovery, "hello", false, 340, 37 + 7 + 19 + 51},
      {"recovery error without countdown", CapsuleFamily::Recovery, "hello", true, 340, 37 + 8 + 19 + 87},
      {"short assistant", CapsuleFamily::Assistant, "hello", false, 400, 38 + 10 + 19 + 52},
      {"wide recovery is capped", CapsuleFamily::Recovery, long_line, false, 440, 37 + 7 + 38 + 51},
      {"wide assistant is capped", CapsuleFamily::Assistant, long_line, false, 500, 38 + 10 + 38 + 52},
      {"long recovery scrolls in 260", CapsuleFamily::Recovery, very_long, false, 440, 260},
      {"long assistant scrolls in 300", CapsuleFamily::Assistant, very_long, false, 500, 300},
  };
  std::uint64_t id = 1;
  for (const auto& c : cases) {
    // Each case gets a new id, so it counts as new content and does not inherit the width of the
    // case before.
    auto update = content(++id, 1, c.family, c.body);
    update.error = c.error;
    ASSERT_TRUE(capsule.update(update)) << c.name;
    EXPECT_EQ(capsule.width(), c.width) << c.name;
    EXPECT_EQ(capsule.height(), c.height) << c.name;
    // The capsule is centred on the 1280-wide screen: a width of 440 gives x = 420.
    EXPECT_EQ(capsule.frame().x, (1280 - c.width) / 2) << c.name;
    EXPECT_EQ(capsule.frame().y, 14) << c.name;
  }
}

// The width is the 300 of the screen less 16, the height its 200 less 28. The text area keeps 18
// on either side, 284 - 36 = 248, and has 172 - 51 - 44 = 77 left for the scrolling body.
TEST_F(CapsuleTest, ASmallWorkAreaLimitsWidthAndHeight) {
  capsule.set_screen(Screen{1, {0, 0, 300, 200}, {0, 0, 300, 200}, 1.0});
  capsule.update(content(1, 1, CapsuleFamily::Recovery, std::string(2000, 'x')));
  EXPECT_EQ(capsule.width(), 284);
  EXPECT_EQ(capsule.height(), 172);
  EXPECT_EQ(capsule.scroll_rect(), (Rect{18, 51, 248, 172 - 51 - 44}));
}

TEST_F(CapsuleTest, AnUpdateOfTheSameContentKeepsTheWidthAndTheScrollPosition) {
  capsule.update(content(1, 1, CapsuleFamily::Recovery, std::string(2000, 'x')));
  capsule.scroll_by(50);
  capsule.scroll_by(-20);
  EXPECT_EQ(capsule.scroll_offset(), 30);
  capsule.update(content(1, 2, CapsuleFamily::Recovery, std::string(1900, 'y')));
  EXPECT_EQ(capsule.width(), 440);
  EXPECT_EQ(capsule.scroll_offset(), 30);
  // An oversized scroll stops where the end of the body meets the bottom of the text area, so no
  // blank space can be scrolled into view.
  capsule.scroll_by(1e9);
  EXPECT_EQ(capsule.scroll_offset(), capsule.body_height() - capsule.scroll_rect().height);
  capsule.update(content(2, 1, CapsuleFamily::Recovery, "short"));  // new content starts at the top
  EXPECT_EQ(capsule.scroll_offset(), 0);
  EXPECT_EQ(capsule.width(), 340);
}

// Positions are worked out from the right edge: Copy starts at 340 - 18 - 54 = 268, and Discard, 7
// × 6.5 + 24 = 69.5 wide, starts 12 further left at 186.5. The third slot is present but holds no
// action, so code that walks the buttons must expect kCapsuleNone.
TEST_F(CapsuleTest, RecoveryButtonsAreLaidOutFromTheRight) {
  capsule.update(content(1, 1, CapsuleFamily::Recovery));
  const double w = 340, h = capsule.height(), y = h - 28 - 7;
  const auto& b = capsule.buttons();
  EXPECT_EQ(b[0].action, kCapsuleCopy);
  EXPECT_EQ(b[0].label, "Copy");
  EXPECT_EQ(b[0].rect, (Rect{w - 18 - 54, y, 54, 28}));  // 4 × 6.5 + 24 → the 54 minimum
  // the hit area is limited to the width "Copying…" needs: 8 × 6.5 + 24 = 76, capped by 54 + 8
  EXPECT_EQ(b[0].hit, (Rect{w - 18 - 54 - 4, y - 3, 62, 34}));
  EXPECT_EQ(b[1].action, kCapsuleDismiss);
  EXPECT_EQ(b[1].label, "Discard");
  EXPECT_EQ(b[1].rect, (Rect{w - 18 - 54 - 12 - 69.5, y, 69.5, 28}));
  EXPECT_EQ(b[2].action, kCapsuleNone);
  EXPECT_EQ(capsule.close_hit(), (Rect{w - 48, 8, 36, 36}));
}

// Only the button named by busy changes its label, and its width follows the longer text. The
// others are placed after it, which puts Cancel at 400 - 18 - 68 - 12 - 54 - 12 - 54 = 182.
TEST_F(CapsuleTest, AssistantButtonsAndTheBusyLabel) {
  auto c = content(1, 1, CapsuleFamily::Assistant);
  c.busy = kCapsulePrimary;
  capsule.update(c);
  const double w = 400, y = capsule.height() - 28 - 10;
  const auto& b = capsule.buttons();
  EXPECT_EQ(b[0].action, kCapsulePrimary);
  EXPECT_EQ(b[0].label, "Working\u2026");
  EXPECT_EQ(b[0].rect, (Rect{w - 18 - 68, y, 68, 28}));  // 8 × 6.5 + 2 × 8
  EXPECT_EQ(b[0].hit, (Rect{w - 18 - 68 - 6, y - 4, 80, 36}));
  EXPECT_EQ(b[1].action, kCapsuleCopy);
  EXPECT_EQ(b[1].rect.width, 54);  // 26 + 28
  EXPECT_EQ(b[2].action, kCapsuleDismiss);
  EXPECT_EQ(b[2].label, "Cancel");
  EXPECT_EQ(b[2].rect.width, 54);  // 39 + 12 → the minimum
  EXPECT_EQ(b[2].rect.x, w - 18 - 68 - 12 - 54 - 12 - 54);
}

TEST_F(CapsuleTest, HitTestAndRelease) {
  capsule.update(content(1, 1, CapsuleFamily::Assistant));
  const Point insert = centre_of(kCapsulePrimary), copy = centre_of(kCapsuleCopy), cancel = centre_of(kCapsuleDismiss);
  // This point is the centre of the close area, which starts 48 from the right edge and is 36
  // wide.
  EXPECT_EQ(capsule.action_at({capsule.width() - 30, 26}), kCapsuleClose);
  EXPECT_EQ(capsule.action_at({5, 5}), kCapsuleNone);
  capsule.pointer_pressed(copy);
  auto report = capsule.pointer_released(copy);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->action, kCapsuleCopy);
  // A click counts only if press and release land on the same action. The failed attempt leaves
  // nothing behind, as the next press and release on the primary button works normally.
  capsule.pointer_pressed(copy);
  EXPECT_FALSE(capsule.pointer_released(cancel));  // pressed on one, released on another
  capsule.pointer_pressed(insert);
  EXPECT_EQ(capsule.pointer_released(insert)->action, kCapsulePrimary);

  auto disabled = content(1, 2, CapsuleFamily::Assistant);
  disabled.primary_enabled = false;
  capsule.update(disabled);
  // The primary button keeps its place when disabled, so the earlier point still applies, but the
  // click reports nothing.
  capsule.pointer_pressed(insert);
  EXPECT_FALSE(capsule.pointer_released(insert));

  auto busy = content(1, 3, CapsuleFamily::Assistant);
  busy.busy = kCapsuleCopy;
  capsule.update(busy);
  EXPECT_EQ(capsule.action_at({capsule.width() - 30, 26}), kCapsuleNone);  // the close button is inert
  capsule.pointer_pressed(cancel);
  EXPECT_FALSE(capsule.pointer_released(cancel));

  capsule.update(content(2, 1, CapsuleFamily::Terminal));
  // For the pill this is (74, 20), well inside its 104 by 36 area, yet there is nothing to click.
  EXPECT_EQ(capsule.action_at({capsule.width() - 30, 20}), kCapsuleNone);
}

TEST_F(CapsuleTest, PointerTracksTheHoveredAction) {
  capsule.update(content(1, 1, CapsuleFamily::Recovery));
  capsule.pointer_entered();
  capsule.pointer_moved(centre_of(kCapsuleDismiss));
  EXPECT_EQ(capsule.hovered_action(), kCapsuleDismiss);
  capsule.pointer_exited();
  EXPECT_EQ(capsule.hovered_action(), kCapsuleNone);
  EXPECT_FALSE(capsule.hovering());
}

// One row holds the expected texts in English and Chinese. Rows without an error expect an empty
// message, and the primary texts of the Recovery rows are not compared.
struct LabelCase {
  CapsuleFamily family;
  bool error;
  bool replace;
  const char* title_en;
  const char* title_zh;
  const char* message_en;
  const char* message_zh;
  const char* primary_en;
  const char* primary_zh;
  const char* second_en;
  const char* second_zh;
};

TEST_F(CapsuleTest, LabelsInBothLanguages) {
  const LabelCase cases[] = {
      {CapsuleFamily::Assistant, false, false, "Voice assistant", "语音助手", "", "", "Insert", "插入", "Cancel",
       "取消"},
      {CapsuleFamily::Assistant, true, true, "Voice assistant", "语音助手",
       "Action incomplete. Target may have changed; copy or cancel.", "操作未完成。目标可能已变化，可复制或取消。",
       "Replace", "替换选区", "Cancel", "取消"},
      {CapsuleFamily::Recovery, false, false, "Text ready", "文字已准备好", "", "", "", "", "Discard", "放弃"},
      {CapsuleFamily::Recovery, true, false, "Couldn't copy.", "复制失败", "Clipboard unavailable. Try copying again.",
       "剪贴板暂不可用，请重试复制。", "", "", "Discard", "放弃"},
  };
  std::uint64_t id = 1;
  for (const auto& c : cases) {
    for (const bool en : {true, false}) {
      // Each language needs a fresh id as well: with a repeated id and revision the update would
      // be refused, and title() would still answer in the previous language.
      auto update = content(++id, 1, c.family);
      update.english = en;
      update.error = c.error;
      update.replace = c.replace;
      capsule.update(update);
      EXPECT_EQ(capsule.title(), en ? c.title_en : c.title_zh);
      EXPECT_EQ(capsule.message(), en ? c.message_en : c.message_zh);
      EXPECT_EQ(capsule_button_label(update, kCapsuleDismiss, false), en ? c.second_en : c.second_zh);
      EXPECT_EQ(capsule_button_label(update, kCapsuleCopy, false), en ? "Copy" : "复制");
      if (c.family == CapsuleFamily::Assistant) {
        EXPECT_EQ(capsule_button_label(update, kCapsulePrimary, false), en ? c.primary_en : c.primary_zh);
        // The last argument asks for the busy wording directly, so the labels can be checked
        // without making the model busy.
        EXPECT_EQ(capsule_button_label(update, kCapsulePrimary, true), en ? "Working\u2026" : "处理中\u2026");
      } else {
        EXPECT_EQ(capsule_button_label(update, kCapsuleCopy, true), en ? "Copying\u2026" : "正在复制\u2026");
      }
    }
  }
  auto pill = content(++id, 1, CapsuleFamily::Terminal);
  capsule.update(pill);
  EXPECT_EQ(capsule.pill(), "Copied");
  pill.english = false;
  pill.id = ++id;
  capsule.update(pill);
  EXPECT_EQ(capsule.pill(), "已复制");
}

}  // namespace
}  // namespace quorvel::native
