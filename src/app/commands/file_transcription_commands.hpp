// The file-transcription commands: pick audio files, submit them as tasks, confirm cloud consent,
// retry, cancel and remove a task, list the tasks, check the saved settings' route and preview a
// retry. Each checks its guards in order and acts on the application's file-task queue.
#pragma once

namespace quorvel::commands {
class CommandRegistry;
}

namespace quorvel::file_transcription_commands {

void register_file_transcription_commands(commands::CommandRegistry& registry);

}  // namespace quorvel::file_transcription_commands
