#pragma once

// The program: start-up, the event loop and shutdown. Returns only on the
// paths that end with an exit code before the game starts; the normal end and
// an uncaught exception end the process at once.
int qvShellMain(int argc, char** argv);
