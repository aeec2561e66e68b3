#pragma once
// Our own declarations of the DXGI interfaces the Direct3D helpers call. The
// stand-in factory lists the adapters a test gives it, or one software
// adapter.

#include "platform/d3d11/d3d11.h"

#include <string>
#include <vector>

struct LUID
{
	uint32_t LowPart;
	int32_t HighPart;
};

struct DXGI_ADAPTER_DESC1
{
	char16_t Description[128];
	UINT VendorId;
	UINT DeviceId;
	UINT SubSysId;
	UINT Revision;
	size_t DedicatedVideoMemory;
	size_t DedicatedSystemMemory;
	size_t SharedSystemMemory;
	LUID AdapterLuid;
	UINT Flags;
};

constexpr UINT DXGI_ADAPTER_FLAG_SOFTWARE = 2;
constexpr UINT DXGI_CREATE_FACTORY_DEBUG = 1;

struct IDXGIAdapter1 : IUnknown
{
	virtual HRESULT GetDesc1(DXGI_ADAPTER_DESC1* desc) = 0;
};

struct IDXGIFactory5 : IUnknown
{
	virtual HRESULT EnumAdapters1(UINT index, IDXGIAdapter1** adapter) = 0;
};

HRESULT CreateDXGIFactory2(UINT flags, IDXGIFactory5** factory);

namespace DXGIStandIn
{
	struct Adapter
	{
		std::u16string description;
		UINT vendor;
		// A failing GetDesc1 or EnumAdapters1 at this index.
		HRESULT desc_result = S_OK;
		HRESULT enum_result = S_OK;
	};
	// The adapters later factories list; empty restores the one software adapter.
	void SetAdapters(std::vector<Adapter> adapters);
	void FailNextFactory();
} // namespace DXGIStandIn
