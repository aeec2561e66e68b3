// The stream fixture's runs that reach into the texture cache, kept here so
// that the header does not make every suite depend on the cache's declarations.

#include "LavapipeStreamSupport.h"

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

namespace hwlava
{
	// Both streams run on one renderer, so the target the first leaves at block 0 is the one
	// `between` alters before the second draws; the result is a copy of all local memory.
	std::vector<u8> HWOnLavapipe::RunHWAroundTarget(const Stream& first, const Stream& second, GSDrawConfig& seen,
		const std::function<void(GSTextureCacheTarget&)>& between, bool* corrected_after)
	{
		GSConfig.UpscaleMultiplier = 1.0f;
		g_gs_renderer = std::make_unique<GSRendererHW>();
		GSRendererHW& r = static_cast<GSRendererHW&>(*g_gs_renderer);
		GSPrivRegSet regs{};
		// The renderer keeps a pointer to this local, so it must be gone before the function
		// returns.
		r.privRegs = &regs;
		r.Transfer<1>(first.bytes.data(), static_cast<u32>(first.bytes.size() / 16));
		// Draws the batch still pending, so that its target exists for the lookup.
		r.Flush(CONTEXTCHANGE);
		GSTextureCache::Target* t = g_texture_cache->FindTargetByBP(0, PSMCT32);
		EXPECT_NE(t, nullptr);
		if (t)
			between(*t);
		r.Transfer<1>(second.bytes.data(), static_cast<u32>(second.bytes.size() / 16));
		r.Flush(CONTEXTCHANGE);
		seen = r.draw_config;
		if (corrected_after)
		{
			// Looked up afresh, as the second stream may have replaced the target; none found
			// reports false.
			t = g_texture_cache->FindTargetByBP(0, PSMCT32);
			*corrected_after = t && t->alpha_corrected;
		}
		// Brings the targets' pixels back into local memory, which the copy below reads.
		r.ReadbackTextureCache();
		std::vector<u8> out(r.mem.memory, r.mem.memory + GSLocalMemory::Size);
		r.Destroy();
		g_gs_renderer.reset();
		return out;
	}

	std::vector<u8> HWOnLavapipe::RunHWWithCorrectedTarget(const Stream& first, const Stream& second, GSDrawConfig& seen)
	{
		return RunHWAroundTarget(first, second, seen, [](GSTextureCache::Target& t) {
			// Corrected form stores 128 as 255, so higher alpha would not fit.
			EXPECT_LE(t.alpha_max, 128);
			if (!t.alpha_corrected)
			{
				EXPECT_TRUE(t.RTACorrect());
			}
			EXPECT_TRUE(t.alpha_corrected);
		});
	}
} // namespace hwlava
