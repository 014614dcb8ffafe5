// What the program makes sure of before anything else runs: standard input, output and error open
// (each closed one reopened on /dev/null, so no later file takes descriptor 0, 1 or 2), SIGPIPE
// ignored for the whole process (a peer that goes away fails the write instead), and malloc kept to
// two arenas (kArenas): every dictation runs short-lived threads (the hold, the temporary
// recording's writer, blocking work), and an arena of their own per thread kept the memory they had
// freed, so the resident size grew with every dictation. Call first in main, before any thread.
// The main thread keeps the program's name: on Linux it is the process's own (ps, /proc/PID/comm).
#pragma once

namespace quorvel::platform {

inline constexpr int kArenas = 2;

void prepare_process();

}  // namespace quorvel::platform
