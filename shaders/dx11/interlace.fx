// De-interlacing passes: 0 weave, 1 bob, 2 blend, 3 and 4 the two passes of
// the adaptive mode.

Texture2D Texture : register(t0);
SamplerState Sampler : register(s0);

cbuffer cb0 : register(b0)
{
	float4 ZrH; // field or buffer index, 1 / height, height, threshold
};

struct PS_INPUT
{
	float4 p : SV_Position;
	float2 t : TEXCOORD0;
};

float4 ps_main0(PS_INPUT input) : SV_Target0
{
	const int idx = int(ZrH.x);
	const int field = idx & 1;
	const int vpos = int(input.p.y);
	if ((vpos & 1) == field)
		discard;
	return Texture.Sample(Sampler, input.t);
}

float4 ps_main1(PS_INPUT input) : SV_Target0
{
	return Texture.Sample(Sampler, input.t);
}

float4 ps_main2(PS_INPUT input) : SV_Target0
{
	float2 vstep = float2(0.0f, ZrH.y);
	float4 c0 = Texture.Sample(Sampler, input.t - vstep);
	float4 c1 = Texture.Sample(Sampler, input.t);
	float4 c2 = Texture.Sample(Sampler, input.t + vstep);
	return (c0 + c1 * 2 + c2) / 4;
}

float4 ps_main3(PS_INPUT input) : SV_Target0
{
	// Keeps this field's lines in the history buffer.
	const int idx = int(ZrH.x);
	const int field = idx & 1;
	const int vpos = int(input.p.y);
	if ((vpos & 1) != field)
		discard;
	return Texture.Sample(Sampler, input.t);
}

float4 ps_main4(PS_INPUT input) : SV_Target0
{
	// Picks the line of the current field, or blends its neighbours where
	// the two fields differ more than the threshold.
	const float sensitivity = ZrH.w;
	const int idx = int(ZrH.x);
	const int field = idx & 1;
	const float2 vstep = float2(0.0f, ZrH.y * 0.5f);
	const int vpos = int(input.p.y);
	float4 cur = Texture.Sample(Sampler, input.t);
	if ((vpos & 1) == field)
		return cur;
	float4 above = Texture.Sample(Sampler, input.t - vstep);
	float4 below = Texture.Sample(Sampler, input.t + vstep);
	float4 mix = (above + below) * 0.5f;
	float diff = dot(abs(cur - mix).rgb, float3(1, 1, 1));
	return diff > sensitivity ? mix : cur;
}
