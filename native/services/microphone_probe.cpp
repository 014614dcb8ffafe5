/*
 * Drives a PulseAudio main loop by hand on the calling thread, with no thread of its own. A first
 * loop of turns carries the connection to its ready state; a second runs the source listing, whose
 * callback fills a Listing on the stack. Both draw on one deadline, and running out of it leaves
 * the initial NoAnswer in place.
 */
#include "native/services/microphone_probe.hpp"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>

namespace quorvel::native {
namespace {

struct Listing {
  bool done = false;
  bool found = false;
};

void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto& listing = *static_cast<Listing*>(data);
  if (eol != 0) {
    listing.done = true;
    return;
  }
  if (info && info->monitor_of_sink == PA_INVALID_INDEX) listing.found = true;
}

// Runs the loop once, waiting at most until `deadline`; false when the time is up or the loop failed.
bool turn(pa_mainloop* loop, std::chrono::steady_clock::time_point deadline) {
  // Worked out afresh on each turn, so that many small wake-ups cannot add up past the deadline:
  // 300 ms into a 2,000 ms bound, 1,700,000 microseconds are left. A negative timeout would make
  // the loop wait without limit, hence the check.
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  if (pa_mainloop_prepare(loop, static_cast<int>(left.count())) < 0) return false;
  if (pa_mainloop_poll(loop) < 0) return false;
  return pa_mainloop_dispatch(loop) >= 0;
}

}  // namespace

SoundServerMicrophone probe_microphone(std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  pa_mainloop* loop = pa_mainloop_new();
  if (!loop) return SoundServerMicrophone::NoAnswer;
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "quorvel-microphone-probe");
  SoundServerMicrophone result = SoundServerMicrophone::NoAnswer;
  if (!context) {
    pa_mainloop_free(loop);
    return result;
  }
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    result = SoundServerMicrophone::Unreachable;
  } else {
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(context);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) {
        result = SoundServerMicrophone::Unreachable;
        break;
      }
      if (!turn(loop, deadline)) break;
    }
    if (pa_context_get_state(context) == PA_CONTEXT_READY) {
      Listing listing;
      if (pa_operation* listing_op = pa_context_get_source_info_list(context, on_source, &listing)) {
        while (!listing.done && turn(loop, deadline)) {}
        // A listing cut off by the deadline still holds the address of `listing`; cancelling it
        // keeps on_source from writing there once the scope ends.
        if (pa_operation_get_state(listing_op) == PA_OPERATION_RUNNING) pa_operation_cancel(listing_op);
        pa_operation_unref(listing_op);
      }
      if (listing.done) result = listing.found ? SoundServerMicrophone::Available : SoundServerMicrophone::MonitorsOnly;
    }
    pa_context_disconnect(context);
  }
  pa_context_unref(context);
  pa_mainloop_free(loop);
  return result;
}

}  // namespace quorvel::native
