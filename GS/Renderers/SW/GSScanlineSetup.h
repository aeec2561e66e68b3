#pragma once
// The scanline key set-up of a draw, once per vector-ISA level: the fields
// the software renderer and the hardware renderer's software-primitive path
// fill alike from the drawing context.

#include "GS/State/GSDrawingContext.h"
#include "GS/State/GSDrawingEnvironment.h"
#include "GS/Vertex/GSVertexTrace.h"
#include "GS/Renderers/SW/GSDrawScanline.h"

#include <cstdint>

#define GS_DECLARE_SCANLINE_SETUP(ns) \
	namespace ns \
	{ \
		GSScanlineAddressing ScanlineAddressing(const GSOffset& off); \
		/* Sets ATST and AFAIL (LESS and GREATER become LEQUAL and GEQUAL); returns the reference. */ \
		int32_t SetupAlphaTest(const GSDrawingContext& ctx, uint32_t fpsm, GSScanlineKey& key); \
		/* The LOD constants of a mipmapped draw; returns MXL. */ \
		int SetupMipLod(const GSDrawingContext& ctx, float lodx, GSScanlineKey& key, GSScanlineParams& p); \
		void SetUvBounds(GSScanlineParams& p, uint16_t ulo, uint16_t uhi, uint16_t um, uint16_t vlo, uint16_t vhi, uint16_t vm); \
		void SetFogColour(GSScanlineParams& p, uint32_t fog); \
		/* Blend fields but AA1, RFB, colour clamp and FBA. */ \
		void SetupBlendKey(const GSDrawingContext& ctx, const GSDrawingEnvironment& env, const GIFRegPRIM& prim, bool opaque, \
			uint32_t fm, uint32_t fmask, GSScanlineKey& key, GSScanlineParams& p); \
		void SetupDepthKey(const GSDrawingContext& ctx, const GSVertexTrace& vt, bool zwrite, bool ztest, GSScanlineKey& key); \
		void SetWriteMasks(GSScanlineParams& p, const GSScanlineKey& key, uint32_t fm, uint32_t zm); \
		/* Whether every sprite vertex starts a pixel column on a lane boundary. */ \
		bool SpriteColumnsAligned(const GSDrawingContext& ctx, const GSVertex* v, uint32_t count); \
	}
GS_DECLARE_SCANLINE_SETUP(isa_sse4)
GS_DECLARE_SCANLINE_SETUP(isa_avx)
GS_DECLARE_SCANLINE_SETUP(isa_avx2)
#undef GS_DECLARE_SCANLINE_SETUP
