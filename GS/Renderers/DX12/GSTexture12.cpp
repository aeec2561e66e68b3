/*
 * Creates GPU textures and readback buffers, uploads and downloads their texels, and records the
 * barriers that move them between uses. A texture carries one tracked state for all its levels;
 * work on a single level moves that level away and back again, so the tracked state stays true.
 * Uploads pass through a shared stream buffer or a one-off staging buffer and then a recorded
 * copy. Downloads are recorded first, then waited for with Flush and read through Map. Resources
 * and descriptors that the GPU may still use are handed to the device to be freed after a fence.
 */
#include "GS/Renderers/DX12/GSTexture12.h"

#include "GS/Util/GSPerfMon.h"
#include "GS/Renderers/DX12/GSDevice12.h"
#include "common/Assertions.h"
#include "common/Log.h"

#include <algorithm>
#include <cstring>

namespace
{
	using RS = GSTexture12::ResourceState;

	// Both unordered access states give the same legacy state, so moving between them cannot be a
	// transition, and TransitionSubresourceToState uses a UAV barrier there. Undefined and Present
	// fall to COMMON, which has the same value as PRESENT.
	constexpr D3D12_RESOURCE_STATES LegacyState(RS s)
	{
		switch (s)
		{
			case RS::RenderTarget: return D3D12_RESOURCE_STATE_RENDER_TARGET;
			case RS::DepthWriteStencil: return D3D12_RESOURCE_STATE_DEPTH_WRITE;
			case RS::DepthReadStencilWrite:
				return static_cast<D3D12_RESOURCE_STATES>(D3D12_RESOURCE_STATE_DEPTH_READ | D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
			case RS::PixelShaderResource: return D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE;
			case RS::ComputeShaderResource: return D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE;
			case RS::CopySrc: return D3D12_RESOURCE_STATE_COPY_SOURCE;
			case RS::CopyDst: return D3D12_RESOURCE_STATE_COPY_DEST;
			case RS::CSUnorderedAccess:
			case RS::PSUnorderedAccess: return D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
			default: return D3D12_RESOURCE_STATE_COMMON;
		}
	}

	// The three parts of an enhanced barrier's one side; a barrier is built from two of these,
	// before and after.
	struct Enhanced
	{
		D3D12_BARRIER_SYNC sync;
		D3D12_BARRIER_ACCESS access;
		D3D12_BARRIER_LAYOUT layout;
	};

	// Sync, access and layout of a state; the starred layouts become COMMON for simultaneous access.
	Enhanced EnhancedState(RS s, bool simultaneous)
	{
		// A texture with simultaneous access has to stay in the COMMON layout. Its sync and access
		// still change with the state, so its barriers continue to order the work.
		auto common = [simultaneous](D3D12_BARRIER_LAYOUT l) { return simultaneous ? D3D12_BARRIER_LAYOUT_COMMON : l; };
		switch (s)
		{
			case RS::Undefined:
			case RS::Present: return {D3D12_BARRIER_SYNC_NONE, D3D12_BARRIER_ACCESS_NO_ACCESS, D3D12_BARRIER_LAYOUT_COMMON};
			case RS::RenderTarget:
				// A feedback texture may be sampled while it is being drawn to, so its render
				// target state covers pixel shader reads as well.
				if (simultaneous)
					return {static_cast<D3D12_BARRIER_SYNC>(D3D12_BARRIER_SYNC_PIXEL_SHADING | D3D12_BARRIER_SYNC_RENDER_TARGET),
						static_cast<D3D12_BARRIER_ACCESS>(D3D12_BARRIER_ACCESS_RENDER_TARGET | D3D12_BARRIER_ACCESS_SHADER_RESOURCE),
						D3D12_BARRIER_LAYOUT_COMMON};
				return {D3D12_BARRIER_SYNC_RENDER_TARGET, D3D12_BARRIER_ACCESS_RENDER_TARGET, D3D12_BARRIER_LAYOUT_RENDER_TARGET};
			case RS::DepthWriteStencil:
				return {D3D12_BARRIER_SYNC_DEPTH_STENCIL, D3D12_BARRIER_ACCESS_DEPTH_STENCIL_WRITE, D3D12_BARRIER_LAYOUT_DEPTH_STENCIL_WRITE};
			case RS::DepthReadStencilWrite:
				// Depth is tested and sampled at the same time here, so both uses are named and
				// the layout is one that allows several kinds of read.
				return {static_cast<D3D12_BARRIER_SYNC>(D3D12_BARRIER_SYNC_PIXEL_SHADING | D3D12_BARRIER_SYNC_DEPTH_STENCIL),
					static_cast<D3D12_BARRIER_ACCESS>(D3D12_BARRIER_ACCESS_DEPTH_STENCIL_READ | D3D12_BARRIER_ACCESS_SHADER_RESOURCE),
					D3D12_BARRIER_LAYOUT_DIRECT_QUEUE_GENERIC_READ};
			case RS::PixelShaderResource:
				return {D3D12_BARRIER_SYNC_PIXEL_SHADING, D3D12_BARRIER_ACCESS_SHADER_RESOURCE, common(D3D12_BARRIER_LAYOUT_DIRECT_QUEUE_SHADER_RESOURCE)};
			case RS::ComputeShaderResource:
				return {D3D12_BARRIER_SYNC_COMPUTE_SHADING, D3D12_BARRIER_ACCESS_SHADER_RESOURCE, common(D3D12_BARRIER_LAYOUT_DIRECT_QUEUE_SHADER_RESOURCE)};
			case RS::CopySrc: return {D3D12_BARRIER_SYNC_COPY, D3D12_BARRIER_ACCESS_COPY_SOURCE, common(D3D12_BARRIER_LAYOUT_DIRECT_QUEUE_COPY_SOURCE)};
			case RS::CopyDst: return {D3D12_BARRIER_SYNC_COPY, D3D12_BARRIER_ACCESS_COPY_DEST, common(D3D12_BARRIER_LAYOUT_DIRECT_QUEUE_COPY_DEST)};
			case RS::CSUnorderedAccess:
				return {D3D12_BARRIER_SYNC_COMPUTE_SHADING, D3D12_BARRIER_ACCESS_UNORDERED_ACCESS, common(D3D12_BARRIER_LAYOUT_DIRECT_QUEUE_UNORDERED_ACCESS)};
			case RS::PSUnorderedAccess:
				return {static_cast<D3D12_BARRIER_SYNC>(D3D12_BARRIER_SYNC_PIXEL_SHADING | D3D12_BARRIER_SYNC_CLEAR_UNORDERED_ACCESS_VIEW),
					D3D12_BARRIER_ACCESS_UNORDERED_ACCESS, common(D3D12_BARRIER_LAYOUT_DIRECT_QUEUE_UNORDERED_ACCESS)};
		}
		return {D3D12_BARRIER_SYNC_NONE, D3D12_BARRIER_ACCESS_NO_ACCESS, D3D12_BARRIER_LAYOUT_UNDEFINED};
	}

	// Must agree with the layout EnhancedState gives for the same state, because the first barrier
	// names that as its layout before. The listed cases and the default cover the four starting
	// states Create can choose; feedback textures start in COMMON instead.
	D3D12_BARRIER_LAYOUT InitialLayout(RS s)
	{
		switch (s)
		{
			case RS::RenderTarget: return D3D12_BARRIER_LAYOUT_RENDER_TARGET;
			case RS::DepthWriteStencil: return D3D12_BARRIER_LAYOUT_DEPTH_STENCIL_WRITE;
			case RS::PixelShaderResource: return D3D12_BARRIER_LAYOUT_DIRECT_QUEUE_SHADER_RESOURCE;
			default: return D3D12_BARRIER_LAYOUT_DIRECT_QUEUE_COPY_DEST;
		}
	}

	// For a buffer D3D12 requires the byte size as the width, the other dimensions at 1, no format
	// and a row-major layout.
	D3D12_RESOURCE_DESC BufferDesc(u64 size)
	{
		return {D3D12_RESOURCE_DIMENSION_BUFFER, 0, size, 1, 1, 1, DXGI_FORMAT_UNKNOWN, {1, 0}, D3D12_TEXTURE_LAYOUT_ROW_MAJOR,
			D3D12_RESOURCE_FLAG_NONE};
	}

	// The alignment must be a power of two. With 256, 300 becomes 512 and 256 stays as it is.
	u32 AlignUp(u32 x, u32 a) { return (x + a - 1) & ~(a - 1); }

	// A texture type is a set of bits, so a texture can be a render target and storage at once.
	// Comparing types with == matches just the exact combination.
	bool TypeHas(GSTexture::Type type, GSTexture::Type bit) { return (static_cast<u8>(type) & static_cast<u8>(bit)) != 0; }
} // namespace

// The columns are the resource, shader view, render target, depth and unordered access formats, in
// that order. An unknown entry means that the format has no such view; block-compressed formats
// can just be sampled.
GSTexture12::FormatRow GSTexture12::GetFormatRow(Format format, bool casting_fully_typed)
{
	using F = Format;
	constexpr DXGI_FORMAT N = DXGI_FORMAT_UNKNOWN;
	switch (format)
	{
		case F::Color: return {DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_R8G8B8A8_UNORM, N, DXGI_FORMAT_R8G8B8A8_UNORM};
		case F::RGB10A2:
			return {DXGI_FORMAT_R10G10B10A2_UNORM, DXGI_FORMAT_R10G10B10A2_UNORM, DXGI_FORMAT_R10G10B10A2_UNORM, N, DXGI_FORMAT_R10G10B10A2_UNORM};
		case F::RGBA16F:
			return {DXGI_FORMAT_R16G16B16A16_FLOAT, DXGI_FORMAT_R16G16B16A16_FLOAT, DXGI_FORMAT_R16G16B16A16_FLOAT, N, DXGI_FORMAT_R16G16B16A16_FLOAT};
		case F::RGBA16:
			return {DXGI_FORMAT_R16G16B16A16_UNORM, DXGI_FORMAT_R16G16B16A16_UNORM, DXGI_FORMAT_R16G16B16A16_UNORM, N, DXGI_FORMAT_R16G16B16A16_UNORM};
		case F::DepthStencil:
			// The depth resource is typeless so that it can have both a depth view and a float
			// shader view. Where fully typed casting is available, the typed format can serve for
			// both.
			return {casting_fully_typed ? DXGI_FORMAT_D32_FLOAT_S8X24_UINT : DXGI_FORMAT_R32G8X24_TYPELESS, DXGI_FORMAT_R32_FLOAT_X8X24_TYPELESS, N,
				DXGI_FORMAT_D32_FLOAT_S8X24_UINT, DXGI_FORMAT_R32_FLOAT};
		case F::Float32:
		case F::PrimID: return {DXGI_FORMAT_R32_FLOAT, DXGI_FORMAT_R32_FLOAT, DXGI_FORMAT_R32_FLOAT, N, DXGI_FORMAT_R32_FLOAT};
		case F::UNorm8: return {DXGI_FORMAT_A8_UNORM, DXGI_FORMAT_A8_UNORM, DXGI_FORMAT_A8_UNORM, N, DXGI_FORMAT_A8_UNORM};
		case F::UInt16: return {DXGI_FORMAT_R16_UINT, DXGI_FORMAT_R16_UINT, DXGI_FORMAT_R16_UINT, N, DXGI_FORMAT_R16_UINT};
		case F::UInt32: return {DXGI_FORMAT_R32_UINT, DXGI_FORMAT_R32_UINT, DXGI_FORMAT_R32_UINT, N, DXGI_FORMAT_R32_UINT};
		case F::BC1: return {DXGI_FORMAT_BC1_UNORM, DXGI_FORMAT_BC1_UNORM, N, N, N};
		case F::BC2: return {DXGI_FORMAT_BC2_UNORM, DXGI_FORMAT_BC2_UNORM, N, N, N};
		case F::BC3: return {DXGI_FORMAT_BC3_UNORM, DXGI_FORMAT_BC3_UNORM, N, N, N};
		case F::BC7: return {DXGI_FORMAT_BC7_UNORM, DXGI_FORMAT_BC7_UNORM, N, N, N};
		default: return {N, N, N, N, N};
	}
}

// Takes over the references and the descriptor handles, which Destroy gives back later. The state
// passed in must be the one the resource is really in, since the first barrier starts from it.
GSTexture12::GSTexture12(Type type, Format format, int width, int height, int levels, DXGI_FORMAT dxgi_format,
	ComPtr<ID3D12Resource> resource, ComPtr<ID3D12Resource> feedback_resource, ComPtr<D3D12MA::Allocation> allocation,
	const D3D12DescriptorHandle& srv, const D3D12DescriptorHandle& write, const D3D12DescriptorHandle& ro_depth,
	const D3D12DescriptorHandle& uav, const D3D12DescriptorHandle& feedback_srv, WriteDescriptorType write_type, ResourceState state)
	: m_resource(std::move(resource))
	, m_feedback_resource(std::move(feedback_resource))
	, m_allocation(std::move(allocation))
	, m_srv_descriptor(srv)
	, m_write_descriptor(write)
	, m_read_only_depth_descriptor(ro_depth)
	, m_uav_descriptor(uav)
	, m_feedback_srv_descriptor(feedback_srv)
	, m_write_descriptor_type(write_type)
	, m_dxgi_format(dxgi_format)
	, m_resource_state(state)
	, m_simultaneous_tex(TypeHas(type, Type::Feedback))
{
	m_size = {width, height};
	m_mipmap_levels = static_cast<u32>(levels);
	m_type = type;
	m_format = format;
}

// Command lists that use the texture may still be running, so the release is deferred. After an
// explicit Destroy the references are already empty.
GSTexture12::~GSTexture12()
{
	Destroy(true);
}

namespace
{
	// The views of a new or adopted texture; on failure every descriptor taken so far is freed at once.
	struct Views
	{
		// write_type records which heap the write handle came from. FreeAll and
		// GSTexture12::Destroy rely on it to return the handle to the right one.
		D3D12DescriptorHandle srv, write, ro_depth, uav, feedback_srv;
		GSTexture12::WriteDescriptorType write_type = GSTexture12::WriteDescriptorType::None;

		void FreeAll(GSDevice12& dev)
		{
			dev.GetDescriptorHeapManager().Free(&srv);
			dev.GetDescriptorHeapManager().Free(&uav);
			dev.GetDescriptorHeapManager().Free(&feedback_srv);
			if (write_type == GSTexture12::WriteDescriptorType::RTV)
				dev.GetRTVHeapManager().Free(&write);
			else if (write_type == GSTexture12::WriteDescriptorType::DSV)
			{
				dev.GetDSVHeapManager().Free(&write);
				dev.GetDSVHeapManager().Free(&ro_depth);
			}
		}

		// Creates just the views that the type and formats call for. It returns false at the first
		// failure and leaves the earlier handles allocated, so the caller must then run FreeAll.
		bool Make(GSDevice12& dev, ID3D12Resource* resource, ID3D12Resource* feedback, GSTexture::Type type, u32 levels, DXGI_FORMAT srv_format,
			DXGI_FORMAT rtv_format, DXGI_FORMAT dsv_format, DXGI_FORMAT uav_format)
		{
			ID3D12Device* device = dev.GetDevice();
			// Shared by the main resource and its feedback alias, which need the same view of
			// different resource objects.
			auto srv_for = [&](ID3D12Resource* r, D3D12DescriptorHandle& h) {
				if (!dev.GetDescriptorHeapManager().Allocate(&h))
				{
					Log::ErrorFmt("Failed to allocate SRV descriptor");
					return false;
				}
				D3D12_SHADER_RESOURCE_VIEW_DESC d{};
				d.Format = srv_format;
				d.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
				d.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
				d.Texture2D.MipLevels = levels;
				device->CreateShaderResourceView(r, &d, h.Cpu());
				return true;
			};
			if (srv_format != DXGI_FORMAT_UNKNOWN && !srv_for(resource, srv))
				return false;
			if (TypeHas(type, GSTexture::Type::RenderTarget))
			{
				// Reset to None when the allocation fails, so FreeAll does not hand back a handle
				// that was never obtained. The depth branch keeps DSV on failure, because there
				// the first of its two handles may already be taken.
				write_type = GSTexture12::WriteDescriptorType::RTV;
				if (!dev.GetRTVHeapManager().Allocate(&write))
				{
					write_type = GSTexture12::WriteDescriptorType::None;
					Log::ErrorFmt("Failed to allocate RTV descriptor");
					return false;
				}
				D3D12_RENDER_TARGET_VIEW_DESC d{rtv_format, D3D12_RTV_DIMENSION_TEXTURE2D, {0, 0}};
				device->CreateRenderTargetView(resource, &d, write.Cpu());
			}
			else if (TypeHas(type, GSTexture::Type::DepthStencil))
			{
				write_type = GSTexture12::WriteDescriptorType::DSV;
				if (!dev.GetDSVHeapManager().Allocate(&write) || !dev.GetDSVHeapManager().Allocate(&ro_depth))
				{
					Log::ErrorFmt("Failed to allocate DSV descriptor");
					return false;
				}
				D3D12_DEPTH_STENCIL_VIEW_DESC d{dsv_format, D3D12_DSV_DIMENSION_TEXTURE2D, D3D12_DSV_FLAG_NONE, {0}};
				device->CreateDepthStencilView(resource, &d, write.Cpu());
				// The second view makes depth read-only and leaves stencil writable. This fits
				// DepthReadStencilWrite, where the depth plane is sampled while the texture stays
				// bound.
				d.Flags = D3D12_DSV_FLAG_READ_ONLY_DEPTH;
				device->CreateDepthStencilView(resource, &d, ro_depth.Cpu());
			}
			if (TypeHas(type, GSTexture::Type::Storage) && !GSTexture12::CreateUAVDescriptor(resource, uav_format, &uav))
				return false;
			if (feedback && !srv_for(feedback, feedback_srv))
				return false;
			return true;
		}
	};
} // namespace

// Chooses flags and a starting state from the type, allocates the resource by one of three routes,
// then makes the views. It returns null on any failure, having released what it had taken.
std::unique_ptr<GSTexture12> GSTexture12::Create(Type type, Format format, int width, int height, int levels, DXGI_FORMAT dxgi_format,
	DXGI_FORMAT srv_format, DXGI_FORMAT rtv_format, DXGI_FORMAT dsv_format, DXGI_FORMAT uav_format)
{
	GSDevice12& dev = *GSDevice12::GetInstance();
	D3D12_RESOURCE_DESC desc{D3D12_RESOURCE_DIMENSION_TEXTURE2D, 0, static_cast<u64>(width), static_cast<UINT>(height), 1,
		static_cast<uint16_t>(levels), dxgi_format, {1, 0}, D3D12_TEXTURE_LAYOUT_UNKNOWN, D3D12_RESOURCE_FLAG_NONE};
	// Staying within budget makes an allocation fail instead of pushing the process past its video
	// memory, and that failure is what lets CreateSurface free pooled textures and try again.
	D3D12MA::ALLOCATION_DESC alloc{D3D12MA::ALLOCATION_FLAG_WITHIN_BUDGET, D3D12_HEAP_TYPE_DEFAULT};
	// Plain textures may share a heap block; anything that is drawn to or written by shaders gets
	// its own.
	if (type != Type::Texture)
		alloc.Flags |= D3D12MA::ALLOCATION_FLAG_COMMITTED;

	D3D12_CLEAR_VALUE clear{};
	bool has_clear = false;
	ResourceState state = ResourceState::CopyDst;
	// GenerateMipmap fills the levels by drawing into them, so a plain texture with several levels
	// needs the render target flag too. Compressed formats cannot be drawn to and go without.
	if (type == Type::Texture && levels > 1 && !IsCompressedFormat(format))
		desc.Flags |= D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET;
	if (TypeHas(type, Type::RenderTarget))
	{
		desc.Flags |= D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET;
		clear.Format = rtv_format;
		has_clear = true;
		state = ResourceState::RenderTarget;
	}
	const bool feedback = TypeHas(type, Type::Feedback);
	if (feedback)
	{
		desc.Flags |= D3D12_RESOURCE_FLAG_ALLOW_SIMULTANEOUS_ACCESS;
		// The heap is restricted to render target and depth textures, the one kind of resource
		// placed in it.
		alloc.ExtraHeapFlags = D3D12_HEAP_FLAG_DENY_BUFFERS | D3D12_HEAP_FLAG_DENY_NON_RT_DS_TEXTURES;
		// Without enhanced barriers a feedback texture is two resources over the same memory. This
		// layout lets aliases with identical descriptions read each other's texels, which an
		// unknown layout does not promise.
		if (!dev.UseEnhancedBarriers())
			desc.Layout = D3D12_TEXTURE_LAYOUT_64KB_UNDEFINED_SWIZZLE;
	}
	if (TypeHas(type, Type::DepthStencil))
	{
		desc.Flags |= D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL;
		clear.Format = dsv_format;
		has_clear = true;
		state = ResourceState::DepthWriteStencil;
	}
	// This test comes last, so its state wins: a render target that is also storage starts as a
	// pixel shader resource and not as a render target.
	if (TypeHas(type, Type::Storage))
	{
		desc.Flags |= D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
		state = ResourceState::PixelShaderResource;
	}
	// D3D12 accepts an optimized clear value just for render target and depth resources, so other
	// types must pass null.
	const D3D12_CLEAR_VALUE* clear_value = has_clear ? &clear : nullptr;

	ComPtr<ID3D12Resource> resource, feedback_resource;
	ComPtr<D3D12MA::Allocation> allocation;
	HRESULT hr;
	// Running out of memory is expected and CreateSurface retries after it, so that one code is
	// not logged.
	auto report = [](const char* what, HRESULT h) {
		if (h != E_OUTOFMEMORY)
			Log::ErrorFmt("{}: 0x{:08X}", what, static_cast<u32>(h));
	};
	if (dev.UseEnhancedBarriers())
	{
		hr = dev.GetAllocator()->CreateResource3(&alloc, &desc, feedback ? D3D12_BARRIER_LAYOUT_COMMON : InitialLayout(state), clear_value, 0,
			nullptr, allocation.put(), resource.put());
		if (FAILED(hr))
		{
			report("Create texture failed", hr);
			return {};
		}
	}
	else if (!feedback)
	{
		hr = dev.GetAllocator()->CreateResource(&alloc, &desc, LegacyState(state), clear_value, allocation.put(), resource.put());
		if (FAILED(hr))
		{
			report("Create texture failed", hr);
			return {};
		}
	}
	else
	{
		// Two resources are placed at offset 0 of one allocation. One starts as the render target
		// and the other as a pixel shader resource, so a draw can sample the texture it writes
		// without moving a single resource between both states.
		const D3D12_RESOURCE_ALLOCATION_INFO info = dev.GetDevice()->GetResourceAllocationInfo(0, 1, &desc);
		hr = dev.GetAllocator()->AllocateMemory(&alloc, &info, allocation.put());
		if (FAILED(hr))
		{
			report("Allocate texture memory failed", hr);
			return {};
		}
		hr = dev.GetAllocator()->CreateAliasingResource(allocation.get(), 0, &desc, LegacyState(state), clear_value, resource.put());
		if (FAILED(hr))
		{
			report("Create texture resource 1 failed", hr);
			return {};
		}
		hr = dev.GetAllocator()->CreateAliasingResource(
			allocation.get(), 0, &desc, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE, clear_value, feedback_resource.put());
		if (FAILED(hr))
		{
			report("Create texture resource 2 failed", hr);
			return {};
		}
	}

	Views v;
	// Nothing has been recorded with the resource yet, so on failure the descriptors can be
	// returned at once and the local pointers release the memory.
	if (!v.Make(dev, resource.get(), feedback_resource.get(), type, static_cast<u32>(levels), srv_format, rtv_format, dsv_format, uav_format))
	{
		v.FreeAll(dev);
		return {};
	}
	return std::unique_ptr<GSTexture12>(new GSTexture12(type, format, width, height, levels, dxgi_format, std::move(resource),
		std::move(feedback_resource), std::move(allocation), v.srv, v.write, v.ro_depth, v.uav, v.feedback_srv, v.write_type, state));
}

// Wraps a resource made elsewhere, such as a swap chain buffer. Size, levels and format come from
// the resource itself, and the given state must be the one it is in now.
std::unique_ptr<GSTexture12> GSTexture12::Adopt(ComPtr<ID3D12Resource> resource, Type type, Format format, DXGI_FORMAT srv_format,
	DXGI_FORMAT rtv_format, DXGI_FORMAT dsv_format, DXGI_FORMAT uav_format, ResourceState state)
{
	GSDevice12& dev = *GSDevice12::GetInstance();
	const D3D12_RESOURCE_DESC desc = resource->GetDesc();
	Views v;
	if (!v.Make(dev, resource.get(), nullptr, type, desc.MipLevels, srv_format, rtv_format, dsv_format, uav_format))
	{
		v.FreeAll(dev);
		return {};
	}
	auto tex = std::unique_ptr<GSTexture12>(new GSTexture12(type, format, static_cast<int>(desc.Width), static_cast<int>(desc.Height),
		desc.MipLevels, desc.Format, std::move(resource), {}, {}, v.srv, v.write, v.ro_depth, v.uav, v.feedback_srv, v.write_type, state));
	// An adopted resource is treated as having no simultaneous access, so its barriers use real
	// layouts such as RENDER_TARGET.
	tex->m_simultaneous_tex = false;
	return tex;
}

// The view covers level 0. If this returns false, no descriptor was taken.
bool GSTexture12::CreateUAVDescriptor(ID3D12Resource* resource, DXGI_FORMAT format, D3D12DescriptorHandle* dh)
{
	GSDevice12& dev = *GSDevice12::GetInstance();
	if (!dev.GetDescriptorHeapManager().Allocate(dh))
	{
		Log::ErrorFmt("Failed to allocate UAV descriptor");
		return false;
	}
	const D3D12_UNORDERED_ACCESS_VIEW_DESC d{format, D3D12_UAV_DIMENSION_TEXTURE2D, {0, 0}};
	dev.GetDevice()->CreateUnorderedAccessView(resource, nullptr, &d, dh->Cpu());
	return true;
}

// With defer set, the descriptors and resources are queued until the GPU has passed the current
// work. Without it they are freed here, which is correct just when the GPU is idle, as on a swap
// chain resize. A second call finds the pointers empty, so the destructor may follow an explicit
// Destroy.
void GSTexture12::Destroy(bool defer)
{
	GSDevice12* dev = GSDevice12::GetInstance();
	if (!dev)
		return;
	// Drops the device's bindings to this texture, so no later draw uses a freed descriptor. The
	// null texture itself is left out of this.
	if (m_resource && dev->GetNullTexture() && dev->GetNullTexture() != this)
		dev->UnbindTexture(this);
	D3D12DescriptorHeapManager& heap = dev->GetDescriptorHeapManager();
	// This picks the depth heap for type None as well, so the uses below test for None first.
	D3D12DescriptorHeapManager& write_heap =
		m_write_descriptor_type == WriteDescriptorType::RTV ? dev->GetRTVHeapManager() : dev->GetDSVHeapManager();
	if (defer)
	{
		dev->DeferDescriptorDestruction(heap, &m_srv_descriptor);
		if (m_write_descriptor_type != WriteDescriptorType::None)
			dev->DeferDescriptorDestruction(write_heap, &m_write_descriptor);
		if (m_write_descriptor_type == WriteDescriptorType::DSV)
			dev->DeferDescriptorDestruction(write_heap, &m_read_only_depth_descriptor);
		dev->DeferDescriptorDestruction(heap, &m_uav_descriptor);
		dev->DeferDescriptorDestruction(heap, &m_feedback_srv_descriptor);
		// The feedback alias sits in the same allocation as the main resource, so both are queued
		// together with it: the memory must outlast either one.
		dev->DeferResourceDestruction(m_allocation.get(), m_resource.get());
		dev->DeferResourceDestruction(m_allocation.get(), m_feedback_resource.get());
	}
	else
	{
		heap.Free(&m_srv_descriptor);
		if (m_write_descriptor_type != WriteDescriptorType::None)
			write_heap.Free(&m_write_descriptor);
		if (m_write_descriptor_type == WriteDescriptorType::DSV)
			write_heap.Free(&m_read_only_depth_descriptor);
		heap.Free(&m_uav_descriptor);
		heap.Free(&m_feedback_srv_descriptor);
	}
	m_resource.reset();
	m_feedback_resource.reset();
	m_allocation.reset();
	// Afterwards the type is None, so another call will not return the write descriptors twice.
	m_write_descriptor_type = WriteDescriptorType::None;
}

void* GSTexture12::GetNativeHandle() const
{
	return const_cast<GSTexture12*>(this);
}

// A plain texture that the current list has not used can be filled through the init list, which
// leaves an open render pass undisturbed. Render targets, depth and storage textures go through
// the main list, where the order against earlier draws is kept.
ID3D12GraphicsCommandList4* GSTexture12::GetCommandBufferForUpdate()
{
	GSDevice12& dev = *GSDevice12::GetInstance();
	if (m_type != Type::Texture || m_use_fence_counter == dev.GetCurrentFenceValue())
	{
		// Used by the list being recorded: the upload must come after what is already there.
		dev.EndRenderPass();
		return dev.GetCommandList();
	}
	return dev.GetInitCommandList();
}

// Makes a one-off upload buffer for data too big for the stream buffer. The returned pointer is
// borrowed: the deferred destruction queue keeps the buffer alive, so the caller must not release
// it. Null means the allocation or mapping failed.
ID3D12Resource* GSTexture12::AllocateUploadStagingBuffer(const void* data, u32 pitch, u32 upload_pitch, u32 height) const
{
	GSDevice12& dev = *GSDevice12::GetInstance();
	const u32 size = CalcUploadSize(height, upload_pitch);
	const D3D12MA::ALLOCATION_DESC alloc{D3D12MA::ALLOCATION_FLAG_NONE, D3D12_HEAP_TYPE_UPLOAD};
	const D3D12_RESOURCE_DESC desc = BufferDesc(size);
	ComPtr<D3D12MA::Allocation> allocation;
	ComPtr<ID3D12Resource> resource;
	// Upload heap buffers must start in GENERIC_READ under legacy barriers. Buffers have no
	// layout, so the enhanced route passes UNDEFINED.
	HRESULT hr = dev.UseEnhancedBarriers()
					 ? dev.GetAllocator()->CreateResource3(&alloc, &desc, D3D12_BARRIER_LAYOUT_UNDEFINED, nullptr, 0, nullptr, allocation.put(), resource.put())
					 : dev.GetAllocator()->CreateResource(&alloc, &desc, D3D12_RESOURCE_STATE_GENERIC_READ, nullptr, allocation.put(), resource.put());
	if (FAILED(hr))
	{
		Log::InfoFmt("(AllocateUploadStagingBuffer) CreateCommittedResource() failed with {:08X}", static_cast<u32>(hr));
		return nullptr;
	}
	void* map;
	// An empty range tells the driver that the CPU will not read the memory; the range given to
	// Unmap names the bytes that were written.
	const D3D12_RANGE read{0, 0};
	hr = resource->Map(0, &read, &map);
	if (FAILED(hr))
	{
		Log::InfoFmt("(AllocateUploadStagingBuffer) Map() failed with {:08X}", static_cast<u32>(hr));
		return nullptr;
	}
	CopyRowsForUpload(map, data, pitch, upload_pitch, height);
	const D3D12_RANGE written{0, size};
	resource->Unmap(0, &written);
	// Lives until the current frame's fence, which is after the copy that reads it.
	dev.DeferResourceDestruction(allocation.get(), resource.get());
	return resource.get();
}

// Records the copy for both Update and Unmap. The source must already hold the rows at the given
// offset, 512-byte aligned and with a pitch that is a multiple of 256, as D3D12 demands of a
// placed footprint.
void GSTexture12::UploadFrom(ID3D12GraphicsCommandList4* cmdlist, const GSRect& r, int level, ID3D12Resource* src, u32 offset, u32 upload_pitch)
{
	// Compressed data moves in whole blocks, so the size is rounded up and the origin further down
	// is rounded down. With 4x4 blocks a 6x5 rectangle is copied as 8x8, and a left edge of 6
	// becomes 4. A block size of 1 changes nothing.
	const u32 block = GetCompressedBlockSize();
	const u32 width = AlignUp(static_cast<u32>(r.width()), block), height = AlignUp(static_cast<u32>(r.height()), block);

	// The clear goes first: it needs the target in its own state, before the level moves to CopyDst.
	if (IsRenderTarget())
	{
		if (r == GetRect())
			m_state = State::Valid;
		else
			CommitClear(cmdlist);
	}

	bool level_only = false;
	// A texture with no state yet is moved as a whole and stays in CopyDst, so a run of uploads
	// needs no further barriers.
	if (m_resource_state == ResourceState::Undefined)
	{
		TransitionSubresourceToState(cmdlist, -1, m_resource_state, ResourceState::CopyDst);
		m_resource_state = ResourceState::CopyDst;
	}
	else if (m_resource_state != ResourceState::CopyDst)
	{
		// Just the level being written leaves its state. m_resource_state is not touched, because
		// it speaks for all levels, and the level is moved back to it after the copy.
		TransitionSubresourceToState(cmdlist, level, m_resource_state, ResourceState::CopyDst);
		level_only = true;
	}

	D3D12_TEXTURE_COPY_LOCATION dst{m_resource.get(), D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX, {}, static_cast<UINT>(level)};
	D3D12_TEXTURE_COPY_LOCATION srcl{src, D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT, {offset, {m_dxgi_format, width, height, 1, upload_pitch}}, 0};
	const D3D12_BOX box{0, 0, 0, width, height, 1};
	cmdlist->CopyTextureRegion(&dst, static_cast<u32>(r.left) & ~(block - 1), static_cast<u32>(r.top) & ~(block - 1), 0, &srcl, &box);

	if (level_only)
		TransitionSubresourceToState(cmdlist, level, ResourceState::CopyDst, m_resource_state);

	// New data in the base level makes the smaller levels stale, so they are marked for
	// regeneration.
	if (m_type == Type::Texture && level == 0)
		m_needs_mipmaps_generated = true;
}

// Copies the caller's rows to upload memory and records the copy. It returns false for a level out
// of range or when no upload memory can be had. The pitch is that of the caller's data; 400 bytes
// per row are stored 512 apart.
bool GSTexture12::Update(const GSRect& r, const void* data, int pitch, int level)
{
	if (level < 0 || static_cast<u32>(level) >= m_mipmap_levels)
		return false;
	g_perfmon.Put(GSPerfMon::TextureUploads, 1);

	GSDevice12& dev = *GSDevice12::GetInstance();
	const u32 block = GetCompressedBlockSize();
	const u32 height = AlignUp(static_cast<u32>(r.height()), block);
	const u32 upload_pitch = AlignUp(static_cast<u32>(pitch), D3D12_TEXTURE_DATA_PITCH_ALIGNMENT);
	const u32 size = CalcUploadSize(height, upload_pitch);

	ID3D12Resource* src;
	u32 offset = 0;
	D3D12StreamBuffer& sb = dev.GetTextureStreamBuffer();
	// An upload of more than half the stream buffer gets its own buffer, so a single texture
	// cannot claim most of the shared space.
	if (size > sb.GetSize() / 2)
	{
		src = AllocateUploadStagingBuffer(data, static_cast<u32>(pitch), upload_pitch, height);
		if (!src)
			return false;
	}
	else
	{
		if (!sb.ReserveMemory(size, D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT))
		{
			// Space in the stream buffer comes back as the GPU finishes older lists. Submitting
			// the current one lets its share be reclaimed, and then the reservation is tried once
			// more.
			dev.ExecuteCommandListWithReason(false, fmt::format("While waiting for {} bytes in texture upload buffer", size).c_str());
			if (!sb.ReserveMemory(size, D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT))
			{
				Log::ErrorFmt("Failed to reserve texture upload memory ({} bytes).", size);
				return false;
			}
		}
		// Read before CommitMemory, which moves the current offset past this upload.
		offset = sb.GetCurrentOffset();
		CopyRowsForUpload(sb.GetCurrentHostPointer(), data, static_cast<u32>(pitch), upload_pitch, height);
		sb.CommitMemory(size);
		src = sb.GetBuffer();
	}

	// The list is fetched after the reservation, since that may have submitted the earlier list
	// and started a new one.
	UploadFrom(GetCommandBufferForUpdate(), r, level, src, offset, upload_pitch);
	return true;
}

// Lets the caller write texels straight into the stream buffer, saving a copy. Nothing is
// committed until Unmap, so no other upload may use that buffer in between. False means that
// Update should be used, as for compressed formats, levels out of range and sizes from half the
// buffer upwards.
bool GSTexture12::Map(GSMap& m, const GSRect* r, int level)
{
	if (level < 0 || static_cast<u32>(level) >= m_mipmap_levels || IsCompressedFormat())
		return false;
	GSDevice12& dev = *GSDevice12::GetInstance();
	m_map_area = r ? *r : GetRect();
	m_map_level = level;
	const u32 pitch = AlignUp(CalcUploadPitch(static_cast<u32>(m_map_area.width())), D3D12_TEXTURE_DATA_PITCH_ALIGNMENT);
	const u32 size = CalcUploadSize(static_cast<u32>(m_map_area.height()), pitch);
	D3D12StreamBuffer& sb = dev.GetTextureStreamBuffer();
	if (size >= sb.GetSize() / 2)
		return false;
	if (!sb.ReserveMemory(size, D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT))
	{
		dev.ExecuteCommandListWithReason(false, fmt::format("While waiting for {} bytes in texture upload buffer", size).c_str());
		if (!sb.ReserveMemory(size, D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT))
		{
			// The system's own report names this source and function.
			ReportAssertionFailure(AssertionSource::GSTexture12, __LINE__, "GSTexture12::Map", "Failed to reserve texture upload memory");
			// The caller falls back to Update; no memory outside the ring is handed out.
			return false;
		}
	}
	// Kept for Unmap, as the copy needs the place where the rows start and the commit moves the
	// buffer's offset on.
	m_map_offset = sb.GetCurrentOffset();
	m.bits = sb.GetCurrentHostPointer();
	m.pitch = static_cast<int>(pitch);
	return true;
}

// Commits the mapped bytes and records their copy. Pitch and size are worked out again from
// m_map_area with the same formulas as in Map, so the two must be changed together. It has to
// follow a Map that succeeded.
void GSTexture12::Unmap()
{
	GSDevice12& dev = *GSDevice12::GetInstance();
	g_perfmon.Put(GSPerfMon::TextureUploads, 1);
	const u32 pitch = AlignUp(CalcUploadPitch(static_cast<u32>(m_map_area.width())), D3D12_TEXTURE_DATA_PITCH_ALIGNMENT);
	const u32 size = CalcUploadSize(static_cast<u32>(m_map_area.height()), pitch);
	D3D12StreamBuffer& sb = dev.GetTextureStreamBuffer();
	sb.CommitMemory(size);
	UploadFrom(GetCommandBufferForUpdate(), m_map_area, m_map_level, sb.GetBuffer(), m_map_offset, pitch);
	m_map_level = 0x7fffffff;
	m_map_area = {};
}

// Each level is drawn from the one before it, so the order must be ascending. Sizes halve but stop
// at 1: level 7 of a 256x64 texture is 2x1.
void GSTexture12::GenerateMipmap()
{
	GSDevice12& dev = *GSDevice12::GetInstance();
	for (u32 i = 1; i < m_mipmap_levels; i++)
		dev.RenderTextureMipmap(this, i, std::max(m_size.x >> i, 1), std::max(m_size.y >> i, 1), i - 1, std::max(m_size.x >> (i - 1), 1),
			std::max(m_size.y >> (i - 1), 1));
	// Marks the texture as used by the current list, so a later Update is recorded after these
	// draws and not in the init list.
	m_use_fence_counter = dev.GetCurrentFenceValue();
}

// Performs a clear that was put off, if one is pending. The open render pass is ended first,
// because the clear may need a barrier and is recorded outside the pass.
void GSTexture12::CommitClear()
{
	if (m_state != State::ClearPending)
		return;
	GSDevice12& dev = *GSDevice12::GetInstance();
	dev.EndRenderPass();
	CommitClear(dev.GetCommandList());
}

void GSTexture12::CommitClear(ID3D12GraphicsCommandList4* cmdlist)
{
	if (IsDepthStencil())
	{
		TransitionToState(cmdlist, ResourceState::DepthWriteStencil);
		// Just the depth plane is cleared; the stencil values stay as they are.
		cmdlist->ClearDepthStencilView(m_write_descriptor.Cpu(), D3D12_CLEAR_FLAG_DEPTH, GetClearDepth(), 0, 0, nullptr);
	}
	else
	{
		TransitionToState(cmdlist, ResourceState::RenderTarget);
		float color[4];
		const u32 c = GetClearColor();
		// For Float32 the clear colour word holds the bits of a float, so they are copied and not
		// converted: 0x3F800000 clears red to 1.0.
		if (m_format == Format::Float32)
		{
			std::memcpy(&color[0], &c, 4);
			color[1] = color[2] = color[3] = 0.0f;
		}
		else
		{
			// The colour is packed with red in the lowest byte. 0x80FF0000 gives red 0, green 0,
			// blue 1.0 and alpha 128/255, about 0.502.
			for (int i = 0; i < 4; i++)
				color[i] = static_cast<float>((c >> (8 * i)) & 0xff) / 255.0f;
		}
		cmdlist->ClearRenderTargetView(m_write_descriptor.Cpu(), color, 0, nullptr);
	}
	m_state = State::Valid;
}

void GSTexture12::TransitionToState(ResourceState state)
{
	TransitionToState(GSDevice12::GetInstance()->GetCommandList(), state);
}

// Moves all levels at once and updates the tracked state. A request for the present state records
// nothing, so repeated calls cost nothing.
void GSTexture12::TransitionToState(ID3D12GraphicsCommandList4* cmdlist, ResourceState state)
{
	if (m_resource_state == state)
		return;
	TransitionSubresourceToState(cmdlist, -1, m_resource_state, state);
	m_resource_state = state;
}

// Records the barrier but leaves m_resource_state alone: the caller must either store the new
// state or move the level back. A negative level means the whole texture.
void GSTexture12::TransitionSubresourceToState(ID3D12GraphicsCommandList4* cmdlist, int level, ResourceState before, ResourceState after) const
{
	GSDevice12& dev = *GSDevice12::GetInstance();
	// In the depth read state the two planes of a depth-stencil texture are in different states,
	// so one barrier for the whole resource cannot describe it.
	const bool depth_read = before == ResourceState::DepthReadStencilWrite || after == ResourceState::DepthReadStencilWrite;
	// Between these two states the stencil plane stays writable and just the depth plane changes,
	// so one barrier is enough.
	const bool depth_pair = (before == ResourceState::DepthWriteStencil && after == ResourceState::DepthReadStencilWrite) ||
							(before == ResourceState::DepthReadStencilWrite && after == ResourceState::DepthWriteStencil);
	const UINT sub = level < 0 ? D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES : static_cast<UINT>(level);

	if (dev.UseEnhancedBarriers())
	{
		const Enhanced b = EnhancedState(before, m_simultaneous_tex), a = EnhancedState(after, m_simultaneous_tex);
		D3D12_TEXTURE_BARRIER barriers[2];
		UINT count = 1;
		if (!depth_read)
		{
			// A level count of 0 makes the first number a plain subresource index, or all of them.
			// The depth branches give a level range instead, because they must name the plane.
			barriers[0] = {b.sync, a.sync, b.access, a.access, b.layout, a.layout, m_resource.get(), {sub, 0, 0, 0, 0, 0}, 0};
		}
		else
		{
			// The last two numbers choose the plane: first plane 0, one plane, which is depth.
			barriers[0] = {b.sync, a.sync, b.access, a.access, b.layout, a.layout, m_resource.get(), {0, m_mipmap_levels, 0, 1, 0, 1}, 0};
			if (!depth_pair)
			{
				// Plane 1 (stencil) keeps depth-stencil write in the read state.
				auto stencil = [this](ResourceState s) {
					return s == ResourceState::DepthReadStencilWrite
							   ? Enhanced{D3D12_BARRIER_SYNC_DEPTH_STENCIL, D3D12_BARRIER_ACCESS_DEPTH_STENCIL_READ, D3D12_BARRIER_LAYOUT_DEPTH_STENCIL_WRITE}
							   : EnhancedState(s, m_simultaneous_tex);
				};
				const Enhanced sb = stencil(before), sa = stencil(after);
				barriers[1] = {sb.sync, sa.sync, sb.access, sa.access, sb.layout, sa.layout, m_resource.get(), {0, m_mipmap_levels, 0, 1, 1, 1}, 0};
				count = 2;
			}
		}
		const D3D12_BARRIER_GROUP group{D3D12_BARRIER_TYPE_TEXTURE, count, barriers, nullptr};
		dev.GetCommandList7For(cmdlist)->Barrier(1, &group);
	}
	else
	{
		// Both ends share one legacy state and D3D12 rejects a transition to the same state. A UAV
		// barrier still makes the earlier writes finish before later access.
		const bool uav_pair = (before == ResourceState::CSUnorderedAccess || before == ResourceState::PSUnorderedAccess) &&
							  (after == ResourceState::CSUnorderedAccess || after == ResourceState::PSUnorderedAccess);
		D3D12_RESOURCE_BARRIER barriers[2]{};
		UINT count = 1;
		if (uav_pair)
		{
			barriers[0].Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
			barriers[0].UAV.pResource = m_resource.get();
		}
		else if (!depth_read)
		{
			barriers[0].Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
			barriers[0].Transition = {m_resource.get(), sub, LegacyState(before), LegacyState(after)};
		}
		else
		{
			barriers[0].Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
			// A subresource index is the level plus the plane times the level count, so with one
			// level depth is 0 and stencil is 1.
			barriers[0].Transition = {m_resource.get(), 0, LegacyState(before), LegacyState(after)};
			if (!depth_pair)
			{
				// Coming from PixelShaderResource into the depth read state, depth goes to read
				// plus shader resource while stencil goes to DEPTH_WRITE.
				auto stencil = [](ResourceState s) {
					return s == ResourceState::DepthReadStencilWrite ? D3D12_RESOURCE_STATE_DEPTH_WRITE : LegacyState(s);
				};
				barriers[1].Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
				barriers[1].Transition = {m_resource.get(), 1, stencil(before), stencil(after)};
				// Both planes go the same way when neither end keeps depth read.
				if (barriers[1].Transition.StateBefore != barriers[1].Transition.StateAfter)
					count = 2;
			}
		}
		cmdlist->ResourceBarrier(count, barriers);
	}

	if (IsRenderTargetOrDepthStencil() && (before == ResourceState::PSUnorderedAccess || after == ResourceState::PSUnorderedAccess))
		g_perfmon.Put(GSPerfMon::Barriers, 1);
}

GSDownloadTexture12::GSDownloadTexture12(u32 width, u32 height, GSTexture::Format format, ComPtr<D3D12MA::Allocation> allocation,
	ComPtr<ID3D12Resource> buffer, u32 buffer_size)
	: GSDownloadTexture(width, height, format), m_allocation(std::move(allocation)), m_buffer(std::move(buffer)), m_buffer_size(buffer_size)
{
}

// The buffer is unmapped first, and then deferred, since a recorded copy may still be writing to
// it.
GSDownloadTexture12::~GSDownloadTexture12()
{
	Unmap();
	if (GSDevice12* dev = GSDevice12::GetInstance())
		dev->DeferResourceDestruction(m_allocation.get(), m_buffer.get());
}

// The buffer lives in a readback heap, which the CPU can read and which must stay in COPY_DEST
// under legacy barriers, so it never needs a transition. Its size allows for rows padded to the
// 256-byte pitch.
std::unique_ptr<GSDownloadTexture12> GSDownloadTexture12::Create(u32 width, u32 height, GSTexture::Format format)
{
	GSDevice12& dev = *GSDevice12::GetInstance();
	const u32 buffer_size = GSTexture::GetTransferSizeForFormat(width, height, format, D3D12_TEXTURE_DATA_PITCH_ALIGNMENT);
	const D3D12MA::ALLOCATION_DESC alloc{D3D12MA::ALLOCATION_FLAG_NONE, D3D12_HEAP_TYPE_READBACK};
	const D3D12_RESOURCE_DESC desc = BufferDesc(buffer_size);
	ComPtr<D3D12MA::Allocation> allocation;
	ComPtr<ID3D12Resource> buffer;
	const HRESULT hr = dev.UseEnhancedBarriers() ? dev.GetAllocator()->CreateResource3(&alloc, &desc, D3D12_BARRIER_LAYOUT_UNDEFINED, nullptr, 0,
													   nullptr, allocation.put(), buffer.put())
												 : dev.GetAllocator()->CreateResource(
													   &alloc, &desc, D3D12_RESOURCE_STATE_COPY_DEST, nullptr, allocation.put(), buffer.put());
	if (FAILED(hr))
	{
		Log::ErrorFmt("(GSDownloadTexture12::Create) CreateResource() failed with HRESULT {:08X}", static_cast<u32>(hr));
		return {};
	}
	return std::unique_ptr<GSDownloadTexture12>(new GSDownloadTexture12(width, height, format, std::move(allocation), std::move(buffer), buffer_size));
}

// Records a copy and does not wait for it. The texels may be read after Flush followed by Map.
void GSDownloadTexture12::CopyFromTexture(const GSRect& drc, GSTexture* stex, const GSRect& src, u32 src_level, bool use_transfer_pitch)
{
	GSTexture12* tex = static_cast<GSTexture12*>(stex);
	GSDevice12& dev = *GSDevice12::GetInstance();

	// The pitch follows either the copied width or the full width of the buffer. With 4-byte
	// texels, a copy 100 wide gets 512 bytes per row, while a buffer 640 wide gets 2560 and keeps
	// each rectangle at its own place.
	m_current_pitch = GetTransferPitch(use_transfer_pitch ? static_cast<u32>(drc.width()) : m_width, D3D12_TEXTURE_DATA_PITCH_ALIGNMENT);
	u32 copy_offset, copy_size, copy_rows;
	GetTransferSize(drc, &copy_offset, &copy_size, &copy_rows);
	g_perfmon.Put(GSPerfMon::Readbacks, 1);

	dev.EndRenderPass();
	// A pending clear has not reached the GPU yet, so without this the copy would read the old
	// contents.
	if (tex->GetState() == GSTexture::State::ClearPending)
		tex->CommitClear(dev.GetCommandList());
	// The earlier mapping is closed, so pointers from it must not be used any more. The empty
	// range says that the CPU wrote nothing.
	if (IsMapped())
	{
		const D3D12_RANGE written{0, 0};
		m_buffer->Unmap(0, &written);
		m_map_pointer = nullptr;
	}

	ID3D12GraphicsCommandList4* cmdlist = dev.GetCommandList();
	// Just the level being read is moved, and it is moved back after the copy, so the texture's
	// tracked state still holds for all levels.
	const GSTexture12::ResourceState old = tex->GetResourceState();
	if (old != GSTexture12::ResourceState::CopySrc)
		tex->TransitionSubresourceToState(cmdlist, static_cast<int>(src_level), old, GSTexture12::ResourceState::CopySrc);

	D3D12_TEXTURE_COPY_LOCATION srcl{tex->GetResource(), D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX, {}, src_level};
	D3D12_TEXTURE_COPY_LOCATION dstl{m_buffer.get(), D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT,
		{copy_offset, {tex->GetDXGIFormat(), static_cast<UINT>(drc.width()), static_cast<UINT>(drc.height()), 1, m_current_pitch}}, 0};
	const D3D12_BOX box{static_cast<UINT>(src.left), static_cast<UINT>(src.top), 0, static_cast<UINT>(src.right), static_cast<UINT>(src.bottom), 1};
	cmdlist->CopyTextureRegion(&dstl, 0, 0, 0, &srcl, &box);

	if (old != GSTexture12::ResourceState::CopySrc)
		tex->TransitionSubresourceToState(cmdlist, static_cast<int>(src_level), GSTexture12::ResourceState::CopySrc, old);

	// The copy is complete once the fence of the list now being recorded has passed; Flush
	// compares against this value.
	m_copy_fence_value = dev.GetCurrentFenceValue();
	m_needs_flush = true;
}

// Does not wait for the GPU, so Flush has to come first. An existing mapping is kept whatever
// rectangle is asked for, and a pitch of 0 means that nothing has been copied yet.
bool GSDownloadTexture12::Map(const GSRect& read_rc)
{
	if (IsMapped())
		return true;
	if (m_current_pitch == 0)
		return false;
	u32 copy_offset, copy_size, copy_rows;
	GetTransferSize(read_rc, &copy_offset, &copy_size, &copy_rows);
	// The last row adds just its own bytes, not a whole pitch: 10 rows of 400 bytes at pitch 512
	// end at 9 * 512 + 400 = 5008. Zero rows are caught before the subtraction could wrap, and the
	// sum is 64-bit and clamped to the buffer.
	const u64 end = u64(copy_offset) + (copy_rows ? u64(copy_rows - 1) * m_current_pitch : 0) + copy_size;
	const D3D12_RANGE range{copy_offset, static_cast<size_t>(std::min<u64>(end, m_buffer_size))};
	void* map;
	const HRESULT hr = m_buffer->Map(0, &range, &map);
	if (FAILED(hr))
	{
		Log::ErrorFmt("(GSDownloadTexture12::Map) Map() failed with HRESULT {:08X}", static_cast<u32>(hr));
		return false;
	}
	m_map_pointer = static_cast<const u8*>(map);
	return true;
}

void GSDownloadTexture12::Unmap()
{
	if (!IsMapped())
		return;
	const D3D12_RANGE written{0, 0};
	m_buffer->Unmap(0, &written);
	m_map_pointer = nullptr;
}

// Waits until the last recorded copy has landed, and does nothing when called again without a new
// copy.
void GSDownloadTexture12::Flush()
{
	if (!m_needs_flush)
		return;
	m_needs_flush = false;
	GSDevice12& dev = *GSDevice12::GetInstance();
	if (dev.GetCompletedFenceValue() >= m_copy_fence_value)
		return;
	// If the copy is in the list still being recorded, its fence has not been signalled by
	// anything yet, so the list must be submitted before waiting. With a copy at fence 12, a
	// current value of 12 submits, while a current value of 13 just waits for 12.
	if (m_copy_fence_value == dev.GetCurrentFenceValue())
		dev.ExecuteCommandList(true);
	else
		dev.WaitForFence(m_copy_fence_value, dev.CompletionWait() == GSDevice12::WaitType::Spin);
}
