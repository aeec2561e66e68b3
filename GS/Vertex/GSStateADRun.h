#pragma once
// The A+D vertex runs of each vector level.

#include "GS/State/GSState.h"

#define GS_DECLARE_AD_RUN_ISA(ns) \
	namespace ns \
	{ \
		GSState::GSADRunHandler ADRunHandler(u32 prim, bool autoFlush); \
	}
GS_DECLARE_AD_RUN_ISA(isa_sse4)
GS_DECLARE_AD_RUN_ISA(isa_avx)
GS_DECLARE_AD_RUN_ISA(isa_avx2)
#undef GS_DECLARE_AD_RUN_ISA
