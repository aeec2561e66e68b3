// The textures the display circuits show come from the targets draws made.

#include "HwTestSupport.h"

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

#include "GS/Util/GSPerfMon.h"

#include <filesystem>
#include <fstream>

namespace
{
	class OutputTest : public hwtest::HwRendererTest
	{
	protected:
		GSPrivRegSet regs = {};

		void SetUp() override
		{
			HwRendererTest::SetUp();
			r->privRegs = &regs;
			Ctx().FRAME.U64 = Frame(0, 10, PSMCT32);
			Ctx().ZBUF.U64 = u64(1) << 32;
			Ctx().TEST.U64 = 0;
			WholeFrameScissor();
			// Not ending on a page row, so the GPU draws it rather than local memory taking it as a clear.
			PrepareDraw(*r, Prim(GS_SPRITE), Sprite(0x80204060, 0, 0, 0, 640, 440), {0, 1});
			r->Draw();
			Show(0, 10, 256);
		}
		// Circuit 0 shows a 640-wide area of `height` lines from page fbp.
		void Show(u32 fbp, u32 fbw, int height)
		{
			ShowOnCircuit0(fbw, 640, height).fbp = fbp;
		}
	};

	TEST_F(OutputTest, CircuitShowsTheDrawnTarget)
	{
		ASSERT_EQ(dev->draws.size(), 1u);
		float scale = 0.0f;
		int y = -1;
		GSTexture* out = r->GetOutput(0, scale, y);
		ASSERT_NE(out, nullptr);
		// The drawn target, its alpha back in the GS range the merge blends by.
		GSTextureCache::Target* t = g_texture_cache->FindTargetByBP(0, PSMCT32);
		ASSERT_NE(t, nullptr);
		EXPECT_EQ(out, t->texture);
		EXPECT_FALSE(t->alpha_corrected);
		EXPECT_EQ(scale, 1.0f);
		EXPECT_EQ(y, -1); // a display at the target's base leaves the offset alone

		// Twenty pages on, at 10 pages a row, is two page rows of 32 lines down.
		Show(20, 10, 256);
		out = r->GetOutput(0, scale, y);
		ASSERT_NE(out, nullptr);
		EXPECT_EQ(y, 64);
	}

	TEST_F(OutputTest, EmptyOrWidthlessCircuitShowsNothing)
	{
		float scale = 0.0f;
		int y = 0;
		r->displayCircuits.circuits[0].displayRect = {0, 0, 0, 256};
		EXPECT_EQ(r->GetOutput(0, scale, y), nullptr);
		Show(0, 0, 256);
		EXPECT_EQ(r->GetOutput(0, scale, y), nullptr);
	}

	TEST_F(OutputTest, WriteBackCircuitReadsTheTargetAtItsBase)
	{
		regs.EXTBUF.U64 = 0 | (u64(10) << 14); // EXBP 0, EXBW 10, FBIN 0
		float scale = 0.0f;
		GSTexture* out = r->GetFeedbackOutput(scale);
		ASSERT_NE(out, nullptr);
		EXPECT_EQ(out, dev->draws[0].rt);
		EXPECT_EQ(scale, 1.0f);
	}

	// With frame dumps on, each texture a circuit shows is saved as PNG under
	// the draw and frame numbers, the circuit (3 the write-back one), base and format.
	TEST_F(OutputTest, FrameDumpsSaveTheShownTextures)
	{
		namespace fs = std::filesystem;
		const fs::path dir = fs::temp_directory_path() / ("hwframedump_" + std::to_string(::getpid()));
		fs::remove_all(dir);
		fs::create_directories(dir);
		GSConfig.DrawDumpDirectoryHw = dir.string();
		GSConfig.DumpEnable = true;
		GSState::gsDrawNumber = 7;
		g_perfmon.frameCount = 3;
		regs.EXTBUF.U64 = 0 | (u64(10) << 14);
		auto files = [&] {
			std::vector<std::string> out;
			for (const auto& e : fs::directory_iterator(dir))
				out.push_back(e.path().filename().string());
			std::sort(out.begin(), out.end());
			return out;
		};
		float scale = 0.0f;
		int y = 0;
		for (const bool on : {false, true})
		{
			SCOPED_TRACE(on ? "frame dumps on" : "frame dumps off");
			GSConfig.SaveFrame = on;
			Show(20, 10, 256);
			ASSERT_NE(r->GetOutput(0, scale, y), nullptr);
			ASSERT_NE(r->GetFeedbackOutput(scale), nullptr);
			if (!on)
			{
				EXPECT_TRUE(files().empty());
				continue;
			}
			EXPECT_EQ(files(), (std::vector<std::string>{"00007_f00003_fr0_00280_C_32.png", "00007_f00003_fr3_00000_C_32.png"}));
			for (const std::string& f : files())
			{
				std::ifstream in(dir / f, std::ios::binary);
				char sig[8] = {};
				in.read(sig, 8);
				EXPECT_EQ(std::memcmp(sig, "\x89PNG\r\n\x1a\n", 8), 0) << f;
			}
		}
		// Outside the dump window nothing more is written.
		GSState::gsDrawNumber = 6000;
		fs::remove_all(dir);
		fs::create_directories(dir);
		ASSERT_NE(r->GetOutput(0, scale, y), nullptr);
		EXPECT_TRUE(files().empty());
		fs::remove_all(dir);
		GSState::gsDrawNumber = 0;
		g_perfmon.frameCount = 0;
	}
} // namespace
