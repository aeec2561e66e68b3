#include "GS/Renderers/DX12/D3D12StreamBuffer.h"

#include "GS/Renderers/DX12/GSDevice12.h"
#include "common/Assertions.h"
#include "common/Log.h"

namespace
{
	u32 AlignUp(u32 x, u32 alignment)
	{
		return alignment <= 1 ? x : static_cast<u32>((u64(x) + alignment - 1) / alignment * alignment);
	}

	D3D12_RESOURCE_DESC BufferDesc(u32 size)
	{
		return {D3D12_RESOURCE_DIMENSION_BUFFER, 0, size, 1, 1, 1, DXGI_FORMAT_UNKNOWN, {1, 0}, D3D12_TEXTURE_LAYOUT_ROW_MAJOR,
			D3D12_RESOURCE_FLAG_NONE};
	}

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

	const D3D12_RANGE read_range{0, 0};
	void* host = nullptr;
	if (FAILED(buffer->Map(0, &read_range, &host)))
		return false;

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
	std::deque<std::pair<u64, u32>>().swap(m_tracked_fences);
}

bool D3D12StreamBuffer::ReserveMemory(u32 num_bytes, u32 alignment)
{
	if (num_bytes > m_size)
	{
		Log::ErrorFmt("Attempting to allocate {} bytes from a {} byte stream buffer", num_bytes, m_size);
		// The system's own report names this source and line.
		ReportAssertionFailure("GS/Renderers/DX12/D3D12StreamBuffer", 92, "D3D12StreamBuffer::ReserveMemory", "Stream buffer overflow");
		return false;
	}

	UpdateCurrentFencePosition();

	// 64-bit, so a large request plus its alignment cannot wrap.
	const u64 required = u64(num_bytes) + alignment;

	if (m_current_offset >= m_current_gpu_position)
	{
		const u64 need = m_current_offset == 0 ? num_bytes : required;
		if (need <= m_size - m_current_offset)
		{
			m_current_offset = AlignUp(m_current_offset, alignment);
			m_current_space = m_size - m_current_offset;
			return true;
		}
		if (required < m_current_gpu_position)
		{
			m_current_offset = 0;
			m_current_space = m_current_gpu_position;
			return true;
		}
	}

	if (m_current_offset < m_current_gpu_position && required < u64(m_current_gpu_position - m_current_offset))
	{
		m_current_offset = AlignUp(m_current_offset, alignment);
		m_current_space = m_current_gpu_position - m_current_offset;
		return true;
	}

	if (required > m_size || !WaitForClearSpace(static_cast<u32>(required)))
		return false;
	const u32 aligned = AlignUp(m_current_offset, alignment);
	m_current_space -= aligned - m_current_offset;
	m_current_offset = aligned;
	return true;
}

void D3D12StreamBuffer::CommitMemory(u32 final_num_bytes)
{
	BRONTAL_ASSERT(final_num_bytes <= m_current_space, "committing more than was reserved");
	const u32 n = final_num_bytes <= m_current_space ? final_num_bytes : m_current_space;
	m_current_offset += n;
	m_current_space -= n;
	m_written_since_copy |= n > 0;
}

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

	const u64 completed = dev.GetCompletedFenceValue();
	while (!m_tracked_fences.empty() && m_tracked_fences.front().first <= completed)
	{
		m_current_gpu_position = m_tracked_fences.front().second;
		m_tracked_fences.pop_front();
	}
	m_tracked_fences.emplace_back(fence, m_current_offset);
}

bool D3D12StreamBuffer::WaitForClearSpace(u32 num_bytes)
{
	u32 new_offset = 0, new_space = 0, new_gpu_position = 0;
	auto it = m_tracked_fences.begin();
	for (; it != m_tracked_fences.end(); ++it)
	{
		const u32 e = it->second;
		if (m_current_offset == e)
		{
			new_offset = 0;
			new_space = m_size;
			new_gpu_position = 0;
			break;
		}
		if (m_current_offset > e)
		{
			if (m_size - m_current_offset >= num_bytes)
			{
				new_offset = m_current_offset;
				new_space = m_size - m_current_offset;
				new_gpu_position = e;
				break;
			}
			if (e > num_bytes)
			{
				new_offset = 0;
				new_space = e;
				new_gpu_position = e;
				break;
			}
		}
		else if (e - m_current_offset > num_bytes)
		{
			new_offset = m_current_offset;
			new_space = e - m_current_offset;
			new_gpu_position = e;
			break;
		}
	}
	if (it == m_tracked_fences.end())
		return false;

	GSDevice12& dev = *GSDevice12::GetInstance();
	// Space held by the list still being recorded cannot be waited for.
	if (it->first == dev.GetCurrentFenceValue())
		return false;
	if (!dev.WaitForFence(it->first, false))
		return false;

	if (m_current_offset == it->second)
		m_tracked_fences.clear();
	else
		m_tracked_fences.erase(m_tracked_fences.begin(), std::next(it));
	m_current_offset = new_offset;
	m_current_space = new_space;
	m_current_gpu_position = new_gpu_position;
	return true;
}

void D3D12StreamBuffer::UpdateGPUCopy()
{
	// An untouched buffer has nothing to copy, whatever its space says.
	if (!m_gpu_buffer || m_current_space == m_size || !m_written_since_copy)
		return;
	m_written_since_copy = false;
	ID3D12GraphicsCommandList4* cmd = GSDevice12::GetInstance()->GetInitCommandList();
	if (m_copied_offset < m_current_offset)
	{
		cmd->CopyBufferRegion(m_gpu_buffer.get(), m_copied_offset, m_buffer.get(), m_copied_offset, m_current_offset - m_copied_offset);
	}
	else
	{
		if (m_size > m_copied_offset)
			cmd->CopyBufferRegion(m_gpu_buffer.get(), m_copied_offset, m_buffer.get(), m_copied_offset, m_size - m_copied_offset);
		if (m_current_offset > 0)
			cmd->CopyBufferRegion(m_gpu_buffer.get(), 0, m_buffer.get(), 0, m_current_offset);
	}
	m_copied_offset = m_current_offset;
}
