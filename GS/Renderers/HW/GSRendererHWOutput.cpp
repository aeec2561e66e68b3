// The textures the display circuits show, taken from the render targets.

#include "GS/Renderers/HW/GSRendererHW.h"
#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

#include "GS/Util/GSPerfMon.h"
#include "GS/Util/GSUtil.h"

namespace
{
	// The texture a circuit shows, saved when frame dumps are on for this draw and frame.
	void DumpFrame(const GSRendererHW& r, GSTexture* t, int circuit, u32 tbp, u32 psm)
	{
		const long long n = static_cast<long long>(GSState::gsDrawNumber), f = static_cast<long long>(g_perfmon.frameCount);
		if (!GSConfig.SaveFrame || !t || !GSConfig.ShouldDump(n, f))
			return;
		// GSTexture::Save writes PNG whatever the name says: the name says so.
		t->Save(r.GetDrawDumpPath("%05lld_f%05lld_fr%d_%05x_%s.png", n, f, circuit, tbp, GSUtil::GetPSMName(psm)));
	}
} // namespace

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
	// The merge reads alpha as the GS holds it (0x80 is one): a target kept in the
	// corrected range would blend circuit 1 as if it were opaque.
	t->RTADecorrect();
	scale = t->scale;
	if (tbp > base)
	{
		const u32 d = tbp - base;
		y_offset = static_cast<int>((d / 32) / c.fbw * static_cast<u32>(GSLocalMemory::PsmInfo(c.psm).pageSize.y));
	}
	DumpFrame(*this, t->texture, i, tbp, c.psm);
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
	// The write-back circuit is numbered 3 in the name.
	DumpFrame(*this, t->texture, 3, static_cast<u32>(TEX0.TBP0), displayCircuits.circuits[i].psm);
	return t->texture;
}
