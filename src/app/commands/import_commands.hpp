// The page's commands of the vocabulary and snippet import: analysing a file, paging and
// previewing a table, committing it, cancelling a session and saving a template, registered with
// the command surface. Analysis, preview and commit hold the local-data lock shared for their whole
// run (not the session check: an import may run during a dictation) and run on the blocking pool;
// paging and cancelling take no lock and run inline; saving a template shows the save dialog.
#pragma once

namespace quorvel {

namespace commands {
class CommandRegistry;
}

namespace import_commands {

void register_import_commands(commands::CommandRegistry& registry);

}  // namespace import_commands
}  // namespace quorvel
