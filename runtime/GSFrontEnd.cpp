#include "runtime/GSFrontEnd.h"

void GSFrontEnd::bindMemory(uint8_t* gsMemory, uint32_t size, uint64_t* privRegisters)
{
	m_memory = gsMemory;
	m_size = size;
	m_priv = privRegisters;
	m_packets = 0;
}

void GSFrontEnd::processGifPacket(const uint8_t* bytes, uint32_t length)
{
	if (bytes && length)
		m_packets++;
}

void GSFrontEnd::refreshDisplayFrame()
{
	m_frame.clear();
	m_frameWidth = m_frameHeight = 0;
	if (!m_memory || !m_priv)
		return;
	const uint64_t dispfb = m_priv[7];
	const uint64_t display = m_priv[8];
	const uint64_t base = (dispfb & 0x1ff) * 2048 * 4;
	const uint64_t stride = ((dispfb >> 9) & 0x3f) * 64;
	const uint64_t magh = ((display >> 23) & 0xf) + 1;
	const uint64_t w = (((display >> 32) & 0xfff) + 1) / magh;
	const uint64_t h = ((display >> 44) & 0x7ff) + 1;
	if (w == 0 || h == 0 || stride == 0)
		return;
	m_frame.assign(w * h * 4, 0);
	for (uint64_t y = 0; y < h; y++)
	{
		const uint64_t row = base + y * stride * 4;
		if (row + w * 4 > m_size)
			break;
		for (uint64_t i = 0; i < w * 4; i++)
			m_frame[y * w * 4 + i] = m_memory[row + i];
	}
	m_frameWidth = static_cast<uint32_t>(w);
	m_frameHeight = static_cast<uint32_t>(h);
}

bool GSFrontEnd::copyDisplayFrame(std::vector<uint8_t>& rgba, uint32_t& width, uint32_t& height)
{
	if (m_frame.empty())
		return false;
	rgba = m_frame;
	width = m_frameWidth;
	height = m_frameHeight;
	return true;
}
