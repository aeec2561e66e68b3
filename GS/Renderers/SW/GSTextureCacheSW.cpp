// The software texture cache.

#include "GS/Renderers/SW/GSTextureCacheSW.h"
#include "GS/Util/GSPerfMon.h"
#include "GS/Util/GSUtil.h"
#include "GS/Renderers/SW/GSPageLoop.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace
{
	// Covers TBP0, TBW, PSM, TW and TH. Palette fields are left out because paletted textures are
	// decoded to indices, so a palette change needs no new texture.
	constexpr uint64_t kTex0MatchMask = (uint64_t(1) << 34) - 1;
} // namespace

GSTextureCacheSW::Texture::Texture(GSLocalMemory& mem, uint32_t rowShift, const GIFRegTEX0& TEX0, const GIFRegTEXA& TEXA)
	: m_mem(mem)
{
	Reset(rowShift, TEX0, TEXA);
}

GSTextureCacheSW::Texture::~Texture()
{
	FreeBuffer();
}

void GSTextureCacheSW::Texture::FreeBuffer()
{
	std::free(m_buffer);
	m_buffer = nullptr;
	m_bufferSize = 0;
}

// Clears the valid bits, so every block is decoded anew even when the buffer is kept. It also
// replaces m_pages, by which RemoveFromLists finds the list entries, so a texture that is in the
// lists must be unlinked before a reset.
void GSTextureCacheSW::Texture::Reset(uint32_t rowShift, const GIFRegTEX0& TEX0, const GIFRegTEXA& TEXA)
{
	const uint32_t tw = std::min<uint32_t>(TEX0.TW, MaxSizeShift);
	const uint32_t th = std::min<uint32_t>(TEX0.TH, MaxSizeShift);
	const GSPsmInfo& info = GSLocalMemory::PsmInfo(TEX0.PSM);
	const bool palette = info.paletteSize != 0;
	// The floor of 32 or 8 texels keeps at least one whole block in a row.
	const uint32_t newShift = rowShift ? rowShift : std::max<uint32_t>(tw, palette ? 5 : 3);
	// A kept buffer must still hold the new pitch and height.
	if (m_buffer && (tw != m_tw || th != m_th || newShift != m_rowShift || palette != m_palette))
		FreeBuffer();

	m_TEX0 = TEX0;
	m_TEXA = TEXA;
	m_tw = tw;
	m_th = th;
	m_palette = palette;
	m_age = 0;
	m_complete = false;
	m_pageBlockMasks = nullptr;
	m_validBlocks.fill(0);
	m_sharedBitsRow = GSUtil::GetSharedBitsRow(TEX0.PSM);
	m_rowShift = newShift;

	if (m_buffer && s_undecodedFill.load(std::memory_order_relaxed) >= 0)
		FillUndecoded();

	m_offset = GSOffset(TEX0.TBP0, TEX0.TBW, TEX0.PSM);
	m_pages = m_offset.GetPageWalker(GSRect{0, 0, 1 << tw, 1 << th});

	// A texture wider than its buffer shows the same memory block at several places. With TBW 4 a
	// row is 256 texels, so a width of 512 wraps. For narrower buffers the 8-bit and 4-bit cases
	// compare with one page, 128x64 and 128x128.
	const uint32_t tbw = TEX0.TBW;
	if (tbw >= 2)
		m_wraps = tbw * 64 < (1u << tw);
	else if (TEX0.PSM == PSMT8)
		m_wraps = tw > 7 || th > 6;
	else if (TEX0.PSM == PSMT4)
		m_wraps = tw > 7 || th > 7;
	else
		m_wraps = tbw * 64 < (1u << tw);

	if (m_wraps)
	{
		GIFRegTEX0 t = TEX0;
		t.TW = tw;
		t.TH = th;
		m_pageBlockMasks = m_mem.GetPageBlockMasks(t.U64);
	}
}

void GSTextureCacheSW::Texture::FillUndecoded()
{
	const int fill = s_undecodedFill.load(std::memory_order_relaxed);
	std::memset(m_buffer, fill < 0 ? 0 : fill, m_bufferSize);
}

// Decodes just the blocks of rect that are not yet valid. Returns false only when the buffer can't
// be allocated.
bool GSTextureCacheSW::Texture::Update(const GSRect& rect)
{
	if (m_complete)
		return true;

	const GSPsmInfo& info = GSLocalMemory::PsmInfo(m_TEX0.PSM);
	const int bsx = info.blockSize.x, bsy = info.blockSize.y;
	// Widens to whole blocks: with 8-texel blocks, 5 to 18 becomes 0 to 24.
	GSRect r{rect.left & ~(bsx - 1), rect.top & ~(bsy - 1), (rect.right + bsx - 1) & ~(bsx - 1), (rect.bottom + bsy - 1) & ~(bsy - 1)};

	const int tw = std::max(1 << m_tw, bsx), th = std::max(1 << m_th, bsy);
	const uint32_t pitch = Pitch();
	const uint32_t bytesPerTexel = m_palette ? 1 : 4;
	if (!m_buffer)
	{
		const size_t size = size_t(pitch) * size_t(th) * 4;
		// aligned_alloc wants a size that is a multiple of the alignment, hence the rounding.
		m_buffer = static_cast<uint8_t*>(std::aligned_alloc(32, (size + 31) & ~size_t(31)));
		if (!m_buffer)
			return false;
		m_bufferSize = size;
		FillUndecoded();
	}
	// Rows beyond the buffer (a row shift narrower than the texture) are not read.
	r.right = std::min<int32_t>(r.right, std::max<int32_t>(1 << m_rowShift, bsx));
	r.bottom = std::min<int32_t>(r.bottom, th);

	if (r == GSRect{0, 0, tw, th})
		m_complete = true;

	const auto reader = m_palette ? info.readTextureBlockIndexed : info.readTextureBlock;
	uint32_t blocks = 0;
	GSOffset::BlockWalker bw = m_offset.GetBlockWalker(r.left, r.top);
	for (int y = r.top; y < r.bottom; y += bsy)
	{
		const int by = y / bsy;
		for (int x = r.left; x < r.right; x += bsx)
		{
			const int bx = x / bsx;
			const uint32_t a = bw.value();
			// Without wrapping, the bit is the block address, so one word covers one page of 32
			// blocks. With wrapping, it is the position in the texture, since each copy must be
			// decoded separately.
			const uint32_t bit = m_wraps ? uint32_t(by * 128 + bx) : a;
			uint32_t& word = m_validBlocks[(bit >> 5) & 511];
			const uint32_t mask = 1u << (bit & 31);
			if (!(word & mask))
			{
				word |= mask;
				uint8_t* dst = m_buffer + size_t(by) * bsy * pitch + size_t(bx) * bsx * bytesPerTexel;
				reader(m_mem, a, dst, static_cast<int>(pitch), m_TEXA);
				blocks++;
			}
			// Advances for blocks already valid too, or the addresses would fall out of step with
			// x.
			bw.nextBlockX();
		}
		bw.nextBlockY();
	}
	if (blocks)
		g_perfmon.Put(GSPerfMon::Unswizzle, double(uint32_t(bsx * bsy) * blocks) * bytesPerTexel);
	return true;
}

GSTextureCacheSW::GSTextureCacheSW(GSLocalMemory& mem)
	: m_mem(mem)
{
	m_textures.max_load_factor(1.0f);
	m_textures.rehash(8);
	for (auto& l : m_pageLists)
		l = std::make_unique<FastList<Texture*>>();
}

GSTextureCacheSW::~GSTextureCacheSW()
{
	RemoveAll();
}

// Searching one list is enough, because each texture is listed under every page it covers,
// including that of TBP0. A row shift of 0 accepts any stored shift.
GSTextureCacheSW::Texture* GSTextureCacheSW::Lookup(const GIFRegTEX0& TEX0, const GIFRegTEXA& TEXA, uint32_t rowShift)
{
	const GSPsmInfo& info = GSLocalMemory::PsmInfo(TEX0.PSM);
	const bool texaMatters = (info.transferBitsPerPixel == 16 || info.transferBitsPerPixel == 24) && TEX0.TCC;
	FastList<Texture*>& list = *m_pageLists[TEX0.TBP0 >> 5];
	for (uint16_t i = list.Begin(); i != list.End(); i = list.Next(i))
	{
		Texture* t = list[i];
		if (((t->m_TEX0.U64 ^ TEX0.U64) & kTex0MatchMask) != 0)
			continue;
		if (texaMatters && t->m_TEXA.U64 != TEXA.U64)
			continue;
		if (rowShift && t->m_rowShift != rowShift)
			continue;
		if (i != list.Begin())
		{
			list.Erase(i);
			list.InsertFront(t);
			// The entry moved, and RemoveFromLists erases by slot, so the stored slot must follow
			// it.
			t->m_listSlot[TEX0.TBP0 >> 5] = list.Begin();
		}
		t->m_age = 0;
		return t;
	}

	Texture* t = new Texture(m_mem, rowShift, TEX0, TEXA);
	m_textures.insert(t);
	LoopPages(t->m_pages, [&](uint32_t page) {
		FastList<Texture*>& l = *m_pageLists[page];
		l.InsertFront(t);
		t->m_listSlot[page] = l.Begin();
	});
	return t;
}

// Must run before the texture is deleted, since it reads its pages and slots.
void GSTextureCacheSW::RemoveFromLists(Texture* t)
{
	LoopPages(t->m_pages, [&](uint32_t page) { m_pageLists[page]->Erase(t->m_listSlot[page]); });
}

void GSTextureCacheSW::InvalidatePages(const GSOffset::PageWalker& pages, uint32_t psm)
{
	LoopPages(pages, [&](uint32_t page) {
		FastList<Texture*>& l = *m_pageLists[page];
		for (uint16_t i = l.Begin(); i != l.End(); i = l.Next(i))
		{
			Texture* t = l[i];
			if (!GSUtil::HasSharedBitsInRow(psm, t->m_sharedBitsRow))
				continue;
			// A wrapping texture clears only the positions that show this page, through the
			// prepared masks. Otherwise the page's word is simply zeroed.
			if (t->m_wraps)
			{
				for (const auto& [word, mask] : (*t->m_pageBlockMasks)[page])
					t->m_validBlocks[static_cast<size_t>(word) & 511] &= mask;
			}
			else
				t->m_validBlocks[page] = 0;
			t->m_complete = false;
		}
	});
}

void GSTextureCacheSW::IncAge()
{
	for (auto it = m_textures.begin(); it != m_textures.end();)
	{
		Texture* t = *it;
		// Lookup resets the age, so a texture goes on the eleventh call in a row without a hit.
		if (++t->m_age > 10)
		{
			it = m_textures.erase(it);
			RemoveFromLists(t);
			delete t;
		}
		else
			++it;
	}
}

void GSTextureCacheSW::RemoveAll()
{
	// Skips unlinking each texture because all the lists are reset below; until then they hold
	// dangling pointers.
	for (Texture* t : m_textures)
		delete t;
	m_textures.clear();
	for (auto& l : m_pageLists)
		l->Reset();
}
