// The start-up target probe (TargetProbeOptions): the frontmost application, the recording target
// frozen the way a recording freezes it, and, for the fixture, the fixture text pasted into it and
// its arrival observed; each step prints one "[quorvel-p0] target " line on standard error. Runs on
// the calling thread, over the platform's input and delivery (none without a desktop: nothing is in
// front and nothing is captured).
#pragma once

namespace quorvel::native {

class Platform;

// Prints the probe's lines; always true (the caller then ends its start-up).
bool run_target_probe(Platform& platform);

}  // namespace quorvel::native
