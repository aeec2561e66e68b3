#pragma once
// The software GS renderer, once per vector-ISA level: draws the GS command
// stream into GS local memory on the GS thread or on rasterizer workers.

#include "GS/Util/GSRingHeap.h"
#include "GS/Renderers/Common/GSRenderer.h"
#include "GS/Renderers/SW/GSRasterizer.h"
#include "GS/Renderers/SW/GSScanlineSetup.h"
#include "GS/Renderers/SW/GSTextureCacheSW.h"

#include <atomic>
#include <cstdint>
#include <memory>

// A vertex converter: (context, destination, source, count).
using GSConvertVertexFn = void (*)(const GSDrawingContext& ctx, GSVertexSW* dst, const GSVertex* src, int count);


// Rows of 32-bit pixels the display read can hold: 2048 x 2048 at an 8 KiB pitch.
inline constexpr int kGSOutputPitch = 8192;
inline constexpr int kGSOutputSize = 2048;

// What the renderers of the three levels share.
struct GSRendererSWCommon
{
	// The process-wide converter table of the chosen level, indexed by
	// class x 8 + TME x 4 + FST x 2 + Q-division.
	static GSConvertVertexFn ConvertVertexTable[32];
	// Writes the 8 x 8 words of the expanded dither table for DIMX.
	static void ExpandDitherMatrix(int16_t* dst, uint64_t dimx);
};

#define GS_DECLARE_RENDERER_SW(ns) \
	namespace ns \
	{ \
		class GSRendererSW final : public GSRenderer, public GSRendererSWCommon \
		{ \
		public: \
			enum SyncPoint \
			{ \
				NoSync = 0, \
				SyncBeforeUpload = 1, \
				SyncAfterUpload = 2, \
			}; \
			struct SourceLevel \
			{ \
				GSRect rect; \
				GSTextureCacheSW::Texture* texture; \
			}; \
			class SharedData final : public GSRasterizerData \
			{ \
			public: \
				explicit SharedData(GSRendererSW& renderer) \
					: m_renderer(renderer) \
				{ \
					m_sources[0].texture = nullptr; \
				} \
				~SharedData() override; \
				/* The target pages the draw writes, for the texture cache. */ \
				void NotePages(const GSOffset::PageWalker* frame, const GSOffset::PageWalker* depth, uint32_t framePsm, \
					uint32_t depthPsm); \
				/* Counts the noted pages and the sources' as in use until the record is freed. */ \
				void AcquirePageUses(); \
				void ReleasePageUses(); \
				bool UploadTextures(); \
				GSRendererSW& m_renderer; \
				GSOffset::PageWalker m_frame_pages{}; \
				GSOffset::PageWalker m_depth_pages{}; \
				uint32_t m_frame_psm = 0, m_depth_psm = 0; \
				bool m_holds_frame = false, m_holds_depth = false; \
				bool m_holds_page_uses = false; \
				SourceLevel m_sources[8]{}; \
				int32_t m_sync_point = NoSync; \
			}; \
			using SharedDataPtr = GSRingHeap::SharedPtr<SharedData>; \
\
			static void InitConvertVertexTable(); \
			/* The converters of points, lines and triangles, then of sprites. */ \
			static void ConvertVertexUntextured(const GSDrawingContext& ctx, GSVertexSW* dst, const GSVertex* src, int count); \
			static void ConvertVertexST(const GSDrawingContext& ctx, GSVertexSW* dst, const GSVertex* src, int count); \
			static void ConvertVertexSTOverQ(const GSDrawingContext& ctx, GSVertexSW* dst, const GSVertex* src, int count); \
			static void ConvertVertexUV(const GSDrawingContext& ctx, GSVertexSW* dst, const GSVertex* src, int count); \
			static void ConvertSpriteVertexUntextured(const GSDrawingContext& ctx, GSVertexSW* dst, const GSVertex* src, int count); \
			static void ConvertSpriteVertexST(const GSDrawingContext& ctx, GSVertexSW* dst, const GSVertex* src, int count); \
			static void ConvertSpriteVertexSTOverQ(const GSDrawingContext& ctx, GSVertexSW* dst, const GSVertex* src, int count); \
			static void ConvertSpriteVertexUV(const GSDrawingContext& ctx, GSVertexSW* dst, const GSVertex* src, int count); \
			/* This level's converters in the order of ConvertVertexTable. */ \
			static const GSConvertVertexFn s_converters[32]; \
			/* Null when the object cannot be allocated. */ \
			static GSRendererSW* CreateInstance(int threads); \
\
			explicit GSRendererSW(int threads); \
			~GSRendererSW() override; \
\
			bool IsCoverageAlphaSupported() override { return UsesCoverageAlpha(); } \
			void Reset(bool hardwareReset) override; \
			void Draw() override; \
			void InvalidateVideoMem(const GIFRegBITBLTBUF& BITBLTBUF, const GSRect& r) override; \
			void InvalidateLocalMem(const GIFRegBITBLTBUF& BITBLTBUF, const GSRect& r, bool clut = false) override; \
			GSTexture* GetOutput(int i, float& scale, int& y_offset) override; \
			GSTexture* GetFeedbackOutput(float& scale) override; \
			void Destroy() override; \
			void VSync(u32 field, bool registers_written, bool idle_frame) override; \
\
			void Sync(int reason); \
			bool BuildScanlineParams(SharedData& data); \
			bool CheckTargetConflicts(const GSOffset::PageWalker* fw, const GSOffset::PageWalker* dw, const GSRect& r); \
			bool CheckSourceConflicts(const SharedData& data); \
			void SubmitDraw(SharedDataPtr& data, bool here); \
			/* A palette or dither table a draw record owns, freed with it. */ \
			void* AllocateDrawTable(size_t bytes); \
			static void FreeDrawTable(const void* p); \
\
			IRasterizer* Rasterizer() const { return m_rasterizerFront.get(); } \
			GSTextureCacheSW* TextureCache() const { return m_textureCache.get(); } \
			const uint8_t* OutputBuffer() const { return m_outputBuffer; } \
			uint32_t FramePageUse(uint32_t page) const { return m_framePageUse[page & 511].load(); } \
			uint32_t DepthPageUse(uint32_t page) const { return m_depthPageUse[page & 511].load(); } \
			uint32_t TexturePageUse(uint32_t page) const { return m_texturePageUse[page & 511].load(); } \
			/* Draws skipped before queueing because they change nothing. */ \
			uint64_t SkippedDraws() const { return m_skippedDraws; } \
\
		private: \
			friend class SharedData; \
			std::unique_ptr<IRasterizer> m_rasterizerFront; \
			std::unique_ptr<GSTextureCacheSW> m_textureCache; \
			GSRingHeap m_drawHeap; \
			GSTexture* m_outputTextures[2] = {}; \
			uint8_t* m_outputBuffer = nullptr; \
			const GSPixelOffsetFZ* m_lastTargetOffset = nullptr; \
			GSRect m_targetBounds{}; \
			uint32_t m_targetPages[16] = {}; \
			/* Live records per page using it as frame, as depth and as texture; \
			   32 bits each so that no count wraps. */ \
			std::atomic<uint32_t> m_framePageUse[512]; \
			std::atomic<uint32_t> m_depthPageUse[512]; \
			std::atomic<uint32_t> m_texturePageUse[512]; \
			uint64_t m_lastDIMX = 0; \
			alignas(32) int16_t m_ditherTable[64] = {}; \
			uint64_t m_skippedDraws = 0; \
		}; \
	}
GS_DECLARE_RENDERER_SW(isa_sse4)
GS_DECLARE_RENDERER_SW(isa_avx)
GS_DECLARE_RENDERER_SW(isa_avx2)
#undef GS_DECLARE_RENDERER_SW

// The software renderer of the processor's level, with the configured threads.
std::unique_ptr<GSRenderer> GSCreateRendererSW(int isaLevel, int threads);
// Makes GSCreateRenderer build this renderer for the software renderer type:
// the level the pipeline follows, GSConfig's extra-thread count.
void GSRegisterRendererSW();
