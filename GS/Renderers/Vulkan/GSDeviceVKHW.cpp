// Hardware draws: the TFX shaders and pipelines, the cached draw state with its
// resource slots and uploads, and RenderHW with its extra passes.

#include "GS/Renderers/Vulkan/GSDeviceVK.h"

#include "GS/Util/GSConfig.h"

#include "GS/Renderers/Vulkan/VKObjectBuilders.h"
#include "GS/Renderers/Vulkan/VKShaderCache.h"

#include "GS/Util/GSPerfMon.h"

#include "common/Assertions.h"
#include "common/HashCombine.h"
#include "common/Log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
	using PS = GSDrawConfig::PSSelector;

	// Indexed by the factor fields of GSDrawConfig::BlendState, so the order must follow the
	// renderer's numbering: 6 is source alpha, 14 is ONE and 15 is ZERO. Moving an entry changes
	// the blending of each draw that uses the number.
	constexpr VkBlendFactor s_blend_factors[16] = {VK_BLEND_FACTOR_SRC_COLOR, VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR, VK_BLEND_FACTOR_DST_COLOR,
		VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR, VK_BLEND_FACTOR_SRC1_COLOR, VK_BLEND_FACTOR_ONE_MINUS_SRC1_COLOR, VK_BLEND_FACTOR_SRC_ALPHA,
		VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, VK_BLEND_FACTOR_DST_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA, VK_BLEND_FACTOR_SRC1_ALPHA,
		VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA, VK_BLEND_FACTOR_CONSTANT_COLOR, VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR, VK_BLEND_FACTOR_ONE,
		VK_BLEND_FACTOR_ZERO};
	// Has three entries while the op field may hold more; CreateTFXPipeline clamps the index to 2,
	// so an op of 3 reads as reverse subtract instead of running past the end.
	constexpr VkBlendOp s_blend_ops[3] = {VK_BLEND_OP_ADD, VK_BLEND_OP_SUBTRACT, VK_BLEND_OP_REVERSE_SUBTRACT};
	// Larger depth counts as nearer here, hence the GREATER tests. Entry 1 is ALWAYS, the value
	// KeepOpenPassTargets sets when a kept depth target must not reject pixels.
	constexpr VkCompareOp s_ztst[4] = {VK_COMPARE_OP_NEVER, VK_COMPARE_OP_ALWAYS, VK_COMPARE_OP_GREATER_OR_EQUAL, VK_COMPARE_OP_GREATER};
	// The topology sits in the low two bits of the pipeline flags, so four values can reach this
	// table. The fourth entry keeps the index in range.
	constexpr VkPrimitiveTopology s_topology[4] = {VK_PRIMITIVE_TOPOLOGY_POINT_LIST, VK_PRIMITIVE_TOPOLOGY_LINE_LIST,
		VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, VK_PRIMITIVE_TOPOLOGY_POINT_LIST};

	// One line per field, in the order the shader cache keys on.
	struct PSMacro
	{
		const char* name;
		// Reads one field of a selector. A plain function pointer is enough because the lambdas
		// made by PSF capture nothing.
		u32 (*get)(const PS&);
	};
// The lambda reads the field by value, which also works on a bit-field, where C++ allows no
// pointer to member.
#define PSF(n, f) {n, [](const PS& s) -> u32 { return s.f; }}
	// GetTFXFragmentShader turns each entry into a #define placed before the shader source. A
	// selector field that the shader tests needs an entry here: without one, two keys that differ
	// in that field would produce the same source text.
	const PSMacro s_ps_macros[] = {PSF("PS_FST", fst), PSF("PS_WMS", wms), PSF("PS_WMT", wmt), PSF("PS_ADJS", adjs), PSF("PS_ADJT", adjt),
		PSF("PS_AEM_FMT", aem_fmt), PSF("PS_PAL_FMT", pal_fmt), PSF("PS_DST_FMT", dst_fmt), PSF("PS_DEPTH_FMT", depth_fmt),
		PSF("PS_CHANNEL_FETCH", channel), PSF("PS_DEPTH_PALETTE_LOW", depth_palette_low), PSF("PS_DEPTH_PALETTE_HIGH", depth_palette_high),
		PSF("PS_AEM", aem), PSF("PS_TFX", tfx), PSF("PS_TCC", tcc), PSF("PS_ATST", atst), PSF("PS_AFAIL", afail), PSF("PS_FOG", fog),
		PSF("PS_BLEND_HW", blend_hw), PSF("PS_A_MASKED", a_masked), PSF("PS_FBA", fba), PSF("PS_LTF", ltf),
		PSF("PS_AUTOMATIC_LOD", automatic_lod), PSF("PS_MANUAL_LOD", manual_lod), PSF("PS_COLCLIP", colclip), PSF("PS_DATE", date),
		PSF("PS_TCOFFSETHACK", tcoffsethack), PSF("PS_REGION_RECT", region_rect), PSF("PS_BLEND_A", blend_a), PSF("PS_BLEND_B", blend_b),
		PSF("PS_BLEND_C", blend_c), PSF("PS_BLEND_D", blend_d), PSF("PS_BLEND_MIX", blend_mix), PSF("PS_ROUND_INV", round_inv),
		PSF("PS_FIXED_ONE_A", fixed_one_a), PSF("PS_IIP", iip), PSF("PS_SHUFFLE", shuffle), PSF("PS_SHUFFLE_SAME", shuffle_same),
		PSF("PS_PROCESS_BA", process_ba), PSF("PS_PROCESS_RG", process_rg), PSF("PS_SHUFFLE_ACROSS", shuffle_across),
		PSF("PS_READ16_SRC", real16src), PSF("PS_WRITE_RG", write_rg), PSF("PS_FBMASK", fbmask), PSF("PS_COLCLIP_HW", colclip_hw),
		PSF("PS_RTA_CORRECTION", rta_correction), PSF("PS_RTA_SRC_CORRECTION", rta_source_correction), PSF("PS_DITHER", dither),
		PSF("PS_DITHER_ADJUST", dither_adjust), PSF("PS_ZCLAMP", zclamp), PSF("PS_ZFLOOR", zfloor), PSF("PS_PABE", pabe),
		PSF("PS_SCANMSK", scanmsk), PSF("PS_TEX_IS_FB", tex_is_fb), PSF("PS_NO_COLOR", no_color), PSF("PS_NO_COLOR1", no_color1),
		PSF("PS_ZTST", ztst), PSF("PS_AA1", aa1), PSF("PS_ABE", abe), PSF("PS_ANISOTROPIC_FILTERING", sw_aniso),
		PSF("PS_ROV_COLOR", rov_color), PSF("PS_ROV_DEPTH", rov_depth)};
#undef PSF

	// Tells whether the pixel shader needs the target's current colour at its own pixel.
	// SetupPipelineKey turns the answer into the colour feedback flag, and CopyHWTargetForReads
	// into a copy where barriers are missing, so a missed case would let the shader read stale
	// colour.
	bool ReadsColour(const PS& ps)
	{
		// Bit 0 of a blend selector marks the destination as its operand. If a, b and d are all 0
		// there is no shader blend, and c counts just with a_masked. So a=0, b=2, c=1, d=0 reads
		// the target, while a=0, b=0, c=1, d=0 does so only when a_masked is set.
		const bool blend_reads = ((ps.blend_a || ps.blend_b || ps.blend_d) &&
									 ((ps.blend_a & 1) || (ps.blend_b & 1) || (ps.blend_c & 1) || (ps.blend_d & 1))) ||
								 (ps.a_masked && (ps.blend_c & 1));
		// The date values 1 to 3 are left out on purpose: 1 and 2 belong to the primitive-ID pass,
		// and 3 works from the image that pass leaves in slot 3.
		return ps.tex_is_fb || ps.fbmask || ps.date >= 5 || ps.afail == 2 || ps.afail == 3 || ps.afail == 5 || blend_reads;
	}

	// The depth counterpart of ReadsColour. SetupPipelineKey consults it only for draws that ask
	// for a barrier on a device with texture barriers.
	bool ReadsDepth(const PS& ps)
	{
		// The bit test accepts ztst values 2 and 3 and rejects 0 and 1. An afail of 5 appears here
		// and in ReadsColour, since it needs both targets.
		return ps.afail == 1 || ps.afail == 5 || (ps.ztst & 2) || ps.aa1 == 3;
	}

	// Picks the load variant in the last two dimensions of m_tfx_render_pass: 0 keeps the
	// contents, 1 clears, 2 ignores them. The answer depends on the texture's state, so it must be
	// taken before the state is set to Valid.
	u32 LoadIndex(GSTexture* t)
	{
		// An absent attachment shares the index for ignored contents, which matches how
		// CreateTFXPipeline picks its pass for a missing target.
		if (!t)
			return 2;
		switch (t->GetState())
		{
			case GSTexture::State::ClearPending: return 1;
			case GSTexture::State::Invalidated: return 2;
			default: return 0;
		}
	}

	// Builds the clear value a render pass loads for a target with a pending clear. With colclip
	// set, the colour is rescaled to suit the wider colour-clip texture.
	VkClearValue ClearColour(const GSTexture* t, bool colclip)
	{
		VkClearValue cv = {};
		if (t->IsDepthStencil() || t->GetFormat() == GSTexture::Format::Float32)
		{
			// For a depth-stencil target this writes the depth too: VkClearValue is a union, and
			// float32[0] shares its storage with depthStencil.depth. The zeroed remainder gives
			// stencil 0.
			cv.color.float32[0] = t->GetClearDepth();
			return cv;
		}
		const u32 c = t->GetClearColor();
		// The lowest byte is red. A colour of 0x80FF0000 gives red 0, green 0, blue 1.0 and alpha
		// 128/255, about 0.502.
		for (int i = 0; i < 4; i++)
			cv.color.float32[i] = static_cast<float>((c >> (i * 8)) & 0xFF) / 255.0f;
		// An 8-bit 255 becomes 255/65535, which is still the number 255 on a 16-bit scale, leaving
		// headroom for sums above it. Alpha stays on its own scale, so the loop stops after three
		// channels.
		if (colclip)
			for (int i = 0; i < 3; i++)
				cv.color.float32[i] *= 255.0f / 65535.0f;
		return cv;
	}

	// Draw counts per expansion mode: TriangleAA1 draws 13 vertices a primitive.
	constexpr u32 ExpandTriangleAA1 = 5;
	// Where a vertex lands in the target, in pixels, as the vertex shader and the viewport place it.
	double PixelX(const GSDrawConfig& c, const GSVertex& v, int w)
	{
		// The scale and offset give a clip coordinate from -1 to 1, which the rest maps to 0 to w.
		// With w = 640, clip 0 lands at 320 and clip 1 at 640. Doubles keep the edge comparisons
		// in CoversEveryPixel from adding rounding of their own.
		return (v.X * static_cast<double>(c.cb_vs.vertex_scale[0]) - c.cb_vs.vertex_offset[0] + 1.0) * w / 2.0;
	}
	double PixelY(const GSDrawConfig& c, const GSVertex& v, int h)
	{
		// The sign is flipped against PixelX because clip y points up and rows count down: clip 1
		// is row 0 and clip -1 is row h.
		return (1.0 - (v.Y * static_cast<double>(c.cb_vs.vertex_scale[1]) - c.cb_vs.vertex_offset[1])) * h / 2.0;
	}

	// The draw is one axis-aligned rectangle over the centre of every pixel of a w x h target: a
	// sprite the vertex shader expands, or a quad of two triangles split along a diagonal.
	bool CoversEveryPixel(const GSDrawConfig& c, int w, int h)
	{
		using Expand = GSDrawConfig::VSExpand;
		const Expand expand = static_cast<Expand>(c.vs.expand);
		const bool sprite = expand == Expand::Sprite && c.nverts == 2;
		const bool quad = expand == Expand::None && c.nverts == 4 && c.nindices == 6;
		// A sprite arrives as two opposite corners and a quad as four vertices with six indices.
		// Other shapes are refused even if they happen to cover the target; the draw is then
		// shaded normally, so a refusal costs speed and not correctness.
		if (c.topology != GSDrawConfig::Topology::Triangle || (!sprite && !quad))
			return false;
		double x[4] = {}, y[4] = {};
		// The bounds start inverted, so the first vertex sets all four of them.
		double x0 = 1e30, x1 = -1e30, y0 = 1e30, y1 = -1e30;
		for (u32 i = 0; i < c.nverts; i++)
		{
			x[i] = PixelX(c, c.verts[i], w);
			y[i] = PixelY(c, c.verts[i], h);
			x0 = std::min(x0, x[i]), x1 = std::max(x1, x[i]), y0 = std::min(y0, y[i]), y1 = std::max(y1, y[i]);
		}
		// The GS takes the sample points on a primitive's left and top edges, which the renderer puts
		// on pixel centres, and none on its right and bottom edges; past the shader's float rounding.
		constexpr double rounding = 1.0 / 256.0;
		// For w = 640 the left edge may lie at most at 0.50390625 and the right edge must reach
		// 639.50390625. An edge exactly on the first centre, 0.5, still takes that pixel, but an
		// edge exactly on the last centre, 639.5, would miss it.
		if (x0 > 0.5 + rounding || y0 > 0.5 + rounding || x1 < w - 0.5 + rounding || y1 < h - 0.5 + rounding)
			return false;
		if (sprite)
			return true;
		// Each vertex on a corner of its own, numbered by side: bit 0 right, bit 1 bottom.
		constexpr double eps = 1.0 / 1024.0;
		u32 corner[4] = {}, seen = 0;
		for (int i = 0; i < 4; i++)
		{
			const bool left = std::abs(x[i] - x0) < eps, right = std::abs(x[i] - x1) < eps;
			const bool top = std::abs(y[i] - y0) < eps, bottom = std::abs(y[i] - y1) < eps;
			// Equality covers two cases at once: the vertex lies on neither side, or the rectangle
			// is so thin that it lies on both. In either case it has no definite corner.
			if (left == right || top == bottom)
				return false;
			corner[i] = (right ? 1u : 0u) | (bottom ? 2u : 0u);
			seen |= 1u << corner[i];
		}
		// Four vertices passed the corner test, but two of them may share a corner; then one of
		// the four bits is missing.
		if (seen != 0xF)
			return false;
		// Two triangles of three corners each, leaving out opposite corners.
		u32 left_out[2] = {};
		for (int t = 0; t < 2; t++)
		{
			u32 mask = 0;
			for (int k = 0; k < 3; k++)
			{
				const u16 index = c.indices[t * 3 + k];
				// An index past the four vertices would read outside corner[].
				if (index >= 4)
					return false;
				mask |= 1u << corner[index];
			}
			// Fewer than three bits means the triangle uses a corner twice and has no area.
			if (__builtin_popcount(mask) != 3)
				return false;
			// Finds the one corner the triangle does not touch. Corners 0, 1 and 2 give mask
			// 0b0111, the inverted low bits are 0b1000, and the count of trailing zeros is 3.
			left_out[t] = static_cast<u32>(__builtin_ctz(~mask & 0xFu));
		}
		// Opposite corners differ in both bits: 0 with 3, or 1 with 2. Triangles 0-1-2 and 1-2-3
		// leave out 3 and 0, and 3 ^ 0 = 3. If they left out 3 and 1, the result would be 2: the
		// triangles overlap and part of the rectangle stays empty.
		return (left_out[0] ^ left_out[1]) == 3;
	}

	// The draw writes one colour, and one depth where it writes depth, into every pixel of its
	// targets, through a shader that passes the vertex colour on unchanged.
	bool FillsWholeTargets(const GSDrawConfig& c)
	{
		// A clear replaces all four channels, so a draw with a partial colour mask cannot become
		// one.
		if (!c.rt || c.tex || c.pal || c.rt->GetFormat() != GSTexture::Format::Color || c.colormask.wrgba != 0xF)
			return false;
		const GSRect whole = c.rt->GetRect();
		// The scissor may be larger than the target, but if it cuts into it, some pixels keep
		// their old value, which a clear would overwrite.
		if (c.drawarea != whole || c.scissor.left > 0 || c.scissor.top > 0 || c.scissor.right < whole.right || c.scissor.bottom < whole.bottom)
			return false;
		// A depth or destination alpha test could reject single pixels. Depth writes may be off,
		// in which case RenderHW clears the colour alone.
		if (c.ds && (!c.ds->IsDepthStencil() || c.ds->GetSize() != c.rt->GetSize() || c.depth.ztst != ZTST_ALWAYS || c.depth.date ||
						c.depth.date_one))
			return false;
		// These are the settings that make the result depend on the old pixel, add another pass,
		// or redirect the draw to the colour-clip texture.
		if (c.blend.enable || c.alpha_second_pass.enable || c.blend_multi_pass.enable || c.require_one_barrier || c.require_full_barrier ||
			c.destination_alpha != GSDrawConfig::DestinationAlphaMode::Off || c.colclip_mode != GSDrawConfig::ColClipMode::NoModify ||
			c.alpha_test_path != 0 || c.line_expand)
			return false;
		// Only fields that cannot change what a pixel takes may be set.
		PS ps = c.ps;
		// Interpolation changes nothing when the vertices share one colour, as the loop below
		// checks; the coordinate mode matters only with a texture, and the second colour output
		// only to blending.
		ps.iip = 0;
		ps.fst = 0;
		ps.no_color1 = 0;
		PS plain;
		plain.tfx = 4;
		// The selector is compared as a whole, so a field added to it later refuses the shortcut
		// when set, until someone shows it harmless and resets it above.
		if (std::memcmp(&ps, &plain, sizeof(ps)) != 0 || c.nverts == 0)
			return false;
		// Vertex 0 is the reference because RenderHW takes the clear colour and depth from it.
		for (u32 i = 1; i < c.nverts; i++)
			if (c.verts[i].RGBA_U32 != c.verts[0].RGBA_U32 || c.verts[i].Z != c.verts[0].Z)
				return false;
		return CoversEveryPixel(c, whole.width(), whole.height());
	}
} // namespace

size_t GSDeviceVK::PipelineSelectorHash::operator()(const PipelineSelector& s) const
{
	// Hashes the raw bytes of the selector, so equal selectors must be equal byte for byte, unused
	// bits included; otherwise one state would get several pipelines.
	return static_cast<size_t>(HashCombine::Fnv1a(&s, sizeof(s)));
}

// Builds a vertex shader the first time its key is seen. The result goes into the map even when it
// is null, so a shader that failed to build is not tried again on each draw.
VkShaderModule GSDeviceVK::GetTFXVertexShader(u8 vs)
{
	const auto it = m_tfx_vertex_shaders.find(vs);
	if (it != m_tfx_vertex_shaders.end())
		return it->second;
	GSDrawConfig::VSSelector sel;
	sel.key = vs;
	// The defines must stand before the shader source that tests them. The provoking-vertex line
	// comes from a device feature and is not part of the key, so that feature must not change
	// while the map holds modules.
	const std::string defines = fmt::format("#define VS_TME {}\n#define VS_FST {}\n#define VS_IIP {}\n#define VS_POINT_SIZE {}\n#define VS_EXPAND {}\n"
											"#define VS_PROVOKING_VERTEX_LAST {}\n",
		u32(sel.tme), u32(sel.fst), u32(sel.iip), u32(sel.point_size), u32(sel.expand), m_features.provoking_vertex_last ? 1 : 0);
	const VkShaderModule m = GetUtilityVertexShader(defines + m_tfx_source);
	m_tfx_vertex_shaders.emplace(vs, m);
	return m;
}

VkShaderModule GSDeviceVK::GetTFXFragmentShader(const PS& ps)
{
	// The four key words are copied into an array, so the map compares the whole selector.
	const std::array<u32, 4> key = {ps.key[0], ps.key[1], ps.key[2], ps.key[3]};
	const auto it = m_tfx_fragment_shaders.find(key);
	if (it != m_tfx_fragment_shaders.end())
		return it->second;
	std::string defines;
	for (const PSMacro& m : s_ps_macros)
		defines += fmt::format("#define {} {}\n", m.name, m.get(ps));
	// As with vertex shaders, a null module is stored too. CreateTFXPipeline checks for it, and
	// the draws that need it are skipped.
	const VkShaderModule m = GetUtilityFragmentShader(defines + m_tfx_source);
	m_tfx_fragment_shaders.emplace(key, m);
	return m;
}

void GSDeviceVK::AddGSVertexInput(VKGraphicsPipelineBuilder& gpb)
{
	// The formats and offsets must agree with the layout of GSVertex and with the locations in the
	// shader. The attributes fill bytes 0 to 31: eight bytes at offset 0, then six attributes of
	// four bytes. The UINT formats reach the shader as integers, while the last one, UNORM,
	// arrives as 0 to 1.
	gpb.AddVertexBuffer(0, sizeof(GSVertex));
	gpb.AddVertexAttribute(0, 0, VK_FORMAT_R32G32_SFLOAT, 0);
	gpb.AddVertexAttribute(1, 0, VK_FORMAT_R8G8B8A8_UINT, 8);
	gpb.AddVertexAttribute(2, 0, VK_FORMAT_R32_SFLOAT, 12);
	gpb.AddVertexAttribute(3, 0, VK_FORMAT_R16G16_UINT, 16);
	gpb.AddVertexAttribute(4, 0, VK_FORMAT_R32_UINT, 20);
	gpb.AddVertexAttribute(5, 0, VK_FORMAT_R16G16_UINT, 24);
	gpb.AddVertexAttribute(6, 0, VK_FORMAT_R8G8B8A8_UNORM, 28);
}


// Builds the pipeline for one selector. BindDrawPipeline calls it once per distinct selector and
// keeps the result, so everything that affects the outcome must come from the selector or from
// device settings that stay fixed while the pipelines live.
VkPipeline GSDeviceVK::CreateTFXPipeline(const PipelineSelector& p)
{
	PS ps = p.ps;
	GSDrawConfig::BlendState bs;
	bs.key = p.bs;
	// When the blend has no effect on the channels that are written, it is dropped, and with it
	// the second colour output that only blending consumes. This works on local copies; the
	// selector keeps its own values as the map key.
	if (!IsBlendActiveForMask(bs.enable, bs.src_factor, bs.dst_factor, bs.src_factor_alpha, bs.dst_factor_alpha, p.cms))
	{
		bs.key = 0;
		ps.no_color1 = 1;
	}
	// Without a colour attachment the shader writes no colour.
	if (!p.HasRT() && ps.date != 1 && ps.date != 2)
		ps.no_color = 1;
	const VkShaderModule vs = GetTFXVertexShader(p.vs);
	const VkShaderModule fs = GetTFXFragmentShader(ps);
	// The null result is stored by BindDrawPipeline, which then reports failure for this selector.
	if (!vs || !fs)
		return VK_NULL_HANDLE;

	GSDrawConfig::DepthStencilSelector dss;
	dss.key = p.dss;
	GSDrawConfig::VSSelector vsel;
	vsel.key = p.vs;
	// The values 1 and 2 mark the pass of SetupPrimitiveTrackingDATE, which has its own render
	// passes and blend, and no feedback.
	const bool date_init = ps.date == 1 || ps.date == 2;

	VKGraphicsPipelineBuilder gpb;
	if (m_features.provoking_vertex_last)
		gpb.SetProvokingVertex(VK_PROVOKING_VERTEX_MODE_LAST_VERTEX_EXT);
	gpb.SetPipelineLayout(m_tfx_pipeline_layout);
	// The pipeline is made against the pass variant that loads its attachments. Vulkan ignores
	// load operations when it judges render pass compatibility, so the same pipeline also works in
	// the variants that clear or discard.
	if (date_init)
		gpb.SetRenderPass(m_date_image_setup_render_passes[p.HasDS() ? 1 : 0][0], 0);
	else
		gpb.SetRenderPass(m_tfx_render_pass[p.HasRT()][p.HasDS()][ps.colclip_hw][dss.date][p.ColourFeedback()][p.DepthFeedback() != 0]
											[p.HasRT() ? 0 : 2][p.HasDS() ? 0 : 2],
			0);
	gpb.SetPrimitiveTopology(s_topology[p.Topology()]);
	gpb.SetRasterizationState(VK_POLYGON_MODE_FILL, VK_CULL_MODE_NONE, VK_FRONT_FACE_CLOCKWISE);
	if (p.Topology() == 1 && (m_setup.optional_extensions & VK_OPT_LINE_RASTERIZATION))
		gpb.SetLineRasterizationMode(VK_LINE_RASTERIZATION_MODE_BRESENHAM_EXT);
	// Viewport, scissor, blend constants and line width are left out of the pipeline and set by
	// ApplyDynamicState; as fixed state, each new value would need another pipeline.
	gpb.SetDynamicViewportAndScissorState();
	gpb.AddDynamicState(VK_DYNAMIC_STATE_BLEND_CONSTANTS);
	gpb.AddDynamicState(VK_DYNAMIC_STATE_LINE_WIDTH);
	gpb.SetVertexShader(vs);
	gpb.SetFragmentShader(fs);
	// Expanded draws get their vertices inside the shader, starting from a base given in push
	// constants, so they have no vertex input.
	if (vsel.expand == 0)
		AddGSVertexInput(gpb);

	// Vulkan writes depth only while the depth test is enabled. A draw with ztst 1 and zwe set
	// therefore keeps the test on with ALWAYS; with zwe clear the test is switched off.
	gpb.SetDepthState(dss.ztst != 1 || dss.zwe, dss.zwe, s_ztst[dss.ztst]);
	if (dss.date)
	{
		VkStencilOpState sos = {};
		sos.failOp = VK_STENCIL_OP_KEEP;
		// Pixels pass only where stencil bit 0 is 1. With date_one the bit is zeroed after the
		// first pass, so later primitives in the same draw are rejected at that pixel.
		sos.passOp = dss.date_one ? VK_STENCIL_OP_ZERO : VK_STENCIL_OP_KEEP;
		sos.depthFailOp = VK_STENCIL_OP_KEEP;
		sos.compareOp = VK_COMPARE_OP_EQUAL;
		sos.compareMask = 1;
		sos.writeMask = 1;
		sos.reference = 1;
		gpb.SetStencilState(true, sos, sos);
	}
	else
	{
		gpb.SetNoStencilState();
	}

	// MIN keeps the smallest value written to red, which leaves the lowest primitive ID at each
	// pixel. Vulkan ignores the blend factors for MIN. The write mask is fixed here because the
	// selector for this pass carries a cms of 0.
	if (date_init)
		gpb.SetBlendAttachment(0, true, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_MIN, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO,
			VK_BLEND_OP_ADD, VK_COLOR_COMPONENT_R_BIT);
	else if (p.HasRT() && bs.enable)
		gpb.SetBlendAttachment(0, true, s_blend_factors[bs.src_factor], s_blend_factors[bs.dst_factor], s_blend_ops[std::min<u32>(bs.op, 2)],
			s_blend_factors[bs.src_factor_alpha], s_blend_factors[bs.dst_factor_alpha], VK_BLEND_OP_ADD, p.cms & 0xF);
	else if (p.HasRT())
		gpb.SetBlendAttachment(0, false, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO,
			VK_BLEND_OP_ADD, p.cms & 0xF);
	else
		gpb.ClearBlendAttachments();
	// Without this flag the shader's reads of its own attachment are not ordered between
	// overlapping primitives, and SendHWDraw issues no barrier when framebuffer fetch is on.
	if (m_features.framebuffer_fetch && p.ColourFeedback())
		gpb.AddBlendFlags(VK_PIPELINE_COLOR_BLEND_STATE_CREATE_RASTERIZATION_ORDER_ATTACHMENT_ACCESS_BIT_EXT);
	if (m_features.framebuffer_fetch && p.DepthFeedback() != 0 && !date_init)
		gpb.AddDepthStencilFlags(VK_PIPELINE_DEPTH_STENCIL_STATE_CREATE_RASTERIZATION_ORDER_ATTACHMENT_DEPTH_ACCESS_BIT_EXT);
	// Reading a bound target in the feedback-loop layout needs pipelines made for it.
	if (UsesFeedbackLoopLayout() && !date_init)
	{
		if (p.ColourFeedback())
			gpb.AddCreateFlags(VK_PIPELINE_CREATE_COLOR_ATTACHMENT_FEEDBACK_LOOP_BIT_EXT);
		if (p.DepthFeedback() != 0)
			gpb.AddCreateFlags(VK_PIPELINE_CREATE_DEPTH_STENCIL_ATTACHMENT_FEEDBACK_LOOP_BIT_EXT);
	}

	VKShaderCache* cache = VKShaderCache::Get();
	return gpb.Create(m_setup.device, cache ? cache->PipelineCacheHandle(true) : VK_NULL_HANDLE, true);
}

// Null entries stand for shaders or pipelines that failed to build. Vulkan requires that no
// pending command buffer still uses the pipelines, so the GPU must be done with them before the
// call. Clearing the maps lets later draws build them again.
void GSDeviceVK::DestroyTFXPipelines()
{
	const VkDevice dev = m_setup.device;
	for (auto& [key, p] : m_tfx_pipelines)
		if (p)
			vkDestroyPipeline(dev, p, nullptr);
	m_tfx_pipelines.clear();
	for (auto& [key, m] : m_tfx_vertex_shaders)
		if (m)
			vkDestroyShaderModule(dev, m, nullptr);
	m_tfx_vertex_shaders.clear();
	for (auto& [key, m] : m_tfx_fragment_shaders)
		if (m)
			vkDestroyShaderModule(dev, m, nullptr);
	m_tfx_fragment_shaders.clear();
}

// Finds or builds the pipeline, then flushes the pending state through ApplyTFXState. A false
// return means that nothing usable is bound, and the callers skip their draw.
bool GSDeviceVK::BindDrawPipeline(const PipelineSelector& p)
{
	auto it = m_tfx_pipelines.find(p);
	if (it == m_tfx_pipelines.end())
		it = m_tfx_pipelines.emplace(p, CreateTFXPipeline(p)).first;
	if (!it->second)
		return false;
	// PushDrawBindings records the draw from this copy, so it must be set before the draw is
	// issued.
	m_bound_selector = p;
	SetPipeline(it->second);
	return ApplyTFXState(false);
}

namespace
{
	// Lists the layouts ApplyTFXState accepts for a sampled slot. The descriptor states the
	// image's current layout, so an image left as an attachment or a transfer target must not get
	// into it.
	bool SampleableLayout(VkImageLayout l)
	{
		return l == VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL || l == VK_IMAGE_LAYOUT_GENERAL || l == VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT ||
			   l == VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL;
	}
} // namespace

// Kind 0 is an image the shader samples and kind 1 one it reads and writes as a storage image.
GSTextureVK::Layout GSDeviceVK::GetResourceLayout(u32 kind)
{
	if (kind > 1)
		ReportAssertionFailure(AssertionSource::GSDeviceVK, 330, "GSDeviceVK::GetResourceLayout", "Impossible.");
	return kind == 0 ? GSTextureVK::Layout::ShaderReadOnly : GSTextureVK::Layout::ReadWriteImage;
}

// Puts a texture into a shader slot and marks the slot dirty; ApplyTFXState writes the descriptors
// later. Callers pass check_layout as false when the layout is already right, or when binding the
// render targets will set it afterwards.
void GSDeviceVK::BindTFXResource(u32 slot, GSTextureVK* tex, bool check_layout, u32 kind)
{
	// An empty slot gets a placeholder texture, so the descriptor write has a valid view for each
	// slot.
	if (!tex)
		tex = m_null_texture.get();
	if (check_layout)
	{
		const GSTextureVK::Layout want = GetResourceLayout(kind);
		// A pending clear exists only as a note on the texture until a pass loads it, so it is
		// carried out before a shader can read the contents.
		tex->CommitClear();
		if (tex->GetLayout() != want)
		{
			// Vulkan allows no ordinary layout transition inside a render pass, so the pass ends
			// first. This is why textures are bound before RenderHW opens its pass.
			EndRenderPass();
			tex->TransitionToLayout(want);
		}
	}
	tex->SetUseFenceCounter(GetCurrentFenceCounter());
	// With check_layout the slot is marked even if the texture is the same, since the layout
	// written into its descriptor may have changed.
	if (m_tfx_textures[slot] != tex || check_layout)
	{
		m_tfx_textures[slot] = tex;
		m_dirty_flags |= 1u << slot;
	}
}

// Sends the dirty constants, descriptors and dynamic state to the command buffer. If a uniform
// buffer is full, it submits the command buffer and calls itself once more; already_retried stops
// a second attempt, and the draw is then given up.
bool GSDeviceVK::ApplyTFXState(bool already_retried)
{
	if (m_current_pipeline_layout == PipelineLayoutKind::TFX && m_dirty_flags == 0)
		return true;
	u32 flags = m_dirty_flags;
	// Clears the bits handled here, keeping the utility texture's bit and those above bit 17. It
	// happens before the work, so a path that has to start over must put the bits back.
	m_dirty_flags &= DIRTY_UTILITY_TEXTURE | ~0x3FFFFu;
	const VkCommandBuffer cmdbuf = GetCurrentCommandBuffer();
	// Dynamic uniform offsets must be multiples of this device limit.
	const u32 ubo_align = static_cast<u32>(GetLimits().minUniformBufferOffsetAlignment);

	if (flags & DIRTY_VS_CONSTANTS)
	{
		if (!m_vertex_uniform_stream_buffer.ReserveMemory(sizeof(m_vs_cb_cache), ubo_align))
		{
			if (already_retried)
			{
				Log::ErrorFmt("VK: Failed to reserve vertex uniform space");
				return false;
			}
			// The bits were cleared above, so they are restored before the retry. The retry starts
			// from the top because cmdbuf still names the command buffer that is now submitted.
			m_dirty_flags |= flags;
			ExecuteCommandBufferAndRestartRenderPass(false, "Ran out of vertex uniform space");
			return ApplyTFXState(true);
		}
		std::memcpy(m_vertex_uniform_stream_buffer.GetCurrentHostPointer(), &m_vs_cb_cache, sizeof(m_vs_cb_cache));
		// The offset is read before CommitMemory moves past the block. The new offset takes effect
		// only when the descriptor set is bound again, hence DIRTY_TFX_UBO.
		m_tfx_dynamic_offsets[0] = m_vertex_uniform_stream_buffer.GetCurrentOffset();
		m_vertex_uniform_stream_buffer.CommitMemory(sizeof(m_vs_cb_cache));
		flags |= DIRTY_TFX_UBO;
	}
	if (flags & DIRTY_PS_CONSTANTS)
	{
		if (!m_fragment_uniform_stream_buffer.ReserveMemory(sizeof(m_ps_cb_cache), ubo_align))
		{
			if (already_retried)
			{
				Log::ErrorFmt("VK: Failed to reserve pixel uniform space");
				return false;
			}
			m_dirty_flags |= flags;
			ExecuteCommandBufferAndRestartRenderPass(false, "Ran out of pixel uniform space");
			return ApplyTFXState(true);
		}
		std::memcpy(m_fragment_uniform_stream_buffer.GetCurrentHostPointer(), &m_ps_cb_cache, sizeof(m_ps_cb_cache));
		// Entry 1 is the fragment block and entry 0 the vertex block. Vulkan assigns dynamic
		// offsets in binding order, so the two must not be swapped.
		m_tfx_dynamic_offsets[1] = m_fragment_uniform_stream_buffer.GetCurrentOffset();
		m_fragment_uniform_stream_buffer.CommitMemory(sizeof(m_ps_cb_cache));
		flags |= DIRTY_TFX_UBO;
	}

	// Bindings made for another pipeline layout cannot be relied on after the switch, so
	// everything is bound again.
	if (m_current_pipeline_layout != PipelineLayoutKind::TFX)
	{
		m_current_pipeline_layout = PipelineLayoutKind::TFX;
		// Slots 2 and 4 may still hold targets of an earlier draw that have since moved to another
		// layout. If this draw read them, RenderHW has bound them anew.
		for (u32 slot : {2u, 4u})
		{
			const GSTextureVK::Layout l = m_tfx_textures[slot]->GetLayout();
			if (l != GSTextureVK::Layout::FeedbackLoop && l != GSTextureVK::Layout::ShaderReadOnly)
				m_tfx_textures[slot] = m_null_texture.get();
		}
		// Sets bits 0 to 7 and bit 17. Bits 0 to 6 are the texture slots as BindTFXResource
		// numbers them.
		flags |= 0x200FFu;
	}

	if (flags & DIRTY_TFX_UBO)
		vkCmdBindDescriptorSets(cmdbuf, VK_PIPELINE_BIND_POINT_GRAPHICS, m_tfx_pipeline_layout, 0, 1, &m_tfx_ubo_descriptor_set, 2,
			m_tfx_dynamic_offsets);
	if (m_features.vs_expand && (flags & DIRTY_PUSH_CONSTANTS))
		vkCmdPushConstants(cmdbuf, m_tfx_pipeline_layout, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(m_push_constants), m_push_constants.data());
	if (flags & DIRTY_TFX_SLOTS)
	{
		// Decides whether slots 2 and 4 are written as input attachments or as sampled images. The
		// choice must agree with the descriptor set layout and with the access mask of the
		// barriers in SendHWDraw, which test the same features.
		const bool input_attachment =
			m_features.texture_barrier && (!(m_setup.optional_extensions & VK_OPT_FEEDBACK_LOOP_LAYOUT) || m_features.framebuffer_fetch);
		VKDescriptorWriteBatch dsub;
		// One dirty slot rewrites all seven, so the pushed set is complete whatever was bound
		// before.
		for (u32 slot = 0; slot < 7; slot++)
		{
			// A draw's own textures took a sampling layout when bound; one left
			// from an earlier draw may since have been copied or drawn into,
			// and this draw does not read it.
			if (slot < 5 && !((slot == 2 || slot == 4) && input_attachment) && !SampleableLayout(m_tfx_textures[slot]->GetVkLayout()))
				m_tfx_textures[slot] = m_null_texture.get();
			// Read after the check above, which may have replaced the slot's texture.
			GSTextureVK* t = m_tfx_textures[slot];
			if (slot == 0)
				dsub.AddCombinedImageSamplerDescriptorWrite(VK_NULL_HANDLE, 0, t->GetView(), m_tfx_sampler, t->GetVkLayout());
			else if ((slot == 2 || slot == 4) && input_attachment)
				dsub.AddInputAttachmentDescriptorWrite(VK_NULL_HANDLE, slot, t->GetView(), VK_IMAGE_LAYOUT_GENERAL);
			else if (slot >= 5)
				dsub.AddImageDescriptorWrite(VK_NULL_HANDLE, slot, t->GetView(), VK_IMAGE_LAYOUT_GENERAL, true);
			else
				dsub.AddImageDescriptorWrite(VK_NULL_HANDLE, slot, t->GetView(), t->GetVkLayout(), false);
		}
		dsub.PushUpdate(cmdbuf, VK_PIPELINE_BIND_POINT_GRAPHICS, m_tfx_pipeline_layout, 1);
	}
	ApplyDynamicState(cmdbuf, flags);
	return true;
}

// Copies the vertices into the stream buffer. The offset is aligned to a multiple of the stride
// because the draw addresses vertices by number, not by byte: with a stride of 32, offset 192 is
// vertex 6. A sprite draw passes a multiplier of 2, so its first vertex has an even number.
bool GSDeviceVK::IASetVertexBuffer(const void* data, u32 stride, u32 count, u32 align_multiplier)
{
	const u32 size = stride * count;
	if (!ReserveOrFlush(m_vertex_stream_buffer, size, stride * align_multiplier, "Uploading bytes to vertex buffer"))
	{
		ReportAssertionFailure(AssertionSource::GSDeviceVK, 3587, "GSDeviceVK::IASetVertexBuffer", "Failed to reserve space for vertices");
		return false;
	}
	// Taken before CommitMemory advances the offset.
	m_vertex_start = m_vertex_stream_buffer.GetCurrentOffset() / stride;
	m_vertex_count = count;
	std::memcpy(m_vertex_stream_buffer.GetCurrentHostPointer(), data, size);
	m_vertex_stream_buffer.CommitMemory(size);
	return true;
}

// The indices stay relative to the draw's own first vertex; DrawIndexedPrimitive adds
// m_vertex_start through the draw call's vertex offset.
bool GSDeviceVK::UploadIndices(const u16* indices, u32 count)
{
	const u32 size = count * sizeof(u16);
	if (!ReserveOrFlush(m_index_stream_buffer, size, sizeof(u16), "Uploading bytes to index buffer"))
	{
		ReportAssertionFailure(AssertionSource::GSDeviceVK, __LINE__, "GSDeviceVK::UploadIndices", "Failed to reserve space for indices");
		return false;
	}
	m_index_start = m_index_stream_buffer.GetCurrentOffset() / sizeof(u16);
	m_index_count = count;
	std::memcpy(m_index_stream_buffer.GetCurrentHostPointer(), indices, size);
	m_index_stream_buffer.CommitMemory(size);
	// The bound buffer differs after a point or sprite draw, which uses the fixed expansion
	// buffer, so switching back has to be flagged.
	if (m_index_buffer != m_index_stream_buffer.GetBuffer())
	{
		m_index_buffer = m_index_stream_buffer.GetBuffer();
		m_dirty_flags |= DIRTY_INDEX_BUFFER;
	}
	return true;
}

// Uploads the geometry in the form the vertex shader's expansion mode expects and sets
// m_vertex_start, m_index_start and m_index_count for DrawIndexedPrimitive. Each later upload
// overwrites these members, so the draw must follow before other geometry is sent.
void GSDeviceVK::SetupVertexAndIndexBuffers(const GSDrawConfig& config)
{
	using Expand = GSDrawConfig::VSExpand;
	const Expand expand = static_cast<Expand>(config.vs.expand);
	IASetVertexBuffer(config.verts, sizeof(GSVertex), config.nverts, expand == Expand::Sprite ? 2 : 1);
	if (expand == Expand::Point || expand == Expand::Sprite)
	{
		// Point and sprite draws take their indices from the shared expansion buffer, starting at
		// 0. The config's own indices are not uploaded; just their number is used.
		m_index_start = 0;
		m_index_count = config.nindices;
		if (m_index_buffer != m_expand_index_buffer)
		{
			m_index_buffer = m_expand_index_buffer;
			m_dirty_flags |= DIRTY_INDEX_BUFFER;
		}
	}
	else if (config.vs.expand == ExpandTriangleAA1)
	{
		// Read by the vertex shader, 13 vertices an index.
		const u32 size = config.nindices * sizeof(u16);
		if (!ReserveOrFlush(m_expand_index_stream_buffer, size, sizeof(u16), "Uploading bytes to index buffer"))
		{
			ReportAssertionFailure(AssertionSource::GSDeviceVK, __LINE__, "GSDeviceVK::SetupVertexAndIndexBuffers",
				"Failed to reserve space for expansion indices");
			return;
		}
		// This start goes to the shader as a push constant, because the draw itself is not
		// indexed.
		m_index_start = m_expand_index_stream_buffer.GetCurrentOffset() / sizeof(u16);
		m_index_count = config.nindices;
		std::memcpy(m_expand_index_stream_buffer.GetCurrentHostPointer(), config.indices, size);
		m_expand_index_stream_buffer.CommitMemory(size);
	}
	else
	{
		UploadIndices(config.indices, config.nindices);
	}
}

// Records the state of a draw when m_draw_bindings is set. It reads the device's caches, so it
// gives the right picture only after BindDrawPipeline has applied them.
void GSDeviceVK::PushDrawBindings(u32 count) const
{
	const PipelineSelector& p = m_bound_selector;
	GSDrawBindings b;
	b.ps = p.ps;
	b.vs = p.vs;
	b.dss = p.dss;
	b.cms = p.cms;
	b.topology = static_cast<u8>(p.Topology());
	b.blend = p.bs;
	b.colour = p.HasRT();
	b.depth = p.HasDS();
	// Textures are noted by address, as an identity to compare; the placeholder becomes 0, so an
	// empty slot looks the same on each device.
	for (u32 i = 0; i < b.textures.size(); i++)
		b.textures[i] = m_tfx_textures[i] == m_null_texture.get() ? 0 : reinterpret_cast<uintptr_t>(m_tfx_textures[i]);
	b.sampler = static_cast<u8>(m_tfx_sampler_sel);
	b.blend_constant = m_blend_constant;
	b.cb_vs = m_vs_cb_cache;
	b.cb_ps = m_ps_cb_cache;
	const float vp[6] = {m_viewport.x, m_viewport.y, m_viewport.width, m_viewport.height, m_viewport.minDepth, m_viewport.maxDepth};
	std::copy(std::begin(vp), std::end(vp), b.viewport);
	b.scissor = m_scissor;
	b.count = count;
	m_draw_bindings->push_back(b);
}

// Issues one draw over a range of the uploaded geometry; offset and count are in indices, so
// SendHWDraw can split a draw into groups without another upload.
void GSDeviceVK::DrawIndexedPrimitive(const GSDrawConfig& config, u32 offset, u32 count)
{
	g_perfmon.Put(GSPerfMon::DrawCalls, 1);
	if (m_draw_bindings)
		PushDrawBindings(count);
	const VkCommandBuffer cmdbuf = GetCurrentCommandBuffer();
	if (config.vs.expand == 0)
	{
		vkCmdDrawIndexed(cmdbuf, count, 1, m_index_start + offset, static_cast<s32>(m_vertex_start), 0);
		return;
	}
	const bool tri_aa1 = config.vs.expand == ExpandTriangleAA1;
	// The shader adds the vertex base itself, so the indexed draw below passes a vertex offset of
	// 0. Antialiased triangles also need the start of their indices, including the group's offset.
	m_push_constants = {m_vertex_start, tri_aa1 ? m_index_start + offset : 0u, 0u, 0u};
	// The cache avoids pushing the same values again, which is common when several passes draw the
	// same geometry.
	if (m_push_constants != m_push_constants_cache)
	{
		m_push_constants_cache = m_push_constants;
		vkCmdPushConstants(cmdbuf, m_tfx_pipeline_layout, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(m_push_constants), m_push_constants.data());
	}
	// The number of vertices is 13 times the index count, so a range of 3 indices draws 39
	// vertices.
	if (tri_aa1)
		vkCmdDraw(cmdbuf, 13 * count, 1, 0, 0);
	else
		vkCmdDrawIndexed(cmdbuf, count, 1, m_index_start + offset, 0, 0);
}

// Draws the geometry with the barriers the shader needs to read the targets it is drawing into.
// The feedback pointers are null for targets that are not read. With a full barrier and a draw
// list, each group gets its own barrier; otherwise at most one precedes the whole draw.
void GSDeviceVK::SendHWDraw(const GSDrawConfig& config, GSTextureVK* colour_feedback, GSTextureVK* depth_feedback, bool one_barrier,
	bool full_barrier)
{
	// Rasterization-order access needs no barrier, and its render passes have no
	// self-dependency that would allow one.
	if (!m_features.texture_barrier || m_features.framebuffer_fetch)
	{
		DrawIndexedPrimitive(config, 0, config.nindices);
		return;
	}
	const bool fbl = (m_setup.optional_extensions & VK_OPT_FEEDBACK_LOOP_LAYOUT) && !m_features.framebuffer_fetch;
	const VkImageLayout layout = fbl ? VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT : VK_IMAGE_LAYOUT_GENERAL;
	// The access must match how the shader sees the target: a sampled image in the feedback-loop
	// layout, an input attachment otherwise.
	const VkAccessFlags dst_access = fbl ? VK_ACCESS_SHADER_READ_BIT : VK_ACCESS_INPUT_ATTACHMENT_READ_BIT;
	const VkDependencyFlags dep = VK_DEPENDENCY_BY_REGION_BIT | (fbl ? VK_DEPENDENCY_FEEDBACK_LOOP_BIT_EXT : 0);
	const u32 n = (colour_feedback ? 1 : 0) + (depth_feedback ? 1 : 0);
	// Makes the colour and depth written so far visible to the fragment shader. Old and new layout
	// are equal because a barrier inside a render pass may not change the layout.
	auto barriers = [&]() {
		if (colour_feedback)
		{
			VkImageMemoryBarrier b = {};
			b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
			b.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
			b.dstAccessMask = dst_access;
			b.oldLayout = b.newLayout = layout;
			b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
			b.image = colour_feedback->GetImage();
			b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
			vkCmdPipelineBarrier(GetCurrentCommandBuffer(), VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, dep,
				0, nullptr, 0, nullptr, 1, &b);
		}
		if (depth_feedback)
		{
			VkImageMemoryBarrier b = {};
			b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
			b.srcAccessMask = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
			b.dstAccessMask = dst_access;
			b.oldLayout = b.newLayout = layout;
			b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
			b.image = depth_feedback->GetImage();
			// An image with both depth and stencil is named with both aspects in the barrier.
			b.subresourceRange = {static_cast<VkImageAspectFlags>(UsesStencil() ? (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT) :
																				  VK_IMAGE_ASPECT_DEPTH_BIT),
				0, 1, 0, 1};
			vkCmdPipelineBarrier(GetCurrentCommandBuffer(), VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT,
				VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, dep, 0, nullptr, 0, nullptr, 1, &b);
		}
	};
	// The entries are group sizes in primitives. A group sees what earlier groups wrote, but
	// nothing orders the reads within it, so primitives that depend on each other must be in
	// different groups.
	if (full_barrier && config.drawlist)
	{
		const std::vector<size_t>& groups = *config.drawlist;
		g_perfmon.Put(GSPerfMon::Barriers, static_cast<double>(n * groups.size()));
		u32 p = 0;
		for (size_t g : groups)
		{
			barriers();
			// A group of 2 triangles with 3 indices each is 6 indices, and the next group starts 6
			// further on.
			const u32 count = static_cast<u32>(g) * config.indices_per_prim;
			DrawIndexedPrimitive(config, p, count);
			p += count;
		}
		return;
	}
	// A full barrier without a draw list comes here too and gets a single barrier before the draw.
	if (one_barrier || full_barrier)
	{
		g_perfmon.Put(GSPerfMon::Barriers, n);
		barriers();
	}
	DrawIndexedPrimitive(config, 0, config.nindices);
	if (config.ps.rov_color || config.ps.rov_depth)
		g_perfmon.Put(static_cast<GSPerfMon::Counter>(11), 1);
}

// Turns a draw into the selector that names its pipeline. RenderHW calls it after BindHWSources,
// since the last test looks at slot 0, and again after the primitive-ID pass has changed the
// config. It overwrites the flags, so later adjustments have to come after it.
void GSDeviceVK::SetupPipelineKey(PipelineSelector& p, const GSDrawConfig& config) const
{
	p.ps = config.ps;
	GSDrawConfig::VSSelector vs = config.vs;
	if (config.topology == GSDrawConfig::Topology::Point)
		vs.point_size = 1;
	p.vs = vs.key;
	// With rov_depth or rov_color set, that target is not an attachment of the pass. Fixed values
	// replace the test, blend and mask, so draws that differ only there share a pipeline.
	p.dss = config.ps.rov_depth ? 1 : config.depth.key;
	GSDrawConfig::BlendState bs = config.blend;
	p.bs = config.ps.rov_color ? 0 : bs.key;
	p.cms = config.ps.rov_color ? 15 : config.colormask.wrgba;
	const bool has_rt = config.rt && !config.ps.rov_color;
	const bool has_ds = config.ds && config.ps.rov_depth == 0;
	// Bits 0 and 1 hold the topology, 4 marks colour, 8 depth and 16 line_expand; bit 5 is colour
	// feedback, bit 6 a depth target sampled while bound, and bit 7 depth read with barriers.
	// Topology 2 with both targets gives 2 + 4 + 8 = 14.
	p.flags = static_cast<u32>(config.topology) | (has_rt ? 4u : 0u) | (has_ds ? 8u : 0u) | (config.line_expand ? 16u : 0u);
	// With framebuffer fetch the renderer asks for no barrier, yet the draw
	// still reads the target through its input attachment.
	const bool colour_read = ReadsColour(config.ps) || config.tex_hazard == GSDrawConfig::TextureHazard::RT;
	if (m_features.framebuffer_fetch && colour_read)
		p.flags |= 1u << 5;
	if (m_features.texture_barrier && (config.require_one_barrier || config.require_full_barrier))
	{
		if (colour_read)
			p.flags |= 1u << 5;
		if (ReadsDepth(config.ps) || config.tex_hazard == GSDrawConfig::TextureHazard::Depth)
			p.flags |= 1u << 7;
	}
	// A depth target that is also the draw's texture is sampled while bound, unless a copy is.
	if (has_ds && !(p.flags & (1u << 7)) && config.tex && config.tex == config.ds && m_tfx_textures[0] == config.ds)
		p.flags |= 1u << 6;
}

// Marks in the stencil buffer which pixels pass the destination alpha test, by drawing bbox with
// the colour target as texture. The pipeline made for the draw then compares the stencil with 1.
// This runs before the main pass opens, because the colour target cannot be sampled while it is
// attached there.
void GSDeviceVK::SetupDATE(GSTexture* rt, GSTexture* ds, u8 datm, const GSRect& bbox)
{
	g_perfmon.Put(GSPerfMon::TextureCopies, 1);
	EndRenderPass();
	GSTextureVK* colour = static_cast<GSTextureVK*>(rt);
	GSTextureVK* depth = static_cast<GSTextureVK*>(ds);
	PrepareSourceForSampling(colour, m_point_sampler);
	// Just the depth target is attached, as the colour is the texture here.
	m_current_framebuffer = depth ? depth->GetLinkedFramebuffer(nullptr, false, false) : m_dummy_framebuffer;
	m_current_render_target = nullptr;
	m_current_depth_target = depth;
	m_current_framebuffer_feedback = 0;
	if (depth)
		depth->TransitionToLayout(GSTextureVK::Layout::DepthStencilAttachment);
	const GSTexture::Size size = depth ? depth->GetSize() : rt->GetSize();
	SetViewport(VkViewport{0.0f, 0.0f, static_cast<float>(size.x), static_cast<float>(size.y), 0.0f, 1.0f});
	SetScissor(bbox);
	static constexpr ShaderConvert datm_shaders[4] = {ShaderConvert::DATM_0, ShaderConvert::DATM_1, ShaderConvert::DATM_0_RTA_CORRECTION,
		ShaderConvert::DATM_1_RTA_CORRECTION};
	// The low two bits of datm choose the shader: bit 0 the wanted alpha, bit 1 the variant with
	// RTA correction.
	SetPipeline(UtilityPipeline(UTILITY_CONVERT + ConvertPipelineIndex(ShaderConvertSelector(datm_shaders[datm & 3], 15))));
	// The stencil starts at 0, so pixels this pass does not mark fail the later comparison with 1.
	VkClearValue cv = {};
	BeginRenderPass(m_date_setup_render_pass, bbox, UsesStencil() ? &cv : nullptr);
	// The quad samples the same pixels it covers: in a target 640 wide, a right edge of 320
	// becomes 0.5.
	const GSVector4 src{static_cast<float>(bbox.left) / size.x, static_cast<float>(bbox.top) / size.y, static_cast<float>(bbox.right) / size.x,
		static_cast<float>(bbox.bottom) / size.y};
	DrawRectQuad(src, GSVector4FromRect(bbox), size);
	EndRenderPass();
}

// Draws the geometry once into a primitive-ID image that keeps the lowest ID per pixel, then
// leaves that image in slot 3 for the real draw. It changes the date field in the config, so the
// caller must build its pipeline key again. The caller also recycles the returned image; null
// means no image was made and the config is untouched.
GSTextureVK* GSDeviceVK::SetupPrimitiveTrackingDATE(GSDrawConfig& config, const PipelineSelector& base)
{
	g_perfmon.Put(GSPerfMon::TextureCopies, 1);
	GSTextureVK* rt = static_cast<GSTextureVK*>(config.rt);
	GSTextureVK* ds = static_cast<GSTextureVK*>(config.ds);
	GSTextureVK* image = static_cast<GSTextureVK*>(CreateRenderTarget(rt->GetWidth(), rt->GetHeight(), GSTexture::Format::PrimID, false));
	if (!image)
		return nullptr;
	EndRenderPass();
	PrepareSourceForSampling(rt, m_point_sampler);
	m_current_framebuffer = image->GetLinkedFramebuffer(ds, false, false);
	m_current_render_target = image;
	m_current_depth_target = ds;
	m_current_framebuffer_feedback = 0;
	image->TransitionToLayout(GSTextureVK::Layout::ColorAttachment);
	if (ds)
		ds->TransitionToLayout(GSTextureVK::Layout::DepthStencilAttachment);
	SetViewport(VkViewport{0.0f, 0.0f, static_cast<float>(image->GetWidth()), static_cast<float>(image->GetHeight()), 0.0f, 1.0f});
	SetScissor(config.drawarea);
	// A pending depth clear has to happen in this pass, since the geometry is tested against that
	// depth.
	const bool clear_depth = ds && ds->GetState() == GSTexture::State::ClearPending;
	if (clear_depth)
	{
		VkClearValue cv[2] = {};
		cv[1].depthStencil = {ds->GetClearDepth(), 0};
		EndRenderPass();
		m_current_render_pass = m_date_image_setup_render_passes[1][1];
		// The clear belongs to the entire target, so the render area covers it all; limited to the
		// draw area, the pixels outside would miss their clear once the state says Valid.
		m_current_render_pass_area = image->GetRect();
		VkRenderPassBeginInfo bi = {};
		bi.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
		bi.renderPass = m_current_render_pass;
		bi.framebuffer = m_current_framebuffer;
		bi.renderArea = {{0, 0}, {static_cast<u32>(image->GetWidth()), static_cast<u32>(image->GetHeight())}};
		bi.clearValueCount = 2;
		bi.pClearValues = cv;
		vkCmdBeginRenderPass(GetCurrentCommandBuffer(), &bi, VK_SUBPASS_CONTENTS_INLINE);
		// Later passes now load the depth instead of clearing it a second time.
		ds->SetState(GSTexture::State::Valid);
	}
	else
	{
		BeginRenderPass(m_date_image_setup_render_passes[ds ? 1 : 0][0], config.drawarea, nullptr);
	}
	// The quad fills the draw area with starting values from the destination alpha test, so that
	// the MIN blend has something to compare with.
	SetPipeline(UtilityPipeline(UTILITY_DATE_IMAGE + (ds ? 4 : 0) + (config.datm & 3)));
	const GSTexture::Size size = image->GetSize();
	const GSRect& a = config.drawarea;
	DrawRectQuad(GSVector4{static_cast<float>(a.left) / size.x, static_cast<float>(a.top) / size.y, static_cast<float>(a.right) / size.x,
					 static_cast<float>(a.bottom) / size.y},
		GSVector4FromRect(a), size);

	// RenderHW reuses this upload for the real draw unless a colour-clip texture is held.
	SetupVertexAndIndexBuffers(config);
	// Slot 3 may hold the image of an earlier draw; it is emptied while this pass writes a new
	// one.
	BindTFXResource(3, nullptr, false);
	PipelineSelector p = base;
	// Removes the three feedback bits and marks colour as present, since the ID image is attached
	// even if the draw had no colour target. Flags of 46 (14 plus the colour feedback 32) become
	// 14.
	p.flags = (p.flags & ~(7u << 5)) | 4u;
	p.bs = 0;
	GSDrawConfig::DepthStencilSelector dss;
	dss.key = p.dss;
	// The real draw must find the depth as it was. If this pass wrote it, a GREATER test would
	// then reject the very pixels it has to draw.
	dss.zwe = 0;
	p.dss = dss.key;
	p.cms = 0;
	p.ps.blend_a = p.ps.blend_b = p.ps.blend_c = p.ps.blend_d = 0;
	// The ID leaves the shader through its colour output, so that output must stay on.
	p.ps.no_color = 0;
	p.ps.no_color1 = 1;
	if (BindDrawPipeline(p))
		DrawIndexedPrimitive(config, 0, config.nindices);

	// Both passes of the real draw take value 3, since an alpha second pass has a selector of its
	// own.
	config.ps.date = 3;
	config.alpha_second_pass.ps.date = 3;
	EndRenderPass();
	image->TransitionToLayout(GSTextureVK::Layout::ShaderReadOnly);
	BindTFXResource(3, image, false);
	return image;
}

// Writes the colour-clip texture back to the real target and gives it up. With early set it runs
// before the current draw, which then goes to the real target; otherwise it runs after the draw.
void GSDeviceVK::ResolveColorClip(GSDrawConfig& config, const PipelineSelector& p, bool early)
{
	GSTextureVK* colclip = static_cast<GSTextureVK*>(m_colclip_rt);
	GSTextureVK* rt = static_cast<GSTextureVK*>(config.rt);
	GSTextureVK* ds = p.HasDS() ? static_cast<GSTextureVK*>(config.ds) : nullptr;
	// Moves flag bits 5 to 7 down to bits 0 to 2, the form SetRenderTargets takes, so the same
	// feedback mode is kept.
	const u8 feedback = static_cast<u8>((p.flags >> 5) & 7);
	EndRenderPass();
	colclip->TransitionToLayout(GSTextureVK::Layout::ShaderReadOnly);
	const GSRect whole = rt->GetRect();
	if (early)
		SetRenderTargets(rt, ds, whole, feedback);
	else
		SetRenderTargets(rt, ds, config.colclip_mode == GSDrawConfig::ColClipMode::ResolveOnly ? whole : config.scissor, feedback);
	if (!InRenderPass())
	{
		// The target may still have a clear waiting, since drawing went to the colour-clip
		// texture. The pass then clears it first, so pixels outside the update area get that
		// colour.
		const bool clear = rt->GetState() == GSTexture::State::ClearPending;
		VkClearValue cv[2] = {ClearColour(rt, false), {}};
		if (ds)
			cv[1].depthStencil = {ds->GetClearDepth(), 1};
		const VkRenderPass rp = m_tfx_render_pass[1][ds ? 1 : 0][0][0][p.ColourFeedback()][p.DepthFeedback() != 0][clear ? 1 : 0][ds ? 0 : 2];
		rt->SetState(GSTexture::State::Valid);
		EndRenderPass();
		m_current_render_pass = rp;
		m_current_render_pass_area = whole;
		VkRenderPassBeginInfo bi = {};
		bi.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
		bi.renderPass = rp;
		bi.framebuffer = m_current_framebuffer;
		bi.renderArea = {{0, 0}, {static_cast<u32>(whole.right), static_cast<u32>(whole.bottom)}};
		bi.clearValueCount = clear ? (ds ? 2 : 1) : 0;
		bi.pClearValues = clear ? cv : nullptr;
		vkCmdBeginRenderPass(GetCurrentCommandBuffer(), &bi, VK_SUBPASS_CONTENTS_INLINE);
		if (!clear)
			m_frames.CountRenderPass();
	}
	// The finishing pipeline must fit the open pass: 2 is added when depth is attached and 1 for
	// colour feedback.
	SetPipeline(UtilityPipeline(UTILITY_COLCLIP_FINISH + (ds ? 2 : 0) + (p.ColourFeedback() ? 1 : 0)));
	SetUtilityTexture(colclip, m_point_sampler);
	// Covers the areas of the draws made since the conversion, as RenderHW collects them; the
	// other pixels did not change and are left alone.
	const GSRect& a = config.colclip_update_area;
	const GSTexture::Size size = rt->GetSize();
	DrawRectQuad(GSVector4{static_cast<float>(a.left) / size.x, static_cast<float>(a.top) / size.y, static_cast<float>(a.right) / size.x,
					 static_cast<float>(a.bottom) / size.y},
		GSVector4FromRect(a), size);
	Recycle(m_colclip_rt);
	// Null is the sign that no colour-clip texture is held, which the rest of the draw code tests.
	m_colclip_rt = nullptr;
}

// Compares the constants byte by byte with the last ones sent, so a run of draws with equal
// constants uses no new uniform space. Without cb_ps the previous pixel constants stay in force.
void GSDeviceVK::UpdateHWConstants(const GSDrawConfig& config)
{
	if (std::memcmp(&m_vs_cb_cache, &config.cb_vs, sizeof(m_vs_cb_cache)) != 0)
	{
		m_vs_cb_cache = config.cb_vs;
		m_dirty_flags |= DIRTY_VS_CONSTANTS;
	}
	if (config.cb_ps && std::memcmp(&m_ps_cb_cache, config.cb_ps, sizeof(m_ps_cb_cache)) != 0)
	{
		m_ps_cb_cache = *config.cb_ps;
		m_dirty_flags |= DIRTY_PS_CONSTANTS;
	}
}

GSDeviceVK::HWSourceCopies GSDeviceVK::BindHWSources(const GSDrawConfig& config, const GSTexture::Size& size)
{
	// A draw that samples its own target reads a copy of the area it samples:
	// the attachment cannot also be its sampled image, framebuffer fetch
	// reaches only each pixel's own texel, and the primitive-ID pass
	// needs the texels too. Sums earlier draws left in the colour-clip
	// texture are the current pixels: the copy is their wrapped form.
	HWSourceCopies copies;
	// Equal pointers mean the draw samples the target it writes.
	if (config.tex && config.tex == config.rt)
	{
		GSTextureVK* target = static_cast<GSTextureVK*>(config.rt);
		GSTextureVK* held = static_cast<GSTextureVK*>(m_colclip_rt);
		// A held colour-clip texture is converted by drawing, so its copy must be a render target;
		// otherwise a plain texture is enough for a copy command.
		copies.self = static_cast<GSTextureVK*>(held ? CreateRenderTarget(size.x, size.y, target->GetFormat(), false) :
													  CreateTexture(size.x, size.y, 1, target->GetFormat()));
		if (!copies.self)
		{
			Log::WarningFmt("VK: Failed to allocate temp texture for RT copy.");
		}
		else
		{
			EndRenderPass();
			const GSRect whole = target->GetRect();
			// An empty sample area means that the area is unknown, so the whole target is copied.
			const GSRect area = config.samplearea.empty() ? whole : ClampRectToTexture(whole, config.samplearea);
			if (held)
			{
				const GSTexture::Size hs = held->GetSize();
				const GSVector4 src{static_cast<float>(area.left) / hs.x, static_cast<float>(area.top) / hs.y, static_cast<float>(area.right) / hs.x,
					static_cast<float>(area.bottom) / hs.y};
				// The pixels are drawn through the resolve shader, so the texture read sees the
				// wrapped 8-bit form and not the raw sums.
				StretchRect(held, src, copies.self, GSVector4FromRect(area), ShaderConvertSelector(ShaderConvert::COLCLIP_RESOLVE, 15), false);
			}
			else
			{
				// The copy keeps the pixels at their own coordinates, so the draw's texture
				// coordinates work unchanged.
				CopyRect(target, copies.self, area, static_cast<u32>(area.left), static_cast<u32>(area.top));
			}
			BindTFXResource(0, copies.self, true);
		}
	}
	else if (config.tex && config.tex != config.ds)
		BindTFXResource(0, static_cast<GSTextureVK*>(config.tex), true);
	else if (config.tex && config.tex == config.ds)
	{
		// Sampled while bound: its layout is the one the target binding gives it.
		// Outside the feedback-loop layout a depth attachment may not also be
		// sampled, so the draw reads a copy of the area it samples.
		GSTextureVK* target = static_cast<GSTextureVK*>(config.ds);
		target->CommitClear();
		if (!SamplesBoundDepthInPlace())
			copies.depth = static_cast<GSTextureVK*>(CreateDepthStencil(target->GetWidth(), target->GetHeight(), false));
		if (copies.depth)
		{
			EndRenderPass();
			const GSRect whole = target->GetRect();
			const GSRect area = config.samplearea.empty() ? whole : ClampRectToTexture(whole, config.samplearea);
			CopyRect(target, copies.depth, area, static_cast<u32>(area.left), static_cast<u32>(area.top));
			BindTFXResource(0, copies.depth, true);
		}
		else
		{
			// Leaving the depth target itself in slot 0 is what makes SetupPipelineKey set bit 6
			// for a depth target sampled while bound.
			BindTFXResource(0, target, false);
		}
	}
	return copies;
}

void GSDeviceVK::UpdateHWSamplerAndDynamicState(const GSDrawConfig& config)
{
	// Draws that ask for anisotropic filtering get it from their sampler, at the configured level.
	u32 sampler_key = config.sampler.key;
	// The level is capped by the device: a setting of 16 on a device that allows 8 gives 8. It is
	// shifted above the other sampler bits, so each level has its own cached sampler.
	if (config.ps.sw_aniso && GSConfig.MaxAnisotropy > 1 && m_setup.device_features.samplerAnisotropy)
		sampler_key |= std::min<u32>(GSConfig.MaxAnisotropy, static_cast<u32>(GetLimits().maxSamplerAnisotropy)) << SamplerAnisotropyShift;
	if (sampler_key != m_tfx_sampler_sel || !m_tfx_sampler)
	{
		m_tfx_sampler_sel = sampler_key;
		m_tfx_sampler = GetSampler(sampler_key);
		// Bit 0 is slot 0, whose descriptor combines image and sampler; a new sampler needs that
		// descriptor written again.
		m_dirty_flags |= 1u;
	}
	if (config.pal)
		BindTFXResource(1, static_cast<GSTextureVK*>(config.pal), true);

	if (config.blend.constant_enable && config.blend.constant != m_blend_constant)
	{
		m_blend_constant = config.blend.constant;
		m_dirty_flags |= DIRTY_BLEND_CONSTANTS;
	}
	// The width is tracked for line draws alone, so other topologies in between do not cause a
	// state change.
	if (config.topology == GSDrawConfig::Topology::Line)
	{
		const float width = config.line_expand && config.cb_ps ? config.cb_ps->ScaleFactor[2] : 1.0f;
		if (width != m_line_width)
		{
			m_line_width = width;
			m_dirty_flags |= DIRTY_LINE_WIDTH;
		}
	}
}

// Makes the texture with wider channels that takes this and perhaps later draws in place of the
// real target. It remains in m_colclip_rt until ResolveColorClip recycles it. On failure the
// targets are unchanged and RenderHW drops the draw.
bool GSDeviceVK::CreateHWColClip(GSDrawConfig& config, HWTargets& targets, const GSTexture::Size& size)
{
	// Starts the area to resolve with this draw; RenderHW widens it with each later one.
	config.colclip_update_area = config.drawarea;
	EndRenderPass();
	GSTextureVK* cc = static_cast<GSTextureVK*>(CreateRenderTarget(size.x, size.y, GSTexture::Format::RGBA16, false));
	if (!cc)
	{
		Log::WarningFmt("VK: Failed to allocate ColorClip render target, aborting draw.");
		return false;
	}
	m_colclip_rt = cc;
	GSTextureVK* colour = targets.colour;
	GSTextureVK* depth = targets.depth;
	if (colour && colour->GetState() == GSTexture::State::ClearPending)
	{
		// A target that is only waiting for its clear has no pixels to convert, so its clear
		// colour is handed to the new texture. RenderHW runs ConvertToColClip only for a target in
		// the Valid state.
		cc->SetClearColor(colour->GetClearColor());
		// The coming pass may cover just the draw area, so a depth clear for the whole target is
		// carried out beforehand.
		if (depth && depth->GetState() == GSTexture::State::ClearPending && config.drawarea != depth->GetRect())
			depth->CommitClear();
	}
	// The conversion samples the real target, and this transition has to happen outside a render
	// pass.
	if (colour && colour->GetState() == GSTexture::State::Valid)
		colour->TransitionToLayout(GSTextureVK::Layout::ShaderReadOnly);
	if (config.require_one_barrier && !m_features.texture_barrier)
		BindTFXResource(2, colour, false);
	targets.colour = cc;
	return true;
}

// Adapts the draw to the open render pass so that SetRenderTargets need not end it. It may add a
// target to the draw and add feedback bits to its key, so it must run before the key is used to
// bind slots or choose a pass.
void GSDeviceVK::KeepOpenPassTargets(const GSDrawConfig& config, HWTargets& targets, PipelineSelector& pipe) const
{
	// A draw that lacks one of the open pass's targets keeps it, so the pass
	// stays open; the kept target is neither written nor tested.
	const u8 fb = m_current_framebuffer_feedback;
	GSTextureVK* prt = m_current_render_target;
	GSTextureVK* pds = m_current_depth_target;
	GSTextureVK*& colour = targets.colour;
	GSTextureVK*& depth = targets.depth;
	// The kept target must have the size of the draw's own, and must not be its texture, as it
	// would then be attached and sampled at once.
	if (!colour && !config.ps.rov_color && depth && depth == pds && prt && prt != config.tex && prt->GetSize() == depth->GetSize())
	{
		colour = prt;
		pipe.flags |= 4u;
		// With no channel written and no blend, the borrowed colour target stays unchanged.
		pipe.cms = 0;
		pipe.bs = 0;
	}
	else if (!depth && !config.ps.rov_depth && colour && colour == prt && pds && pds != config.tex && pds->GetSize() == colour->GetSize())
	{
		depth = pds;
		pipe.flags |= 8u;
		GSDrawConfig::DepthStencilSelector dss;
		// Value 1 is ALWAYS in s_ztst, so the borrowed depth rejects nothing.
		dss.ztst = 1;
		pipe.dss = dss.key;
	}
	// A pass with a feedback loop keeps it for every draw; a draw that
	// reads a target never drops its own, so a pass without one ends.
	if (colour && colour == prt)
		pipe.flags |= (fb & 1u) << 5;
	// The pass keeps its feedback as bits 0 to 2 and the key as bits 5 to 7. A value of 5, colour
	// and depth read with barriers, adds 32 here above and 128 below.
	if (depth && depth == pds)
		pipe.flags |= (((fb >> 1) & 1u) << 6) | (((fb >> 2) & 1u) << 7);
}

// Gives draws on devices without texture barriers a copy of the target to read, in slot 2. It
// returns null when no copy is needed or none could be made; otherwise the caller recycles it
// after the draw.
GSTextureVK* GSDeviceVK::CopyHWTargetForReads(const GSDrawConfig& config, GSTextureVK* colour, bool fresh_colclip, const GSTexture::Size& size)
{
	// What the shader reads of the frame at its own pixels, without barriers:
	// a copy of the draw area, in the form of the texture drawn into.
	if (!(colour && config.require_one_barrier && !m_features.texture_barrier &&
			(ReadsColour(config.ps) || (config.alpha_second_pass.enable && ReadsColour(config.alpha_second_pass.ps)))))
		return nullptr;
	// Not yet converted, the colour-clip texture's pixels come from the target through the conversion.
	GSTextureVK* rt_copy = static_cast<GSTextureVK*>(fresh_colclip ? CreateRenderTarget(size.x, size.y, colour->GetFormat(), false) :
																	CreateTexture(size.x, size.y, 1, colour->GetFormat()));
	if (!rt_copy)
	{
		Log::WarningFmt("VK: Failed to allocate temp texture for RT copy.");
		return nullptr;
	}
	EndRenderPass();
	// The draw area can reach past the target's edges, and a copy must stay inside the image.
	const GSRect c = ClampRectToTexture(colour->GetRect(), config.drawarea);
	if (!c.empty() && fresh_colclip)
	{
		const GSVector4 src{static_cast<float>(c.left) / size.x, static_cast<float>(c.top) / size.y, static_cast<float>(c.right) / size.x,
			static_cast<float>(c.bottom) / size.y};
		// Uses the real target as source, because the fresh colour-clip texture holds nothing yet.
		StretchRect(static_cast<GSTextureVK*>(config.rt), src, rt_copy, GSVector4FromRect(c), ShaderConvertSelector(ShaderConvert::COLCLIP_INIT, 15), false);
	}
	else if (!c.empty())
	{
		CopyRect(colour, rt_copy, c, static_cast<u32>(c.left), static_cast<u32>(c.top));
	}
	BindTFXResource(2, rt_copy, true);
	return rt_copy;
}

// Opens the pass for the main draw, choosing the variant by attachments, feedback and what each
// target needs on load.
void GSDeviceVK::BeginHWRenderPass(const GSDrawConfig& config, const HWTargets& targets, const PipelineSelector& pipe, const GSTexture::Size& size)
{
	using CCM = GSDrawConfig::ColClipMode;
	GSTextureVK* colour = targets.colour;
	GSTextureVK* depth = targets.depth;
	// Both indices are read first, since the lines below set the targets to Valid and the pending
	// clears would no longer be seen.
	const u32 lc = LoadIndex(colour);
	const u32 ld = LoadIndex(depth);
	const bool colclip_hw = pipe.ps.colclip_hw != 0;
	const u32 stencil = config.destination_alpha == GSDrawConfig::DestinationAlphaMode::Stencil ? 1 : 0;
	const VkRenderPass rp = m_tfx_render_pass[colour ? 1 : 0][depth ? 1 : 0][colclip_hw][stencil][pipe.ColourFeedback()]
											 [pipe.DepthFeedback() != 0][lc][ld];
	// When the colour-clip texture serves this one draw, the pass can stay within the draw area. A
	// pending depth clear (ld of 1) needs the full target.
	const GSRect area = (colclip_hw && config.colclip_mode == CCM::ConvertAndResolve && ld != 1) ? config.drawarea :
																								  GSRect{0, 0, size.x, size.y};
	VkClearValue cv[2] = {};
	u32 n = 0;
	if (colour)
	{
		// Clear values are matched to attachments by position. Without a colour target, depth is
		// the first attachment and its value goes to index 0, which is why n is counted.
		cv[n++] = ClearColour(colour, colclip_hw);
		colour->SetState(GSTexture::State::Valid);
	}
	if (depth)
	{
		cv[n].depthStencil = {depth->GetClearDepth(), 0};
		n++;
		depth->SetState(GSTexture::State::Valid);
	}
	const bool clears = lc == 1 || ld == 1;
	BeginRenderPass(rp, area, clears ? cv : nullptr, n);
}

// Fills the new colour-clip texture from the real target. It ends the pass that was just opened,
// because the source needs a layout change, and opens one that loads the targets again.
void GSDeviceVK::ConvertToColClip(const GSDrawConfig& config, const HWTargets& targets, const PipelineSelector& pipe, u8 feedback_flags,
	const GSTexture::Size& size)
{
	GSTextureVK* rt = static_cast<GSTextureVK*>(config.rt);
	GSTextureVK* depth = targets.depth;
	EndRenderPass();
	PrepareSourceForSampling(rt, m_point_sampler);
	SetRenderTargets(targets.colour, depth, rt->GetRect(), feedback_flags, size);
	SetPipeline(UtilityPipeline(UTILITY_COLCLIP_SETUP + (depth ? 2 : 0) + (pipe.ColourFeedback() ? 1 : 0)));
	if (!InRenderPass())
		BeginRenderPass(m_tfx_render_pass[1][depth ? 1 : 0][1][0][pipe.ColourFeedback()][pipe.DepthFeedback() != 0][0][depth ? 0 : 2],
			GSRect{0, 0, size.x, size.y}, nullptr);
	// If the texture is resolved right after this draw, converting the draw area is enough. If it
	// is kept, later draws may touch other parts, so the whole target is converted.
	const GSRect& a = config.colclip_mode == GSDrawConfig::ColClipMode::ConvertAndResolve ? config.drawarea : rt->GetRect();
	DrawRectQuad(GSVector4{static_cast<float>(a.left) / size.x, static_cast<float>(a.top) / size.y, static_cast<float>(a.right) / size.x,
					 static_cast<float>(a.bottom) / size.y},
		GSVector4FromRect(a), size);
	// The quad needed the full target as scissor; the draw's own is put back.
	SetRenderTargets(targets.colour, depth, config.scissor, feedback_flags, size);
}

// Runs the main draw and its optional extra passes over the same uploaded geometry. The selector
// is changed step by step, so each pass starts from what the one before left in pipe.
void GSDeviceVK::DrawHWPasses(GSDrawConfig& config, PipelineSelector& pipe, GSTextureVK* colour_fb, GSTextureVK* depth_fb)
{
	if (BindDrawPipeline(pipe))
		SendHWDraw(config, colour_fb, depth_fb, config.require_one_barrier, config.require_full_barrier);

	if (config.blend_multi_pass.enable)
	{
		// The constant is updated before BindDrawPipeline, which flushes the dirty state.
		if (config.blend_multi_pass.blend.constant_enable && config.blend_multi_pass.blend.constant != m_blend_constant)
		{
			m_blend_constant = config.blend_multi_pass.blend.constant;
			m_dirty_flags |= DIRTY_BLEND_CONSTANTS;
		}
		// Only blend-related fields change for this pass; targets, depth state and mask stay those
		// of the main draw.
		pipe.bs = config.blend_multi_pass.blend.key;
		pipe.ps.no_color1 = config.blend_multi_pass.no_color1;
		pipe.ps.blend_hw = config.blend_multi_pass.blend_hw;
		pipe.ps.dither = config.blend_multi_pass.dither;
		if (BindDrawPipeline(pipe))
			DrawIndexedPrimitive(config, 0, config.nindices);
	}

	if (config.alpha_second_pass.enable)
	{
		if (config.cb_ps && config.alpha_second_pass.ps_aref != config.cb_ps->FogColor_AREF[3])
		{
			// Writes the second pass's alpha reference into the config's own constants, then
			// compares them with the cache, so an upload happens only if something differs.
			config.cb_ps->FogColor_AREF[3] = config.alpha_second_pass.ps_aref;
			if (std::memcmp(&m_ps_cb_cache, config.cb_ps, sizeof(m_ps_cb_cache)) != 0)
			{
				m_ps_cb_cache = *config.cb_ps;
				m_dirty_flags |= DIRTY_PS_CONSTANTS;
			}
		}
		pipe.ps = config.alpha_second_pass.ps;
		// The selector was replaced as a whole, so the flag for drawing into the colour-clip
		// texture has to be set again, or the pipeline would not match the open pass.
		if (m_colclip_rt)
			pipe.ps.colclip_hw = 1;
		pipe.cms = config.alpha_second_pass.colormask.wrgba;
		pipe.dss = config.alpha_second_pass.depth.key;
		// Goes back to the main blend, since a multi-pass blend may have replaced it above.
		pipe.bs = config.blend.key;
		if (BindDrawPipeline(pipe))
			SendHWDraw(config, colour_fb, depth_fb, config.alpha_second_pass.require_one_barrier, config.alpha_second_pass.require_full_barrier);
	}
}

void GSDeviceVK::RenderHW(GSDrawConfig& config)
{
	// A lost device records nothing; the renderer reopens it at the next present.
	if (IsDeviceLost())
		return;
	using DAM = GSDrawConfig::DestinationAlphaMode;
	using CCM = GSDrawConfig::ColClipMode;
	// Targets the shader accesses by itself (rov_color, rov_depth) are left out of the
	// attachments. CreateHWColClip and KeepOpenPassTargets may still change the pair.
	HWTargets targets{config.ps.rov_color ? nullptr : static_cast<GSTextureVK*>(config.rt),
		config.ps.rov_depth ? nullptr : static_cast<GSTextureVK*>(config.ds)};
	// The draw must have at least one target: without a colour target, the size comes from depth.
	const GSTexture::Size size = config.rt ? config.rt->GetSize() : config.ds->GetSize();

	// A fill of one colour and depth over all of its targets is their clear: the next pass
	// loads it, instead of a pass shading every pixel.
	if (FillsWholeTargets(config))
	{
		// A pending clear takes effect when a pass begins, so a pass that has one of these targets
		// open must end first.
		if (InRenderPass() && (m_current_render_target == config.rt || (config.ds && m_current_depth_target == config.ds)))
			EndRenderPass();
		ClearRenderTarget(config.rt, config.verts[0].RGBA_U32);
		// Depth is an unsigned 32-bit number scaled by 2 to the power -32: a Z of 0x80000000
		// becomes 0.5. The cap at max_depth is applied here because no vertex shader runs to do
		// it.
		if (config.ds && config.depth.zwe)
			ClearDepth(config.ds, static_cast<float>(std::min(config.verts[0].Z, config.cb_vs.max_depth)) * 0x1p-32f);
		return;
	}

	// Antialiased triangles read their indices in the vertex shader, from a buffer only the resource option makes.
	if (config.vs.expand == ExpandTriangleAA1 && !m_vs_resource_buffer)
	{
		Log::ErrorFmt("VK: Failed to upload indices ({})", config.nindices);
		return;
	}

	UpdateHWConstants(config);
	// Has to come before SetupPipelineKey, which checks whether slot 0 holds the depth target or a
	// copy.
	const HWSourceCopies copies = BindHWSources(config, size);
	UpdateHWSamplerAndDynamicState(config);

	PipelineSelector pipe;
	SetupPipelineKey(pipe, config);

	GSTextureVK* primid_image = nullptr;
	if (config.destination_alpha == DAM::PrimIDTracking)
	{
		GSTexture* saved_rt = config.rt;
		// The alpha test must see the current pixels, and while a colour-clip texture is held they
		// are there. The config's own target is restored right after the call.
		if (m_colclip_rt)
			config.rt = m_colclip_rt;
		primid_image = SetupPrimitiveTrackingDATE(config, pipe);
		config.rt = saved_rt;
		if (!primid_image)
		{
			Log::WarningFmt("VK: Failed to allocate DATE image, aborting draw.");
			Recycle(copies.self);
			Recycle(copies.depth);
			return;
		}
		// The pass set date to 3, so the key is built again for the real draw.
		SetupPipelineKey(pipe, config);
	}

	if (m_colclip_rt)
	{
		if (config.colclip_mode == CCM::EarlyResolve)
		{
			ResolveColorClip(config, pipe, true);
			// After the early resolve the draw goes to the real target, with colclip_hw left as
			// the config had it.
			targets.colour = config.ps.rov_color ? nullptr : static_cast<GSTextureVK*>(config.rt);
		}
		else
		{
			pipe.ps.colclip_hw = 1;
		}
	}

	// When the draw runs with barriers, StencilOne needs no stencil pass beforehand: the stencil
	// is set to 1 further down and date_one lets one primitive through.
	const bool feedback = config.require_one_barrier || (config.require_full_barrier && m_features.texture_barrier);
	if (config.destination_alpha == DAM::Stencil || (config.destination_alpha == DAM::StencilOne && !feedback))
	{
		SetupDATE(targets.colour, config.ds, config.datm, config.drawarea);
		// BeginHWRenderPass chooses its stencil variant by this mode, so a StencilOne draw that
		// took the separate pass is treated as Stencil from here on.
		config.destination_alpha = DAM::Stencil;
	}

	// A colour-clip texture made here holds the frame only once the pass below converts it.
	const bool fresh_colclip = pipe.ps.colclip_hw && !m_colclip_rt;
	if (fresh_colclip)
	{
		if (!CreateHWColClip(config, targets, size))
		{
			// Leaving early still has to return the temporary textures made so far.
			Recycle(primid_image);
			Recycle(copies.self);
			Recycle(copies.depth);
			return;
		}
	}
	else if (m_colclip_rt && config.colclip_mode != CCM::EarlyResolve)
	{
		targets.colour = static_cast<GSTextureVK*>(m_colclip_rt);
	}

	// Slot 0 may still name a texture from an earlier draw that is now a target. This draw does
	// not sample it, so the slot is emptied.
	if (!config.tex && (m_tfx_textures[0] == targets.colour || (targets.depth && m_tfx_textures[0] == targets.depth)))
		BindTFXResource(0, nullptr, false);

	// Conversion needs a pass of its own, so keeping the open one has no use.
	if (m_colclip_rt && (config.colclip_mode == CCM::ConvertOnly || config.colclip_mode == CCM::ConvertAndResolve))
		EndRenderPass();
	else if (InRenderPass())
		KeepOpenPassTargets(config, targets, pipe);

	// Runs after the targets are final, so the copy is taken from the texture that will be drawn
	// into.
	GSTextureVK* const rt_copy = CopyHWTargetForReads(config, targets.colour, fresh_colclip, size);
	GSTextureVK* const colour = targets.colour;
	GSTextureVK* const depth = targets.depth;

	// Slot 2 holds the target itself when the shader reads it in place, the copy if one was made,
	// and the placeholder otherwise. An old target left there could be in the wrong layout.
	if (pipe.ColourFeedback() && colour)
		BindTFXResource(2, colour, false);
	else if (!rt_copy)
		BindTFXResource(2, nullptr, false);
	if ((pipe.flags & (1u << 7)) && depth)
		BindTFXResource(4, depth, false);
	else
		BindTFXResource(4, nullptr, false);

	// Packs bits 5 to 7 of the key into bits 0 to 2: flags of 0xAE give 5, colour and depth
	// feedback.
	const u8 feedback_flags = static_cast<u8>(((pipe.flags >> 5) & 1) | (((pipe.flags >> 6) & 1) << 1) | (((pipe.flags >> 7) & 1) << 2));
	SetRenderTargets(colour, depth, config.scissor, feedback_flags, size);
	if (!InRenderPass())
		BeginHWRenderPass(config, targets, pipe, size);

	// Sets the stencil to 1 over the draw area, so each pixel passes once and is zeroed by the
	// pipeline's date_one operation. This clear must be recorded inside the render pass and stay
	// within its area.
	if (config.destination_alpha == DAM::StencilOne && feedback && depth)
	{
		VkClearAttachment ca = {};
		ca.aspectMask = VK_IMAGE_ASPECT_STENCIL_BIT;
		ca.clearValue.depthStencil = {0.0f, 1};
		const VkClearRect cr = {{{config.drawarea.left, config.drawarea.top},
									{static_cast<u32>(config.drawarea.width()), static_cast<u32>(config.drawarea.height())}},
			0, 1};
		vkCmdClearAttachments(GetCurrentCommandBuffer(), 1, &ca, 1, &cr);
	}

	if (m_colclip_rt && (config.colclip_mode == CCM::ConvertOnly || config.colclip_mode == CCM::ConvertAndResolve) &&
		config.rt->GetState() == GSTexture::State::Valid)
		ConvertToColClip(config, targets, pipe, feedback_flags, size);

	// The primitive-ID pass has already uploaded this geometry. With a colour-clip texture, a
	// conversion quad may have replaced the vertex position since, so it is uploaded again.
	if (!primid_image || m_colclip_rt)
		SetupVertexAndIndexBuffers(config);

	DrawHWPasses(config, pipe, pipe.ColourFeedback() ? colour : nullptr, (pipe.flags & (1u << 7)) ? depth : nullptr);

	// Returned only now, because the draws above read these textures; the pointers that were not
	// needed are null.
	Recycle(rt_copy);
	Recycle(copies.self);
	Recycle(copies.depth);
	Recycle(primid_image);

	if (m_colclip_rt)
	{
		const GSRect& d = config.drawarea;
		GSRect& u = config.colclip_update_area;
		// Grows the area to the union of both rectangles: 0 to 100 and 50 to 200 across become 0
		// to 200.
		u = GSRect{std::min(u.left, d.left), std::min(u.top, d.top), std::max(u.right, d.right), std::max(u.bottom, d.bottom)};
		if (config.colclip_mode == CCM::ResolveOnly || config.colclip_mode == CCM::ConvertAndResolve)
			ResolveColorClip(config, pipe, false);
	}
	// Resets the mode in the caller's config, so a further draw with the same config does not
	// convert or resolve again.
	config.colclip_mode = CCM::NoModify;
}
