// The rasterizer fronts: the single rasterizer on the calling thread, and the
// worker list that feeds each worker thread through a lock-free ring, whose
// queues the synchronising thread draws itself while their workers do not.

#include "GS/Util/GSPerfMon.h"
#include "GS/Renderers/SW/GSRasterizer.h"
#include "GS/Renderers/Common/EmuHost.h"
#include "common/TextUtil.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

namespace BRONTAL_ISA_NAMESPACE
{
	namespace
	{
		// A thread with nothing to do spins a while, yielding its core at each
		// step: when threads outnumber free cores, a thread holding a band set
		// may be waiting for that core. The while is real time: on a loaded
		// machine one yield can last a time slice, and a worker that went on
		// spinning through them would keep competing with the threads that draw.
		uint32_t IdleSpinBudget()
		{
			return static_cast<uint32_t>(std::max(Threading::GetSpinBudget(), 0));
		}

		void YieldingPause()
		{
			Threading::SpinPause();
			std::this_thread::yield();
		}
	} // namespace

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

	GSRasterizerQueue::GSRasterizerQueue(std::function<void(GSRasterizerDataPtr&)> onItem)
		: m_on_item(std::move(onItem))
	{
		void* mem = std::aligned_alloc(64, sizeof(GSRasterizerDataPtr) * kSlots);
		if (!mem)
			throw std::bad_alloc();
		m_items = static_cast<GSRasterizerDataPtr*>(mem);
		for (uint32_t i = 0; i < kSlots; i++)
			new (&m_items[i]) GSRasterizerDataPtr();
	}

	GSRasterizerQueue::~GSRasterizerQueue()
	{
		for (uint32_t i = 0; i < kSlots; i++)
			m_items[i].~GSRasterizerDataPtr();
		std::free(m_items);
	}

	bool GSRasterizerQueue::TryPush(const GSRasterizerDataPtr& data)
	{
		const uint32_t write = m_write.load(std::memory_order_relaxed);
		const uint32_t next = (write + 1) & (kSlots - 1);
		// A full ring is drawn here when its worker is not drawing it.
		while (next == m_read.load(std::memory_order_acquire))
			if (!TryDrain())
				return false;
		m_items[write] = data;
		if (m_pending)
			m_pending->fetch_add(1, std::memory_order_relaxed);
		m_write.store(next, std::memory_order_release);
		return true;
	}

	bool GSRasterizerQueue::TryDrain()
	{
		if (m_busy.load(std::memory_order_relaxed) || m_busy.exchange(true, std::memory_order_acquire))
			return false;
		uint32_t read = m_read.load(std::memory_order_relaxed);
		while (read != m_write.load(std::memory_order_acquire))
		{
			m_on_item(m_items[read]);
			m_items[read].Release();
			// Before the read index moves, so that a thread seeing the queue
			// empty also sees the count without this item.
			if (m_pending)
				m_pending->fetch_sub(1, std::memory_order_release);
			read = (read + 1) & (kSlots - 1);
			m_read.store(read, std::memory_order_release);
			Progress();
		}
		m_busy.store(false, std::memory_order_release);
		Progress();
		return true;
	}

	void GSRasterizerQueue::Progress()
	{
		// Ordered with the waiter's flag: either it sees the new count or we see the flag.
		m_progress.fetch_add(1, std::memory_order_seq_cst);
		if (m_waiting.load(std::memory_order_seq_cst))
			m_progress.notify_all();
	}

	void GSRasterizerQueue::WaitForProgress()
	{
		const uint32_t seen = m_progress.load(std::memory_order_seq_cst);
		auto moved = [&] {
			return m_progress.load(std::memory_order_seq_cst) != seen || !m_busy.load(std::memory_order_acquire) || IsEmpty();
		};
		if (moved())
			return;
		// A drawing thread that is descheduled can take a time slice to come
		// back, and a spinning waiter may be holding the core it needs.
		const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(IdleSpinBudget());
		while (std::chrono::steady_clock::now() < until)
		{
			YieldingPause();
			if (moved())
				return;
		}
		m_waiting.store(true, std::memory_order_seq_cst);
		if (!moved())
			m_progress.wait(seen, std::memory_order_seq_cst);
		m_waiting.store(false, std::memory_order_relaxed);
	}

	GSRasterizerWorker::GSRasterizerWorker(std::function<void()> onStart, std::vector<ItemFn> onItems, std::function<void()> onStop)
		: m_on_start(std::move(onStart))
		, m_on_stop(std::move(onStop))
	{
		for (ItemFn& f : onItems)
			m_queues.push_back(std::make_unique<GSRasterizerQueue>(std::move(f)));
		m_thread = std::thread([this] { ThreadMain(); });
	}

	GSRasterizerWorker::~GSRasterizerWorker()
	{
		Stop();
	}

	void GSRasterizerWorker::Stop()
	{
		if (!m_thread.joinable())
			return;
		m_exit.store(true, std::memory_order_seq_cst);
		m_work.fetch_add(1, std::memory_order_seq_cst);
		m_work.notify_one();
		m_thread.join();
	}

	void GSRasterizerWorker::ThreadMain()
	{
		Threading::RunThreadStartHook();
		if (m_on_start)
			m_on_start();
		uint32_t seen = m_work.load(std::memory_order_seq_cst);
		for (;;)
		{
			if (m_exit.load(std::memory_order_seq_cst))
				break;
			// A busy queue is being drawn by another thread, which draws what was
			// pushed; a later push counts again.
			for (auto& q : m_queues)
				q->TryDrain();
			// Then whatever other workers have not reached, a share of a draw at a time.
			if (const std::vector<GSRasterizerQueue*>* others = m_others.load(std::memory_order_acquire))
				for (GSRasterizerQueue* q : *others)
					if (!q->IsEmpty())
						q->TryDrain();
			// Nothing left: a yielding spin, then sleep until the next push.
			uint32_t now = m_work.load(std::memory_order_seq_cst);
			const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(IdleSpinBudget());
			while (now == seen && std::chrono::steady_clock::now() < until)
			{
				YieldingPause();
				now = m_work.load(std::memory_order_seq_cst);
			}
			if (now == seen)
			{
				// Ordered with the producer's count: either it sees the flag or we see the count.
				m_sleeping.store(true, std::memory_order_seq_cst);
				if (m_work.load(std::memory_order_seq_cst) == seen)
					m_work.wait(seen, std::memory_order_seq_cst);
				m_sleeping.store(false, std::memory_order_relaxed);
				now = m_work.load(std::memory_order_seq_cst);
			}
			seen = now;
		}
		if (m_on_stop)
			m_on_stop();
	}

	void GSRasterizerWorker::Push(const GSRasterizerDataPtr& data, int queue)
	{
		GSRasterizerQueue& q = Queue(queue);
		while (!q.TryPush(data))
			std::this_thread::yield();
		m_work.fetch_add(1, std::memory_order_seq_cst);
		// One wake per sleep: the pushes that follow see the flag cleared.
		if (m_sleeping.load(std::memory_order_seq_cst) && m_sleeping.exchange(false, std::memory_order_seq_cst))
			m_work.notify_one();
	}

	bool GSRasterizerWorker::IsEmpty() const
	{
		for (const auto& q : m_queues)
			if (!q->IsEmpty())
				return false;
		return true;
	}

	void GSRasterizerWorker::WaitForEmpty()
	{
		for (auto& q : m_queues)
			while (!q->IsEmpty())
				if (!q->TryDrain())
					q->WaitForProgress();
	}

	std::unique_ptr<IRasterizer> GSRasterizerList::Create(int threads)
	{
		if (threads <= 0)
			return std::make_unique<GSSingleRasterizer>();
		// The band search past the last row has one spare band per band set.
		return std::unique_ptr<IRasterizer>(new GSRasterizerList(std::min(threads, kGSMaxRasterizerThreads)));
	}

	GSRasterizerList::GSRasterizerList(int threads)
		: m_band_shift(GSRasterizerBandShift())
	{
		const int sets = threads * kGSRasterizerQueuesPerThread;
		const int bands = (2048 >> m_band_shift) + kGSRasterizerSpareBands;
		m_band_set = static_cast<uint8_t*>(std::aligned_alloc(64, (static_cast<size_t>(bands) + 63) & ~size_t(63)));
		if (!m_band_set)
			throw std::bad_alloc();
		// Band b goes to set b % sets, so worker b % threads draws it as before.
		for (int b = 0; b < bands; b++)
			m_band_set[b] = static_cast<uint8_t>(b % sets);
		try
		{
			for (int s = 0; s < sets; s++)
				m_rasterizers.push_back(std::make_unique<GSRasterizer>(s, sets));
			m_here = std::make_unique<GSRasterizer>(0, 1);
			for (int i = 0; i < threads; i++)
			{
				std::vector<GSRasterizerWorker::ItemFn> items;
				for (int q = 0; q < kGSRasterizerQueuesPerThread; q++)
				{
					GSRasterizer* r = m_rasterizers[static_cast<size_t>(q * threads + i)].get();
					items.push_back([this, r](GSRasterizerDataPtr& d) { WorkerDraw(*r, d); });
				}
				m_workers.push_back(std::make_unique<GSRasterizerWorker>([i] { WorkerStart(i); }, std::move(items), WorkerStop));
			}
			for (int s = 0; s < sets; s++)
			{
				m_queues.push_back(&m_workers[static_cast<size_t>(s % threads)]->Queue(s / threads));
				m_queues.back()->CountPendingIn(&m_pending);
			}
			for (auto& w : m_workers)
				w->ShareQueues(&m_queues);
		}
		catch (...)
		{
			for (auto& w : m_workers)
				w->Stop();
			m_workers.clear();
			m_rasterizers.clear();
			std::free(m_band_set);
			throw;
		}
	}

	void GSRasterizerList::WorkerStart(int i)
	{
		Threading::SetNameOfCurrentThread(TextUtil::FormatToString("GS-SW-%d", i).c_str());
		EmuHost::SetSoftwareThreadHandle(i, Threading::GetCurrentThreadHandle());
	}

	void GSRasterizerList::WorkerDraw(GSRasterizer& r, GSRasterizerDataPtr& d)
	{
		if (m_held.load(std::memory_order_acquire))
			PassHold();
		r.Draw(*d);
	}

	GSRasterizerList::~GSRasterizerList()
	{
		Release();
		// A worker may be looking at another's queues until every thread has ended.
		for (auto& w : m_workers)
			w->Stop();
		m_workers.clear();
		m_rasterizers.clear();
		std::free(m_band_set);
	}

	bool GSRasterizerList::SelectFunctions(GSRasterizerData& d)
	{
		if (m_pipeline.SelectDrawFunctions(d.params))
			return true;
		// Workers run generated code: no reset while one is busy.
		Sync();
		m_pipeline.ResetCodeCache();
		if (m_pipeline.SelectDrawFunctions(d.params))
			return true;
		m_skipped.fetch_add(1, std::memory_order_relaxed);
		return false;
	}

	void GSRasterizerList::DrawHere(const GSRasterizerDataPtr& data)
	{
		if (SelectFunctions(*data))
			m_here->Draw(*data);
	}

	void GSRasterizerList::Queue(const GSRasterizerDataPtr& data)
	{
		GSRasterizerData& d = *data;
		const GSRect& b = d.bounds;
		const GSRect& s = d.scissor;
		auto cy = [&](int y) { return std::min(std::max(y, s.top), s.bottom); };
		const int top = cy(b.top), bottom = cy(b.bottom);

		if (!SelectFunctions(d))
			return;

		const int threads = static_cast<int>(m_workers.size());
		const int sets = static_cast<int>(m_rasterizers.size());
		const int first = top >> m_band_shift;
		const int end = std::min(first + sets, (bottom + (1 << m_band_shift) - 1) >> m_band_shift);
		m_queued_since_read = true;
		for (int band = first; band < end; band++)
		{
			const int set = m_band_set[band];
			m_workers[static_cast<size_t>(set % threads)]->Push(data, set / threads);
		}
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
		// This thread draws every queue no worker is drawing; then it waits for
		// those that are, helping again wherever a worker let go.
		for (;;)
		{
			// From the last set down: workers start at their first queue and then
			// take others' from set 0 up, so they meet this thread late.
			GSRasterizerQueue* busy = nullptr;
			for (auto it = m_queues.rbegin(); it != m_queues.rend(); ++it)
			{
				GSRasterizerQueue& queue = **it;
				if (!queue.IsEmpty() && !queue.TryDrain() && !busy)
					busy = &queue;
			}
			if (!busy)
				break;
			busy->WaitForProgress();
		}
		g_perfmon.Put(GSPerfMon::SyncPoint, 1);
	}

	bool GSRasterizerList::IsSynced() const
	{
		return m_pending.load(std::memory_order_acquire) == 0;
	}

	int GSRasterizerList::PixelCountOf(int i) const
	{
		int sum = 0;
		for (size_t s = static_cast<size_t>(i); s < m_rasterizers.size(); s += m_workers.size())
			sum += m_rasterizers[s]->m_pixel_sum;
		return sum;
	}

	int GSRasterizerList::ReadPixelCount(bool reset)
	{
		int sum = m_here->m_pixel_sum;
		if (reset)
			m_here->m_pixel_sum = 0;
		// Draws made here alone leave the workers' counts as they were.
		if (!m_queued_since_read)
			return sum;
		if (reset)
			m_queued_since_read = false;
		for (auto& r : m_rasterizers)
		{
			sum += r->m_pixel_sum;
			if (reset)
				r->m_pixel_sum = 0;
		}
		return sum;
	}
} // namespace BRONTAL_ISA_NAMESPACE
