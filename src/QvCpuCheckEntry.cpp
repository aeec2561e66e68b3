// Puts the processor check in front of every initialiser of the process:
// the dynamic loader runs an executable's .preinit_array before the
// initialisers of the executable and of its libraries.

#include "src/QvCpuCheck.h"

__attribute__((section(".preinit_array"), used)) static void (*const kQvEntryCpuCheck)(int, char**, char**) =
	&qvEntryCpuCheck;
