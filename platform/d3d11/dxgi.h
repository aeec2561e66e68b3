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

enum DXGI_SWAP_EFFECT : uint32_t
{
	DXGI_SWAP_EFFECT_DISCARD = 0,
	DXGI_SWAP_EFFECT_FLIP_DISCARD = 4,
};
enum DXGI_SCALING : uint32_t
{
	DXGI_SCALING_STRETCH = 0,
};
enum DXGI_ALPHA_MODE : uint32_t
{
	DXGI_ALPHA_MODE_UNSPECIFIED = 0,
};
constexpr UINT DXGI_USAGE_RENDER_TARGET_OUTPUT = 0x20;
constexpr UINT DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING = 2048;
constexpr UINT DXGI_PRESENT_ALLOW_TEARING = 0x200;
constexpr UINT DXGI_MWA_NO_WINDOW_CHANGES = 1;

struct DXGI_SWAP_CHAIN_DESC1
{
	UINT Width;
	UINT Height;
	DXGI_FORMAT Format;
	int Stereo;
	DXGI_SAMPLE_DESC SampleDesc;
	UINT BufferUsage;
	UINT BufferCount;
	DXGI_SCALING Scaling;
	DXGI_SWAP_EFFECT SwapEffect;
	DXGI_ALPHA_MODE AlphaMode;
	UINT Flags;
};

enum DXGI_FEATURE : uint32_t
{
	DXGI_FEATURE_PRESENT_ALLOW_TEARING = 0,
};

struct ID3D12CommandQueue;
struct ID3D12Resource;

struct IDXGISwapChain1 : IUnknown
{
	virtual HRESULT GetBuffer(UINT index, ID3D11Texture2D** buffer) = 0;
	// The Direct3D 12 form: one resource per buffer.
	virtual HRESULT GetBuffer(UINT index, ID3D12Resource** buffer) = 0;
	virtual HRESULT Present(UINT sync_interval, UINT flags) = 0;
	virtual HRESULT ResizeBuffers(UINT count, UINT width, UINT height, DXGI_FORMAT format, UINT flags) = 0;
	virtual HRESULT GetDesc1(DXGI_SWAP_CHAIN_DESC1* desc) = 0;
	virtual HRESULT GetFullscreenState(int* fullscreen, void** output) = 0;
	virtual HRESULT SetFullscreenState(int fullscreen, void* output) = 0;
};

struct IDXGIFactory5 : IUnknown
{
	virtual HRESULT EnumAdapters1(UINT index, IDXGIAdapter1** adapter) = 0;
	virtual HRESULT CheckFeatureSupport(DXGI_FEATURE feature, void* data, UINT size) = 0;
	// The device makes the buffers; the window is the host's handle.
	virtual HRESULT CreateSwapChainForHwnd(ID3D11Device* device, void* window, const DXGI_SWAP_CHAIN_DESC1* desc, const void* fullscreen,
		void* output, IDXGISwapChain1** swap_chain) = 0;
	// The Direct3D 12 form presents through a command queue.
	virtual HRESULT CreateSwapChainForHwnd(ID3D12CommandQueue* queue, void* window, const DXGI_SWAP_CHAIN_DESC1* desc,
		const void* fullscreen, void* output, IDXGISwapChain1** swap_chain) = 0;
	virtual HRESULT MakeWindowAssociation(void* window, UINT flags) = 0;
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

	// Swap chains: whether factories offer tearing, failures of the next
	// creations, and the presents made, oldest first.
	struct Present
	{
		UINT sync_interval;
		UINT flags;
		UINT buffer_count;
		DXGI_SWAP_EFFECT effect;
		UINT width, height;
	};
	void SetAllowTearing(bool allow);
	void FailNextSwapChains(UINT n);
	std::vector<Present> TakePresents();
	// Swap chains made so far, with their descriptions.
	std::vector<DXGI_SWAP_CHAIN_DESC1> TakeSwapChains();

	// The Direct3D 12 stand-in makes the swap chains of its queues; presents go to the same list.
	using D3D12SwapChainMaker = HRESULT (*)(ID3D12CommandQueue* queue, const DXGI_SWAP_CHAIN_DESC1& desc, IDXGISwapChain1** swap_chain);
	void SetD3D12SwapChainMaker(D3D12SwapChainMaker maker);
	void RecordPresent(const Present& present);
} // namespace DXGIStandIn
