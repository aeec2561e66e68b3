// Brightness, contrast, saturation and gamma of the presented picture.

Texture2D Texture : register(t0);
SamplerState Sampler : register(s0);

cbuffer cb0 : register(b0)
{
	float4 params; // brightness, contrast, saturation, gamma; 1.0 leaves each alone
};

struct PS_INPUT
{
	float4 p : SV_Position;
	float2 t : TEXCOORD0;
};

float4 ps_main(PS_INPUT input) : SV_Target0
{
	float4 c = Texture.Sample(Sampler, input.t);
	float3 rgb = c.rgb * params.x;
	float lum = dot(rgb, float3(0.2125, 0.7154, 0.0721));
	rgb = lerp(lum.xxx, rgb, params.z);
	rgb = lerp(float3(0.5, 0.5, 0.5), rgb, params.y);
	rgb = pow(saturate(rgb), 1.0 / max(params.w, 0.01));
	return float4(rgb, c.a);
}
