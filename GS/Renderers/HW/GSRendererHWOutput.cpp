// The textures the display circuits show, taken from the render targets.

#include "GS/Renderers/HW/GSRendererHW.h"

GSTexture* GSRendererHW::GetOutput(int i, float& scale, int& y_offset)
{
	if (i < 0)
		i = 1;
	int offset[2] = {};
	displayCircuits.GetFramebufferOffset(i, offset);
	const GSDisplayCircuit& c = displayCircuits.circuits[i];
	const GSRect& dr = c.displayRect;
	if (dr.right <= dr.left || dr.bottom <= dr.top || c.fbw == 0 || offset[0] < 0 || offset[1] < 0)
		return nullptr;
	displayCircuits.RemoveOffsets(i);

	GIFRegTEX0 TEX0 = {};
	TEX0.TBP0 = c.fbp * 32;
	TEX0.TBW = c.fbw;
	TEX0.PSM = c.psm;
	GSTextureCache::Target* t = g_texture_cache->LookupDisplayTarget(TEX0, GSIntPair{offset[0], offset[1]}, GetTextureScaleFactor(), false);
	if (!t)
		return nullptr;

	u32 tbp = static_cast<u32>(TEX0.TBP0);
	const u32 base = static_cast<u32>(t->TEX0.TBP0);
	const u32 end = t->end_block < base ? t->end_block + 0x4000 : t->end_block;
	// A display read that wrapped past the end of memory into a target lying below it.
	if (tbp < base && end > 0x4000)
		tbp += 0x4000;
	t->Update(false);
	scale = t->scale;
	if (tbp > base)
	{
		const u32 d = tbp - base;
		y_offset = static_cast<int>((d / 32) / c.fbw * static_cast<u32>(GSLocalMemory::PsmInfo(c.psm).pageSize.y));
	}
	return t->texture;
}

GSTexture* GSRendererHW::GetFeedbackOutput(float& scale)
{
	const u64 ext = privRegs ? privRegs->EXTBUF.U64 : 0;
	const int i = static_cast<int>((ext >> 20) & 1);
	int size[2] = {};
	displayCircuits.GetFramebufferOffset(i, size);
	GIFRegTEX0 TEX0 = {};
	TEX0.U64 = ext & 0xFFFFF;
	TEX0.PSM = displayCircuits.circuits[i].psm;
	GSTextureCache::Target* t = g_texture_cache->LookupDisplayTarget(TEX0, GSIntPair{size[0], size[1]}, GetTextureScaleFactor(), true);
	if (!t)
		return nullptr;
	t->Update(false);
	scale = t->scale;
	return t->texture;
}
