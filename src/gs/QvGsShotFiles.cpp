/*
 * Writes PNG pictures and text to part files that take their final name only on success, either on
 * the caller's thread or through a background writer. Queued pictures pass through one locked
 * queue to a thread that starts with the first of them, encodes them in order and counts the
 * results. The lock is let go during encoding, so queueing need not wait for a file. Streams keep
 * their own open file and must be opened, written and then finished; one left unfinished is
 * removed. Both routes share one flag that limits failure logging to the first.
 */
#include "src/gs/QvGsShotFiles.h"

#include "src/diag/QvDiagnostics.h"

#include "common/FileUtil.h"
#include "common/Log.h"
#include "common/Png.h"
#include "common/Threading.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

namespace
{
	std::atomic<bool> s_failureReported{false};

	constexpr std::string_view kPartSuffix = ".part";
	std::string partName(const std::string& path) { return path + std::string(kPartSuffix); }

	bool fail(const std::string& path, int error)
	{
		// The exchange lets just one caller log, even when two threads fail together. The result
		// is false either way, so callers can return it directly.
		if (!s_failureReported.exchange(true))
			Log::WarningPrintf("[qv] cannot write %s (%s); screenshots and burst files may be missing, later "
							   "failures are not reported\n",
				path.c_str(), error ? std::strerror(error) : "write failed");
		return false;
	}

	struct RowSource
	{
		const uint8_t* rgba;
		size_t pitch;
		// Null for a direct write, which then cannot be stopped midway.
		const std::atomic<bool>* stop;
	};

	// No row once a stop is asked for: the write ends there.
	const uint8_t* nextRow(void* ctx, uint32_t y)
	{
		const RowSource& s = *static_cast<const RowSource*>(ctx);
		if (s.stop && s.stop->load(std::memory_order_relaxed))
			return nullptr;
		return s.rgba + static_cast<size_t>(y) * s.pitch;
	}

	bool writePng(const std::string& path, const uint8_t* rgba, uint32_t width, uint32_t height, const std::atomic<bool>* stop)
	{
		if (width == 0 || height == 0)
			return false;
		RowSource source{rgba, static_cast<size_t>(width) * 4, stop};
		PNGRows rows;
		rows.make = nextRow;
		rows.ctx = &source;
		// Cleared so that a failure which sets no error code is logged as "write failed" and not
		// under a stale one.
		errno = 0;
		if (FileUtil::ReplaceFile(path, kPartSuffix, [&](std::FILE* file) { return WritePNG(file, width, height, PNGLayout{}, -1, rows); }))
			return true;
		// A write ended by a stop is no failure to report.
		return stop && stop->load() ? false : fail(path, errno);
	}

	constexpr size_t kMaxQueuedBytes = size_t(256) << 20;

	class ShotWriter
	{
	public:
		bool idle()
		{
			std::lock_guard l(m_lock);
			return m_queue.empty() && !m_busy;
		}
		bool hasRoom()
		{
			std::lock_guard l(m_lock);
			return m_queuedBytes < kMaxQueuedBytes;
		}
		bool queue(std::vector<QvShotPicture>& pictures, bool timedShot)
		{
			std::lock_guard l(m_lock);
			// A timed shot needs an idle writer, a burst only a total below the limit. The new
			// pictures' size is not part of the test: with 255 MiB waiting, a batch of 8 MiB is
			// taken and the total reaches 263.
			if (timedShot ? !(m_queue.empty() && !m_busy) : m_queuedBytes >= kMaxQueuedBytes)
			{
				// Counts refused calls, not the pictures in them.
				m_skipped++;
				if (!m_skipReported)
				{
					m_skipReported = true;
					Log::WarningPrintf("[qv] screenshots come faster than they are written: some are skipped\n");
				}
				return false;
			}
			for (QvShotPicture& p : pictures)
			{
				m_queuedBytes += p.rgba.size();
				m_queue.push_back(std::move(p));
			}
			// True for the first picture and again after stop(), which moves the thread out. Both
			// stop flags must be cleared first, or the new thread would end at once.
			if (!m_thread.joinable())
			{
				m_stop.store(false);
				m_stopping = false;
				m_thread = std::thread([this] { run(); });
			}
			m_wake.notify_one();
			return true;
		}
		void wait()
		{
			std::unique_lock l(m_lock);
			// The last condition frees waiters after stop(), when no thread is left to finish
			// anything. While the writer is held with pictures queued, this keeps waiting.
			m_idle.wait(l, [this] { return (m_queue.empty() && !m_busy) || !m_thread.joinable(); });
		}
		void stop()
		{
			std::thread t;
			{
				std::lock_guard l(m_lock);
				// Two flags for two readers: nextRow polls the atomic one without the lock in the
				// middle of a picture, while run() checks the other under the lock between
				// pictures.
				m_stop.store(true);
				m_stopping = true;
				m_queue.clear();
				m_queuedBytes = 0;
				m_wake.notify_all();
				t = std::move(m_thread);
			}
			// Joined without the lock, because run() has to take it again before it can return.
			if (t.joinable())
				t.join();
			std::lock_guard l(m_lock);
			m_idle.notify_all();
		}
		QvShotWriterCounts counts()
		{
			std::lock_guard l(m_lock);
			return {m_written, m_skipped};
		}
		void hold(bool on)
		{
			std::lock_guard l(m_lock);
			m_held = on;
			m_wake.notify_all();
		}

	private:
		void run()
		{
			Threading::SetNameOfCurrentThread("qv shot writer");
			qvInstallThreadSignalStack();
			std::unique_lock l(m_lock);
			for (;;)
			{
				m_wake.wait(l, [this] { return m_stopping || (!m_queue.empty() && !m_held); });
				if (m_stopping)
					return;
				QvShotPicture p = std::move(m_queue.front());
				m_queue.pop_front();
				// Set before unlocking, so that idle() and wait() do not take an emptied queue for
				// finished work.
				m_busy = true;
				l.unlock();
				const bool ok = writePng(p.path, p.rgba.data(), p.width, p.height, &m_stop);
				const size_t bytes = p.rgba.size();
				// Frees the pixels before the lock is retaken and their bytes are given back; the
				// size was saved above for that reason.
				p = QvShotPicture();
				l.lock();
				m_busy = false;
				// stop() may have zeroed the total while this picture was being written, and a
				// plain subtraction would then wrap round to a huge value.
				m_queuedBytes = m_queuedBytes > bytes ? m_queuedBytes - bytes : 0;
				m_written += ok ? 1 : 0;
				m_idle.notify_all();
			}
		}

		std::mutex m_lock;
		std::condition_variable m_wake;
		std::condition_variable m_idle;
		std::deque<QvShotPicture> m_queue; // under m_lock
		size_t m_queuedBytes = 0; // under m_lock, counts the picture being written
		bool m_busy = false; // under m_lock
		bool m_held = false; // under m_lock
		bool m_stopping = false; // under m_lock
		bool m_skipReported = false; // under m_lock
		uint64_t m_written = 0, m_skipped = 0; // under m_lock
		std::atomic<bool> m_stop{false};
		std::thread m_thread; // under m_lock
	};

	// Never destroyed: the process may end with the writer waiting.
	ShotWriter& shotWriter()
	{
		static ShotWriter* w = new ShotWriter;
		return *w;
	}
} // namespace

bool qvWriteShotPng(const std::string& path, const uint8_t* rgba, uint32_t width, uint32_t height)
{
	return writePng(path, rgba, width, height, nullptr);
}

bool qvShotWriterIdle()
{
	return shotWriter().idle();
}

bool qvShotWriterHasRoom()
{
	return shotWriter().hasRoom();
}

bool qvQueueShotPictures(std::vector<QvShotPicture> pictures, bool timedShot)
{
	return shotWriter().queue(pictures, timedShot);
}

void qvWaitShotWriter()
{
	shotWriter().wait();
}

void qvStopShotWriter()
{
	shotWriter().stop();
}

QvShotWriterCounts qvShotWriterCounts()
{
	return shotWriter().counts();
}

void qvHoldShotWriterForTesting(bool hold)
{
	shotWriter().hold(hold);
}

bool qvWriteShotText(const std::string& path, const std::string& text)
{
	QvShotStream s;
	if (!s.open(path))
		return false;
	s.write(text);
	return s.finish();
}

QvShotStream::~QvShotStream()
{
	abandon();
}

bool QvShotStream::open(const std::string& path)
{
	// Must come before m_path changes, since abandon() derives the old part file's name from it.
	abandon();
	m_path = path;
	m_failed = false;
	m_file = FileUtil::OpenReplacement(partName(path));
	if (!m_file)
		return fail(path, errno);
	return true;
}

void QvShotStream::write(const std::string& text)
{
	// After one failed write the rest are ignored, and finish() then removes the part file.
	if (!m_file || m_failed)
		return;
	if (std::fwrite(text.data(), 1, text.size(), m_file) != text.size())
	{
		m_failed = true;
		fail(m_path, errno);
	}
}

bool QvShotStream::finish()
{
	if (!m_file)
		return false;
	// Cleared on both paths below, so that the destructor's abandon() finds nothing to close a
	// second time.
	std::FILE* file = std::exchange(m_file, nullptr);
	const std::string part = partName(m_path);
	if (m_failed)
	{
		std::fclose(file);
		std::remove(part.c_str());
		return false;
	}
	// In place whole and synced, or not at all.
	return FileUtil::CommitReplacement(file, part, m_path) || fail(m_path, errno);
}

void QvShotStream::abandon()
{
	if (!m_file)
		return;
	std::fclose(m_file);
	m_file = nullptr;
	std::remove(partName(m_path).c_str());
}

void qvResetShotFailureReportForTesting()
{
	s_failureReported.store(false);
}
