#include "src/gs/QvGsShotFiles.h"

#include "src/patches/QvPrompts.h"

#include "common/Log.h"

#include <atomic>
#include <cerrno>
#include <cstring>

namespace
{
	std::atomic<bool> s_failureReported{false};

	std::string partName(const std::string& path) { return path + ".part"; }

	bool fail(const std::string& path, int error)
	{
		if (!s_failureReported.exchange(true))
			Log::WarningPrintf("[qv] cannot write %s (%s); screenshots and burst files may be missing, later "
							   "failures are not reported\n",
				path.c_str(), error ? std::strerror(error) : "write failed");
		return false;
	}

	bool publish(const std::string& part, const std::string& path)
	{
		if (std::rename(part.c_str(), path.c_str()) == 0)
			return true;
		const int error = errno;
		std::remove(part.c_str());
		return fail(path, error);
	}
} // namespace

bool qvWriteShotPng(const std::string& path, const uint8_t* rgba, uint32_t width, uint32_t height)
{
	if (width == 0 || height == 0)
		return false;
	QvRgbaImage image;
	image.width = static_cast<int32_t>(width);
	image.height = static_cast<int32_t>(height);
	image.pixels.resize(static_cast<size_t>(width) * height);
	std::memcpy(image.pixels.data(), rgba, image.pixels.size() * 4);
	const std::string part = partName(path);
	errno = 0;
	if (!qvWritePngRgba(part, image))
	{
		const int error = errno;
		std::remove(part.c_str());
		return fail(path, error);
	}
	return publish(part, path);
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
	abandon();
	m_path = path;
	m_failed = false;
	m_file = std::fopen(partName(path).c_str(), "w");
	if (!m_file)
		return fail(path, errno);
	return true;
}

void QvShotStream::write(const std::string& text)
{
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
	errno = 0;
	const bool flushed = std::fflush(m_file) == 0 && !std::ferror(m_file);
	const int flushError = errno;
	const bool closed = std::fclose(m_file) == 0;
	const int closeError = errno;
	m_file = nullptr;
	const std::string part = partName(m_path);
	if (m_failed || !flushed || !closed)
	{
		std::remove(part.c_str());
		return m_failed ? false : fail(m_path, !flushed ? flushError : closeError);
	}
	return publish(part, m_path);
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
