#pragma once
// One hardware draw as the hardware renderer hands it to the device: the
// textures, vertex and index data, shader selectors, fixed-function state and
// constant buffers.

#include "GS/Renderers/Common/GSDevice.h"

#include <vector>

struct GSDrawConfig
{
	enum class Topology : u8
	{
		Point = 0,
		Line = 1,
		Triangle = 2,
	};
	enum class VSExpand : u8
	{
		None = 0,
		Point,
		Line,
		Sprite,
		LineAA1,
		TriangleAA1,
	};
	enum class DestinationAlphaMode : u8
	{
		Off = 0,
		Stencil,
		StencilOne,
		PrimIDTracking,
		Full,
	};
	enum class ColClipMode : u8
	{
		NoModify = 0,
		ConvertOnly,
		ResolveOnly,
		ConvertAndResolve,
		EarlyResolve,
	};
	enum class TextureHazard : u8
	{
		None = 0,
		RT,
		Depth,
	};

	// The pixel-shader selector: four 32-bit words of fields.
	union PSSelector
	{
		struct
		{
			// word 0
			u32 aem_fmt : 2;
			u32 pal_fmt : 2;
			u32 dst_fmt : 2;
			u32 depth_fmt : 2;
			u32 aem : 1;
			u32 fba : 1;
			u32 fog : 1;
			u32 iip : 1;
			u32 date : 3;
			u32 atst : 3;
			u32 afail : 3;
			u32 ztst : 2;
			u32 fst : 1;
			u32 tfx : 3;
			u32 tcc : 1;
			u32 wms : 2;
			u32 wmt : 2;
			// word 1
			u32 adjs : 1;
			u32 adjt : 1;
			u32 ltf : 1;
			u32 shuffle : 1;
			u32 shuffle_same : 1;
			u32 real16src : 1;
			u32 process_ba : 2;
			u32 process_rg : 2;
			u32 shuffle_across : 1;
			u32 write_rg : 1;
			u32 fbmask : 1;
			u32 blend_a : 2;
			u32 blend_b : 2;
			u32 blend_c : 2;
			u32 blend_d : 2;
			u32 fixed_one_a : 1;
			u32 blend_hw : 3;
			u32 a_masked : 1;
			u32 colclip_hw : 1;
			u32 rta_correction : 1;
			u32 rta_source_correction : 1;
			u32 colclip : 1;
			u32 blend_mix : 2;
			// word 2
			u32 round_inv : 1;
			u32 pabe : 1;
			u32 no_color : 1;
			u32 no_color1 : 1;
			u32 channel : 3;
			u32 dither : 2;
			u32 dither_adjust : 1;
			u32 zclamp : 1;
			u32 zfloor : 1;
			u32 tcoffsethack : 1;
			// Per-title switches: a 16-bit depth read through the palette by its low byte
			// (the high byte scaled into green) or by its high byte.
			u32 depth_palette_low : 1;
			u32 depth_palette_high : 1;
			u32 tex_is_fb : 1;
			u32 automatic_lod : 1;
			u32 manual_lod : 1;
			u32 point_sampler : 1;
			u32 region_rect : 1;
			u32 scanmsk : 2;
			u32 aa1 : 2;
			u32 abe : 1;
			u32 sw_aniso : 5;
			u32 rov_color : 1;
			u32 _pad2 : 1;
			// word 3
			u32 rov_depth : 2;
			u32 _pad3 : 30;
		};
		u32 key[4];

		PSSelector() : key{} {}
	};
	static_assert(sizeof(PSSelector) == 16);

	union VSSelector
	{
		struct
		{
			u8 fst : 1;
			u8 tme : 1;
			u8 iip : 1;
			u8 point_size : 1;
			u8 expand : 3;
			u8 _pad : 1;
		};
		u8 key;
		VSSelector() : key(0) {}
	};

	union SamplerSelector
	{
		struct
		{
			u8 tau : 1;
			u8 tav : 1;
			u8 biln : 1;
			u8 triln : 3;
			u8 lodclamp : 1;
			u8 _pad : 1;
		};
		u8 key;
		SamplerSelector() : key(0) {}
	};

	union DepthStencilSelector
	{
		struct
		{
			u8 ztst : 2;
			u8 zwe : 1;
			u8 date : 1;
			u8 date_one : 1;
			u8 _pad : 3;
		};
		u8 key;
		DepthStencilSelector() : key(0) {}
	};

	union ColorMaskSelector
	{
		struct
		{
			u8 wr : 1;
			u8 wg : 1;
			u8 wb : 1;
			u8 wa : 1;
			u8 _pad : 4;
		};
		u8 wrgba;
		ColorMaskSelector() : wrgba(0xF) {}
	};

	struct BlendState
	{
		union
		{
			struct
			{
				u32 enable : 1;
				u32 constant_enable : 1;
				u32 op : 6;
				u32 src_factor : 4;
				u32 dst_factor : 4;
				u32 src_factor_alpha : 4;
				u32 dst_factor_alpha : 4;
				u32 _pad : 8;
			};
			u32 key;
		};
		u8 constant = 0;
		BlendState() : key(0) {}
	};

	struct AlphaSecondPass
	{
		bool enable = false;
		bool require_one_barrier = false;
		bool require_full_barrier = false;
		ColorMaskSelector colormask;
		DepthStencilSelector depth;
		PSSelector ps;
		float ps_aref = 0.0f;
	};

	struct BlendMultiPass
	{
		BlendState blend;
		u8 blend_hw = 0;
		u8 dither = 0;
		bool enable = false;
		u8 no_color1 = 0;
	};

	struct VSConstantBuffer
	{
		float vertex_scale[2] = {};
		float vertex_offset[2] = {};
		float texture_scale[2] = {};
		float texture_offset[2] = {};
		float point_size[2] = {};
		u32 max_depth = 0;
		float line_aa1_width = 0.0f;
	};
	static_assert(sizeof(VSConstantBuffer) == 48);

	struct PSConstantBuffer
	{
		float FogColor_AREF[4] = {};
		float WH[4] = {};
		float TA_MaxDepth_Af[4] = {};
		s32 FbMask[4] = {};
		float HalfTexel[4] = {};
		float MinMax[4] = {};
		float LODParams[4] = {};
		float STRange[4] = {};
		s32 ChannelShuffle[4] = {};
		float ChannelShuffleOffset[2] = {};
		float TCOffsetHack[2] = {};
		float STScale[2] = {};
		// 1 where two mip levels are mixed by the level's fraction.
		float MipLinear = 0.0f;
		// 1 where each upscaled pixel samples at its GS pixel's sample point.
		float NativeSample = 0.0f;
		float DitherMatrix[4][4] = {};
		float ScaleFactor[4] = {};
		float LineCovScale = 0.0f;
		float _pad1[3] = {};
	};
	static_assert(sizeof(PSConstantBuffer) == 272);

	GSTexture* rt = nullptr;
	GSTexture* ds = nullptr;
	GSTexture* tex = nullptr;
	GSTexture* pal = nullptr;
	const GSVertex* verts = nullptr;
	const u16* indices = nullptr;
	u32 nverts = 0;
	u32 nindices = 0;
	u32 indices_per_prim = 0;
	std::vector<size_t>* drawlist = nullptr;
	std::vector<GSRect>* drawlist_bbox = nullptr;
	GSRect scissor = {};
	GSRect drawarea = {};
	GSRect samplearea = {};
	GSRect colclip_update_area = {};
	GIFRegFRAME colclip_frame = {};
	Topology topology = Topology::Point;
	bool require_one_barrier = false;
	bool require_full_barrier = false;
	TextureHazard tex_hazard = TextureHazard::None;
	// 0..7 as chosen by the alpha-test emulation; 7 means nothing is written.
	u32 alpha_test_path = 0;
	DestinationAlphaMode destination_alpha = DestinationAlphaMode::Off;
	u8 datm = 0;
	bool line_expand = false;
	ColClipMode colclip_mode = ColClipMode::NoModify;
	PSSelector ps;
	VSSelector vs;
	SamplerSelector sampler;
	DepthStencilSelector depth;
	ColorMaskSelector colormask;
	BlendState blend;
	AlphaSecondPass alpha_second_pass;
	BlendMultiPass blend_multi_pass;
	VSConstantBuffer cb_vs;
	PSConstantBuffer* cb_ps = nullptr;
};

// What one hardware draw call had bound, as the device saw it at the call:
// tests hold two devices' draws of one config against each other.
struct GSDrawBindings
{
	GSDrawConfig::PSSelector ps;
	u8 vs = 0;
	u8 dss = 0;
	u8 cms = 0;
	u8 topology = 0;
	u32 blend = 0; // the blend key; its constant is dynamic state
	bool colour = false, depth = false;
	// Per resource slot (texture, palette, frame, primitive IDs, depth, the
	// two storage views): the device's own name for the view, 0 for none.
	std::array<u64, 7> textures{};
	u8 sampler = 0;
	u8 blend_constant = 0;
	GSDrawConfig::VSConstantBuffer cb_vs;
	GSDrawConfig::PSConstantBuffer cb_ps;
	float viewport[6] = {}; // x, y, width, height, min depth, max depth
	GSRect scissor;
	u32 count = 0;
};
