// The software texture cache: texel buffers against the per-pixel readers of
// local memory, lookups, ageing, invalidation and the page loop.

#include "GS/State/GSRegisterImages.h"
#include "GS/Renderers/SW/GSPageLoop.h"
#include "GS/Renderers/SW/GSTextureCacheSW.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>

namespace
{
	// Fields not named here, the palette ones among them, stay zero.
	GIFRegTEX0 Tex0(u32 tbp, u32 tbw, u32 psm, u32 tw, u32 th, u32 tcc = 1)
	{
		GIFRegTEX0 t{};
		t.TBP0 = tbp;
		t.TBW = tbw;
		t.PSM = psm;
		t.TW = tw;
		t.TH = th;
		t.TCC = tcc;
		return t;
	}
	GIFRegTEXA Texa(u32 ta0, u32 ta1, bool aem)
	{
		GIFRegTEXA t{};
		t.TA0 = ta0;
		t.TA1 = ta1;
		t.AEM = aem;
		return t;
	}

	// Fills local memory with seeded noise, so a texel fetched from a wrong address almost surely
	// differs. Palette entry i holds i in all four bytes, for example 0x05050505 for entry 5.
	struct Fixture
	{
		GSLocalMemory mem;
		Fixture()
		{
			std::mt19937 rng(7);
			for (u32 i = 0; i < GSLocalMemory::Size; i++)
				mem.memory[i] = static_cast<u8>(rng());
			for (u32 i = 0; i < 256; i++)
				mem.clutBuffer32[i] = 0x01010101u * i;
		}
		// Every texel of the buffer equals the per-pixel reader.
		::testing::AssertionResult Matches(const GSTextureCacheSW::Texture& t, const GSRect& r)
		{
			const GSPsmInfo& info = GSLocalMemory::PsmInfo(t.m_TEX0.PSM);
			for (int y = r.top; y < r.bottom; y++)
				for (int x = r.left; x < r.right; x++)
				{
					u32 want, got;
					// Palette formats keep one index byte per texel, so the buffer is compared
					// with the raw pixel and neither palette nor TEXA takes part.
					if (info.paletteSize)
					{
						want = (mem.*info.readPixel)(x, y, t.m_TEX0.TBP0, t.m_TEX0.TBW);
						got = t.m_buffer[size_t(y) * t.Pitch() + size_t(x)];
					}
					else
					{
						// Other formats are stored expanded to 32 bits, with alpha already made
						// from TEXA where the format needs it. Pitch counts bytes, hence x * 4.
						want = (mem.*info.readTexel)(x, y, t.m_TEX0, t.m_TEXA);
						std::memcpy(&got, t.m_buffer + size_t(y) * t.Pitch() + size_t(x) * 4, 4);
					}
					if (want != got)
						return ::testing::AssertionFailure() << "texel (" << x << "," << y << ") " << got << " != " << want;
				}
			return ::testing::AssertionSuccess();
		}
	};

	constexpr u32 kPsms[] = {PSMCT32, PSMCT24, PSMCT16, PSMCT16S, PSMT8, PSMT4, PSMT8H, PSMT4HL, PSMT4HH, PSMZ32, PSMZ24, PSMZ16, PSMZ16S};
} // namespace

TEST(GSTextureCacheSW, BuffersEqualTheLocalMemoryReaders)
{
	Fixture f;
	GSTextureCacheSW cache(f.mem);
	struct Size
	{
		u32 tbw, tw, th;
	};
	// Not wrapping, and wrapping on the buffer width.
	for (const Size sz : {Size{2, 7, 6}, Size{1, 8, 5}})
		for (u32 psm : kPsms)
			for (u32 tcc : {0u, 1u})
				for (const GIFRegTEXA texa : {Texa(0x40, 0xC0, false), Texa(0x11, 0x22, true)})
				{
					SCOPED_TRACE(::testing::Message() << "psm " << psm << " tbw " << sz.tbw << " tcc " << tcc);
					GSTextureCacheSW::Texture* t = cache.Lookup(Tex0(0x1000, sz.tbw, psm, sz.tw, sz.th, tcc), texa);
					// The edges lie off the block grid, so partly covered blocks must be decoded
					// too; the remaining blocks keep the texture incomplete.
					const GSRect part{3, 5, 40, 21};
					ASSERT_TRUE(t->Update(part));
					EXPECT_TRUE(f.Matches(*t, part));
					EXPECT_FALSE(t->m_complete);
					const GSRect all{0, 0, 1 << sz.tw, 1 << sz.th};
					ASSERT_TRUE(t->Update(all));
					EXPECT_TRUE(t->m_complete);
					EXPECT_TRUE(f.Matches(*t, all));
					// Without this, a format that ignores TEXA would find the previous pass's
					// texture again, already complete, and the check for an incomplete one would
					// fail. The pointer t must not be used afterwards.
					cache.RemoveAll();
				}
}

// Hits and misses are told apart by pointer: a hit returns the very object an earlier lookup made.
TEST(GSTextureCacheSW, LookupMatchesTheTextureRegisters)
{
	Fixture f;
	GSTextureCacheSW cache(f.mem);
	const GIFRegTEXA a = Texa(0x40, 0xC0, false), b = Texa(0x41, 0xC0, false);
	GIFRegTEX0 t0 = Tex0(64, 1, PSMT8, 6, 6);
	GSTextureCacheSW::Texture* first = cache.Lookup(t0, a);
	GIFRegTEX0 other = t0;
	other.CBP = 99;
	other.CPSM = 2;
	other.CLD = 1;
	EXPECT_EQ(cache.Lookup(other, b), first) << "CBP, CPSM, CLD and TEXA do not matter for P_8";
	// C_16 with TCC: TEXA matters; without TCC it does not.
	GSTextureCacheSW::Texture* c16 = cache.Lookup(Tex0(128, 1, PSMCT16, 5, 5, 1), a);
	EXPECT_NE(cache.Lookup(Tex0(128, 1, PSMCT16, 5, 5, 1), b), c16);
	GSTextureCacheSW::Texture* c16n = cache.Lookup(Tex0(192, 1, PSMCT16, 5, 5, 0), a);
	EXPECT_EQ(cache.Lookup(Tex0(192, 1, PSMCT16, 5, 5, 0), b), c16n);
	// C_32 texels bring their own alpha, so TEXA cannot change the decoded buffer.
	EXPECT_EQ(cache.Lookup(Tex0(256, 1, PSMCT32, 5, 5), a), cache.Lookup(Tex0(256, 1, PSMCT32, 5, 5), b));
	// A requested row shift of 7 does not take a texture whose shift came out as 8.
	GSTextureCacheSW::Texture* wide = cache.Lookup(Tex0(512, 4, PSMCT32, 8, 2), a);
	EXPECT_EQ(wide->m_rowShift, 8u);
	GSTextureCacheSW::Texture* seven = cache.Lookup(Tex0(512, 4, PSMCT32, 8, 2), a, 7);
	EXPECT_NE(seven, wide);
	EXPECT_EQ(seven->m_rowShift, 7u);
}

TEST(GSTextureCacheSW, SizesAndWrapClasses)
{
	Fixture f;
	GSTextureCacheSW cache(f.mem);
	const GIFRegTEXA texa{};
	GSTextureCacheSW::Texture* c32 = cache.Lookup(Tex0(0, 1, PSMCT32, 5, 5), texa);
	ASSERT_TRUE(c32->Update({0, 0, 32, 32}));
	// A row shift of 5 means 32 texels a row, 128 bytes at 4 bytes each. The sizes expected in
	// this test are pitch times rows times 4.
	EXPECT_EQ(c32->m_rowShift, 5u);
	EXPECT_EQ(c32->Pitch(), 128u);
	EXPECT_EQ(c32->BufferSize(), 128u * 32 * 4);
	GSTextureCacheSW::Texture* p8 = cache.Lookup(Tex0(64, 1, PSMT8, 2, 2), texa);
	ASSERT_TRUE(p8->Update({0, 0, 4, 4}));
	// A 4 x 4 texture still gets rows of 32 texels, and its single block is enough to make it
	// complete.
	EXPECT_EQ(p8->m_rowShift, 5u);
	EXPECT_EQ(p8->BufferSize(), 32u * 16 * 4) << "16 rows: the block height";
	EXPECT_TRUE(p8->m_complete);

	struct Wrap
	{
		u32 psm, tbw, tw, th;
		bool wraps;
	};
	// A row wider than the buffer wraps unless the whole texture fits in one page. P_4 pages are
	// 128 x 128, so on a 64-texel buffer 128 x 128 does not wrap, but 128 x 256 does.
	for (const Wrap w : {Wrap{PSMT8, 1, 8, 5, true}, Wrap{PSMT8, 1, 7, 6, false}, Wrap{PSMCT32, 1, 7, 5, true}, Wrap{PSMT4, 1, 7, 8, true},
			 Wrap{PSMT4, 1, 7, 7, false}, Wrap{PSMCT32, 2, 7, 5, false}, Wrap{PSMCT16, 2, 8, 5, true}})
		EXPECT_EQ(cache.Lookup(Tex0(1024, w.tbw, w.psm, w.tw, w.th), texa)->m_wraps, w.wraps) << w.psm << " " << w.tw << "x" << w.th;
}

TEST(GSTextureCacheSW, AgeingAndRemoval)
{
	Fixture f;
	GSTextureCacheSW cache(f.mem);
	const GIFRegTEXA texa{};
	// Block 32 is the start of page 1, so the two textures sit in different page lists.
	const GIFRegTEX0 kept = Tex0(0, 1, PSMCT32, 5, 5), dropped = Tex0(32, 1, PSMCT32, 5, 5);
	cache.Lookup(dropped, texa);
	for (int frame = 0; frame < 10; frame++)
	{
		// Each lookup resets the age of this texture, while the other one ages by one a round.
		cache.Lookup(kept, texa);
		cache.IncAge();
	}
	EXPECT_EQ(cache.TextureCount(), 2u) << "ten vsyncs without a lookup";
	cache.Lookup(kept, texa);
	cache.IncAge();
	EXPECT_EQ(cache.TextureCount(), 1u) << "dropped at the eleventh";
	// Removal must also unlink the texture from its page list, or a later invalidation would reach
	// a dead object.
	EXPECT_TRUE(cache.PageList(1).empty());
	cache.RemoveAll();
	EXPECT_EQ(cache.TextureCount(), 0u);
	EXPECT_TRUE(cache.PageList(0).empty());
}

TEST(GSTextureCacheSW, InvalidationFollowsSharedBits)
{
	Fixture f;
	GSTextureCacheSW cache(f.mem);
	GSTextureCacheSW::Texture* t = cache.Lookup(Tex0(0, 1, PSMCT24, 6, 5), GIFRegTEXA{});
	ASSERT_TRUE(t->Update({0, 0, 64, 32}));
	ASSERT_TRUE(t->m_complete);
	// P_8H lives in the top 8 bits of each 32-bit word and C_24 in the lower 24, so writes to one
	// leave the other intact.
	const GSOffset p8h(0, 1, PSMT8H);
	cache.InvalidatePages(p8h.GetPageWalker({0, 0, 64, 32}), PSMT8H);
	EXPECT_TRUE(t->m_complete) << "P_8H shares no bits with C_24";
	// A C_32 write into the page: the block is read again on the next update.
	const GSOffset c32(0, 1, PSMCT32);
	(f.mem.*GSLocalMemory::PsmTable[PSMCT32].writePixel)(5, 5, 0x00ABCDEF, 0, 1);
	// The pixel was written straight to memory, so the cache learns of it through this call alone.
	cache.InvalidatePages(c32.GetPageWalker({0, 0, 8, 8}), PSMCT32);
	EXPECT_FALSE(t->m_complete);
	ASSERT_TRUE(t->Update({0, 0, 8, 8}));
	u32 texel;
	std::memcpy(&texel, t->m_buffer + 5 * t->Pitch() + 5 * 4, 4);
	// The top byte comes from TEXA and not from memory, so it is masked off.
	EXPECT_EQ(texel & 0xFFFFFF, 0xABCDEFu);

	// A wrapping texture (rows of 256 texels on a 64-texel buffer) loses only
	// the blocks of the written page.
	GSTextureCacheSW::Texture* w = cache.Lookup(Tex0(0x2000, 1, PSMCT32, 8, 5), GIFRegTEXA{});
	ASSERT_TRUE(w->m_wraps);
	ASSERT_TRUE(w->Update({0, 0, 256, 32}));
	cache.InvalidatePages(GSOffset(0x2000, 1, PSMCT32).GetPageWalker({0, 0, 64, 32}), PSMCT32);
	EXPECT_FALSE(w->m_complete);
	u32 valid = 0;
	// One bit stands for one block: 256 x 32 texels make 32 x 4 = 128 blocks of 8 x 8.
	for (u32 word : w->m_validBlocks)
		valid += static_cast<u32>(__builtin_popcount(word));
	EXPECT_EQ(valid, 128u - 32u) << "the 32 blocks of the first 64 columns lie in the written page";
}

TEST(GSTextureCacheSW, ResetReplacesABufferTooSmallForItsPitch)
{
	Fixture f;
	GSTextureCacheSW::Texture t(f.mem, 0, Tex0(0, 1, PSMCT32, 4, 4), GIFRegTEXA{});
	ASSERT_TRUE(t.Update({0, 0, 16, 16}));
	EXPECT_EQ(t.BufferSize(), 64u * 16 * 4);
	// Row shift 8 raises the pitch from 64 to 1024 bytes. Row 15 would then start at byte 15360,
	// far past the old 4096-byte buffer, so Reset cannot keep it.
	t.Reset(8, Tex0(0, 1, PSMCT32, 4, 4), GIFRegTEXA{});
	ASSERT_TRUE(t.Update({0, 0, 16, 16}));
	EXPECT_EQ(t.BufferSize(), 1024u * 16 * 4);
	EXPECT_TRUE(f.Matches(t, {0, 0, 16, 16}));
}

TEST(GSTextureCacheSW, OversizedTexturesStayInsideTheirBuffers)
{
	Fixture f;
	GSTextureCacheSW cache(f.mem);
	// TW and TH are 4-bit fields, so a register can ask for up to 32768 texels a side; the row
	// shift is capped at 10, or 1024 texels.
	for (u32 tw = 11; tw <= 15; tw++)
		for (u32 psm : {PSMCT32, PSMT8, PSMT4})
		{
			GSTextureCacheSW::Texture* t = cache.Lookup(Tex0(0, 10, psm, tw, tw), GIFRegTEXA{});
			EXPECT_LE(t->m_rowShift, 10u);
			ASSERT_TRUE(t->Update({0, 0, 1 << tw, 1 << tw}));
			EXPECT_TRUE(f.Matches(*t, {0, 0, 1024, 4}));
			cache.RemoveAll();
		}
}

TEST(GSTextureCacheSW, PageLoopVisitsEachPageOnce)
{
	GSLocalMemory mem; // fills the format table
	struct Case
	{
		u32 bp, bw, psm;
		GSRect r;
	};
	// The cases cover a plain frame, a base off the page grid, a one-page-wide column of 512 pages
	// that fills memory exactly, and a buffer from page 504 whose 80 pages wrap past the end to
	// page 0.
	for (const Case c : {Case{0, 10, PSMCT32, {0, 0, 640, 448}}, Case{5, 2, PSMCT32, {3, 3, 120, 70}}, Case{0, 1, PSMCT32, {0, 0, 64, 2048 * 8}},
			 Case{0x3F00, 10, PSMCT16, {0, 0, 640, 512}}})
	{
		const GSOffset off(c.bp, c.bw, c.psm);
		const GSOffset::PageWalker w = off.GetPageWalker(c.r);
		std::set<u32> expect;
		w.forEach([&](u32 p) { expect.insert(p); });
		// A multiset keeps repeats, so a page visited twice shows up in the size comparison below.
		std::multiset<u32> seen;
		LoopPages(w, [&](u32 p) { seen.insert(p); });
		EXPECT_EQ(std::set<u32>(seen.begin(), seen.end()), expect);
		EXPECT_EQ(seen.size(), expect.size()) << "no page twice";
		int visits = 0;
		// The callback returns false on its third call, which must end the loop at once and become
		// the loop's own result.
		EXPECT_FALSE(LoopPagesWithBreak(w, [&](u32) { return ++visits < 3; }));
		EXPECT_EQ(visits, 3);
	}
}
