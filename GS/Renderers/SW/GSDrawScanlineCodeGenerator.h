#pragma once
// The span routine generator, once per vector-ISA level: 4-lane code on xmm
// registers for isa_sse4 (legacy encodings) and isa_avx (VEX), 8-lane code on
// ymm registers for isa_avx2. Every key decision is taken while emitting.

#include "GS/Renderers/SW/GSNewCodeGenerator.h"
#include "GS/Renderers/SW/GSScanlineKey.h"

#include <cstddef>
#include <cstdint>

#define GS_DECLARE_SPAN_GENERATOR(ns) \
	namespace ns \
	{ \
		class GSDrawScanlineCodeGenerator : public GSNewCodeGenerator \
		{ \
		public: \
			GSDrawScanlineCodeGenerator(uint64_t key, void* code, size_t maxSize); \
			void Generate(); \
			/* False for keys whose routine is only a jump to the reference. */ \
			static bool CanGenerate(uint64_t key); \
\
		private: \
			using Xmm = Xbyak::Xmm; \
			void EmitReferenceJump(); \
			void EmitPrologue(); \
			void EmitEpilogue(); \
			void EmitSpanSetup(); \
			void EmitSpanLaneMask(); \
			void EmitSpanDepthAndFog(); \
			void EmitSpanTextureAndColour(); \
			void EmitSpanStep(); \
			void EmitHalfStep(bool group); \
			void EmitDepthTest(const Xmm& w0, const Xmm& w1); \
			void EmitTextureSample(); \
			void EmitTextureSampleLod(); \
			void EmitCoordinates(); \
			void EmitWeights(bool spriteRow); \
			void EmitPackCoordinates(bool lod); \
			/* Wrap uv0 (and uv1 with two) in the params' bounds, or in the level's in registers 5 and 6. */ \
			void EmitWrap(bool two); \
			void EmitWrapLod(bool two); \
			/* t: a free register. */ \
			void EmitWrapWithBounds(const Xbyak::Operand& minOp, const Xbyak::Operand& maxOp, const Xmm& t, bool two); \
			/* Row n (c0, c1, c2, 1.0) of the log2 polynomial's coefficients into d. */ \
			void EmitLoadLog2Coefficient(const Xmm& d, int n); \
			void EmitTexelFetch(int slot); \
			void EmitTexelRead(const int* dst, const int* addr, int count, int slot); \
			void EmitTexelReadLane(const Xmm& dst, const Xmm& addr, int lane, bool useRbx, bool notFirst); \
			void EmitLoadLevelBase(int lane, int slotOffset); \
			void EmitBroadcastDword(const Xmm& d, const Xbyak::Reg32& s); \
			void EmitTextureAlpha(); \
			void EmitMaskLoad(); \
			void EmitAlphaTest(); \
			void EmitTextureColour(); \
			void EmitFog(); \
			void EmitFrameRead(); \
			void EmitDestAlphaTest(); \
			void EmitWriteMaskCombine(); \
			void EmitDepthWrite(); \
			void EmitBlend(); \
			void EmitBlendHalf(int src, int dst, bool formFactor); \
			void EmitFrameWrite(); \
			void EmitRejectCheck(const Xmm& mask); \
			void EmitPixelRead(const Xmm& dst, const Xmm& temp, const Xbyak::Reg64& addr); \
			void EmitPixelWrite(const Xmm& src, const Xbyak::Reg64& addr, bool depth, bool fast, int psm); \
			void EmitPixelWriteLane(const Xmm& src, const Xbyak::Reg64& addr, int i, int psm); \
			void EmitWidenBytes(const Xmm& a); \
			/* Three-operand forms: d = op(s, ...), a copy first without AVX. */ \
			void Copy(const Xmm& d, const Xmm& s); \
			void ShiftImm(int op, const Xmm& d, const Xmm& s, uint8_t n); \
			void Op3(int op, const Xmm& d, const Xmm& s, const Xbyak::Operand& t); \
			void pslld(const Xmm& d, uint8_t n) { ShiftImm(1, d, d, n); } \
			void psrld(const Xmm& d, uint8_t n) { ShiftImm(2, d, d, n); } \
			void psllw(const Xmm& d, uint8_t n) { ShiftImm(3, d, d, n); } \
			void psraw(const Xmm& d, uint8_t n) { ShiftImm(4, d, d, n); } \
			void psradImm(const Xmm& d, uint8_t n) { ShiftImm(5, d, d, n); } \
			void psrlwImm(const Xmm& d, uint8_t n) { ShiftImm(6, d, d, n); } \
			void pslld(const Xmm& d, const Xmm& s, uint8_t n) { ShiftImm(1, d, s, n); } \
			void psrld(const Xmm& d, const Xmm& s, uint8_t n) { ShiftImm(2, d, s, n); } \
			void psrlwImm(const Xmm& d, const Xmm& s, uint8_t n) { ShiftImm(6, d, s, n); } \
			GSScanlineKey m_key; \
			bool m_mipmapFlag; \
			Xbyak::Label m_loop, m_step, m_exit; \
		}; \
	}
GS_DECLARE_SPAN_GENERATOR(isa_sse4)
GS_DECLARE_SPAN_GENERATOR(isa_avx)
GS_DECLARE_SPAN_GENERATOR(isa_avx2)
#undef GS_DECLARE_SPAN_GENERATOR
