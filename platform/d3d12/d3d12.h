#pragma once
// Our own declarations of the Direct3D 12 interfaces the Direct3D 12 device
// calls, with the names and codes it expects. The stand-in (D3D12StandIn.cpp)
// keeps resources as bytes laid out by the real placement rules, runs copies,
// clears and maps on the CPU when a command list executes, signals fences at
// once, records draws with their bound state and tracks every subresource's
// state, so a barrier from the wrong state or a use in the wrong state is
// reported.

#include "platform/d3d11/dxgi.h"

#include <cstdint>
#include <string>
#include <vector>

using UINT64 = uint64_t;
using UINT8 = uint8_t;
using HANDLE = void*;
using BOOL = int;
using D3D12_GPU_VIRTUAL_ADDRESS = uint64_t;

constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr UINT D3D12_TEXTURE_DATA_PITCH_ALIGNMENT = 256;
constexpr UINT D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT = 512;
constexpr UINT D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES = 0xffffffffu;

enum D3D12_DESCRIPTOR_HEAP_TYPE : uint32_t
{
	D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV = 0,
	D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER = 1,
	D3D12_DESCRIPTOR_HEAP_TYPE_RTV = 2,
	D3D12_DESCRIPTOR_HEAP_TYPE_DSV = 3,
	D3D12_DESCRIPTOR_HEAP_TYPE_NUM_TYPES = 4,
};
enum D3D12_DESCRIPTOR_HEAP_FLAGS : uint32_t
{
	D3D12_DESCRIPTOR_HEAP_FLAG_NONE = 0,
	D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE = 1,
};
struct D3D12_DESCRIPTOR_HEAP_DESC
{
	D3D12_DESCRIPTOR_HEAP_TYPE Type;
	UINT NumDescriptors;
	D3D12_DESCRIPTOR_HEAP_FLAGS Flags;
	UINT NodeMask;
};
struct D3D12_CPU_DESCRIPTOR_HANDLE
{
	uint64_t ptr;
};
struct D3D12_GPU_DESCRIPTOR_HANDLE
{
	uint64_t ptr;
};

enum D3D12_HEAP_TYPE : uint32_t
{
	D3D12_HEAP_TYPE_DEFAULT = 1,
	D3D12_HEAP_TYPE_UPLOAD = 2,
	D3D12_HEAP_TYPE_READBACK = 3,
};

enum D3D12_RESOURCE_DIMENSION : uint32_t
{
	D3D12_RESOURCE_DIMENSION_UNKNOWN = 0,
	D3D12_RESOURCE_DIMENSION_BUFFER = 1,
	D3D12_RESOURCE_DIMENSION_TEXTURE2D = 3,
};
enum D3D12_TEXTURE_LAYOUT : uint32_t
{
	D3D12_TEXTURE_LAYOUT_UNKNOWN = 0,
	D3D12_TEXTURE_LAYOUT_ROW_MAJOR = 1,
};
enum D3D12_RESOURCE_FLAGS : uint32_t
{
	D3D12_RESOURCE_FLAG_NONE = 0,
	D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET = 0x1,
	D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL = 0x2,
	D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS = 0x4,
	D3D12_RESOURCE_FLAG_DENY_SHADER_RESOURCE = 0x8,
};
struct D3D12_RESOURCE_DESC
{
	D3D12_RESOURCE_DIMENSION Dimension;
	UINT64 Alignment;
	UINT64 Width;
	UINT Height;
	uint16_t DepthOrArraySize;
	uint16_t MipLevels;
	DXGI_FORMAT Format;
	DXGI_SAMPLE_DESC SampleDesc;
	D3D12_TEXTURE_LAYOUT Layout;
	uint32_t Flags;
};

enum D3D12_RESOURCE_STATES : uint32_t
{
	D3D12_RESOURCE_STATE_COMMON = 0,
	D3D12_RESOURCE_STATE_VERTEX_AND_CONSTANT_BUFFER = 0x1,
	D3D12_RESOURCE_STATE_INDEX_BUFFER = 0x2,
	D3D12_RESOURCE_STATE_RENDER_TARGET = 0x4,
	D3D12_RESOURCE_STATE_UNORDERED_ACCESS = 0x8,
	D3D12_RESOURCE_STATE_DEPTH_WRITE = 0x10,
	D3D12_RESOURCE_STATE_DEPTH_READ = 0x20,
	D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE = 0x40,
	D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE = 0x80,
	D3D12_RESOURCE_STATE_COPY_DEST = 0x400,
	D3D12_RESOURCE_STATE_COPY_SOURCE = 0x800,
	D3D12_RESOURCE_STATE_GENERIC_READ = 0xac3,
	D3D12_RESOURCE_STATE_PRESENT = 0,
};

enum D3D12_BARRIER_LAYOUT : uint32_t
{
	D3D12_BARRIER_LAYOUT_UNDEFINED = 0xffffffffu,
	D3D12_BARRIER_LAYOUT_COMMON = 0,
	D3D12_BARRIER_LAYOUT_PRESENT = 0,
	D3D12_BARRIER_LAYOUT_GENERIC_READ = 1,
	D3D12_BARRIER_LAYOUT_RENDER_TARGET = 2,
	D3D12_BARRIER_LAYOUT_UNORDERED_ACCESS = 3,
	D3D12_BARRIER_LAYOUT_DEPTH_STENCIL_WRITE = 4,
	D3D12_BARRIER_LAYOUT_DEPTH_STENCIL_READ = 5,
	D3D12_BARRIER_LAYOUT_SHADER_RESOURCE = 6,
	D3D12_BARRIER_LAYOUT_COPY_SOURCE = 7,
	D3D12_BARRIER_LAYOUT_COPY_DEST = 8,
};
enum D3D12_BARRIER_SYNC : uint32_t
{
	D3D12_BARRIER_SYNC_NONE = 0,
	D3D12_BARRIER_SYNC_ALL = 0x1,
	D3D12_BARRIER_SYNC_DRAW = 0x2,
	D3D12_BARRIER_SYNC_INDEX_INPUT = 0x4,
	D3D12_BARRIER_SYNC_VERTEX_SHADING = 0x8,
	D3D12_BARRIER_SYNC_PIXEL_SHADING = 0x10,
	D3D12_BARRIER_SYNC_DEPTH_STENCIL = 0x20,
	D3D12_BARRIER_SYNC_RENDER_TARGET = 0x40,
	D3D12_BARRIER_SYNC_COPY = 0x400000,
};
enum D3D12_BARRIER_ACCESS : uint32_t
{
	D3D12_BARRIER_ACCESS_COMMON = 0,
	D3D12_BARRIER_ACCESS_VERTEX_BUFFER = 0x1,
	D3D12_BARRIER_ACCESS_CONSTANT_BUFFER = 0x2,
	D3D12_BARRIER_ACCESS_INDEX_BUFFER = 0x4,
	D3D12_BARRIER_ACCESS_RENDER_TARGET = 0x8,
	D3D12_BARRIER_ACCESS_UNORDERED_ACCESS = 0x10,
	D3D12_BARRIER_ACCESS_DEPTH_STENCIL_WRITE = 0x20,
	D3D12_BARRIER_ACCESS_DEPTH_STENCIL_READ = 0x40,
	D3D12_BARRIER_ACCESS_SHADER_RESOURCE = 0x80,
	D3D12_BARRIER_ACCESS_COPY_DEST = 0x400,
	D3D12_BARRIER_ACCESS_COPY_SOURCE = 0x800,
	D3D12_BARRIER_ACCESS_NO_ACCESS = 0x80000000u,
};

struct D3D12_RANGE
{
	size_t Begin;
	size_t End;
};

struct D3D12_BOX
{
	UINT left, top, front, right, bottom, back;
};

struct D3D12_SUBRESOURCE_FOOTPRINT
{
	DXGI_FORMAT Format;
	UINT Width;
	UINT Height;
	UINT Depth;
	UINT RowPitch;
};
struct D3D12_PLACED_SUBRESOURCE_FOOTPRINT
{
	UINT64 Offset;
	D3D12_SUBRESOURCE_FOOTPRINT Footprint;
};

struct ID3D12Resource;

enum D3D12_TEXTURE_COPY_TYPE : uint32_t
{
	D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX = 0,
	D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT = 1,
};
struct D3D12_TEXTURE_COPY_LOCATION
{
	ID3D12Resource* pResource;
	D3D12_TEXTURE_COPY_TYPE Type;
	D3D12_PLACED_SUBRESOURCE_FOOTPRINT PlacedFootprint;
	UINT SubresourceIndex;
};

enum D3D12_RESOURCE_BARRIER_TYPE : uint32_t
{
	D3D12_RESOURCE_BARRIER_TYPE_TRANSITION = 0,
	D3D12_RESOURCE_BARRIER_TYPE_UAV = 2,
};
struct D3D12_RESOURCE_BARRIER
{
	D3D12_RESOURCE_BARRIER_TYPE Type;
	UINT Flags;
	struct
	{
		ID3D12Resource* pResource;
		UINT Subresource;
		D3D12_RESOURCE_STATES StateBefore;
		D3D12_RESOURCE_STATES StateAfter;
	} Transition;
	struct
	{
		ID3D12Resource* pResource;
	} UAV;
};

struct D3D12_BARRIER_SUBRESOURCE_RANGE
{
	UINT IndexOrFirstMipLevel;
	UINT NumMipLevels;
	UINT FirstArraySlice;
	UINT NumArraySlices;
	UINT FirstPlane;
	UINT NumPlanes;
};
struct D3D12_TEXTURE_BARRIER
{
	D3D12_BARRIER_SYNC SyncBefore;
	D3D12_BARRIER_SYNC SyncAfter;
	D3D12_BARRIER_ACCESS AccessBefore;
	D3D12_BARRIER_ACCESS AccessAfter;
	D3D12_BARRIER_LAYOUT LayoutBefore;
	D3D12_BARRIER_LAYOUT LayoutAfter;
	ID3D12Resource* pResource;
	D3D12_BARRIER_SUBRESOURCE_RANGE Subresources;
	UINT Flags;
};
struct D3D12_BUFFER_BARRIER
{
	D3D12_BARRIER_SYNC SyncBefore;
	D3D12_BARRIER_SYNC SyncAfter;
	D3D12_BARRIER_ACCESS AccessBefore;
	D3D12_BARRIER_ACCESS AccessAfter;
	ID3D12Resource* pResource;
	UINT64 Offset;
	UINT64 Size;
};
enum D3D12_BARRIER_TYPE : uint32_t
{
	D3D12_BARRIER_TYPE_GLOBAL = 0,
	D3D12_BARRIER_TYPE_TEXTURE = 1,
	D3D12_BARRIER_TYPE_BUFFER = 2,
};
struct D3D12_BARRIER_GROUP
{
	D3D12_BARRIER_TYPE Type;
	UINT NumBarriers;
	const D3D12_TEXTURE_BARRIER* pTextureBarriers;
	const D3D12_BUFFER_BARRIER* pBufferBarriers;
};

enum D3D12_QUERY_HEAP_TYPE : uint32_t
{
	D3D12_QUERY_HEAP_TYPE_TIMESTAMP = 1,
	D3D12_QUERY_HEAP_TYPE_PIPELINE_STATISTICS = 2,
};
enum D3D12_QUERY_TYPE : uint32_t
{
	D3D12_QUERY_TYPE_TIMESTAMP = 2,
	D3D12_QUERY_TYPE_PIPELINE_STATISTICS = 3,
};
struct D3D12_QUERY_HEAP_DESC
{
	D3D12_QUERY_HEAP_TYPE Type;
	UINT Count;
	UINT NodeMask;
};
struct D3D12_QUERY_DATA_PIPELINE_STATISTICS
{
	UINT64 IAVertices, IAPrimitives, VSInvocations, GSInvocations, GSPrimitives, CInvocations, CPrimitives, PSInvocations, HSInvocations,
		DSInvocations, CSInvocations;
};
static_assert(sizeof(D3D12_QUERY_DATA_PIPELINE_STATISTICS) == 88);

enum D3D12_COMMAND_LIST_TYPE : uint32_t
{
	D3D12_COMMAND_LIST_TYPE_DIRECT = 0,
};
struct D3D12_COMMAND_QUEUE_DESC
{
	D3D12_COMMAND_LIST_TYPE Type;
	int Priority;
	UINT Flags;
	UINT NodeMask;
};
enum D3D12_FENCE_FLAGS : uint32_t
{
	D3D12_FENCE_FLAG_NONE = 0,
};

struct ID3D12DescriptorHeap : IUnknown
{
	virtual D3D12_DESCRIPTOR_HEAP_DESC GetDesc() = 0;
	virtual D3D12_CPU_DESCRIPTOR_HANDLE GetCPUDescriptorHandleForHeapStart() = 0;
	virtual D3D12_GPU_DESCRIPTOR_HANDLE GetGPUDescriptorHandleForHeapStart() = 0;
};

struct ID3D12Resource : IUnknown
{
	virtual HRESULT Map(UINT subresource, const D3D12_RANGE* read_range, void** data) = 0;
	virtual void Unmap(UINT subresource, const D3D12_RANGE* written_range) = 0;
	virtual D3D12_GPU_VIRTUAL_ADDRESS GetGPUVirtualAddress() = 0;
	virtual D3D12_RESOURCE_DESC GetDesc() = 0;
};

struct ID3D12Fence : IUnknown
{
	virtual UINT64 GetCompletedValue() = 0;
	virtual HRESULT SetEventOnCompletion(UINT64 value, HANDLE event) = 0;
	virtual HRESULT Signal(UINT64 value) = 0;
};

struct ID3D12QueryHeap : IUnknown
{
};

struct ID3D12CommandAllocator : IUnknown
{
	virtual HRESULT Reset() = 0;
};

struct ID3D12CommandList : IUnknown
{
};

struct ID3D12GraphicsCommandList4 : ID3D12CommandList
{
	virtual HRESULT Close() = 0;
	virtual HRESULT Reset(ID3D12CommandAllocator* allocator, void* initial_state) = 0;
	virtual void CopyBufferRegion(ID3D12Resource* dst, UINT64 dst_offset, ID3D12Resource* src, UINT64 src_offset, UINT64 bytes) = 0;
	virtual void CopyTextureRegion(
		const D3D12_TEXTURE_COPY_LOCATION* dst, UINT x, UINT y, UINT z, const D3D12_TEXTURE_COPY_LOCATION* src, const D3D12_BOX* box) = 0;
	virtual void CopyResource(ID3D12Resource* dst, ID3D12Resource* src) = 0;
	virtual void ResourceBarrier(UINT count, const D3D12_RESOURCE_BARRIER* barriers) = 0;
	virtual void BeginQuery(ID3D12QueryHeap* heap, D3D12_QUERY_TYPE type, UINT index) = 0;
	virtual void EndQuery(ID3D12QueryHeap* heap, D3D12_QUERY_TYPE type, UINT index) = 0;
	virtual void ResolveQueryData(
		ID3D12QueryHeap* heap, D3D12_QUERY_TYPE type, UINT start, UINT count, ID3D12Resource* dst, UINT64 dst_offset) = 0;
	virtual void SetDescriptorHeaps(UINT count, ID3D12DescriptorHeap* const* heaps) = 0;
	virtual void EndRenderPass() = 0;
};

struct ID3D12GraphicsCommandList7 : ID3D12GraphicsCommandList4
{
	virtual void Barrier(UINT count, const D3D12_BARRIER_GROUP* groups) = 0;
};

struct ID3D12CommandQueue : IUnknown
{
	virtual void ExecuteCommandLists(UINT count, ID3D12CommandList* const* lists) = 0;
	virtual HRESULT Signal(ID3D12Fence* fence, UINT64 value) = 0;
	virtual HRESULT GetTimestampFrequency(UINT64* frequency) = 0;
};

enum D3D12_FEATURE : uint32_t
{
	D3D12_FEATURE_D3D12_OPTIONS = 0,
	D3D12_FEATURE_ARCHITECTURE1 = 16,
	D3D12_FEATURE_FORMAT_SUPPORT = 2,
	D3D12_FEATURE_SHADER_MODEL = 7,
	D3D12_FEATURE_D3D12_OPTIONS2 = 18,
	D3D12_FEATURE_D3D12_OPTIONS3 = 21,
	D3D12_FEATURE_D3D12_OPTIONS12 = 41,
};

struct D3D12_FEATURE_DATA_D3D12_OPTIONS
{
	BOOL TypedUAVLoadAdditionalFormats;
	BOOL ROVsSupported;
};
struct D3D12_FEATURE_DATA_D3D12_OPTIONS2
{
	UINT ProgrammableSamplePositionsTier;
};
struct D3D12_FEATURE_DATA_D3D12_OPTIONS3
{
	BOOL CastingFullyTypedFormatSupported;
};
struct D3D12_FEATURE_DATA_D3D12_OPTIONS12
{
	BOOL EnhancedBarriersSupported;
};
struct D3D12_FEATURE_DATA_ARCHITECTURE1
{
	UINT NodeIndex;
	BOOL TileBasedRenderer;
	BOOL UMA;
	BOOL CacheCoherentUMA;
	BOOL IsolatedMMU;
};
struct D3D12_FEATURE_DATA_SHADER_MODEL
{
	UINT HighestShaderModel;
};
constexpr UINT D3D12_FORMAT_SUPPORT1_TEXTURE2D = 0x20;
constexpr UINT D3D12_FORMAT_SUPPORT1_SHADER_SAMPLE = 0x200;
constexpr UINT D3D12_FORMAT_SUPPORT1_TYPED_UNORDERED_ACCESS_VIEW = 0x40000000;
struct D3D12_FEATURE_DATA_FORMAT_SUPPORT
{
	DXGI_FORMAT Format;
	UINT Support1;
	UINT Support2;
};

struct ID3D12Device : IUnknown
{
	virtual HRESULT CreateCommandQueue(const D3D12_COMMAND_QUEUE_DESC* desc, ID3D12CommandQueue** queue) = 0;
	virtual HRESULT CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE type, ID3D12CommandAllocator** allocator) = 0;
	// The stand-in's lists offer both interfaces; the device keeps what it asked for.
	virtual HRESULT CreateCommandList(
		UINT node, D3D12_COMMAND_LIST_TYPE type, ID3D12CommandAllocator* allocator, void* initial_state, ID3D12GraphicsCommandList7** list) = 0;
	virtual HRESULT CreateDescriptorHeap(const D3D12_DESCRIPTOR_HEAP_DESC* desc, ID3D12DescriptorHeap** heap) = 0;
	virtual UINT GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE type) = 0;
	virtual void CopyDescriptorsSimple(
		UINT count, D3D12_CPU_DESCRIPTOR_HANDLE dst, D3D12_CPU_DESCRIPTOR_HANDLE src, D3D12_DESCRIPTOR_HEAP_TYPE type) = 0;
	virtual HRESULT CreateFence(UINT64 initial, D3D12_FENCE_FLAGS flags, ID3D12Fence** fence) = 0;
	virtual HRESULT CreateQueryHeap(const D3D12_QUERY_HEAP_DESC* desc, ID3D12QueryHeap** heap) = 0;
	virtual HRESULT CheckFeatureSupport(D3D12_FEATURE feature, void* data, UINT size) = 0;
	// A sampler descriptor written into the slot; the stand-in keeps its bytes.
	virtual void CreateSamplerBytes(const void* desc, UINT size, D3D12_CPU_DESCRIPTOR_HANDLE dst) = 0;
};

HRESULT D3D12CreateDevice(IDXGIAdapter1* adapter, UINT minimum_feature_level, ID3D12Device** device);

// Win32 events for the fence waits.
HANDLE CreateEventW(void* attributes, BOOL manual_reset, BOOL initial_state, const wchar_t* name);
constexpr UINT INFINITE = 0xffffffffu;
constexpr UINT WAIT_OBJECT_0 = 0;
constexpr UINT WAIT_TIMEOUT = 258;
UINT WaitForSingleObject(HANDLE event, UINT milliseconds);
BOOL CloseHandle(HANDLE handle);
