#pragma once
// A non-local jump pair that does not go through the C runtime's unwinder.
// The image reader and writer save a context before calling into the JPEG
// library, whose fatal-error handler restores it.

#include <cstdint>

// The callee-saved state of the System V x86-64 convention: resume address,
// stack pointer after the save returns, rbx, rbp, r12 to r15, MXCSR and the
// x87 control word.
struct alignas(16) JumpContext
{
	uint64_t rip;
	uint64_t rsp;
	uint64_t rbx;
	uint64_t rbp;
	uint64_t r12;
	uint64_t r13;
	uint64_t r14;
	uint64_t r15;
	uint32_t mxcsr;
	uint16_t fpu_control;
	uint16_t reserved0;
	uint64_t reserved1;
};

extern "C" {
// Returns 0 when saving, and the value given to RestoreJumpContext when
// the context is restored. Valid only while the saving function has not returned.
int SaveJumpContext(JumpContext* context) __attribute__((returns_twice));
// Continues at the save point; objects with destructors in between are skipped.
[[noreturn]] void RestoreJumpContext(JumpContext* context, int value);
}
