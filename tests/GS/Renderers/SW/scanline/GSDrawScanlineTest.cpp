// The pipeline object: routine selection through its maps, the shared code
// area's resets, and generated routines run through a trampoline that checks
// the callee-saved registers, MXCSR and the x87 control word around them.

#include "GS/Renderers/SW/GSDrawScanline.h"
#include "GS/Renderers/SW/GSProcessorFeatures.h"
#include "GS/Renderers/SW/GSScanlineCodeArea.h"
#include "ScanlineHarness.h"
#include "ScanlineTrampoline.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <memory>

using namespace swtest;

namespace
{
	class Pipeline : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			saved = GetGSProcessorFeatures();
			mem = mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
			ASSERT_NE(mem, MAP_FAILED);
			trampoline = std::make_unique<Trampoline>(mem);
			checked = reinterpret_cast<CheckedFn>(mem);
		}
		void TearDown() override
		{
			GSScanlineCodeArea::SetCapForTesting(0);
			GetGSProcessorFeatures() = saved;
			trampoline.reset();
			munmap(mem, 4096);
		}
		GSProcessorFeatures saved;
		void* mem = nullptr;
		std::unique_ptr<Trampoline> trampoline;
		CheckedFn checked = nullptr;
	};

	uint64_t DrawKey(uint32_t extraLo = 0)
	{
		GSScanlineKey k(uint64_t(2) << 47 | kGSScanlineKeyStartLo | extraLo);
		k.fwrite = 1;
		k.zw = 1;
		k.iip = 1;
		k.fpsm = 0;
		k.zpsm = 0;
		k.atst = 1;
		return k.key;
	}

	TEST_F(Pipeline, SelectionSharesAndSeparatesRoutines)
	{
		GetGSProcessorFeatures().vectorIsa = 0;
		auto ds = std::make_unique<isa_sse4::GSDrawScanline>();
		EXPECT_EQ(reinterpret_cast<uintptr_t>(ds.get()) % 32, 0u);
		isa_sse4::GSScanlineParams a{}, b{}, c{};
		a.key = DrawKey();
		ASSERT_TRUE(ds->SelectDrawFunctions(a));
		EXPECT_NE(a.drawScanline, nullptr);
		EXPECT_EQ(a.drawEdge, nullptr);
		EXPECT_NE(a.setupPrim, nullptr);
		const size_t used = GSScanlineCodeArea::UsedSize();
		// Again: the same routines and no new code.
		isa_sse4::GSScanlineParams again{};
		again.key = a.key;
		ASSERT_TRUE(ds->SelectDrawFunctions(again));
		EXPECT_EQ(again.drawScanline, a.drawScanline);
		EXPECT_EQ(again.setupPrim, a.setupPrim);
		EXPECT_EQ(GSScanlineCodeArea::UsedSize(), used);
		// A different frame format: another span routine, the same SetupPrim.
		b.key = a.key | 2;
		ASSERT_TRUE(ds->SelectDrawFunctions(b));
		EXPECT_NE(b.drawScanline, a.drawScanline);
		EXPECT_EQ(b.setupPrim, a.setupPrim);
		// aa1: an edge routine of its own; SetupPrim from the draw's key (zw kept).
		c.key = a.key | 0x80000000u;
		ASSERT_TRUE(ds->SelectDrawFunctions(c));
		EXPECT_NE(c.drawEdge, nullptr);
		EXPECT_NE(c.drawEdge, c.drawScanline);
		EXPECT_EQ(c.setupPrim, a.setupPrim);
	}

	TEST_F(Pipeline, SecondPipelineKeepsTheFirstOnesRoutines)
	{
		GetGSProcessorFeatures().vectorIsa = 0;
		auto first = std::make_unique<isa_sse4::GSDrawScanline>();
		isa_sse4::GSScanlineParams p{};
		p.key = DrawKey();
		ASSERT_TRUE(first->SelectDrawFunctions(p));
		const size_t used = GSScanlineCodeArea::UsedSize();
		auto second = std::make_unique<isa_sse4::GSDrawScanline>();
		EXPECT_EQ(GSScanlineCodeArea::UsedSize(), used);
		isa_sse4::GSScanlineParams q{};
		q.key = p.key;
		ASSERT_TRUE(first->SelectDrawFunctions(q));
		EXPECT_EQ(q.drawScanline, p.drawScanline);
		second.reset();
		first.reset();
		// With no live pipeline the next one starts on a fresh area.
		auto third = std::make_unique<isa_sse4::GSDrawScanline>();
		EXPECT_EQ(GSScanlineCodeArea::UsedSize(), 0u);
	}

	TEST_F(Pipeline, FullAreaResetsAndRegenerates)
	{
		GetGSProcessorFeatures().vectorIsa = 0;
		auto ds = std::make_unique<isa_sse4::GSDrawScanline>();
		isa_sse4::GSScanlineParams p{};
		p.key = DrawKey();
		ASSERT_TRUE(ds->SelectDrawFunctions(p));
		const void* oldSpan = p.drawScanline;
		// No full reservation left: the next new key fails.
		GSScanlineCodeArea::SetCapForTesting(GSScanlineCodeArea::UsedSize() + 100);
		isa_sse4::GSScanlineParams q{};
		q.key = DrawKey() | 1;
		EXPECT_FALSE(ds->SelectDrawFunctions(q));
		GSScanlineCodeArea::SetCapForTesting(0);
		ds->ResetCodeCache();
		ASSERT_TRUE(ds->SelectDrawFunctions(q));
		ASSERT_TRUE(ds->SelectDrawFunctions(p));
		// Both keys got routines in the fresh area; the old address is not reused
		// for key p since q was generated first at the start of the area.
		EXPECT_NE(p.drawScanline, nullptr);
		EXPECT_NE(p.drawScanline, oldSpan);
		EXPECT_NE(q.drawScanline, nullptr);
	}

	// A generated span routine and SetupPrim routine of each copy draw what
	// the reference draws, and keep every canary.
	template <class DS, class Rec>
	void RunThroughTrampoline(CheckedFn checked, Isa isa)
	{
		Draw d;
		GSScanlineKey k(DrawKey());
		k.ztest = 1;
		k.ztst = 2;
		d.key = k;
		d.frame = {0, false};
		d.depth = {8192, false};
		std::vector<uint8_t> viaRoutine(kLocalMemorySize), viaReference(kLocalMemorySize);
		auto ds = std::make_unique<DS>();
		auto rec = std::make_unique<Rec>();
		auto ref = std::make_unique<Rec>();
		rec->Build(d, viaRoutine.data());
		ref->Build(d, viaReference.data());
		ASSERT_TRUE(ds->SelectDrawFunctions(rec->params));
		DS::PrepareLocalData(rec->params, rec->local);
		DS::PrepareLocalData(ref->params, ref->local);

		alignas(16) GSVertexSW vertices[3] = {Vertex(), Vertex(), Vertex()};
		alignas(16) GSVertexSW gradient = Vertex();
		gradient.z = 3;
		gradient.colour[0] = 128;
		gradient.colour[1] = -64;
		const uint16_t index[3] = {0, 1, 2};
		ASSERT_TRUE(checked(rec->params.setupPrim, uint64_t(vertices), uint64_t(index), uint64_t(&gradient), uint64_t(&rec->local), 0));
		// The reference side takes the same set-up, made by the same routine.
		ASSERT_TRUE(checked(rec->params.setupPrim, uint64_t(vertices), uint64_t(index), uint64_t(&gradient), uint64_t(&ref->local), 0));

		GSVertexSW v = Vertex();
		v.z = 1000;
		v.colour[0] = 100 * 128;
		v.colour[1] = 200 * 128;
		for (int row = 0; row < 8; row++)
		{
			v.y = float(row);
			ASSERT_TRUE(checked(rec->params.drawScanline, uint64_t(13 + row), uint64_t(row), uint64_t(row), uint64_t(&v), uint64_t(&rec->local)))
				<< IsaName(isa);
			DS::CDrawScanline(13 + row, row, row, v, ref->local);
		}
		EXPECT_TRUE(viaRoutine == viaReference) << IsaName(isa);
		EXPECT_TRUE(viaRoutine != std::vector<uint8_t>(kLocalMemorySize)) << "nothing drawn";
	}

	TEST_F(Pipeline, GeneratedRoutinesKeepTheCanaries)
	{
		GetGSProcessorFeatures().vectorIsa = 0;
		RunThroughTrampoline<isa_sse4::GSDrawScanline, Records4>(checked, Isa::sse4);
		if (HostHas(Isa::avx))
		{
			GetGSProcessorFeatures().vectorIsa = 1;
			RunThroughTrampoline<isa_avx::GSDrawScanline, Records4>(checked, Isa::avx);
		}
		if (HostHasAvx2())
		{
			GetGSProcessorFeatures().vectorIsa = 2;
			GetGSProcessorFeatures().hasFMA = true;
			RunThroughTrampoline<isa_avx2::GSDrawScanline, Records8>(checked, Isa::avx2);
		}
	}
} // namespace
