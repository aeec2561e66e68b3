// Conversion shaders of StretchRect: copies between colour, depth and
// indexed formats.

Texture2D Texture : register(t0);
SamplerState TextureSampler : register(s0);

// One block of eight words for the passes that take constants:
//   palette updates: BGColor.x the source scale, UParams (offset x, offset y, palette offset, row layout)
//   indexed conversions: BGColor.x the source scale, UParams (SBW, DBW, SPSM)
//   downsampling: BGColor.xy (factor squared, weight), UParams (clamp x, clamp y, factor)
//   the feedback write: UParams (EMODA, EMODC)
cbuffer cb0 : register(b0)
{
	float4 BGColor;
	uint4 UParams;
};

struct VS_INPUT
{
	float4 p : POSITION;
	float2 t : TEXCOORD0;
	float4 c : COLOR;
};

struct VS_OUTPUT
{
	float4 p : SV_Position;
	float2 t : TEXCOORD0;
	float4 c : COLOR;
};

struct PS_OUTPUT
{
	float4 c : SV_Target0;
};

VS_OUTPUT vs_main(VS_INPUT input)
{
	VS_OUTPUT output;
	output.p = input.p;
	output.t = input.t;
	output.c = input.c;
	return output;
}

float4 sample_c(float2 uv)
{
	return Texture.Sample(TextureSampler, uv);
}

PS_OUTPUT ps_copy(VS_OUTPUT input)
{
	PS_OUTPUT output;
	output.c = sample_c(input.t);
	return output;
}

float ps_depth_copy(VS_OUTPUT input) : SV_Depth
{
	return sample_c(input.t).r;
}

PS_OUTPUT ps_downsample_copy(VS_OUTPUT input)
{
	PS_OUTPUT output;
	int f = int(UParams.z);
	int2 base = max(int2(input.p.xy) * f, int2(UParams.xy));
	float4 sum = 0;
	for (int y = 0; y < f; y++)
		for (int x = 0; x < f; x++)
			sum += Texture.Load(int3(base + int2(x, y), 0));
	output.c = sum / BGColor.x * BGColor.y;
	return output;
}

PS_OUTPUT ps_filter_transparency(VS_OUTPUT input)
{
	PS_OUTPUT output;
	float4 c = sample_c(input.t);
	output.c = float4(c.rgb, 1.0);
	return output;
}

// Destination alpha: the pass writes only stencil, where the target's alpha passes.
void ps_datm1(VS_OUTPUT input)
{
	clip(sample_c(input.t).a - 127.5f / 255);
}

void ps_datm0(VS_OUTPUT input)
{
	clip(127.5f / 255 - sample_c(input.t).a);
}

void ps_datm1_rta_correction(VS_OUTPUT input)
{
	clip(sample_c(input.t).a - 254.5f / 255);
}

void ps_datm0_rta_correction(VS_OUTPUT input)
{
	clip(254.5f / 255 - sample_c(input.t).a);
}

PS_OUTPUT ps_rta_correction(VS_OUTPUT input)
{
	PS_OUTPUT output;
	float4 value = sample_c(input.t);
	output.c = float4(value.rgb, value.a / (128.25f / 255.0f));
	return output;
}

PS_OUTPUT ps_rta_decorrection(VS_OUTPUT input)
{
	PS_OUTPUT output;
	float4 value = sample_c(input.t);
	output.c = float4(value.rgb, value.a * (128.25f / 255.0f));
	return output;
}

PS_OUTPUT ps_colclip_init(VS_OUTPUT input)
{
	PS_OUTPUT output;
	float4 value = sample_c(input.t);
	output.c = float4(round(value.rgb * 255) / 65535, value.a);
	return output;
}

PS_OUTPUT ps_colclip_resolve(VS_OUTPUT input)
{
	PS_OUTPUT output;
	float4 value = sample_c(input.t);
	output.c = float4(float3(uint3(value.rgb * 65535.5) & 255) / 255, value.a);
	return output;
}

uint ps_convert_rgb5a1_16bits(VS_OUTPUT input) : SV_Target0
{
	uint4 i = uint4(sample_c(input.t) * float4(255.5f, 255.5f, 255.5f, 255.5f));
	return ((i.x & 0xF8u) >> 3) | ((i.y & 0xF8u) << 2) | ((i.z & 0xF8u) << 7) | ((i.w & 0x80u) << 8);
}

uint ps_convert_depth32_32bits(VS_OUTPUT input) : SV_Target0
{
	// 2^32 itself is past uint: a depth of one is the top word.
	const float d = sample_c(input.t).r;
	return d >= 1.0f ? 0xFFFFFFFFu : uint(max(d, 0.0f) * exp2(32.0f));
}

PS_OUTPUT ps_convert_depth32_rgba8(VS_OUTPUT input)
{
	PS_OUTPUT output;
	uint d = uint(sample_c(input.t).r * exp2(32.0f));
	output.c = float4(uint4(d & 0xFFu, (d >> 8) & 0xFFu, (d >> 16) & 0xFFu, d >> 24)) / 255.0f;
	return output;
}

PS_OUTPUT ps_convert_depth16_rgb5a1(VS_OUTPUT input)
{
	PS_OUTPUT output;
	uint d = uint(sample_c(input.t).r * exp2(32.0f));
	output.c = float4(uint4(d << 3, d >> 2, d >> 7, d >> 8) & uint4(0xF8, 0xF8, 0xF8, 0x80)) / 255.0f;
	return output;
}

float ps_convert_rgba8_depth32(VS_OUTPUT input) : SV_Depth
{
	uint4 c = uint4(sample_c(input.t) * 255.5f);
	return float(c.r | (c.g << 8) | (c.b << 16) | (c.a << 24)) * exp2(-32.0f);
}

float ps_convert_rgba8_depth24(VS_OUTPUT input) : SV_Depth
{
	uint3 c = uint3(sample_c(input.t).rgb * 255.5f);
	return float(c.r | (c.g << 8) | (c.b << 16)) * exp2(-32.0f);
}

float ps_convert_rgba8_depth16(VS_OUTPUT input) : SV_Depth
{
	uint2 c = uint2(sample_c(input.t).rg * 255.5f);
	return float(c.r | (c.g << 8)) * exp2(-32.0f);
}

float ps_convert_rgb5a1_depth16(VS_OUTPUT input) : SV_Depth
{
	uint4 c = uint4(sample_c(input.t) * 255.5f);
	return float(((c.r & 0xF8u) >> 3) | ((c.g & 0xF8u) << 2) | ((c.b & 0xF8u) << 7) | ((c.a & 0x80u) << 8)) * exp2(-32.0f);
}

float ps_convert_depth32_depth24(VS_OUTPUT input) : SV_Depth
{
	uint d = uint(sample_c(input.t).r * exp2(32.0f)) & 0xFFFFFFu;
	return float(d) * exp2(-32.0f);
}

PS_OUTPUT ps_convert_primid_rgba8(VS_OUTPUT input)
{
	PS_OUTPUT output;
	float id = sample_c(input.t).r;
	output.c = float4(frac(id / 256.0), frac(id / 65536.0), 0.0, 1.0);
	return output;
}

// The 8-bit texture and the target share a base: an 8-bit page (128 x 64) is
// a 32-bit page (64 x 32) whose 8 x 8 blocks hold 16 x 16 indices, a column
// of 16 x 4 in two rows of 8 pixels, the upper bytes' halves swapped in every
// other column. Returns the 32-bit pixel within its page, the byte and the page.
uint4 psmt8_in_psmct32(uint2 pos)
{
	// DBW counts the GS's 64-pixel units.
	uint page = (pos.y >> 6) * max(UParams.y >> 1, 1u) + (pos.x >> 7);
	uint2 p = pos & uint2(127u, 63u);
	uint xl = p.x & 15u, yl = p.y & 15u, column = yl >> 2, row = yl & 3u;
	uint x = (p.x >> 4) * 8u + ((xl & 7u) ^ (((row >> 1) ^ (column & 1u)) * 4u));
	uint y = (p.y >> 4) * 8u + column * 2u + (row & 1u);
	return uint4(x, y, (row >> 1) + (xl >> 3) * 2u, page);
}

// SBW counts pixels.
uint2 page_origin(uint page, uint page_height)
{
	uint pages_wide = max(UParams.x >> 6, 1u);
	return uint2((page % pages_wide) * 64u, (page / pages_wide) * page_height);
}

int3 indexed_source(uint2 pos)
{
	return int3(int2(float2(pos) * BGColor.x), 0);
}

PS_OUTPUT ps_convert_rgba_8i(VS_OUTPUT input)
{
	PS_OUTPUT output;
	uint4 s = psmt8_in_psmct32(uint2(input.p.xy));
	float4 c = Texture.Load(indexed_source(page_origin(s.w, 32u) + s.xy));
	output.c = c[s.z].xxxx;
	return output;
}

// A 16-bit page (64 x 64) holds the same words with its blocks transposed: a
// 32-bit block's word holds the 16-bit pixels 8 apart in one row.
PS_OUTPUT ps_convert_rgb5a1_8i(VS_OUTPUT input)
{
	PS_OUTPUT output;
	uint4 s = psmt8_in_psmct32(uint2(input.p.xy));
	uint2 p16 = uint2((s.y >> 3) * 16u + (s.z >> 1) * 8u + (s.x & 7u), (s.x >> 3) * 8u + (s.y & 7u));
	uint4 i = uint4(Texture.Load(indexed_source(page_origin(s.w, 64u) + p16)) * 255.5f);
	uint v = ((i.x & 0xF8u) >> 3) | ((i.y & 0xF8u) << 2) | ((i.z & 0xF8u) << 7) | ((i.w & 0x80u) << 8);
	output.c = (float((s.z & 1u) != 0u ? (v >> 8) : (v & 0xFFu)) / 255.0f).xxxx;
	return output;
}

// Palettes are stored in the GS's CSM1 arrangement, blocks of 8 x 2 entries,
// or with UParams.w set as one row of pixels (CSM2).
int3 clut_source(uint2 pos)
{
	return int3(int2(float2(pos + UParams.xy) * BGColor.x), 0);
}

PS_OUTPUT ps_convert_clut_4(VS_OUTPUT input)
{
	PS_OUTPUT output;
	uint index = uint(input.p.x) + UParams.z;
	uint2 pos = UParams.w != 0u ? uint2(index & 15u, 0u) : uint2(index & 7u, (index >> 3) & 1u);
	output.c = Texture.Load(clut_source(pos));
	return output;
}

// An offset palette past its last row keeps reading the last row, entry by
// entry, as the GS's own table does.
PS_OUTPUT ps_convert_clut_8(VS_OUTPUT input)
{
	PS_OUTPUT output;
	uint k = uint(input.p.x);
	uint index = min(UParams.z + (k & ~15u), 240u) + (k & 15u);
	uint2 pos = UParams.w != 0u ? uint2(index, 0u) : uint2((index & 7u) | ((index & 0x10u) >> 1), ((index >> 3) & 1u) | ((index >> 4) & 0xEu));
	output.c = Texture.Load(clut_source(pos));
	return output;
}

// The feedback write's conversion: BT.601 with Cb and Cr about one half,
// written as (Cr, Y, Cb).
PS_OUTPUT ps_yuv(VS_OUTPUT input)
{
	PS_OUTPUT output;
	float4 i = sample_c(input.t);
	float Y = dot(i.rgb, float3(0.299, 0.587, 0.114));
	float Cb = 0.564 * (i.b - Y) + 0.5;
	float Cr = 0.713 * (i.r - Y) + 0.5;
	uint emoda = UParams.x, emodc = UParams.y;
	// EMODC: the colour as it is, Y, YCbCr or the alpha.
	float3 rgb = emodc == 0u ? i.rgb : emodc == 1u ? Y.xxx : emodc == 2u ? float3(Cr, Y, Cb) : i.aaa;
	// EMODA: the alpha as it is, Y, half of Y or 0.
	float a = emoda == 0u ? i.a : emoda == 1u ? Y : emoda == 2u ? Y * 0.5 : 0.0;
	output.c = float4(rgb, a);
	return output;
}

// Primitive-ID images for destination alpha: pixels that already fail the
// test start at the lowest ID, the others at the highest.
#ifndef PRIMID_MAX
#define PRIMID_MAX 16777215
#define PRIMID_MIN -1
#endif

float primid_init(VS_OUTPUT input, bool datm1, bool rta)
{
	float a = sample_c(input.t).a;
	// A corrected target holds 0x80 as one: its alpha back in the GS's steps.
	if (rta)
		a = floor(a * 128.25f + 0.5f) / 255.0f;
	bool fails = datm1 ? (a < (127.5f / 255.0f)) : (a > (127.5f / 255.0f));
	return fails ? float(PRIMID_MIN) : float(PRIMID_MAX);
}

float ps_primid_image_init_0(VS_OUTPUT input) : SV_Target0 { return primid_init(input, false, false); }
float ps_primid_image_init_1(VS_OUTPUT input) : SV_Target0 { return primid_init(input, true, false); }
float ps_primid_image_init_2(VS_OUTPUT input) : SV_Target0 { return primid_init(input, false, true); }
float ps_primid_image_init_3(VS_OUTPUT input) : SV_Target0 { return primid_init(input, true, true); }
