// DXGI over a list of described adapters.

#include "platform/d3d11/dxgi.h"
#include "platform/d3d11/RefCounted.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <cstring>
#include <mutex>

namespace
{
	using d3dstandin::RefCounted;

	// Guards the statics below. It is not recursive, so no code may call back into this file's
	// setters or recorders while holding it.
	std::mutex s_mutex;
	// An empty list selects the built-in default adapter, so SetAdapters with an empty vector
	// restores the default and does not mean "no adapters".
	std::vector<DXGIStandIn::Adapter> s_adapters;
	bool s_failNext = false;
	bool s_tearing = true;
	// Countdown shared by both CreateSwapChainForHwnd overloads: with 2, the next two calls with
	// valid arguments fail and the third goes through.
	UINT s_failSwapChains = 0;
	std::vector<DXGIStandIn::Present> s_presents;
	DXGIStandIn::D3D12SwapChainMaker s_d3d12Maker = nullptr;
	std::vector<DXGI_SWAP_CHAIN_DESC1> s_swapChains;

	// Returns a copy made under the lock, so the caller can index it while another thread replaces
	// the list.
	std::vector<DXGIStandIn::Adapter> CurrentAdapters()
	{
		std::lock_guard lock(s_mutex);
		if (!s_adapters.empty())
			return s_adapters;
		return {{u"Brontal Software Adapter", 0x1414}};
	}

	// Holds its own copy of the description, so a later SetAdapters does not change adapters
	// already handed out.
	class Adapter final : public RefCounted<IDXGIAdapter1>
	{
	public:
		Adapter(DXGIStandIn::Adapter a, UINT index) : m_a(std::move(a)), m_index(index) {}
		HRESULT GetDesc1(DXGI_ADAPTER_DESC1* d) override
		{
			if (FAILED(m_a.desc_result))
				return m_a.desc_result;
			*d = {};
			// Stops at 127 characters so that the zeroed structure keeps a terminator: a
			// 200-character name is cut to 127.
			const size_t n = std::min<size_t>(m_a.description.size(), 127);
			std::memcpy(d->Description, m_a.description.data(), n * sizeof(char16_t));
			d->VendorId = m_a.vendor;
			// The index plus one keeps the identifier nonzero and distinct within a list: adapter
			// 0 gets 1, adapter 1 gets 2.
			d->AdapterLuid = {m_index + 1, 0};
			d->Flags = m_a.vendor == 0x1414 ? DXGI_ADAPTER_FLAG_SOFTWARE : 0;
			return S_OK;
		}

	private:
		DXGIStandIn::Adapter m_a;
		UINT m_index;
	};

	class SwapChain final : public RefCounted<IDXGISwapChain1>
	{
	public:
		// The chain keeps a device reference until its destructor. It has no buffer yet;
		// MakeBuffer is a separate step because it can fail and a constructor returns no result.
		SwapChain(ID3D11Device* device, const DXGI_SWAP_CHAIN_DESC1& desc) : m_device(device), m_desc(desc) { device->AddRef(); }
		~SwapChain() override
		{
			if (m_buffer)
				m_buffer->Release();
			m_device->Release();
		}

		// Replaces the single texture that stands for the whole chain, whatever BufferCount says.
		// The chain drops only its own reference, so a texture a caller still holds outlives the
		// swap.
		HRESULT MakeBuffer()
		{
			if (m_buffer)
				m_buffer->Release();
			m_buffer = nullptr;
			D3D11_TEXTURE2D_DESC td = {};
			td.Width = m_desc.Width;
			td.Height = m_desc.Height;
			td.MipLevels = 1;
			td.ArraySize = 1;
			td.Format = m_desc.Format;
			td.SampleDesc = {1, 0};
			td.BindFlags = D3D11_BIND_RENDER_TARGET;
			return m_device->CreateTexture2D(&td, nullptr, &m_buffer);
		}

		HRESULT GetBuffer(UINT, ID3D12Resource** out) override
		{
			*out = nullptr;
			return E_INVALIDARG;
		}
		// Only index 0 exists. The caller receives its own reference and must release it.
		HRESULT GetBuffer(UINT index, ID3D11Texture2D** out) override
		{
			*out = nullptr;
			if (index != 0 || !m_buffer)
				return E_INVALIDARG;
			m_buffer->AddRef();
			*out = m_buffer;
			return S_OK;
		}
		HRESULT Present(UINT sync, UINT flags) override
		{
			// Tearing needs both sync 0 and a chain created or last resized with the tearing flag;
			// a refused present is not recorded.
			if ((flags & DXGI_PRESENT_ALLOW_TEARING) && (sync != 0 || !(m_desc.Flags & DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING)))
				return E_INVALIDARG;
			std::lock_guard lock(s_mutex);
			s_presents.push_back({sync, flags, m_desc.BufferCount, m_desc.SwapEffect, m_desc.Width, m_desc.Height});
			return S_OK;
		}
		HRESULT ResizeBuffers(UINT count, UINT w, UINT h, DXGI_FORMAT format, UINT flags) override
		{
			// A zero count, width or height, or an unknown format, keeps the current value.
			if (count)
				m_desc.BufferCount = count;
			// Zero would mean the window's own size, which the stand-in
			// cannot read; callers here pass the size.
			if (w)
				m_desc.Width = w;
			if (h)
				m_desc.Height = h;
			if (format != DXGI_FORMAT_UNKNOWN)
				m_desc.Format = format;
			// Flags have no "keep" value: passing 0 here turns tearing off, and later tearing
			// presents fail.
			m_desc.Flags = flags;
			return MakeBuffer();
		}
		HRESULT GetDesc1(DXGI_SWAP_CHAIN_DESC1* d) override
		{
			*d = m_desc;
			return S_OK;
		}
		HRESULT GetFullscreenState(int* fullscreen, void** output) override
		{
			if (fullscreen)
				*fullscreen = 0;
			if (output)
				*output = nullptr;
			return S_OK;
		}
		HRESULT SetFullscreenState(int, void*) override { return S_OK; }

	private:
		ID3D11Device* m_device;
		DXGI_SWAP_CHAIN_DESC1 m_desc;
		ID3D11Texture2D* m_buffer = nullptr;
	};

	class Factory final : public RefCounted<IDXGIFactory5>
	{
	public:
		HRESULT CheckFeatureSupport(DXGI_FEATURE feature, void* data, UINT size) override
		{
			// The answer is written as an int, so any other size is refused before data is
			// touched.
			if (feature != DXGI_FEATURE_PRESENT_ALLOW_TEARING || size != sizeof(int))
				return E_INVALIDARG;
			std::lock_guard lock(s_mutex);
			*static_cast<int*>(data) = s_tearing ? 1 : 0;
			return S_OK;
		}
		HRESULT CreateSwapChainForHwnd(ID3D11Device* device, void* window, const DXGI_SWAP_CHAIN_DESC1* desc, const void*, void* output,
			IDXGISwapChain1** out) override
		{
			*out = nullptr;
			// Bad arguments return before the failure countdown and the record, so they affect
			// neither.
			if (!device || !window || !desc || desc->Width == 0 || desc->Height == 0 || desc->BufferCount < 2 || output)
				return E_INVALIDARG;
			{
				std::lock_guard lock(s_mutex);
				if (s_failSwapChains)
				{
					s_failSwapChains--;
					return DXGI_ERROR_DEVICE_REMOVED;
				}
				s_swapChains.push_back(*desc);
			}
			SwapChain* sc = new SwapChain(device, *desc);
			const HRESULT hr = sc->MakeBuffer();
			if (FAILED(hr))
			{
				// Drops the only reference, which deletes the chain and gives back its device
				// reference. The description stays in the record.
				sc->Release();
				return hr;
			}
			*out = sc;
			return S_OK;
		}
		HRESULT CreateSwapChainForHwnd(ID3D12CommandQueue* queue, void* window, const DXGI_SWAP_CHAIN_DESC1* desc, const void*, void* output,
			IDXGISwapChain1** out) override
		{
			*out = nullptr;
			if (!queue || !window || !desc || desc->Width == 0 || desc->Height == 0 || desc->BufferCount < 2 || output ||
				desc->SwapEffect != DXGI_SWAP_EFFECT_FLIP_DISCARD)
				return E_INVALIDARG;
			DXGIStandIn::D3D12SwapChainMaker maker;
			{
				std::lock_guard lock(s_mutex);
				if (s_failSwapChains)
				{
					s_failSwapChains--;
					return DXGI_ERROR_DEVICE_REMOVED;
				}
				// The maker is copied under the lock but called after it is released, so it can
				// call RecordPresent without deadlocking. With no maker set, the call fails after
				// its description was recorded.
				maker = s_d3d12Maker;
				s_swapChains.push_back(*desc);
			}
			return maker ? maker(queue, *desc, out) : E_INVALIDARG;
		}
		HRESULT MakeWindowAssociation(void*, UINT) override { return S_OK; }

		HRESULT EnumAdapters1(UINT index, IDXGIAdapter1** out) override
		{
			*out = nullptr;
			const std::vector<DXGIStandIn::Adapter> list = CurrentAdapters();
			if (index >= list.size())
				return DXGI_ERROR_NOT_FOUND;
			// A failing entry does not end the list: later indices still answer, and only
			// DXGI_ERROR_NOT_FOUND marks the end.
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
		// Reads and clears the flag in one step, so exactly one factory creation fails.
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

void DXGIStandIn::SetAllowTearing(bool allow)
{
	std::lock_guard lock(s_mutex);
	s_tearing = allow;
}

void DXGIStandIn::FailNextSwapChains(UINT n)
{
	std::lock_guard lock(s_mutex);
	// Replaces any failures still pending instead of adding to them; 0 cancels them.
	s_failSwapChains = n;
}

std::vector<DXGIStandIn::Present> DXGIStandIn::TakePresents()
{
	std::lock_guard lock(s_mutex);
	// Hands over the whole record and leaves it empty, so each present is returned once.
	return std::exchange(s_presents, {});
}

std::vector<DXGI_SWAP_CHAIN_DESC1> DXGIStandIn::TakeSwapChains()
{
	std::lock_guard lock(s_mutex);
	return std::exchange(s_swapChains, {});
}

void DXGIStandIn::SetD3D12SwapChainMaker(D3D12SwapChainMaker maker)
{
	std::lock_guard lock(s_mutex);
	s_d3d12Maker = maker;
}

// Lets presents made outside this file's SwapChain join the same list, in call order.
void DXGIStandIn::RecordPresent(const Present& present)
{
	std::lock_guard lock(s_mutex);
	s_presents.push_back(present);
}
