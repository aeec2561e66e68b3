// Conversion shaders of StretchRect: copies between colour, depth and indexed
// formats. The device defines one entry as main and the HAS_* switches.

#ifdef VERTEX_SHADER
layout(location = 0) in vec4 a_pos;
layout(location = 1) in vec2 a_tex;
layout(location = 0) out vec2 v_tex;

void main()
{
	// The quads are built with the top of the target at +1.
	gl_Position = vec4(a_pos.x, -a_pos.y, a_pos.z, a_pos.w);
	v_tex = a_tex;
}
#endif

#ifdef FRAGMENT_SHADER
#ifndef PRIMID_MAX
#define PRIMID_MAX 16777215
#define PRIMID_MIN -1
#endif
#ifndef HAS_INTEGER_OUTPUT
#define HAS_INTEGER_OUTPUT 0
#endif
#ifndef HAS_DEPTH_OUTPUT
#define HAS_DEPTH_OUTPUT 0
#endif
#ifndef HAS_STENCIL_OUTPUT
#define HAS_STENCIL_OUTPUT 0
#endif

layout(location = 0) in vec2 v_tex;
layout(set = 0, binding = 0) uniform sampler2D samp0;

// Indexed conversions, palette updates, downsampling and YUV read these.
layout(push_constant) uniform cb10
{
	uvec4 u0;
	uvec4 u1;
};

#if HAS_INTEGER_OUTPUT
layout(location = 0) out uint o_col0;
#define OUT_UINT(v) o_col0 = (v)
#define OUT_COLOR(c)
#define OUT_FLOAT(v)
#elif HAS_DEPTH_OUTPUT
#define OUT_UINT(v)
#define OUT_COLOR(c)
#define OUT_FLOAT(v) gl_FragDepth = (v)
#elif HAS_STENCIL_OUTPUT
#define OUT_UINT(v)
#define OUT_COLOR(c)
#define OUT_FLOAT(v)
#else
layout(location = 0) out vec4 o_col0;
#define OUT_UINT(v)
#define OUT_COLOR(c) o_col0 = (c)
#define OUT_FLOAT(v) o_col0 = vec4(v)
#endif

vec4 sample_c(vec2 uv)
{
	return texture(samp0, uv);
}

// The pixel being written. Reading the interpolated coordinate too keeps the
// vertex shader's output consumed by every entry.
uvec2 frag_pixel()
{
	return uvec2(gl_FragCoord.xy + v_tex * 0.0);
}

uint depth_to_u32(float d)
{
	// 2^32 itself is past uint: a depth of one is the top word.
	return d >= 1.0 ? 0xFFFFFFFFu : uint(max(d, 0.0) * exp2(32.0));
}

void ps_copy()
{
	OUT_COLOR(sample_c(v_tex));
}

void ps_depth_copy()
{
	OUT_FLOAT(sample_c(v_tex).r);
}

void ps_downsample_copy()
{
	ivec2 base = max(ivec2(frag_pixel()) * int(u0.z), ivec2(u0.xy));
	int f = int(u0.z);
	vec4 sum = vec4(0.0);
	for (int y = 0; y < f; y++)
		for (int x = 0; x < f; x++)
			sum += texelFetch(samp0, base + ivec2(x, y), 0);
	OUT_COLOR(sum * uintBitsToFloat(u1.x));
}

void ps_filter_transparency()
{
	vec4 c = sample_c(v_tex);
	OUT_COLOR(vec4(c.rgb, 1.0));
}

void ps_datm1()
{
	if (sample_c(v_tex).a < 127.5 / 255.0)
		discard;
}

void ps_datm0()
{
	if (sample_c(v_tex).a > 127.5 / 255.0)
		discard;
}

void ps_datm1_rta_correction()
{
	if (sample_c(v_tex).a < 254.5 / 255.0)
		discard;
}

void ps_datm0_rta_correction()
{
	if (sample_c(v_tex).a > 254.5 / 255.0)
		discard;
}

void ps_rta_correction()
{
	vec4 value = sample_c(v_tex);
	OUT_COLOR(vec4(value.rgb, value.a / (128.25 / 255.0)));
}

void ps_rta_decorrection()
{
	vec4 value = sample_c(v_tex);
	OUT_COLOR(vec4(value.rgb, value.a * (128.25 / 255.0)));
}

void ps_colclip_init()
{
	vec4 value = sample_c(v_tex);
	OUT_COLOR(vec4(round(value.rgb * 255.0) / 65535.0, value.a));
}

void ps_colclip_resolve()
{
	vec4 value = sample_c(v_tex);
	OUT_COLOR(vec4(vec3(uvec3(value.rgb * 65535.5) & 255u) / 255.0, value.a));
}

void ps_convert_rgb5a1_16bits()
{
	uvec4 i = uvec4(sample_c(v_tex) * 255.5);
	OUT_UINT(((i.x & 0xF8u) >> 3) | ((i.y & 0xF8u) << 2) | ((i.z & 0xF8u) << 7) | ((i.w & 0x80u) << 8));
}

void ps_convert_depth32_32bits()
{
	OUT_UINT(depth_to_u32(sample_c(v_tex).r));
}

void ps_convert_depth32_rgba8()
{
	uint d = depth_to_u32(sample_c(v_tex).r);
	OUT_COLOR(vec4(uvec4(d & 0xFFu, (d >> 8) & 0xFFu, (d >> 16) & 0xFFu, d >> 24)) / 255.0);
}

void ps_convert_depth16_rgb5a1()
{
	uint d = depth_to_u32(sample_c(v_tex).r);
	OUT_COLOR(vec4(uvec4(d << 3, d >> 2, d >> 7, d >> 8) & uvec4(0xF8u, 0xF8u, 0xF8u, 0x80u)) / 255.0);
}

void ps_convert_rgba8_depth32()
{
	uvec4 c = uvec4(sample_c(v_tex) * 255.5);
	OUT_FLOAT(float(c.r | (c.g << 8) | (c.b << 16) | (c.a << 24)) * exp2(-32.0));
}

void ps_convert_rgba8_depth24()
{
	uvec3 c = uvec3(sample_c(v_tex).rgb * 255.5);
	OUT_FLOAT(float(c.r | (c.g << 8) | (c.b << 16)) * exp2(-32.0));
}

void ps_convert_rgba8_depth16()
{
	uvec2 c = uvec2(sample_c(v_tex).rg * 255.5);
	OUT_FLOAT(float(c.r | (c.g << 8)) * exp2(-32.0));
}

void ps_convert_rgb5a1_depth16()
{
	uvec4 c = uvec4(sample_c(v_tex) * 255.5);
	OUT_FLOAT(float(((c.r & 0xF8u) >> 3) | ((c.g & 0xF8u) << 2) | ((c.b & 0xF8u) << 7) | ((c.a & 0x80u) << 8)) * exp2(-32.0));
}

void ps_convert_depth32_depth24()
{
	uint d = depth_to_u32(sample_c(v_tex).r) & 0xFFFFFFu;
	OUT_FLOAT(float(d) * exp2(-32.0));
}

void ps_convert_primid_rgba8()
{
	float id = sample_c(v_tex).r;
	OUT_COLOR(vec4(fract(id / 256.0), fract(id / 65536.0), 0.0, 1.0));
}

// u0 = (SBW, DBW, SPSM, 0), u1.x = the source scale. The 8-bit texture and
// the target share a base: an 8-bit page (128 x 64) is a 32-bit page (64 x 32)
// whose 8 x 8 blocks hold 16 x 16 indices, a column of 16 x 4 in two rows of
// 8 pixels, the upper bytes' halves swapped in every other column. Returns the
// 32-bit pixel within its page, the byte and the page.
uvec4 psmt8_in_psmct32(uvec2 pos)
{
	// DBW counts the GS's 64-pixel units.
	uint page = (pos.y >> 6) * max(u0.y >> 1, 1u) + (pos.x >> 7);
	uvec2 p = pos & uvec2(127u, 63u);
	uint xl = p.x & 15u, yl = p.y & 15u, column = yl >> 2, row = yl & 3u;
	uint x = (p.x >> 4) * 8u + ((xl & 7u) ^ (((row >> 1) ^ (column & 1u)) * 4u));
	uint y = (p.y >> 4) * 8u + column * 2u + (row & 1u);
	return uvec4(x, y, (row >> 1) + (xl >> 3) * 2u, page);
}

// SBW counts pixels.
uvec2 page_origin(uint page, uint page_height)
{
	uint pages_wide = max(u0.x >> 6, 1u);
	return uvec2((page % pages_wide) * 64u, (page / pages_wide) * page_height);
}

ivec2 indexed_source(uvec2 pos)
{
	return ivec2(vec2(pos) * uintBitsToFloat(u1.x));
}

void ps_convert_rgba_8i()
{
	uvec4 s = psmt8_in_psmct32(frag_pixel());
	vec4 c = texelFetch(samp0, indexed_source(page_origin(s.w, 32u) + s.xy), 0);
	OUT_COLOR(vec4(c[s.z]));
}

// A 16-bit page (64 x 64) holds the same words with its blocks transposed: a
// 32-bit block's word holds the 16-bit pixels 8 apart in one row.
void ps_convert_rgb5a1_8i()
{
	uvec4 s = psmt8_in_psmct32(frag_pixel());
	uvec2 p16 = uvec2((s.y >> 3) * 16u + (s.z >> 1) * 8u + (s.x & 7u), (s.x >> 3) * 8u + (s.y & 7u));
	uvec4 i = uvec4(texelFetch(samp0, indexed_source(page_origin(s.w, 64u) + p16), 0) * 255.5);
	uint v = ((i.x & 0xF8u) >> 3) | ((i.y & 0xF8u) << 2) | ((i.z & 0xF8u) << 7) | ((i.w & 0x80u) << 8);
	OUT_COLOR(vec4(float((s.z & 1u) != 0u ? (v >> 8) : (v & 0xFFu)) / 255.0));
}

// Palettes are stored in the GS's CSM1 arrangement, blocks of 8 x 2 entries,
// or with u0.w set as one row of pixels (CSM2).
ivec2 clut_source(uvec2 pos)
{
	return ivec2(vec2(pos + u0.xy) * uintBitsToFloat(u1.x));
}

void ps_convert_clut_4()
{
	uint index = frag_pixel().x + u0.z;
	uvec2 pos = u0.w != 0u ? uvec2(index & 15u, 0u) : uvec2(index & 7u, (index >> 3) & 1u);
	OUT_COLOR(texelFetch(samp0, clut_source(pos), 0));
}

// An offset palette past its last row keeps reading the last row, entry by
// entry, as the GS's own table does.
void ps_convert_clut_8()
{
	uint k = frag_pixel().x;
	uint index = min(u0.z + (k & ~15u), 240u) + (k & 15u);
	uvec2 pos = u0.w != 0u ? uvec2(index, 0u) : uvec2((index & 7u) | ((index & 0x10u) >> 1), ((index >> 3) & 1u) | ((index >> 4) & 0xEu));
	OUT_COLOR(texelFetch(samp0, clut_source(pos), 0));
}

// The feedback write's conversion, u0 = (EMODA, EMODC): BT.601 with Cb and
// Cr about one half, written as (Cr, Y, Cb).
void ps_yuv()
{
	vec4 i = sample_c(v_tex);
	float Y = dot(i.rgb, vec3(0.299, 0.587, 0.114));
	float Cb = 0.564 * (i.b - Y) + 0.5;
	float Cr = 0.713 * (i.r - Y) + 0.5;
	uint emoda = u0.x, emodc = u0.y;
	// EMODC: the colour as it is, Y, YCbCr or the alpha.
	vec3 rgb = emodc == 0u ? i.rgb : emodc == 1u ? vec3(Y) : emodc == 2u ? vec3(Cr, Y, Cb) : vec3(i.a);
	// EMODA: the alpha as it is, Y, half of Y or 0.
	float a = emoda == 0u ? i.a : emoda == 1u ? Y : emoda == 2u ? Y * 0.5 : 0.0;
	OUT_COLOR(vec4(rgb, a));
}

// Primitive-ID images for destination alpha: pixels that already fail the
// test start at the lowest ID, the others at the highest.
#if !HAS_INTEGER_OUTPUT && !HAS_DEPTH_OUTPUT && !HAS_STENCIL_OUTPUT
float primid_init(bool datm1, bool rta)
{
	float a = sample_c(v_tex).a;
	// A corrected target holds 0x80 as one: its alpha back in the GS's steps.
	if (rta)
		a = floor(a * 128.25 + 0.5) / 255.0;
	bool fails = datm1 ? (a < (127.5 / 255.0)) : (a > (127.5 / 255.0));
	return fails ? float(PRIMID_MIN) : float(PRIMID_MAX);
}

void ps_primid_image_init_0() { o_col0 = vec4(primid_init(false, false)); }
void ps_primid_image_init_1() { o_col0 = vec4(primid_init(true, false)); }
void ps_primid_image_init_2() { o_col0 = vec4(primid_init(false, true)); }
void ps_primid_image_init_3() { o_col0 = vec4(primid_init(true, true)); }
#endif
#endif
