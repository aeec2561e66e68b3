// DXGI over a list of described adapters.

#include "platform/d3d11/dxgi.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <cstring>
#include <mutex>

namespace
{
	std::mutex s_mutex;
	std::vector<DXGIStandIn::Adapter> s_adapters;
	bool s_failNext = false;

	std::vector<DXGIStandIn::Adapter> CurrentAdapters()
	{
		std::lock_guard lock(s_mutex);
		if (!s_adapters.empty())
			return s_adapters;
		return {{u"Brontal Software Adapter", 0x1414}};
	}

	template <typename Base>
	class RefCounted : public Base
	{
	public:
		ULONG AddRef() override { return ++m_refs; }
		ULONG Release() override
		{
			const ULONG r = --m_refs;
			if (r == 0)
				delete this;
			return r;
		}

	protected:
		~RefCounted() override = default;

	private:
		std::atomic<ULONG> m_refs{1};
	};

	class Adapter final : public RefCounted<IDXGIAdapter1>
	{
	public:
		Adapter(DXGIStandIn::Adapter a, UINT index) : m_a(std::move(a)), m_index(index) {}
		HRESULT GetDesc1(DXGI_ADAPTER_DESC1* d) override
		{
			if (FAILED(m_a.desc_result))
				return m_a.desc_result;
			*d = {};
			const size_t n = std::min<size_t>(m_a.description.size(), 127);
			std::memcpy(d->Description, m_a.description.data(), n * sizeof(char16_t));
			d->VendorId = m_a.vendor;
			d->AdapterLuid = {m_index + 1, 0};
			d->Flags = m_a.vendor == 0x1414 ? DXGI_ADAPTER_FLAG_SOFTWARE : 0;
			return S_OK;
		}

	private:
		DXGIStandIn::Adapter m_a;
		UINT m_index;
	};

	class Factory final : public RefCounted<IDXGIFactory5>
	{
	public:
		HRESULT EnumAdapters1(UINT index, IDXGIAdapter1** out) override
		{
			*out = nullptr;
			const std::vector<DXGIStandIn::Adapter> list = CurrentAdapters();
			if (index >= list.size())
				return DXGI_ERROR_NOT_FOUND;
			if (FAILED(list[index].enum_result))
				return list[index].enum_result;
			*out = new Adapter(list[index], index);
			return S_OK;
		}
	};
} // namespace

HRESULT CreateDXGIFactory2(UINT flags, IDXGIFactory5** factory)
{
	(void)flags;
	*factory = nullptr;
	{
		std::lock_guard lock(s_mutex);
		if (std::exchange(s_failNext, false))
			return E_FAIL;
	}
	*factory = new Factory();
	return S_OK;
}

void DXGIStandIn::SetAdapters(std::vector<Adapter> adapters)
{
	std::lock_guard lock(s_mutex);
	s_adapters = std::move(adapters);
}

void DXGIStandIn::FailNextFactory()
{
	std::lock_guard lock(s_mutex);
	s_failNext = true;
}
