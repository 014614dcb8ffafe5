// The INCR transfers the clipboard's owner serves: at most one per requestor window and property, each
// sharing the data it sends instead of copying them. A new request for the same window and property
// replaces the pending transfer (the server reuses window ids), a window that goes away ends its
// transfers, a transfer whose requestor stops reading ends at its deadline, and caps bound the
// transfers of one requestor and of all of them. Pure bookkeeping; used by one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::native::x11 {

struct TransferLimits {
  std::size_t chunk = 64 * 1024;         // bytes written per property change
  std::size_t per_requestor = 4;         // a requestor's next transfer ends its oldest
  std::size_t total = 32;                // more are refused
  std::chrono::milliseconds idle{5000};  // a requestor that reads nothing for this long is dropped
};

class OutgoingTransfers {
 public:
  using Clock = std::chrono::steady_clock;

  // One property change to make: `length` bytes of `data` from `offset` (an empty one ends the
  // transfer, which is forgotten then).
  struct Chunk {
    std::uint64_t requestor = 0;
    std::uint64_t property = 0;
    std::uint64_t type = 0;
    int format = 8;
    std::shared_ptr<const std::string> data;
    std::size_t offset = 0;
    std::size_t length = 0;
    bool last() const noexcept { return length == 0; }
  };

  enum class Start { Started, Refused };

  explicit OutgoingTransfers(TransferLimits limits = {}) : limits_(limits) {}

  const TransferLimits& limits() const noexcept { return limits_; }

  // A transfer of `data` to the requestor's property, begun once the INCR announcement is written.
  Start start(std::uint64_t requestor, std::uint64_t property, std::uint64_t type, int format,
              std::shared_ptr<const std::string> data, Clock::time_point now);
  // The requestor deleted the property: the next chunk, or nothing when no transfer waits there.
  std::optional<Chunk> next(std::uint64_t requestor, std::uint64_t property, Clock::time_point now);
  // The requestor's window went away: its transfers end.
  void forget_requestor(std::uint64_t requestor);
  // Ends the transfers whose requestor read nothing since their deadline; answers the requestors
  // that have none left.
  std::vector<std::uint64_t> expire(Clock::time_point now);
  // The earliest deadline of a pending transfer.
  std::optional<Clock::time_point> next_deadline() const;
  // Whether a transfer to the requestor is pending.
  bool serving(std::uint64_t requestor) const;
  std::size_t size() const noexcept { return pending_.size(); }
  std::size_t count_for(std::uint64_t requestor) const;

 private:
  struct Pending {
    std::uint64_t requestor;
    std::uint64_t property;
    std::uint64_t type;
    int format;
    std::shared_ptr<const std::string> data;
    std::size_t offset;
    Clock::time_point deadline;
    std::uint64_t started;  // order of the starts
  };

  TransferLimits limits_;
  std::vector<Pending> pending_;
  std::uint64_t starts_ = 0;
};

}  // namespace quorvel::native::x11
