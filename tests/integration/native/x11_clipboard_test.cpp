// The X11 clipboard against other clients on a real X server: hostile and careless requestors of the
// large items it serves, owners too slow or too large to keep, odd target names, the clipboard manager
// at the program's end, and an idle clipboard that sleeps.
#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "native/desktop/desktop.hpp"
#include "native/desktop/x11/selection_data.hpp"
#include "native/desktop/x11/x11_clipboard.hpp"
#include "native/desktop/x11/x11_desktop.hpp"
#include "tests/support/eventually.hpp"
// X11 last: its macros (None, Bool, Status) clash with names above.
#include "native/desktop/x11/x11_windows.hpp"
#include "tests/support/x11_selection_peers.hpp"
#include "tests/support/x11_session.hpp"

namespace quorvel::native::x11 {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::eventually;
using Outcome = ClipboardSnapshot::Outcome;

// A restored clipboard of two large types, as a paste of an image copied from a browser leaves it.
ClipboardItems large_item() {
  std::string html(1'000'000, 'h');
  std::string png(1'000'000, 'p');
  return {ClipboardItem{{"text/html", html}, {"image/png", png}}};
}

class ClipboardOnX11 : public ::testing::Test {
 protected:
  // Every client of this process records its protocol errors instead of ending it (a peer writing to
  // a window that went away).
  ClipboardOnX11() { install_x11_error_handlers(); }

  std::unique_ptr<X11Clipboard> open(TransferLimits limits = {}) {
    auto clipboard = X11Clipboard::open(session.display(), limits);
    if (!clipboard) throw std::runtime_error("no clipboard");
    return clipboard;
  }

  // What another client reads from the clipboard now.
  std::string xclip_text() {
    const auto out = std::filesystem::path(session.runtime_dir()) / "xclip.out";
    session.run({"sh", "-c", "xclip -selection clipboard -o > '" + out.string() + "' 2>/dev/null"});
    std::ifstream in(out, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  testing::X11Session session;
};

// Requestors that ask in INCR and never read are bounded per requestor and in total, and end with
// their window or at their deadline.
TEST_F(ClipboardOnX11, RequestorsThatStopReadingAreBoundedAndDropped) {
  TransferLimits limits;
  limits.per_requestor = 3;
  limits.total = 8;
  limits.idle = 10s;  // longer than the requests below take on a busy machine
  auto clipboard = open(limits);
  ASSERT_TRUE(clipboard->own_items(large_item()));

  testing::ClipboardRequestor greedy(session.display());
  for (int i = 0; i < 300; ++i)
    ASSERT_TRUE(greedy.ask(i % 2 ? "text/html" : "image/png", "P" + std::to_string(i % 50))) << i;
  EXPECT_TRUE(eventually([&] { return clipboard->pending_transfers() == 3; })) << clipboard->pending_transfers();

  std::vector<std::unique_ptr<testing::ClipboardRequestor>> many;
  int refused = 0;
  for (int i = 0; i < 6; ++i) {
    many.push_back(std::make_unique<testing::ClipboardRequestor>(session.display()));
    if (!many.back()->ask("image/png", "MINE")) ++refused;
  }
  EXPECT_TRUE(eventually([&] { return clipboard->pending_transfers() == 8; })) << "the total cap holds";
  EXPECT_EQ(refused, 1) << "past the cap a request is refused";

  greedy.destroy_window();
  EXPECT_TRUE(eventually([&] { return clipboard->pending_transfers() == 5; }))
      << "a destroyed window ends its transfers";
  EXPECT_TRUE(eventually([&] { return clipboard->pending_transfers() == 0; }, 60s))
      << "readers that stopped are dropped";

  testing::ClipboardRequestor reader(session.display());
  const auto png = reader.read("image/png", "WHOLE");
  ASSERT_TRUE(png);
  EXPECT_EQ(*png, std::string(1'000'000, 'p')) << "a reader that reads gets the whole item";
}

// The server gives a new window the id of one gone: a new request on the same window and property
// replaces an interrupted one, and never reads the rest of the other item.
TEST_F(ClipboardOnX11, ANewRequestOnTheSameWindowAndPropertyReplacesTheInterruptedOne) {
  auto clipboard = open();
  ASSERT_TRUE(clipboard->own_items(large_item()));
  testing::ClipboardRequestor requestor(session.display());
  const auto announced = requestor.ask("image/png", "PASTE");
  ASSERT_TRUE(announced);
  ASSERT_EQ(announced->type, requestor.atom("INCR")) << "a large item comes in INCR";
  const auto html = requestor.read("text/html", "PASTE");
  ASSERT_TRUE(html);
  EXPECT_EQ(html->size(), 1'000'000u);
  EXPECT_EQ(*html, std::string(1'000'000, 'h')) << "text/html, not the rest of the image";
  // The owner ends a transfer when it sees the reader delete the last chunk, after the reader is done.
  EXPECT_TRUE(eventually([&] { return clipboard->pending_transfers() == 0; }));
}

// One deadline for the whole clipboard: an owner answering each of many types slowly is given up.
TEST_F(ClipboardOnX11, AnOwnerTooSlowForTheDeadlineTimesOutWithinIt) {
  std::vector<std::pair<std::string, std::string>> types;
  for (int i = 0; i < 20; ++i) types.emplace_back("text/x-type-" + std::to_string(i), "data");
  testing::SlowClipboardOwner owner(session.display(), types, 300ms);
  auto clipboard = open();
  // Each answer alone is well within the deadline; all of them together are not.
  EXPECT_EQ(clipboard->read(16 << 20, 1000ms).outcome, Outcome::TimedOut);
}

// A type name may hold any byte, 0x1F included: the snapshot keeps it and serves it back unchanged.
TEST_F(ClipboardOnX11, TypeNamesWithAnyByteSurviveTheSnapshot) {
  const std::string odd =
      "text/x\x1f"
      "8\x1f"
      "odd";
  {
    testing::SlowClipboardOwner owner(session.display(), {{odd, "odd data"}, {"UTF8_STRING", "plain"}}, 0ms);
    auto reader = open();
    const ClipboardSnapshot read = reader->read(16 << 20, 5s);
    ASSERT_EQ(read.outcome, Outcome::Read);
    ASSERT_EQ(read.items.size(), 1u);
    auto clipboard = open();
    ASSERT_TRUE(clipboard->own_items(read.items));
    testing::ClipboardRequestor requestor(session.display());
    EXPECT_EQ(requestor.read(odd, "ODD"), std::optional<std::string>("odd data"));
    EXPECT_EQ(requestor.read("UTF8_STRING", "PLAIN"), std::optional<std::string>("plain"));
  }
}

// A clipboard over the limit is read to the end of its transfer and left with its owner: the owner
// (xclip) still serves it afterwards.
TEST_F(ClipboardOnX11, AClipboardOverTheLimitIsLeftWithItsOwnerIntact) {
  const auto file = std::filesystem::path(session.runtime_dir()) / "big";
  std::string big(20 << 20, 'b');
  for (std::size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + (i / 4093) % 26);
  { std::ofstream(file, std::ios::binary) << big; }
  ASSERT_EQ(session.run({"sh", "-c", "xclip -selection clipboard -i < '" + file.string() + "'"}), 0);
  ASSERT_TRUE(eventually([&] {
    testing::ClipboardRequestor probe(session.display());
    return probe.ask("TARGETS", "T").has_value();
  })) << "xclip owns the clipboard";
  auto clipboard = open();
  const std::int64_t count = clipboard->change_count();
  EXPECT_EQ(clipboard->read(16 << 20, 20s).outcome, Outcome::TooLarge);
  EXPECT_EQ(clipboard->change_count(), count) << "no ownership taken";
  const std::string back = xclip_text();
  EXPECT_EQ(back.size(), big.size()) << "the owner still serves the whole item";
  EXPECT_TRUE(back == big);
}

// At the end, the clipboard goes to the clipboard manager, which keeps it after the program is gone.
TEST_F(ClipboardOnX11, TheClipboardManagerKeepsTheClipboardAfterTheEnd) {
  {
    auto clipboard = open();
    ASSERT_TRUE(clipboard->own_items({ClipboardItem{{"UTF8_STRING", "without a manager"}}}));
    EXPECT_FALSE(clipboard->hand_over(5s)) << "no manager runs";
  }
  EXPECT_EQ(xclip_text(), "") << "X11 keeps nothing without an owner";

  testing::TestClipboardManager manager(session.display());
  {
    auto clipboard = open();
    ASSERT_TRUE(clipboard->own_items(
        {ClipboardItem{{"UTF8_STRING", "kept by the manager 阔维"}, {"text/html", "<b>kept</b>"}}}));
    EXPECT_TRUE(clipboard->hand_over(20s));
  }
  EXPECT_EQ(manager.saves(), 1);
  EXPECT_EQ(xclip_text(), "kept by the manager 阔维");
}

// An idle clipboard sleeps on its connection instead of waking to look.
TEST_F(ClipboardOnX11, AnIdleClipboardDoesNotWakeUp) {
  auto clipboard = open();
  ASSERT_TRUE(clipboard->own_items({ClipboardItem{{"UTF8_STRING", "idle"}}}));
  const auto switches = [] {
    long total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name != "qv-x11-clipboard") continue;
      std::ifstream status(task.path() / "status");
      for (std::string line; std::getline(status, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
    }
    return total;
  };
  std::this_thread::sleep_for(200ms);
  const long before = switches();
  std::this_thread::sleep_for(2s);
  EXPECT_LE(switches() - before, 2) << "wake-ups of the idle clipboard's thread in 2 s";
}

}  // namespace
}  // namespace quorvel::native::x11
