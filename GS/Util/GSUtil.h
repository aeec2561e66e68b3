#pragma once
// Pixel-format names, masks and relations, register field names and small
// rectangle helpers shared by the GS code.

#include "GS/Util/GSConfig.h"
#include "GS/Memory/GSLocalMemory.h"
#include "GS/State/GSRegisterImages.h"

namespace GSUtil
{
	const char* GetPSMName(u32 psm);
	bool IsValidPSM(u32 psm);
	u32 GetChannelMask(u32 psm);
	u32 GetFrameChannelMask(u32 psm, u32 fbmsk);
	u32 GetPrimClass(u32 prim);

	bool HasSharedBits(u32 a, u32 b);
	bool HasSharedBitsAt(u32 bpA, u32 psmA, u32 bpB, u32 psmB);
	u64 GetSharedBitsRow(u32 psm);
	bool HasSharedBitsInRow(u32 psm, u64 row);
	bool HasCompatibleBits(u32 a, u32 b);
	bool HasSameSwizzleBits(u32 a, u32 b);

	const char* GetPrimName(u32 prim);
	const char* GetPrimClassName(u32 cls);
	const char* GetACName(u32 ac);
	const char* GetSCANMSKName(u32 msk);
	const char* GetTCCName(u32 tcc);
	const char* GetTFXName(u32 tfx);
	const char* GetLCMName(u32 lcm);
	const char* GetMMAGName(u32 mmag);
	const char* GetMMINName(u32 mmin);
	const char* GetWMName(u32 wm);
	const char* GetATSTName(u32 atst);
	const char* GetAFAILName(u32 afail);
	const char* GetDATMName(u32 datm);
	const char* GetZTSTName(u32 ztst);
	const char* GetABDName(u32 v);
	const char* GetACName_ALPHA(u32 v);
	const char* GetPerfCounterName(u32 index, bool extended);

	// Asks the Direct3D autodetection once per process; this platform runs
	// Vulkan where that answer is a Direct3D device.
	GSRendererType GetPreferredRenderer();
	// The autodetection consulted by GetPreferredRenderer; tests replace it.
	using RendererProbe = GSRendererType (*)();
	void SetPreferredRendererProbe(RendererProbe probe);
	void ResetPreferredRendererCache();

	// Block number (14 bits) of pixel (x, y) in a buffer (bp, bw, psm).
	u32 BlockNumber(u32 psm, int x, int y, u32 bp, u32 bw);

	// The texel rectangle a texture's wrap modes can reach.
	GSRect TextureRegion(const GIFRegTEX0& TEX0, const GIFRegCLAMP& CLAMP);

	constexpr GSRect RectIntersect(const GSRect& a, const GSRect& b)
	{
		return {a.left > b.left ? a.left : b.left, a.top > b.top ? a.top : b.top,
			a.right < b.right ? a.right : b.right, a.bottom < b.bottom ? a.bottom : b.bottom};
	}
	constexpr GSRect RectUnion(const GSRect& a, const GSRect& b)
	{
		return {a.left < b.left ? a.left : b.left, a.top < b.top ? a.top : b.top,
			a.right > b.right ? a.right : b.right, a.bottom > b.bottom ? a.bottom : b.bottom};
	}
	// Every coordinate of a clamped into b.
	constexpr GSRect RectClamp(const GSRect& a, const GSRect& b)
	{
		auto c = [](int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); };
		return {c(a.left, b.left, b.right), c(a.top, b.top, b.bottom), c(a.right, b.left, b.right), c(a.bottom, b.top, b.bottom)};
	}
	constexpr bool RectNonEmpty(const GSRect& r) { return r.right > r.left && r.bottom > r.top; }
} // namespace GSUtil
