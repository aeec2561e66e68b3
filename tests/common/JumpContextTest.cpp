#include "common/JumpContext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <xmmintrin.h>

namespace
{
	JumpContext g_ctx;

	// Clobbers every callee-saved register, MXCSR and the x87 control word, and jumps back.
	[[gnu::noinline]] void Clobber(JumpContext* ctx)
	{
		_mm_setcsr(0x9fc0);
		const uint16_t cw = 0x0c7f;
		__asm__ volatile("fldcw %0" ::"m"(cw));
		__asm__ volatile(
			"xorl %%ebx, %%ebx\n\t"
			"xorl %%r12d, %%r12d\n\t"
			"xorl %%r13d, %%r13d\n\t"
			"xorl %%r14d, %%r14d\n\t"
			"xorl %%r15d, %%r15d\n\t" ::
				: "rbx", "r12", "r13", "r14", "r15");
		RestoreJumpContext(ctx, 1);
	}

	// Called through a pointer so that the compiler cannot see it never returns.
	void (*volatile g_clobber)(JumpContext*) = Clobber;

	// Uses some stack on the way down before jumping back from the bottom.
	[[gnu::noinline]] int ClobberAndRestore(JumpContext* ctx, int depth)
	{
		volatile char pad[512];
		std::memset(const_cast<char*>(pad), 0xCC, sizeof(pad));
		if (depth <= 0)
		{
			g_clobber(ctx);
			return 0;
		}
		return ClobberAndRestore(ctx, depth - 1) + pad[0];
	}

	[[gnu::noinline]] int SaveThenRestoreWith(int value)
	{
		JumpContext ctx;
		const int r = SaveJumpContext(&ctx);
		if (r == 0)
			RestoreJumpContext(&ctx, value);
		return r;
	}
} // namespace

// Loads fixed values into rbx, rbp and r12 to r15, saves a context, jumps back
// to it from a deeper call, and returns 1 when every register came back.
extern "C" int JumpRegisterProbe(JumpContext* ctx);
__asm__(
	".text\n"
	".globl JumpRegisterProbe\n"
	".type JumpRegisterProbe, @function\n"
	"JumpRegisterProbe:\n"
	"  pushq %rbx\n"
	"  pushq %rbp\n"
	"  pushq %r12\n"
	"  pushq %r13\n"
	"  pushq %r14\n"
	"  pushq %r15\n"
	"  subq $8, %rsp\n"
	"  movq %rdi, (%rsp)\n"
	"  movabsq $0x1111111111111111, %rbx\n"
	"  movabsq $0x2222222222222222, %rbp\n"
	"  movabsq $0x3333333333333333, %r12\n"
	"  movabsq $0x4444444444444444, %r13\n"
	"  movabsq $0x5555555555555555, %r14\n"
	"  movabsq $0x6666666666666666, %r15\n"
	"  call SaveJumpContext\n"
	"  testl %eax, %eax\n"
	"  jnz 1f\n"
	"  movq (%rsp), %rdi\n"
	"  xorl %ebp, %ebp\n"
	"  movl $3, %esi\n"
	"  call JumpProbeClobber\n"
	"  ud2\n"
	"1:\n"
	"  cmpl $1, %eax\n"
	"  jne 2f\n"
	"  movabsq $0x1111111111111111, %rax\n"
	"  cmpq %rax, %rbx\n"
	"  jne 2f\n"
	"  movabsq $0x2222222222222222, %rax\n"
	"  cmpq %rax, %rbp\n"
	"  jne 2f\n"
	"  movabsq $0x3333333333333333, %rax\n"
	"  cmpq %rax, %r12\n"
	"  jne 2f\n"
	"  movabsq $0x4444444444444444, %rax\n"
	"  cmpq %rax, %r13\n"
	"  jne 2f\n"
	"  movabsq $0x5555555555555555, %rax\n"
	"  cmpq %rax, %r14\n"
	"  jne 2f\n"
	"  movabsq $0x6666666666666666, %rax\n"
	"  cmpq %rax, %r15\n"
	"  jne 2f\n"
	"  movl $1, %eax\n"
	"  jmp 3f\n"
	"2:\n"
	"  xorl %eax, %eax\n"
	"3:\n"
	"  addq $8, %rsp\n"
	"  popq %r15\n"
	"  popq %r14\n"
	"  popq %r13\n"
	"  popq %r12\n"
	"  popq %rbp\n"
	"  popq %rbx\n"
	"  ret\n"
	".size JumpRegisterProbe, .-JumpRegisterProbe\n");

extern "C" [[gnu::used]] void JumpProbeClobber(JumpContext* ctx, int depth)
{
	ClobberAndRestore(ctx, depth);
}

TEST(JumpContext, RestoresCalleeSavedRegistersFromADeeperCall)
{
	EXPECT_EQ(JumpRegisterProbe(&g_ctx), 1);
}

TEST(JumpContext, SecondReturnCarriesTheValueAndControlState)
{
	const unsigned savedCsr = _mm_getcsr();
	uint16_t savedCw;
	__asm__ volatile("fnstcw %0" : "=m"(savedCw));
	_mm_setcsr(0x1f80 | 0x6000); // round toward zero

	volatile int passes = 0;
	JumpContext ctx;
	const int r = SaveJumpContext(&ctx);
	passes = passes + 1;
	const unsigned csrAtReturn = _mm_getcsr();
	uint16_t cwAtReturn;
	__asm__ volatile("fnstcw %0" : "=m"(cwAtReturn));
	if (r == 0)
		ClobberAndRestore(&ctx, 2);

	EXPECT_EQ(r, 1);
	EXPECT_EQ(passes, 2);
	EXPECT_EQ(csrAtReturn & 0xffc0u, (0x1f80u | 0x6000u) & 0xffc0u);
	EXPECT_EQ(cwAtReturn, savedCw);
	_mm_setcsr(savedCsr);
}

TEST(JumpContext, ValueIsPassedThrough)
{
	for (int value : {1, 42, -7})
		EXPECT_EQ(SaveThenRestoreWith(value), value);
}
