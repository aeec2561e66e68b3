#pragma once
// Calls a generated routine with canaries in the registers the System V
// convention keeps, and in MXCSR and the x87 control word.

#include <xbyak/xbyak.h>

#include <cstdint>

namespace swtest
{
	// bool Checked(target, a0, a1, a2, a3, a4): calls target(a0..a4) with
	// canaries in rbx, rbp, r12-r15, MXCSR and the x87 control word; true
	// when all of them survive.
	struct Trampoline : Xbyak::CodeGenerator
	{
		static constexpr uint32_t kTowardZero = 0x7F80;
		static constexpr uint16_t kFpuCw = 0x0F7F; // round toward zero
		// mxcsr: the control bits the routine runs under (round toward zero by
		// default); its status flags may change.
		explicit Trampoline(void* mem, uint32_t mxcsr = kTowardZero)
			: Xbyak::CodeGenerator(4096, mem)
		{
			using namespace Xbyak::util;
			const uint64_t canary[6] = {0x1111222233334444ull, 0x5555666677778888ull, 0x0123456789ABCDEFull,
				0x0FEDCBA987654321ull, 0x1357913579135791ull, 0x2468024680246802ull};
			const Xbyak::Reg64 regs[6] = {rbx, rbp, r12, r13, r14, r15};
			for (const auto& r : regs)
				push(r);
			sub(rsp, 24);
			stmxcsr(ptr[rsp + 8]);
			fnstcw(ptr[rsp + 16]);
			mov(dword[rsp], mxcsr);
			ldmxcsr(ptr[rsp]);
			mov(word[rsp], kFpuCw);
			fldcw(ptr[rsp]);
			for (int i = 0; i < 6; i++)
				mov(regs[i], canary[i]);
			mov(rax, rdi);
			mov(rdi, rsi);
			mov(rsi, rdx);
			mov(rdx, rcx);
			mov(rcx, r8);
			mov(r8, r9);
			call(rax);
			mov(r10d, 1);
			for (int i = 0; i < 6; i++)
			{
				mov(r11, canary[i]);
				cmp(regs[i], r11);
				mov(eax, 0);
				cmovne(r10d, eax);
			}
			stmxcsr(ptr[rsp]);
			mov(r11d, dword[rsp]);
			and_(r11d, ~0x3F);
			cmp(r11d, mxcsr);
			cmovne(r10d, eax);
			fnstcw(ptr[rsp]);
			cmp(word[rsp], kFpuCw);
			cmovne(r10d, eax);
			ldmxcsr(ptr[rsp + 8]);
			fldcw(ptr[rsp + 16]);
			add(rsp, 24);
			for (int i = 5; i >= 0; i--)
				pop(regs[i]);
			mov(eax, r10d);
			ret();
		}
	};

	using CheckedFn = bool (*)(const void* target, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
} // namespace swtest
