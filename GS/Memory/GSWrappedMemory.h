#pragma once
// One anonymous memory object viewed several times back to back, so that
// addresses past its end land at its start again.

#include <cstddef>

// Reserves size * repeats bytes and maps the same size bytes into each part.
// Returns the start, or null after logging why. Only one such block exists at
// a time; a second call while one exists fails.
void* GSAllocateWrappedMemory(size_t size, size_t repeats);
void GSFreeWrappedMemory(void* base, size_t size, size_t repeats);
