// CLUTs read straight from the render target the game drew them into, and
// 8-pixel 16-bit moves inside 32-bit targets done as channel shuffles.

#include "LookupFixture.h"

#include "GS/Clut/GSClut.h"
#include "GS/Util/GSConfig.h"

namespace texcache
{
	namespace
	{
		class PaletteTarget : public LookupTest
		{
		};
		class ShuffleMove : public LookupTest
		{
		};
	} // namespace

	// The first case is a lookup that succeeds; the others change the width, format, use,
	// dirtiness or base to show which of these still find the target.
	TEST_F(PaletteTarget, WhichTargetsHoldTheClut)
	{
		struct Case
		{
			const char* name;
			u32 cbp, cpsm, cbw;
			u8 offset_mode;
			bool used, dirty;
			bool found;
			GSIntPair offset;
		};
		// Base 0x2020 is 32 blocks, one PSMCT32 page, past the target. The target is one page
		// wide, so that page lies directly below the first and the offset is {0, 32}.
		const Case cases[] = {
			{"at the base", 0x2000, PSMCT32, 0, 0, true, false, true, {0, 0}},
			{"width given and equal", 0x2000, PSMCT32, 1, 0, true, false, true, {0, 0}},
			{"other width", 0x2000, PSMCT32, 2, 0, true, false, false, {0, 0}},
			{"other format", 0x2000, PSMCT16, 0, 0, true, false, false, {0, 0}},
			{"not used", 0x2000, PSMCT32, 0, 0, false, false, false, {0, 0}},
			{"dirty over the clut", 0x2000, PSMCT32, 0, 0, true, true, false, {0, 0}},
			{"inside, offset mode 2", 0x2020, PSMCT32, 1, 2, true, false, true, {0, 32}},
			{"inside, offset mode 0", 0x2020, PSMCT32, 1, 0, true, false, false, {0, 0}},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			tc().RemoveAll(true, true, true);
			GSConfig.PaletteTargetOffsetMode = c.offset_mode;
			r->UpdateSettings(GSConfig);
			TC::Target* t = AddTarget(TC::RenderTarget, 0x2000, 1, PSMCT32, 64, 64);
			t->used = c.used;
			// The dirty area is exactly the 16 by 16 pixels the lookup asks for, where local
			// memory is newer than the texture.
			if (c.dirty)
				t->AddDirtyRectangle(GSRect{0, 0, 16, 16}, PSMCT32, 1, 15);
			// No case expects -1, so a lookup that succeeds must have written the offset.
			GSIntPair offset{-1, -1};
			float scale = 0.0f;
			GSTexture* tex = tc().LookupPaletteTarget(c.cbp, c.cpsm, c.cbw, offset, scale, GSIntPair{16, 16});
			EXPECT_EQ(tex, c.found ? t->texture : nullptr);
			if (c.found)
			{
				EXPECT_EQ(offset, c.offset);
				EXPECT_EQ(scale, 1.0f);
			}
		}
	}

	// A palette needs the alpha values as the game wrote them, so the lookup undoes the correction
	// on the target before handing out its texture.
	TEST_F(PaletteTarget, AlphaCorrectedTargetIsConvertedBack)
	{
		TC::Target* t = AddTarget(TC::RenderTarget, 0x2000, 1, PSMCT32, 64, 64);
		// The largest alpha is set before the correction, and the assertion below checks that the
		// correction took place.
		t->alpha_max = 128;
		t->RTACorrect();
		ASSERT_TRUE(t->alpha_corrected);
		GSIntPair offset;
		float scale = 0.0f;
		EXPECT_EQ(tc().LookupPaletteTarget(0x2000, PSMCT32, 0, offset, scale, GSIntPair{16, 16}), t->texture);
		EXPECT_FALSE(t->alpha_corrected);
	}

	TEST_F(PaletteTarget, NativeScalingBringsAnUpscaledTargetDown)
	{
		struct Case
		{
			const char* name;
			u8 mode;
			bool fail;
			bool found;
			float scale;
		};
		const Case cases[] = {
			{"off: stays upscaled", 0, false, true, 2.0f},
			{"on: native", 1, false, true, 1.0f},
			{"on, no texture for it", 4, true, false, 2.0f},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			tc().RemoveAll(true, true, true);
			// Empties the texture pool, so a spare texture left by an earlier case cannot stand in
			// when creation is made to fail.
			g_gs_device->PurgePool();
			GSConfig.NativeScalingMode = c.mode;
			r->UpdateSettings(GSConfig);
			TC::Target* t = AddTarget(TC::RenderTarget, 0x2000, 1, PSMCT32, 64, 64, 0, 2.0f);
			Fill(t->texture, 0x80402010);
			// A source drawing straight from the target's texture.
			auto* s = new TC::Source(Tex0(0x2000, 1, PSMCT32), GIFRegTEXA{});
			// The source borrows the target's texture and does not have its own. When the lookup
			// replaces that texture, the source has to be given the new one and its scale, or it
			// would go on using the old.
			s->texture = t->texture;
			s->shared_texture = true;
			s->from_target = t;
			s->scale = t->scale;
			tc().source_map.Add(s, GSOffset(0x2000, 1, PSMCT32), GSRect{0, 0, 64, 64});
			// The old pointer and the memory count are kept to show that a failed conversion
			// changes neither.
			GSTexture* const upscaled = t->texture;
			const u64 usage = tc().target_memory_usage;
			// The pool makes a second try after dropping what it holds.
			dev->failNextSurfaces = c.fail ? 2 : 0;

			GSIntPair offset;
			float scale = 0.0f;
			GSTexture* tex = tc().LookupPaletteTarget(0x2000, PSMCT32, 0, offset, scale, GSIntPair{8, 2});
			dev->failNextSurfaces = 0;
			// The result was stored first because the lookup may replace t->texture; the
			// comparison needs the pointer as it is afterwards.
			EXPECT_EQ(tex, c.found ? t->texture : nullptr);
			EXPECT_EQ(t->scale, c.scale);
			EXPECT_EQ(s->texture, t->texture);
			EXPECT_EQ(s->scale, c.scale);
			if (c.scale == 1.0f)
			{
				EXPECT_EQ(scale, 1.0f);
				EXPECT_TRUE(t->native_in_upscaled);
				EXPECT_EQ(t->texture->GetSize(), (GSTexture::Size{64, 64}));
				// The texture was filled with one colour, so the last pixel shows that the
				// contents were carried over to its far corner.
				EXPECT_EQ(*Fake(t->texture)->Pixel(63, 63), 0x80402010u);
				// The count falls from 65536 bytes for the 2x texture to 16384 for the native one.
				EXPECT_EQ(tc().target_memory_usage, usage - 128u * 128 * 4 + 64u * 64 * 4);
			}
			else
			{
				EXPECT_EQ(t->texture, upscaled);
				EXPECT_EQ(tc().target_memory_usage, usage);
			}
		}
	}

	// The CLUT builds its palette texture from the target the game drew the
	// palette into, again only when the target was drawn after that copy.
	TEST_F(PaletteTarget, ClutPaletteTextureFollowsTheTarget)
	{
		struct Case
		{
			const char* name;
			bool gpu_palettes, target;
			u32 psm, csm, csa, cou, cov;
			u32 x, y, offset, entries;
			// Cases with entries 0 expect no palette texture at all.
			bool dirty_row = false;
		};
		const Case cases[] = {
			{"4-bit, stored CLUT", true, true, PSMT4, 0, 3, 0, 0, 0, 0, 48, 16},
			{"8-bit, stored CLUT", true, true, PSMT8, 0, 0, 0, 0, 0, 0, 0, 256},
			{"4-bit, CLUT in a buffer row", true, true, PSMT4, 1, 0, 1, 2, 16, 2, 0, 16},
			{"no target holds it", true, false, PSMT4, 0, 0, 0, 0, 0, 0, 0, 0},
			{"buffer row newer in local memory", true, true, PSMT4, 1, 0, 1, 2, 0, 0, 0, 0, true},
			{"palettes from targets off", false, true, PSMT4, 0, 0, 0, 0, 0, 0, 0, 0},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			tc().RemoveAll(true, true, true);
			// Palette textures outlive the targets they were copied from, so the last case's is
			// released before this one counts its updates.
			r->mem.clut->ReleasePaletteTextures();
			dev->clutUpdates.clear();
			GSConfig.PaletteTargetOffsetMode = c.gpu_palettes ? 1 : 0;
			r->UpdateSettings(GSConfig);
			TC::Target* t = c.target ? AddTarget(TC::RenderTarget, 0x2000, 1, PSMCT32, 64, 64) : nullptr;
			// Covers just the 16 pixels at (16, 2) that COU 1 and COV 2 select.
			if (c.dirty_row)
				t->AddDirtyRectangle(GSRect{16, 2, 32, 3}, PSMCT32, 1, 15);
			GIFRegTEX0 T = Tex0(0x3000, 1, c.psm);
			T.CBP = 0x2000;
			T.CPSM = PSMCT32;
			T.CSM = c.csm;
			T.CSA = c.csa;
			GIFRegTEXCLUT clut_reg = {};
			clut_reg.CBW = 1;
			clut_reg.COU = c.cou;
			clut_reg.COV = c.cov;
			GSClut& clut = *r->mem.clut;
			// A load as a draw does it: Write takes the CLUT from its address, then Read32 expands
			// it.
			const auto read = [&]() {
				clut.Write(T, clut_reg);
				clut.Read32(T, GIFRegTEXA{});
			};

			read();
			if (c.entries == 0)
			{
				EXPECT_EQ(clut.GetPaletteTexture(), nullptr);
				EXPECT_TRUE(dev->clutUpdates.empty());
				continue;
			}
			ASSERT_EQ(dev->clutUpdates.size(), 1u);
			const fakegs::FakeDevice::ClutUpdate& u = dev->clutUpdates[0];
			EXPECT_EQ(u.source, t->texture);
			EXPECT_EQ(u.x, c.x);
			EXPECT_EQ(u.y, c.y);
			EXPECT_EQ(u.scale, 1.0f);
			EXPECT_EQ(u.offset, c.offset);
			EXPECT_EQ(u.entries, c.entries);
			EXPECT_EQ(u.row, c.csm == 1);
			ASSERT_NE(clut.GetPaletteTexture(), nullptr);
			EXPECT_EQ(u.palette, clut.GetPaletteTexture());
			EXPECT_EQ(clut.GetPaletteTexture()->GetSize(), (GSTexture::Size{static_cast<int>(c.entries), 1}));
			// The copy is stamped with the current draw, which later loads compare with the
			// target's last draw.
			EXPECT_EQ(clut.GetGPUSource().draw, GSState::gsDrawNumber);

			// Loaded again with the target untouched: the palette texture stands.
			read();
			EXPECT_EQ(dev->clutUpdates.size(), 1u);
			EXPECT_NE(clut.GetPaletteTexture(), nullptr);

			// The game draws into the palette's target, then loads it again.
			t->last_draw = GSState::gsDrawNumber + 1;
			GSState::gsDrawNumber += 2;
			read();
			EXPECT_EQ(dev->clutUpdates.size(), 2u);
			EXPECT_EQ(clut.GetGPUSource().draw, GSState::gsDrawNumber);
			// Back to the starting number, so the next case's target is again older than its copy.
			GSState::gsDrawNumber -= 2;
		}
	}

	// In a 16-bit view of a 32-bit block, the left 8 columns are the low halves of the pixels, red
	// and green, and the right 8 are the high halves, blue and alpha. Moving from 0 to 8 therefore
	// writes mask 12, blue and alpha, and moving from 8 to 0 writes mask 3, red and green.
	TEST_F(ShuffleMove, EightPixelsSidewaysIsOneChannelShuffleDraw)
	{
		struct Case
		{
			int sx, dx;
			u8 colormask;
			bool write_rg;
		};
		for (const Case c : {Case{0, 8, 12, false}, Case{8, 0, 3, true}})
		{
			SCOPED_TRACE(c.dx);
			tc().RemoveAll(true, true, true);
			dev->draws.clear();
			TC::Target* t = AddTarget(TC::RenderTarget, 0x3000, 1, PSMCT32, 64, 64);
			// A single known alpha value makes any change to the range visible below.
			t->alpha_min = t->alpha_max = 0x40;
			t->alpha_corrected = true;
			ASSERT_TRUE(tc().MoveAsShuffle(0x3000, 1, PSMCT16, c.sx, 4, c.dx, 4, 8, 2));
			ASSERT_EQ(dev->draws.size(), 1u);
			const GSDrawConfig& d = dev->draws[0];
			EXPECT_EQ(d.rt, t->texture);
			EXPECT_EQ(d.colormask.wrgba & 0xF, c.colormask);
			EXPECT_EQ(d.ps.shuffle, 1u);
			EXPECT_EQ(d.ps.shuffle_across, 1u);
			EXPECT_EQ(d.ps.write_rg, c.write_rg ? 1u : 0u);
			// Corrected alpha does not hold the game's bits, so it is converted back before the
			// channels are exchanged.
			EXPECT_FALSE(t->alpha_corrected);
			if (c.write_rg)
			{
				// Red and green were written, so the alpha range still holds.
				EXPECT_EQ(t->alpha_min, 0x40);
				EXPECT_EQ(t->alpha_max, 0x40);
				EXPECT_FALSE(t->alpha_varies);
			}
			else
			{
				// Alpha now comes from the green side, whose values are not tracked, so the range
				// opens to 0 to 255.
				EXPECT_EQ(t->alpha_min, 0);
				EXPECT_EQ(t->alpha_max, 255);
				EXPECT_TRUE(t->alpha_varies);
			}
		}
	}

	TEST_F(ShuffleMove, RefusedMoves)
	{
		struct Case
		{
			const char* name;
			u32 psm;
			int sx, sy, dx, dy;
			bool dirty;
		};
		// A shift of 16 lands in the same half of the next block, so there are no channels to
		// exchange; a shift of 8 from column 4 would need both directions in one move.
		const Case cases[] = {
			{"16 pixels", PSMCT16, 0, 0, 16, 0, false},
			{"also down a line", PSMCT16, 0, 0, 8, 1, false},
			{"32-bit move", PSMCT32, 0, 0, 8, 0, false},
			{"over a dirty area", PSMCT16, 0, 0, 8, 0, true},
			// Columns 4-11 into 12-19: the right half of one block and the left of the next.
			{"across a block's halves", PSMCT16, 4, 0, 12, 0, false},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			tc().RemoveAll(true, true, true);
			dev->draws.clear();
			// The same target as in the accepted moves, so each refusal comes from the case's own
			// values.
			TC::Target* t = AddTarget(TC::RenderTarget, 0x3000, 1, PSMCT32, 64, 64);
			if (c.dirty)
				t->AddDirtyRectangle(GSRect{0, 0, 64, 64}, PSMCT32, 1, 15);
			EXPECT_FALSE(tc().MoveAsShuffle(0x3000, 1, c.psm, c.sx, c.sy, c.dx, c.dy, 8, 2));
			// A refusal must come before any drawing, because the caller still has the whole move
			// to do.
			EXPECT_TRUE(dev->draws.empty());
		}
	}

	// Corrected alpha that cannot be converted back is not moved as colour.
	TEST_F(ShuffleMove, ATargetWhoseAlphaCannotBeConvertedBackIsNotShuffled)
	{
		TC::Target* t = AddTarget(TC::RenderTarget, 0x3000, 1, PSMCT32, 64, 64);
		t->alpha_max = 0x40;
		// Set directly, without RTACorrect, since only the conversion back is under test.
		t->alpha_corrected = true;
		g_gs_device->PurgePool();
		// Two failures, because the pool tries creation a second time after emptying itself.
		dev->failNextSurfaces = 2;
		EXPECT_FALSE(tc().MoveAsShuffle(0x3000, 1, PSMCT16, 0, 4, 8, 4, 8, 2));
		dev->failNextSurfaces = 0;
		EXPECT_TRUE(dev->draws.empty());
		// The flag stays set, because the texture still holds corrected alpha.
		EXPECT_TRUE(t->alpha_corrected);
	}

	// The local-to-local move tries the shuffle move first for one base and format.
	TEST_F(ShuffleMove, MoveUsesIt)
	{
		AddTarget(TC::RenderTarget, 0x3000, 1, PSMCT32, 64, 64);
		EXPECT_TRUE(tc().Move({.SBP = 0x3000, .SBW = 1, .SPSM = PSMCT16, .sx = 0, .sy = 4, .DBP = 0x3000, .DBW = 1, .DPSM = PSMCT16, .dx = 8, .dy = 4,
			.w = 8, .h = 2}));
		// The single draw shows that Move took the shuffle path, with a 16-bit move finding the
		// 32-bit target at its base.
		EXPECT_EQ(dev->draws.size(), 1u);
	}
} // namespace texcache
