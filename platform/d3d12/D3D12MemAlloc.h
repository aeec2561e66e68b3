#pragma once
// The memory allocator's interface as the Direct3D 12 device calls it: every
// resource is created through it, and each carries an allocation object.

#include "platform/d3d12/d3d12.h"

namespace D3D12MA
{
	enum ALLOCATOR_FLAGS : uint32_t
	{
		ALLOCATOR_FLAG_NONE = 0,
		ALLOCATOR_FLAG_SINGLETHREADED = 0x1,
		ALLOCATOR_FLAG_DEFAULT_POOLS_NOT_ZEROED = 0x4,
	};
	enum ALLOCATION_FLAGS : uint32_t
	{
		ALLOCATION_FLAG_NONE = 0,
		ALLOCATION_FLAG_COMMITTED = 0x1,
		ALLOCATION_FLAG_WITHIN_BUDGET = 0x4,
	};

	struct ALLOCATOR_DESC
	{
		uint32_t Flags;
		ID3D12Device* pDevice;
		UINT64 PreferredBlockSize;
		const void* pAllocationCallbacks;
		IDXGIAdapter1* pAdapter;
	};
	struct ALLOCATION_DESC
	{
		uint32_t Flags;
		D3D12_HEAP_TYPE HeapType;
		uint32_t ExtraHeapFlags = 0;
	};

	struct Allocation : IUnknown
	{
		virtual UINT64 GetSize() = 0;
	};

	struct Allocator : IUnknown
	{
		virtual HRESULT CreateResource(const ALLOCATION_DESC* alloc, const D3D12_RESOURCE_DESC* desc, D3D12_RESOURCE_STATES initial,
			const void* clear_value, Allocation** allocation, ID3D12Resource** resource) = 0;
		virtual HRESULT CreateResource3(const ALLOCATION_DESC* alloc, const D3D12_RESOURCE_DESC* desc, D3D12_BARRIER_LAYOUT initial,
			const void* clear_value, UINT castable_count, const DXGI_FORMAT* castable, Allocation** allocation, ID3D12Resource** resource) = 0;
		// Memory without a resource, and resources placed into it sharing its bytes.
		virtual HRESULT AllocateMemory(const ALLOCATION_DESC* alloc, const D3D12_RESOURCE_ALLOCATION_INFO* info, Allocation** allocation) = 0;
		virtual HRESULT CreateAliasingResource(Allocation* allocation, UINT64 offset, const D3D12_RESOURCE_DESC* desc,
			D3D12_RESOURCE_STATES initial, const void* clear_value, ID3D12Resource** resource) = 0;
		virtual void SetCurrentFrameIndex(UINT index) = 0;
		virtual BOOL IsTightAlignmentSupported() = 0;
	};

	HRESULT CreateAllocator(const ALLOCATOR_DESC* desc, Allocator** allocator);
} // namespace D3D12MA
