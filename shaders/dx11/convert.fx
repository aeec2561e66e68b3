// Conversion shaders of StretchRect: copies between colour, depth and
// indexed formats.

Texture2D Texture : register(t0);
SamplerState TextureSampler : register(s0);

cbuffer cb0 : register(b0)
{
	float4 BGColor;
	int EMODA;
	int EMODC;
	int DOFFSET;
	float cb0_pad;
};

cbuffer cb1 : register(b1)
{
	float4 ScaleOffset; // xy scale, zw offset of indexed conversions
	uint SBW;
	uint DBW;
	uint PSM;
	float DownsampleWeight;
	uint4 ClampMin;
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
	float2 texel = ScaleOffset.zw;
	output.c = (sample_c(input.t) + sample_c(input.t + float2(texel.x, 0.0)) + sample_c(input.t + float2(0.0, texel.y)) +
		sample_c(input.t + texel)) * 0.25;
	return output;
}

PS_OUTPUT ps_filter_transparency(VS_OUTPUT input)
{
	PS_OUTPUT output;
	float4 c = sample_c(input.t);
	output.c = float4(c.rgb, 1.0);
	return output;
}

PS_OUTPUT ps_datm1(VS_OUTPUT input)
{
	PS_OUTPUT output;
	clip(sample_c(input.t).a - 127.5f / 255);
	output.c = 0;
	return output;
}

PS_OUTPUT ps_datm0(VS_OUTPUT input)
{
	PS_OUTPUT output;
	clip(127.5f / 255 - sample_c(input.t).a);
	output.c = 0;
	return output;
}

PS_OUTPUT ps_datm1_rta_correction(VS_OUTPUT input)
{
	PS_OUTPUT output;
	clip(sample_c(input.t).a - 254.5f / 255);
	output.c = 0;
	return output;
}

PS_OUTPUT ps_datm0_rta_correction(VS_OUTPUT input)
{
	PS_OUTPUT output;
	clip(254.5f / 255 - sample_c(input.t).a);
	output.c = 0;
	return output;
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
	return uint(exp2(32.0f) * sample_c(input.t).r);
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

PS_OUTPUT ps_convert_rgba_8i(VS_OUTPUT input)
{
	PS_OUTPUT output;
	uint2 pos = uint2(input.p.xy);
	float2 uv = (float2(pos) * ScaleOffset.xy + ScaleOffset.zw);
	float4 c = sample_c(uv);
	uint component = (pos.x >> 1) & 3u;
	output.c = c[component].xxxx;
	return output;
}

PS_OUTPUT ps_convert_rgb5a1_8i(VS_OUTPUT input)
{
	PS_OUTPUT output;
	float4 c = sample_c(input.t);
	uint4 i = uint4(c * 255.5f);
	uint v = ((i.x & 0xF8u) >> 3) | ((i.y & 0xF8u) << 2) | ((i.z & 0xF8u) << 7) | ((i.w & 0x80u) << 8);
	output.c = float((uint(input.p.x) & 1u) != 0u ? (v >> 8) : (v & 0xFFu)).xxxx / 255.0f;
	return output;
}

PS_OUTPUT ps_convert_clut_4(VS_OUTPUT input)
{
	PS_OUTPUT output;
	uint index = uint(input.p.x) + DOFFSET;
	float2 uv = float2(index & 7u, (index >> 3) & 1u) * ScaleOffset.xy + ScaleOffset.zw;
	output.c = sample_c(uv);
	return output;
}

PS_OUTPUT ps_convert_clut_8(VS_OUTPUT input)
{
	PS_OUTPUT output;
	uint index = min(uint(input.p.x) + DOFFSET, 255u);
	float2 uv = float2(index & 7u, ((index >> 4) & 0xEu) | ((index >> 3) & 1u)) * ScaleOffset.xy + ScaleOffset.zw;
	output.c = sample_c(uv);
	return output;
}

PS_OUTPUT ps_yuv(VS_OUTPUT input)
{
	PS_OUTPUT output;
	float4 i = sample_c(input.t);
	float Y = dot(i.rgb, float3(0.587, 0.114, 0.299));
	float Cb = dot(i.rgb - Y, float3(0.0, 0.565, 0.0));
	float Cr = dot(i.rgb - Y, float3(0.0, 0.0, 0.713));
	output.c = float4(EMODC == 1 ? Y : (EMODC == 2 ? Cb : Cr), Y, Cb, EMODA == 1 ? Y : i.a);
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
	if (rta)
		a = a * (255.0 / 128.0);
	bool fails = datm1 ? (a < (127.5f / 255.0f)) : (a > (127.5f / 255.0f));
	return fails ? float(PRIMID_MIN) : float(PRIMID_MAX);
}

float ps_primid_image_init_0(VS_OUTPUT input) : SV_Target0 { return primid_init(input, false, false); }
float ps_primid_image_init_1(VS_OUTPUT input) : SV_Target0 { return primid_init(input, true, false); }
float ps_primid_image_init_2(VS_OUTPUT input) : SV_Target0 { return primid_init(input, false, true); }
float ps_primid_image_init_3(VS_OUTPUT input) : SV_Target0 { return primid_init(input, true, true); }
