// A full-screen pass sent as strips down a GIF path: the draw road draws one
// sprite for the strips when they cover the displayed frame without gaps.

#include "tests/GS/Renderers/HW/support/HwTestSupport.h"

#include <array>

namespace
{
	class StripCollapseTest : public hwtest::HwRendererTest
	{
	protected:
		void SetUp() override
		{
			HwRendererTest::SetUp();
			ShowOnCircuit0();
			r->displayCircuits.circuits[1].magnification[0] = r->displayCircuits.circuits[1].magnification[1] = 1;
		}

		// One batch of sprites (pixel corners, or `unit` sixteenths of a pixel), one colour,
		// blended so that it is no clear.
		void Send(const std::vector<std::array<u32, 4>>& sprites, u32 unit = 16)
		{
			GifPacket body;
			SetupContext(body);
			body.AD(GIF_A_D_REG_ZBUF_1, 0x100 | (u64(1) << 32));
			body.AD(GIF_A_D_REG_ALPHA_1, 0x44); // (Cs - Cd) * As + Cd
			body.AD(GIF_A_D_REG_PRIM, Prim(GS_SPRITE, 0, false, true));
			body.AD(GIF_A_D_REG_RGBAQ, 0x40402010);
			for (const auto& s : sprites)
			{
				body.AD(GIF_A_D_REG_XYZ2, XYZ(s[0] * unit, s[1] * unit, 7));
				body.AD(GIF_A_D_REG_XYZ2, XYZ(s[2] * unit, s[3] * unit, 7));
			}
			GifPacket p;
			p.Tag(body.Qwords(), true, GIF_FLG_PACKED, {GIF_REG_A_D});
			p.bytes.insert(p.bytes.end(), body.bytes.begin(), body.bytes.end());
			r->Transfer<1>(p.Data(), p.Qwords());
			r->Flush(GSTRANSFER);
		}
	};

	TEST_F(StripCollapseTest, AStripBatchOverTheScreenIsDrawnAsOneSprite)
	{
		struct Case
		{
			const char* what;
			std::vector<std::array<u32, 4>> sprites;
			bool collapsed;
		};
		std::vector<std::array<u32, 4>> columns, rows, gapped, narrow;
		for (u32 i = 0; i < 10; i++)
		{
			columns.push_back({i * 64, 0, (i + 1) * 64, 448});
			gapped.push_back({i * 64 + (i == 4 ? 8 : 0), 0, (i + 1) * 64, 448});
		}
		for (u32 i = 0; i < 28; i++)
			rows.push_back({0, i * 16, 640, (i + 1) * 16});
		for (u32 i = 0; i < 9; i++)
			narrow.push_back({i * 64, 0, (i + 1) * 64, 448});
		const Case cases[] = {
			{"ten columns as high as the screen", columns, true},
			{"28 rows as wide as the screen", rows, true},
			{"a column leaving 8 pixels out", gapped, false},
			{"nine columns, narrower than the screen", narrow, false},
		};
		// Indices the device is handed for one sprite.
		Send({{0, 0, 640, 448}});
		ASSERT_EQ(dev->draws.size(), 1u);
		const u32 per = dev->draws[0].nindices;
		ASSERT_GT(per, 0u);
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			Send(c.sprites);
			ASSERT_EQ(dev->draws.size(), 1u) << c.what;
			const GSDrawConfig& d = dev->draws[0];
			EXPECT_EQ(d.nindices, per * (c.collapsed ? 1 : static_cast<u32>(c.sprites.size()))) << c.what;
		}
	}
} // namespace

namespace
{
	// Strips inside the screen's corners that leave some of it unwritten: one sprite over the
	// screen would write pixels the batch does not.
	TEST_F(StripCollapseTest, StripsLeavingPixelsOutAreNotDrawnAsOneSprite)
	{
		struct Case
		{
			const char* what;
			std::vector<std::array<u32, 4>> sprites; // sixteenths of a pixel
		};
		std::vector<std::array<u32, 4>> rows, late, blocks;
		for (u32 i = 0; i < 28; i++)
			rows.push_back({0, i * 256, 640 * 16, (i + 1) * 256});
		late = rows;
		rows[9][2] = 600 * 16;
		late[9][1] += 15;
		late[9][3] += 15;
		// 64 x 32 page blocks in ten columns, the second column one block short.
		for (u32 c = 0; c < 10; c++)
			for (u32 b = 0; b < (c == 1 ? 13u : 14u); b++)
				blocks.push_back({c * 64 * 16, b * 32 * 16, (c + 1) * 64 * 16, (b + 1) * 32 * 16});
		const Case cases[] = {
			{"a row ending 40 pixels short", rows},
			{"a row starting 15 sixteenths late", late},
			{"page blocks, a column one block short", blocks},
		};
		Send({{0, 0, 640, 448}});
		ASSERT_EQ(dev->draws.size(), 1u);
		const u32 per = dev->draws[0].nindices;
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			Send(c.sprites, 1);
			ASSERT_EQ(dev->draws.size(), 1u) << c.what;
			EXPECT_EQ(dev->draws[0].nindices, per * static_cast<u32>(c.sprites.size())) << c.what;
		}
	}
} // namespace
