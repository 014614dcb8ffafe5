// The start-up repair of history records an earlier run left unfinished: entries marked "deleting"
// are discarded, leftover ".pending" files removed, a recording whose WAV is complete kept and any
// other marked lost, and captures still in progress under the current epoch marked "interrupted".
// Runs once at start-up before any command; takes the store mutex for each step. A record that
// cannot be repaired is logged ("history_recovery_failure code=...") and left as it is.
#pragma once

#include "src/storage/local_store.hpp"

namespace quorvel::history {

void recover(const storage::LocalStore& store);

}  // namespace quorvel::history
