/*
 * Couples a slot's CPU address, GPU address and index in one handle value, and declares the owners
 * of the heaps those handles point into. One owner takes slots back singly, by index or by handle;
 * the other is only rewound as a whole by setting its offset to zero. The sampler variant adds a
 * map from a key to a handle already placed in the heap, so map and offset have to be rewound
 * together.
 */
#pragma once
// Descriptor slots: long-lived views in fixed heaps with a free bitmap, and
// per-frame shader-visible heaps filled linearly.

#include "GS/State/GSRegisterImages.h"
#include "platform/d3d11/ComPtr.h"
#include "platform/d3d12/d3d12.h"

#include <array>
#include <unordered_map>
#include <vector>

struct D3D12DescriptorHandle
{
	static constexpr u32 kInvalidIndex = 0xffffffffu;

	u64 cpu = 0;
	u64 gpu = 0;
	u32 index = kInvalidIndex;

	bool operator==(const D3D12DescriptorHandle& o) const { return cpu == o.cpu && gpu == o.gpu && index == o.index; }
	// Only the index decides validity; a zero address alone does not make a handle invalid.
	explicit operator bool() const { return index != kInvalidIndex; }
	void Clear() { *this = {}; }
	D3D12_CPU_DESCRIPTOR_HANDLE Cpu() const { return {cpu}; }
	D3D12_GPU_DESCRIPTOR_HANDLE Gpu() const { return {gpu}; }
};

class D3D12DescriptorHeapManager
{
public:
	bool Create(ID3D12Device* device, D3D12_DESCRIPTOR_HEAP_TYPE type, u32 num_descriptors, bool shader_visible);
	void Destroy();

	bool Allocate(D3D12DescriptorHandle* handle);
	void Free(u32 index);
	void Free(D3D12DescriptorHandle* handle);

	ID3D12DescriptorHeap* GetDescriptorHeap() const { return m_descriptor_heap.get(); }
	u32 GetDescriptorIncrementSize() const { return m_descriptor_increment_size; }

private:
	using BitSet = std::array<u64, 16>;

	ComPtr<ID3D12DescriptorHeap> m_descriptor_heap;
	u32 m_num_descriptors = 0;
	u32 m_descriptor_increment_size = 0;
	bool m_shader_visible = false;
	u64 m_heap_base_cpu = 0;
	u64 m_heap_base_gpu = 0;
	// Bit set = slot free.
	std::vector<BitSet> m_free_slots;
};

class D3D12DescriptorAllocator
{
public:
	bool Create(ID3D12Device* device, D3D12_DESCRIPTOR_HEAP_TYPE type, u32 num_descriptors);
	void Destroy();

	bool Allocate(u32 num_handles, D3D12DescriptorHandle* out_base_handle);
	// Rewinds without touching the descriptors, so the GPU must be done with the old ones before
	// new ones are written over them.
	void Reset() { m_current_offset = 0; }

	ID3D12DescriptorHeap* GetDescriptorHeap() const { return m_descriptor_heap.get(); }
	u32 GetDescriptorIncrementSize() const { return m_descriptor_increment_size; }
	u32 GetCurrentOffset() const { return m_current_offset; }

private:
	ComPtr<ID3D12DescriptorHeap> m_descriptor_heap;
	u32 m_descriptor_increment_size = 0;
	u32 m_num_descriptors = 0;
	u32 m_current_offset = 0;
	u64 m_heap_start_cpu = 0;
	u64 m_heap_start_gpu = 0;
};

// The per-frame sampler heap with a cache of the samplers already copied in.
class D3D12SamplerAllocator : public D3D12DescriptorAllocator
{
public:
	struct Key
	{
		u32 index;
		u32 zero;
		bool operator==(const Key& o) const { return index == o.index && zero == o.zero; }
	};
	struct KeyHash
	{
		size_t operator()(const Key& k) const;
	};

	void SetDevice(ID3D12Device* device) { m_device = device; }
	ID3D12Device* GetDevice() const { return m_device; }
	std::unordered_map<Key, D3D12DescriptorHandle, KeyHash>& Cache() { return m_cache; }
	// Counts distinct keys in the map, not slots used in the heap: 1023 entries answer false, 1024
	// true.
	bool ShouldReset() const { return m_cache.size() >= 1024; }
	// The cached handles name slots that will be handed out again from offset zero. Reset alone
	// would leave the map answering with slots that then hold other samplers.
	void ResetWithCache()
	{
		m_cache.clear();
		Reset();
	}

private:
	ID3D12Device* m_device = nullptr;
	std::unordered_map<Key, D3D12DescriptorHandle, KeyHash> m_cache;
};

bool LookupSamplerGroup(D3D12SamplerAllocator& allocator, D3D12DescriptorHandle* out, const D3D12DescriptorHandle& sampler);
