/*
 * Declares the same two generator classes once per vector level, each in its own namespace so the
 * equal names don't clash. Construction takes the key and the bounded output buffer; Generate is a
 * separate call.
 */
#pragma once
// The SetupPrim and span code generators of each vector level.

#include "GS/Renderers/SW/GSDrawScanline.h"
#include "GS/Renderers/SW/GSNewCodeGenerator.h"

// Lines are spliced before comments are stripped, so a line comment inside this body would swallow
// the rest of it.
#define GS_DECLARE_SCANLINE_GENERATORS(ns) \
	namespace ns \
	{ \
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
			bool m_tableLoaded = false; \
			bool m_vertexLoaded = false; \
			int m_rows = 0; \
		}; \
		class GSDrawScanlineCodeGenerator : public GSNewCodeGenerator \
		{ \
		public: \
			GSDrawScanlineCodeGenerator(uint64_t key, void* code, size_t maxSize); \
			void Generate(); \
\
		private: \
			GSScanlineKey m_key; \
		}; \
	}
GS_DECLARE_SCANLINE_GENERATORS(isa_sse4)
GS_DECLARE_SCANLINE_GENERATORS(isa_avx)
GS_DECLARE_SCANLINE_GENERATORS(isa_avx2)
#undef GS_DECLARE_SCANLINE_GENERATORS
