// Generated span routines against the reference span routine of the same
// copy: random draws by the renderer's key rules on random local memory, both
// run through the canary trampoline under the same MXCSR, all 4 MiB compared.
// Then the routines' instructions as objdump reads them.

#include "GS/Renderers/SW/GSDrawScanline.h"
#include "GS/Renderers/SW/GSProcessorFeatures.h"
#include "GS/Renderers/SW/GSScanlineCodeArea.h"
#include "ScanlineDisassembly.h"
#include "ScanlineFuzzDraw.h"
#include "ScanlineTrampoline.h"
#include "support/ToolSkip.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <memory>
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

	TEST_F(SpanGenerator, GeneratedSpansMatchTheReference)
	{
		if (!HostHasAvx2())
			GTEST_SKIP() << "host lacks avx2 and fma";
		GSProcessorFeatures& features = GetGSProcessorFeatures();
		features.vectorIsa = 2;
		const Trampolines trampolines;
		// Routines are generated under the FMA setting of their set.
		auto copies = std::make_unique<Copies[]>(2);
		std::vector<uint8_t> start(kLocalMemorySize), a(kLocalMemorySize), b(kLocalMemorySize);
		int generated = 0, total = 0, drawn = 0;
		for (uint32_t seed = 1; seed <= 250; seed++)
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
				total++;
				drawn += a != start;
			}
		}
		// Every key the renderer's rules make is generated, and most draws draw.
		EXPECT_EQ(generated, total);
		EXPECT_GT(drawn, total / 2);
	}
} // namespace
