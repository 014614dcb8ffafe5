/*
 * Lets the page read the onboarding state, run a practice recording and drive the guided input
 * step. A practice test is started first, and its session number then goes with cancel, dismiss or
 * complete; the guided input likewise hands out a guide id on entry that the mode and leave
 * commands send back. Starting and completing a test both require the practice permissions.
 */
#include "src/app/commands/onboarding_commands.hpp"

#include <array>
#include <string_view>

#include "base/failure.hpp"
#include "base/log.hpp"
#include "src/app/app_context.hpp"
#include "src/app/permissions.hpp"
#include "src/commands/registry.hpp"
#include "src/session/session.hpp"
#include "src/storage/flags.hpp"

namespace quorvel::onboarding_commands {
namespace {

using commands::Call;

// The order must match the `names` array below: `Fn` is 0 and pairs with "fn", `Dictation` is 1
// and pairs with "dictation".
enum class PracticeMode { Fn, Dictation };

}  // namespace
}  // namespace quorvel::onboarding_commands

namespace quorvel::json {
// The namespaces are closed and reopened around this because the specialisation has to be declared
// before the first code that uses the enum's names.
template <>
struct EnumNames<onboarding_commands::PracticeMode> {
  static constexpr std::array<std::string_view, 2> names = {"fn", "dictation"};
};
}  // namespace quorvel::json

namespace quorvel::onboarding_commands {
namespace {

// The permission test on a freshly refreshed Snapshot (the refresh broadcasts it).
void require_practice_permissions(AppContext& app) {
  if (!session::practice_permissions(system_permissions::check(app))) throw Failure("ONBOARDING_PERMISSIONS_REQUIRED");
}

// A body on the blocking pool that broke without a code answers `code`.
template <class F>
json::Ordered with_fallback(std::string_view code, F body) {
  try {
    return body();
  } catch (const Failure&) { throw; } catch (const std::exception& error) {
    // The original failure is kept in the log, since the page receives only the fallback code.
    log::warn("onboarding_command_failure", {}, failure_code(error));
    throw Failure(std::string(code));
  }
}

json::Ordered guide_json(const session::GuideInput& guide) {
  json::Ordered out = json::Ordered::object();
  out["guideId"] = guide.guide_id;
  // The key is present either way: null says that no mode has been chosen yet.
  out["mode"] = guide.mode ? json::Ordered(*guide.mode) : json::Ordered(nullptr);
  return out;
}

}  // namespace

void register_onboarding_commands(commands::CommandRegistry& registry) {
  registry.add_sync("get_onboarding_state", [](const Call& call) -> json::Ordered {
    json::Ordered out = json::Ordered::object();
    out["state"] = storage::onboarding_state(call.app().store);
    return out;
  });
  registry.add_blocking("start_onboarding_test", [](const Call& call) -> json::Ordered {
    return with_fallback("RECORDING_START_FAILED", [&]() -> json::Ordered {
      // A missing permission throws a `Failure`, which passes the fallback unchanged, so the page
      // sees "ONBOARDING_PERMISSIONS_REQUIRED" and not "RECORDING_START_FAILED".
      require_practice_permissions(call.app());
      return call.app().installed_dictation().start_onboarding_test();
    });
  });
  registry.add_sync("cancel_onboarding_test", [](const Call& call) -> json::Ordered {
    const auto session_id = call.arg<std::uint64_t>("session");
    // Cancelling answers null even when it fails, with the reason only logged; dismissing below
    // has no such catch and reports its failure.
    try {
      call.app().installed_dictation().cancel_onboarding_test(session_id);
    } catch (const std::exception& error) { log::warn("onboarding_cancel_failure", {}, failure_code(error)); }
    return nullptr;
  });
  registry.add_sync("dismiss_onboarding_test", [](const Call& call) -> json::Ordered {
    call.app().installed_dictation().dismiss_onboarding_test(call.arg<std::uint64_t>("session"));
    return nullptr;
  });
  registry.add_blocking("complete_onboarding_test", [](const Call& call) -> json::Ordered {
    // Decoded outside the fallback, so a bad argument is not reported as a failed save.
    const auto session_id = call.arg<std::uint64_t>("session");
    return with_fallback("ONBOARDING_STATE_SAVE_FAILED", [&]() -> json::Ordered {
      // Checked again on completion, as a permission may have been withdrawn since the test
      // started.
      require_practice_permissions(call.app());
      call.app().installed_dictation().complete_onboarding_test(session_id);
      return nullptr;
    });
  });
  registry.add_sync("enter_onboarding_input", [](const Call& call) {
    return guide_json(call.app().installed_dictation().enter_onboarding_input());
  });
  registry.add_sync("set_onboarding_input_mode", [](const Call& call) -> json::Ordered {
    const auto guide_id = call.arg<std::uint64_t>("guideId");
    std::optional<std::string> mode;
    // Decoding through `PracticeMode` limits the text handed on to the two known names. An absent
    // mode passes an empty optional.
    if (const auto chosen = call.optional_arg<PracticeMode>("mode")) mode = std::string(json::enum_name(*chosen));
    call.app().installed_dictation().set_onboarding_input_mode(guide_id, mode);
    return nullptr;
  });
  registry.add_sync("leave_onboarding_input", [](const Call& call) -> json::Ordered {
    call.app().installed_dictation().leave_onboarding_input(call.arg<std::uint64_t>("guideId"));
    return nullptr;
  });
}

}  // namespace quorvel::onboarding_commands
