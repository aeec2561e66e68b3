#include "runtime/GifArbiter.h"

#include "common/EnvironmentSwitches.h"

#include <algorithm>

namespace
{
	bool gifDirectEnabled()
	{
		static const bool on = envsw::onUnlessZero("KW2X_GIF_DIRECT");
		return on;
	}
} // namespace

void GifArbiter::submit(uint32_t path, const uint8_t* bytes, uint32_t length, uint32_t flag)
{
	if (!bytes || length < 16)
		return;
	if ((path == 1 || path == 2) && m_queue.empty() && gifDirectEnabled())
	{
		if (m_sink)
			m_sink(bytes, length);
		return;
	}
	m_queue.push_back(Packet{path, flag, std::vector<uint8_t>(bytes, bytes + length)});
}

void GifArbiter::flush()
{
	std::vector<Packet> queue;
	queue.swap(m_queue);
	std::stable_sort(queue.begin(), queue.end(), [](const Packet& a, const Packet& b) { return a.path < b.path; });
	if (!m_sink)
		return;
	for (const Packet& p : queue)
		m_sink(p.bytes.data(), static_cast<uint32_t>(p.bytes.size()));
}
