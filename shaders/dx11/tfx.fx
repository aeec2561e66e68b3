// The hardware renderer's draw shaders, specialised by the selector macros.

#ifndef VS_TME
#define VS_TME 1
#define VS_FST 1
#define VS_IIP 0
#define VS_EXPAND 0
#endif
#ifndef PS_TFX
#define PS_TFX 0
#define PS_TCC 1
#define PS_ATST 0
#define PS_AFAIL 0
#define PS_FOG 0
#define PS_IIP 0
#define PS_FST 0
#define PS_NO_COLOR 0
#define PS_COLCLIP 0
#endif
#ifndef PS_RTA_SRC_CORRECTION
#define PS_RTA_SRC_CORRECTION 0
#endif

cbuffer cb0 : register(b0)
{
	float2 VertexScale;
	float2 VertexOffset;
	float2 TextureScale;
	float2 TextureOffset;
	float2 PointSize;
	uint MaxDepth;
	float LineAA1Width;
};

cbuffer cb1 : register(b1)
{
	uint BaseVertex;
	uint BaseIndex;
	uint2 push_pad;
};

cbuffer cb_ps : register(b0)
{
	float3 FogColor;
	float AREF;
	float4 WH;
	float4 TA_MaxDepth_Af;
};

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

struct VS_OUTPUT
{
	float4 p : SV_Position;
	float4 t : TEXCOORD0;
	float4 c : COLOR0;
};

VS_OUTPUT vs_common(float2 st, float4 c, float q, uint2 p, uint z, uint2 uv, float f)
{
	VS_OUTPUT output;
	float2 pos = float2(p) * VertexScale - VertexOffset;
	output.p = float4(pos, float(min(z, MaxDepth)) * exp2(-32.0f), 1.0f);
	// The GS samples a pixel at its corner, so a sprite drawn texel for pixel
	// reads every texel on its boundary; 1/1024 of a texel keeps the float
	// rounding of a large drawing offset from reading the texel before.
	if (VS_TME && VS_FST)
		output.t = float4((float2(uv) + 1.0f / 64.0f) * TextureScale, 1.0f, f);
	else
		output.t = float4(st, q, f);
	output.c = c;
	return output;
}

VS_OUTPUT vs_main(VS_INPUT input)
{
	// The GS keeps F in the low byte.
	return vs_common(input.st, float4(input.c), input.q, input.p, input.z, input.uv, input.f.x);
}

struct GSVertexRecord
{
	float2 st;
	uint rgba;
	float q;
	uint xy;
	uint z;
	uint uv;
	uint fog;
};

StructuredBuffer<GSVertexRecord> vertices : register(t0);

VS_OUTPUT vs_main_expand(uint vid : SV_VertexID)
{
	// Each primitive is widened into a quad from its own corner vertex.
	GSVertexRecord v = vertices[BaseVertex + (vid >> 2)];
	uint4 c = uint4(v.rgba & 0xFF, (v.rgba >> 8) & 0xFF, (v.rgba >> 16) & 0xFF, v.rgba >> 24);
	uint2 p = uint2(v.xy & 0xFFFF, v.xy >> 16);
	uint2 uv = uint2(v.uv & 0xFFFF, v.uv >> 16);
	VS_OUTPUT o = vs_common(v.st, float4(c), v.q, p, v.z, uv, float(v.fog & 0xFF) / 255.0f);
	float2 corner = float2(vid & 1, (vid >> 1) & 1);
	o.p.xy += (corner * 2.0f - 1.0f) * PointSize;
	return o;
}

Texture2D<float4> Texture : register(t0);
SamplerState TextureSampler : register(s0);

struct PS_OUTPUT
{
	float4 c0 : SV_Target0;
};

PS_OUTPUT ps_main(VS_OUTPUT input)
{
	PS_OUTPUT output;
	float4 c = input.c / 255.0f;
	if (PS_TFX != 4)
	{
		float2 uv = PS_FST ? input.t.xy * WH.zw : input.t.xy / max(input.t.z, 1e-6f);
		float4 t = Texture.Sample(TextureSampler, uv);
		// The source holds its alpha with 0x80 stored as one: back to the GS's scale.
		if (PS_RTA_SRC_CORRECTION)
			t.a *= 128.25f / 255.0f;
		if (PS_TFX == 0)
			c = float4(c.rgb * t.rgb * 2.0f, PS_TCC ? c.a * t.a * 2.0f : c.a);
		else if (PS_TFX == 1)
			c = float4(t.rgb, PS_TCC ? t.a : c.a);
		else
			c = float4(c.rgb * t.rgb * 2.0f + c.a, PS_TCC ? t.a + c.a : c.a);
	}
	if (PS_ATST == 1 && c.a * 255.0f < AREF && PS_AFAIL == 0)
		discard;
	if (PS_FOG)
		c.rgb = lerp(FogColor, c.rgb, input.t.w);
	if (PS_COLCLIP)
		c.rgb = frac(c.rgb * (255.0f / 256.0f)) * (256.0f / 255.0f);
	output.c0 = PS_NO_COLOR ? float4(0, 0, 0, 0) : saturate(c);
	return output;
}
