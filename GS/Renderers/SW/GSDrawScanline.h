#pragma once
// The software pixel pipeline object, once per vector-ISA level: the 4-lane
// records for isa_sse4 and isa_avx, the 8-lane records for isa_avx2.

#include "GS/Renderers/SW/GSDrawScanlineCodeGenerator.h"
#include "GS/Renderers/SW/GSFunctionMap.h"
#include "GS/Renderers/SW/GSNewCodeGenerator.h"
#include "GS/Renderers/SW/GSScanlineKey.h"
#include "GS/Renderers/SW/GSScanlineRecords.h"
#include "GS/Renderers/SW/GSScanlineUsageFile.h"
#include "GS/Renderers/SW/GSVirtualAlignedClass.h"

#include <string>

#define GS_DECLARE_DRAW_SCANLINE(ns, form, lanes) \
	namespace ns \
	{ \
		using GSScanlineParams = form::GSScanlineParams; \
		using GSScanlineLocalData = form::GSScanlineLocalData; \
		using GSSetupPrimPtr = void (*)(const GSVertexSW* vertices, const uint16_t* index, const GSVertexSW& gradient, GSScanlineLocalData& local); \
		using GSDrawScanlinePtr = void (*)(int pixels, int left, int top, const GSVertexSW& v, GSScanlineLocalData& local); \
		class GSSetupPrimCodeGenerator : public GSNewCodeGenerator \
		{ \
		public: \
			GSSetupPrimCodeGenerator(uint64_t key, void* code, size_t maxSize); \
			void Generate(); \
\
		private: \
			void EmitDepth(); \
			void EmitTexture(); \
			void EmitColour(); \
			GSScanlineKey m_key; \
			bool m_enableDepth, m_enableFog, m_enableTexture, m_enableColour; \
			bool m_vertexLoaded = false; \
			int m_rows = 0; \
		}; \
		class GSDrawScanline : public GSVirtualAlignedClass<32> \
		{ \
		public: \
			static constexpr int kLanes = lanes; \
			using SetupPrimMap = GSCodeGeneratorFunctionMap<GSSetupPrimCodeGenerator, uint64_t, GSSetupPrimPtr>; \
			using DrawScanlineMap = GSCodeGeneratorFunctionMap<GSDrawScanlineCodeGenerator, uint64_t, GSDrawScanlinePtr>; \
			GSDrawScanline(); \
			~GSDrawScanline() override; \
			/* Finds or generates the draw's routines; false when a lookup gave none. */ \
			bool SelectDrawFunctions(GSScanlineParams& params); \
			void ResetCodeCache(); \
			void PrintStats() { m_drawScanline.PrintStats(); } \
			SetupPrimMap& setupPrimMap() { return m_setupPrim; } \
			DrawScanlineMap& drawScanlineMap() { return m_drawScanline; } \
			static std::string DescribeKey(uint64_t key) { return DescribeScanlineKey(key); } \
			static bool LookupCDrawScanlineUsage(uint64_t key) \
			{ \
				GSScanlineUsageFile* file = GetScanlineUsageFile(); \
				return file && file->Lookup(key); \
			} \
			static void PrepareLocalData(const GSScanlineParams& params, GSScanlineLocalData& local); \
			static void CDrawScanline(int pixels, int left, int top, const GSVertexSW& v, GSScanlineLocalData& local); \
			/* The reference span for the routine of key, which differs from the draw's for edges. */ \
			static void CDrawScanlineKeyed(int pixels, int left, int top, const GSVertexSW& v, GSScanlineLocalData& local, uint64_t key); \
			static void FillRect(int left, int top, int right, int bottom, const GSVertexSW& v, const GSScanlineLocalData& local); \
\
		private: \
			SetupPrimMap m_setupPrim{"GSSetupPrim"}; \
			DrawScanlineMap m_drawScanline{"GSDrawScanline"}; \
		}; \
	}
GS_DECLARE_DRAW_SCANLINE(isa_sse4, GSScanline4Lane, 4)
GS_DECLARE_DRAW_SCANLINE(isa_avx, GSScanline4Lane, 4)
GS_DECLARE_DRAW_SCANLINE(isa_avx2, GSScanline8Lane, 8)
#undef GS_DECLARE_DRAW_SCANLINE
