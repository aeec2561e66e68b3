// Hardware draws: the GS vertex and pixel pipeline, specialised by the
// VS_* and PS_* switches of the draw's selectors.

#ifndef VS_TME
#define VS_TME 1
#define VS_FST 0
#define VS_IIP 1
#define VS_POINT_SIZE 0
#define VS_EXPAND 0
#define VS_PROVOKING_VERTEX_LAST 0
#endif

// Expansion modes of the vertex shader.
#define EXPAND_NONE 0
#define EXPAND_POINT 1
#define EXPAND_LINE 2
#define EXPAND_SPRITE 3
#define EXPAND_LINE_AA1 4
#define EXPAND_TRIANGLE_AA1 5

#ifdef VERTEX_SHADER
layout(std140, set = 0, binding = 0) uniform cb_vs
{
	vec2 VertexScale;
	vec2 VertexOffset;
	vec2 TextureScale;
	vec2 TextureOffset;
	vec2 PointSize;
	uint MaxDepth;
	float LineAA1Width;
};

layout(location = 0) out vec4 vsOut_t;
#if VS_IIP != 0
layout(location = 1) out vec4 vsOut_c;
#else
layout(location = 1) flat out vec4 vsOut_c;
#endif
// Antialiased primitives: 1 inside, falling to 0 at the fringe's outer edge
// (lines: the signed distance from the centre in widths).
layout(location = 2) noperspective out float vsOut_cov;

struct VertexData
{
	vec2 st;
	vec4 c;
	float q;
	uvec2 p;
	uint z;
	uvec2 uv;
	float f;
};

void emit(VertexData v, vec2 offset, float cov)
{
	vsOut_cov = cov;
	vec2 pos = vec2(v.p) * VertexScale - VertexOffset + offset;
	// The GS frame has its top at +1; Vulkan's clip space has it at -1.
	gl_Position = vec4(pos.x, -pos.y, float(min(v.z, MaxDepth)) * exp2(-32.0), 1.0);
#if VS_TME != 0 && VS_FST != 0
	// The GS samples a pixel at its corner, so a sprite drawn texel for pixel
	// reads every texel on its boundary; 1/1024 of a texel keeps the float
	// rounding of a large drawing offset from reading the texel before.
	vsOut_t = vec4((vec2(v.uv) + TextureOffset + 1.0 / 64.0) * TextureScale, 1.0, v.f);
#else
	vsOut_t = vec4(v.st + TextureOffset, v.q, v.f);
#endif
	vsOut_c = v.c;
#if VS_POINT_SIZE != 0
	gl_PointSize = PointSize.x;
#endif
}

#if VS_EXPAND == EXPAND_NONE
layout(location = 0) in vec2 a_st;
layout(location = 1) in uvec4 a_c;
layout(location = 2) in float a_q;
layout(location = 3) in uvec2 a_p;
layout(location = 4) in uint a_z;
layout(location = 5) in uvec2 a_uv;
layout(location = 6) in vec4 a_f;

void main()
{
	VertexData v = VertexData(a_st, vec4(a_c), a_q, a_p, a_z, a_uv, a_f.x); // the GS keeps F in the low byte
	emit(v, vec2(0.0), 1.0);
}
#else
struct RawVertex
{
	vec2 st;
	uint rgba;
	float q;
	uint xy;
	uint z;
	uint uv;
	uint fog;
};

layout(std430, set = 0, binding = 2) readonly buffer VertexBuffer
{
	RawVertex vertex_buffer[];
};

#if VS_EXPAND == EXPAND_TRIANGLE_AA1
// The draw's 16-bit indices, two to a word.
layout(std430, set = 0, binding = 3) readonly buffer IndexBuffer
{
	uint index_buffer[];
};

uint load_index(uint i)
{
	return (index_buffer[i >> 1] >> ((i & 1u) * 16u)) & 0xFFFFu;
}
#endif

layout(push_constant) uniform cb_expand
{
	uint BaseVertex;
	uint BaseIndex;
};

VertexData load_vertex(uint index)
{
	RawVertex r = vertex_buffer[BaseVertex + index];
	VertexData v;
	v.st = r.st;
	v.c = vec4(uvec4(r.rgba & 0xFFu, (r.rgba >> 8) & 0xFFu, (r.rgba >> 16) & 0xFFu, r.rgba >> 24));
	v.q = r.q;
	v.p = uvec2(r.xy & 0xFFFFu, r.xy >> 16);
	v.z = r.z;
	v.uv = uvec2(r.uv & 0xFFFFu, r.uv >> 16);
	v.f = float(r.fog & 0xFFu) / 255.0;
	return v;
}

// The way the fringe of the edge a -> b (in pixels) grows, for a triangle
// wound by sign: the GS takes an edge pixel's coverage along the edge's minor
// axis, so one pixel outwards across x for a steep edge, across y for a flat one.
vec2 edge_normal(vec2 a, vec2 b, float winding)
{
	vec2 d = b - a;
	vec2 n = vec2(d.y, -d.x) * winding;
	return abs(n.x) >= abs(n.y) ? vec2(n.x < 0.0 ? -1.0 : 1.0, 0.0) : vec2(0.0, n.y < 0.0 ? -1.0 : 1.0);
}

void main()
{
	uint vid = uint(gl_VertexIndex);
	uint corner = vid & 3u;
	vec2 side = vec2(float(corner & 1u), float((corner >> 1) & 1u));
#if VS_EXPAND == EXPAND_POINT
	VertexData v = load_vertex(vid >> 2);
	emit(v, (side * 2.0 - 1.0) * PointSize, 1.0);
#elif VS_EXPAND == EXPAND_SPRITE
	// A sprite is two corners: each output corner takes x and y from one of them.
	VertexData v0 = load_vertex((vid >> 2) * 2u);
	VertexData v1 = load_vertex((vid >> 2) * 2u + 1u);
	VertexData v = v1;
	v.p = uvec2((corner & 1u) != 0u ? v1.p.x : v0.p.x, (corner & 2u) != 0u ? v1.p.y : v0.p.y);
	v.st = vec2((corner & 1u) != 0u ? v1.st.x : v0.st.x, (corner & 2u) != 0u ? v1.st.y : v0.st.y);
	v.uv = uvec2((corner & 1u) != 0u ? v1.uv.x : v0.uv.x, (corner & 2u) != 0u ? v1.uv.y : v0.uv.y);
	emit(v, vec2(0.0), 1.0);
#elif VS_EXPAND == EXPAND_LINE || VS_EXPAND == EXPAND_LINE_AA1
	// The index is 4 x vertex + corner; corners 0 and 1 belong to the line's
	// first vertex, whose partner follows it, 2 and 3 to its second.
	uint self = vid >> 2;
	bool second = (corner & 2u) != 0u;
	VertexData v = load_vertex(self);
	VertexData other = load_vertex(second ? self - 1u : self + 1u);
	vec2 a = vec2(second ? other.p : v.p), b = vec2(second ? v.p : other.p);
	vec2 d = (b - a) * VertexScale;
	vec2 n = normalize(vec2(-d.y, d.x) + vec2(1e-9, 0.0));
	float s = (corner & 1u) != 0u ? 1.0 : -1.0;
#if VS_EXPAND == EXPAND_LINE_AA1
	// PointSize is half a pixel: the GS spreads an antialiased line over a
	// pixel on each side of it along its minor axis. The distance runs from
	// -1 to 1 across it.
	vec2 minor = abs(b.x - a.x) >= abs(b.y - a.y) ? vec2(0.0, 1.0) : vec2(1.0, 0.0);
	emit(v, minor * (2.0 * PointSize) * LineAA1Width * s, s);
#else
	emit(v, n * PointSize * s, 1.0);
#endif
#else
	// Triangle with a one-pixel fringe (PointSize is half a pixel): 13
	// triangles a primitive, the primitive itself, two for each edge and two
	// for each corner.
	uint prim = vid / 39u, k = vid % 39u, tri = k / 3u, point = k % 3u;
	VertexData t[3];
	for (uint i = 0u; i < 3u; i++)
		t[i] = load_vertex(load_index(BaseIndex + prim * 3u + i));
	vec2 px[3];
	for (uint i = 0u; i < 3u; i++)
		px[i] = vec2(t[i].p) * VertexScale / PointSize;
	vec2 e1 = px[1] - px[0], e2 = px[2] - px[0];
	float winding = (e1.x * e2.y - e1.y * e2.x) >= 0.0 ? 1.0 : -1.0;
	if (tri == 0u)
	{
		emit(t[point], vec2(0.0), 1.0);
		return;
	}
	if (tri <= 6u)
	{
		// Edge quad: the edge's two vertices and their copies pushed outwards.
		uint e = (tri - 1u) >> 1;
		uint ia = e, ib = (e + 1u) % 3u;
		vec2 n = edge_normal(px[ia], px[ib], winding);
		const uint quad[6] = uint[6](0u, 1u, 2u, 1u, 3u, 2u);
		uint q = quad[((tri - 1u) & 1u) * 3u + point];
		bool outer = q >= 2u;
		emit(t[(q & 1u) != 0u ? ib : ia], outer ? n * (2.0 * PointSize) : vec2(0.0), outer ? 0.0 : 1.0);
		return;
	}
	// Corner: the vertex, the two edge normals' tips and their mean between them.
	uint c = (tri - 7u) >> 1;
	uint prev = (c + 2u) % 3u, next = (c + 1u) % 3u;
	vec2 n_in = edge_normal(px[prev], px[c], winding), n_out = edge_normal(px[c], px[next], winding);
	vec2 n_mid = normalize(n_in + n_out + vec2(1e-9, 0.0));
	vec2 tips[3] = vec2[3](n_in, n_mid, n_out);
	uint half_index = (tri - 7u) & 1u;
	if (point == 0u)
		emit(t[c], vec2(0.0), 1.0);
	else
		emit(t[c], tips[half_index + point - 1u] * (2.0 * PointSize), 0.0);
#endif
}
#endif
#endif

#ifdef FRAGMENT_SHADER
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

// Switches read in code, not only by the preprocessor.
#ifndef PS_PAL_FMT
#define PS_PAL_FMT 0
#endif
#ifndef PS_PROCESS_BA
#define PS_PROCESS_BA 0
#endif
#ifndef PS_ABE
#define PS_ABE 0
#endif
#ifndef PS_PROCESS_RG
#define PS_PROCESS_RG 0
#endif
#ifndef PS_AEM
#define PS_AEM 0
#endif
#ifndef PS_AA1
#define PS_AA1 0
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

layout(std140, set = 0, binding = 1) uniform cb_ps
{
	vec3 FogColor;
	float AREF;
	vec4 WH;
	vec2 TA;
	float MaxDepthPS;
	float Af;
	ivec4 FbMask;
	vec4 HalfTexel;
	vec4 MinMax;
	vec4 LODParams;
	vec4 STRange;
	ivec4 ChannelShuffle;
	vec2 ChannelShuffleOffset;
	vec2 TCOffsetHack;
	vec2 STScale;
	float MipLinear;
	float NativeSample;
	mat4 DitherMatrix;
	vec4 ScaleFactor;
	float LineCovScale;
};

layout(location = 0) in vec4 vsIn_t;
#if PS_IIP != 0
layout(location = 1) in vec4 vsIn_c;
#else
layout(location = 1) flat in vec4 vsIn_c;
#endif
// Declared always, as the vertex stage always writes it.
layout(location = 2) noperspective in float vsIn_cov;

// The texture coordinates and Q as sampled: with NativeSample set, those of
// the upscaled pixel where this pixel's GS pixel samples, so every upscaled
// pixel of a GS pixel reads the texel the GS pixel reads.
vec4 st_in;

layout(set = 1, binding = 0) uniform sampler2D Texture;
layout(set = 1, binding = 1) uniform texture2D Palette;
#if PS_DATE == 3
layout(set = 1, binding = 3) uniform texture2D PrimMinTexture;
#endif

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

// The target read while bound: an input attachment with texture barriers,
// else a sampled image (the target itself in a feedback loop, or its copy).
#if NEEDS_RT
#if !defined(DISABLE_TEXTURE_BARRIER) && !defined(HAS_FEEDBACK_LOOP_LAYOUT)
layout(input_attachment_index = 0, set = 1, binding = 2) uniform subpassInput RtSampler;
#define sample_from_rt() subpassLoad(RtSampler)
#else
layout(set = 1, binding = 2) uniform texture2D RtSampler;
#define sample_from_rt() texelFetch(RtSampler, ivec2(gl_FragCoord.xy), 0)
#endif
#endif

// The bound depth, read to keep it where the alpha test fails or to test against.
#if AFAIL_KEEPS_Z || SHADER_ZTST || AA1_KEEPS_Z
#if !defined(DISABLE_TEXTURE_BARRIER) && !defined(HAS_FEEDBACK_LOOP_LAYOUT)
layout(input_attachment_index = 1, set = 1, binding = 4) uniform subpassInput DepthSampler;
#define sample_from_depth() subpassLoad(DepthSampler).r
#else
layout(set = 1, binding = 4) uniform texture2D DepthSampler;
#define sample_from_depth() texelFetch(DepthSampler, ivec2(gl_FragCoord.xy), 0).r
#endif
#endif

#if PS_DATE == 1 || PS_DATE == 2
layout(location = 0) out float o_primid;
#elif PS_NO_COLOR == 0
layout(location = 0, index = 0) out vec4 o_col0;
#if PS_NO_COLOR1 == 0
// The second source of the blend: the source alpha as a factor, 0x80 being one.
layout(location = 0, index = 1) out vec4 o_col1;
#endif
#endif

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
vec2 texture_texels() { return vec2(textureSize(Texture, 0)) / texture_scale(); }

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
vec2 region_clamp_bounds(float mn, float mx, float gs_size)
{
#if PS_DEPTH_FMT != 0
	return vec2(mn, mx);
#else
	return floor(vec2(mn, mx) * gs_size);
#endif
}

// One GS texel coordinate wrapped by the GS mode, keeping its place inside
// the texel; e is half a texture texel.
float region_wrap(float t, int mode, float gs_size, float lo, float hi, bool own, float mn, float mx, float e)
{
	if (own && mode == 0)
		return lo + mod(t - lo, hi - lo);
	if (own && mode == 1)
		return clamp(t, lo + e, hi - e);
	if (mode == 0)
		return mod(t, gs_size);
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
vec2 region_uv(vec2 t)
{
	vec2 texels = texture_texels();
	float e = 0.5 / texture_scale();
	float lx, hx, bx, ly, hy, by;
	region_axis(STRange.x, STRange.z, texels.x, WH.x, PS_REGION_RECT != 0, PS_ADJS != 0, lx, hx, bx);
	region_axis(STRange.y, STRange.w, texels.y, WH.y, PS_REGION_RECT != 0, PS_ADJT != 0, ly, hy, by);
	float x = region_wrap(t.x, PS_WMS, WH.x, lx, hx, PS_REGION_RECT != 0, MinMax.x, MinMax.z, e);
	float y = region_wrap(t.y, PS_WMT, WH.y, ly, hy, PS_REGION_RECT != 0, MinMax.y, MinMax.w, e);
	return (vec2(x, y) + vec2(bx, by)) / texels;
}
#endif

// Fractions of the source texture; for a source that is a part of its
// texture, GS texel coordinates, placed in the texture when sampled.
vec2 texture_coords()
{
#if PS_REGION_SAMPLING != 0
#if PS_FST != 0
	vec2 uv = st_in.xy * WH.xy;
#else
	vec2 uv = st_in.xy / max(st_in.z, 1e-6) * WH.xy;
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
	vec2 uv = st_in.xy * WH.zw;
#else
	vec2 uv = st_in.xy / max(st_in.z, 1e-6) * STScale;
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
	uint qb = floatBitsToUint(q);
	float m = uintBitsToFloat((qb & 0x007FFFFFu) | 0x3F800000u);
	float e = float(int((qb << 1) >> 24) - 127);
	return ((0.204446 * m - 1.0491306) * m + 2.2833028) * (m - 1.0) + e;
}

vec4 sample_texture(vec2 uv)
{
#if PS_MANUAL_LOD != 0
#if PS_ANISOTROPIC_FILTERING != 0
	// The GS's own level, K + log2(1/Q) << L, within the draw's range.
	float lod = clamp(LODParams.x + log2(1.0 / max(abs(st_in.z), 1e-20)) * LODParams.y, LODParams.z, LODParams.w);
	// Anisotropic by hand, so that every tap stays on the GS's level: taps
	// spread along the footprint's long axis, as many as it is longer.
	vec2 dx = dFdx(uv), dy = dFdy(uv);
	vec2 size = vec2(textureSize(Texture, 0));
	float lx = length(dx * size), ly = length(dy * size);
	vec2 axis = lx > ly ? dx : dy;
	int taps = int(clamp(ceil(max(lx, ly) / max(min(lx, ly), 1e-20)), 1.0, 16.0));
	vec4 sum = vec4(0.0);
	for (int i = 0; i < taps; i++)
		sum += textureLod(Texture, uv + axis * ((float(i) + 0.5) / float(taps) - 0.5), lod);
	return sum / float(taps);
#else
	// Point taps on the GS's level, K + log2(1/Q) << L: the nearest level,
	// or the two about it mixed by the level's fraction.
	float lod = clamp(LODParams.x - gs_log2(st_in.z) * LODParams.y, LODParams.z, LODParams.w);
	if (MipLinear == 0.0)
		return textureLod(Texture, uv, floor(lod + 0.5));
	float level = floor(lod);
	vec4 a = floor(textureLod(Texture, uv, level) * 255.0 + 0.5);
	if (lod <= level)
		return a / 255.0;
	vec4 b = floor(textureLod(Texture, uv, min(level + 1.0, LODParams.w)) * 255.0 + 0.5);
	return (a + floor((b - a) * (lod - level))) / 255.0;
#endif
#else
	return texture(Texture, uv);
#endif
}

// A depth texture read as colour: the integer Z's bytes, or its low 16 bits as RGB5A1.
vec4 depth_as_colour(float d)
{
	uint z = uint(min(d * exp2(32.0), 4294967040.0));
#if PS_DEPTH_FMT == 2
	uvec4 c = uvec4((z & 0x1Fu) << 3, ((z >> 5) & 0x1Fu) << 3, ((z >> 10) & 0x1Fu) << 3, (z & 0x8000u) != 0u ? 0x80u : 0u);
#else
	uvec4 c = uvec4(z & 0xFFu, (z >> 8) & 0xFFu, (z >> 16) & 0xFFu, z >> 24);
#endif
	return vec4(c) / 255.0;
}

// Region clamp and region repeat of the GS wrap modes; the sampler does the
// plain repeat and clamp.
vec2 wrap_region(vec2 uv)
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
	vec2 size = vec2(textureSize(Texture, 0)) / s;
	vec2 t = max(uv * size, vec2(0.0));
	uvec2 wrapped = (uvec2(floor(t)) & uvec2(MinMax.xy)) | uvec2(MinMax.zw);
	vec2 within = (floor(fract(t) * s) + 0.5) / s;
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
vec4 texa16(vec4 t)
{
	bool bit = t.a > 0.25;
	float a = bit ? TA.y : ((PS_AEM != 0 && all(equal(t.rgb, vec3(0.0)))) ? 0.0 : TA.x);
	return vec4(t.rgb, a);
}
#endif

// Filtered indexed texels go through the palette one tap at a time: the GS
// mixes colours, never indices.
#define PAL_IN_TAP (PS_PAL_FMT != 0 && PS_TEX_IS_FB == 0 && PS_CHANNEL_FETCH == 0 && PS_DEPTH_FMT == 0 && \
	PS_DEPTH_PALETTE_LOW == 0 && PS_DEPTH_PALETTE_HIGH == 0)

vec4 palette_entry(uint index)
{
	return texelFetch(Palette, ivec2(int(PS_PAL_FMT == 2 ? (index & 15u) : index), 0), 0);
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
		// A remainder of a negative operand is undefined in GLSL: floor division.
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
		vec2 b = region_clamp_bounds(mn, mx, gs_size);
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
vec4 tap(vec4 t)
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
vec4 sample_bilinear(vec2 uv, int level)
{
	// Each level halves the first; the size query is not asked per pixel's
	// level, which lavapipe answers for the whole pixel block.
	ivec2 size = max(textureSize(Texture, 0) >> level, ivec2(1));
#if PS_REGION_SAMPLING != 0
	// uv holds GS texels of the first level.
	ivec2 f = ivec2(floor(uv * (texture_scale() / float(1 << level)) * 16.0)) - 8;
	ivec2 i0 = f >> 4;
	ivec2 w = f & 15;
	vec2 texels = texture_texels();
	float lx, hx, bx, ly, hy, by;
	region_axis(STRange.x, STRange.z, texels.x, WH.x, PS_REGION_RECT != 0, PS_ADJS != 0, lx, hx, bx);
	region_axis(STRange.y, STRange.w, texels.y, WH.y, PS_REGION_RECT != 0, PS_ADJT != 0, ly, hy, by);
	const bool own = PS_REGION_RECT != 0;
	int x0 = region_texel(i0.x, PS_WMS, level, WH.x, lx, hx, bx, own, MinMax.x, MinMax.z, size.x);
	int x1 = region_texel(i0.x + 1, PS_WMS, level, WH.x, lx, hx, bx, own, MinMax.x, MinMax.z, size.x);
	int y0 = region_texel(i0.y, PS_WMT, level, WH.y, ly, hy, by, own, MinMax.y, MinMax.w, size.y);
	int y1 = region_texel(i0.y + 1, PS_WMT, level, WH.y, ly, hy, by, own, MinMax.y, MinMax.w, size.y);
#else
	ivec2 f = ivec2(floor(uv * vec2(size) * 16.0)) - 8;
	ivec2 i0 = f >> 4;
	ivec2 w = f & 15;
	int x0 = wrap_texel(i0.x, size.x, PS_WMS, MinMax.x, MinMax.z, STScale.x, level);
	int x1 = wrap_texel(i0.x + 1, size.x, PS_WMS, MinMax.x, MinMax.z, STScale.x, level);
	int y0 = wrap_texel(i0.y, size.y, PS_WMT, MinMax.y, MinMax.w, STScale.y, level);
	int y1 = wrap_texel(i0.y + 1, size.y, PS_WMT, MinMax.y, MinMax.w, STScale.y, level);
#endif
	ivec4 c00 = ivec4(tap(texelFetch(Texture, ivec2(x0, y0), level)) * 255.0 + 0.5);
	ivec4 c01 = ivec4(tap(texelFetch(Texture, ivec2(x1, y0), level)) * 255.0 + 0.5);
	ivec4 c10 = ivec4(tap(texelFetch(Texture, ivec2(x0, y1), level)) * 255.0 + 0.5);
	ivec4 c11 = ivec4(tap(texelFetch(Texture, ivec2(x1, y1), level)) * 255.0 + 0.5);
	ivec4 top = c00 + (((c01 - c00) * w.x) >> 4);
	ivec4 bottom = c10 + (((c11 - c10) * w.x) >> 4);
	return vec4(top + (((bottom - top) * w.y) >> 4)) / 255.0;
}

vec4 sample_filtered(vec2 uv)
{
#if PS_MANUAL_LOD != 0
	// The GS's level, K + log2(1/Q) << L: the nearest level, or the two about
	// it mixed by the level's fraction.
	float lod = clamp(LODParams.x - gs_log2(st_in.z) * LODParams.y, LODParams.z, LODParams.w);
	if (MipLinear == 0.0)
		return sample_bilinear(uv, int(floor(lod + 0.5)));
	int level = int(floor(lod));
	float frac = lod - float(level);
	vec4 a = floor(sample_bilinear(uv, level) * 255.0 + 0.5);
	if (frac <= 0.0)
		return a / 255.0;
	vec4 b = floor(sample_bilinear(uv, min(level + 1, int(LODParams.w))) * 255.0 + 0.5);
	return (a + floor((b - a) * frac)) / 255.0;
#else
	return sample_bilinear(uv, 0);
#endif
}
#endif

vec4 fetch_texture(vec2 uv)
{
#if PS_TEX_IS_FB != 0
	vec4 t = sample_from_rt();
#elif PS_LTF != 0
	vec4 t = sample_filtered(uv);
#elif PS_REGION_SAMPLING != 0
	vec4 t = sample_texture(region_uv(uv));
#else
	vec4 t = sample_texture(wrap_region(uv));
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
	t = vec4(t[PS_CHANNEL_FETCH - 1]);
#elif PS_CHANNEL_FETCH == 6
	// Green's high bits and blue's low bits make one index:
	// ChannelShuffle is (blue mask, blue shift, green mask, green shift).
	uvec4 raw = uvec4(t * 255.0 + 0.5);
	uint gb = ((raw.g >> uint(ChannelShuffle.w)) & uint(ChannelShuffle.z)) | ((raw.b << uint(ChannelShuffle.y)) & uint(ChannelShuffle.x));
	t = vec4(float(gb & 0xFFu) / 255.0);
#endif
#if PS_CHANNEL_FETCH == 5
	// Each colour channel through its own palette channel; alpha is one.
#if PS_PAL_FMT != 0
	uvec3 rgb = uvec3(t.rgb * 255.0 + 0.5);
	t = vec4(palette_entry(rgb.r).r, palette_entry(rgb.g).g, palette_entry(rgb.b).b, 1.0);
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
	t.a = (PS_AEM != 0 && all(equal(t.rgb, vec3(0.0)))) ? 0.0 : TA.x;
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

vec4 shuffle_read(vec4 t)
{
#if (PS_SHUFFLE_SAME != 0 || PS_SHUFFLE_ACROSS != 0) && PS_READ16_SRC == 0 && PS_AEM_FMT == 2
	uvec4 c = uvec4(t);
	uint lo = shuffle_texa_half(c.r | (c.g << 8)), hi = shuffle_texa_half(c.b | (c.a << 8));
	return vec4(float(lo & 0xFFu), float(lo >> 8), float(hi & 0xFFu), float(hi >> 8));
#elif PS_SHUFFLE_SAME != 0 || PS_SHUFFLE_ACROSS != 0 || PS_READ16_SRC != 0
	return t;
#else
	uvec4 c = uvec4(t);
	uint v = (PS_PROCESS_BA & SHUFFLE_READ) != 0 ? (c.b | (c.a << 8)) : (c.r | (c.g << 8));
	// With AEM a black texel without its alpha bit is transparent.
	float a = floor(((v & 0x8000u) != 0u ? TA.y : ((PS_AEM != 0 && (v & 0x7FFFu) == 0u) ? 0.0 : TA.x)) * 255.0 + 0.5);
	return vec4(float((v & 0x1Fu) << 3), float(((v >> 5) & 0x1Fu) << 3), float(((v >> 10) & 0x1Fu) << 3), a);
#endif
}

#if PS_WMS == 2 || PS_WMT == 2 || PS_WMS == 3 || PS_WMT == 3
// A 16-bit texel of the view wrapped by its region mode: clamped (MAX wins
// when MIN exceeds it) or masked and the fixed bits ORed in.
ivec2 shuffle_region_wrap(ivec2 u)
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
ivec2 shuffle_block16(ivec2 b)
{
	const int s16s[32] = int[32](0, 4, 16, 20, 2, 6, 18, 22, 1, 5, 17, 21, 3, 7, 19, 23, 8, 12, 24, 28, 10, 14, 26, 30, 9, 13, 25, 29, 11, 15, 27, 31);
	int k = s16s[b.x + 8 * b.y];
	return ChannelShuffle.w == 2 ? ivec2(k & 3, k >> 2) : b.yx;
}

ivec2 shuffle_block32(ivec2 b)
{
	const int s32[32] = int[32](0, 8, 4, 12, 1, 9, 5, 13, 16, 24, 20, 28, 17, 25, 21, 29, 2, 10, 6, 14, 3, 11, 7, 15, 18, 26, 22, 30, 19, 27, 23, 31);
	int k = s32[b.x + 4 * b.y];
	return ChannelShuffle.w == 2 ? ivec2(k & 7, k >> 3) : b.yx;
}

// A region clamp or repeat of the 16-bit view. Each half of a 32-bit texel is one
// 16-bit texel; the clamped one lies in another block (the two layouts
// transpose blocks within a page) and, for a column clamp, maybe in the
// other half. MinMax holds the bounds (or mask and fixed bits) in 16-bit texels; ChannelShuffle the
// view's buffer width, the target's, the view's first page in it and 1 for
// 32-bit texels read whole (2 for a PSMCT16S view).
vec4 shuffle_clamped_texel(vec2 uv)
{
	float s = ScaleFactor.y > 0.0 ? 1.0 / ScaleFactor.y : 1.0;
	vec2 t = max(uv * vec2(textureSize(Texture, 0)) / s, vec2(0.0));
	ivec2 p = ivec2(floor(t));
	vec2 within = (floor(fract(t) * s) + 0.5) / s;
	if (ChannelShuffle.w == 1)
	{
		// 32-bit texels read whole: the mode applies to them as they are.
		vec4 c = texelFetch(Texture, ivec2((vec2(shuffle_region_wrap(p)) + within) * s), 0);
#if PS_RTA_SRC_CORRECTION != 0
		c.a = floor(c.a * 128.25 + 0.5) / 255.0;
#endif
		return c;
	}
	int bw16 = max(ChannelShuffle.x, 1), bw32 = max(ChannelShuffle.y, 1), first = ChannelShuffle.z;
	int page = max((p.y >> 5) * bw32 + (p.x >> 6) - first, 0);
	vec4 r;
	for (int h = 0; h < 2; h++)
	{
		ivec2 b = shuffle_block16(ivec2((p.x & 63) >> 3, (p.y & 31) >> 3));
		ivec2 u = ivec2((page % bw16) * 64 + b.x * 16 + h * 8 + (p.x & 7), (page / bw16) * 64 + b.y * 8 + (p.y & 7));
		u = shuffle_region_wrap(u);
		int q = (u.y >> 6) * bw16 + (u.x >> 6) + first;
		ivec2 d = shuffle_block32(ivec2((u.x & 63) >> 4, (u.y & 63) >> 3));
		ivec2 x = ivec2((q % bw32) * 64 + d.x * 8 + (u.x & 7), (q / bw32) * 32 + d.y * 8 + (u.y & 7));
		vec4 c = texelFetch(Texture, ivec2((vec2(x) + within) * s), 0);
#if PS_RTA_SRC_CORRECTION != 0
		c.a = floor(c.a * 128.25 + 0.5) / 255.0;
#endif
		vec2 v = ((u.x >> 3) & 1) != 0 ? c.ba : c.rg;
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
ivec4 shuffle_texel16(ivec2 u, vec2 within, float s)
{
	int bw16 = max(ChannelShuffle.x, 1), bw32 = max(ChannelShuffle.y, 1), first = ChannelShuffle.z;
	int q = (u.y >> 6) * bw16 + (u.x >> 6) + first;
	ivec2 x = ivec2((q % bw32) * 64 + ((u.y & 63) >> 3) * 8 + (u.x & 7), (q / bw32) * 32 + ((u.x & 63) >> 4) * 8 + (u.y & 7));
	vec4 c = texelFetch(Texture, ivec2((vec2(x) + within) * s), 0);
#if PS_RTA_SRC_CORRECTION != 0
	c.a = floor(c.a * 128.25 + 0.5) / 255.0;
#endif
	uvec2 b = uvec2((((u.x >> 3) & 1) != 0 ? c.ba : c.rg) * 255.0 + 0.5);
	uint v = b.x | (b.y << 8);
	// With AEM a black texel without its alpha bit is transparent.
	float ta = (v & 0x8000u) != 0u ? TA.y : ((PS_AEM != 0 && (v & 0x7FFFu) == 0u) ? 0.0 : TA.x);
	int a = int(floor(ta * 255.0 + 0.5));
	return ivec4(int((v & 0x1Fu) << 3), int(((v >> 5) & 0x1Fu) << 3), int(((v >> 10) & 0x1Fu) << 3), a);
}

// Each half of the 32-bit pixel filtered from its 16-bit texel's four taps,
// each wrapped in the view, weighed by the GS's fraction bits rounding down.
void shuffle_filtered_halves(vec2 uv, out ivec4 h0, out ivec4 h1)
{
	float s = ScaleFactor.y > 0.0 ? 1.0 / ScaleFactor.y : 1.0;
	// Filtered shuffle coordinates are drawn half a target pixel on.
	float off = ScaleFactor.z > 0.0 ? 0.5 / ScaleFactor.z : 0.5;
	vec2 t = max(uv * vec2(textureSize(Texture, 0)) / s - off, vec2(0.0));
	ivec2 p = ivec2(floor(t));
	vec2 within = (floor(fract(t) * s) + 0.5) / s;
	int bw16 = max(ChannelShuffle.x, 1), bw32 = max(ChannelShuffle.y, 1), first = ChannelShuffle.z;
	int k = ChannelShuffle.w;
	int wms = (k >> 1) & 3, wmt = (k >> 3) & 3;
	ivec2 w = ivec2(((k >> 5) & 15) - 8, ((k >> 9) & 15) - 8);
	ivec2 size = ivec2(1 << ((k >> 13) & 15), 1 << ((k >> 17) & 15));
	ivec2 step = w >> 4;
	w &= 15;
	int page = max((p.y >> 5) * bw32 + (p.x >> 6) - first, 0);
	bool from_frame = ((k >> 21) & 1) != 0;
	if (from_frame)
	{
		// From the target pixel: its halves are 16-bit frame pixels, each reading its texel
		// a whole-texel shift away (ScaleFactor.w is the frame's page in the target plus
		// 1024 times the target's width, ChannelShuffleOffset the shift).
		float ts = ScaleFactor.z > 0.0 ? ScaleFactor.z : 1.0;
		vec2 f = gl_FragCoord.xy / ts;
		p = ivec2(floor(f));
		within = (floor(fract(f) * ts) + 0.5) / s;
		int packed = int(ScaleFactor.w + 0.5);
		bw16 = max((k >> 22) & 63, 1);
		page = max((p.y >> 5) * max(packed >> 10, 1) + (p.x >> 6) - (packed & 1023), 0);
		step += ivec2(ChannelShuffleOffset);
		// Neither half among the pixels the draw covers (STRange): the pixel stays as it is.
		ivec2 f0 = ivec2((page % bw16) * 64 + ((p.y & 31) >> 3) * 16 + (p.x & 7), (page / bw16) * 64 + (p.x & 63) / 8 * 8 + (p.y & 7));
		vec2 lo = STRange.xy, hi = STRange.zw;
		bool in0 = all(greaterThanEqual(vec2(f0), lo)) && all(lessThan(vec2(f0), hi));
		bool in1 = all(greaterThanEqual(vec2(f0 + ivec2(8, 0)), lo)) && all(lessThan(vec2(f0 + ivec2(8, 0)), hi));
		if (!in0 && !in1)
			discard;
	}
	for (int h = 0; h < 2; h++)
	{
		ivec2 u = ivec2((page % bw16) * 64 + ((p.y & 31) >> 3) * 16 + h * 8 + (p.x & 7), (page / bw16) * 64 + (p.x & 63) / 8 * 8 + (p.y & 7)) + step;
		int x0 = shuffle_wrap16(u.x, wms, size.x, MinMax.x, MinMax.z), x1 = shuffle_wrap16(u.x + 1, wms, size.x, MinMax.x, MinMax.z);
		int y0 = shuffle_wrap16(u.y, wmt, size.y, MinMax.y, MinMax.w), y1 = shuffle_wrap16(u.y + 1, wmt, size.y, MinMax.y, MinMax.w);
		ivec4 c00 = shuffle_texel16(ivec2(x0, y0), within, s), c01 = shuffle_texel16(ivec2(x1, y0), within, s);
		ivec4 c10 = shuffle_texel16(ivec2(x0, y1), within, s), c11 = shuffle_texel16(ivec2(x1, y1), within, s);
		ivec4 top = c00 + (((c01 - c00) * w.x) >> 4);
		ivec4 bottom = c10 + (((c11 - c10) * w.x) >> 4);
		ivec4 c = top + (((bottom - top) * w.y) >> 4);
		if (h == 0)
			h0 = c;
		else
			h1 = c;
	}
}

// The texel a filtered shuffle reads, as shuffle_read gives it: halves moved
// as they are hold the filtered colours packed back to 16 bits.
vec4 shuffle_filtered_read(vec2 uv)
{
	ivec4 h0, h1;
	shuffle_filtered_halves(uv, h0, h1);
	if (((ChannelShuffle.w >> 21) & 1) != 0)
	{
		// The halves are the frame's own pixels, each with its own colour: moved halves stay in
		// place (shuffle_write keeps them), a 16-bit colour is the written half's.
#if PS_SHUFFLE_SAME != 0 || PS_SHUFFLE_ACROSS != 0
		uvec4 a = uvec4(h0), b = uvec4(h1);
		uint v0 = (a.r >> 3) | ((a.g >> 3) << 5) | ((a.b >> 3) << 10) | (a.a >= 128u ? 0x8000u : 0u);
		uint v1 = (b.r >> 3) | ((b.g >> 3) << 5) | ((b.b >> 3) << 10) | (b.a >= 128u ? 0x8000u : 0u);
		return vec4(float(v0 & 0xFFu), float(v0 >> 8), float(v1 & 0xFFu), float(v1 >> 8));
#else
		if (((ChannelShuffle.w >> 28) & 1) != 0)
		{
			uvec4 a = uvec4(h0), b = uvec4(h1);
			uint v0 = (a.r >> 3) | ((a.g >> 3) << 5) | ((a.b >> 3) << 10) | (a.a >= 128u ? 0x8000u : 0u);
			uint v1 = (b.r >> 3) | ((b.g >> 3) << 5) | ((b.b >> 3) << 10) | (b.a >= 128u ? 0x8000u : 0u);
			return vec4(float(v0 & 0xFFu), float(v0 >> 8), float(v1 & 0xFFu), float(v1 >> 8));
		}
		return vec4((PS_PROCESS_BA & SHUFFLE_WRITE) != 0 ? h1 : h0);
#endif
	}
#if PS_SHUFFLE_SAME != 0 || PS_SHUFFLE_ACROSS != 0 || PS_READ16_SRC != 0
	uvec4 a = uvec4(h0), b = uvec4(h1);
	uint v0 = (a.r >> 3) | ((a.g >> 3) << 5) | ((a.b >> 3) << 10) | (a.a >= 128u ? 0x8000u : 0u);
	uint v1 = (b.r >> 3) | ((b.g >> 3) << 5) | ((b.b >> 3) << 10) | (b.a >= 128u ? 0x8000u : 0u);
	return vec4(float(v0 & 0xFFu), float(v0 >> 8), float(v1 & 0xFFu), float(v1 >> 8));
#else
	return vec4((PS_PROCESS_BA & SHUFFLE_READ) != 0 ? h1 : h0);
#endif
}
#endif

// The 16-bit result into the 32-bit target: the colour mask picks the half.
vec4 shuffle_write(vec4 c)
{
	uvec4 s = uvec4(clamp(c, 0.0, 255.0));
#if PS_SHUFFLE_SAME != 0 || PS_SHUFFLE_ACROSS != 0
#if PS_LTF != 0
	// Filtered from the frame's pixels: each half already holds its own.
	if (((ChannelShuffle.w >> 21) & 1) != 0)
		return vec4(s);
#endif
	// The half read: the one marked so, or else the one not written.
	const bool read_ba = (PS_PROCESS_BA & SHUFFLE_READ) != 0 ||
		((PS_PROCESS_RG & SHUFFLE_READ) == 0 && (PS_PROCESS_RG & SHUFFLE_WRITE) != 0);
	uvec2 h = read_ba ? s.ba : s.rg;
#if PS_SHUFFLE_ACROSS != 0
	// Both halves read and written: they trade places.
	if (PS_PROCESS_BA == SHUFFLE_READWRITE && PS_PROCESS_RG == SHUFFLE_READWRITE)
		return vec4(s.barg);
#endif
#else
#if PS_LTF != 0
	// Both halves filtered from their own frame pixels come as their bytes.
	if (((ChannelShuffle.w >> 21) & 0x81) == 0x81)
		return vec4(s);
#endif
	uint v = (s.r >> 3) | ((s.g >> 3) << 5) | ((s.b >> 3) << 10) | (s.a >= 128u ? 0x8000u : 0u);
	uvec2 h = uvec2(v & 0xFFu, v >> 8);
#endif
#if PS_WRITE_RG != 0
	return vec4(vec2(h), 0.0, 0.0);
#else
	return vec4(vec2(h), vec2(h));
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

// Fail modes other than KEEP keep a part of the pixel: they are finished
// below or left to the renderer's passes.
bool alpha_test_or_discard(float a)
{
	bool pass = alpha_test(a);
#if PS_ATST != ATST_NONE && PS_AFAIL == AFAIL_KEEP
	if (!pass)
		discard;
#endif
	return pass;
}

vec4 native_sample_coords()
{
	float s = max(ScaleFactor.z, 1.0);
	vec2 d = (gl_FragCoord.xy - 0.5) - floor(gl_FragCoord.xy / s) * s;
	return vsIn_t - (dFdx(vsIn_t) * d.x + dFdy(vsIn_t) * d.y) * NativeSample;
}

// Primitive tracking: only the first primitive to pass draws this pixel.
void primitive_tracking_test()
{
#if PS_DATE == 3
	float stored = texelFetch(PrimMinTexture, ivec2(gl_FragCoord.xy), 0).r;
	if (float(gl_PrimitiveID) > stored)
		discard;
#endif
}

vec4 vertex_colour()
{
#if PS_IIP != 0
	// Gouraud colour steps in whole units, dropping its fraction.
	return floor(vsIn_c + 1.0 / 256.0);
#else
	return vsIn_c;
#endif
}

#if PS_TFX != 4
// The texel in 0..255 steps, a shuffle's halves already read; tex_z is the
// Z a colour texture holding depth has written in its four bytes.
vec4 sample_texel(out float tex_z)
{
#if PS_SHUFFLE != 0 && (PS_WMS == 2 || PS_WMT == 2 || PS_WMS == 3 || PS_WMT == 3)
	vec4 t = floor(shuffle_clamped_texel(texture_coords()) * 255.0 + 0.5);
#elif PS_SHUFFLE != 0 && PS_LTF != 0
#define SHUFFLE_FILTERED 1
	vec4 t = shuffle_filtered_read(texture_coords());
#else
	vec4 t = floor(fetch_texture(texture_coords()) * 255.0 + 0.5);
#endif
#if PS_DEPTH_FMT == 3
	tex_z = dot(t, vec4(1.0, 256.0, 65536.0, 16777216.0)) * exp2(-32.0);
#else
	tex_z = 0.0;
#endif
#if PS_SHUFFLE != 0 && !defined(SHUFFLE_FILTERED)
	t = shuffle_read(t);
#endif
	return t;
}

// The GS combines 8-bit values: vertex colour times texel over 128.
vec4 texture_function(vec4 c, vec4 t)
{
#if PS_TFX == 0
	return vec4(floor(c.rgb * t.rgb / 128.0), PS_TCC != 0 ? floor(c.a * t.a / 128.0) : c.a);
#elif PS_TFX == 1 && PS_SHUFFLE != 0 && (PS_SHUFFLE_SAME != 0 || PS_SHUFFLE_ACROSS != 0)
	// Halves moved as they are: the alpha byte is half of a 16-bit pixel.
	return t;
#elif PS_TFX == 1
	return vec4(t.rgb, PS_TCC != 0 ? t.a : c.a);
#elif PS_TFX == 2
	return vec4(floor(c.rgb * t.rgb / 128.0) + c.a, PS_TCC != 0 ? t.a + c.a : c.a);
#else
	return vec4(floor(c.rgb * t.rgb / 128.0) + c.a, PS_TCC != 0 ? t.a : c.a);
#endif
}
#endif

// The alpha of antialiased drawing; coverage and the source's own alpha are
// kept for the depth and the blend.
vec4 antialias_alpha(vec4 c, out float coverage, out float source_a)
{
#if PS_AA1 != 0
	// The coverage stands for alpha, 0x80 being a covered pixel; with ABE the
	// GS blends by it but writes the source's own alpha.
	coverage = clamp(PS_AA1 == AA1_LINE ? (1.0 - abs(vsIn_cov)) * LineCovScale : vsIn_cov, 0.0, 1.0);
	source_a = clamp(c.a, 0.0, 255.0);
	c.a = floor(coverage * 128.0 + 0.5);
#else
	coverage = 1.0;
	source_a = c.a;
#endif
#if PS_FIXED_ONE_A != 0
	// Antialiasing without coverage: every pixel is covered, alpha 0x80.
	c.a = 128.0;
#endif
	return c;
}

#if PS_DEPTH_FMT == 3 && PS_TFX != 4
#define TEX_DEPTH 1
#else
#define TEX_DEPTH 0
#endif
#define WRITES_DEPTH (AFAIL_KEEPS_Z || PS_ZCLAMP != 0 || PS_ZFLOOR != 0 || SHADER_ZTST || AA1_KEEPS_Z || TEX_DEPTH)

// The depth as the GS writes it; the shader's own depth test ends failing pixels.
void write_depth(bool atst_pass, float coverage, float tex_z)
{
#if WRITES_DEPTH
#if TEX_DEPTH
	float z = tex_z;
#else
	float z = gl_FragCoord.z;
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
	gl_FragDepth = (atst_pass && z_pass) ? z : sample_from_depth();
#else
	gl_FragDepth = z;
#endif
#endif
}

vec4 apply_fog(vec4 c)
{
#if PS_FOG != 0
	// FOGCOL + (C - FOGCOL) * F / 256 rounding down, F stepping in 128ths
	// between the vertices.
	float fog_f = floor(vsIn_t.w * (255.0 * 128.0));
	c.rgb = (FogColor + floor((floor(c.rgb * 255.0 + 0.5) - FogColor) * fog_f / 32768.0)) / 255.0;
#endif
	return c;
}

// The target in the GS's steps; zero when the draw does not read it.
vec4 read_target()
{
#if NEEDS_RT
	vec4 rt = floor(sample_from_rt() * 255.0 + 0.5);
#if PS_COLCLIP_HW != 0
	// The colour-clip target holds sums past 255 in 16 bits.
	rt.rgb = floor(sample_from_rt().rgb * 65535.0 + 0.5);
#endif
#if PS_RTA_CORRECTION != 0
	// The target holds its alpha corrected (128 stored as 255): undo what the
	// write below does, so Ad, the alpha bit and masked bits are the GS's.
	rt.a = floor(sample_from_rt().a * 128.25 + 0.5);
#endif
	return rt;
#else
	return vec4(0.0);
#endif
}

// Destination alpha test against the target's alpha bit.
void destination_alpha_test(vec4 rt)
{
#if PS_DATE == 5 || PS_DATE == 6
	bool rt_alpha_set = rt.a >= 128.0;
	if ((PS_DATE == 5) == rt_alpha_set)
		discard;
#endif
}

// The GS pixel this one is part of: rows and the dither pattern are native.
ivec2 gs_pixel_of_fragment()
{
	return ivec2(floor(gl_FragCoord.xy / max(ScaleFactor.z, 1.0)));
}

void scanline_mask(ivec2 gs_pixel)
{
#if PS_SCANMSK == 2 || PS_SCANMSK == 3
	if ((gs_pixel.y & 1) == PS_SCANMSK - 2)
		discard;
#endif
}

// A blend the shader finishes is dithered as the GS does, after the sum;
// one the blend unit finishes can only take the step on the source.
#define DITHER_AFTER_BLEND (SW_BLEND != 0 && PS_BLEND_MIX == 0 && PS_BLEND_HW == 0)

vec4 dither(vec4 c, ivec2 gs_pixel)
{
	c.rgb += DitherMatrix[gs_pixel.y & 3][gs_pixel.x & 3];
	return c;
}

// Per-pixel alpha blending: a source alpha below 0x80 is written unblended.
bool per_pixel_alpha_blend(float a, inout float second_source)
{
#if PS_PABE != 0
	bool blend = a >= 128.0;
	if (!blend)
		second_source = 0.0;
	return blend;
#else
	return true;
#endif
}

#if SW_BLEND
vec3 software_blend(vec3 Cs, vec4 rt, float blend_alpha)
{
	vec3 Cd = rt.rgb;
	float Ad = rt.a;
	vec3 A = PS_BLEND_A == 0 ? Cs : PS_BLEND_A == 1 ? Cd : vec3(0.0);
	vec3 B = PS_BLEND_B == 0 ? Cs : PS_BLEND_B == 1 ? Cd : vec3(0.0);
	vec3 D = PS_BLEND_D == 0 ? Cs : PS_BLEND_D == 1 ? Cd : vec3(0.0);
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
	return ceil((A - B) * C / 128.0) + D;
#else
	return floor((A - B) * C / 128.0) + D;
#endif
}
#endif

// What the blend unit is given to finish the blend: the source colour and
// the second source.
vec4 hardware_blend_source(vec4 c, float blend_c, inout float second_source)
{
#if PS_BLEND_MIX == 0 && PS_BLEND_HW == 1
	// Cd * (1 + C): the hardware takes Cd through the source factor.
	c.rgb = vec3(255.0);
#elif PS_BLEND_MIX == 0 && PS_BLEND_HW == 2
	// Cd * C with C past one: the part over one comes through the source.
	c.rgb = vec3(clamp(blend_c - 128.0, 0.0, 128.0) * (255.0 / 128.0));
	second_source = blend_c / 128.0;
#elif PS_BLEND_MIX == 0 && PS_BLEND_HW == 3
	// The hardware's Ad is a 255th, the GS's a 128th.
	c.rgb = c.rgb * (255.0 / 128.0);
#elif PS_BLEND_MIX == 0 && PS_BLEND_HW == 4
	// Half of Cd * (1 + C) for a second pass that doubles: one half through
	// the source factor, C / 2 through the second source.
	c.rgb = vec3(127.5);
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
	return c;
}

// Blend factors written as colour are read as factors, not as the target's steps.
#define FACTOR_COLOUR (PS_BLEND_MIX == 0 && (PS_BLEND_HW == 1 || PS_BLEND_HW == 2 || PS_BLEND_HW == 4))

vec4 colour_clamp_or_wrap(vec4 c)
{
#if PS_COLCLIP_HW != 0
	// The resolve pass wraps.
	c.rgb = clamp(c.rgb, 0.0, 65535.0);
#elif PS_COLCLIP != 0
	// Colour clamp off: the sums wrap.
	c.rgb = mod(c.rgb, 256.0);
#else
	c.rgb = clamp(c.rgb, 0.0, 255.0);
#endif
	return c;
}

// The frame's alpha bit (FBA) and a 16-bit frame's precision.
vec4 frame_format(vec4 c)
{
#if PS_FBA != 0
	c.a = float(uint(c.a) | 0x80u);
#endif
#if PS_DST_FMT == 2
	// A 16-bit frame keeps five bits a channel and the alpha's top bit.
	c = vec4(floor(clamp(c.rgb, 0.0, 255.0) / 8.0) * 8.0, c.a >= 128.0 ? 128.0 : 0.0);
#endif
	return c;
}

// Only a primitive whose write makes the pixel fail the destination alpha
// test ends it for the primitives after it; one that writes passing alpha,
// or keeps the target's, leaves it to them.
void primitive_id_test(vec4 c, bool atst_pass)
{
#if PS_DATE == 1 || PS_DATE == 2
#if PS_ATST != ATST_NONE && PS_AFAIL >= 2
	if (!atst_pass)
		discard;
#endif
	if ((c.a >= 128.0) == (PS_DATE == 2))
		discard;
#endif
}

// Masked bits keep the target's.
vec4 frame_mask(vec4 c, vec4 rt)
{
#if PS_FBMASK != 0
	uvec4 ci = uvec4(clamp(c, 0.0, 255.0));
	c = vec4((ci & ~uvec4(FbMask)) | (uvec4(rt) & uvec4(FbMask)));
#endif
	return c;
}

// The GS's steps as the target stores them.
vec4 target_value(vec4 c)
{
#if PS_COLCLIP_HW != 0 && !FACTOR_COLOUR
	c = vec4(c.rgb / 65535.0, clamp(c.a, 0.0, 255.0) / 255.0);
#else
	c = clamp(c, 0.0, 255.0) / 255.0;
#endif
#if PS_RTA_CORRECTION != 0
	c.a = c.a * (255.0 / 128.25);
#endif
	return c;
}

// Where the alpha test fails, ZB_ONLY keeps the whole colour, the RGB_ONLY
// modes the alpha.
vec4 alpha_fail_keep(vec4 c, bool atst_pass)
{
#if AFAIL_KEEPS_RT
	if (!atst_pass)
	{
		vec4 kept = sample_from_rt();
		if (PS_AFAIL == 2)
			c = kept;
		else
			c.a = kept.a;
	}
#endif
	return c;
}

void write_outputs(vec4 c, float second_source, bool atst_pass)
{
#if PS_DATE == 1 || PS_DATE == 2
	o_primid = float(gl_PrimitiveID);
#elif PS_NO_COLOR == 0
	o_col0 = c;
#if PS_NO_COLOR1 == 0
#if PS_AFAIL == 4
	// RGB_ONLY through the blend: the second output's alpha keeps the
	// target's alpha where the test fails and lets the source's through where
	// it passes; its colour stays what the colour blend reads.
	o_col1 = vec4(vec3(second_source), atst_pass ? 1.0 : 0.0);
#else
	o_col1 = vec4(second_source);
#endif
#endif
#endif
}

void main()
{
	st_in = native_sample_coords();
	primitive_tracking_test();
	vec4 c = vertex_colour();
	float tex_z = 0.0;
#if PS_TFX != 4
	c = texture_function(c, sample_texel(tex_z));
#endif
	float coverage, aa1_source_a;
	c = antialias_alpha(c, coverage, aa1_source_a);
	c = clamp(c, 0.0, 255.0) / 255.0;

	bool atst_pass = alpha_test_or_discard(c.a);
	write_depth(atst_pass, coverage, tex_z);
	c = apply_fog(c);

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
	vec4 rt = read_target();
	destination_alpha_test(rt);
	ivec2 gs_pixel = gs_pixel_of_fragment();
	scanline_mask(gs_pixel);
#if PS_DITHER != 0 && !DITHER_AFTER_BLEND
	c = dither(c, gs_pixel);
#endif
	bool pabe_blend = per_pixel_alpha_blend(c.a, second_source);
#if SW_BLEND
	if (pabe_blend)
		c.rgb = software_blend(c.rgb, rt, blend_alpha);
#endif
#if PS_DITHER != 0 && DITHER_AFTER_BLEND
	c = dither(c, gs_pixel);
#endif
	c = hardware_blend_source(c, blend_c, second_source);
	c = colour_clamp_or_wrap(c);
	c = frame_format(c);
	primitive_id_test(c, atst_pass);
#if PS_SHUFFLE != 0
	c = shuffle_write(c);
#endif
	c = frame_mask(c, rt);
	c = target_value(c);
	c = alpha_fail_keep(c, atst_pass);
	write_outputs(c, second_source, atst_pass);
}
#endif
