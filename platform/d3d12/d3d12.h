/*
 * Declares the plain structs, enums and abstract interfaces through which a renderer talks to
 * Direct3D 12, plus the few Win32 event calls that fence waits need. Control starts at
 * D3D12CreateDevice: the device makes the queue, allocators, lists, heaps, fences and pipelines, a
 * list records commands, and the queue executes it once it is closed. Descriptors, barriers and
 * copies refer to resources by raw pointer, handle or GPU address, so the caller keeps those
 * objects alive until a fence shows the work has finished. Many structs carry a type field that
 * decides which of their other members is read.
 */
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

// The top bit marks failure. The literal is unsigned, so the cast turns it into the signed
// HRESULT, where failures are negative.
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
// Each row of texture data in a buffer starts on a multiple of this. A 100-pixel row at 4 bytes
// per pixel is 400 bytes, so its row pitch becomes 512.
constexpr UINT D3D12_TEXTURE_DATA_PITCH_ALIGNMENT = 256;
// The start of each placed footprint in a buffer is a multiple of this. If one ends at byte 700,
// the next can begin at 1024.
constexpr UINT D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT = 512;
// A marker rather than an index: as a barrier's Subresource it covers every mip, slice and plane
// at once.
constexpr UINT D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES = 0xffffffffu;

// The values run from 0 without gaps, so NUM_TYPES can size an array indexed by heap type.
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
	// Applies to CBV_SRV_UAV and SAMPLER heaps; RTV and DSV heaps are used through CPU handles and
	// cannot be shader visible.
	D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE = 1,
};
struct D3D12_DESCRIPTOR_HEAP_DESC
{
	D3D12_DESCRIPTOR_HEAP_TYPE Type;
	UINT NumDescriptors;
	D3D12_DESCRIPTOR_HEAP_FLAGS Flags;
	UINT NodeMask;
};
// Descriptor i sits at the heap start plus i times GetDescriptorHandleIncrementSize for the heap's
// type. With an increment of 32, descriptor 3 is at start + 96.
struct D3D12_CPU_DESCRIPTOR_HANDLE
{
	uint64_t ptr;
};
// Indexed like the CPU handle, but a separate type, so that the compiler rejects one passed for
// the other. Root descriptor tables take this one.
struct D3D12_GPU_DESCRIPTOR_HANDLE
{
	uint64_t ptr;
};

// Numbering starts at 1, so a zeroed field names no heap type. With state barriers, UPLOAD
// resources stay in GENERIC_READ and READBACK resources in COPY_DEST for their whole life.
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
	// Buffers need this layout; textures normally use UNKNOWN, which leaves the arrangement to the
	// driver.
	D3D12_TEXTURE_LAYOUT_ROW_MAJOR = 1,
	D3D12_TEXTURE_LAYOUT_64KB_UNDEFINED_SWIZZLE = 2,
};
// The flags exclude kinds of resource. Both DENY flags together (0x84) leave a heap that takes
// only render-target and depth-stencil textures.
enum D3D12_HEAP_FLAGS : uint32_t
{
	D3D12_HEAP_FLAG_NONE = 0,
	D3D12_HEAP_FLAG_DENY_BUFFERS = 0x4,
	D3D12_HEAP_FLAG_DENY_NON_RT_DS_TEXTURES = 0x80,
};
enum D3D12_RESOURCE_FLAGS : uint32_t
{
	D3D12_RESOURCE_FLAG_NONE = 0,
	D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET = 0x1,
	D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL = 0x2,
	D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS = 0x4,
	// Valid only together with ALLOW_DEPTH_STENCIL.
	D3D12_RESOURCE_FLAG_DENY_SHADER_RESOURCE = 0x8,
};
struct D3D12_RESOURCE_DESC
{
	D3D12_RESOURCE_DIMENSION Dimension;
	UINT64 Alignment;
	// 64 bits wide because a buffer stores its byte size here, with Height, DepthOrArraySize and
	// MipLevels set to 1 and an unknown format.
	UINT64 Width;
	UINT Height;
	uint16_t DepthOrArraySize;
	uint16_t MipLevels;
	DXGI_FORMAT Format;
	DXGI_SAMPLE_DESC SampleDesc;
	D3D12_TEXTURE_LAYOUT Layout;
	// A plain integer, so flags joined with | can be stored without casting back to the enum.
	uint32_t Flags;
};

// Read states are bits that may be combined; write states such as RENDER_TARGET, UNORDERED_ACCESS,
// DEPTH_WRITE and COPY_DEST must stand alone. COMMON is 0, so test for it with ==, not with &.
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
	// The union of the read bits: 0x1 + 0x2 + 0x40 + 0x80 + 0x800, plus 0x200 for indirect
	// arguments, which has no enumerator here.
	D3D12_RESOURCE_STATE_GENERIC_READ = 0xac3,
	// Same value as COMMON, so a switch cannot have a case for both.
	D3D12_RESOURCE_STATE_PRESENT = 0,
};

// Layouts are plain numbers, not bits like the resource states: 3 is UNORDERED_ACCESS, not a mix
// of 1 and 2. Exactly one applies to a subresource at a time.
enum D3D12_BARRIER_LAYOUT : uint32_t
{
	// As LayoutBefore it says the old contents do not matter, so they may be lost. It differs from
	// COMMON, which is 0 and keeps them.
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
	D3D12_BARRIER_LAYOUT_DIRECT_QUEUE_GENERIC_READ = 18,
	D3D12_BARRIER_LAYOUT_DIRECT_QUEUE_UNORDERED_ACCESS = 19,
	D3D12_BARRIER_LAYOUT_DIRECT_QUEUE_SHADER_RESOURCE = 20,
	D3D12_BARRIER_LAYOUT_DIRECT_QUEUE_COPY_SOURCE = 21,
	D3D12_BARRIER_LAYOUT_DIRECT_QUEUE_COPY_DEST = 22,
};
// Bits that name the pipeline stages on either side of a barrier. Joining them with | yields an
// integer, which must be cast back to fit the barrier fields.
enum D3D12_BARRIER_SYNC : uint32_t
{
	D3D12_BARRIER_SYNC_NONE = 0,
	// A bit of its own, not a mask of the others: ALL & DRAW is 0, so code that tests for a stage
	// has to check ALL separately.
	D3D12_BARRIER_SYNC_ALL = 0x1,
	D3D12_BARRIER_SYNC_DRAW = 0x2,
	D3D12_BARRIER_SYNC_INDEX_INPUT = 0x4,
	D3D12_BARRIER_SYNC_VERTEX_SHADING = 0x8,
	D3D12_BARRIER_SYNC_PIXEL_SHADING = 0x10,
	D3D12_BARRIER_SYNC_DEPTH_STENCIL = 0x20,
	D3D12_BARRIER_SYNC_RENDER_TARGET = 0x40,
	D3D12_BARRIER_SYNC_COMPUTE_SHADING = 0x80,
	D3D12_BARRIER_SYNC_COPY = 0x400000,
	D3D12_BARRIER_SYNC_CLEAR_UNORDERED_ACCESS_VIEW = 0x8000000,
};
// The bits do not line up with D3D12_RESOURCE_STATES: 0x2 is a constant buffer here but an index
// buffer there. Converting between the two needs a mapping, not a cast.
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
	// Stands alone and pairs with SYNC_NONE, for a subresource that is not touched on that side of
	// the barrier. COMMON (0) is not the same thing.
	D3D12_BARRIER_ACCESS_NO_ACCESS = 0x80000000u,
};

// Half-open byte range [Begin, End). Begin equal to End means no bytes, while a null range pointer
// given to Map or Unmap means the whole subresource.
struct D3D12_RANGE
{
	size_t Begin;
	size_t End;
};

// Half-open in texels: {0, 0, 0, 16, 8, 1} covers 16 x 8 x 1. The near corner comes first, so in a
// brace initialiser back must be 1, not 0, for a 2D copy.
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
	// Bytes from one row to the next, a multiple of 256. For block-compressed formats a row is a
	// row of blocks: 64 x 64 at 8 bytes per 4 x 4 block gives 16 rows of 128 bytes, each padded to
	// 256.
	UINT RowPitch;
};
struct D3D12_PLACED_SUBRESOURCE_FOOTPRINT
{
	// Counted from the start of the buffer, not from a piece handed out of it, and a multiple of
	// 512.
	UINT64 Offset;
	D3D12_SUBRESOURCE_FOOTPRINT Footprint;
};

// Declared early because copy locations and barriers hold pointers to it before its body appears.
struct ID3D12Resource;

enum D3D12_TEXTURE_COPY_TYPE : uint32_t
{
	D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX = 0,
	D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT = 1,
};
// Type decides which of the last two members counts: SubresourceIndex for a texture,
// PlacedFootprint for a buffer. They are separate members rather than a union, so setting one
// leaves the other as it was.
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
	D3D12_RESOURCE_BARRIER_TYPE_ALIASING = 1,
	D3D12_RESOURCE_BARRIER_TYPE_UAV = 2,
};
// Type picks the one nested struct that counts. The three sit side by side, so filling in a struct
// that does not match Type has no effect on the barrier.
struct D3D12_RESOURCE_BARRIER
{
	D3D12_RESOURCE_BARRIER_TYPE Type;
	UINT Flags;
	struct
	{
		ID3D12Resource* pResource;
		// Mip + slice * MipLevels for single-plane formats: mip 2 of slice 1 in a 5-mip texture is
		// 7. A stencil plane follows after all the depth subresources.
		UINT Subresource;
		// Must equal the state the subresource is in when the barrier executes, so the caller has
		// to track states across lists.
		D3D12_RESOURCE_STATES StateBefore;
		D3D12_RESOURCE_STATES StateAfter;
	} Transition;
	struct
	{
		ID3D12Resource* pResourceBefore;
		ID3D12Resource* pResourceAfter;
	} Aliasing;
	struct
	{
		// Null makes the barrier wait for all unordered access, not just that of one resource.
		ID3D12Resource* pResource;
	} UAV;
};

struct D3D12_BARRIER_SUBRESOURCE_RANGE
{
	// Has two meanings. With NumMipLevels at 0 it is a subresource index (or 0xffffffff for all)
	// and the other fields are ignored; otherwise it is the first mip of the range.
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
// Has no layouts, since those exist only for textures. The range must cover the whole buffer:
// Offset 0 and Size the full size or the largest UINT64.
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
// A group holds barriers of one type; Type says which array NumBarriers counts. Texture and buffer
// barriers issued together therefore need two groups in the same Barrier call.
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
// Not interchangeable with the heap type: 2 means TIMESTAMP here but PIPELINE_STATISTICS in
// D3D12_QUERY_HEAP_TYPE.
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
// The memory layout ResolveQueryData writes for one statistics query, so the member order must
// stay as it is. Eleven 8-byte counters make 88 bytes; a timestamp takes 8.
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
	// Meaningful only for heaps created with the SHADER_VISIBLE flag.
	virtual D3D12_GPU_DESCRIPTOR_HANDLE GetGPUDescriptorHandleForHeapStart() = 0;
};

struct ID3D12Resource : IUnknown
{
	// read_range tells which bytes the CPU will read; pass an empty range when it only writes. The
	// pointer is to the start of the subresource whatever the range.
	virtual HRESULT Map(UINT subresource, const D3D12_RANGE* read_range, void** data) = 0;
	virtual void Unmap(UINT subresource, const D3D12_RANGE* written_range) = 0;
	// For buffers; textures have no such address and are reached through descriptors.
	virtual D3D12_GPU_VIRTUAL_ADDRESS GetGPUVirtualAddress() = 0;
	virtual D3D12_RESOURCE_DESC GetDesc() = 0;
};

// A counter that only means something if signalled values rise. Work is done once
// GetCompletedValue is at least the value signalled after it, so waiters compare with >=, not ==.
struct ID3D12Fence : IUnknown
{
	virtual UINT64 GetCompletedValue() = 0;
	// If the value has already been reached the event is set at once, so there is no gap between
	// checking the fence and starting to wait.
	virtual HRESULT SetEventOnCompletion(UINT64 value, HANDLE event) = 0;
	virtual HRESULT Signal(UINT64 value) = 0;
};

struct ID3D12QueryHeap : IUnknown
{
};

using LONG = int32_t;
struct D3D12_VIEWPORT
{
	float TopLeftX, TopLeftY, Width, Height, MinDepth, MaxDepth;
};
// Half-open: right and bottom lie just outside, so {0, 0, 640, 480} covers 640 x 480 pixels.
struct D3D12_RECT
{
	LONG left, top, right, bottom;
};

struct ID3D12CommandAllocator : IUnknown
{
	// Frees the memory of the lists recorded from it, so call it only after a fence shows they
	// have finished. Resetting a list may come sooner, straight after it is submitted.
	virtual HRESULT Reset() = 0;
};

struct ID3D12CommandList : IUnknown
{
};

struct ID3D12RootSignature;
struct ID3D12PipelineState;
struct D3D12_RENDER_PASS_RENDER_TARGET_DESC;
struct D3D12_RENDER_PASS_DEPTH_STENCIL_DESC;

// The exact topology, set on the list. The pipeline holds only the class, so TRIANGLELIST and
// TRIANGLESTRIP both go with D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE.
enum D3D_PRIMITIVE_TOPOLOGY : uint32_t
{
	D3D_PRIMITIVE_TOPOLOGY_UNDEFINED = 0,
	D3D_PRIMITIVE_TOPOLOGY_POINTLIST = 1,
	D3D_PRIMITIVE_TOPOLOGY_LINELIST = 2,
	D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST = 4,
	D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP = 5,
};
// SizeInBytes counts from BufferLocation: 96 bytes with a stride of 24 hold 4 vertices.
struct D3D12_VERTEX_BUFFER_VIEW
{
	D3D12_GPU_VIRTUAL_ADDRESS BufferLocation;
	UINT SizeInBytes;
	UINT StrideInBytes;
};
struct D3D12_INDEX_BUFFER_VIEW
{
	D3D12_GPU_VIRTUAL_ADDRESS BufferLocation;
	UINT SizeInBytes;
	DXGI_FORMAT Format;
};
struct D3D12_DISCARD_REGION
{
	UINT NumRects;
	const D3D12_RECT* pRects;
	UINT FirstSubresource;
	UINT NumSubresources;
};
enum D3D12_RENDER_PASS_FLAGS : uint32_t
{
	D3D12_RENDER_PASS_FLAG_NONE = 0,
	D3D12_RENDER_PASS_FLAG_BIND_READ_ONLY_DEPTH = 2,
};

// Recording runs from Reset to Close, and only a closed list can be executed. Reset drops all
// bound state, so heaps, root signature, pipeline, viewports and scissors must be set again in
// each recording.
struct ID3D12GraphicsCommandList4 : ID3D12CommandList
{
	virtual HRESULT Close() = 0;
	virtual HRESULT Reset(ID3D12CommandAllocator* allocator, void* initial_state) = 0;
	virtual void CopyBufferRegion(ID3D12Resource* dst, UINT64 dst_offset, ID3D12Resource* src, UINT64 src_offset, UINT64 bytes) = 0;
	// x, y and z place the copy in the destination; box cuts out part of the source, and null
	// takes all of it.
	virtual void CopyTextureRegion(
		const D3D12_TEXTURE_COPY_LOCATION* dst, UINT x, UINT y, UINT z, const D3D12_TEXTURE_COPY_LOCATION* src, const D3D12_BOX* box) = 0;
	virtual void CopyResource(ID3D12Resource* dst, ID3D12Resource* src) = 0;
	virtual void ResourceBarrier(UINT count, const D3D12_RESOURCE_BARRIER* barriers) = 0;
	virtual void BeginQuery(ID3D12QueryHeap* heap, D3D12_QUERY_TYPE type, UINT index) = 0;
	// A timestamp is written by EndQuery alone. Statistics need BeginQuery and EndQuery with the
	// same index in the same list.
	virtual void EndQuery(ID3D12QueryHeap* heap, D3D12_QUERY_TYPE type, UINT index) = 0;
	// Packs the results from dst_offset on, with query start first. For statistics with start 2,
	// query 3 lands at dst_offset + 88.
	virtual void ResolveQueryData(
		ID3D12QueryHeap* heap, D3D12_QUERY_TYPE type, UINT start, UINT count, ID3D12Resource* dst, UINT64 dst_offset) = 0;
	// Replaces the whole set, so pass both the view heap and the sampler heap in one call, at most
	// one of each. Do it before setting descriptor tables, which point into these heaps.
	virtual void SetDescriptorHeaps(UINT count, ID3D12DescriptorHeap* const* heaps) = 0;
	virtual void EndRenderPass() = 0;
	virtual void ClearRenderTargetView(D3D12_CPU_DESCRIPTOR_HANDLE rtv, const float color[4], UINT rects, const void* rect_list) = 0;
	virtual void ClearDepthStencilView(
		D3D12_CPU_DESCRIPTOR_HANDLE dsv, uint32_t flags, float depth, UINT8 stencil, UINT rects, const void* rect_list) = 0;
	// With single_handle set, rtvs points at one handle and the others follow it in the heap;
	// otherwise it is an array of count handles.
	virtual void OMSetRenderTargets(
		UINT count, const D3D12_CPU_DESCRIPTOR_HANDLE* rtvs, BOOL single_handle, const D3D12_CPU_DESCRIPTOR_HANDLE* dsv) = 0;
	virtual void RSSetViewports(UINT count, const D3D12_VIEWPORT* viewports) = 0;
	// The scissor test cannot be turned off in Direct3D 12, so a list that sets no rectangle draws
	// nothing.
	virtual void RSSetScissorRects(UINT count, const D3D12_RECT* rects) = 0;
	// Changing to a different root signature makes the earlier root arguments stale; set tables,
	// constants and root views after this call.
	virtual void SetGraphicsRootSignature(ID3D12RootSignature* root_signature) = 0;
	virtual void SetPipelineState(ID3D12PipelineState* pipeline) = 0;
	virtual void SetGraphicsRootDescriptorTable(UINT parameter, D3D12_GPU_DESCRIPTOR_HANDLE base) = 0;
	// count and offset are in 32-bit values, not bytes: count 4 at offset 2 writes values 2 to 5.
	virtual void SetGraphicsRoot32BitConstants(UINT parameter, UINT count, const void* data, UINT offset) = 0;
	virtual void SetGraphicsRootConstantBufferView(UINT parameter, D3D12_GPU_VIRTUAL_ADDRESS address) = 0;
	virtual void SetGraphicsRootShaderResourceView(UINT parameter, D3D12_GPU_VIRTUAL_ADDRESS address) = 0;
	virtual void IASetVertexBuffers(UINT start, UINT count, const D3D12_VERTEX_BUFFER_VIEW* views) = 0;
	virtual void IASetIndexBuffer(const D3D12_INDEX_BUFFER_VIEW* view) = 0;
	virtual void IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY topology) = 0;
	virtual void OMSetBlendFactor(const float factor[4]) = 0;
	virtual void OMSetStencilRef(UINT ref) = 0;
	virtual void BeginRenderPass(UINT count, const D3D12_RENDER_PASS_RENDER_TARGET_DESC* targets,
		const D3D12_RENDER_PASS_DEPTH_STENCIL_DESC* depth, D3D12_RENDER_PASS_FLAGS flags) = 0;
	virtual void DiscardResource(ID3D12Resource* resource, const D3D12_DISCARD_REGION* region) = 0;
	virtual void DrawInstanced(UINT vertices, UINT instances, UINT first_vertex, UINT first_instance) = 0;
	// base_vertex is added to each index after it is read and may be negative: index 5 with base
	// -2 fetches vertex 3.
	virtual void DrawIndexedInstanced(UINT indices, UINT instances, UINT first_index, int32_t base_vertex, UINT first_instance) = 0;
};

// Derives from the older interface, so code that holds a list as ID3D12GraphicsCommandList4 works
// with both and needs this type only for Barrier.
struct ID3D12GraphicsCommandList7 : ID3D12GraphicsCommandList4
{
	virtual void Barrier(UINT count, const D3D12_BARRIER_GROUP* groups) = 0;
};

struct ID3D12CommandQueue : IUnknown
{
	virtual void ExecuteCommandLists(UINT count, ID3D12CommandList* const* lists) = 0;
	// The fence reaches the value after the work already submitted to this queue has finished, so
	// signal after ExecuteCommandLists, not before.
	virtual HRESULT Signal(ID3D12Fence* fence, UINT64 value) = 0;
	// Ticks per second of the timestamps. At 1000000000, a difference of 2500000 ticks is 2.5 ms.
	virtual HRESULT GetTimestampFrequency(UINT64* frequency) = 0;
};

// Each feature goes with its own D3D12_FEATURE_DATA struct; CheckFeatureSupport takes an untyped
// pointer, so data and size must match the feature.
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
	// Read and written: the caller puts in the highest model it knows and gets back the supported
	// one. The hex digits are major and minor, so 0x65 is 6.5.
	UINT HighestShaderModel;
};
constexpr UINT D3D12_FORMAT_SUPPORT1_TEXTURE2D = 0x20;
constexpr UINT D3D12_FORMAT_SUPPORT1_SHADER_SAMPLE = 0x200;
constexpr UINT D3D12_FORMAT_SUPPORT1_TYPED_UNORDERED_ACCESS_VIEW = 0x40000000;
struct D3D12_FEATURE_DATA_FORMAT_SUPPORT
{
	// Filled in by the caller before the query; the two Support fields are the answer.
	DXGI_FORMAT Format;
	UINT Support1;
	UINT Support2;
};

enum D3D12_SRV_DIMENSION : uint32_t
{
	D3D12_SRV_DIMENSION_BUFFER = 1,
	D3D12_SRV_DIMENSION_TEXTURE2D = 4,
};
// Passes red, green, blue and alpha straight through: 0, 1, 2 and 3 in three bits each, plus a
// marker bit at 12 (8 + 128 + 1536 + 4096). A mapping left at 0 is not this one.
constexpr UINT D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING = 0x1688;
struct D3D12_SHADER_RESOURCE_VIEW_DESC
{
	DXGI_FORMAT Format;
	D3D12_SRV_DIMENSION ViewDimension;
	UINT Shader4ComponentMapping;
	struct
	{
		UINT MostDetailedMip;
		// Counted from MostDetailedMip; 0xffffffff takes all the mips that remain.
		UINT MipLevels;
		UINT PlaneSlice;
		float ResourceMinLODClamp;
	} Texture2D;
};
enum D3D12_RTV_DIMENSION : uint32_t
{
	D3D12_RTV_DIMENSION_TEXTURE2D = 4,
};
struct D3D12_RENDER_TARGET_VIEW_DESC
{
	DXGI_FORMAT Format;
	D3D12_RTV_DIMENSION ViewDimension;
	struct
	{
		UINT MipSlice;
		UINT PlaneSlice;
	} Texture2D;
};
enum D3D12_DSV_DIMENSION : uint32_t
{
	D3D12_DSV_DIMENSION_TEXTURE2D = 3,
};
enum D3D12_DSV_FLAGS : uint32_t
{
	D3D12_DSV_FLAG_NONE = 0,
	// Lets the view be bound while the depth is in a read state, so that shaders can sample the
	// same texture.
	D3D12_DSV_FLAG_READ_ONLY_DEPTH = 0x1,
};
struct D3D12_DEPTH_STENCIL_VIEW_DESC
{
	DXGI_FORMAT Format;
	D3D12_DSV_DIMENSION ViewDimension;
	uint32_t Flags;
	struct
	{
		UINT MipSlice;
	} Texture2D;
};
enum D3D12_UAV_DIMENSION : uint32_t
{
	D3D12_UAV_DIMENSION_TEXTURE2D = 4,
};
struct D3D12_UNORDERED_ACCESS_VIEW_DESC
{
	DXGI_FORMAT Format;
	D3D12_UAV_DIMENSION ViewDimension;
	struct
	{
		UINT MipSlice;
		UINT PlaneSlice;
	} Texture2D;
};
enum D3D12_CLEAR_FLAGS : uint32_t
{
	D3D12_CLEAR_FLAG_DEPTH = 0x1,
	D3D12_CLEAR_FLAG_STENCIL = 0x2,
};
struct D3D12_CLEAR_VALUE
{
	DXGI_FORMAT Format;
	// Both forms share memory: Depth overlaps Color[0]. Write only the one that suits Format,
	// because filling in the second overwrites the first.
	union
	{
		float Color[4];
		struct
		{
			float Depth;
			UINT8 Stencil;
		} DepthStencil;
	};
};

enum D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE : uint32_t
{
	// Being 0, this is what a zeroed description asks for, and the old contents are lost. Set
	// PRESERVE explicitly to keep them.
	D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_DISCARD = 0,
	D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_PRESERVE = 1,
	D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_CLEAR = 2,
	D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_NO_ACCESS = 3,
};
enum D3D12_RENDER_PASS_ENDING_ACCESS_TYPE : uint32_t
{
	// Also 0: a target whose ending access is left zeroed may lose what the pass drew.
	D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_DISCARD = 0,
	D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_PRESERVE = 1,
	D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_RESOLVE = 2,
	D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_NO_ACCESS = 3,
};
struct D3D12_RENDER_PASS_BEGINNING_ACCESS
{
	D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE Type;
	D3D12_CLEAR_VALUE Clear;
};
struct D3D12_RENDER_PASS_ENDING_ACCESS
{
	D3D12_RENDER_PASS_ENDING_ACCESS_TYPE Type;
};
struct D3D12_RENDER_PASS_RENDER_TARGET_DESC
{
	D3D12_CPU_DESCRIPTOR_HANDLE cpuDescriptor;
	D3D12_RENDER_PASS_BEGINNING_ACCESS BeginningAccess;
	D3D12_RENDER_PASS_ENDING_ACCESS EndingAccess;
};
// Depth and stencil have their own accesses. For a format without stencil, use NO_ACCESS for both
// stencil ones.
struct D3D12_RENDER_PASS_DEPTH_STENCIL_DESC
{
	D3D12_CPU_DESCRIPTOR_HANDLE cpuDescriptor;
	D3D12_RENDER_PASS_BEGINNING_ACCESS DepthBeginningAccess;
	D3D12_RENDER_PASS_BEGINNING_ACCESS StencilBeginningAccess;
	D3D12_RENDER_PASS_ENDING_ACCESS DepthEndingAccess;
	D3D12_RENDER_PASS_ENDING_ACCESS StencilEndingAccess;
};
constexpr UINT D3D12_RESOURCE_FLAG_ALLOW_SIMULTANEOUS_ACCESS = 0x20;
// A placed resource's heap offset is rounded up to Alignment: with 65536, an offset of 70000 moves
// to 131072.
struct D3D12_RESOURCE_ALLOCATION_INFO
{
	UINT64 SizeInBytes;
	UINT64 Alignment;
};

enum D3D12_TEXTURE_ADDRESS_MODE : uint32_t
{
	D3D12_TEXTURE_ADDRESS_MODE_WRAP = 1,
	D3D12_TEXTURE_ADDRESS_MODE_CLAMP = 3,
};
struct D3D12_SAMPLER_DESC
{
	uint32_t Filter;
	D3D12_TEXTURE_ADDRESS_MODE AddressU;
	D3D12_TEXTURE_ADDRESS_MODE AddressV;
	D3D12_TEXTURE_ADDRESS_MODE AddressW;
	float MipLODBias;
	UINT MaxAnisotropy;
	uint32_t ComparisonFunc;
	float BorderColor[4];
	float MinLOD;
	// Left at 0 it holds sampling at the most detailed mip, so a sampler meant to use mips must
	// set it.
	float MaxLOD;
};

// Blobs: compiled shaders, serialised root signatures, cached pipelines.
struct ID3DBlob : IUnknown
{
	virtual void* GetBufferPointer() = 0;
	virtual size_t GetBufferSize() = 0;
};
// The new blob comes back with one reference, which the caller releases.
HRESULT D3DCreateBlob(size_t size, ID3DBlob** blob);

enum D3D12_SHADER_VISIBILITY : uint32_t
{
	D3D12_SHADER_VISIBILITY_ALL = 0,
	D3D12_SHADER_VISIBILITY_VERTEX = 1,
	D3D12_SHADER_VISIBILITY_PIXEL = 5,
};
enum D3D12_ROOT_PARAMETER_TYPE : uint32_t
{
	D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE = 0,
	D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS = 1,
	D3D12_ROOT_PARAMETER_TYPE_CBV = 2,
	D3D12_ROOT_PARAMETER_TYPE_SRV = 3,
	D3D12_ROOT_PARAMETER_TYPE_UAV = 4,
};
enum D3D12_DESCRIPTOR_RANGE_TYPE : uint32_t
{
	D3D12_DESCRIPTOR_RANGE_TYPE_SRV = 0,
	D3D12_DESCRIPTOR_RANGE_TYPE_UAV = 1,
	D3D12_DESCRIPTOR_RANGE_TYPE_CBV = 2,
	D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER = 3,
};
// Puts a range right after the one before it in the table. With 4 SRVs and then 2 UAVs, both set
// to this, the UAVs start at descriptor 4.
constexpr UINT D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND = 0xffffffffu;
struct D3D12_DESCRIPTOR_RANGE
{
	D3D12_DESCRIPTOR_RANGE_TYPE RangeType;
	UINT NumDescriptors;
	UINT BaseShaderRegister;
	UINT RegisterSpace;
	UINT OffsetInDescriptorsFromTableStart;
};
struct D3D12_ROOT_DESCRIPTOR_TABLE
{
	UINT NumDescriptorRanges;
	const D3D12_DESCRIPTOR_RANGE* pDescriptorRanges;
};
struct D3D12_ROOT_CONSTANTS
{
	UINT ShaderRegister;
	UINT RegisterSpace;
	UINT Num32BitValues;
};
struct D3D12_ROOT_DESCRIPTOR
{
	UINT ShaderRegister;
	UINT RegisterSpace;
};
struct D3D12_ROOT_PARAMETER
{
	D3D12_ROOT_PARAMETER_TYPE ParameterType;
	// ParameterType selects the member: DescriptorTable for a table, Constants for 32-bit
	// constants, and Descriptor for CBV, SRV and UAV.
	union
	{
		D3D12_ROOT_DESCRIPTOR_TABLE DescriptorTable;
		D3D12_ROOT_CONSTANTS Constants;
		D3D12_ROOT_DESCRIPTOR Descriptor;
	};
	D3D12_SHADER_VISIBILITY ShaderVisibility;
};
enum D3D12_ROOT_SIGNATURE_FLAGS : uint32_t
{
	D3D12_ROOT_SIGNATURE_FLAG_NONE = 0,
	// Needed when a pipeline using this signature has an input layout.
	D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT = 0x1,
};
struct D3D12_ROOT_SIGNATURE_DESC
{
	UINT NumParameters;
	const D3D12_ROOT_PARAMETER* pParameters;
	UINT NumStaticSamplers;
	const void* pStaticSamplers;
	uint32_t Flags;
};
enum D3D_ROOT_SIGNATURE_VERSION : uint32_t
{
	D3D_ROOT_SIGNATURE_VERSION_1 = 1,
};
// The resulting blob's pointer and size go to CreateRootSignature. The description's arrays are
// reached by pointer, so they must stay alive until this returns.
HRESULT D3D12SerializeRootSignature(
	const D3D12_ROOT_SIGNATURE_DESC* desc, D3D_ROOT_SIGNATURE_VERSION version, ID3DBlob** blob, ID3DBlob** error_blob);

struct ID3D12RootSignature : IUnknown
{
};

enum D3D12_BLEND : uint32_t
{
	D3D12_BLEND_ZERO = 1,
	D3D12_BLEND_ONE = 2,
	D3D12_BLEND_SRC_COLOR = 3,
	D3D12_BLEND_INV_SRC_COLOR = 4,
	D3D12_BLEND_SRC_ALPHA = 5,
	D3D12_BLEND_INV_SRC_ALPHA = 6,
	D3D12_BLEND_DEST_ALPHA = 7,
	D3D12_BLEND_INV_DEST_ALPHA = 8,
	D3D12_BLEND_DEST_COLOR = 9,
	D3D12_BLEND_INV_DEST_COLOR = 10,
	// Takes its value from OMSetBlendFactor on the command list, not from the pipeline.
	D3D12_BLEND_BLEND_FACTOR = 14,
	D3D12_BLEND_INV_BLEND_FACTOR = 15,
	D3D12_BLEND_SRC1_COLOR = 16,
	D3D12_BLEND_INV_SRC1_COLOR = 17,
	D3D12_BLEND_SRC1_ALPHA = 18,
	D3D12_BLEND_INV_SRC1_ALPHA = 19,
};
enum D3D12_BLEND_OP : uint32_t
{
	D3D12_BLEND_OP_ADD = 1,
	D3D12_BLEND_OP_SUBTRACT = 2,
	D3D12_BLEND_OP_REV_SUBTRACT = 3,
	D3D12_BLEND_OP_MIN = 4,
	D3D12_BLEND_OP_MAX = 5,
};
constexpr UINT8 D3D12_COLOR_WRITE_ENABLE_ALL = 0x0f;
struct D3D12_RENDER_TARGET_BLEND_DESC
{
	BOOL BlendEnable;
	BOOL LogicOpEnable;
	D3D12_BLEND SrcBlend;
	D3D12_BLEND DestBlend;
	D3D12_BLEND_OP BlendOp;
	D3D12_BLEND SrcBlendAlpha;
	D3D12_BLEND DestBlendAlpha;
	D3D12_BLEND_OP BlendOpAlpha;
	UINT LogicOp;
	UINT8 RenderTargetWriteMask;
};
struct D3D12_BLEND_DESC
{
	BOOL AlphaToCoverageEnable;
	// When 0, RenderTarget[0] applies to all targets and the other seven entries are ignored.
	BOOL IndependentBlendEnable;
	D3D12_RENDER_TARGET_BLEND_DESC RenderTarget[8];
};
// Two 4-byte flags plus eight entries of 40 bytes. Each entry ends in 3 bytes of padding after the
// write mask, so zero the struct before hashing or comparing it as raw bytes.
static_assert(sizeof(D3D12_BLEND_DESC) == 328);

enum D3D12_FILL_MODE : uint32_t
{
	D3D12_FILL_MODE_WIREFRAME = 2,
	D3D12_FILL_MODE_SOLID = 3,
};
enum D3D12_CULL_MODE : uint32_t
{
	D3D12_CULL_MODE_NONE = 1,
	D3D12_CULL_MODE_FRONT = 2,
	D3D12_CULL_MODE_BACK = 3,
};
struct D3D12_RASTERIZER_DESC
{
	D3D12_FILL_MODE FillMode;
	D3D12_CULL_MODE CullMode;
	BOOL FrontCounterClockwise;
	int DepthBias;
	float DepthBiasClamp;
	float SlopeScaledDepthBias;
	// A zeroed description turns depth clipping off, so this has to be set on purpose.
	BOOL DepthClipEnable;
	BOOL MultisampleEnable;
	BOOL AntialiasedLineEnable;
	UINT ForcedSampleCount;
	UINT ConservativeRaster;
};
static_assert(sizeof(D3D12_RASTERIZER_DESC) == 44);

enum D3D12_COMPARISON_FUNC : uint32_t
{
	D3D12_COMPARISON_FUNC_NEVER = 1,
	D3D12_COMPARISON_FUNC_LESS = 2,
	D3D12_COMPARISON_FUNC_EQUAL = 3,
	D3D12_COMPARISON_FUNC_LESS_EQUAL = 4,
	D3D12_COMPARISON_FUNC_GREATER = 5,
	D3D12_COMPARISON_FUNC_NOT_EQUAL = 6,
	D3D12_COMPARISON_FUNC_GREATER_EQUAL = 7,
	D3D12_COMPARISON_FUNC_ALWAYS = 8,
};
enum D3D12_DEPTH_WRITE_MASK : uint32_t
{
	D3D12_DEPTH_WRITE_MASK_ZERO = 0,
	D3D12_DEPTH_WRITE_MASK_ALL = 1,
};
enum D3D12_STENCIL_OP : uint32_t
{
	D3D12_STENCIL_OP_KEEP = 1,
	D3D12_STENCIL_OP_ZERO = 2,
	D3D12_STENCIL_OP_REPLACE = 3,
};
struct D3D12_DEPTH_STENCILOP_DESC
{
	D3D12_STENCIL_OP StencilFailOp;
	D3D12_STENCIL_OP StencilDepthFailOp;
	D3D12_STENCIL_OP StencilPassOp;
	D3D12_COMPARISON_FUNC StencilFunc;
};
struct D3D12_DEPTH_STENCIL_DESC
{
	BOOL DepthEnable;
	D3D12_DEPTH_WRITE_MASK DepthWriteMask;
	D3D12_COMPARISON_FUNC DepthFunc;
	BOOL StencilEnable;
	UINT8 StencilReadMask;
	UINT8 StencilWriteMask;
	D3D12_DEPTH_STENCILOP_DESC FrontFace;
	D3D12_DEPTH_STENCILOP_DESC BackFace;
};
// 16 bytes of leading fields, two mask bytes with 2 of padding, and two 16-byte faces. The padding
// matters to code that hashes or compares the raw bytes.
static_assert(sizeof(D3D12_DEPTH_STENCIL_DESC) == 52);

// Does not own the bytes. A null pointer with length 0 leaves the shader stage unused.
struct D3D12_SHADER_BYTECODE
{
	const void* pShaderBytecode;
	size_t BytecodeLength;
};
enum D3D12_INPUT_CLASSIFICATION : uint32_t
{
	D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA = 0,
};
struct D3D12_INPUT_ELEMENT_DESC
{
	const char* SemanticName;
	UINT SemanticIndex;
	DXGI_FORMAT Format;
	UINT InputSlot;
	UINT AlignedByteOffset;
	D3D12_INPUT_CLASSIFICATION InputSlotClass;
	UINT InstanceDataStepRate;
};
struct D3D12_INPUT_LAYOUT_DESC
{
	const D3D12_INPUT_ELEMENT_DESC* pInputElementDescs;
	UINT NumElements;
};
struct D3D12_STREAM_OUTPUT_DESC
{
	const void* pSODeclaration;
	UINT NumEntries;
	const UINT* pBufferStrides;
	UINT NumStrides;
	UINT RasterizedStream;
};
enum D3D12_PRIMITIVE_TOPOLOGY_TYPE : uint32_t
{
	D3D12_PRIMITIVE_TOPOLOGY_TYPE_UNDEFINED = 0,
	D3D12_PRIMITIVE_TOPOLOGY_TYPE_POINT = 1,
	D3D12_PRIMITIVE_TOPOLOGY_TYPE_LINE = 2,
	D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE = 3,
};
// Takes the bytes from an earlier GetCachedBlob. Both fields at zero mean no cached blob, so the
// pipeline is built from the shaders.
struct D3D12_CACHED_PIPELINE_STATE
{
	const void* pCachedBlob;
	size_t CachedBlobSizeInBytes;
};
struct D3D12_GRAPHICS_PIPELINE_STATE_DESC
{
	ID3D12RootSignature* pRootSignature;
	D3D12_SHADER_BYTECODE VS;
	D3D12_SHADER_BYTECODE PS;
	D3D12_SHADER_BYTECODE DS;
	D3D12_SHADER_BYTECODE HS;
	D3D12_SHADER_BYTECODE GS;
	D3D12_STREAM_OUTPUT_DESC StreamOutput;
	D3D12_BLEND_DESC BlendState;
	// A zeroed mask lets no sample be written; 0xffffffff enables them all.
	UINT SampleMask;
	D3D12_RASTERIZER_DESC RasterizerState;
	D3D12_DEPTH_STENCIL_DESC DepthStencilState;
	D3D12_INPUT_LAYOUT_DESC InputLayout;
	UINT IBStripCutValue;
	D3D12_PRIMITIVE_TOPOLOGY_TYPE PrimitiveTopologyType;
	UINT NumRenderTargets;
	// Entries from NumRenderTargets on must be the unknown format.
	DXGI_FORMAT RTVFormats[8];
	DXGI_FORMAT DSVFormat;
	DXGI_SAMPLE_DESC SampleDesc;
	UINT NodeMask;
	D3D12_CACHED_PIPELINE_STATE CachedPSO;
	UINT Flags;
};

struct ID3D12PipelineState : IUnknown
{
	virtual HRESULT GetCachedBlob(ID3DBlob** blob) = 0;
};

// Returned by pipeline creation when the cached blob came from another driver version. The caller
// can drop the blob, create the pipeline again without it and store a fresh one.
constexpr HRESULT D3D12_ERROR_DRIVER_VERSION_MISMATCH = static_cast<HRESULT>(0x887E0002u);

struct ID3D12Device : IUnknown
{
	virtual HRESULT CreateCommandQueue(const D3D12_COMMAND_QUEUE_DESC* desc, ID3D12CommandQueue** queue) = 0;
	virtual HRESULT CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE type, ID3D12CommandAllocator** allocator) = 0;
	// The stand-in's lists offer both interfaces; the device keeps what it asked for.
	virtual HRESULT CreateCommandList(
		UINT node, D3D12_COMMAND_LIST_TYPE type, ID3D12CommandAllocator* allocator, void* initial_state, ID3D12GraphicsCommandList7** list) = 0;
	virtual HRESULT CreateDescriptorHeap(const D3D12_DESCRIPTOR_HEAP_DESC* desc, ID3D12DescriptorHeap** heap) = 0;
	virtual UINT GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE type) = 0;
	// The destination comes before the source. The source must be in a heap that is not shader
	// visible, so views are made there and then copied into the visible heap.
	virtual void CopyDescriptorsSimple(
		UINT count, D3D12_CPU_DESCRIPTOR_HANDLE dst, D3D12_CPU_DESCRIPTOR_HANDLE src, D3D12_DESCRIPTOR_HEAP_TYPE type) = 0;
	virtual HRESULT CreateFence(UINT64 initial, D3D12_FENCE_FLAGS flags, ID3D12Fence** fence) = 0;
	virtual HRESULT CreateQueryHeap(const D3D12_QUERY_HEAP_DESC* desc, ID3D12QueryHeap** heap) = 0;
	virtual HRESULT CheckFeatureSupport(D3D12_FEATURE feature, void* data, UINT size) = 0;
	virtual void CreateSampler(const D3D12_SAMPLER_DESC* desc, D3D12_CPU_DESCRIPTOR_HANDLE dst) = 0;
	// A null resource makes a null descriptor, which still needs desc to tell its format and
	// dimension.
	virtual void CreateShaderResourceView(ID3D12Resource* resource, const D3D12_SHADER_RESOURCE_VIEW_DESC* desc, D3D12_CPU_DESCRIPTOR_HANDLE dst) = 0;
	virtual void CreateRenderTargetView(ID3D12Resource* resource, const D3D12_RENDER_TARGET_VIEW_DESC* desc, D3D12_CPU_DESCRIPTOR_HANDLE dst) = 0;
	virtual void CreateDepthStencilView(ID3D12Resource* resource, const D3D12_DEPTH_STENCIL_VIEW_DESC* desc, D3D12_CPU_DESCRIPTOR_HANDLE dst) = 0;
	virtual void CreateUnorderedAccessView(
		ID3D12Resource* resource, void* counter, const D3D12_UNORDERED_ACCESS_VIEW_DESC* desc, D3D12_CPU_DESCRIPTOR_HANDLE dst) = 0;
	// The result covers all count descriptions laid out one after another; pass one description to
	// get the needs of a single resource.
	virtual D3D12_RESOURCE_ALLOCATION_INFO GetResourceAllocationInfo(UINT node, UINT count, const D3D12_RESOURCE_DESC* desc) = 0;
	virtual HRESULT CreateRootSignature(UINT node, const void* blob, size_t size, ID3D12RootSignature** root_signature) = 0;
	virtual HRESULT CreateGraphicsPipelineState(const D3D12_GRAPHICS_PIPELINE_STATE_DESC* desc, ID3D12PipelineState** pipeline) = 0;
};

HRESULT D3D12CreateDevice(IDXGIAdapter1* adapter, UINT minimum_feature_level, ID3D12Device** device);

// Win32 events for the fence waits.
HANDLE CreateEventW(void* attributes, BOOL manual_reset, BOOL initial_state, const wchar_t* name);
constexpr UINT INFINITE = 0xffffffffu;
constexpr UINT WAIT_OBJECT_0 = 0;
constexpr UINT WAIT_TIMEOUT = 258;
// Returns WAIT_OBJECT_0 when the event was set and WAIT_TIMEOUT when the time ran out first. 0
// milliseconds polls without sleeping, and INFINITE removes the limit.
UINT WaitForSingleObject(HANDLE event, UINT milliseconds);
BOOL CloseHandle(HANDLE handle);
