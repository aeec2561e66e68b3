#pragma once

// "--selftest": checks what an installation depends on, without a disc or a
// window. Returns the exit code.
int qvRunSelfTest();
