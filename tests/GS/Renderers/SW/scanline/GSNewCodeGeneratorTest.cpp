// Emitted code read back by objdump: the form chosen per level, the refusals
// of level-only instructions, and the SetupPrim routines of every key in the
// encoding their copy allows.

#include "GS/Renderers/SW/GSDrawScanline.h"
#include "GS/Renderers/SW/GSNewCodeGenerator.h"
#include "GS/Renderers/SW/GSProcessorFeatures.h"
#include "GS/Renderers/SW/GSScanlineCodeArea.h"
#include "common/Assertions.h"
#include "common/VectorIsa.h"
#include "ScanlineDisassembly.h"
#include "support/ToolSkip.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace swtest;

namespace
{
	// Filled by Capture. It outlives a single test, so SetUp and each refusal case clear it before
	// messages are counted.
	std::vector<std::string> g_asserts;
	// Answering Ignore lets execution go on past a failed assertion, so a test can look at what
	// the generator did afterwards.
	AssertionChoice Capture(const char* text)
	{
		g_asserts.emplace_back(text);
		return AssertionChoice::Ignore;
	}

	class Emitter : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			if (!HaveObjdump())
				TESTSUPPORT_SKIP_WITHOUT_TOOL("objdump (binutils) reads the emitted code");
			// The feature record and the assertion prompt are shared by the whole process, and the
			// tests overwrite the record in place, so TearDown has to put both back.
			saved = GetGSProcessorFeatures();
			previous = SetAssertionPrompt(Capture);
			g_asserts.clear();
		}
		void TearDown() override
		{
			SetAssertionPrompt(previous);
			GetGSProcessorFeatures() = saved;
		}
		GSProcessorFeatures saved;
		AssertionPromptFunction previous = nullptr;
		alignas(64) uint8_t buffer[4096] = {};
	};

	TEST_F(Emitter, DualOperationsPickTheirForm)
	{
		using namespace Xbyak::util;
		struct Case
		{
			int level;
			const char* expect;
		};
		// Level 0 expects the two-operand form. Level 1 repeats the destination as first source,
		// so the same paddw(xmm5, xmm0) call reads back as vpaddw xmm5,xmm5,xmm0.
		for (const Case c : {Case{0, "paddw xmm5,xmm0"}, Case{1, "vpaddw xmm5,xmm5,xmm0"}})
		{
			GetGSProcessorFeatures().vectorIsa = c.level;
			GSNewCodeGenerator g(buffer, sizeof(buffer), 2);
			g.paddw(xmm5, xmm0);
			g.pshufd(xmm1, xmm14, 0x1B);
			g.psrlw(xmm1, 7);
			g.pblendvb(xmm2, xmm3);
			const auto asm_ = Disassemble(g.getCode(), g.getSize());
			// Fatal on a mismatch, because the checks below index four entries.
			ASSERT_EQ(asm_.size(), 4u);
			EXPECT_EQ(asm_[0], c.expect);
			EXPECT_EQ(asm_[1], c.level ? "vpshufd xmm1,xmm14,0x1b" : "pshufd xmm1,xmm14,0x1b");
			EXPECT_EQ(asm_[2], c.level ? "vpsrlw xmm1,xmm1,0x7" : "psrlw xmm1,0x7");
			// The legacy form takes its mask from xmm0 implicitly, while the VEX form names it as
			// a fourth operand; objdump prints xmm0 in both.
			EXPECT_EQ(asm_[3], c.level ? "vpblendvb xmm2,xmm2,xmm3,xmm0" : "pblendvb xmm2,xmm3,xmm0");
		}
	}

	TEST_F(Emitter, LevelOnlyInstructionsAreRefused)
	{
		using namespace Xbyak::util;
		struct Case
		{
			int level;
			bool fma;
			int copyLevel;
		};
		// vpbroadcastd at avx; vfmadd213ps at avx2 without fma; an avx2 host
		// driving the 4-lane copy.
		for (const Case c : {Case{1, true, 2}, Case{2, false, 2}, Case{2, true, 1}})
		{
			GetGSProcessorFeatures().vectorIsa = c.level;
			GetGSProcessorFeatures().hasFMA = c.fma;
			g_asserts.clear();
			GSNewCodeGenerator g(buffer, sizeof(buffer), c.copyLevel);
			// The first and third cases try vpbroadcastd, refused once for the host level and once
			// for the copy level. The second has level 2 on both sides and lacks only FMA, so it
			// tries vfmadd213ps.
			if (c.level == 1 || c.copyLevel == 1)
				g.vpbroadcastd(xmm1, xmm2);
			else
				g.vfmadd213ps(ymm1, ymm2, ymm3);
			// A refusal must add no bytes and raise exactly one message, which names the refused
			// member.
			EXPECT_EQ(g.getSize(), 0u);
			ASSERT_EQ(g_asserts.size(), 1u);
			EXPECT_NE(g_asserts[0].find("used AVX instruction in SSE code"), std::string::npos);
			EXPECT_NE(g_asserts[0].find(c.level == 1 || c.copyLevel == 1 ? "GSNewCodeGenerator::vpbroadcastd" : "GSNewCodeGenerator::vfmadd213ps"), std::string::npos)
				<< g_asserts[0];
		}
		GetGSProcessorFeatures().vectorIsa = 2;
		GetGSProcessorFeatures().hasFMA = true;
		g_asserts.clear();
		// The counterpart of the refusals: with level 2, FMA and the level 2 copy, the same call
		// is emitted without a message.
		GSNewCodeGenerator g(buffer, sizeof(buffer), 2);
		g.vfmadd213ps(ymm1, ymm2, ymm3);
		EXPECT_TRUE(g_asserts.empty());
		EXPECT_EQ(Disassemble(g.getCode(), g.getSize()), std::vector<std::string>{"vfmadd213ps ymm1,ymm2,ymm3"});
	}

	// Every SetupPrim key of a copy, disassembled.
	template <class Gen>
	void CheckSetupPrims(int level, uint8_t* buffer, size_t size)
	{
		GetGSProcessorFeatures().vectorIsa = level;
		GetGSProcessorFeatures().hasFMA = true;
		// Picks out the instructions that touch a vector register. Integer moves and ret have no
		// such operand, so the encoding check below passes over them.
		static const std::regex vector(R"(\b[xy]mm\d+\b)");
		// A sample: all the flag bits over the primitive classes and textures.
		for (int prim : {0, 2, 3})
			for (int tfx : {0, 4})
				for (int bits = 0; bits < 512; bits += 37)
				{
					// Steps of 37 give 14 flag sets for each prim and tfx. The value 37 is binary
					// 100101, which sets iip, fst and ftest.
					GSScanlineKey k(0);
					k.iip = bits & 1, k.tcc = (bits >> 1) & 1, k.fst = (bits >> 2) & 1, k.fge = (bits >> 3) & 1;
					k.fwrite = (bits >> 4) & 1, k.ftest = (bits >> 5) & 1, k.zw = (bits >> 6) & 1, k.ztest = (bits >> 7) & 1;
					k.notest = (bits >> 8) & 1, k.tfx = uint32_t(tfx), k.prim = uint32_t(prim);
					Gen gen(k.key, buffer, size);
					gen.Generate();
					ASSERT_EQ(Xbyak::GetError(), 0);
					ASSERT_LT(gen.getSize(), 8192u);
					const auto lines = Disassemble(gen.getCode(), gen.getSize());
					ASSERT_GE(lines.size(), 5u);
					// The prologue moves the System V argument registers (rdi, rsi, rdx, rcx) into
					// the Windows x64 ones (rcx, rdx, r8, r9). The order matters: rcx and rdx must
					// be saved to r9 and r8 before rdi and rsi overwrite them.
					EXPECT_EQ(lines[0], "mov r9,rcx");
					EXPECT_EQ(lines[1], "mov r8,rdx");
					EXPECT_EQ(lines[2], "mov rdx,rsi");
					EXPECT_EQ(lines[3], "mov rcx,rdi");
					EXPECT_EQ(lines.back(), "ret");
					if (level == 2)
					{
						// Clears the upper ymm halves before returning, so that SSE code in the
						// caller pays no transition penalty.
						EXPECT_EQ(lines[lines.size() - 2], "vzeroupper");
					}
					for (const std::string& l : lines)
					{
						if (!std::regex_search(l, vector))
							continue;
						const bool vex = l[0] == 'v';
						EXPECT_EQ(vex, level != 0) << l;
						EXPECT_EQ(l.find("(bad)"), std::string::npos);
					}
				}
	}

	TEST_F(Emitter, SetupPrimEncodingsFollowTheCopy)
	{
		// The routines go into the shared code area with a limit of 8192 bytes, more than the
		// fixture's own buffer holds. Each key overwrites the one before.
		GSScanlineCodeArea::Reset();
		uint8_t* code = GSScanlineCodeArea::Current();
		CheckSetupPrims<isa_sse4::GSSetupPrimCodeGenerator>(0, code, 8192);
		// The generators of a level are built with its flags and run only where it runs.
		if (DetectVectorIsaLevel() >= 1)
			CheckSetupPrims<isa_avx::GSSetupPrimCodeGenerator>(1, code, 8192);
		if (DetectVectorIsaLevel() >= 2)
			CheckSetupPrims<isa_avx2::GSSetupPrimCodeGenerator>(2, code, 8192);
	}
} // namespace
