// The X11 clipboard's conversions on any bytes: snapshot keys parse only when a snapshot could have
// made them and then make the same key again; any names, types and formats survive a key; property
// data of each format come back through Xlib's form; target lists hold no zero and no repeat; an
// incoming INCR transfer never keeps more than its limit; and the transfers served, driven by any
// sequence of requests, deletions, window ends and deadlines, send each item whole and in order and
// never exceed their caps.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "fuzz/contract.hpp"
#include "native/desktop/x11/selection_data.hpp"
#include "native/desktop/x11/selection_transfers.hpp"

using namespace quorvel;
using namespace quorvel::native::x11;

namespace {

// Goes both ways: the first half finds keys accepted too freely, the second finds parts that get
// lost or mixed up.
void keys(FuzzedDataProvider& input) {
  const std::string foreign = input.ConsumeRandomLengthString(64);
  // Refused text needs no check. For accepted text, building the key from its parts must give the
  // same bytes, so one set of parts cannot have two accepted spellings.
  if (const auto parts = parse_snapshot_key(foreign))
    fuzz::require(snapshot_key(parts->target, parts->type, parts->format) == foreign, "a parsed key is made again");
  const std::string target = input.ConsumeRandomLengthString(32);
  const std::string type = input.ConsumeBool() ? target : input.ConsumeRandomLengthString(32);
  const int format = input.PickValueInArray({8, 16, 32});
  const auto back = parse_snapshot_key(snapshot_key(target, type, format));
  fuzz::require(back && back->target == target && back->type == type && back->format == format,
                "a key gives back its target, type and format");
}

void property_data(FuzzedDataProvider& input) {
  const int format = input.PickValueInArray({8, 16, 32});
  std::string packed = input.ConsumeRandomLengthString(256);
  // Cuts the tail that fills no whole item: ten bytes in format 32 lose 10 % 4 = 2 and leave two
  // items. packed_items is given a count of items, so a partial one could not come back.
  packed.resize(packed.size() - packed.size() % static_cast<std::size_t>(format / 8));
  int items = 0;
  // Fills `items`, which the next call needs. Xlib holds format 32 items in C longs, so on 64-bit
  // Linux each takes eight bytes there and four when packed.
  const auto xlib = xlib_items(packed, format, items);
  fuzz::require(packed_items(xlib.data(), static_cast<unsigned long>(items), format) == packed,
                "property data come back from Xlib's form");
  const auto atoms = target_atoms(input.ConsumeRandomLengthString(256));
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    fuzz::require(atoms[i] != 0, "no zero atom");
    fuzz::require(std::count(atoms.begin(), atoms.end(), atoms[i]) == 1, "no repeated atom");
  }
}

void incoming(FuzzedDataProvider& input) {
  const std::size_t limit = input.ConsumeIntegralInRange<std::size_t>(0, 512);
  IncrAssembly assembly(limit);
  std::string all;
  bool ended = false;
  // At most 32 chunks of up to 128 bytes, 4096 in all, against a limit of at most 512, so totals
  // can fall on both sides of the limit.
  for (int i = 0; i < 32 && !ended && input.remaining_bytes() > 0; ++i) {
    const std::string chunk = input.ConsumeRandomLengthString(128);
    all += chunk;
    ended = assembly.take("T", 8, chunk);
    fuzz::require(ended == chunk.empty(), "only an empty chunk ends the transfer");
  }
  // Bytes past the limit still count: with a limit of 4 and chunks of 3 and 3, received() is 6 and
  // too_large() holds. A total equal to the limit is still allowed.
  fuzz::require(assembly.received() == all.size(), "every byte is counted");
  fuzz::require(assembly.too_large() == (all.size() > limit), "too large exactly past the limit");
  const TypedData data = assembly.take_result();
  fuzz::require(data.bytes.size() <= limit, "never more than the limit is kept");
  if (!assembly.too_large()) fuzz::require(data.bytes == all, "the chunks joined in order");
}

void outgoing(FuzzedDataProvider& input) {
  TransferLimits limits;
  // Starts at 1, as chunks of no bytes would never get through an item. The two caps may be 0, and
  // then no transfer may be held at all.
  limits.chunk = input.ConsumeIntegralInRange<std::size_t>(1, 64);
  limits.per_requestor = input.ConsumeIntegralInRange<std::size_t>(0, 4);
  limits.total = input.ConsumeIntegralInRange<std::size_t>(0, 8);
  limits.idle = std::chrono::milliseconds(input.ConsumeIntegralInRange<int>(1, 100));
  OutgoingTransfers transfers(limits);
  auto now = OutgoingTransfers::Clock::time_point{};
  // What each (requestor, property) has been sent of its current item.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::pair<std::shared_ptr<const std::string>, std::string>> sent;
  while (input.remaining_bytes() > 0) {
    const std::uint64_t requestor = input.ConsumeIntegralInRange<std::uint64_t>(1, 4);
    const std::uint64_t property = input.ConsumeIntegralInRange<std::uint64_t>(1, 3);
    switch (input.ConsumeIntegralInRange<int>(0, 4)) {
      case 0: {
        auto data = std::make_shared<const std::string>(input.ConsumeRandomLengthString(200));
        // A refused start drops the model's entry too, so if the pair's older item were still
        // sent, the check on the next chunk would fail.
        if (transfers.start(requestor, property, 1, 8, data, now) == OutgoingTransfers::Start::Started)
          sent[{requestor, property}] = {data, {}};
        else sent.erase({requestor, property});
        break;
      }
      case 1: {
        const auto chunk = transfers.next(requestor, property, now);
        const auto it = sent.find({requestor, property});
        // No chunk is a fair answer even with an entry in `sent`: forget_requestor() and expire()
        // do not touch that map, so entries can outlive their transfers.
        if (!chunk) break;
        // Compares the shared pointers, not the text, so an older item with equal bytes does not
        // pass.
        fuzz::require(it != sent.end() && chunk->data == it->second.first, "a chunk of the item asked for last");
        fuzz::require(chunk->length <= limits.chunk, "a chunk is never larger than the chunk size");
        fuzz::require(chunk->offset == it->second.second.size(), "chunks follow each other");
        // The last chunk carries nothing new, so the gathered text must be whole before it. An
        // item of 150 bytes with chunk size 64 comes at offsets 0, 64 and 128, then ends at 150.
        if (chunk->last()) {
          fuzz::require(it->second.second == *chunk->data, "the whole item was sent before the end");
          sent.erase(it);
        } else {
          it->second.second += chunk->data->substr(chunk->offset, chunk->length);
        }
        break;
      }
      case 2: transfers.forget_requestor(requestor); break;
      case 3:
        // Time only moves forward, by 0 to 120 ms, while the idle limit is 1 to 100 ms, so a step
        // can fall short of the limit or pass it.
        now += std::chrono::milliseconds(input.ConsumeIntegralInRange<int>(0, 120));
        for (const std::uint64_t ended : transfers.expire(now))
          fuzz::require(!transfers.serving(ended), "an ended requestor has nothing left");
        break;
      default: break;
    }
    fuzz::require(transfers.size() <= limits.total, "the total cap holds");
    for (std::uint64_t r = 1; r <= 4; ++r)
      fuzz::require(transfers.count_for(r) <= limits.per_requestor, "the cap of a requestor holds");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  switch (input.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: keys(input); break;
    case 1: property_data(input); break;
    case 2: incoming(input); break;
    default: outgoing(input); break;
  }
  return 0;
}
