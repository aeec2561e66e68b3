// The Direct3D 11 texture and staging texture.

#include "GS/Renderers/DX11/GSTexture11.h"

#include "GS/Renderers/DX11/GSDevice11.h"

#include "GS/Util/GSPerfMon.h"

#include "common/Assertions.h"
#include "common/Log.h"

#include <cstring>
#include <vector>

namespace
{
	// Indexed by the number of a Format, so the entries must keep that enum's order. Depth is
	// typeless because the same texture is viewed both as depth and as a shader resource.
	constexpr DXGI_FORMAT s_formats[] = {
		DXGI_FORMAT_UNKNOWN,
		DXGI_FORMAT_R8G8B8A8_UNORM,
		DXGI_FORMAT_R10G10B10A2_UNORM,
		DXGI_FORMAT_R16G16B16A16_FLOAT,
		DXGI_FORMAT_R16G16B16A16_UNORM,
		DXGI_FORMAT_R32G8X24_TYPELESS,
		DXGI_FORMAT_R32_FLOAT,
		DXGI_FORMAT_A8_UNORM,
		DXGI_FORMAT_R16_UINT,
		DXGI_FORMAT_R32_UINT,
		DXGI_FORMAT_R32_FLOAT,
		DXGI_FORMAT_BC1_UNORM,
		DXGI_FORMAT_BC2_UNORM,
		DXGI_FORMAT_BC3_UNORM,
		DXGI_FORMAT_BC7_UNORM,
	};
} // namespace

DXGI_FORMAT GSTexture11::GetDXGIFormat(Format format)
{
	const size_t i = static_cast<size_t>(format);
	// The table has 15 entries, so 1 gives R8G8B8A8_UNORM, while 15 and above give
	// DXGI_FORMAT_UNKNOWN instead of a read past the end.
	return i < std::size(s_formats) ? s_formats[i] : DXGI_FORMAT_UNKNOWN;
}

GSTexture11::GSTexture11(ComPtr<ID3D11Device> device, ComPtr<ID3D11DeviceContext> context, ComPtr<ID3D11Texture2D> texture,
	const D3D11_TEXTURE2D_DESC& desc, Type type, Format format)
	: m_device(std::move(device)), m_context(std::move(context)), m_texture(std::move(texture)), m_desc(desc)
{
	m_size = {static_cast<int>(desc.Width), static_cast<int>(desc.Height)};
	m_mipmap_levels = desc.MipLevels;
	m_type = type;
	m_format = format;
}

GSTexture11::~GSTexture11()
{
	GSDevice11::ForgetTexture(this);
	// Views before the texture they view.
	m_read_only_dsv.reset();
	m_uav.reset();
	m_dsv.reset();
	m_rtv.reset();
	m_srv.reset();
	m_texture.reset();
}

void* GSTexture11::GetNativeHandle() const
{
	// The const_cast is needed because the first call may create the view. The pointer is borrowed
	// and lives as long as this texture.
	return const_cast<GSTexture11*>(this)->GetShaderResourceView();
}

ID3D11ShaderResourceView* GSTexture11::GetShaderResourceView()
{
	if (!m_srv)
	{
		// A typeless texture needs a view with a concrete format. This one reads the 32-bit depth
		// part as a float and leaves out the stencil; {0, 1} means from mip 0, one level.
		if (m_desc.Format == DXGI_FORMAT_R32G8X24_TYPELESS)
		{
			D3D11_SHADER_RESOURCE_VIEW_DESC d = {};
			d.Format = DXGI_FORMAT_R32_FLOAT_X8X24_TYPELESS;
			d.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
			d.Texture2D = {0, 1};
			m_device->CreateShaderResourceView(m_texture.get(), &d, m_srv.put());
		}
		else
			m_device->CreateShaderResourceView(m_texture.get(), nullptr, m_srv.put());
	}
	return m_srv.get();
}

// With no description the view takes the texture's own format at mip 0. If creation fails, null is
// returned and the next call tries again.
ID3D11RenderTargetView* GSTexture11::GetRenderTargetView()
{
	if (!m_rtv)
		m_device->CreateRenderTargetView(m_texture.get(), nullptr, m_rtv.put());
	return m_rtv.get();
}

ID3D11DepthStencilView* GSTexture11::GetDepthStencilView()
{
	if (!m_dsv)
	{
		if (m_desc.Format == DXGI_FORMAT_R32G8X24_TYPELESS)
		{
			D3D11_DEPTH_STENCIL_VIEW_DESC d = {};
			d.Format = DXGI_FORMAT_D32_FLOAT_S8X24_UINT;
			d.ViewDimension = D3D11_DSV_DIMENSION_TEXTURE2D;
			m_device->CreateDepthStencilView(m_texture.get(), &d, m_dsv.put());
		}
		else
			m_device->CreateDepthStencilView(m_texture.get(), nullptr, m_dsv.put());
	}
	return m_dsv.get();
}

// A view without depth writes lets the same depth be bound for sampling while it is tested
// against. Textures of other formats get null, so callers must check.
ID3D11DepthStencilView* GSTexture11::GetReadOnlyDepthStencilView()
{
	if (!m_read_only_dsv && (m_desc.Format == DXGI_FORMAT_R32G8X24_TYPELESS || m_desc.Format == DXGI_FORMAT_D32_FLOAT_S8X24_UINT))
	{
		D3D11_DEPTH_STENCIL_VIEW_DESC d = {};
		d.Format = DXGI_FORMAT_D32_FLOAT_S8X24_UINT;
		d.ViewDimension = D3D11_DSV_DIMENSION_TEXTURE2D;
		d.Flags = D3D11_DSV_READ_ONLY_DEPTH;
		m_device->CreateDepthStencilView(m_texture.get(), &d, m_read_only_dsv.put());
	}
	return m_read_only_dsv.get();
}

ID3D11UnorderedAccessView* GSTexture11::GetUnorderedAccessView()
{
	if (!m_uav)
		m_device->CreateUnorderedAccessView(m_texture.get(), nullptr, m_uav.put());
	return m_uav.get();
}

// Clears are kept as a state and a value and reach the GPU only here. Textures that are already
// valid, or are neither render target nor depth, return at once, so calling this before each use
// is cheap.
void GSTexture11::CommitClear()
{
	if (m_state == State::Valid || !IsRenderTargetOrDepthStencil())
		return;
	if (IsDepthStencil())
	{
		if (ID3D11DepthStencilView* v = GetDepthStencilView())
		{
			// Invalidated contents are not wanted, so a discard spares the driver from keeping
			// them. A clear touches depth alone: without the stencil flag the 0 is ignored.
			if (m_state == State::Invalidated)
				m_context->DiscardView(v);
			else
				m_context->ClearDepthStencilView(v, D3D11_CLEAR_DEPTH, GetClearDepth(), 0);
		}
	}
	else if (ID3D11RenderTargetView* v = GetRenderTargetView())
	{
		if (m_state == State::Invalidated)
			m_context->DiscardView(v);
		else if (m_format == Format::Float32)
		{
			// A float target's clear value is the float itself.
			const float f = GetClearDepth();
			const float colour[4] = {f, f, f, f};
			m_context->ClearRenderTargetView(v, colour);
		}
		else
		{
			const u32 c = GetClearColor();
			// Red is in the low byte and alpha in the high one: 0x80FF0000 gives red 0, green 0,
			// blue 1 and alpha 128 / 255, about 0.5.
			const float colour[4] = {(c & 0xFF) / 255.0f, ((c >> 8) & 0xFF) / 255.0f, ((c >> 16) & 0xFF) / 255.0f, (c >> 24) / 255.0f};
			m_context->ClearRenderTargetView(v, colour);
		}
	}
	m_state = State::Valid;
}

bool GSTexture11::Update(const GSRect& r, const void* data, int pitch, int layer)
{
	// A layer here is a mip level. It also serves as the subresource index, which equals the mip
	// level in the first array slice.
	if (layer < 0 || static_cast<u32>(layer) >= m_mipmap_levels)
		return false;
	// The clear must land before the upload; done later, it would wipe out the new pixels.
	CommitClear();
	g_perfmon.Put(GSPerfMon::TextureUploads, 1);

	const u32 bs = GetCompressedBlockSize();
	// Compressed formats are uploaded in whole blocks, so the box is rounded outwards: with a
	// block size of 4, left 5 and right 10 become 4 and 12. With a size of 1 the mask changes
	// nothing.
	const D3D11_BOX box = {static_cast<u32>(r.left) & ~(bs - 1), static_cast<u32>(r.top) & ~(bs - 1), 0,
		(static_cast<u32>(r.right) + bs - 1) & ~(bs - 1), (static_cast<u32>(r.bottom) + bs - 1) & ~(bs - 1), 1};

	// The caller's bytes cover its own rectangle; a box widened to whole
	// blocks may need more, so such an upload goes through a copy padded
	// with zeros rather than reading past the caller's data.
	const u32 caller_row = CalcUploadPitch(static_cast<u32>(r.width()));
	// A pitch of 1 makes the size come out as a number of rows, which is how the loop below uses
	// it.
	const u32 caller_rows = CalcUploadSize(static_cast<u32>(r.height()), 1);
	const u32 box_row = CalcUploadPitch(box.right - box.left);
	const u32 box_rows = CalcUploadSize(box.bottom - box.top, 1);
	if (box_row > caller_row || box_rows > caller_rows)
	{
		std::vector<u8> padded(static_cast<size_t>(box_row) * box_rows, 0);
		const u8* src = static_cast<const u8*>(data);
		for (u32 y = 0; y < caller_rows; y++)
			std::memcpy(padded.data() + static_cast<size_t>(y) * box_row, src + static_cast<size_t>(y) * pitch, caller_row);
		m_context->UpdateSubresource(m_texture.get(), static_cast<UINT>(layer), &box, padded.data(), box_row, 0);
	}
	else
		m_context->UpdateSubresource(m_texture.get(), static_cast<UINT>(layer), &box, data, static_cast<UINT>(pitch), 0);

	// The smaller levels are derived from level 0, so only a change there makes them stale.
	if (layer == 0)
		m_needs_mipmaps_generated = true;
	return true;
}

// Direct mapping is refused for these textures and pixels go in through Update, so Unmap has
// nothing to undo and reports a failure if it is reached.
bool GSTexture11::Map(GSMap& m, const GSRect* r, int layer)
{
	(void)m, (void)r, (void)layer;
	return false;
}

void GSTexture11::Unmap()
{
	ReportAssertionFailure(AssertionSource::GSTexture11, __LINE__, "GSTexture11::Unmap", "Should not be called.");
}

// GenerateMips fills the lower levels from the view's first one. Direct3D asks for a texture
// created with the generate-mips flag, which is not checked here.
void GSTexture11::GenerateMipmap()
{
	if (ID3D11ShaderResourceView* v = GetShaderResourceView())
		m_context->GenerateMips(v);
}

GSDownloadTexture11::GSDownloadTexture11(ComPtr<ID3D11DeviceContext> context, ComPtr<ID3D11Texture2D> tex, u32 width, u32 height,
	GSTexture::Format format)
	: GSDownloadTexture(width, height, format), m_context(std::move(context)), m_texture(std::move(tex))
{
}

// Unmapping needs the context and the texture, which are still alive here because members are
// destroyed after this body.
GSDownloadTexture11::~GSDownloadTexture11()
{
	Unmap();
}

std::unique_ptr<GSDownloadTexture11> GSDownloadTexture11::Create(ComPtr<ID3D11Device> device, ComPtr<ID3D11DeviceContext> context,
	u32 width, u32 height, GSTexture::Format format)
{
	D3D11_TEXTURE2D_DESC desc = {};
	desc.Width = width;
	desc.Height = height;
	desc.MipLevels = 1;
	desc.ArraySize = 1;
	desc.Format = GSTexture11::GetDXGIFormat(format);
	desc.SampleDesc = {1, 0};
	// Staging textures cannot be bound to the pipeline; they are filled by GPU copies and then
	// mapped for the CPU to read.
	desc.Usage = D3D11_USAGE_STAGING;
	desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
	ComPtr<ID3D11Texture2D> tex;
	const HRESULT hr = device->CreateTexture2D(&desc, nullptr, tex.put());
	if (FAILED(hr))
	{
		Log::ErrorFmt("GSDownloadTexture11: CreateTexture2D() failed: {:08X}", static_cast<u32>(hr));
		return nullptr;
	}
	return std::unique_ptr<GSDownloadTexture11>(new GSDownloadTexture11(std::move(context), std::move(tex), width, height, format));
}

void GSDownloadTexture11::CopyFromTexture(const GSRect& drc, GSTexture* stex, const GSRect& src, u32 src_level, bool use_transfer_pitch)
{
	(void)use_transfer_pitch;
	GSTexture11* t = static_cast<GSTexture11*>(stex);
	// Without this the copy would read what the texture held before its pending clear.
	t->CommitClear();
	g_perfmon.Put(GSPerfMon::Readbacks, 1);
	// Direct3D does not allow a mapped texture to be a copy target. Pointers taken from the
	// earlier mapping end here.
	if (IsMapped())
		Unmap();
	// Depth too is copied by region: a partial readback must not cost, or
	// overwrite, the whole staging texture.
	const D3D11_BOX box = {static_cast<u32>(src.left), static_cast<u32>(src.top), 0, static_cast<u32>(src.right),
		static_cast<u32>(src.bottom), 1};
	m_context->CopySubresourceRegion(m_texture.get(), 0, static_cast<u32>(drc.left), static_cast<u32>(drc.top), 0, t->GetD3DTexture(),
		src_level, &box);
	m_needs_flush = true;
}

// Maps the whole texture whatever the rectangle, so the pointer is to its top left pixel. No
// do-not-wait flag is passed, so the call blocks until the GPU has finished the copy. Rows are
// m_current_pitch bytes apart, which may be more than the pixels need.
bool GSDownloadTexture11::Map(const GSRect& read_rc)
{
	(void)read_rc;
	if (IsMapped())
		return true;
	D3D11_MAPPED_SUBRESOURCE sr;
	const HRESULT hr = m_context->Map(m_texture.get(), 0, D3D11_MAP_READ, 0, &sr);
	if (FAILED(hr))
	{
		Log::ErrorFmt("GSDownloadTexture11: Map() failed: {:08X}", static_cast<u32>(hr));
		return false;
	}
	m_map_pointer = static_cast<const u8*>(sr.pData);
	m_current_pitch = sr.RowPitch;
	return true;
}

void GSDownloadTexture11::Unmap()
{
	if (!IsMapped())
		return;
	m_context->Unmap(m_texture.get(), 0);
	m_map_pointer = nullptr;
}

// Dropping the old mapping is enough, as the wait for the GPU happens in the next Map.
void GSDownloadTexture11::Flush()
{
	if (m_needs_flush && IsMapped())
		Unmap();
}
