#include "common/emitter/x86Emitter.h"

#include "common/Assertions.h"
#include "support/TestSupport.h"
#include "support/ToolSkip.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace x86Emitter;

namespace
{
	alignas(64) uint8_t g_code[1 << 16];

	std::vector<uint8_t> emit(const std::function<void()>& f)
	{
		std::memset(g_code, 0xCC, sizeof g_code);
		setCursor(g_code);
		f();
		return {g_code, getCursor()};
	}

	std::string hex(const std::vector<uint8_t>& v)
	{
		std::string s;
		char b[4];
		for (uint8_t c : v)
		{
			std::snprintf(b, sizeof b, "%02X ", c);
			s += b;
		}
		if (!s.empty())
			s.pop_back();
		return s;
	}

	// The instructions objdump reads in the bytes, one "mnemonic operands" a line.
	std::vector<std::string> disassemble(const std::vector<uint8_t>& bytes)
	{
		testsupport::TempDir dir;
		const auto file = dir / "code.bin";
		testsupport::writeFile(file, std::string(bytes.begin(), bytes.end()));
		const auto r = testsupport::run("objdump -D -b binary -m i386:x86-64 -M intel " +
										testsupport::shellQuote(file.string()) + " 2>&1");
		std::vector<std::string> out;
		std::istringstream in(r.output);
		for (std::string line; std::getline(in, line);)
		{
			// "   0:	89 c1                	mov    ecx,eax"
			const size_t t1 = line.find('\t');
			const size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
			if (t2 == std::string::npos || line.find(':') > t1)
				continue;
			std::string text = line.substr(t2 + 1);
			std::string norm;
			bool space = false;
			for (char c : text)
			{
				if (c == ' ')
					space = true;
				else
				{
					if (space && !norm.empty())
						norm += ' ';
					space = false;
					norm += c;
				}
			}
			out.push_back(norm);
		}
		return out;
	}

	struct Emitter : ::testing::Test
	{
		void SetUp() override
		{
			useVex = 0;
			setBaseAddress(nullptr);
		}
		void TearDown() override
		{
			useVex = 0;
			setBaseAddress(nullptr);
		}
	};

	TEST_F(Emitter, GeneralPurposeByteCases)
	{
		const struct
		{
			const char* what;
			std::function<void()> f;
			const char* bytes;
		} cases[] = {
			{"mov eax,eax", [] { xMOV(eax, eax); }, ""},
			{"mov ecx,eax", [] { xMOV(ecx, eax); }, "89 C1"},
			{"mov eax,[rbp]", [] { xMOV(eax, mem(addr(rbp))); }, "8B 45 00"},
			{"mov eax,[r13]", [] { xMOV(eax, mem(addr(r13))); }, "41 8B 45 00"},
			{"mov eax,[rsp]", [] { xMOV(eax, mem(addr(rsp))); }, "8B 04 24"},
			{"mov eax,[r12]", [] { xMOV(eax, mem(addr(r12))); }, "41 8B 04 24"},
			{"mov eax,[r12+r9*4]", [] { xMOV(eax, mem(addr(r12, r9, 4))); }, "43 8B 04 8C"},
			{"mov rax,0xFFFFFFFF", [] { xMOV(rax, 0xFFFFFFFFll); }, "B8 FF FF FF FF"},
			{"mov rax,-1", [] { xMOV(rax, -1); }, "48 C7 C0 FF FF FF FF"},
			{"mov rax,0", [] { xMOV(rax, 0); }, "31 C0"},
			{"mov rax,imm64", [] { xMOV64(rax, 0x123456789ll); }, "48 B8 89 67 45 23 01 00 00 00"},
			{"add eax,0x100", [] { xADD(eax, 0x100); }, "05 00 01 00 00"},
			{"add ecx,0x100", [] { xADD(ecx, 0x100); }, "81 C1 00 01 00 00"},
			{"add ecx,1", [] { xADD(ecx, 1); }, "83 C1 01"},
			{"shl eax,0", [] { xShift(SHIFT_SHL, eax, 0); }, ""},
			{"shl eax,1", [] { xShift(SHIFT_SHL, eax, 1); }, "D1 E0"},
			{"shr r9d,5", [] { xShift(SHIFT_SHR, gpr32(9), 5); }, "41 C1 E9 05"},
			{"mov [rsp+8],sil", [] { xMOV(mem(addr(rsp, 8)), gpr8(22)); }, "40 88 74 24 08"},
			{"push r12", [] { xPUSH(r12); }, "41 54"},
		};
		for (const auto& c : cases)
			EXPECT_EQ(hex(emit(c.f)), c.bytes) << c.what;
	}

	TEST_F(Emitter, BaseAddressJumpsAndAbsoluteLimits)
	{
		static uint8_t state[256];
		setBaseAddress(state + 0x80);
		// Within a byte of the base address: [rbx + disp8], even though RIP could reach.
		EXPECT_EQ(hex(emit([] { xMOV(eax, mem(state + 0x90)); })), "8B 43 10");
		setBaseAddress(nullptr);
		// A forward short jump to exactly 127 bytes past its end.
		const auto bytes = emit([] {
			const PendingJump j = xForwardJump(CC_NE, false);
			for (int i = 0; i < 127; ++i)
				write8(0x90);
			xSetJumpTarget(j);
		});
		EXPECT_EQ(bytes[0], 0x75);
		EXPECT_EQ(bytes[1], 0x7F);
		// An absolute operand beyond 2 GiB cannot be encoded: the assertion says so.
		static std::string reported;
		const auto previous = SetAssertionPrompt([](const char* text) {
			reported = text;
			return AssertionChoice::Ignore;
		});
		testing::internal::CaptureStderr();
		const void* far = reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(g_code) + (uintptr_t(1) << 40));
		emit([&] { xMOV(eax, mem(far)); });
		testing::internal::GetCapturedStderr();
		SetAssertionPrompt(previous);
		EXPECT_NE(reported.find("absolute memory operand beyond 2 GiB"), std::string::npos) << reported;
	}

	// Every register as base and index, each scale and displacement size, as
	// objdump reads them back.
	TEST_F(Emitter, MemoryOperandMatrixReadsBackThroughObjdump)
	{
		if (!testsupport::haveTool("objdump"))
			TESTSUPPORT_SKIP_WITHOUT_TOOL("objdump is needed");
		const char* names[16] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi", "r8", "r9", "r10", "r11",
			"r12", "r13", "r14", "r15"};
		std::vector<std::string> expected;
		std::vector<uint8_t> code;
		auto dispText = [](int64_t d) {
			char b[32];
			std::snprintf(b, sizeof b, "%s0x%llx", d < 0 ? "-" : "+", static_cast<unsigned long long>(d < 0 ? -d : d));
			return std::string(b);
		};
		for (int base = 0; base < 16; ++base)
			for (int64_t disp : {int64_t(0), int64_t(0x10), int64_t(-0x80), int64_t(0x12345)})
			{
				code = emit([&] { xMOV(eax, mem(addr(gpr64(base), disp))); });
				const auto got = disassemble(code);
				ASSERT_EQ(got.size(), 1u) << names[base];
				std::string want = std::string("mov eax,DWORD PTR [") + names[base];
				// rbp and r13 without a displacement take a byte of 0.
				if (disp != 0 || (base & 7) == 5)
					want += dispText(disp);
				want += "]";
				EXPECT_EQ(got[0], want) << hex(code);
			}
		for (int index = 0; index < 16; ++index)
		{
			if (index == 4)
				continue; // rsp cannot be an index
			for (int factor : {1, 2, 4, 8})
			{
				code = emit([&] { xMOV(ecx, mem(addr(r9, gpr64(index), factor, 0x40))); });
				const auto got = disassemble(code);
				ASSERT_EQ(got.size(), 1u);
				EXPECT_EQ(got[0], std::string("mov ecx,DWORD PTR [r9+") + names[index] + "*" + std::to_string(factor) +
									  "+0x40]")
					<< hex(code);
			}
		}
		// The immediate edges of the group-1 forms.
		code = emit([] {
			xALU(ALU_CMP, gpr32(10), 127);
			xALU(ALU_CMP, gpr32(10), 128);
			xALU(ALU_CMP, gpr32(10), -128);
			xALU(ALU_AND, mem(addr(rax, 4), 4), 0x7FFFFFFF);
			xALU(ALU_OR, mem(addr(rax, 4), 1), 0xF0);
		});
		EXPECT_EQ(disassemble(code), (std::vector<std::string>{"cmp r10d,0x7f", "cmp r10d,0x80", "cmp r10d,0xffffff80",
										 "and DWORD PTR [rax+0x4],0x7fffffff", "or BYTE PTR [rax+0x4],0xf0"}));
	}

	TEST_F(Emitter, SimdFormsInVexAndLegacy)
	{
		if (!testsupport::haveTool("objdump"))
			TESTSUPPORT_SKIP_WITHOUT_TOOL("objdump is needed");
		useVex = 1;
		auto vex = disassemble(emit([] {
			xSIMD(op::ADDPS, xmm(1), xmm(2), xmm(9));
			xSIMD(op::SUBPS, xmm(1), xmm(2), xmm(9));
			xMOVAPS(xmm(2), xmm(10));
			xSIMD(op::MULPS, ymm(3), ymm(4), ymm(5));
			xSIMDShiftImm(op::PSRADi, xmm(6), xmm(7), 3);
		}));
		EXPECT_EQ(vex, (std::vector<std::string>{"vaddps xmm1,xmm9,xmm2", "vsubps xmm1,xmm2,xmm9", "vmovaps xmm2,xmm10",
						   "vmulps ymm3,ymm4,ymm5", "vpsrad xmm6,xmm7,0x3"}));
		// The exchanged ADDPS keeps the two-byte prefix; the store-form move too.
		EXPECT_EQ(hex(emit([] { xSIMD(op::ADDPS, xmm(1), xmm(2), xmm(9)); })).substr(0, 2), "C5");
		EXPECT_EQ(hex(emit([] { xMOVAPS(xmm(2), xmm(10)); })), "C5 78 29 D2");
		useVex = 0;
		auto legacy = disassemble(emit([] {
			xSIMD(op::ADDPS, xmm(1), xmm(2), xmm(3));
			xSIMD(op::ADDPS, xmm(1), xmm(2), xmm(1));
			xSIMD(op::PAND, xmm(4), xmm(5), xmm(6));
			xSIMD(op::ADDPD, xmm(4), xmm(5), xmm(6));
			xMOVSS(xmm(15), xmm(15), xmm(4));
			xMOVSS(xmm(1), xmm(4), xmm(4));
			xSIMD(op::SHUFPS, xmm(8), xmm(8), xmm(12), 0x1B);
		}));
		EXPECT_EQ(legacy, (std::vector<std::string>{"movaps xmm1,xmm2", "addps xmm1,xmm3", "addps xmm1,xmm2",
							  "movdqa xmm4,xmm5", "pand xmm4,xmm6", "movapd xmm4,xmm5", "addpd xmm4,xmm6",
							  "movss xmm15,xmm4", "movaps xmm1,xmm4", "shufps xmm8,xmm12,0x1b"}));
		EXPECT_EQ(hex(emit([] { xMOVAPS(xmm(3), xmm(3)); })), "");
		// A register-free address off 16 takes the unaligned form.
		alignas(16) static uint8_t data[64];
		EXPECT_EQ(disassemble(emit([] { xMOVAPS(xmm(0), mem(data + 4), kMoveApsUps); }))[0].substr(0, 6), "movups");
		EXPECT_EQ(disassemble(emit([] { xMOVAPS(xmm(0), mem(data + 16), kMoveApsUps); }))[0].substr(0, 6), "movaps");
	}

	TEST_F(Emitter, ALegacyFormThatWouldDestroyItsSecondSourceIsRefused)
	{
		static std::string reported;
		const auto previous = SetAssertionPrompt([](const char* text) {
			reported = text;
			return AssertionChoice::Ignore;
		});
		testing::internal::CaptureStderr();
		const auto bytes = emit([] { xSIMD(op::SUBPS, xmm(1), xmm(2), xmm(1)); });
		testing::internal::GetCapturedStderr();
		SetAssertionPrompt(previous);
		EXPECT_EQ(hex(bytes), "");
		EXPECT_NE(reported.find("SSE4 auto mov would destroy the second source!"), std::string::npos);
	}

	// A generated function that calls back into C++ with two arguments, in
	// this platform's convention, and keeps the callee-saved registers.
	int64_t g_seenA = 0, g_seenB = 0;
	int64_t callee(int64_t a, int64_t b)
	{
		g_seenA = a;
		g_seenB = b;
		return a * 10 + b;
	}
} // namespace

TEST(EmitterRun, APrologueCallAndEpilogueRunNatively)
{
	// Calls reach within 2 GiB: the code goes near the program, as the
	// recompiler's cache does.
	uint8_t* code = static_cast<uint8_t*>(MAP_FAILED);
	const uintptr_t near = reinterpret_cast<uintptr_t>(&callee) & ~uintptr_t(0xFFFFF);
	for (uintptr_t step = 1; step < 64 && code == MAP_FAILED; ++step)
		for (intptr_t sign : {-1, 1})
		{
			void* hint = reinterpret_cast<void*>(near + sign * static_cast<intptr_t>(step << 24));
			void* p = ::mmap(hint, 4096, PROT_READ | PROT_WRITE | PROT_EXEC,
				MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
			if (p != MAP_FAILED)
			{
				code = static_cast<uint8_t*>(p);
				break;
			}
		}
	ASSERT_NE(code, MAP_FAILED);
	setCursor(code);
	setBaseAddress(nullptr);
	const SavedRegisterFrame f = xPrologue(true, false);
	xMOV(rbx, 0x1111);
	xMOV(r12, 0x2222);
	xMOV(gpr64(14), 7);
	xMOV(gpr64(15), 3);
	xFastCall(reinterpret_cast<const void*>(&callee), gpr64(14), gpr64(15));
	xEpilogue(f);
	xRET();
	auto fn = reinterpret_cast<int64_t (*)()>(code);
	int64_t rbxBefore, rbxAfter;
	asm volatile("mov %%rbx, %0" : "=r"(rbxBefore));
	const int64_t result = fn();
	asm volatile("mov %%rbx, %0" : "=r"(rbxAfter));
	EXPECT_EQ(result, 73);
	EXPECT_EQ(g_seenA, 7);
	EXPECT_EQ(g_seenB, 3);
	EXPECT_EQ(rbxBefore, rbxAfter);
	::munmap(code, 4096);
}
