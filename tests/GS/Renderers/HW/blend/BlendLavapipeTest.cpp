// Blending through the hardware renderer on lavapipe against the software
// renderer: each way the renderer splits (A - B) * C + D between the host
// blend unit, the shader and a second pass, with the colour clamp off
// (results wrap) and per-pixel blending, on the device routes that reach it.
// Each case also names the way its blended draw must have taken, and its
// draw records are pinned as golden hwconfig dumps.

#include "tests/GS/Renderers/HW/support/HwStreams.h"
#include "tests/GS/Renderers/HW/support/LavapipeStreamSupport.h"

using namespace hwlava;
using namespace hwstreams;

namespace
{
	class BlendOnLavapipe : public LavapipeOnlyTest
	{
	};

	enum class Route
	{
		fetch,
		barriers,
		none,
	};

	// The blended draw's record, as the device left it (the colour-clip mode
	// it carried out is reset; the hwconfig goldens pin it).
	struct Seen
	{
		GSDrawConfig cfg;
	};

	bool ShaderTerms(const GSDrawConfig& c) { return c.ps.blend_a || c.ps.blend_b || c.ps.blend_d; }
	// The host blend unit alone.
	bool Host(const GSDrawConfig& c) { return c.blend.enable && !ShaderTerms(c) && !c.blend_multi_pass.enable && !c.ps.blend_mix; }
	bool TwoPass(const GSDrawConfig& c) { return c.blend.enable && c.blend_multi_pass.enable; }
	// The shader does (A - B) * C, the host adds D.
	bool Mix(const GSDrawConfig& c) { return c.blend.enable && ShaderTerms(c) && !c.ps.blend_mix; }
	bool BlendMix(const GSDrawConfig& c) { return c.blend.enable && c.ps.blend_mix; }
	// The shader blends, reading the target.
	bool Shader(const GSDrawConfig& c) { return !c.blend.enable && ShaderTerms(c); }

	struct BlendCase
	{
		const char* name;
		BlendDraw draw;
		Route route;
		u8 level;
		bool (*way)(const GSDrawConfig&);
		// Further facts of the record the case is about.
		bool (*also)(const GSDrawConfig&) = nullptr;
		// Per channel; more where two host passes round in turn.
		int tolerance = 2;
	};

	constexpr u64 kLerpAs = 0 | (1 << 2) | (0 << 4) | (1 << 6); // (Cs - Cd) * As + Cd
	inline u64 Alpha(u32 a, u32 b, u32 c, u32 d, u32 fix = 0) { return AlphaBlend(a, b, c, d, fix); }

	std::vector<BlendCase> Cases()
	{
		std::vector<BlendCase> v;
		BlendDraw d;
		// The host blend unit: C within one.
		d = {kLerpAs, 0, 128};
		v.push_back({"host_lerp_as", d, Route::barriers, 1, Host});
		d = {Alpha(0, 1, 2, 1, 0x50)};
		v.push_back({"host_lerp_fix", d, Route::none, 1, Host});
		d = {Alpha(0, 2, 2, 1, 0x60)};
		v.push_back({"host_additive_fix_level0", d, Route::none, 0, Host});
		d = {Alpha(2, 1, 0, 1), 0, 128};
		v.push_back({"host_darken_as", d, Route::none, 1, Host});
		// Cd, Ad and FIX selectors read in the shader.
		d = {Alpha(0, 1, 1, 1), 0, 255, 0, 128};
		v.push_back({"shader_lerp_ad", d, Route::barriers, 1, Shader});
		// Ad within one on the host, from a target that took its alpha from
		// local memory in the corrected form (doubled, so that the host's
		// 255ths are the GS's 128ths).
		d = {Alpha(0, 1, 1, 1), 0, 128, 0, 128};
		v.push_back({"host_lerp_ad", d, Route::barriers, 1, Host, [](const GSDrawConfig& c) { return c.ps.rta_correction != 0; }});
		d = {Alpha(0, 1, 1, 1), 0, 255, 0, 255, 255, true};
		v.push_back({"shader_lerp_ad_above_one_triangles", d, Route::barriers, 3, Shader});
		// Ad above one from a target that cannot hold it corrected, at the
		// default level with barriers: every equation whose host form reads
		// Ad in 255ths goes to the shader, side by side and overlapping.
		struct AdRow
		{
			const char* sprites;
			const char* triangles;
			u32 a, b, d;
		};
		static constexpr AdRow kAdRows[] = {
			{"shader_ad_above_one_cs_minus_cd", "shader_ad_above_one_cs_minus_cd_triangles", 0, 1, 2},
			{"shader_ad_above_one_cs_plus_cd", "shader_ad_above_one_cs_plus_cd_triangles", 0, 2, 1},
			{"shader_ad_above_one_cs", "shader_ad_above_one_cs_triangles", 0, 2, 2},
			{"shader_ad_above_one_cd_minus_cs", "shader_ad_above_one_cd_minus_cs_triangles", 1, 0, 2},
			{"shader_ad_above_one_cd_plus_cs", "shader_ad_above_one_cd_plus_cs_triangles", 1, 2, 0},
			{"shader_ad_above_one_cd", "shader_ad_above_one_cd_triangles", 1, 2, 2},
			{"shader_ad_above_one_neg_cs_plus_cs", "shader_ad_above_one_neg_cs_plus_cs_triangles", 2, 0, 0},
			{"shader_ad_above_one_neg_cs_plus_cd", "shader_ad_above_one_neg_cs_plus_cd_triangles", 2, 0, 1},
			{"shader_ad_above_one_neg_cd_plus_cs", "shader_ad_above_one_neg_cd_plus_cs_triangles", 2, 1, 0},
			{"shader_ad_above_one_neg_cd_plus_cd", "shader_ad_above_one_neg_cd_plus_cd_triangles", 2, 1, 1},
		};
		for (const AdRow& r : kAdRows)
			for (bool triangles : {false, true})
			{
				d = {Alpha(r.a, r.b, 1, r.d), 0, 128, 0x81, 255, 255, triangles};
				v.push_back({triangles ? r.triangles : r.sprites, d, Route::barriers, 1, Shader});
			}
		d = {Alpha(0, 1, 0, 0)};
		v.push_back({"shader_accumulate", d, Route::barriers, 1, Shader});
		d = {Alpha(0, 1, 0, 0), 0, 255, 0, 255, 255, true};
		v.push_back({"shader_accumulate_triangles", d, Route::barriers, 1, Shader});
		v.push_back({"shader_accumulate_triangles_fetch", d, Route::fetch, 1, Shader});
		d = {Alpha(1, 2, 0, 0), 0, 255};
		v.push_back({"shader_cd_as_plus_cs", d, Route::barriers, 4, Shader});
		d = {Alpha(2, 1, 1, 1), 0, 255, 0, 255, 255, true};
		v.push_back({"shader_cd_minus_cd_ad_triangles", d, Route::barriers, 3, Shader});
		d = {Alpha(0, 1, 2, 1, 0xC0), 0, 255, 0, 255, 255, true};
		v.push_back({"shader_lerp_fix_above_one_triangles", d, Route::barriers, 3, Shader});
		// The shader multiplies, the host adds the target.
		d = {Alpha(0, 2, 0, 1), 0, 255, 0, 255, 255, true};
		v.push_back({"mix_additive_triangles", d, Route::barriers, 1, Mix});
		v.push_back({"mix_additive_triangles_no_barriers", d, Route::none, 1, Mix});
		d = {Alpha(2, 0, 0, 1), 0, 255, 0, 255, 255, true};
		v.push_back({"mix_subtractive_triangles", d, Route::barriers, 1, Mix});
		// The shader's part finished by the host unit.
		d = {Alpha(0, 1, 2, 0, 0x40), 0, 255, 0, 255, 127, true};
		v.push_back({"blend_mix_accumulate_fix_level0", d, Route::barriers, 0, BlendMix});
		// A second pass of the host unit where C exceeds one.
		d = {kLerpAs, 129, 255};
		v.push_back({"two_pass_lerp_as_above_one", d, Route::none, 1, TwoPass});
		d = {Alpha(0, 1, 2, 1, 0xC0)};
		v.push_back({"two_pass_lerp_fix_above_one", d, Route::none, 1, TwoPass});
		d = {Alpha(0, 1, 0, 2), 129, 255};
		v.push_back({"two_pass_difference_as_above_one", d, Route::none, 1, TwoPass});
		d = {Alpha(1, 0, 0, 0), 129, 255};
		v.push_back({"two_pass_reverse_lerp_as_above_one", d, Route::none, 1, TwoPass});
		d = {Alpha(1, 2, 0, 0), 0, 255};
		v.push_back({"two_pass_cd_as_plus_cs", d, Route::none, 1, TwoPass});
		// Ad as the host reads it, in 255ths, made up by a second pass.
		d = {Alpha(0, 2, 1, 1), 0, 255, 0, 255};
		v.push_back({"two_pass_cs_ad_plus_cd", d, Route::none, 1, TwoPass});
		d = {Alpha(1, 2, 1, 2), 0, 255, 0, 255};
		v.push_back({"two_pass_cd_ad", d, Route::none, 1, TwoPass});
		d = {Alpha(1, 2, 1, 0), 0, 255, 0, 255};
		v.push_back({"two_pass_cd_ad_plus_cs", d, Route::none, 1, TwoPass, nullptr, 3});
		d = {Alpha(2, 1, 1, 1), 0, 255, 0, 255};
		v.push_back({"two_pass_cd_minus_cd_ad", d, Route::none, 1, TwoPass});
		d = {Alpha(2, 0, 1, 0), 0, 255, 0, 255};
		v.push_back({"two_pass_cs_minus_cs_ad", d, Route::none, 1, TwoPass});
		// Without barriers the shader reads a copy of the target.
		d = {Alpha(0, 2, 1, 0), 0, 255, 0, 255};
		v.push_back({"shader_cs_ad_plus_cs_from_a_copy", d, Route::none, 1, Shader});
		// Dithered into a 16-bit frame after the blend, in the shader (where
		// the host blends, the dither lands on part of the sum only).
		d = {Alpha(1, 2, 0, 0), 0, 255, 0, 255, 255, true};
		d.dither = true, d.fpsm = PSMCT16;
		v.push_back({"shader_cd_as_plus_cs_ct16_dithered_triangles", d, Route::barriers, 4, Shader});
		// Sums that wrap at 256.
		d = {Alpha(0, 2, 0, 1), 0, 255, 0, 255, 255, false, false};
		v.push_back({"wrap_additive_in_the_shader", d, Route::barriers, 1, Shader, [](const GSDrawConfig& c) { return c.ps.colclip != 0; }});
		d.triangles = true;
		v.push_back({"wrap_additive_triangles_fetch", d, Route::fetch, 1, Shader, [](const GSDrawConfig& c) { return c.ps.colclip != 0; }});
		v.push_back({"wrap_additive_triangles", d, Route::barriers, 1, Mix,
			[](const GSDrawConfig& c) { return c.ps.colclip_hw != 0; }});
		v.push_back({"wrap_additive_triangles_no_barriers", d, Route::none, 1, Mix,
			[](const GSDrawConfig& c) { return c.ps.colclip_hw != 0; }});
		d.draws = 2;
		v.push_back({"wrap_additive_triangles_twice", d, Route::barriers, 1, Mix,
			[](const GSDrawConfig& c) { return c.ps.colclip_hw != 0; }});
		d = {kLerpAs, 0, 128, 0, 255, 255, false, false};
		v.push_back({"wrap_lerp_within_one_on_the_host", d, Route::none, 1, Host,
			[](const GSDrawConfig& c) { return !c.ps.colclip && !c.ps.colclip_hw; }});
		// Per-pixel blending: sources of alpha below 0x80 are written as they are.
		d = {Alpha(0, 2, 0, 1), 0, 255, 0, 255, 255, true, true, true};
		v.push_back({"pabe_additive_triangles", d, Route::barriers, 1, Mix, [](const GSDrawConfig& c) { return c.ps.pabe != 0; }});
		d = {kLerpAs, 0, 255, 0, 255, 255, true, true, true};
		v.push_back({"pabe_lerp_triangles", d, Route::barriers, 4, Shader, [](const GSDrawConfig& c) { return c.ps.pabe != 0; }});
		d = {kLerpAs, 0, 255, 0, 255, 255, true, true, true};
		v.push_back({"pabe_lerp_triangles_level1", d, Route::barriers, 1, Shader, [](const GSDrawConfig& c) { return c.ps.pabe != 0; }});
		d = {kLerpAs, 0, 255, 0, 255, 255, false, true, true};
		v.push_back({"pabe_lerp_sprites_level1", d, Route::barriers, 1, Shader, [](const GSDrawConfig& c) { return c.ps.pabe != 0; }});
		// Without barriers, primitives side by side read a copy of the target.
		v.push_back({"pabe_lerp_sprites_no_barriers", d, Route::none, 1, Shader, [](const GSDrawConfig& c) { return c.ps.pabe != 0; }});
		return v;
	}

	TEST_F(BlendOnLavapipe, EveryWayOfBlendingMatchesTheSoftwareRenderer)
	{
		const std::vector<BlendCase> cases = Cases();
		for (const Route route : {Route::fetch, Route::barriers, Route::none})
			for (u8 level = 0; level <= 5; level++)
			{
				bool any = false;
				for (const BlendCase& c : cases)
					any |= c.route == route && c.level == level;
				if (!any)
					continue;
				Reopen([&](GSOptions& o) {
					o.OverrideTextureBarriers = route == Route::none ? 0 : 1;
					o.DisableFramebufferFetch = route != Route::fetch;
					o.BlendAccuracyLevel = level;
				});
				ASSERT_EQ(dev->Features().framebuffer_fetch, route == Route::fetch);
				for (const BlendCase& c : cases)
				{
					if (c.route != route || c.level != level)
						continue;
					const std::string name = std::string("blend_") + c.name;
					SCOPED_TRACE(name);
					const Stream s = Blending(c.draw);
					Seen seen;
					pin = name;
					const std::vector<u8> hw = RunHW(s, false, [&](GSRendererHW& r) {
						seen.cfg = r.draw_config;
					});
					const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
					ExpectPicturesMatch(name, sw, hw, {c.draw.fpsm, 0, 4, 256, 256, "frame"}, 0, c.tolerance);
					EXPECT_TRUE(c.way(seen.cfg)) << "the blend took another way: blend " << std::hex << seen.cfg.blend.key << " multi "
												 << seen.cfg.blend_multi_pass.enable << " mix " << u32(seen.cfg.ps.blend_mix) << " abd "
												 << u32(seen.cfg.ps.blend_a) << u32(seen.cfg.ps.blend_b) << u32(seen.cfg.ps.blend_d)
												 << " colclip " << u32(seen.cfg.ps.colclip) << u32(seen.cfg.ps.colclip_hw) << " mode "
												 << u32(seen.cfg.colclip_mode) << " pabe " << u32(seen.cfg.ps.pabe);
					if (c.also)
					{
						EXPECT_TRUE(c.also(seen.cfg));
					}
				}
			}
	}
} // namespace
