// Hardware draws: the GS vertex and pixel pipeline, specialised by the
// VS_* and PS_* selector macros. Registers: the vertex constants at b0, the
// expansion's base vertex and index after the pixel constants (b0, or b1
// with DX12), the expanded vertices at t0 and their indices at t5 of the
// vertex stage; the texture, palette, target copy, primitive-ID image and
// depth copy at t0 to t4 and the sampler at s0 of the pixel stage.

#ifdef DX12
#define PS_CB_REGISTER b1
#define EXPAND_CB_REGISTER b2
#else
#define PS_CB_REGISTER b0
#define EXPAND_CB_REGISTER b1
#endif

#ifndef VS_TME
#define VS_TME 1
#endif
#ifndef VS_FST
#define VS_FST 0
#endif
#ifndef VS_IIP
#define VS_IIP 1
#endif
#ifndef VS_EXPAND
#define VS_EXPAND 0
#endif

// Expansion modes of the vertex shader.
#define EXPAND_NONE 0
#define EXPAND_POINT 1
#define EXPAND_LINE 2
#define EXPAND_SPRITE 3
#define EXPAND_LINE_AA1 4
#define EXPAND_TRIANGLE_AA1 5

// A modulo taking the sign of y: x - y * floor(x / y).
float gs_mod(float x, float y) { return x - y * floor(x / y); }
float2 gs_mod(float2 x, float y) { return x - y * floor(x / y); }
float3 gs_mod(float3 x, float y) { return x - y * floor(x / y); }
float4 gs_mod(float4 x, float y) { return x - y * floor(x / y); }
bool2 greaterThanEqual(float2 a, float2 b) { return a >= b; }
bool2 lessThan(float2 a, float2 b) { return a < b; }
bool3 equal(float3 a, float3 b) { return a == b; }

#ifdef VERTEX_SHADER
cbuffer cb_vs : register(b0)
{
	float2 VertexScale;
	float2 VertexOffset;
	float2 TextureScale;
	float2 TextureOffset;
	float2 PointSize;
	uint MaxDepth;
	float LineAA1Width;
};

struct VS_OUTPUT
{
	float4 p : SV_Position;
	float4 t : TEXCOORD0;
#if VS_IIP != 0
	float4 c : COLOR0;
#else
	nointerpolation float4 c : COLOR0;
#endif
	// Antialiased primitives: 1 inside, falling to 0 at the fringe's outer
	// edge (lines: the signed distance from the centre in widths).
	noperspective float cov : TEXCOORD1;
};

struct VertexData
{
	float2 st;
	float4 c;
	float q;
	uint2 p;
	uint z;
	uint2 uv;
	float f;
};

static VS_OUTPUT s_out;

void emit(VertexData v, float2 offset, float cov)
{
	s_out.cov = cov;
	float2 pos = float2(v.p) * VertexScale - VertexOffset + offset;
	// The GS frame has its top at +1, as clip space has.
	s_out.p = float4(pos.x, pos.y, float(min(v.z, MaxDepth)) * exp2(-32.0), 1.0);
#if VS_TME != 0 && VS_FST != 0
	// The GS samples a pixel at its corner, so a sprite drawn texel for pixel
	// reads every texel on its boundary; 1/1024 of a texel keeps the float
	// rounding of a large drawing offset from reading the texel before.
	s_out.t = float4((float2(v.uv) + TextureOffset + 1.0 / 64.0) * TextureScale, 1.0, v.f);
#else
	s_out.t = float4(v.st + TextureOffset, v.q, v.f);
#endif
	s_out.c = v.c;
}

struct VS_INPUT
{
	float2 st : TEXCOORD0;
	uint4 c : COLOR0;
	float q : TEXCOORD1;
	uint2 p : POSITION0;
	uint z : POSITION1;
	uint2 uv : TEXCOORD2;
	float4 f : COLOR1;
};

VS_OUTPUT vs_main(VS_INPUT input)
{
	VertexData v;
	v.st = input.st;
	v.c = float4(input.c);
	v.q = input.q;
	v.p = input.p;
	v.z = input.z;
	v.uv = input.uv;
	v.f = input.f.x; // the GS keeps F in the low byte
	emit(v, float2(0.0, 0.0), 1.0);
	return s_out;
}

struct RawVertex
{
	float2 st;
	uint rgba;
	float q;
	uint xy;
	uint z;
	uint uv;
	uint fog;
};

StructuredBuffer<RawVertex> vertex_buffer : register(t0);
// The draw's 16-bit indices, two to a word.
StructuredBuffer<uint> index_buffer : register(t5);

cbuffer cb_expand : register(EXPAND_CB_REGISTER)
{
	uint BaseVertex;
	uint BaseIndex;
	uint2 cb_expand_pad;
};

uint load_index(uint i)
{
	return (index_buffer[i >> 1] >> ((i & 1u) * 16u)) & 0xFFFFu;
}

VertexData load_vertex(uint index)
{
	RawVertex r = vertex_buffer[BaseVertex + index];
	VertexData v;
	v.st = r.st;
	v.c = float4(uint4(r.rgba & 0xFFu, (r.rgba >> 8) & 0xFFu, (r.rgba >> 16) & 0xFFu, r.rgba >> 24));
	v.q = r.q;
	v.p = uint2(r.xy & 0xFFFFu, r.xy >> 16);
	v.z = r.z;
	v.uv = uint2(r.uv & 0xFFFFu, r.uv >> 16);
	v.f = float(r.fog & 0xFFu) / 255.0;
	return v;
}

// The way the fringe of the edge a -> b (in pixels) grows, for a triangle
// wound by sign: the GS takes an edge pixel's coverage along the edge's minor
// axis, so one pixel outwards across x for a steep edge, across y for a flat one.
float2 edge_normal(float2 a, float2 b, float winding)
{
	float2 d = b - a;
	float2 n = float2(d.y, -d.x) * winding;
	return abs(n.x) >= abs(n.y) ? float2(n.x < 0.0 ? -1.0 : 1.0, 0.0) : float2(0.0, n.y < 0.0 ? -1.0 : 1.0);
}

void expand_vertex(uint vid)
{
	uint corner = vid & 3u;
	float2 side = float2(float(corner & 1u), float((corner >> 1) & 1u));
#if VS_EXPAND == EXPAND_POINT
	VertexData v = load_vertex(vid >> 2);
	emit(v, (side * 2.0 - 1.0) * PointSize, 1.0);
#elif VS_EXPAND == EXPAND_SPRITE
	// A sprite is two corners: each output corner takes x and y from one of them.
	VertexData v0 = load_vertex((vid >> 2) * 2u);
	VertexData v1 = load_vertex((vid >> 2) * 2u + 1u);
	VertexData v = v1;
	v.p = uint2((corner & 1u) != 0u ? v1.p.x : v0.p.x, (corner & 2u) != 0u ? v1.p.y : v0.p.y);
	v.st = float2((corner & 1u) != 0u ? v1.st.x : v0.st.x, (corner & 2u) != 0u ? v1.st.y : v0.st.y);
	v.uv = uint2((corner & 1u) != 0u ? v1.uv.x : v0.uv.x, (corner & 2u) != 0u ? v1.uv.y : v0.uv.y);
	emit(v, ((float2)(0.0)), 1.0);
#elif VS_EXPAND == EXPAND_LINE || VS_EXPAND == EXPAND_LINE_AA1
	// The index is 4 x vertex + corner; corners 0 and 1 belong to the line's
	// first vertex, whose partner follows it, 2 and 3 to its second.
	uint self = vid >> 2;
	bool second = (corner & 2u) != 0u;
	VertexData v = load_vertex(self);
	VertexData other = load_vertex(second ? self - 1u : self + 1u);
	float2 a = ((float2)(second ? other.p : v.p)), b = ((float2)(second ? v.p : other.p));
	float2 d = (b - a) * VertexScale;
	float2 n = normalize(float2(-d.y, d.x) + float2(1e-9, 0.0));
	float s = (corner & 1u) != 0u ? 1.0 : -1.0;
#if VS_EXPAND == EXPAND_LINE_AA1
	// PointSize is half a pixel: the GS spreads an antialiased line over a
	// pixel on each side of it along its minor axis. The distance runs from
	// -1 to 1 across it.
	float2 minor = abs(b.x - a.x) >= abs(b.y - a.y) ? float2(0.0, 1.0) : float2(1.0, 0.0);
	emit(v, minor * (2.0 * PointSize) * LineAA1Width * s, s);
#else
	emit(v, n * PointSize * s, 1.0);
#endif
#else
	// Triangle with a one-pixel fringe (PointSize is half a pixel): 13
	// triangles a primitive, the primitive itself, two for each edge and two
	// for each corner.
	uint prim = vid / 39u, k = vid % 39u, tri = k / 3u, tri_vertex = k % 3u;
	VertexData t[3];
	for (uint i = 0u; i < 3u; i++)
		t[i] = load_vertex(load_index(BaseIndex + prim * 3u + i));
	float2 px[3];
	for (uint i = 0u; i < 3u; i++)
		px[i] = ((float2)(t[i].p)) * VertexScale / PointSize;
	float2 e1 = px[1] - px[0], e2 = px[2] - px[0];
	float winding = (e1.x * e2.y - e1.y * e2.x) >= 0.0 ? 1.0 : -1.0;
	if (tri == 0u)
	{
		emit(t[tri_vertex], ((float2)(0.0)), 1.0);
		return;
	}
	if (tri <= 6u)
	{
		// Edge quad: the edge's two vertices and their copies pushed outwards.
		uint e = (tri - 1u) >> 1;
		uint ia = e, ib = (e + 1u) % 3u;
		float2 n = edge_normal(px[ia], px[ib], winding);
		const uint quad[6] = {0u, 1u, 2u, 1u, 3u, 2u};
		uint q = quad[((tri - 1u) & 1u) * 3u + tri_vertex];
		bool outer = q >= 2u;
		emit(t[(q & 1u) != 0u ? ib : ia], outer ? n * (2.0 * PointSize) : ((float2)(0.0)), outer ? 0.0 : 1.0);
		return;
	}
	// Corner: the vertex, the two edge normals' tips and their mean between them.
	uint c = (tri - 7u) >> 1;
	uint prev = (c + 2u) % 3u, next = (c + 1u) % 3u;
	float2 n_in = edge_normal(px[prev], px[c], winding), n_out = edge_normal(px[c], px[next], winding);
	float2 n_mid = normalize(n_in + n_out + float2(1e-9, 0.0));
	float2 tips[3] = {n_in, n_mid, n_out};
	uint half_index = (tri - 7u) & 1u;
	if (tri_vertex == 0u)
		emit(t[c], ((float2)(0.0)), 1.0);
	else
		emit(t[c], tips[half_index + tri_vertex - 1u] * (2.0 * PointSize), 0.0);
#endif
}

VS_OUTPUT vs_main_expand(uint vid : SV_VertexID)
{
	expand_vertex(vid);
	return s_out;
}
#endif

// Without a stage named, the text is the pixel stage.
#ifndef VERTEX_SHADER
#ifndef PS_TFX
#define PS_FST 0
#define PS_WMS 0
#define PS_WMT 0
#define PS_AEM_FMT 0
#define PS_PAL_FMT 0
#define PS_AEM 0
#define PS_TFX 4
#define PS_TCC 1
#define PS_ATST 0
#define PS_AFAIL 0
#define PS_FOG 0
#define PS_FBA 0
#define PS_COLCLIP 0
#define PS_DATE 0
#define PS_IIP 1
#define PS_COLCLIP_HW 0
#define PS_NO_COLOR 0
#define PS_NO_COLOR1 0
#define PS_RTA_CORRECTION 0
#define PS_RTA_SRC_CORRECTION 0
#endif

// A switch the macros leave out is off.
#ifndef PS_FST
#define PS_FST 0
#endif
#ifndef PS_WMS
#define PS_WMS 0
#endif
#ifndef PS_WMT
#define PS_WMT 0
#endif
#ifndef PS_ADJS
#define PS_ADJS 0
#endif
#ifndef PS_ADJT
#define PS_ADJT 0
#endif
#ifndef PS_AEM_FMT
#define PS_AEM_FMT 0
#endif
#ifndef PS_AEM
#define PS_AEM 0
#endif
#ifndef PS_DATE
#define PS_DATE 0
#endif
#ifndef PS_ATST
#define PS_ATST 0
#endif
#ifndef PS_AFAIL
#define PS_AFAIL 0
#endif
#ifndef PS_FOG
#define PS_FOG 0
#endif
#ifndef PS_BLEND_HW
#define PS_BLEND_HW 0
#endif
#ifndef PS_A_MASKED
#define PS_A_MASKED 0
#endif
#ifndef PS_FBA
#define PS_FBA 0
#endif
#ifndef PS_FBMASK
#define PS_FBMASK 0
#endif
#ifndef PS_LTF
#define PS_LTF 0
#endif
#ifndef PS_TCOFFSETHACK
#define PS_TCOFFSETHACK 0
#endif
#ifndef PS_POINT_SAMPLER
#define PS_POINT_SAMPLER 0
#endif
#ifndef PS_REGION_RECT
#define PS_REGION_RECT 0
#endif
#ifndef PS_SHUFFLE
#define PS_SHUFFLE 0
#endif
#ifndef PS_SHUFFLE_SAME
#define PS_SHUFFLE_SAME 0
#endif
#ifndef PS_PROCESS_BA
#define PS_PROCESS_BA 0
#endif
#ifndef PS_PROCESS_RG
#define PS_PROCESS_RG 0
#endif
#ifndef PS_SHUFFLE_ACROSS
#define PS_SHUFFLE_ACROSS 0
#endif
#ifndef PS_READ16_SRC
#define PS_READ16_SRC 0
#endif
#ifndef PS_WRITE_RG
#define PS_WRITE_RG 0
#endif
#ifndef PS_CHANNEL_FETCH
#define PS_CHANNEL_FETCH 0
#endif
#ifndef PS_DEPTH_PALETTE_LOW
#define PS_DEPTH_PALETTE_LOW 0
#endif
#ifndef PS_DEPTH_PALETTE_HIGH
#define PS_DEPTH_PALETTE_HIGH 0
#endif
#ifndef PS_DST_FMT
#define PS_DST_FMT 0
#endif
#ifndef PS_DEPTH_FMT
#define PS_DEPTH_FMT 0
#endif
#ifndef PS_PAL_FMT
#define PS_PAL_FMT 0
#endif
#ifndef PS_COLCLIP_HW
#define PS_COLCLIP_HW 0
#endif
#ifndef PS_RTA_CORRECTION
#define PS_RTA_CORRECTION 0
#endif
#ifndef PS_RTA_SRC_CORRECTION
#define PS_RTA_SRC_CORRECTION 0
#endif
#ifndef PS_COLCLIP
#define PS_COLCLIP 0
#endif
#ifndef PS_BLEND_A
#define PS_BLEND_A 0
#endif
#ifndef PS_BLEND_B
#define PS_BLEND_B 0
#endif
#ifndef PS_BLEND_C
#define PS_BLEND_C 0
#endif
#ifndef PS_BLEND_D
#define PS_BLEND_D 0
#endif
#ifndef PS_BLEND_MIX
#define PS_BLEND_MIX 0
#endif
#ifndef PS_ROUND_INV
#define PS_ROUND_INV 0
#endif
#ifndef PS_FIXED_ONE_A
#define PS_FIXED_ONE_A 0
#endif
#ifndef PS_PABE
#define PS_PABE 0
#endif
#ifndef PS_DITHER
#define PS_DITHER 0
#endif
#ifndef PS_DITHER_ADJUST
#define PS_DITHER_ADJUST 0
#endif
#ifndef PS_ZCLAMP
#define PS_ZCLAMP 0
#endif
#ifndef PS_ZFLOOR
#define PS_ZFLOOR 0
#endif
#ifndef PS_SCANMSK
#define PS_SCANMSK 0
#endif
#ifndef PS_AUTOMATIC_LOD
#define PS_AUTOMATIC_LOD 0
#endif
#ifndef PS_MANUAL_LOD
#define PS_MANUAL_LOD 0
#endif
#ifndef PS_TEX_IS_FB
#define PS_TEX_IS_FB 0
#endif
#ifndef PS_NO_COLOR
#define PS_NO_COLOR 0
#endif
#ifndef PS_NO_COLOR1
#define PS_NO_COLOR1 0
#endif
#ifndef PS_ZTST
#define PS_ZTST 0
#endif
#ifndef PS_AA1
#define PS_AA1 0
#endif
#ifndef PS_ABE
#define PS_ABE 0
#endif
#ifndef PS_ANISOTROPIC_FILTERING
#define PS_ANISOTROPIC_FILTERING 0
#endif
#ifndef PS_TCC
#define PS_TCC 1
#endif
#ifndef PS_IIP
#define PS_IIP 1
#endif

// Alpha test modes and what a failed test keeps.
#define ATST_NONE 0
#define ATST_LEQUAL 1
#define ATST_GEQUAL 2
#define ATST_EQUAL 3
#define ATST_NOTEQUAL 4
#define AFAIL_KEEP 0
#define AFAIL_FB_ONLY 1
#define AFAIL_ZB_ONLY 2
#define AFAIL_RGB_ONLY 3
// What a shuffle does with each half of the 32-bit pixel.
#define SHUFFLE_READ 1
#define SHUFFLE_WRITE 2
#define SHUFFLE_READWRITE 3
// Antialiasing by coverage.
#define AA1_LINE 1
#define AA1_TRIANGLE 2
#define AA1_TRIANGLE_SW_Z 3

cbuffer cb_ps : register(PS_CB_REGISTER)
{
	float3 FogColor;
	float AREF;
	float4 WH;
	float2 TA;
	float MaxDepthPS;
	float Af;
	int4 FbMask;
	float4 HalfTexel;
	float4 MinMax;
	float4 LODParams;
	float4 STRange;
	int4 ChannelShuffle;
	float2 ChannelShuffleOffset;
	float2 TCOffsetHack;
	float2 STScale;
	float MipLinear;
	// 1 where each upscaled pixel samples at its GS pixel's sample point.
	float NativeSample;
	// DitherMatrix[i] is the i-th four floats of the buffer.
	row_major float4x4 DitherMatrix;
	float4 ScaleFactor;
	float LineCovScale;
};

struct PS_INPUT
{
	float4 p : SV_Position;
	float4 t : TEXCOORD0;
#if PS_IIP != 0
	float4 c : COLOR0;
#else
	nointerpolation float4 c : COLOR0;
#endif
	// Declared always, as the vertex stage always writes it.
	noperspective float cov : TEXCOORD1;
};

// The stage's inputs, read by the functions below.
static float4 vsIn_t;
// The texture coordinates and Q as sampled: with NativeSample set, those of
// the upscaled pixel where this pixel's GS pixel samples, so every upscaled
// pixel of a GS pixel reads the texel the GS pixel reads.
static float4 st_in;
static float4 vsIn_c;
static float vsIn_cov;
static float4 frag_coord;
static uint primitive_id;

Texture2D<float4> Texture : register(t0);
SamplerState TextureSampler : register(s0);
Texture2D<float4> Palette : register(t1);
#if PS_DATE == 3
Texture2D<float4> PrimMinTexture : register(t3);
#endif

int2 texture_size()
{
	uint w, h, levels;
	Texture.GetDimensions(0, w, h, levels);
	return int2(w, h);
}

// Software blending: Cv = ((A - B) * C >> 7) + D with A, B, D of source
// colour, target colour or 0 and C of source alpha, target alpha or FIX.
#if PS_BLEND_A != 0 || PS_BLEND_B != 0 || PS_BLEND_D != 0
#define SW_BLEND 1
#else
#define SW_BLEND 0
#endif
#define SW_BLEND_NEEDS_RT (SW_BLEND != 0 && (PS_BLEND_A == 1 || PS_BLEND_B == 1 || PS_BLEND_C == 1 || PS_BLEND_D == 1))
// Alpha-test fail modes that keep part of the target or of the depth.
#define AFAIL_KEEPS_RT (PS_ATST != 0 && (PS_AFAIL == 2 || PS_AFAIL == 3 || PS_AFAIL == 5))
#define AFAIL_KEEPS_Z (PS_ATST != 0 && (PS_AFAIL == 1 || PS_AFAIL == 5))
// Antialiased triangles whose fringe keeps the stored depth.
#define AA1_KEEPS_Z (PS_AA1 == AA1_TRIANGLE_SW_Z)
// The depth test done here against the bound depth: GEQUAL (2) or GREATER (3).
#define SHADER_ZTST (PS_ZTST == 2 || PS_ZTST == 3)
#define NEEDS_RT (PS_TEX_IS_FB != 0 || PS_FBMASK != 0 || PS_DATE >= 5 || SW_BLEND_NEEDS_RT || AFAIL_KEEPS_RT)

// The target read while drawn, and the depth tested or kept: copies made
// for the draw.
#if NEEDS_RT
Texture2D<float4> RtSampler : register(t2);
#define sample_from_rt() RtSampler.Load(int3(int2(frag_coord.xy), 0))
#endif
#if AFAIL_KEEPS_Z || SHADER_ZTST || AA1_KEEPS_Z
Texture2D<float4> DepthSampler : register(t4);
#define sample_from_depth() DepthSampler.Load(int3(int2(frag_coord.xy), 0)).r
#endif

static float o_primid;
static float4 o_col0;
static float4 o_col1;
static float frag_depth;

#if PS_DEPTH_FMT == 3 && PS_TFX != 4
#define TEX_DEPTH 1
#else
#define TEX_DEPTH 0
#endif
#define WRITES_DEPTH (AFAIL_KEEPS_Z || PS_ZCLAMP != 0 || PS_ZFLOOR != 0 || SHADER_ZTST || AA1_KEEPS_Z || TEX_DEPTH)

struct PS_OUTPUT
{
#if PS_DATE == 1 || PS_DATE == 2
	float primid : SV_Target0;
#elif PS_NO_COLOR == 0
	float4 c0 : SV_Target0;
#if PS_NO_COLOR1 == 0
	// The second source of the blend: the source alpha as a factor, 0x80 being one.
	float4 c1 : SV_Target1;
#endif
#endif
#if WRITES_DEPTH
	float depth : SV_Depth;
#endif
};

// A source that is a part of its texture: a region of its own (the texture
// holds only the region), or a part of a target's texture at an offset.
#if PS_REGION_RECT != 0 || PS_ADJS != 0 || PS_ADJT != 0
#define PS_REGION_SAMPLING 1
#else
#define PS_REGION_SAMPLING 0
#endif

#if PS_REGION_SAMPLING != 0
float texture_scale() { return ScaleFactor.y > 0.0 ? 1.0 / ScaleFactor.y : 1.0; }

// The texture's size in GS texels.
float2 texture_texels() { return ((float2)(texture_size())) / texture_scale(); }

// Per axis, in GS texels: the source's own region [lo, hi) when it has one
// (plain modes then wrap within it), and the texture texel GS texel 0 is at.
void region_axis(float range_lo, float range_hi, float tex_texels, float gs_size, bool own, bool adjusted, out float lo, out float hi,
	out float base)
{
	if (own)
	{
		lo = floor(range_lo * tex_texels + 0.5);
		hi = floor(range_hi * tex_texels + 0.5) + 1.0;
		base = -lo;
	}
	else
	{
		lo = 0.0;
		hi = gs_size;
		base = adjusted ? floor(range_lo * tex_texels + 0.5) : 0.0;
	}
}

// The bounds of region clamp in GS texels: fractions of the GS size, or
// whole texels for a depth read.
float2 region_clamp_bounds(float mn, float mx, float gs_size)
{
#if PS_DEPTH_FMT != 0
	return float2(mn, mx);
#else
	return floor(float2(mn, mx) * gs_size);
#endif
}

// One GS texel coordinate wrapped by the GS mode, keeping its place inside
// the texel; e is half a texture texel.
float region_wrap(float t, int mode, float gs_size, float lo, float hi, bool own, float mn, float mx, float e)
{
	if (own && mode == 0)
		return lo + gs_mod(t - lo, hi - lo);
	if (own && mode == 1)
		return clamp(t, lo + e, hi - e);
	if (mode == 0)
		return gs_mod(t, gs_size);
	if (mode == 1)
		return clamp(t, e, gs_size - e);
	if (mode == 2)
	{
#if PS_DEPTH_FMT != 0
		t = clamp(t, mn + e, mx + 1.0 - e);
#else
		t = clamp(t, mn * gs_size, mx * gs_size);
#endif
	}
	else
	{
		float s = texture_scale();
		float i = floor(t);
		t = float((int(i) & int(mn)) | int(mx)) + (floor((t - i) * s) + 0.5) / s;
	}
	return own ? clamp(t, lo + e, hi - e) : t;
}

// The texture coordinate of GS texel coordinates t.
float2 region_uv(float2 t)
{
	float2 texels = texture_texels();
	float e = 0.5 / texture_scale();
	float lx, hx, bx, ly, hy, by;
	region_axis(STRange.x, STRange.z, texels.x, WH.x, PS_REGION_RECT != 0, PS_ADJS != 0, lx, hx, bx);
	region_axis(STRange.y, STRange.w, texels.y, WH.y, PS_REGION_RECT != 0, PS_ADJT != 0, ly, hy, by);
	float x = region_wrap(t.x, PS_WMS, WH.x, lx, hx, PS_REGION_RECT != 0, MinMax.x, MinMax.z, e);
	float y = region_wrap(t.y, PS_WMT, WH.y, ly, hy, PS_REGION_RECT != 0, MinMax.y, MinMax.w, e);
	return (float2(x, y) + float2(bx, by)) / texels;
}
#endif

// Fractions of the source texture; for a source that is a part of its
// texture, GS texel coordinates, placed in the texture when sampled.
float2 texture_coords()
{
#if PS_REGION_SAMPLING != 0
#if PS_FST != 0
	float2 uv = st_in.xy * WH.xy;
#else
	float2 uv = st_in.xy / max(st_in.z, 1e-6) * WH.xy;
#if PS_LTF == 0
	// As for UV, 1/1024 of a texel keeps interpolation error off the texel before. Filtered
	// taps weigh the sixteenths of the coordinate, which so large a nudge would move.
	uv += 1.0 / 1024.0;
#else
	uv += 1.0 / 16384.0;
#endif
#endif
#if PS_TCOFFSETHACK != 0
	uv += TCOffsetHack * texture_texels();
#endif
#else
	// Both forms count in TEX0's size; the texture may be larger (a corner of a target).
#if PS_FST != 0
	float2 uv = st_in.xy * WH.zw;
#else
	float2 uv = st_in.xy / max(st_in.z, 1e-6) * STScale;
#endif
#if PS_TCOFFSETHACK != 0
	uv += TCOffsetHack;
#endif
#endif
	return uv;
}

// log2 |q| from the exponent and a quadratic of the mantissa, as the
// software renderer takes it, so that both pick the same level where the
// level rounds.
float gs_log2(float q)
{
	uint qb = asuint(q);
	float m = asfloat((qb & 0x007FFFFFu) | 0x3F800000u);
	float e = float(int((qb << 1) >> 24) - 127);
	return ((0.204446 * m - 1.0491306) * m + 2.2833028) * (m - 1.0) + e;
}

float4 sample_texture(float2 uv)
{
#if PS_MANUAL_LOD != 0
#if PS_ANISOTROPIC_FILTERING != 0
	// The GS's own level, K + log2(1/Q) << L, within the draw's range.
	float lod = clamp(LODParams.x + log2(1.0 / max(abs(st_in.z), 1e-20)) * LODParams.y, LODParams.z, LODParams.w);
	// Anisotropic by hand, so that every tap stays on the GS's level: taps
	// spread along the footprint's long axis, as many as it is longer.
	float2 dx = ddx(uv), dy = ddy(uv);
	float2 size = ((float2)(texture_size()));
	float lx = length(dx * size), ly = length(dy * size);
	float2 axis = lx > ly ? dx : dy;
	int taps = int(clamp(ceil(max(lx, ly) / max(min(lx, ly), 1e-20)), 1.0, 16.0));
	float4 sum = ((float4)(0.0));
	for (int i = 0; i < taps; i++)
		sum += Texture.SampleLevel(TextureSampler, uv + axis * ((float(i) + 0.5) / float(taps) - 0.5), lod);
	return sum / float(taps);
#else
	// Point taps on the GS's level, K + log2(1/Q) << L: the nearest level,
	// or the two about it mixed by the level's fraction.
	float lod = clamp(LODParams.x - gs_log2(st_in.z) * LODParams.y, LODParams.z, LODParams.w);
	if (MipLinear == 0.0)
		return Texture.SampleLevel(TextureSampler, uv, floor(lod + 0.5));
	float level = floor(lod);
	float4 a = floor(Texture.SampleLevel(TextureSampler, uv, level) * 255.0 + 0.5);
	if (lod <= level)
		return a / 255.0;
	float4 b = floor(Texture.SampleLevel(TextureSampler, uv, min(level + 1.0, LODParams.w)) * 255.0 + 0.5);
	return (a + floor((b - a) * (lod - level))) / 255.0;
#endif
#else
	return Texture.Sample(TextureSampler, uv);
#endif
}

// A depth texture read as colour: the integer Z's bytes, or its low 16 bits as RGB5A1.
float4 depth_as_colour(float d)
{
	uint z = uint(min(d * exp2(32.0), 4294967040.0));
#if PS_DEPTH_FMT == 2
	uint4 c = uint4((z & 0x1Fu) << 3, ((z >> 5) & 0x1Fu) << 3, ((z >> 10) & 0x1Fu) << 3, (z & 0x8000u) != 0u ? 0x80u : 0u);
#else
	uint4 c = uint4(z & 0xFFu, (z >> 8) & 0xFFu, (z >> 16) & 0xFFu, z >> 24);
#endif
	return ((float4)(c)) / 255.0;
}

// Region clamp and region repeat of the GS wrap modes; the sampler does the
// plain repeat and clamp.
float2 wrap_region(float2 uv)
{
	// Region clamp bounds are fractions of TEX0's size.
#if PS_WMS == 2
	uv.x = clamp(uv.x, MinMax.x * STScale.x, MinMax.z * STScale.x);
#endif
#if PS_WMT == 2
	uv.y = clamp(uv.y, MinMax.y * STScale.y, MinMax.w * STScale.y);
#endif
#if PS_WMS == 3 || PS_WMT == 3
	// The GS texel coordinate is masked and the fixed bits ORed in; an
	// upscaled texture keeps the place within the texel.
	float s = ScaleFactor.y > 0.0 ? 1.0 / ScaleFactor.y : 1.0;
	float2 size = ((float2)(texture_size())) / s;
	float2 t = max(uv * size, ((float2)(0.0)));
	uint2 wrapped = (((uint2)(floor(t))) & ((uint2)(MinMax.xy))) | ((uint2)(MinMax.zw));
	float2 within = (floor(frac(t) * s) + 0.5) / s;
#if PS_WMS == 3
	uv.x = (float(wrapped.x) + within.x) / size.x;
#endif
#if PS_WMT == 3
	uv.y = (float(wrapped.y) + within.y) / size.y;
#endif
#endif
	return uv;
}

#if PS_AEM_FMT == 3
// A 16-bit target holds its alpha bit as 0 or 128: TA1 for the bit, else
// TA0, or 0 for black with AEM.
float4 texa16(float4 t)
{
	bool bit = t.a > 0.25;
	float a = bit ? TA.y : ((PS_AEM != 0 && all(equal(t.rgb, ((float3)(0.0))))) ? 0.0 : TA.x);
	return float4(t.rgb, a);
}
#endif

// Filtered indexed texels go through the palette one tap at a time: the GS
// mixes colours, never indices.
#define PAL_IN_TAP (PS_PAL_FMT != 0 && PS_TEX_IS_FB == 0 && PS_CHANNEL_FETCH == 0 && PS_DEPTH_FMT == 0 && \
	PS_DEPTH_PALETTE_LOW == 0 && PS_DEPTH_PALETTE_HIGH == 0)

float4 palette_entry(uint index)
{
	return Palette.Load(int3(int2(int(PS_PAL_FMT == 2 ? (index & 15u) : index), 0), 0));
}

#if PS_LTF != 0
// One texel index of a level wrapped by a GS mode: repeat, clamp, region
// clamp, region repeat (whose mask and fixed bits halve with each level).
int wrap_texel(int t, int size, int mode, float lo, float hi, float scale, int level)
{
	if (mode == 0)
		return t & (size - 1);
	if (mode == 1)
		return clamp(t, 0, size - 1);
	if (mode == 2)
		return clamp(t, int(lo * scale * float(size)), int(hi * scale * float(size)));
	// On an upscaled texture each GS texel is s texels wide.
	int s = max(int(ScaleFactor.y > 0.0 ? 1.0 / ScaleFactor.y + 0.5 : 1.0), 1);
	int g = t >= 0 ? t / s : -((s - 1 - t) / s);
	return (((g & (int(lo) >> level)) | (int(hi) >> level)) * s) + (t - g * s);
}

#if PS_REGION_SAMPLING != 0
// One texel index of a level of a source that is a part of its texture:
// the GS texel it falls in is wrapped by the GS mode (within the source's own
// region when it has one), then placed where the texture holds it.
int region_texel(int k, int mode, int level, float gs_size, float lo, float hi, float base, bool own, float mn, float mx, int tex_size)
{
	int s = max(int(texture_scale() + 0.5), 1);
	int g = k >= 0 ? k / s : -((s - 1 - k) / s);
	int sub = k - g * s;
	int n = max(int(gs_size) >> level, 1);
	int l = int(lo) >> level, h = max(int(hi) >> level, l + 1);
	if (own && mode == 0)
	{
		// Floor division, so that a negative operand wraps like a positive one.
		int m = g - l, w = h - l;
		g = l + m - w * (m >= 0 ? m / w : -((w - 1 - m) / w));
	}
	else if (own && mode == 1)
		g = clamp(g, l, h - 1);
	else if (mode == 0)
		g = g & (n - 1);
	else if (mode == 1)
		g = clamp(g, 0, n - 1);
	else if (mode == 2)
	{
		float2 b = region_clamp_bounds(mn, mx, gs_size);
		g = clamp(g, int(b.x) >> level, int(b.y) >> level);
	}
	else
		g = (g & (int(mn) >> level)) | (int(mx) >> level);
	if (own)
		g = clamp(g, l, h - 1) - l;
	else
		g += int(base) >> level;
	return clamp(g * s + sub, 0, tex_size - 1);
}
#endif

// Each texel before it is weighed: a 16-bit target's alpha bit is expanded
// first.
float4 tap(float4 t)
{
#if PAL_IN_TAP
	return palette_entry(uint(t.a * 255.0 + 0.5));
#elif PS_AEM_FMT == 3
	return texa16(t);
#else
	return t;
#endif
}

// Bilinear filtering by hand, so that each of the four texels wraps by the
// GS's rule, weighed as the GS does by the four fraction bits of the texel
// coordinate, each step rounding down.
float4 sample_bilinear(float2 uv, int level)
{
	// Each level halves the first; the size query is not asked per pixel's
	// level, which lavapipe answers for the whole pixel block.
	int2 size = max(texture_size() >> level, ((int2)(1)));
#if PS_REGION_SAMPLING != 0
	// uv holds GS texels of the first level.
	int2 f = ((int2)(floor(uv * (texture_scale() / float(1 << level)) * 16.0))) - 8;
	int2 i0 = f >> 4;
	int2 w = f & 15;
	float2 texels = texture_texels();
	float lx, hx, bx, ly, hy, by;
	region_axis(STRange.x, STRange.z, texels.x, WH.x, PS_REGION_RECT != 0, PS_ADJS != 0, lx, hx, bx);
	region_axis(STRange.y, STRange.w, texels.y, WH.y, PS_REGION_RECT != 0, PS_ADJT != 0, ly, hy, by);
	const bool own = PS_REGION_RECT != 0;
	int x0 = region_texel(i0.x, PS_WMS, level, WH.x, lx, hx, bx, own, MinMax.x, MinMax.z, size.x);
	int x1 = region_texel(i0.x + 1, PS_WMS, level, WH.x, lx, hx, bx, own, MinMax.x, MinMax.z, size.x);
	int y0 = region_texel(i0.y, PS_WMT, level, WH.y, ly, hy, by, own, MinMax.y, MinMax.w, size.y);
	int y1 = region_texel(i0.y + 1, PS_WMT, level, WH.y, ly, hy, by, own, MinMax.y, MinMax.w, size.y);
#else
	int2 f = ((int2)(floor(uv * ((float2)(size)) * 16.0))) - 8;
	int2 i0 = f >> 4;
	int2 w = f & 15;
	int x0 = wrap_texel(i0.x, size.x, PS_WMS, MinMax.x, MinMax.z, STScale.x, level);
	int x1 = wrap_texel(i0.x + 1, size.x, PS_WMS, MinMax.x, MinMax.z, STScale.x, level);
	int y0 = wrap_texel(i0.y, size.y, PS_WMT, MinMax.y, MinMax.w, STScale.y, level);
	int y1 = wrap_texel(i0.y + 1, size.y, PS_WMT, MinMax.y, MinMax.w, STScale.y, level);
#endif
	int4 c00 = ((int4)(tap(Texture.Load(int3(int2(x0, y0), level))) * 255.0 + 0.5));
	int4 c01 = ((int4)(tap(Texture.Load(int3(int2(x1, y0), level))) * 255.0 + 0.5));
	int4 c10 = ((int4)(tap(Texture.Load(int3(int2(x0, y1), level))) * 255.0 + 0.5));
	int4 c11 = ((int4)(tap(Texture.Load(int3(int2(x1, y1), level))) * 255.0 + 0.5));
	int4 top = c00 + (((c01 - c00) * w.x) >> 4);
	int4 bottom = c10 + (((c11 - c10) * w.x) >> 4);
	return ((float4)(top + (((bottom - top) * w.y) >> 4))) / 255.0;
}

float4 sample_filtered(float2 uv)
{
#if PS_MANUAL_LOD != 0
	// The GS's level, K + log2(1/Q) << L: the nearest level, or the two about
	// it mixed by the level's fraction.
	float lod = clamp(LODParams.x - gs_log2(st_in.z) * LODParams.y, LODParams.z, LODParams.w);
	if (MipLinear == 0.0)
		return sample_bilinear(uv, int(floor(lod + 0.5)));
	int level = int(floor(lod));
	float frac = lod - float(level);
	float4 a = floor(sample_bilinear(uv, level) * 255.0 + 0.5);
	if (frac <= 0.0)
		return a / 255.0;
	float4 b = floor(sample_bilinear(uv, min(level + 1, int(LODParams.w))) * 255.0 + 0.5);
	return (a + floor((b - a) * frac)) / 255.0;
#else
	return sample_bilinear(uv, 0);
#endif
}
#endif

float4 fetch_texture(float2 uv)
{
#if PS_TEX_IS_FB != 0
	float4 t = sample_from_rt();
#elif PS_LTF != 0
	float4 t = sample_filtered(uv);
#elif PS_REGION_SAMPLING != 0
	float4 t = sample_texture(region_uv(uv));
#else
	float4 t = sample_texture(wrap_region(uv));
#endif
#if PS_RTA_SRC_CORRECTION != 0
	// The source holds its alpha with 0x80 stored as one: back to the GS's scale.
	t.a = floor(t.a * 128.25 + 0.5) / 255.0;
#endif
#if PS_DEPTH_PALETTE_LOW != 0 || PS_DEPTH_PALETTE_HIGH != 0
	// Two titles read their depth through the palette a byte at a time; both
	// channel passes are done at once. The depth's low 16 bits count.
	uint z16 = uint(min(t.r * exp2(32.0), 4294967040.0)) & 0xFFFFu;
#if PS_DEPTH_PALETTE_LOW != 0
	// The low byte through the palette, the high byte scaled into green.
	t = palette_entry(z16 & 0xFFu);
	t.g = min(t.g + float(z16 >> 8) * (36.0 / 255.0), 1.0);
#else
	t = palette_entry(z16 >> 8);
#endif
#else
#if PS_DEPTH_FMT == 1 || PS_DEPTH_FMT == 2
	t = depth_as_colour(t.r);
#endif
#if PS_CHANNEL_FETCH >= 1 && PS_CHANNEL_FETCH <= 4
	// One 8-bit channel stands for the texel (and indexes the palette).
	t = ((float4)(t[PS_CHANNEL_FETCH - 1]));
#elif PS_CHANNEL_FETCH == 6
	// Green's high bits and blue's low bits make one index:
	// ChannelShuffle is (blue mask, blue shift, green mask, green shift).
	uint4 raw = ((uint4)(t * 255.0 + 0.5));
	uint gb = ((raw.g >> uint(ChannelShuffle.w)) & uint(ChannelShuffle.z)) | ((raw.b << uint(ChannelShuffle.y)) & uint(ChannelShuffle.x));
	t = ((float4)(float(gb & 0xFFu) / 255.0));
#endif
#if PS_CHANNEL_FETCH == 5
	// Each colour channel through its own palette channel; alpha is one.
#if PS_PAL_FMT != 0
	uint3 rgb = ((uint3)(t.rgb * 255.0 + 0.5));
	t = float4(palette_entry(rgb.r).r, palette_entry(rgb.g).g, palette_entry(rgb.b).b, 1.0);
#else
	t.a = 1.0;
#endif
#elif PS_PAL_FMT != 0 && !(PAL_IN_TAP && PS_LTF != 0)
	// Indexed textures hold the index in alpha; the palette is one row.
	t = palette_entry(uint(t.a * 255.0 + 0.5));
#endif
#endif
#if PS_AEM_FMT == 1
	// 24-bit colour: alpha comes from TA0, or 0 for black with AEM.
	t.a = (PS_AEM != 0 && all(equal(t.rgb, ((float3)(0.0))))) ? 0.0 : TA.x;
#endif
#if PS_AEM_FMT == 3 && (PS_LTF == 0 || PS_TEX_IS_FB != 0)
	t = texa16(t);
#endif
	return t;
}

#if PS_SHUFFLE != 0
// A 32-bit texel read as 16-bit pixels holds two of them, one a half. Moves
// within or across the halves keep their bytes; the others unpack the half
// into the 16-bit colour the GS would read.
// A half moved as it is still passes through TEXA: its alpha bit becomes the top
// bit of TA1 or TA0, or 0 for a black half without the bit under AEM.
uint shuffle_texa_half(uint v)
{
	float a = (v & 0x8000u) != 0u ? TA.y : ((PS_AEM != 0 && (v & 0x7FFFu) == 0u) ? 0.0 : TA.x);
	return (v & 0x7FFFu) | (floor(a * 255.0 + 0.5) >= 128.0 ? 0x8000u : 0u);
}

float4 shuffle_read(float4 t)
{
#if (PS_SHUFFLE_SAME != 0 || PS_SHUFFLE_ACROSS != 0) && PS_READ16_SRC == 0 && PS_AEM_FMT == 2
	uint4 c = ((uint4)(t));
	uint lo = shuffle_texa_half(c.r | (c.g << 8)), hi = shuffle_texa_half(c.b | (c.a << 8));
	return float4(float(lo & 0xFFu), float(lo >> 8), float(hi & 0xFFu), float(hi >> 8));
#elif PS_SHUFFLE_SAME != 0 || PS_SHUFFLE_ACROSS != 0 || PS_READ16_SRC != 0
	return t;
#else
	uint4 c = ((uint4)(t));
	uint v = (PS_PROCESS_BA & SHUFFLE_READ) != 0 ? (c.b | (c.a << 8)) : (c.r | (c.g << 8));
	// With AEM a black texel without its alpha bit is transparent.
	float a = floor(((v & 0x8000u) != 0u ? TA.y : ((PS_AEM != 0 && (v & 0x7FFFu) == 0u) ? 0.0 : TA.x)) * 255.0 + 0.5);
	return float4(float((v & 0x1Fu) << 3), float(((v >> 5) & 0x1Fu) << 3), float(((v >> 10) & 0x1Fu) << 3), a);
#endif
}

#if PS_WMS == 2 || PS_WMT == 2 || PS_WMS == 3 || PS_WMT == 3
// A 16-bit texel of the view wrapped by its region mode: clamped (MAX wins
// when MIN exceeds it) or masked and the fixed bits ORed in.
int2 shuffle_region_wrap(int2 u)
{
#if PS_WMS == 3
	u.x = (u.x & int(MinMax.x)) | int(MinMax.z);
#else
	u.x = min(max(u.x, int(MinMax.x)), int(MinMax.z));
#endif
#if PS_WMT == 3
	u.y = (u.y & int(MinMax.y)) | int(MinMax.w);
#else
	u.y = min(max(u.y, int(MinMax.y)), int(MinMax.w));
#endif
	return u;
}

// A 32-bit block of a page (x + 8y) to the view's 16-bit block (x + 4y), and
// back: a PSMCT16 view transposes them, a PSMCT16S one (ChannelShuffle.w 2)
// places them by block number.
int2 shuffle_block16(int2 b)
{
	const int s16s[32] = {0, 4, 16, 20, 2, 6, 18, 22, 1, 5, 17, 21, 3, 7, 19, 23, 8, 12, 24, 28, 10, 14, 26, 30, 9, 13, 25, 29, 11, 15, 27, 31};
	int k = s16s[b.x + 8 * b.y];
	return ChannelShuffle.w == 2 ? int2(k & 3, k >> 2) : b.yx;
}

int2 shuffle_block32(int2 b)
{
	const int s32[32] = {0, 8, 4, 12, 1, 9, 5, 13, 16, 24, 20, 28, 17, 25, 21, 29, 2, 10, 6, 14, 3, 11, 7, 15, 18, 26, 22, 30, 19, 27, 23, 31};
	int k = s32[b.x + 4 * b.y];
	return ChannelShuffle.w == 2 ? int2(k & 7, k >> 3) : b.yx;
}

// A region clamp or repeat of the 16-bit view. Each half of a 32-bit texel is one
// 16-bit texel; the clamped one lies in another block (the two layouts
// transpose blocks within a page) and, for a column clamp, maybe in the
// other half. MinMax holds the bounds (or mask and fixed bits) in 16-bit texels; ChannelShuffle the
// view's buffer width, the target's, the view's first page in it and 1 for
// 32-bit texels read whole (2 for a PSMCT16S view).
float4 shuffle_clamped_texel(float2 uv)
{
	float s = ScaleFactor.y > 0.0 ? 1.0 / ScaleFactor.y : 1.0;
	float2 t = max(uv * ((float2)(texture_size())) / s, ((float2)(0.0)));
	int2 p = ((int2)(floor(t)));
	float2 within = (floor(frac(t) * s) + 0.5) / s;
	if (ChannelShuffle.w == 1)
	{
		// 32-bit texels read whole: the mode applies to them as they are.
		float4 c = Texture.Load(int3(((int2)((((float2)(shuffle_region_wrap(p))) + within) * s)), 0));
#if PS_RTA_SRC_CORRECTION != 0
		c.a = floor(c.a * 128.25 + 0.5) / 255.0;
#endif
		return c;
	}
	int bw16 = max(ChannelShuffle.x, 1), bw32 = max(ChannelShuffle.y, 1), first = ChannelShuffle.z;
	int page = max((p.y >> 5) * bw32 + (p.x >> 6) - first, 0);
	float4 r;
	for (int h = 0; h < 2; h++)
	{
		int2 b = shuffle_block16(int2((p.x & 63) >> 3, (p.y & 31) >> 3));
		int2 u = int2((page % bw16) * 64 + b.x * 16 + h * 8 + (p.x & 7), (page / bw16) * 64 + b.y * 8 + (p.y & 7));
		u = shuffle_region_wrap(u);
		int q = (u.y >> 6) * bw16 + (u.x >> 6) + first;
		int2 d = shuffle_block32(int2((u.x & 63) >> 4, (u.y & 63) >> 3));
		int2 x = int2((q % bw32) * 64 + d.x * 8 + (u.x & 7), (q / bw32) * 32 + d.y * 8 + (u.y & 7));
		float4 c = Texture.Load(int3(((int2)((((float2)(x)) + within) * s)), 0));
#if PS_RTA_SRC_CORRECTION != 0
		c.a = floor(c.a * 128.25 + 0.5) / 255.0;
#endif
		float2 v = ((u.x >> 3) & 1) != 0 ? c.ba : c.rg;
		if (h == 0)
			r.rg = v;
		else
			r.ba = v;
	}
	return r;
}
#endif

#if PS_LTF != 0
// A bilinear shuffle of a 16-bit view filters its 16-bit texels, not the 32-bit
// pixels holding them. ChannelShuffle is laid out as for a region clamp, its
// last field packing (1, WMS, WMT, the GS's fraction bits of U and V under
// each pixel, TW, TH); MinMax holds the view's region bounds.
int shuffle_wrap16(int k, int mode, int size, float mn, float mx)
{
	if (mode == 0)
		return k & (size - 1);
	if (mode == 1)
		return clamp(k, 0, size - 1);
	if (mode == 2)
		return min(max(k, int(mn)), int(mx));
	return (k & int(mn)) | int(mx);
}

// One 16-bit texel of the view, read from its 32-bit pixel and half, as the
// colour the GS expands it to.
int4 shuffle_texel16(int2 u, float2 within, float s)
{
	int bw16 = max(ChannelShuffle.x, 1), bw32 = max(ChannelShuffle.y, 1), first = ChannelShuffle.z;
	int q = (u.y >> 6) * bw16 + (u.x >> 6) + first;
	int2 x = int2((q % bw32) * 64 + ((u.y & 63) >> 3) * 8 + (u.x & 7), (q / bw32) * 32 + ((u.x & 63) >> 4) * 8 + (u.y & 7));
	float4 c = Texture.Load(int3(((int2)((((float2)(x)) + within) * s)), 0));
#if PS_RTA_SRC_CORRECTION != 0
	c.a = floor(c.a * 128.25 + 0.5) / 255.0;
#endif
	uint2 b = ((uint2)((((u.x >> 3) & 1) != 0 ? c.ba : c.rg) * 255.0 + 0.5));
	uint v = b.x | (b.y << 8);
	// With AEM a black texel without its alpha bit is transparent.
	float ta = (v & 0x8000u) != 0u ? TA.y : ((PS_AEM != 0 && (v & 0x7FFFu) == 0u) ? 0.0 : TA.x);
	int a = int(floor(ta * 255.0 + 0.5));
	return int4(int((v & 0x1Fu) << 3), int(((v >> 5) & 0x1Fu) << 3), int(((v >> 10) & 0x1Fu) << 3), a);
}

// Each half of the 32-bit pixel filtered from its 16-bit texel's four taps,
// each wrapped in the view, weighed by the GS's fraction bits rounding down.
void shuffle_filtered_halves(float2 uv, out int4 h0, out int4 h1)
{
	float s = ScaleFactor.y > 0.0 ? 1.0 / ScaleFactor.y : 1.0;
	// Filtered shuffle coordinates are drawn half a target pixel on.
	float off = ScaleFactor.z > 0.0 ? 0.5 / ScaleFactor.z : 0.5;
	float2 t = max(uv * ((float2)(texture_size())) / s - off, ((float2)(0.0)));
	int2 p = ((int2)(floor(t)));
	float2 within = (floor(frac(t) * s) + 0.5) / s;
	int bw16 = max(ChannelShuffle.x, 1), bw32 = max(ChannelShuffle.y, 1), first = ChannelShuffle.z;
	int k = ChannelShuffle.w;
	int wms = (k >> 1) & 3, wmt = (k >> 3) & 3;
	int2 w = int2(((k >> 5) & 15) - 8, ((k >> 9) & 15) - 8);
	int2 size = int2(1 << ((k >> 13) & 15), 1 << ((k >> 17) & 15));
	int2 step = w >> 4;
	w &= 15;
	int page = max((p.y >> 5) * bw32 + (p.x >> 6) - first, 0);
	bool from_frame = ((k >> 21) & 1) != 0;
	if (from_frame)
	{
		// From the target pixel: its halves are 16-bit frame pixels, each reading its texel
		// a whole-texel shift away (ScaleFactor.w is the frame's page in the target plus
		// 1024 times the target's width, ChannelShuffleOffset the shift).
		float ts = ScaleFactor.z > 0.0 ? ScaleFactor.z : 1.0;
		float2 f = frag_coord.xy / ts;
		p = ((int2)(floor(f)));
		within = (floor(frac(f) * ts) + 0.5) / s;
		int packed = int(ScaleFactor.w + 0.5);
		bw16 = max((k >> 22) & 63, 1);
		page = max((p.y >> 5) * max(packed >> 10, 1) + (p.x >> 6) - (packed & 1023), 0);
		step += ((int2)(ChannelShuffleOffset));
		// Neither half among the pixels the draw covers (STRange): the pixel stays as it is.
		int2 f0 = int2((page % bw16) * 64 + ((p.y & 31) >> 3) * 16 + (p.x & 7), (page / bw16) * 64 + (p.x & 63) / 8 * 8 + (p.y & 7));
		float2 lo = STRange.xy, hi = STRange.zw;
		bool in0 = all(greaterThanEqual(((float2)(f0)), lo)) && all(lessThan(((float2)(f0)), hi));
		bool in1 = all(greaterThanEqual(((float2)(f0 + int2(8, 0))), lo)) && all(lessThan(((float2)(f0 + int2(8, 0))), hi));
		if (!in0 && !in1)
			discard;
	}
	for (int h = 0; h < 2; h++)
	{
		int2 u = int2((page % bw16) * 64 + ((p.y & 31) >> 3) * 16 + h * 8 + (p.x & 7), (page / bw16) * 64 + (p.x & 63) / 8 * 8 + (p.y & 7)) + step;
		int x0 = shuffle_wrap16(u.x, wms, size.x, MinMax.x, MinMax.z), x1 = shuffle_wrap16(u.x + 1, wms, size.x, MinMax.x, MinMax.z);
		int y0 = shuffle_wrap16(u.y, wmt, size.y, MinMax.y, MinMax.w), y1 = shuffle_wrap16(u.y + 1, wmt, size.y, MinMax.y, MinMax.w);
		int4 c00 = shuffle_texel16(int2(x0, y0), within, s), c01 = shuffle_texel16(int2(x1, y0), within, s);
		int4 c10 = shuffle_texel16(int2(x0, y1), within, s), c11 = shuffle_texel16(int2(x1, y1), within, s);
		int4 top = c00 + (((c01 - c00) * w.x) >> 4);
		int4 bottom = c10 + (((c11 - c10) * w.x) >> 4);
		int4 c = top + (((bottom - top) * w.y) >> 4);
		if (h == 0)
			h0 = c;
		else
			h1 = c;
	}
}

// The texel a filtered shuffle reads, as shuffle_read gives it: halves moved
// as they are hold the filtered colours packed back to 16 bits.
float4 shuffle_filtered_read(float2 uv)
{
	int4 h0, h1;
	shuffle_filtered_halves(uv, h0, h1);
	if (((ChannelShuffle.w >> 21) & 1) != 0)
	{
		// The halves are the frame's own pixels, each with its own colour: moved halves stay in
		// place (shuffle_write keeps them), a 16-bit colour is the written half's.
#if PS_SHUFFLE_SAME != 0 || PS_SHUFFLE_ACROSS != 0
		uint4 a = ((uint4)(h0)), b = ((uint4)(h1));
		uint v0 = (a.r >> 3) | ((a.g >> 3) << 5) | ((a.b >> 3) << 10) | (a.a >= 128u ? 0x8000u : 0u);
		uint v1 = (b.r >> 3) | ((b.g >> 3) << 5) | ((b.b >> 3) << 10) | (b.a >= 128u ? 0x8000u : 0u);
		return float4(float(v0 & 0xFFu), float(v0 >> 8), float(v1 & 0xFFu), float(v1 >> 8));
#else
		if (((ChannelShuffle.w >> 28) & 1) != 0)
		{
			uint4 a = ((uint4)(h0)), b = ((uint4)(h1));
			uint v0 = (a.r >> 3) | ((a.g >> 3) << 5) | ((a.b >> 3) << 10) | (a.a >= 128u ? 0x8000u : 0u);
			uint v1 = (b.r >> 3) | ((b.g >> 3) << 5) | ((b.b >> 3) << 10) | (b.a >= 128u ? 0x8000u : 0u);
			return float4(float(v0 & 0xFFu), float(v0 >> 8), float(v1 & 0xFFu), float(v1 >> 8));
		}
		return ((float4)((PS_PROCESS_BA & SHUFFLE_WRITE) != 0 ? h1 : h0));
#endif
	}
#if PS_SHUFFLE_SAME != 0 || PS_SHUFFLE_ACROSS != 0 || PS_READ16_SRC != 0
	uint4 a = ((uint4)(h0)), b = ((uint4)(h1));
	uint v0 = (a.r >> 3) | ((a.g >> 3) << 5) | ((a.b >> 3) << 10) | (a.a >= 128u ? 0x8000u : 0u);
	uint v1 = (b.r >> 3) | ((b.g >> 3) << 5) | ((b.b >> 3) << 10) | (b.a >= 128u ? 0x8000u : 0u);
	return float4(float(v0 & 0xFFu), float(v0 >> 8), float(v1 & 0xFFu), float(v1 >> 8));
#else
	return ((float4)((PS_PROCESS_BA & SHUFFLE_READ) != 0 ? h1 : h0));
#endif
}
#endif

// The 16-bit result into the 32-bit target: the colour mask picks the half.
float4 shuffle_write(float4 c)
{
	uint4 s = ((uint4)(clamp(c, 0.0, 255.0)));
#if PS_SHUFFLE_SAME != 0 || PS_SHUFFLE_ACROSS != 0
#if PS_LTF != 0
	// Filtered from the frame's pixels: each half already holds its own.
	if (((ChannelShuffle.w >> 21) & 1) != 0)
		return ((float4)(s));
#endif
	// The half read: the one marked so, or else the one not written.
	const bool read_ba = (PS_PROCESS_BA & SHUFFLE_READ) != 0 ||
		((PS_PROCESS_RG & SHUFFLE_READ) == 0 && (PS_PROCESS_RG & SHUFFLE_WRITE) != 0);
	uint2 h = read_ba ? s.ba : s.rg;
#if PS_SHUFFLE_ACROSS != 0
	// Both halves read and written: they trade places.
	if (PS_PROCESS_BA == SHUFFLE_READWRITE && PS_PROCESS_RG == SHUFFLE_READWRITE)
		return ((float4)(s.barg));
#endif
#else
#if PS_LTF != 0
	// Both halves filtered from their own frame pixels come as their bytes.
	if (((ChannelShuffle.w >> 21) & 0x81) == 0x81)
		return ((float4)(s));
#endif
	uint v = (s.r >> 3) | ((s.g >> 3) << 5) | ((s.b >> 3) << 10) | (s.a >= 128u ? 0x8000u : 0u);
	uint2 h = uint2(v & 0xFFu, v >> 8);
#endif
#if PS_WRITE_RG != 0
	return float4(((float2)(h)), 0.0, 0.0);
#else
	return float4(((float2)(h)), ((float2)(h)));
#endif
}
#endif

bool alpha_test(float a)
{
	float a255 = floor(a * 255.0 + 0.5);
#if PS_ATST == ATST_LEQUAL
	return a255 <= AREF;
#elif PS_ATST == ATST_GEQUAL
	return a255 >= AREF;
#elif PS_ATST == ATST_EQUAL
	return a255 == AREF;
#elif PS_ATST == ATST_NOTEQUAL
	return a255 != AREF;
#else
	return true;
#endif
}

void ps_body()
{
#if PS_DATE == 3
	// Primitive tracking: only the first primitive to pass draws this pixel.
	float stored = PrimMinTexture.Load(int3(((int2)(frag_coord.xy)), 0)).r;
	if (float(primitive_id) > stored)
		discard;
#endif
	// The GS combines 8-bit values: vertex colour times texel over 128.
#if PS_IIP != 0
	// Gouraud colour steps in whole units, dropping its fraction.
	float4 c = floor(vsIn_c + 1.0 / 256.0);
#else
	float4 c = vsIn_c;
#endif
#if PS_TFX != 4
#if PS_SHUFFLE != 0 && (PS_WMS == 2 || PS_WMT == 2 || PS_WMS == 3 || PS_WMT == 3)
	float4 t = floor(shuffle_clamped_texel(texture_coords()) * 255.0 + 0.5);
#elif PS_SHUFFLE != 0 && PS_LTF != 0
#define SHUFFLE_FILTERED 1
	float4 t = shuffle_filtered_read(texture_coords());
#else
	float4 t = floor(fetch_texture(texture_coords()) * 255.0 + 0.5);
#endif
#if PS_DEPTH_FMT == 3
	// A colour texture holding depth: its four bytes are the Z written.
	float tex_z = dot(t, float4(1.0, 256.0, 65536.0, 16777216.0)) * exp2(-32.0);
#endif
#if PS_SHUFFLE != 0 && !defined(SHUFFLE_FILTERED)
	t = shuffle_read(t);
#endif
#if PS_TFX == 0
	c = float4(floor(c.rgb * t.rgb / 128.0), PS_TCC != 0 ? floor(c.a * t.a / 128.0) : c.a);
#elif PS_TFX == 1 && PS_SHUFFLE != 0 && (PS_SHUFFLE_SAME != 0 || PS_SHUFFLE_ACROSS != 0)
	// Halves moved as they are: the alpha byte is half of a 16-bit pixel.
	c = t;
#elif PS_TFX == 1
	c = float4(t.rgb, PS_TCC != 0 ? t.a : c.a);
#elif PS_TFX == 2
	c = float4(floor(c.rgb * t.rgb / 128.0) + c.a, PS_TCC != 0 ? t.a + c.a : c.a);
#else
	c = float4(floor(c.rgb * t.rgb / 128.0) + c.a, PS_TCC != 0 ? t.a : c.a);
#endif
#endif
#if PS_AA1 != 0
	// The coverage stands for alpha, 0x80 being a covered pixel; with ABE the
	// GS blends by it but writes the source's own alpha.
	float coverage = clamp(PS_AA1 == AA1_LINE ? (1.0 - abs(vsIn_cov)) * LineCovScale : vsIn_cov, 0.0, 1.0);
	float aa1_source_a = clamp(c.a, 0.0, 255.0);
	c.a = floor(coverage * 128.0 + 0.5);
#endif
#if PS_FIXED_ONE_A != 0
	// Antialiasing without coverage: every pixel is covered, alpha 0x80.
	c.a = 128.0;
#endif
	c = clamp(c, 0.0, 255.0) / 255.0;

	// Fail modes other than these keep nothing and are left to the renderer's passes.
	bool atst_pass = alpha_test(c.a);
#if PS_ATST != ATST_NONE && PS_AFAIL == AFAIL_KEEP
	if (!atst_pass)
		discard;
#endif
#if AFAIL_KEEPS_Z || PS_ZCLAMP != 0 || PS_ZFLOOR != 0 || SHADER_ZTST || AA1_KEEPS_Z || TEX_DEPTH
#if TEX_DEPTH
	float z = tex_z;
#else
	float z = frag_coord.z;
#endif
#if PS_ZFLOOR != 0
	// The GS interpolates Z as an integer.
	z = floor(z * exp2(32.0)) * exp2(-32.0);
#endif
#if PS_ZCLAMP != 0
	// The depth format's largest value.
	z = min(z, MaxDepthPS);
#endif
#if SHADER_ZTST
	float stored_z = sample_from_depth();
	if (PS_ZTST == 2 ? z < stored_z : z <= stored_z)
		discard;
#endif
#if AA1_KEEPS_Z
	// Only covered pixels write their depth.
	bool z_pass = coverage >= 1.0;
#else
	const bool z_pass = true;
#endif
#if AFAIL_KEEPS_Z || AA1_KEEPS_Z
	frag_depth = (atst_pass && z_pass) ? z : sample_from_depth();
#else
	frag_depth = z;
#endif
#endif

#if PS_FOG != 0
	// FOGCOL + (C - FOGCOL) * F / 256 rounding down, F stepping in 128ths
	// between the vertices.
	float fog_f = floor(vsIn_t.w * (255.0 * 128.0));
	c.rgb = (FogColor + floor((floor(c.rgb * 255.0 + 0.5) - FogColor) * fog_f / 32768.0)) / 255.0;
#endif

	// From here on the colour is in the GS's 0..255 steps.
	c = floor(c * 255.0 + 0.5);
	float blend_alpha = c.a;
#if PS_AA1 != 0 && PS_ABE != 0
	c.a = aa1_source_a;
#endif
	// The blend's C as a 0..255 step, 128 being one.
#if PS_BLEND_C == 2
	float blend_c = Af * 128.0;
#else
	float blend_c = blend_alpha;
#endif
	float second_source = blend_alpha / 128.0;
#if NEEDS_RT
	float4 rt = floor(sample_from_rt() * 255.0 + 0.5);
#if PS_COLCLIP_HW != 0
	// The colour-clip target holds sums past 255 in 16 bits.
	rt.rgb = floor(sample_from_rt().rgb * 65535.0 + 0.5);
#endif
#if PS_RTA_CORRECTION != 0
	// The target holds its alpha corrected (128 stored as 255): undo what the
	// write below does, so Ad, the alpha bit and masked bits are the GS's.
	rt.a = floor(sample_from_rt().a * 128.25 + 0.5);
#endif
#endif
#if PS_DATE == 5 || PS_DATE == 6
	// Destination alpha test against the target's alpha bit.
	bool rt_alpha_set = rt.a >= 128.0;
	if ((PS_DATE == 5) == rt_alpha_set)
		discard;
#endif
#if PS_SCANMSK == 2 || PS_SCANMSK == 3 || PS_DITHER != 0
	// The GS pixel this one is part of: rows and the dither pattern are native.
	int2 gs_pixel = ((int2)(floor(frag_coord.xy / max(ScaleFactor.z, 1.0))));
#endif
#if PS_SCANMSK == 2 || PS_SCANMSK == 3
	if ((gs_pixel.y & 1) == PS_SCANMSK - 2)
		discard;
#endif
// A blend the shader finishes is dithered as the GS does, after the sum;
// one the blend unit finishes can only take the step on the source.
#define DITHER_AFTER_BLEND (SW_BLEND != 0 && PS_BLEND_MIX == 0 && PS_BLEND_HW == 0)
#if PS_DITHER != 0 && !DITHER_AFTER_BLEND
	c.rgb += DitherMatrix[gs_pixel.y & 3][gs_pixel.x & 3];
#endif
#if PS_PABE != 0
	// Per-pixel alpha blending: a source alpha below 0x80 is written unblended.
	bool pabe_blend = c.a >= 128.0;
	if (!pabe_blend)
		second_source = 0.0;
#else
	const bool pabe_blend = true;
#endif
#if SW_BLEND
	if (pabe_blend)
	{
		float3 Cs = c.rgb;
#if NEEDS_RT
		float3 Cd = rt.rgb;
		float Ad = rt.a;
#else
		float3 Cd = ((float3)(0.0));
		float Ad = 0.0;
#endif
		float3 A = PS_BLEND_A == 0 ? Cs : PS_BLEND_A == 1 ? Cd : ((float3)(0.0));
		float3 B = PS_BLEND_B == 0 ? Cs : PS_BLEND_B == 1 ? Cd : ((float3)(0.0));
		float3 D = PS_BLEND_D == 0 ? Cs : PS_BLEND_D == 1 ? Cd : ((float3)(0.0));
#if PS_DST_FMT == 1
		// A 24-bit frame reads as alpha one.
		Ad = 128.0;
#endif
		float C = PS_BLEND_C == 0 ? blend_alpha : PS_BLEND_C == 1 ? Ad : Af * 128.0;
#if PS_BLEND_MIX != 0 && PS_BLEND_HW == 2
		// A equals D: the hardware adds D whole, so C above one is dropped here.
		C = min(C, 128.0);
#endif
#if PS_ROUND_INV != 0
		// The hardware subtracts this part: rounding it up floors the result.
		c.rgb = ceil((A - B) * C / 128.0) + D;
#else
		c.rgb = floor((A - B) * C / 128.0) + D;
#endif
	}
#endif
#if PS_DITHER != 0 && DITHER_AFTER_BLEND
	c.rgb += DitherMatrix[gs_pixel.y & 3][gs_pixel.x & 3];
#endif
#if PS_BLEND_MIX == 0 && PS_BLEND_HW == 1
	// Cd * (1 + C): the hardware takes Cd through the source factor.
	c.rgb = ((float3)(255.0));
#elif PS_BLEND_MIX == 0 && PS_BLEND_HW == 2
	// Cd * C with C past one: the part over one comes through the source.
	c.rgb = ((float3)(clamp(blend_c - 128.0, 0.0, 128.0) * (255.0 / 128.0)));
	second_source = blend_c / 128.0;
#elif PS_BLEND_MIX == 0 && PS_BLEND_HW == 3
	// The hardware's Ad is a 255th, the GS's a 128th.
	c.rgb = c.rgb * (255.0 / 128.0);
#elif PS_BLEND_MIX == 0 && PS_BLEND_HW == 4
	// Half of Cd * (1 + C) for a second pass that doubles: one half through
	// the source factor, C / 2 through the second source.
	c.rgb = ((float3)(127.5));
	second_source = blend_c / 256.0;
#elif PS_BLEND_MIX == 0 && PS_BLEND_HW == 5
	// Half of Cs * C + Cd * (1 - C) with C above one, the hardware subtracting
	// Cd * (C - 1) / 2; a second pass doubles.
	c.rgb = c.rgb * (blend_c / 256.0);
	second_source = max(blend_c - 128.0, 0.0) / 256.0;
#elif PS_BLEND_MIX == 0 && PS_BLEND_HW == 6
	// Half of Cd * C + Cs * (1 - C) with C above one, the hardware subtracting
	// this from Cd * C / 2; a second pass doubles.
	c.rgb = c.rgb * (max(blend_c - 128.0, 0.0) / 256.0);
	second_source = blend_c / 256.0;
#elif PS_BLEND_MIX != 0 && PS_BLEND_HW == 1
	// C above one: the hardware subtracts Cd * (C - 1).
	second_source = max(blend_c - 128.0, 0.0) / 128.0;
#elif PS_BLEND_MIX != 0 && PS_BLEND_HW == 3
	// The hardware takes Cd * C through the second source, C being FIX too.
	second_source = min(blend_c, 128.0) / 128.0;
#endif
	// Blend factors written as colour are read as factors, not as the target's steps.
#define FACTOR_COLOUR (PS_BLEND_MIX == 0 && (PS_BLEND_HW == 1 || PS_BLEND_HW == 2 || PS_BLEND_HW == 4))
#if PS_COLCLIP_HW != 0
	// The resolve pass wraps.
	c.rgb = clamp(c.rgb, 0.0, 65535.0);
#elif PS_COLCLIP != 0
	// Colour clamp off: the sums wrap.
	c.rgb = gs_mod(c.rgb, 256.0);
#else
	c.rgb = clamp(c.rgb, 0.0, 255.0);
#endif
#if PS_FBA != 0
	c.a = float(uint(c.a) | 0x80u);
#endif
#if PS_DST_FMT == 2
	// A 16-bit frame keeps five bits a channel and the alpha's top bit.
	c = float4(floor(clamp(c.rgb, 0.0, 255.0) / 8.0) * 8.0, c.a >= 128.0 ? 128.0 : 0.0);
#endif
#if PS_DATE == 1 || PS_DATE == 2
	// Only a primitive whose write makes the pixel fail the test ends it for
	// the primitives after it; one that writes passing alpha, or keeps the
	// target's, leaves it to them.
#if PS_ATST != ATST_NONE && PS_AFAIL >= 2
	if (!atst_pass)
		discard;
#endif
	if ((c.a >= 128.0) == (PS_DATE == 2))
		discard;
#endif
#if PS_SHUFFLE != 0
	c = shuffle_write(c);
#endif
#if PS_FBMASK != 0
	// Masked bits keep the target's.
	uint4 ci = ((uint4)(clamp(c, 0.0, 255.0)));
	c = ((float4)((ci & ~((uint4)(FbMask))) | (((uint4)(rt)) & ((uint4)(FbMask)))));
#endif
#if PS_COLCLIP_HW != 0 && !FACTOR_COLOUR
	c = float4(c.rgb / 65535.0, clamp(c.a, 0.0, 255.0) / 255.0);
#else
	c = clamp(c, 0.0, 255.0) / 255.0;
#endif
#if PS_RTA_CORRECTION != 0
	c.a = c.a * (255.0 / 128.25);
#endif
#if AFAIL_KEEPS_RT
	if (!atst_pass)
	{
		// ZB_ONLY keeps the whole colour, the RGB_ONLY modes the alpha.
		float4 kept = sample_from_rt();
		if (PS_AFAIL == 2)
			c = kept;
		else
			c.a = kept.a;
	}
#endif

#if PS_DATE == 1 || PS_DATE == 2
	o_primid = float(primitive_id);
#else
#if PS_NO_COLOR == 0
	o_col0 = c;
#if PS_NO_COLOR1 == 0
#if PS_AFAIL == 4
	// RGB_ONLY through the blend: the second output's alpha keeps the
	// target's alpha where the test fails and lets the source's through where
	// it passes; its colour stays what the colour blend reads.
	o_col1 = float4(((float3)(second_source)), atst_pass ? 1.0 : 0.0);
#else
	o_col1 = ((float4)(second_source));
#endif
#endif
#endif
#endif
}

PS_OUTPUT ps_main(PS_INPUT input
#if PS_DATE == 1 || PS_DATE == 2 || PS_DATE == 3
	, uint primid : SV_PrimitiveID
#endif
	)
{
	vsIn_t = input.t;
	{
		float s = max(ScaleFactor.z, 1.0);
		float2 d = (input.p.xy - 0.5) - floor(input.p.xy / s) * s;
		st_in = input.t - (ddx(input.t) * d.x + ddy(input.t) * d.y) * NativeSample;
	}
	vsIn_c = input.c;
	vsIn_cov = input.cov;
	frag_coord = input.p;
#if PS_DATE == 1 || PS_DATE == 2 || PS_DATE == 3
	primitive_id = primid;
#else
	primitive_id = 0;
#endif
	o_primid = 0.0;
	o_col0 = float4(0.0, 0.0, 0.0, 0.0);
	o_col1 = float4(0.0, 0.0, 0.0, 0.0);
	frag_depth = input.p.z;
	ps_body();
	PS_OUTPUT output;
#if PS_DATE == 1 || PS_DATE == 2
	output.primid = o_primid;
#elif PS_NO_COLOR == 0
	output.c0 = o_col0;
#if PS_NO_COLOR1 == 0
	output.c1 = o_col1;
#endif
#endif
#if WRITES_DEPTH
	output.depth = frag_depth;
#endif
	return output;
}
#endif
