// Contrast-adaptive sharpening and resizing as a compute shader.

#define A_HLSL 1
#ifndef CAS_SHARPEN_ONLY
#define CAS_SHARPEN_ONLY 0
#endif
#include "ffx_a.h"

cbuffer cb0 : register(b0)
{
	uint4 const0;
	uint4 const1;
	int2 srcOffset;
};

Texture2D<float4> imgSrc : register(t0);
RWTexture2D<float4> imgDst : register(u0);

AF3 CasLoad(ASU2 pos)
{
	return imgSrc.Load(int3(srcOffset + pos, 0)).rgb;
}

#include "ffx_cas.h"

[numthreads(64, 1, 1)]
void cs_main(uint3 LocalThreadId : SV_GroupThreadID, uint3 WorkGroupId : SV_GroupID)
{
	// Each group of 64 threads covers a 16x16 tile in 8x8 quarters.
	AU2 gxy = AU2(LocalThreadId.x % 8u, LocalThreadId.x / 8u) + AU2(WorkGroupId.x << 4u, WorkGroupId.y << 4u);
	for (uint q = 0; q < 4; q++)
	{
		AU2 p = gxy + AU2((q & 1u) * 8u, (q >> 1) * 8u);
		AF3 c;
		CasFilter(c.r, c.g, c.b, p, const0, const1, CAS_SHARPEN_ONLY != 0);
		imgDst[p] = float4(c, 1);
	}
}

// The same filter as a full-screen pixel pass, for devices that draw it.
float4 ps_main(float4 pos : SV_Position) : SV_Target0
{
	AF3 c;
	CasFilter(c.r, c.g, c.b, AU2(pos.xy), const0, const1, CAS_SHARPEN_ONLY != 0);
	return float4(c, 1);
}
