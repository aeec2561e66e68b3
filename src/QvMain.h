#pragma once

// The program: start-up, the event loop and shutdown. Returns only on the
// paths that end with an exit code before the game starts; the normal end and
// an uncaught exception end the process at once.
int qvShellMain(int argc, char** argv);

#include <cstdint>

// How many of the CPU back end's frames the event loop has shown in the
// window (none while the GS thread draws, or without a visible window).
uint64_t qvCpuFramesShown();
