// Generated span routines against the reference span routine of the same
// copy: random draws by the renderer's key rules on random local memory, set
// up by the generated SetupPrim routine, both run through the canary
// trampoline under the same MXCSR, all 4 MiB compared.
// Then the routines' instructions as objdump reads them.

#include "GS/Renderers/SW/GSDrawScanline.h"
#include "GS/Renderers/SW/GSProcessorFeatures.h"
#include "GS/Renderers/SW/GSScanlineCodeArea.h"
#include "GS/Renderers/SW/GSScanlineUsageFile.h"
#include "ScanlineDisassembly.h"
#include "ScanlineFuzzDraw.h"
#include "ScanlineTrampoline.h"
#include "support/TestSupport.h"
#include "support/ToolSkip.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

using namespace swtest;

namespace
{
	// A routine that does its own work begins with its first push (rbx).
	bool IsGenerated(const void* routine) { return *static_cast<const uint8_t*>(routine) == 0x53; }

	struct Trampolines
	{
		void* mem = nullptr;
		std::unique_ptr<Trampoline> nearest, towardZero;
		Trampolines()
		{
			mem = mmap(nullptr, 8192, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
			nearest = std::make_unique<Trampoline>(mem, 0x1F80);
			towardZero = std::make_unique<Trampoline>(static_cast<uint8_t*>(mem) + 4096, Trampoline::kTowardZero);
		}
		~Trampolines()
		{
			nearest.reset();
			towardZero.reset();
			munmap(mem, 8192);
		}
		CheckedFn Pick(bool roundNearest) const { return reinterpret_cast<CheckedFn>(static_cast<uint8_t*>(mem) + (roundNearest ? 0 : 4096)); }
	};

	// The primitive whose SetupPrim gives the draw's lane starts and steps:
	// the gradient of the draw, its flat colour on the last vertex, a
	// sprite's depth and fog on its second vertex.
	struct Prim
	{
		alignas(16) GSVertexSW vertices[3];
		alignas(16) GSVertexSW gradient;
		uint16_t index[3] = {0, 1, 2};

		explicit Prim(const Draw& d)
		{
			const Gradient& g = d.grad;
			gradient = Vertex();
			gradient.z = g.z;
			gradient.stqf[0] = d.key.fst ? float(g.si) : g.s;
			gradient.stqf[1] = d.key.fst ? float(g.ti) : g.t;
			gradient.stqf[2] = g.q;
			gradient.stqf[3] = g.f;
			const float colour[4] = {float(g.r), float(g.g), float(g.b), float(g.a)};
			std::memcpy(gradient.colour, colour, sizeof(colour));
			// Without a texture the set-up takes the flat colour off the 128 scale.
			const float scale = d.key.tfx == 4 ? 128.0f : 1.0f;
			for (GSVertexSW& v : vertices)
			{
				v = Vertex();
				for (int c = 0; c < 4; c++)
					v.colour[c] = float(d.flat[c]) * scale;
			}
			const float fog = float(d.spriteFog);
			std::memcpy(reinterpret_cast<uint8_t*>(&vertices[1]) + 12, &fog, 4);
			vertices[1].stqu[3] = d.spriteZ;
		}
	};

	// One ISA copy: its pipeline object and the records of both sides.
	template <class DS, class Rec>
	struct Copy
	{
		std::unique_ptr<DS> ds = std::make_unique<DS>();
		std::unique_ptr<Rec> gen = std::make_unique<Rec>();
		std::unique_ptr<Rec> ref = std::make_unique<Rec>();

		// Draws the spans with the generated routine into a and the reference
		// into b; false when a canary or the routine's selection failed.
		bool Draw(const FuzzDraw& fd, uint8_t* a, uint8_t* b, CheckedFn checked, bool& generated)
		{
			gen->Build(fd.draw, a);
			ref->Build(fd.draw, b);
			if (!ds->SelectDrawFunctions(gen->params))
				return false;
			DS::PrepareLocalData(gen->params, gen->local);
			DS::PrepareLocalData(ref->params, ref->local);
			// Both sides start from what the generated SetupPrim routine makes.
			const Prim prim(fd.draw);
			for (Rec* r : {gen.get(), ref.get()})
				if (!checked(gen->params.setupPrim, uint64_t(prim.vertices), uint64_t(prim.index), uint64_t(&prim.gradient), uint64_t(&r->local), 0))
					return false;
			generated = IsGenerated(gen->params.drawScanline);
			const void* reference = reinterpret_cast<const void*>(&DS::CDrawScanline);
			for (const Span& s : fd.spans)
			{
				if (!checked(gen->params.drawScanline, uint64_t(s.pixels), uint64_t(s.left), uint64_t(s.top), uint64_t(&s.v), uint64_t(&gen->local)))
					return false;
				if (!checked(reference, uint64_t(s.pixels), uint64_t(s.left), uint64_t(s.top), uint64_t(&s.v), uint64_t(&ref->local)))
					return false;
			}
			return true;
		}
	};

	struct Copies
	{
		Copy<isa_sse4::GSDrawScanline, Records4> sse4;
		Copy<isa_avx::GSDrawScanline, Records4> avx;
		Copy<isa_avx2::GSDrawScanline, Records8> avx2;

		bool Draw(Isa isa, const FuzzDraw& fd, uint8_t* a, uint8_t* b, CheckedFn checked, bool& generated)
		{
			switch (isa)
			{
				case Isa::sse4: return sse4.Draw(fd, a, b, checked, generated);
				case Isa::avx: return avx.Draw(fd, a, b, checked, generated);
				default: return avx2.Draw(fd, a, b, checked, generated);
			}
		}
	};

	class SpanGenerator : public ::testing::Test
	{
	protected:
		void SetUp() override { saved = GetGSProcessorFeatures(); }
		void TearDown() override { GetGSProcessorFeatures() = saved; }
		GSProcessorFeatures saved;
	};

	void RunFuzz(uint32_t seeds)
	{
		GSProcessorFeatures& features = GetGSProcessorFeatures();
		features.vectorIsa = 2;
		const Trampolines trampolines;
		// Routines are generated under the FMA setting of their set.
		auto copies = std::make_unique<Copies[]>(2);
		std::vector<uint8_t> start(kLocalMemorySize), a(kLocalMemorySize), b(kLocalMemorySize);
		int generated = 0, total = 0, drawn = 0;
		std::string notGenerated;
		for (uint32_t seed = 1; seed <= seeds; seed++)
		{
			Fuzz f(seed);
			const FuzzDraw fd = MakeDraw(f);
			for (size_t i = 0; i < start.size(); i += 4)
			{
				const uint32_t r = f.U32();
				std::memcpy(&start[i], &r, 4);
			}
			const bool fma = seed & 1;
			features.hasFMA = fma;
			const CheckedFn checked = trampolines.Pick(seed % 3 != 0);
			for (Isa isa : kIsas)
			{
				a = start;
				b = start;
				bool isGenerated = false;
				ASSERT_TRUE(copies[fma].Draw(isa, fd, a.data(), b.data(), checked, isGenerated))
					<< "seed " << seed << " " << IsaName(isa) << ": selection failed or a canary changed";
				ASSERT_TRUE(a == b) << "seed " << seed << " " << IsaName(isa) << " fma " << fma << " key " << std::hex
									<< fd.draw.key.key << " " << DescribeScanlineKey(fd.draw.key.key);
				generated += isGenerated;
				if (!isGenerated)
					notGenerated += DescribeScanlineKey(fd.draw.key.key) + "\n";
				total++;
				drawn += a != start;
			}
		}
		// Every key the renderer's rules make is generated, and most draws draw.
		EXPECT_EQ(generated, total) << notGenerated;
		EXPECT_GT(drawn, total / 2);
	}

	TEST_F(SpanGenerator, GeneratedSpansMatchTheReference)
	{
		if (!HostHasAvx2())
			GTEST_SKIP() << "host lacks avx2 and fma";
		// Generated code is not instrumented: sanitized builds need fewer draws.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
		RunFuzz(100);
#else
		RunFuzz(400);
#endif
	}

	// Run by the next test under memcheck only.
	TEST_F(SpanGenerator, DISABLED_ShortFuzz)
	{
		if (!HostHasAvx2())
			GTEST_SKIP() << "host lacks avx2 and fma";
		RunFuzz(40);
	}

	// Runs this program again with the given environment and gtest filter; the
	// output, and whether it exited with 0.
	bool RunSelf(const std::string& prefix, const std::string& filter, std::string& out)
	{
		const testsupport::RunResult r = testsupport::runSelf(prefix, filter);
		out += r.output;
		return testsupport::passedOneTest(r);
	}

	// A Gouraud, depth-tested draw: the key the usage file marks below.
	Draw MarkedDraw()
	{
		GSScanlineKey k(uint64_t(2) << 47 | kGSScanlineKeyStartLo);
		k.fwrite = 1, k.zw = 1, k.ztest = 1, k.ztst = 2, k.iip = 1, k.fpsm = 0, k.zpsm = 0, k.atst = 1;
		Draw d;
		d.key = k;
		d.frame = {0, false};
		d.depth = {8192, false};
		d.grad.z = 3;
		d.grad.r = 100;
		return d;
	}

	// Run by the next test with USE_C_DRAW_SCANLINE naming a file that marks
	// the key: its routine is only the jump and draws what the reference draws.
	TEST_F(SpanGenerator, DISABLED_MarkedKeyJumpsToTheReference)
	{
		ASSERT_NE(GetScanlineUsageFile(), nullptr);
		GetGSProcessorFeatures().vectorIsa = 0;
		Copy<isa_sse4::GSDrawScanline, Records4> copy;
		FuzzDraw fd;
		fd.draw = MarkedDraw();
		for (int row = 0; row < 4; row++)
		{
			Span s{13 + row, row, row, Vertex()};
			s.v.z = 1000;
			s.v.colour[0] = 100 * 128;
			fd.spans.push_back(s);
		}
		const Trampolines trampolines;
		for (bool marked : {true, false})
		{
			if (!marked)
				fd.draw.key.fpsm = 1;
			std::vector<uint8_t> a(kLocalMemorySize), b(kLocalMemorySize);
			bool generated = true;
			ASSERT_TRUE(copy.Draw(fd, a.data(), b.data(), trampolines.Pick(true), generated));
			EXPECT_EQ(generated, !marked);
			EXPECT_TRUE(a == b);
			EXPECT_TRUE(a != std::vector<uint8_t>(kLocalMemorySize));
			if (marked)
			{
				// The routine's key into r9 (REX.B or REX.WB), then the jump.
				const uint8_t first = *static_cast<const uint8_t*>(copy.gen->params.drawScanline);
				EXPECT_TRUE(first == 0x41 || first == 0x49) << int(first);
			}
		}
	}

	TEST(SpanGeneratorUsage, MarkedKeyGetsOnlyTheJump)
	{
		const std::string path = "/tmp/swspan-usage-" + std::to_string(getpid()) + ".txt";
		{
			FILE* f = std::fopen(path.c_str(), "w");
			ASSERT_NE(f, nullptr);
			std::fprintf(f, "%016llX Y\n", static_cast<unsigned long long>(MarkedDraw().key.key));
			std::fclose(f);
		}
		std::string out;
		EXPECT_TRUE(RunSelf("USE_C_DRAW_SCANLINE=" + path, "SpanGenerator.DISABLED_MarkedKeyJumpsToTheReference", out)) << out;
		std::remove(path.c_str());
	}

	// The fuzz's records are exactly sized (local memory, level images,
	// palettes): memcheck sees every read of generated code, gathers included.
	TEST(SpanGeneratorMemcheck, FuzzReadsNothingOutsideItsRecords)
	{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
		GTEST_SKIP() << "memcheck does not run sanitized programs";
#else
		if (access("/usr/bin/valgrind", X_OK) != 0)
			TESTSUPPORT_SKIP_WITHOUT_TOOL("valgrind runs the fuzz under memcheck");
		if (!HostHasAvx2())
			GTEST_SKIP() << "host lacks avx2 and fma";
		std::string out;
		EXPECT_TRUE(RunSelf("valgrind -q --smc-check=all --error-exitcode=9", "SpanGenerator.DISABLED_ShortFuzz", out)) << out;
#endif
	}

	// The keys the objdump checks read: a sample of the fuzz, the edge key of
	// an anti-aliased draw, and the largest routines (two levels of per-lane
	// detail, bilinear, palette, blended, fogged, dithered 16-bit frame).
	std::vector<uint64_t> SampleKeys()
	{
		std::vector<uint64_t> keys;
		for (uint32_t seed = 1; seed <= 24; seed++)
		{
			Fuzz f(seed);
			keys.push_back(MakeDraw(f).draw.key.key);
		}
		GSScanlineKey k(uint64_t(2) << 47 | kGSScanlineKeyStartLo);
		k.fwrite = 1, k.zw = 1, k.ztest = 1, k.ztst = 2, k.iip = 1, k.aa1 = 1, k.fpsm = 0, k.zpsm = 0, k.rfb = 1;
		keys.push_back(k.EdgeKey());
		for (uint32_t wrap : {0u, 1u})
		{
			GSScanlineKey big(uint64_t(2) << 47 | kGSScanlineKeyStartLo);
			big.fwrite = 1, big.ftest = 1, big.rfb = 1, big.zw = 1, big.ztest = 1, big.ztst = 3, big.zpsm = 1, big.fpsm = 2;
			big.tfx = 2, big.tcc = 1, big.ltf = 1, big.tlu = wrap, big.mmin = 2, big.tw = 7, big.wms = 3, big.wmt = 1 + wrap;
			big.iip = 1, big.fge = 1, big.abe = 1, big.blendA = 0, big.blendB = 1, big.blendC = 1, big.blendD = 1, big.pabe = 1;
			big.dthe = 1, big.date = 1, big.atst = 4, big.afail = 3, big.zoverflow = 1, big.zclamp = 1, big.aa1 = 1;
			keys.push_back(big.key);
		}
		return keys;
	}

	template <class Gen>
	void CheckSpanRoutines(Isa isa)
	{
		static const std::regex vector(R"(\b[xy]mm\d+\b)");
		std::vector<uint8_t> buffer(GSScanlineCodeArea::kReservation);
		size_t largest = 0;
		for (uint64_t key : SampleKeys())
		{
			SCOPED_TRACE(std::string(IsaName(isa)) + " key " + DescribeScanlineKey(key));
			ASSERT_TRUE(Gen::CanGenerate(key));
			Xbyak::ClearError();
			Gen gen(key, buffer.data(), buffer.size());
			gen.Generate();
			ASSERT_EQ(Xbyak::GetError(), 0);
			largest = std::max(largest, gen.getSize());
			const auto lines = Disassemble(gen.getCode(), gen.getSize());
			ASSERT_GT(lines.size(), 12u);
			// The pushes, the System V arguments moved, then the frame slot.
			const char* head[] = {"push rbx", "push rsi", "push rdi", "push r12", "push r13", "push r14",
				"mov r10,r8", "mov r9,rcx", "mov r8d,edx", "mov edx,esi", "mov ecx,edi", "sub rsp,0x8"};
			for (size_t i = 0; i < std::size(head); i++)
				EXPECT_EQ(lines[i], head[i]);
			const bool edge = GSScanlineKey(key).edge;
			for (size_t i = 0; i < lines.size(); i++)
			{
				const std::string& l = lines[i];
				const bool vex = l[0] == 'v';
				if (isa == Isa::sse4)
				{
					EXPECT_FALSE(vex) << l;
				}
				else if (std::regex_search(l, vector))
				{
					EXPECT_TRUE(vex) << l;
				}
				if (l == "ret" && isa == Isa::avx2)
				{
					EXPECT_EQ(lines[i - 1], "vzeroupper");
				}
				if (edge)
				{
					EXPECT_TRUE(l.rfind("jle", 0) != 0 && l != "test ecx,ecx" && l.find("nop") == std::string::npos) << l;
				}
			}
			EXPECT_EQ(lines.back(), "ret");
		}
		EXPECT_LT(largest, GSScanlineCodeArea::kReservation);
	}

	TEST_F(SpanGenerator, EmittedCodeFollowsTheCopy)
	{
		if (!HaveObjdump())
			TESTSUPPORT_SKIP_WITHOUT_TOOL("objdump (binutils) reads the emitted code");
		if (!HostHasAvx2())
			GTEST_SKIP() << "host lacks avx2 and fma";
		GetGSProcessorFeatures().vectorIsa = 2;
		GetGSProcessorFeatures().hasFMA = true;
		CheckSpanRoutines<isa_sse4::GSDrawScanlineCodeGenerator>(Isa::sse4);
		CheckSpanRoutines<isa_avx::GSDrawScanlineCodeGenerator>(Isa::avx);
		CheckSpanRoutines<isa_avx2::GSDrawScanlineCodeGenerator>(Isa::avx2);
	}

	// Keys outside what the renderer makes get only the jump to the reference
	// routine, behind a breakpoint when bit 58 is set.
	TEST_F(SpanGenerator, UnproducibleKeysJumpToTheReference)
	{
		if (!HaveObjdump())
			TESTSUPPORT_SKIP_WITHOUT_TOOL("objdump (binutils) reads the emitted code");
		GetGSProcessorFeatures().vectorIsa = 0;
		std::vector<uint8_t> buffer(GSScanlineCodeArea::kReservation);
		GSScanlineKey k(uint64_t(2) << 47 | kGSScanlineKeyStartLo);
		k.fwrite = 1;
		k.tfx = 5;
		for (bool breakpoint : {false, true})
		{
			k.breakpoint = breakpoint;
			EXPECT_FALSE(isa_sse4::GSDrawScanlineCodeGenerator::CanGenerate(k.key));
			isa_sse4::GSDrawScanlineCodeGenerator gen(k.key, buffer.data(), buffer.size());
			gen.Generate();
			const auto lines = Disassemble(gen.getCode(), gen.getSize());
			if (breakpoint)
			{
				EXPECT_EQ(lines[0], "int3");
			}
			// The routine's own key goes along in r9; then a direct jump when
			// the reference is in reach, else one through rax.
			size_t first = breakpoint ? 1 : 0;
			ASSERT_GT(lines.size(), first);
			EXPECT_NE(lines[first].find(" r9"), std::string::npos) << lines[first];
			char key[32];
			std::snprintf(key, sizeof(key), "0x%llx", static_cast<unsigned long long>(k.key));
			EXPECT_NE(lines[first].find(key), std::string::npos) << lines[first] << " does not load " << key;
			first++;
			if (lines.size() == first + 1)
			{
				EXPECT_EQ(lines[first].rfind("jmp 0x", 0), 0u) << lines[first];
			}
			else
			{
				ASSERT_EQ(lines.size(), first + 2);
				EXPECT_EQ(lines[first].rfind("movabs rax,", 0), 0u);
				EXPECT_EQ(lines.back(), "jmp rax");
			}
		}
	}
} // namespace
