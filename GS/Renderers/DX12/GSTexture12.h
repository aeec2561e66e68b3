/*
 * Keeps a texture's GPU memory, its descriptors and its current barrier state in one object, so a
 * caller can request a new state without naming the one being left. Textures come from the static
 * Create or Adopt, since the constructor is private, and the tracked state, fence counter and map
 * position are shared by the member functions. Data going the other way passes through a separate
 * buffer class, whose copies finish on the GPU's time and are matched to a fence value.
 */
#pragma once
// One Direct3D 12 texture with its views and tracked state, and the readback
// buffer textures are copied into for the CPU.

#include "GS/Renderers/Common/GSTexture.h"
#include "GS/Renderers/DX12/D3D12DescriptorHeapManager.h"

#include "platform/d3d11/ComPtr.h"
#include "platform/d3d12/D3D12MemAlloc.h"

#include <memory>

class GSTexture12 final : public GSTexture
{
public:
	enum class ResourceState : u32
	{
		Undefined,
		Present,
		RenderTarget,
		DepthWriteStencil,
		DepthReadStencilWrite,
		PixelShaderResource,
		ComputeShaderResource,
		CopySrc,
		CopyDst,
		CSUnorderedAccess,
		PSUnorderedAccess,
	};

	// Direct3D 12 keeps RTVs and DSVs in different heap types. One member holds either kind, so
	// this tag has to travel with it.
	enum class WriteDescriptorType : u8
	{
		None,
		RTV,
		DSV,
	};

	// The DXGI formats of each texture format: resource, SRV, RTV, DSV, UAV.
	struct FormatRow
	{
		// They differ because a view may reinterpret its resource: a depth texture can be
		// R32_TYPELESS as a resource, D32_FLOAT as a DSV and R32_FLOAT as an SRV.
		DXGI_FORMAT resource, srv, rtv, dsv, uav;
	};
	static FormatRow GetFormatRow(Format format, bool casting_fully_typed);

	~GSTexture12() override;

	static std::unique_ptr<GSTexture12> Create(Type type, Format format, int width, int height, int levels, DXGI_FORMAT dxgi_format,
		DXGI_FORMAT srv_format, DXGI_FORMAT rtv_format, DXGI_FORMAT dsv_format, DXGI_FORMAT uav_format);
	// The state passed must be the one the resource is really in, because the next barrier names
	// it as the state before.
	static std::unique_ptr<GSTexture12> Adopt(ComPtr<ID3D12Resource> resource, Type type, Format format, DXGI_FORMAT srv_format,
		DXGI_FORMAT rtv_format, DXGI_FORMAT dsv_format, DXGI_FORMAT uav_format, ResourceState state);

	void* GetNativeHandle() const override;
	bool Update(const GSRect& r, const void* data, int pitch, int layer = 0) override;
	bool Map(GSMap& m, const GSRect* r = nullptr, int layer = 0) override;
	void Unmap() override;
	void GenerateMipmap() override;
	// True for the pixel shader state alone; a texture in CSUnorderedAccess answers false.
	bool IsUnorderedAccessActive() const { return m_resource_state == ResourceState::PSUnorderedAccess; }

	// Direct3D 12 does not keep a resource alive for command lists that use it, so an immediate
	// release is valid only once the GPU has finished with it.
	void Destroy(bool defer = true);

	void CommitClear();
	void CommitClear(ID3D12GraphicsCommandList4* cmdlist);
	void TransitionToState(ResourceState state);
	void TransitionToState(ID3D12GraphicsCommandList4* cmdlist, ResourceState state);
	// Being const, this leaves m_resource_state as it was. A caller that moves one level must
	// bring it back in line with the tracked state, or a later whole-texture barrier starts from
	// the wrong one.
	void TransitionSubresourceToState(ID3D12GraphicsCommandList4* cmdlist, int level, ResourceState before, ResourceState after) const;

	ID3D12Resource* GetResource() const { return m_resource.get(); }
	ID3D12Resource* GetFeedbackResource() const { return m_feedback_resource.get(); }
	const D3D12DescriptorHandle& GetSRVDescriptor() const { return m_srv_descriptor; }
	const D3D12DescriptorHandle& GetWriteDescriptor() const { return m_write_descriptor; }
	const D3D12DescriptorHandle& GetReadDepthViewDescriptor() const { return m_read_only_depth_descriptor; }
	const D3D12DescriptorHandle& GetUAVDescriptor() const { return m_uav_descriptor; }
	const D3D12DescriptorHandle& GetFeedbackSRVDescriptor() const { return m_feedback_srv_descriptor; }
	ResourceState GetResourceState() const { return m_resource_state; }
	DXGI_FORMAT GetDXGIFormat() const { return m_dxgi_format; }
	u64 GetUseFenceCounter() const { return m_use_fence_counter; }
	void SetUseFenceCounter(u64 value) { m_use_fence_counter = value; }

	static bool CreateUAVDescriptor(ID3D12Resource* resource, DXGI_FORMAT format, D3D12DescriptorHandle* dh);

private:
	GSTexture12(Type type, Format format, int width, int height, int levels, DXGI_FORMAT dxgi_format, ComPtr<ID3D12Resource> resource,
		ComPtr<ID3D12Resource> feedback_resource, ComPtr<D3D12MA::Allocation> allocation, const D3D12DescriptorHandle& srv,
		const D3D12DescriptorHandle& write, const D3D12DescriptorHandle& ro_depth, const D3D12DescriptorHandle& uav,
		const D3D12DescriptorHandle& feedback_srv, WriteDescriptorType write_type, ResourceState state);

	ID3D12GraphicsCommandList4* GetCommandBufferForUpdate();
	// Buffer rows for a texture copy must be 256-byte aligned, so the two pitches can differ: 100
	// pixels of 4 bytes take 400 bytes, but 512 in the buffer.
	ID3D12Resource* AllocateUploadStagingBuffer(const void* data, u32 pitch, u32 upload_pitch, u32 height) const;
	void UploadFrom(ID3D12GraphicsCommandList4* cmdlist, const GSRect& r, int level, ID3D12Resource* src, u32 offset, u32 upload_pitch);

	ComPtr<ID3D12Resource> m_resource;
	ComPtr<ID3D12Resource> m_feedback_resource;
	ComPtr<D3D12MA::Allocation> m_allocation;
	D3D12DescriptorHandle m_srv_descriptor;
	D3D12DescriptorHandle m_write_descriptor;
	D3D12DescriptorHandle m_read_only_depth_descriptor;
	D3D12DescriptorHandle m_uav_descriptor;
	D3D12DescriptorHandle m_feedback_srv_descriptor;
	WriteDescriptorType m_write_descriptor_type = WriteDescriptorType::None;
	DXGI_FORMAT m_dxgi_format = DXGI_FORMAT_UNKNOWN;
	// One value stands for all the levels.
	ResourceState m_resource_state = ResourceState::Undefined;
	bool m_simultaneous_tex = false;
	u64 m_use_fence_counter = 0;
	int m_map_level = 0x7fffffff;
	GSRect m_map_area{};
	u32 m_map_offset = 0;
};

class GSDownloadTexture12 final : public GSDownloadTexture
{
public:
	~GSDownloadTexture12() override;

	static std::unique_ptr<GSDownloadTexture12> Create(u32 width, u32 height, GSTexture::Format format);

	void CopyFromTexture(const GSRect& drc, GSTexture* stex, const GSRect& src, u32 src_level, bool use_transfer_pitch = true) override;
	bool Map(const GSRect& read_rc) override;
	void Unmap() override;
	void Flush() override;

private:
	GSDownloadTexture12(u32 width, u32 height, GSTexture::Format format, ComPtr<D3D12MA::Allocation> allocation,
		ComPtr<ID3D12Resource> buffer, u32 buffer_size);

	ComPtr<D3D12MA::Allocation> m_allocation;
	ComPtr<ID3D12Resource> m_buffer;
	// The buffer's contents are valid for the CPU only after the GPU has passed the copy's fence.
	u64 m_copy_fence_value = 0;
	u32 m_buffer_size = 0;
};
