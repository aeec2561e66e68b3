// Present shaders: the final copy into the window, with optional TV filters.

Texture2D Texture : register(t0);
SamplerState TextureSampler : register(s0);

cbuffer cb0 : register(b0)
{
	float4 u_source_rect;
	float4 u_target_rect;
	float2 u_source_size;
	float2 u_target_size;
	float2 u_target_resolution;
	float2 u_rcp_target_resolution;
	float2 u_source_resolution;
	float2 u_rcp_source_resolution;
	float u_time;
	float3 cb0_pad;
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

float4 ps_copy(VS_OUTPUT input) : SV_Target0
{
	return sample_c(input.t);
}

float4 ps_filter_scanlines(VS_OUTPUT input) : SV_Target0
{
	float4 c = sample_c(input.t);
	return c * saturate(0.5 + 0.5 * (uint(input.p.y) & 1u));
}

float4 ps_filter_diagonal(VS_OUTPUT input) : SV_Target0
{
	uint4 p = uint4(input.p);
	float4 c = sample_c(input.t);
	return c * ((p.x + p.y) % 3u == 0u ? 1.0 : 0.75);
}

float4 ps_filter_triangular(VS_OUTPUT input) : SV_Target0
{
	uint4 p = uint4(input.p);
	float4 c = sample_c(input.t);
	return c * (((p.x + ((p.y >> 1) & 1u) * 3u) >> 1) % 3u == 0u ? 1.0 : 0.75);
}

float4 ps_filter_complex(VS_OUTPUT input) : SV_Target0
{
	float2 texel = u_rcp_source_resolution;
	float4 c = sample_c(input.t) * 0.5;
	c += sample_c(input.t + float2(texel.x, 0)) * 0.125;
	c += sample_c(input.t - float2(texel.x, 0)) * 0.125;
	c += sample_c(input.t + float2(0, texel.y)) * 0.125;
	c += sample_c(input.t - float2(0, texel.y)) * 0.125;
	return c;
}

float4 ps_filter_lottes(VS_OUTPUT input) : SV_Target0
{
	// A soft shadow mask over slightly curved scanlines.
	float2 uv = input.t;
	float scan = 0.5 + 0.5 * cos(uv.y * u_source_resolution.y * 6.2831853);
	float mask = 0.85 + 0.15 * frac(input.p.x / 3.0);
	return float4(sample_c(uv).rgb * lerp(0.7, 1.0, scan) * mask, 1.0);
}

float4 ps_4x_rgss(VS_OUTPUT input) : SV_Target0
{
	float2 dxy = float2(ddx(input.t.x), ddy(input.t.y));
	float3 color = 0;
	color += sample_c(input.t + float2(-0.375, 0.125) * dxy).rgb;
	color += sample_c(input.t + float2(0.125, 0.375) * dxy).rgb;
	color += sample_c(input.t + float2(0.375, -0.125) * dxy).rgb;
	color += sample_c(input.t + float2(-0.125, -0.375) * dxy).rgb;
	return float4(color * 0.25, 1.0);
}

float4 ps_automagical_supersampling(VS_OUTPUT input) : SV_Target0
{
	float2 ratio = (u_source_size / u_target_size) * 0.5;
	float2 steps = ceil(ratio);
	float3 col = sample_c(input.t).rgb;
	float div = 1;
	for (float y = -steps.y; y <= steps.y; y++)
	{
		for (float x = -steps.x; x <= steps.x; x++)
		{
			col += sample_c(input.t + float2(x, y) * u_rcp_source_resolution).rgb;
			div++;
		}
	}
	return float4(col / div, 1.0);
}
