// Draw dumps: names, the window of draws, and the files being PNG images.

#include "HwTestSupport.h"

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

#include <filesystem>
#include <fstream>

namespace
{
	using hwtest::HwRendererTest;
	namespace fs = std::filesystem;
	using Owned = std::unique_ptr<GSTexture, GSTextureRecycleDeleter>;

	// Sets up a texture, its palette and a colour target with distinct addresses, so each dump's
	// name shows which one it came from, and sends the files to a directory of its own.
	class DrawDumpTest : public HwRendererTest
	{
	protected:
		fs::path dir;
		// src points at tex and pal without owning them here, so they must outlive it.
		Owned tex, pal, rtTex;
		std::unique_ptr<GSTextureCache::Source> src;
		GSTextureCache::Target* rt = nullptr; // the cache owns it

		void SetUp() override
		{
			HwRendererTest::SetUp();
			// The process id keeps test processes running at the same time out of each other's
			// files.
			dir = fs::temp_directory_path() / ("hwdump_" + std::to_string(::getpid()));
			fs::remove_all(dir);
			fs::create_directories(dir);
			GSConfig.DrawDumpDirectoryHw = dir.string();
			GSConfig.DumpEnable = true;
			GSConfig.SaveTexture = GSConfig.SaveRT = GSConfig.SaveInfo = true;
			tex.reset(dev->CreateTexture(8, 8, 1, GSTexture::Format::Color));
			pal.reset(dev->CreateTexture(256, 1, 1, GSTexture::Format::Color));
			GIFRegTEX0 TEX0 = {};
			TEX0.TBP0 = 0x100;
			TEX0.PSM = PSMT8;
			TEX0.CBP = 0x3000;
			src = std::make_unique<GSTextureCache::Source>(TEX0, GIFRegTEXA{});
			src->texture = tex.get();
			src->shared_texture = true;
			src->palette_texture = pal.get();
			GIFRegTEX0 RT = {};
			RT.TBP0 = 0x40;
			rt = GSTextureCache::Target::Create(RT, 16, 16, 1.0f, GSTextureCache::RenderTarget, true);
			ASSERT_NE(rt, nullptr);
			// Page 2 is block 0x40 (32 blocks a page), the base given to rt.
			Ctx().FRAME.U64 = Frame(2, 1, PSMCT32);
			Ctx().TEX0.U64 = TEX0.U64;
			Batch(Prim(GS_SPRITE, 0, true), Sprite(0), {0, 1});
		}
		void TearDown() override
		{
			// The source goes before the textures it points at, and all of them before the base
			// fixture is torn down.
			src.reset();
			tex.reset();
			pal.reset();
			HwRendererTest::TearDown();
			fs::remove_all(dir);
		}
		std::vector<std::string> Files()
		{
			std::vector<std::string> out;
			for (const auto& e : fs::directory_iterator(dir))
				out.push_back(e.path().filename().string());
			// Directory iteration has no fixed order, so names are sorted to compare with a
			// literal list.
			std::sort(out.begin(), out.end());
			return out;
		}
		static bool IsPng(const fs::path& p)
		{
			std::ifstream f(p, std::ios::binary);
			// A missing or short file leaves zeros here and fails the comparison.
			char sig[8] = {};
			f.read(sig, 8);
			return std::memcmp(sig, "\x89PNG\r\n\x1a\n", 8) == 0;
		}
	};

	TEST_F(DrawDumpTest, ImagesAreNamedAndWrittenAsPng)
	{
		// Draw 7 and frame 3 become the 00007 and f00003 of the image names.
		GSState::gsDrawNumber = 7;
		g_perfmon.frameCount = 3;
		r->DumpBeforeDraw(src.get(), rt, nullptr, nullptr);
		r->DumpDrawRecord();
		r->DumpAfterDraw(rt, nullptr, nullptr, false);
		const std::vector<std::string> files = Files();
		const std::vector<std::string> want = {
			"00007_f00003_itex_gs_00100(00100)_P_8_00_00_00_00_00.png",
			"00007_f00003_itpx_03000_C_32.png",
			"00007_f00003_rt0_00040_(00040)_C_32.png",
			"00007_f00003_rt1_00040_(00040)_C_32.png",
			"00007_hwconfig.txt",
		};
		// The whole list is compared, so an extra file, such as one for a null argument, fails
		// too.
		EXPECT_EQ(files, want);
		for (const std::string& f : files)
		{
			if (f.ends_with(".png"))
			{
				EXPECT_TRUE(IsPng(dir / f)) << f;
			}
		}
	}

	TEST_F(DrawDumpTest, OutsideTheWindowAndDeferredDrawsWriteNothing)
	{
		// The calls match the previous test's; the draw number, far past the window, is what stops
		// the files.
		GSState::gsDrawNumber = 5000;
		g_perfmon.frameCount = 0;
		r->DumpBeforeDraw(src.get(), rt, nullptr, nullptr);
		r->DumpDrawRecord();
		r->DumpAfterDraw(rt, nullptr, nullptr, false);
		EXPECT_TRUE(Files().empty());

		// A split shuffle holds its draw back: its rt1 comes when the split ends, under the held draw's number.
		GSState::gsDrawNumber = 10;
		r->DumpAfterDraw(rt, nullptr, nullptr, true);
		EXPECT_TRUE(Files().empty());
		GSState::gsDrawNumber = 12;
		// The name takes 00011 from the argument, not from the counter, which is already 12. Block
		// 0x80 comes first and the target's own base 0x40 follows in brackets.
		r->DumpSplitShuffleEnd(rt, 0x80, 11);
		EXPECT_EQ(Files(), (std::vector<std::string>{"00011_f00000_rt1_00080_(00040)_C_32.png"}));
	}
} // namespace
