// The pure parts of the X11 clipboard: snapshot keys, property data, target lists, incoming INCR and
// the bookkeeping of the INCR transfers it serves.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "native/desktop/x11/selection_data.hpp"
#include "native/desktop/x11/selection_transfers.hpp"
#include "native/desktop/x11/terminal_windows.hpp"

namespace quorvel::native::x11 {
namespace {

using namespace std::chrono_literals;
using Clock = OutgoingTransfers::Clock;

// Judging by the rows, a target is its own key only if the type equals it, the format is 8 and the
// name is neither empty nor contains the separator \x1f. All other combinations need the longer
// form, which must still split back into exactly the same three parts.
TEST(SnapshotKey, EveryTargetTypeAndFormatComesBackAndBareTargetsStayBare) {
  struct Case {
    std::string target, type;
    int format;
    bool bare;
  };
  // Literals are split after \x1f because a hex escape takes in every hex digit that follows:
  // "\x1f8" would be one escape, not a separator and an 8.
  const Case cases[] = {
      {"UTF8_STRING", "UTF8_STRING", 8, true},
      {"text/html", "text/html", 8, true},
      {"TEXT", "UTF8_STRING", 8, false},
      {"image/png", "image/png", 32, false},
      {"text/x\x1f"
       "8\x1f"
       "odd",
       "text/x\x1f"
       "8\x1f"
       "odd",
       8, false},
      {"a\x1f",
       "\x1f"
       "b",
       16, false},
      {"", "", 8, false},
  };
  for (const Case& c : cases) {
    const std::string key = snapshot_key(c.target, c.type, c.format);
    EXPECT_EQ(key == c.target, c.bare) << c.target;
    const auto parts = parse_snapshot_key(key);
    ASSERT_TRUE(parts) << c.target;
    EXPECT_EQ(parts->target, c.target);
    EXPECT_EQ(parts->type, c.type);
    EXPECT_EQ(parts->format, c.format);
  }
  // Refused are an empty string, a separator in a key that does not begin with one, a key that
  // stops after the format, the format 7, a number 9 greater than the two characters left, and two
  // equal halves "a" of format 8, for which the bare key "a" already stands.
  for (const std::string_view foreign : {"",
                                         "a\x1f"
                                         "b",
                                         "\x1f"
                                         "8",
                                         "\x1f"
                                         "7\x1f"
                                         "1\x1f"
                                         "ab",
                                         "\x1f"
                                         "8\x1f"
                                         "9\x1f"
                                         "ab",
                                         "\x1f"
                                         "8\x1f"
                                         "1\x1f"
                                         "aa"})
    EXPECT_FALSE(parse_snapshot_key(foreign)) << "a key no snapshot makes";
}

TEST(PropertyData, ItemsOfEachFormatPackAndComeBack) {
  // The second half sets the top bit of its 16-bit and 32-bit items, so a sign extension that
  // leaked into the packed bytes would show.
  const std::string packed("\x01\x02\x03\x04\xff\xfe\xfd\xfc", 8);
  for (const int format : {8, 16, 32}) {
    int items = 0;
    // Xlib passes items of format 32 as C longs, which take eight bytes each where long has 64
    // bits, so the buffer can be larger than the packed data. The count is in items, not bytes: 8,
    // 4 and 2.
    const auto xlib = xlib_items(packed, format, items);
    EXPECT_EQ(items, static_cast<int>(8 / (format / 8)));
    EXPECT_EQ(packed_items(xlib.data(), static_cast<unsigned long>(items), format), packed) << format;
  }
}

TEST(TargetList, AtomsKeepTheirOrderWithoutZeroRepeatsOrAPartialItem) {
  const auto atom = [](std::uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); };
  // Zero is None in X11 and names no target. The second 7 goes as a repeat, and the two trailing
  // bytes are only half of a 32-bit atom.
  EXPECT_EQ(target_atoms(atom(7) + atom(0) + atom(9) + atom(7) + atom(3) + "\x01\x02"),
            (std::vector<std::uint32_t>{7, 9, 3}));
  EXPECT_TRUE(target_atoms("").empty());
}

TEST(IncrAssembly, ChunksJoinUntilTheEmptyOneAndTooMuchIsReadToTheEndButDropped) {
  // "hello word" is exactly 10 bytes, so the limit itself still fits.
  IncrAssembly fits(10);
  EXPECT_FALSE(fits.take("UTF8_STRING", 8, "hello "));
  EXPECT_FALSE(fits.take("UTF8_STRING", 8, "word"));
  EXPECT_TRUE(fits.take("UTF8_STRING", 8, ""));
  EXPECT_FALSE(fits.too_large());
  EXPECT_EQ(fits.take_result(), (TypedData{"", "UTF8_STRING", 8, "hello word"}));

  IncrAssembly over(10);
  EXPECT_FALSE(over.take("image/png", 8, "0123456789"));
  // The eleventh byte passes the limit, yet take goes on answering false: only the empty chunk
  // ends an INCR transfer, and the owner sends the next chunk after the previous one has been
  // consumed.
  EXPECT_FALSE(over.take("image/png", 8, "x"));
  EXPECT_FALSE(over.take("image/png", 8, "more after the limit"));
  EXPECT_TRUE(over.take("image/png", 8, ""));
  EXPECT_TRUE(over.too_large());
  // 10 + 1 + 20 bytes: dropped data is counted too.
  EXPECT_EQ(over.received(), 31u);
  EXPECT_TRUE(over.take_result().bytes.empty());
}

// The content does not matter, only that 100 bytes in chunks of 4 leave a transfer unfinished.
std::shared_ptr<const std::string> data_of(std::size_t size) { return std::make_shared<const std::string>(size, 'd'); }

TEST(OutgoingTransfers, ChunksCoverTheDataInOrderAndAnEmptyOneEndsTheTransfer) {
  OutgoingTransfers transfers({.chunk = 4, .per_requestor = 4, .total = 8, .idle = 1s});
  const auto now = Clock::now();
  // Requestor 1, property 10, type 99, format 8. Ten bytes come out as chunks of 4, 4 and 2,
  // followed by the empty one.
  ASSERT_EQ(transfers.start(1, 10, 99, 8, std::make_shared<const std::string>("abcdefghij"), now),
            OutgoingTransfers::Start::Started);
  std::string sent;
  for (;;) {
    const auto chunk = transfers.next(1, 10, now);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->type, 99u);
    if (chunk->last()) break;
    sent += chunk->data->substr(chunk->offset, chunk->length);
  }
  EXPECT_EQ(sent, "abcdefghij");
  EXPECT_FALSE(transfers.serving(1));
  EXPECT_FALSE(transfers.next(1, 10, now)) << "nothing waits there any more";
}

TEST(OutgoingTransfers, ReplacedOnTheSameWindowAndPropertyCappedAndDropped) {
  OutgoingTransfers transfers({.chunk = 4, .per_requestor = 2, .total = 3, .idle = 1s});
  const auto now = Clock::now();
  transfers.start(1, 10, 1, 8, std::make_shared<const std::string>("image data"), now);
  // Takes "imag" first, so that a replacement which kept the old offset would be noticed.
  ASSERT_TRUE(transfers.next(1, 10, now));
  transfers.start(1, 10, 2, 8, std::make_shared<const std::string>("html"), now);
  EXPECT_EQ(transfers.size(), 1u) << "replaced";
  const auto first = transfers.next(1, 10, now);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, 2u);
  EXPECT_EQ(first->data->substr(first->offset, first->length), "html") << "the new item from its start";

  transfers.start(1, 11, 1, 8, data_of(100), now);
  // The html transfer has handed out all its bytes but still counts, because its empty chunk has
  // not been fetched. With property 11 it fills the two places, so property 12 pushes it out.
  transfers.start(1, 12, 1, 8, data_of(100), now);
  EXPECT_EQ(transfers.count_for(1), 2u) << "a requestor's next transfer ends its oldest";
  EXPECT_FALSE(transfers.next(1, 10, now));
  EXPECT_EQ(transfers.start(2, 10, 1, 8, data_of(100), now + 500ms), OutgoingTransfers::Start::Started);
  // Two transfers of requestor 1 and one of requestor 2 reach the total of 3. Here the newcomer is
  // turned away and nobody else's transfer is ended.
  EXPECT_EQ(transfers.start(3, 10, 1, 8, data_of(100), now), OutgoingTransfers::Start::Refused) << "the total cap";
  EXPECT_EQ(transfers.size(), 3u);

  EXPECT_EQ(transfers.next_deadline(), now + 1s);
  // Properties 11 and 12 both run out, but their requestor is listed once. Requestor 2 began 500
  // ms later and stays.
  EXPECT_EQ(transfers.expire(now + 1s), (std::vector<std::uint64_t>{1})) << "requestor 1 stopped reading";
  EXPECT_TRUE(transfers.serving(2));
  transfers.forget_requestor(2);
  EXPECT_EQ(transfers.size(), 0u);
  EXPECT_FALSE(transfers.next_deadline());
}

// Either string is enough on its own and the other may be empty; two empty strings match nothing.
TEST(TerminalWindows, KnownTerminalsByClassOrNameInAnyCase) {
  EXPECT_TRUE(terminal_window("xterm", "XTerm"));
  EXPECT_TRUE(terminal_window("gnome-terminal-server", "Gnome-terminal"));
  EXPECT_TRUE(terminal_window("", "kitty"));
  EXPECT_TRUE(terminal_window("Alacritty", ""));
  EXPECT_FALSE(terminal_window("mousepad", "Mousepad"));
  EXPECT_FALSE(terminal_window("", ""));
}

}  // namespace
}  // namespace quorvel::native::x11
