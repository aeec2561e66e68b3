/*
 * Runs an upload ring: the CPU writes through a lasting mapping, and fence values tell which parts
 * the GPU has finished with. A reserve first notes the current offset under the current fence,
 * then seeks space with a callback that can wait on a fence; a commit moves the offset past the
 * bytes really written. With a GPU copy, UpdateGPUCopy records copies of the newly written part
 * into a default-heap buffer of the same size, whose address is then the one kept for the GPU.
 */
#include "GS/Renderers/DX12/D3D12StreamBuffer.h"

#include "GS/Renderers/DX12/GSDevice12.h"
#include "common/Assertions.h"
#include "common/Log.h"

namespace
{
	D3D12_RESOURCE_DESC BufferDesc(u32 size)
	{
		return {D3D12_RESOURCE_DIMENSION_BUFFER, 0, size, 1, 1, 1, DXGI_FORMAT_UNKNOWN, {1, 0}, D3D12_TEXTURE_LAYOUT_ROW_MAJOR,
			D3D12_RESOURCE_FLAG_NONE};
	}

	// Buffers have no layout, so the enhanced path starts from UNDEFINED. GENERIC_READ is the
	// start state Direct3D demands for upload heaps, so the classic path suits those only.
	HRESULT MakeBuffer(GSDevice12& dev, D3D12_HEAP_TYPE heap, u32 size, ComPtr<D3D12MA::Allocation>& allocation, ComPtr<ID3D12Resource>& resource)
	{
		const D3D12MA::ALLOCATION_DESC alloc{D3D12MA::ALLOCATION_FLAG_COMMITTED, heap};
		const D3D12_RESOURCE_DESC desc = BufferDesc(size);
		if (dev.UseEnhancedBarriers())
			return dev.GetAllocator()->CreateResource3(
				&alloc, &desc, D3D12_BARRIER_LAYOUT_UNDEFINED, nullptr, 0, nullptr, allocation.put(), resource.put());
		return dev.GetAllocator()->CreateResource(&alloc, &desc, D3D12_RESOURCE_STATE_GENERIC_READ, nullptr, allocation.put(), resource.put());
	}
} // namespace

D3D12StreamBuffer::~D3D12StreamBuffer()
{
	Destroy(true);
}

bool D3D12StreamBuffer::Create(u32 size, bool with_gpu_copy)
{
	GSDevice12& dev = *GSDevice12::GetInstance();
	ComPtr<D3D12MA::Allocation> allocation;
	ComPtr<ID3D12Resource> buffer;
	if (FAILED(MakeBuffer(dev, D3D12_HEAP_TYPE_UPLOAD, size, allocation, buffer)))
		return false;

	// The empty range declares that the CPU will not read through the mapping.
	const D3D12_RANGE read_range{0, 0};
	void* host = nullptr;
	if (FAILED(buffer->Map(0, &read_range, &host)))
		return false;

	// The old buffer goes only once the new one exists and is mapped, so a failure above leaves it
	// in use. Destroy takes its unmap range from the old m_size, so the new size is set
	// afterwards.
	Destroy(true);
	m_buffer = std::move(buffer);
	m_allocation = std::move(allocation);
	m_host_pointer = static_cast<u8*>(host);
	m_size = size;

	if (with_gpu_copy)
	{
		// The copy lives in the default heap, which needs COMMON as its classic start state.
		const D3D12MA::ALLOCATION_DESC alloc{D3D12MA::ALLOCATION_FLAG_COMMITTED, D3D12_HEAP_TYPE_DEFAULT};
		const D3D12_RESOURCE_DESC desc = BufferDesc(size);
		const HRESULT hr = dev.UseEnhancedBarriers()
							   ? dev.GetAllocator()->CreateResource3(&alloc, &desc, D3D12_BARRIER_LAYOUT_UNDEFINED, nullptr, 0, nullptr,
									 m_gpu_allocation.put(), m_gpu_buffer.put())
							   : dev.GetAllocator()->CreateResource(
									 &alloc, &desc, D3D12_RESOURCE_STATE_COMMON, nullptr, m_gpu_allocation.put(), m_gpu_buffer.put());
		if (FAILED(hr))
			return false;
		m_gpu_pointer = m_gpu_buffer->GetGPUVirtualAddress();
	}
	else
	{
		m_gpu_pointer = m_buffer->GetGPUVirtualAddress();
	}
	return true;
}

// Also works on an object that holds nothing. Deferring is for buffers that submitted commands may
// still read; without a device the references are simply dropped.
void D3D12StreamBuffer::Destroy(bool defer)
{
	if (m_host_pointer)
	{
		const D3D12_RANGE written{0, m_size};
		m_buffer->Unmap(0, &written);
		m_host_pointer = nullptr;
	}
	GSDevice12* dev = GSDevice12::GetInstance();
	if (defer && dev)
	{
		// Raw pointers are handed over while the members still hold their references, so this must
		// come before the resets.
		if (m_buffer)
			dev->DeferResourceDestruction(m_allocation.get(), m_buffer.get());
		if (m_gpu_buffer)
			dev->DeferResourceDestruction(m_gpu_allocation.get(), m_gpu_buffer.get());
	}
	m_buffer.reset();
	m_allocation.reset();
	m_gpu_buffer.reset();
	m_gpu_allocation.reset();
	m_current_offset = 0;
	m_copied_offset = 0;
	m_current_space = 0;
	m_current_gpu_position = 0;
	m_written_since_copy = false;
	FenceList().swap(m_tracked_fences);
	TrackFenceList();
}

bool D3D12StreamBuffer::ReserveMemoryPlain(u32 num_bytes, u32 alignment)
{
	if (num_bytes > m_size)
	{
		Log::ErrorFmt("Attempting to allocate {} bytes from a {} byte stream buffer", num_bytes, m_size);
		// The system's own report names this source and line.
		ReportAssertionFailure(AssertionSource::D3D12StreamBuffer, 92, "D3D12StreamBuffer::ReserveMemory", "Stream buffer overflow");
		return false;
	}

	UpdateCurrentFencePosition();

	// 64-bit, so a large request plus its alignment cannot wrap.
	const u64 required = u64(num_bytes) + alignment;

	// For example, 1000 bytes at alignment 256 ask for 1256, but only for 1000 at offset 0, which
	// suits every alignment. A request for the full buffer size can therefore fit there.
	GSDevice12& dev = *GSDevice12::GetInstance();
	// An empty ring takes the request at its start without the alignment's slack.
	const bool ok = ReserveSpace(m_current_offset == 0 ? num_bytes : required, required, alignment, dev.GetCurrentFenceValue(),
		[&dev](u64 fence) { return dev.WaitForFence(fence, false); });
	TrackFenceList();
	return ok;
}

void D3D12StreamBuffer::CommitMemoryPlain(u32 final_num_bytes)
{
	BRONTAL_ASSERT(final_num_bytes <= m_current_space, "committing more than was reserved");
	// Clamped as well as asserted: with 256 bytes reserved, a commit of 300 moves the offset by
	// 256.
	const u32 n = final_num_bytes <= m_current_space ? final_num_bytes : m_current_space;
	m_current_offset += n;
	m_current_space -= n;
	m_written_since_copy |= n > 0;
}

// Each tracked pair means that once the fence has passed, the GPU is done with the data up to that
// offset. Offsets noted under one fence share a single entry holding the latest, so the list grows
// per fence and not per reserve.
void D3D12StreamBuffer::UpdateCurrentFencePosition()
{
	if (m_current_offset == m_current_gpu_position)
		return;

	GSDevice12& dev = *GSDevice12::GetInstance();
	const u64 fence = dev.GetCurrentFenceValue();
	if (!m_tracked_fences.empty() && m_tracked_fences.back().first == fence)
	{
		m_tracked_fences.back().second = m_current_offset;
		return;
	}

	ReleaseCompletedFences(dev.GetCompletedFenceValue());
	m_tracked_fences.emplace_back(fence, m_current_offset);
	TrackFenceList();
}

// Must follow each change that adds or removes entries, since m_back points into the list and
// could otherwise go stale. An empty list gives null and UINT64_MAX.
void D3D12StreamBuffer::TrackFenceList()
{
	m_back = m_tracked_fences.empty() ? nullptr : &m_tracked_fences.back();
	m_back_fence = m_back ? m_back->first : UINT64_MAX;
}

void D3D12StreamBuffer::UpdateGPUCopy()
{
	// An untouched buffer has nothing to copy, whatever its space says.
	if (!m_gpu_buffer || m_current_space == m_size || !m_written_since_copy)
		return;
	m_written_since_copy = false;
	ID3D12GraphicsCommandList4* cmd = GSDevice12::GetInstance()->GetInitCommandList();
	// In a ring of 1000 bytes, copied 200 and current 700 need one copy. Copied 800 and current
	// 300 mean the writes wrapped, so 800 to 1000 and then 0 to 300 are copied. Equal offsets
	// after new writes copy the whole ring.
	if (m_copied_offset < m_current_offset)
	{
		cmd->CopyBufferRegion(m_gpu_buffer.get(), m_copied_offset, m_buffer.get(), m_copied_offset, m_current_offset - m_copied_offset);
	}
	else
	{
		// When the last copy ended exactly at the end of the buffer there is no tail, and a copy
		// of zero bytes is skipped.
		if (m_size > m_copied_offset)
			cmd->CopyBufferRegion(m_gpu_buffer.get(), m_copied_offset, m_buffer.get(), m_copied_offset, m_size - m_copied_offset);
		if (m_current_offset > 0)
			cmd->CopyBufferRegion(m_gpu_buffer.get(), 0, m_buffer.get(), 0, m_current_offset);
	}
	m_copied_offset = m_current_offset;
}
