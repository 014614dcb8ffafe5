// AI text on a real X server: the selection of the GTK fixture's entry read through AT-SPI, rewritten
// by the fake service's text model, shown as the assistant notice and put back over the selection
// from the capsule's replace button, the new text read back through AT-SPI.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "native/desktop/desktop.hpp"
#include "native/desktop/utf16.hpp"
#include "native/desktop/x11/x11_desktop.hpp"
#include "native/input/native_input.hpp"
#include "native/insertion/delivery.hpp"
#include "src/insertion/owned_target.hpp"
#include "tests/fakes/run_sync.hpp"
#include "tests/support/scoped_desktop.hpp"
#include "tests/support/session_fixture.hpp"
// X11 last: its macros (None, Bool, Status) clash with names above.
#include "tests/support/x11_session.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

bool wait_for(const std::function<bool()>& done, std::chrono::seconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class TextSessionOnX11 : public SessionTest {
 protected:
  TextSessionOnX11() {
    desktop = native::x11::open_x11_desktop(x11.display().c_str());
    if (!desktop) throw std::runtime_error("no X11 desktop");
    native::PlatformParts parts = native::parts_over(desktop);
    native::give_generous_budgets(parts);
    platform.emplace(std::move(parts));
  }

  ~TextSessionOnX11() override {
    app.reset();  // the session releases its targets while the desktop is still there
    platform.reset();
    desktop.reset();
  }

  std::u16string entry_value() {
    insertion::OwnedTarget target = insertion::capture_recording_target();
    if (!target.captured()) return u"<nothing focused>";
    native::AxStatus status = native::AxStatus::Failure;
    return static_cast<native::AxElement*>(target.element())->value(&status).value_or(u"<unreadable>");
  }

  X11Session x11;
  std::shared_ptr<native::Desktop> desktop;
  std::optional<native::ScopedPlatform> platform;
};

TEST_F(TextSessionOnX11, TheSelectionOfTheEntryIsRewrittenAndReadBackThroughAccessibility) {
  const pid_t fixture = x11.start_fixture("entry");
  ASSERT_TRUE(wait_for([&] {
    const auto front = desktop->frontmost_application();
    return front && front->pid == fixture;
  }));
  ASSERT_TRUE(wait_for([&] { return insertion::capture_recording_target().element() != nullptr; }));
  {
    insertion::OwnedTarget target = insertion::capture_recording_target();
    auto* element = static_cast<native::AxElement*>(target.element());
    ASSERT_EQ(element->set_selected_range(native::TextRange{3, 1}), native::AxStatus::NoError);  // "b"
    ASSERT_TRUE(wait_for([&] { return element->selected_range(nullptr) == native::TextRange{3, 1}; }));
  }
  service.set_text_model([](const fakes::TextCall& call) -> std::optional<std::string> {
    // The model sees the selection as its edit target and answers its replacement.
    if (call.text.find(">\nb\n<") == std::string::npos) return std::string(R"({"kind":"ANSWER","text":"no target"})");
    return std::string(R"({"kind":"EDIT","text":"BEE"})");
  });

  const text_processing::TextView opened = dictation().begin_text_capture_view();
  EXPECT_EQ(opened.source, "b");
  ASSERT_TRUE(opened.has_target);
  const text_processing::TextView answered =
      fakes::run_sync(dictation().process_text_request(opened.session, "shout it"));
  ASSERT_TRUE(answered.result);
  ASSERT_EQ(answered.result->text, "BEE");
  const auto notice = read([](session::Controller& c, const session::Snapshot&) { return c.capsule; });
  ASSERT_TRUE(notice && notice->replace && notice->primary_enabled);

  dictation().capsule_action(notice->id, notice->revision, 3);
  EXPECT_TRUE(wait_for([&] { return entry_value() == u"a\U0001F600BEEc"; })) << native::to_utf8(entry_value());
  EXPECT_TRUE(wait_until([](session::Controller&, const session::Snapshot& s) {
    return s.stage == session::kCompleted && s.delivery_evidence == session::DeliveryEvidence::Confirmed;
  })) << "the paste is proven";
}

}  // namespace
}  // namespace quorvel::testing
