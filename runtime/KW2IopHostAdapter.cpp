#include "runtime/KW2IopHostAdapter.h"

#include "runtime/KW2Runtime.h"

#include <atomic>

namespace
{
	std::atomic<KW2IopHostAdapter*> g_published{nullptr};
}

KW2IopHostAdapter* publishedIopHostAdapter() { return g_published.load(std::memory_order_acquire); }

KW2IopHostAdapter::KW2IopHostAdapter(KW2Runtime& runtime)
	: m_runtime(runtime)
{
}

KW2IopHostAdapter::~KW2IopHostAdapter()
{
	KW2IopHostAdapter* self = this;
	g_published.compare_exchange_strong(self, nullptr);
}

std::filesystem::path KW2IopHostAdapter::hostRootForDevice(int deviceClass) const
{
	const RuntimePaths& p = runtimePaths();
	switch (deviceClass)
	{
		case 1: return p.cdRoot;
		case 2: return p.cdImage;
		case 3: return p.hostRoot;
		case 4: return p.memoryCardRoot;
		default: return p.elfDirectory;
	}
}

void KW2IopHostAdapter::setThreaded(bool threaded)
{
	m_threaded = threaded;
	g_published.store(this, std::memory_order_release);
}

IopHostCallScope::IopHostCallScope(KW2IopHostAdapter* adapter, R5900Context* ctx, uint8_t* rdram)
	: m_adapter(adapter)
{
	if (!m_adapter)
		return;
	m_adapter->callMutex().lock();
	m_prevContext = m_adapter->boundContext;
	m_prevRdram = m_adapter->boundRdram;
	m_adapter->boundContext = ctx;
	m_adapter->boundRdram = rdram;
}

IopHostCallScope::~IopHostCallScope()
{
	if (!m_adapter)
		return;
	m_adapter->boundContext = m_prevContext;
	m_adapter->boundRdram = m_prevRdram;
	m_adapter->callMutex().unlock();
}
