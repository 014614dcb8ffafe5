// Onboarding's commands: the state of onboarding_v1, the practice run (start, cancel, dismiss,
// complete) and the input guide (enter, set its mode, leave). The session does the work under its
// mutex; the practice start and completion first refresh the permissions (which broadcasts) and
// run on the blocking pool. Every error answer is a code.
#pragma once

namespace quorvel::commands {
class CommandRegistry;
}

namespace quorvel::onboarding_commands {

// get_onboarding_state, start_onboarding_test, cancel_onboarding_test, dismiss_onboarding_test,
// complete_onboarding_test, enter_onboarding_input, set_onboarding_input_mode, leave_onboarding_input.
void register_onboarding_commands(commands::CommandRegistry& registry);

}  // namespace quorvel::onboarding_commands
