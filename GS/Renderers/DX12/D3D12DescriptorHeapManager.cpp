/*
 * Hands out slots in D3D12 descriptor heaps in two ways. D3D12DescriptorHeapManager keeps one bit
 * per slot, so handles can be freed one by one in any order. D3D12DescriptorAllocator moves an
 * offset forward through a shader-visible heap, which gives runs of neighbouring slots but no way
 * to free a single one. LookupSamplerGroup takes slots from a D3D12SamplerAllocator and reuses the
 * copy it made of a sampler. Create must succeed before slots can be handed out.
 */
#include "GS/Renderers/DX12/D3D12DescriptorHeapManager.h"
#include "common/HashCombine.h"

#include "common/Assertions.h"

#include <bit>

bool D3D12DescriptorHeapManager::Create(ID3D12Device* device, D3D12_DESCRIPTOR_HEAP_TYPE type, u32 num_descriptors, bool shader_visible)
{
	m_descriptor_heap.reset();
	const D3D12_DESCRIPTOR_HEAP_DESC desc{type, num_descriptors,
		shader_visible ? D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE : D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
	if (FAILED(device->CreateDescriptorHeap(&desc, m_descriptor_heap.put())))
	{
		// The system's own report names this source and function.
		ReportAssertionFailure(AssertionSource::D3D12DescriptorHeapManager, __LINE__, "D3D12DescriptorHeapManager::Create", "Create descriptor heap");
		return false;
	}
	m_heap_base_cpu = m_descriptor_heap->GetCPUDescriptorHandleForHeapStart().ptr;
	m_heap_base_gpu = shader_visible ? m_descriptor_heap->GetGPUDescriptorHandleForHeapStart().ptr : 0;
	m_num_descriptors = num_descriptors;
	m_descriptor_increment_size = device->GetDescriptorHandleIncrementSize(type);
	m_shader_visible = shader_visible;

	// Rounds up to sets of 1024 bits, for a count of at least 1: 1024 needs one set, 1025 two. New
	// sets come in as zeros and are flipped, as a 1 bit means a free slot.
	m_free_slots.resize((num_descriptors - 1) / 1024 + 1, BitSet{});
	for (BitSet& set : m_free_slots)
		for (u64& w : set)
			w = ~w;
	// Slots past the count are never handed out.
	const u32 total = static_cast<u32>(m_free_slots.size()) * 1024;
	// With 1500 descriptors there are 2048 bits, and 1500 to 2047 are cleared. Slot 1500 is bit 28
	// of word 7 in set 1.
	for (u32 i = num_descriptors; i < total; i++)
		m_free_slots[i / 1024][(i % 1024) / 64] &= ~(u64(1) << (i % 64));
	return true;
}

void D3D12DescriptorHeapManager::Destroy()
{
	m_shader_visible = false;
	m_num_descriptors = 0;
	m_descriptor_increment_size = 0;
	m_heap_base_cpu = 0;
	m_heap_base_gpu = 0;
	m_descriptor_heap.reset();
	m_free_slots.clear();
}

bool D3D12DescriptorHeapManager::Allocate(D3D12DescriptorHandle* handle)
{
	for (size_t s = 0; s < m_free_slots.size(); s++)
	{
		BitSet& set = m_free_slots[s];
		for (u32 w = 0; w < set.size(); w++)
		{
			if (set[w] == 0)
				continue;
			// Takes the lowest free slot, and the next line clears just that bit. In set 1, word
			// 7, a value of binary 11000 gives bit 3, so the index is 1024 + 448 + 3 = 1475.
			const u32 bit = static_cast<u32>(std::countr_zero(set[w]));
			set[w] &= set[w] - 1;
			const u32 index = static_cast<u32>(s) * 1024 + w * 64 + bit;
			handle->index = index;
			handle->cpu = m_heap_base_cpu + u64(index) * m_descriptor_increment_size;
			handle->gpu = m_shader_visible ? m_heap_base_gpu + u64(index) * m_descriptor_increment_size : 0;
			return true;
		}
	}
	ReportAssertionFailure(AssertionSource::D3D12DescriptorHeapManager, __LINE__, "D3D12DescriptorHeapManager::Allocate", "Out of fixed descriptors");
	return false;
}

// The index must come from Allocate on this manager, as its range is not checked. The slot can be
// handed out again at once and nothing here waits for the GPU.
void D3D12DescriptorHeapManager::Free(u32 index)
{
	m_free_slots[index / 1024][(index % 1024) / 64] |= u64(1) << (index % 64);
}

void D3D12DescriptorHeapManager::Free(D3D12DescriptorHandle* handle)
{
	// An invalid index names no slot, so there is no bit to set for it.
	if (handle->index == D3D12DescriptorHandle::kInvalidIndex)
		return;
	Free(handle->index);
	handle->Clear();
}

bool D3D12DescriptorAllocator::Create(ID3D12Device* device, D3D12_DESCRIPTOR_HEAP_TYPE type, u32 num_descriptors)
{
	m_descriptor_heap.reset();
	const D3D12_DESCRIPTOR_HEAP_DESC desc{type, num_descriptors, D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
	if (FAILED(device->CreateDescriptorHeap(&desc, m_descriptor_heap.put())))
	{
		ReportAssertionFailure(AssertionSource::D3D12DescriptorHeapManager, __LINE__, "D3D12DescriptorAllocator::Create", "Creating descriptor heap for linear allocator");
		return false;
	}
	m_num_descriptors = num_descriptors;
	m_descriptor_increment_size = device->GetDescriptorHandleIncrementSize(type);
	m_heap_start_cpu = m_descriptor_heap->GetCPUDescriptorHandleForHeapStart().ptr;
	m_heap_start_gpu = m_descriptor_heap->GetGPUDescriptorHandleForHeapStart().ptr;
	return true;
}

void D3D12DescriptorAllocator::Destroy()
{
	m_descriptor_heap.reset();
	m_descriptor_increment_size = 0;
	m_num_descriptors = 0;
	m_current_offset = 0;
	m_heap_start_cpu = 0;
	m_heap_start_gpu = 0;
}

bool D3D12DescriptorAllocator::Allocate(u32 num_handles, D3D12DescriptorHandle* out_base_handle)
{
	// Added in 64 bits so that a large request cannot wrap. With 2048 descriptors and the offset
	// at 2040, a request for 8 fits and one for 9 fails with nothing changed.
	if (u64(m_current_offset) + num_handles > m_num_descriptors)
		return false;
	out_base_handle->index = m_current_offset;
	out_base_handle->cpu = m_heap_start_cpu + u64(m_current_offset) * m_descriptor_increment_size;
	out_base_handle->gpu = m_heap_start_gpu + u64(m_current_offset) * m_descriptor_increment_size;
	m_current_offset += num_handles;
	return true;
}

size_t D3D12SamplerAllocator::KeyHash::operator()(const Key& k) const
{
	u64 h = 0;
	for (u32 w : {k.index, k.zero})
		HashCombine::Mix(h, w);
	return static_cast<size_t>(h);
}

bool LookupSamplerGroup(D3D12SamplerAllocator& allocator, D3D12DescriptorHandle* out, const D3D12DescriptorHandle& sampler)
{
	// The source slot's index alone is the key, so a cached copy is right only while that slot
	// keeps the same sampler.
	const D3D12SamplerAllocator::Key key{sampler.index, 0};
	auto& cache = allocator.Cache();
	if (const auto it = cache.find(key); it != cache.end())
	{
		*out = it->second;
		return true;
	}
	D3D12DescriptorHandle h;
	// A full heap returns false with out and the cache untouched, so the caller can make room and
	// try again.
	if (!allocator.Allocate(1, &h))
		return false;
	// D3D12 wants the source of a descriptor copy in a heap that is not shader-visible, so sampler
	// must come from such a heap.
	allocator.GetDevice()->CopyDescriptorsSimple(1, h.Cpu(), sampler.Cpu(), D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER);
	cache.emplace(key, h);
	*out = h;
	return true;
}
