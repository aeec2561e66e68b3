#pragma once
// The software rasterizers, once per vector-ISA level: the draw record, the
// per-thread rasterizer with its line and antialiased-edge walkers, and the
// single-threaded and worker-thread fronts.

#include "GS/Memory/GSLocalMemory.h"
#include "GS/Util/GSRingHeap.h"
#include "GS/Renderers/SW/GSDrawScanline.h"
#include "GS/Renderers/SW/GSVirtualAlignedClass.h"
#include "common/Threading.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// One inside test of a triangle edge on a 1/16-pixel grid: a·x + b·y + c > 0.
struct GSEdgeFunction
{
	int32_t a, b, c;
	int32_t At(int32_t x, int32_t y) const
	{
		return static_cast<int32_t>(uint32_t(a) * uint32_t(x) + uint32_t(b) * uint32_t(y) + uint32_t(c));
	}
};

// The most extra rasterizer threads; the band search relies on 16 spare bands.
inline constexpr int kGSMaxRasterizerThreads = 16;
inline constexpr int kGSEdgeBufferRecords = 2048;

// The configured band shift, 4 unless it is 1 to 8.
int GSRasterizerBandShift();

#define GS_DECLARE_RASTERIZER(ns) \
	namespace ns \
	{ \
		class GSRasterizerData : public GSVirtualAlignedClass<32> \
		{ \
		public: \
			GSRasterizerData() = default; \
			~GSRasterizerData() override; \
			GSRasterizerData(const GSRasterizerData&) = delete; \
			GSRasterizerData& operator=(const GSRasterizerData&) = delete; \
			/* Vertices and indices in one ring block: 64-byte vertex records for \
			   the even-rounded count, then the indices. */ \
			bool AllocateBuffer(GSRingHeap& heap, int vertexCount, int indexCount); \
			GSRect scissor{}; \
			GSRect bounds{}; \
			int32_t primClass = 7; \
			uint8_t* buffer = nullptr; \
			GSVertexSW* vertices = nullptr; \
			int32_t vertexCount = 0; \
			uint16_t* indices = nullptr; \
			int32_t indexCount = 0; \
			uint8_t scanMask = 0; \
			alignas(32) GSScanlineParams params{}; \
		}; \
		using GSRasterizerDataPtr = GSRingHeap::SharedPtr<GSRasterizerData>; \
\
		class GSRasterizer : public GSVirtualAlignedClass<32> \
		{ \
		public: \
			using EdgeFn = void (GSRasterizer::*)(const GSVertexSW&, const GSVertexSW&, const GSVertexSW&, \
				const GSEdgeFunction&, const GSEdgeFunction&); \
			using LineFn = void (GSRasterizer::*)(const GSVertexSW&, const GSVertexSW&, const GSVertexSW&); \
			struct DrawFunctionTable \
			{ \
				EdgeFn edge[32]; \
				LineFn line[16]; \
			}; \
			static const DrawFunctionTable s_functions; \
\
			GSRasterizer(int threadIndex, int threadCount); \
			~GSRasterizer() override; \
			GSRasterizer(const GSRasterizer&) = delete; \
			GSRasterizer& operator=(const GSRasterizer&) = delete; \
\
			void Draw(GSRasterizerData& data); \
			bool IsOwnRow(int y) const { return m_band_mine[y >> m_band_shift] != 0; } \
			bool PassesScanMask(int y) const { return !(m_scan_mask & 2) || (y & 1) != (m_scan_mask & 1); } \
			int FirstOwnRow(int y) const; \
			int NextOwnRow(int y) const; \
\
			template <bool xMajor, bool dxNonNegative, bool dyNonNegative, bool antialiased> \
			void DrawLinePixels(const GSVertexSW& p0, const GSVertexSW& p1, const GSVertexSW& step); \
			template <bool xMajor, bool dxNonNegative, bool dyNonNegative, bool onEdgeInside, bool outsideLower> \
			void DrawAntialiasedEdge(const GSVertexSW& p0, const GSVertexSW& p1, const GSVertexSW& step, \
				const GSEdgeFunction& ea, const GSEdgeFunction& eb); \
\
			int32_t m_thread_index; \
			int32_t m_thread_count; \
			int32_t m_band_shift; \
			uint8_t* m_band_mine = nullptr; \
			uint8_t m_scan_mask = 0; \
			GSRect m_scissor{}; \
			float m_scissor_x[4] = {}; \
			float m_scissor_y[4] = {}; \
			struct \
			{ \
				GSVertexSW* buff = nullptr; \
				int32_t count = 0; \
			} m_edge; \
			int32_t m_pixel_sum = 0; \
			int32_t m_pixels_drawn = 0; \
			alignas(32) GSScanlineLocalData m_local{}; \
			GSSetupPrimPtr m_setup_fn = nullptr; \
			GSDrawScanlinePtr m_span_fn = nullptr; \
			GSDrawScanlinePtr m_edge_fn = nullptr; \
\
		private: \
			void DrawPoint(const GSVertexSW* v, int count, const uint16_t* index, bool scissorTest); \
			void DrawLine(const GSVertexSW* v, const uint16_t* index); \
			void DrawTriangle(const GSVertexSW* v, const uint16_t* index); \
			void DrawSprite(const GSVertexSW* v, const uint16_t* index); \
			/* Hands the edge buffer to the set-up and the routine, then empties it. */ \
			void Flush(const GSVertexSW& step, GSDrawScanlinePtr fn); \
			/* A walker makes room for one more record. */ \
			void Reserve(int records) \
			{ \
				if (m_edge.count + records > kGSEdgeBufferRecords) \
					Flush(m_flush_step, m_flush_fn); \
			} \
			const GSVertexSW* m_flush_vertices = nullptr; \
			const uint16_t* m_flush_index = nullptr; \
			GSDrawScanlinePtr m_flush_fn = nullptr; \
			GSVertexSW m_flush_step{}; \
		}; \
\
		class IRasterizer : public GSVirtualAlignedClass<32> \
		{ \
		public: \
			~IRasterizer() override = default; \
			virtual void Queue(const GSRasterizerDataPtr& data) = 0; \
			virtual void Sync() = 0; \
			virtual bool IsSynced() const = 0; \
			virtual int ReadPixelCount(bool reset) = 0; \
			virtual void PrintStats() = 0; \
			/* Draws skipped because no routine could be selected. */ \
			uint64_t SkippedDraws() const { return m_skipped.load(std::memory_order_relaxed); } \
\
		protected: \
			std::atomic<uint64_t> m_skipped{0}; \
		}; \
\
		class GSSingleRasterizer final : public IRasterizer \
		{ \
		public: \
			GSSingleRasterizer(); \
			void DrawImmediate(GSRasterizerData& data); \
			void Queue(const GSRasterizerDataPtr& data) override { DrawImmediate(*data); } \
			void Sync() override {} \
			bool IsSynced() const override { return true; } \
			int ReadPixelCount(bool reset) override; \
			void PrintStats() override { m_pipeline.PrintStats(); } \
			GSDrawScanline& Pipeline() { return m_pipeline; } \
\
		private: \
			GSDrawScanline m_pipeline; \
			GSRasterizer m_rasterizer; \
		}; \
\
		class GSRasterizerWorker \
		{ \
		public: \
			static constexpr uint32_t kSlots = 65536; \
			GSRasterizerWorker(std::function<void()> onStart, std::function<void(GSRasterizerDataPtr&)> onItem, \
				std::function<void()> onStop); \
			~GSRasterizerWorker(); \
			GSRasterizerWorker(const GSRasterizerWorker&) = delete; \
			GSRasterizerWorker& operator=(const GSRasterizerWorker&) = delete; \
			void Push(const GSRasterizerDataPtr& data); \
			bool IsEmpty() const { return m_read.load(std::memory_order_acquire) == m_write.load(std::memory_order_acquire); } \
			void WaitForEmpty() { m_signal.WaitForEmpty(); } \
\
		private: \
			void ThreadMain(); \
			std::thread m_thread; \
			std::function<void()> m_on_start; \
			std::function<void(GSRasterizerDataPtr&)> m_on_item; \
			std::function<void()> m_on_stop; \
			std::atomic<bool> m_exit{false}; \
			alignas(64) std::atomic<uint32_t> m_write{0}; \
			alignas(64) std::atomic<uint32_t> m_read{0}; \
			alignas(64) GSRasterizerDataPtr* m_items = nullptr; \
			Threading::SpinWorkSignal m_signal; \
		}; \
\
		class GSRasterizerList final : public IRasterizer \
		{ \
		public: \
			/* 0 or fewer threads: the single rasterizer. */ \
			static std::unique_ptr<IRasterizer> Create(int threads); \
			~GSRasterizerList() override; \
			void Queue(const GSRasterizerDataPtr& data) override; \
			void Sync() override; \
			bool IsSynced() const override; \
			int ReadPixelCount(bool reset) override; \
			void PrintStats() override {} \
			GSDrawScanline& Pipeline() { return m_pipeline; } \
			int ThreadCount() const { return static_cast<int>(m_rasterizers.size()); } \
			int BandShift() const { return m_band_shift; } \
			int PixelCountOf(int i) const { return m_rasterizers[static_cast<size_t>(i)]->m_pixel_sum; } \
			/* Test hook: workers draw nothing more until the next Sync, so queued draws stay queued. */ \
			void HoldUntilSync(); \
\
		private: \
			explicit GSRasterizerList(int threads); \
			void Release(); \
			void PassHold(); \
			std::atomic<bool> m_held{false}; \
			std::mutex m_hold_mutex; \
			std::condition_variable m_hold_cv; \
			GSDrawScanline m_pipeline; \
			std::vector<std::unique_ptr<GSRasterizer>> m_rasterizers; \
			std::vector<std::unique_ptr<GSRasterizerWorker>> m_workers; \
			uint8_t* m_band_worker = nullptr; \
			int32_t m_band_shift = 4; \
		}; \
	}
GS_DECLARE_RASTERIZER(isa_sse4)
GS_DECLARE_RASTERIZER(isa_avx)
GS_DECLARE_RASTERIZER(isa_avx2)
#undef GS_DECLARE_RASTERIZER
