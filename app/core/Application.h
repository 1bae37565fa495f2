#pragma once

// Runs the application until the user quits: one instance per user, the
// components started, and the main queue drained by the interface's event
// loop. Returns the process's exit status.
int runApplication(int argc, char** argv);
