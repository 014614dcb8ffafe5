// What the program makes sure of before anything else runs: standard input, output and error open
// (each closed one reopened on /dev/null, so no later file takes descriptor 0, 1 or 2), and SIGPIPE
// ignored for the whole process (a peer that goes away fails the write instead). Call first in main.
// The main thread keeps the program's name: on Linux it is the process's own (ps, /proc/PID/comm).
#pragma once

namespace quorvel::platform {

void prepare_process();

}  // namespace quorvel::platform
