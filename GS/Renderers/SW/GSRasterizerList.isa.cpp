// The rasterizer fronts: the single rasterizer on the calling thread, and the
// worker list that feeds each worker thread through a lock-free ring.

#include "GS/Util/GSPerfMon.h"
#include "GS/Renderers/SW/GSRasterizer.h"
#include "common/TextUtil.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace BRONTAL_ISA_NAMESPACE
{
	GSSingleRasterizer::GSSingleRasterizer()
		: m_rasterizer(0, 1)
	{
	}

	void GSSingleRasterizer::DrawImmediate(GSRasterizerData& data)
	{
		if (!m_pipeline.SelectDrawFunctions(data.params))
		{
			m_pipeline.ResetCodeCache();
			// Drawing without a routine is not possible: skip and count.
			if (!m_pipeline.SelectDrawFunctions(data.params))
			{
				m_skipped.fetch_add(1, std::memory_order_relaxed);
				return;
			}
		}
		m_rasterizer.Draw(data);
	}

	int GSSingleRasterizer::ReadPixelCount(bool reset)
	{
		const int n = m_rasterizer.m_pixel_sum;
		if (reset)
			m_rasterizer.m_pixel_sum = 0;
		return n;
	}

	GSRasterizerWorker::GSRasterizerWorker(std::function<void()> onStart, std::function<void(GSRasterizerDataPtr&)> onItem,
		std::function<void()> onStop)
		: m_on_start(std::move(onStart))
		, m_on_item(std::move(onItem))
		, m_on_stop(std::move(onStop))
	{
		void* mem = std::aligned_alloc(32, sizeof(GSRasterizerDataPtr) * kSlots);
		if (!mem)
			throw std::bad_alloc();
		m_items = static_cast<GSRasterizerDataPtr*>(mem);
		for (uint32_t i = 0; i < kSlots; i++)
			new (&m_items[i]) GSRasterizerDataPtr();
		try
		{
			m_thread = std::thread([this] { ThreadMain(); });
		}
		catch (...)
		{
			std::free(m_items);
			throw;
		}
	}

	GSRasterizerWorker::~GSRasterizerWorker()
	{
		m_exit.store(true, std::memory_order_release);
		m_signal.NotifyOfWork();
		if (m_thread.joinable())
			m_thread.join();
		for (uint32_t i = 0; i < kSlots; i++)
			m_items[i].~GSRasterizerDataPtr();
		std::free(m_items);
	}

	void GSRasterizerWorker::ThreadMain()
	{
		if (m_on_start)
			m_on_start();
		for (;;)
		{
			m_signal.WaitForWork();
			if (m_exit.load(std::memory_order_acquire))
				break;
			uint32_t read = m_read.load(std::memory_order_relaxed);
			while (read != m_write.load(std::memory_order_acquire))
			{
				m_on_item(m_items[read]);
				m_items[read].Release();
				read = (read + 1) & (kSlots - 1);
				m_read.store(read, std::memory_order_release);
			}
		}
		if (m_on_stop)
			m_on_stop();
	}

	void GSRasterizerWorker::Push(const GSRasterizerDataPtr& data)
	{
		const uint32_t write = m_write.load(std::memory_order_relaxed);
		const uint32_t next = (write + 1) & (kSlots - 1);
		while (next == m_read.load(std::memory_order_acquire))
			std::this_thread::yield();
		m_items[write] = data;
		m_write.store(next, std::memory_order_release);
		m_signal.NotifyOfWork();
	}

	std::unique_ptr<IRasterizer> GSRasterizerList::Create(int threads)
	{
		if (threads <= 0)
			return std::make_unique<GSSingleRasterizer>();
		// The band search past the last row has 16 spare bands.
		return std::unique_ptr<IRasterizer>(new GSRasterizerList(std::min(threads, kGSMaxRasterizerThreads)));
	}

	GSRasterizerList::GSRasterizerList(int threads)
		: m_band_shift(GSRasterizerBandShift())
	{
		const int bands = (2048 >> m_band_shift) + 16;
		m_band_worker = static_cast<uint8_t*>(std::aligned_alloc(64, (static_cast<size_t>(bands) + 63) & ~size_t(63)));
		if (!m_band_worker)
			throw std::bad_alloc();
		for (int b = 0; b < bands; b++)
			m_band_worker[b] = static_cast<uint8_t>(b % threads);
		try
		{
			for (int i = 0; i < threads; i++)
			{
				m_rasterizers.push_back(std::make_unique<GSRasterizer>(i, threads));
				GSRasterizer* r = m_rasterizers.back().get();
				m_workers.push_back(std::make_unique<GSRasterizerWorker>(
					[i] {
						Threading::SetNameOfCurrentThread(TextUtil::FormatToString("GS-SW-%d", i).c_str());
					},
					[this, r](GSRasterizerDataPtr& d) {
						if (m_held.load(std::memory_order_acquire))
							PassHold();
						r->Draw(*d);
					},
					[] {}));
			}
		}
		catch (...)
		{
			m_workers.clear();
			m_rasterizers.clear();
			std::free(m_band_worker);
			throw;
		}
	}

	GSRasterizerList::~GSRasterizerList()
	{
		Release();
		std::free(m_band_worker);
		m_workers.clear();
		m_rasterizers.clear();
	}

	void GSRasterizerList::Queue(const GSRasterizerDataPtr& data)
	{
		GSRasterizerData& d = *data;
		const GSRect& b = d.bounds;
		const GSRect& s = d.scissor;
		auto cy = [&](int y) { return std::min(std::max(y, s.top), s.bottom); };
		const int top = cy(b.top), bottom = cy(b.bottom);

		if (!m_pipeline.SelectDrawFunctions(d.params))
		{
			// Workers run generated code: no reset while one is busy.
			Sync();
			m_pipeline.ResetCodeCache();
			if (!m_pipeline.SelectDrawFunctions(d.params))
			{
				m_skipped.fetch_add(1, std::memory_order_relaxed);
				return;
			}
		}

		const int first = top >> m_band_shift;
		const int end = std::min(first + static_cast<int>(m_workers.size()), (bottom + (1 << m_band_shift) - 1) >> m_band_shift);
		for (int band = first; band < end; band++)
			m_workers[m_band_worker[band]]->Push(data);
	}

	void GSRasterizerList::HoldUntilSync()
	{
		m_held.store(true, std::memory_order_release);
	}

	void GSRasterizerList::Release()
	{
		{
			std::lock_guard<std::mutex> lock(m_hold_mutex);
			m_held.store(false, std::memory_order_release);
		}
		m_hold_cv.notify_all();
	}

	void GSRasterizerList::PassHold()
	{
		std::unique_lock<std::mutex> lock(m_hold_mutex);
		m_hold_cv.wait(lock, [this] { return !m_held.load(std::memory_order_acquire); });
	}

	void GSRasterizerList::Sync()
	{
		// Held workers cannot move on, so whether this is a wait is decided
		// before letting them go: once released they may finish before we look.
		const bool synced = IsSynced();
		if (m_held.load(std::memory_order_acquire))
			Release();
		if (synced)
			return;
		for (auto& w : m_workers)
			w->WaitForEmpty();
		g_perfmon.Put(GSPerfMon::SyncPoint, 1);
	}

	bool GSRasterizerList::IsSynced() const
	{
		for (const auto& w : m_workers)
			if (!w->IsEmpty())
				return false;
		return true;
	}

	int GSRasterizerList::ReadPixelCount(bool reset)
	{
		int sum = 0;
		for (auto& r : m_rasterizers)
		{
			sum += r->m_pixel_sum;
			if (reset)
				r->m_pixel_sum = 0;
		}
		return sum;
	}
} // namespace BRONTAL_ISA_NAMESPACE
