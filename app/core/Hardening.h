#pragma once

// What the application does to itself before anything else runs.
namespace Hardening {

// Lets go of every descriptor beyond standard input, output and error that
// the process was started with, then makes it non-dumpable: no process of
// the user can attach to it, read its memory (the saved password passes
// through it) or find it in a core file. The sudo module reads the second
// as the sign that the first has happened, so a socket that this process
// holds is one it made itself.
void protectProcess();

}  // namespace Hardening
