#pragma once
// A persistently mapped upload ring whose space is reused once the frame
// fence shows the GPU has read it; the uniform buffers of a discrete adapter
// also keep a GPU-local copy brought up to date at each submission.

#include "GS/State/GSRegisterImages.h"
#include "GS/Renderers/Common/GSStreamRing.h"

#include "platform/d3d11/ComPtr.h"
#include "platform/d3d12/D3D12MemAlloc.h"


class D3D12StreamBuffer : public GSStreamRing
{
public:
	D3D12StreamBuffer() : GSStreamRing(0) {}
	~D3D12StreamBuffer();
	D3D12StreamBuffer(const D3D12StreamBuffer&) = delete;
	D3D12StreamBuffer& operator=(const D3D12StreamBuffer&) = delete;

	bool Create(u32 size, bool with_gpu_copy);
	void Destroy(bool defer = true);

	// The per-draw path: the common cases without the fence list, the rest
	// through the plain forms. The reservation is defined with the device,
	// whose fence it reads, so that it inlines too.
	inline bool ReserveMemory(u32 num_bytes, u32 alignment);
	void CommitMemory(u32 final_num_bytes)
	{
		if (final_num_bytes <= m_current_space)
		{
			m_current_space = ScalarUpdate(m_current_space - final_num_bytes);
			m_current_offset += final_num_bytes;
			m_written_since_copy |= final_num_bytes > 0;
			return;
		}
		CommitMemoryPlain(final_num_bytes);
	}

	// The forms the fast paths stand for, kept whole.
	bool ReserveMemoryPlain(u32 num_bytes, u32 alignment);
	void CommitMemoryPlain(u32 final_num_bytes);
	void UpdateGPUCopy();

	bool IsValid() const { return static_cast<bool>(m_buffer); }
	u32 GetSize() const { return m_size; }
	D3D12_GPU_VIRTUAL_ADDRESS GetGPUPointer() const { return m_gpu_pointer; }
	D3D12_GPU_VIRTUAL_ADDRESS GetCurrentGPUPointer() const { return m_gpu_pointer + m_current_offset; }
	ID3D12Resource* GetBuffer() const { return m_buffer.get(); }
	size_t TrackedFences() const { return m_tracked_fences.size(); }

private:
	void UpdateCurrentFencePosition();
	// After every change of the fence list: its newest entry and its fence.
	void TrackFenceList();

	// The reservation stores the offset and the space one by one; updated as
	// one 8-byte load and add, the commit would wait on both stores every time.
	static uint32_t ScalarUpdate(uint32_t v)
	{
		__asm__("" : "+r"(v));
		return v;
	}

	// The newest fence list entry, null when the list is empty, and its fence;
	// when empty the largest value, which no 32-bit fence value reaches.
	std::pair<u64, u32>* m_back = nullptr;
	u64 m_back_fence = UINT64_MAX;

	u32 m_copied_offset = 0;
	// Bytes were committed since the GPU-local copy was last brought up to date.
	bool m_written_since_copy = false;

	ComPtr<ID3D12Resource> m_buffer;
	ComPtr<D3D12MA::Allocation> m_allocation;
	ComPtr<ID3D12Resource> m_gpu_buffer;
	ComPtr<D3D12MA::Allocation> m_gpu_allocation;
	D3D12_GPU_VIRTUAL_ADDRESS m_gpu_pointer = 0;
};
