// Fast approximate anti-aliasing: finds luma edges and blends across them.
// Shared by the devices; FXAA_HLSL_5 or FXAA_GLSL selects the dialect, and
// FXAA_GLSL_VK adds the Vulkan device's bindings and entry.

#if defined(FXAA_GLSL_VK) && FXAA_GLSL_VK == 1
#define FXAA_GLSL 1
layout(set = 0, binding = 0) uniform sampler2D TextureSampler;
layout(location = 0) in vec2 v_tex;
layout(location = 0) out vec4 o_col0;
#endif

#if defined(FXAA_GLSL) && FXAA_GLSL == 1
#define float2 vec2
#define float3 vec3
#define float4 vec4
#define lerp mix
#define saturate(x) clamp(x, 0.0, 1.0)
#define SampleLevel(uv) textureLod(TextureSampler, uv, 0.0)
#else
Texture2D Texture : register(t0);
SamplerState TextureSampler : register(s0);
#define SampleLevel(uv) Texture.SampleLevel(TextureSampler, uv, 0)
cbuffer cb0 : register(b0)
{
	float4 RcpFrame; // 1 / width, 1 / height
};
#endif

float FxaaLuma(float4 c)
{
	return dot(c.rgb, float3(0.299, 0.587, 0.114));
}

float4 FxaaPixelShader(float2 pos, float2 rcp)
{
	float4 rgbM = SampleLevel(pos);
	float lumaM = FxaaLuma(rgbM);
	float lumaN = FxaaLuma(SampleLevel(pos + float2(0.0, -rcp.y)));
	float lumaS = FxaaLuma(SampleLevel(pos + float2(0.0, rcp.y)));
	float lumaW = FxaaLuma(SampleLevel(pos + float2(-rcp.x, 0.0)));
	float lumaE = FxaaLuma(SampleLevel(pos + float2(rcp.x, 0.0)));
	float lumaMin = min(lumaM, min(min(lumaN, lumaS), min(lumaW, lumaE)));
	float lumaMax = max(lumaM, max(max(lumaN, lumaS), max(lumaW, lumaE)));
	float range = lumaMax - lumaMin;
	if (range < max(0.0312, lumaMax * 0.125))
		return rgbM;
	bool horizontal = abs(lumaN + lumaS - 2.0 * lumaM) >= abs(lumaW + lumaE - 2.0 * lumaM);
	float2 step = horizontal ? float2(0.0, rcp.y) : float2(rcp.x, 0.0);
	float lumaA = horizontal ? lumaN : lumaW;
	float lumaB = horizontal ? lumaS : lumaE;
	float2 dir = abs(lumaA - lumaM) >= abs(lumaB - lumaM) ? -step : step;
	float blend = saturate(range / max(lumaMax, 0.0001)) * 0.5;
	float4 other = SampleLevel(pos + dir * 0.5);
	return lerp(rgbM, other, blend);
}

#if !defined(FXAA_GLSL) || FXAA_GLSL == 0
struct PS_INPUT
{
	float4 p : SV_Position;
	float2 t : TEXCOORD0;
};

float4 ps_main(PS_INPUT input) : SV_Target0
{
	float4 c = FxaaPixelShader(input.t, RcpFrame.xy);
	return float4(c.rgb, 1.0);
}
#endif

#if defined(FXAA_HLSL) && FXAA_HLSL == 1
float4 main(PS_INPUT input) : SV_Target0
{
	return ps_main(input);
}
#endif

#if defined(FXAA_GLSL_VK) && FXAA_GLSL_VK == 1
void ps_main()
{
	vec2 rcp = 1.0 / vec2(textureSize(TextureSampler, 0));
	o_col0 = vec4(FxaaPixelShader(v_tex, rcp).rgb, 1.0);
}
#endif
