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

// The most extra rasterizer threads. Each draws the band sets of four queues,
// so that a thread descheduled in the middle of a draw holds up a small share
// of it; the band search past the last row relies on one spare band per band set.
inline constexpr int kGSMaxRasterizerThreads = 16;
inline constexpr int kGSRasterizerQueuesPerThread = 4;
inline constexpr int kGSRasterizerSpareBands = kGSMaxRasterizerThreads * kGSRasterizerQueuesPerThread;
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
				SpanRecord* buff = nullptr; \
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
			/* Draws every row of data on the calling thread, now; queued draws \
			   that share its pages must be drawn first. */ \
			virtual void DrawHere(const GSRasterizerDataPtr& data) = 0; \
			/* Nothing is queued or held: a draw made here now keeps the order. */ \
			virtual bool Idle() const = 0; \
			/* A queued draw may still be drawing after Queue returns. */ \
			virtual bool DrawsLater() const = 0; \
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
			void DrawHere(const GSRasterizerDataPtr& data) override { DrawImmediate(*data); } \
			bool Idle() const override { return true; } \
			bool DrawsLater() const override { return false; } \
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
		/* One band set's queue of draws. Any thread may draw it while no other \
		   does (TryDrain): a worker that is asleep or descheduled does not hold \
		   up a thread waiting for its queue. One producer. */ \
		class GSRasterizerQueue \
		{ \
		public: \
			static constexpr uint32_t kSlots = 65536; \
			explicit GSRasterizerQueue(std::function<void(GSRasterizerDataPtr&)> onItem); \
			~GSRasterizerQueue(); \
			GSRasterizerQueue(const GSRasterizerQueue&) = delete; \
			GSRasterizerQueue& operator=(const GSRasterizerQueue&) = delete; \
			/* False when the ring is full and another thread is drawing it. */ \
			bool TryPush(const GSRasterizerDataPtr& data); \
			bool IsEmpty() const { return m_read.load(std::memory_order_acquire) == m_write.load(std::memory_order_acquire); } \
			/* Items not yet drawn are also counted in *pending, shared by queues; set before the first push. */ \
			void CountPendingIn(std::atomic<uint32_t>* pending) { m_pending = pending; } \
			/* Draws the queue on this thread unless another thread is drawing it; false then. */ \
			bool TryDrain(); \
			/* Producer: waits a while for the thread drawing the queue to move on. */ \
			void WaitForProgress(); \
\
		private: \
			void Progress(); \
			std::function<void(GSRasterizerDataPtr&)> m_on_item; \
			GSRasterizerDataPtr* m_items = nullptr; \
			std::atomic<uint32_t>* m_pending = nullptr; \
			/* The producer's line, then the drawing thread's. */ \
			alignas(64) std::atomic<uint32_t> m_write{0}; \
			alignas(64) std::atomic<uint32_t> m_read{0}; \
			std::atomic<bool> m_busy{false}; \
			/* Counts drawn items and releases of the queue, for a waiting producer. */ \
			std::atomic<uint32_t> m_progress{0}; \
			std::atomic<bool> m_waiting{false}; \
		}; \
\
		/* A thread drawing its queues when notified. */ \
		class GSRasterizerWorker \
		{ \
		public: \
			static constexpr uint32_t kSlots = GSRasterizerQueue::kSlots; \
			using ItemFn = std::function<void(GSRasterizerDataPtr&)>; \
			GSRasterizerWorker(std::function<void()> onStart, ItemFn onItem, std::function<void()> onStop) \
				: GSRasterizerWorker(std::move(onStart), std::vector<ItemFn>{std::move(onItem)}, std::move(onStop)) \
			{ \
			} \
			/* One queue per item routine. */ \
			GSRasterizerWorker(std::function<void()> onStart, std::vector<ItemFn> onItems, std::function<void()> onStop); \
			~GSRasterizerWorker(); \
			GSRasterizerWorker(const GSRasterizerWorker&) = delete; \
			GSRasterizerWorker& operator=(const GSRasterizerWorker&) = delete; \
			/* Ends the thread; queued draws stay queued. Workers that draw each \
			   other's queues are all stopped before any is destroyed. */ \
			void Stop(); \
			/* Producer only. */ \
			void Push(const GSRasterizerDataPtr& data, int queue = 0); \
			bool IsEmpty() const; \
			/* Producer: waits until the queues are drawn, drawing them here while the worker does not. */ \
			void WaitForEmpty(); \
			int QueueCount() const { return static_cast<int>(m_queues.size()); } \
			GSRasterizerQueue& Queue(int i) { return *m_queues[static_cast<size_t>(i)]; } \
			/* Queues of other workers this one draws once its own are drawn; set once, \
			   and the list outlives the worker. */ \
			void ShareQueues(const std::vector<GSRasterizerQueue*>* others) { m_others.store(others, std::memory_order_release); } \
\
		private: \
			void ThreadMain(); \
			std::vector<std::unique_ptr<GSRasterizerQueue>> m_queues; \
			std::thread m_thread; \
			std::function<void()> m_on_start; \
			std::function<void()> m_on_stop; \
			std::atomic<bool> m_exit{false}; \
			std::atomic<const std::vector<GSRasterizerQueue*>*> m_others{nullptr}; \
			/* Pushes so far; the worker sleeps on it after a short spin, and the \
			   producer wakes it only when it sleeps. */ \
			alignas(64) std::atomic<uint32_t> m_work{0}; \
			std::atomic<bool> m_sleeping{false}; \
		}; \
\
		class GSRasterizerList final : public IRasterizer \
		{ \
		public: \
			/* 0 or fewer threads: the single rasterizer. */ \
			static std::unique_ptr<IRasterizer> Create(int threads); \
			~GSRasterizerList() override; \
			void Queue(const GSRasterizerDataPtr& data) override; \
			void DrawHere(const GSRasterizerDataPtr& data) override; \
			bool Idle() const override { return !m_held.load(std::memory_order_acquire) && IsSynced(); } \
			bool DrawsLater() const override { return true; } \
			void Sync() override; \
			bool IsSynced() const override; \
			int ReadPixelCount(bool reset) override; \
			void PrintStats() override {} \
			GSDrawScanline& Pipeline() { return m_pipeline; } \
			int ThreadCount() const { return static_cast<int>(m_workers.size()); } \
			int BandShift() const { return m_band_shift; } \
			/* Pixels drawn in the rows of worker i's band sets. */ \
			int PixelCountOf(int i) const; \
			/* Test hook: workers draw nothing more until the next Sync, so queued draws stay queued. */ \
			void HoldUntilSync(); \
\
		private: \
			explicit GSRasterizerList(int threads); \
			/* The routines of d, after a code-cache reset if need be; false: skipped. */ \
			bool SelectFunctions(GSRasterizerData& d); \
			/* What worker i's thread does first, with each queued draw and last. */ \
			static void WorkerStart(int i); \
			void WorkerDraw(GSRasterizer& r, GSRasterizerDataPtr& d); \
			static void WorkerStop() {} \
			void Release(); \
			void PassHold(); \
			std::atomic<bool> m_held{false}; \
			std::mutex m_hold_mutex; \
			std::condition_variable m_hold_cv; \
			GSDrawScanline m_pipeline; \
			std::vector<std::unique_ptr<GSRasterizer>> m_rasterizers; \
			/* Every band, for draws made on the calling thread. */ \
			std::unique_ptr<GSRasterizer> m_here; \
			std::vector<std::unique_ptr<GSRasterizerWorker>> m_workers; \
			std::vector<GSRasterizerQueue*> m_queues; \
			/* The band set of each band; set s is queue s / threads of worker s % threads. */ \
			uint8_t* m_band_set = nullptr; \
			int32_t m_band_shift = 4; \
			/* Band items queued and not yet drawn, over every queue: one load tells \
			   whether all is drawn, however many workers there are. */ \
			alignas(64) std::atomic<uint32_t> m_pending{0}; \
			/* A worker rasterizer may have counted pixels since the last read. */ \
			bool m_queued_since_read = false; \
		}; \
	}
GS_DECLARE_RASTERIZER(isa_sse4)
GS_DECLARE_RASTERIZER(isa_avx)
GS_DECLARE_RASTERIZER(isa_avx2)
#undef GS_DECLARE_RASTERIZER
