#include "runtime/gs/SkipDrawBackend.h"
#include "runtime/gs/GSHostHooks.h"

#include <algorithm>
#include <cstring>

uint32_t SkipDrawBackend::readTransferData(uint8_t* destination, uint32_t capacity)
{
	// The renderer that draws holds the transfer and the pixels it reads; its
	// memory replaces ours and the transfer goes on from here.
	const GSHostHooks* hooks = gsHostHooks();
	std::vector<uint8_t> drawn;
	GSTransferSetup setup;
	if (m_memory && hooks->localToHost && hooks->localToHost(drawn, setup))
	{
		std::memcpy(m_memory, drawn.data(), std::min<size_t>(drawn.size(), m_bytes));
		m_inner.invalidateReadCache();
		m_inner.beginTransfer(setup);
	}
	return m_inner.readTransferData(destination, capacity);
}
