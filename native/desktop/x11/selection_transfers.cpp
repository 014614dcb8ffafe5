/*
 * Hands out stored data piece by piece to windows that asked for it, one pending entry for each
 * pair of requestor and property. start adds an entry, repeated calls of next move its offset
 * forward until an empty chunk ends it, and expire removes entries left idle. Time comes in from
 * the caller, who can use next_deadline to decide when to call expire.
 */
#include "native/desktop/x11/selection_transfers.hpp"

#include <algorithm>

namespace quorvel::native::x11 {

OutgoingTransfers::Start OutgoingTransfers::start(std::uint64_t requestor, std::uint64_t property, std::uint64_t type,
                                                  int format, std::shared_ptr<const std::string> data,
                                                  Clock::time_point now) {
  if (!data) return Start::Refused;
  // A request for the same window and property replaces what waits there: the window may be another
  // one by now, and must never read the rest of an earlier item.
  std::erase_if(pending_, [&](const Pending& p) { return p.requestor == requestor && p.property == property; });
  // Must come before the loop: with a limit of 0 and nothing pending, the loop would erase end().
  if (limits_.per_requestor == 0) return Start::Refused;
  while (count_for(requestor) >= limits_.per_requestor) {
    auto oldest = pending_.end();
    // `started` comes from a counter, not the clock, so entries begun at the same instant still
    // have an order.
    for (auto it = pending_.begin(); it != pending_.end(); ++it)
      if (it->requestor == requestor && (oldest == pending_.end() || it->started < oldest->started)) oldest = it;
    pending_.erase(oldest);
  }
  // A full table refuses the newcomer; transfers of other requestors are not dropped for it.
  if (pending_.size() >= limits_.total) return Start::Refused;
  pending_.push_back({requestor, property, type, format, std::move(data), 0, now + limits_.idle, ++starts_});
  return Start::Started;
}

std::optional<OutgoingTransfers::Chunk> OutgoingTransfers::next(std::uint64_t requestor, std::uint64_t property,
                                                                Clock::time_point now) {
  const auto it = std::find_if(pending_.begin(), pending_.end(),
                               [&](const Pending& p) { return p.requestor == requestor && p.property == property; });
  if (it == pending_.end()) return std::nullopt;
  Chunk chunk{it->requestor, it->property, it->type, it->format, it->data, it->offset, 0};
  const std::size_t left = it->data->size() - std::min(it->offset, it->data->size());
  // At least 1, because a length of 0 means the end. With a chunk limit of 4, 10 bytes go out as
  // 4, 4, 2 and then 0, which removes the entry.
  chunk.length = std::min(std::max<std::size_t>(limits_.chunk, 1), left);
  if (chunk.length == 0) {
    pending_.erase(it);
  } else {
    it->offset += chunk.length;
    it->deadline = now + limits_.idle;
  }
  return chunk;
}

void OutgoingTransfers::forget_requestor(std::uint64_t requestor) {
  std::erase_if(pending_, [&](const Pending& p) { return p.requestor == requestor; });
}

std::vector<std::uint64_t> OutgoingTransfers::expire(Clock::time_point now) {
  std::vector<std::uint64_t> ended;
  for (const Pending& p : pending_)
    if (p.deadline <= now && std::find(ended.begin(), ended.end(), p.requestor) == ended.end())
      ended.push_back(p.requestor);
  std::erase_if(pending_, [&](const Pending& p) { return p.deadline <= now; });
  // Must follow the erase above: a requestor is reported only when none of its transfers remain,
  // not when one of two has expired.
  std::erase_if(ended, [&](std::uint64_t requestor) { return serving(requestor); });
  return ended;
}

std::optional<OutgoingTransfers::Clock::time_point> OutgoingTransfers::next_deadline() const {
  std::optional<Clock::time_point> earliest;
  for (const Pending& p : pending_)
    if (!earliest || p.deadline < *earliest) earliest = p.deadline;
  return earliest;
}

bool OutgoingTransfers::serving(std::uint64_t requestor) const {
  return std::any_of(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.requestor == requestor; });
}

std::size_t OutgoingTransfers::count_for(std::uint64_t requestor) const {
  return static_cast<std::size_t>(
      std::count_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.requestor == requestor; }));
}

}  // namespace quorvel::native::x11
