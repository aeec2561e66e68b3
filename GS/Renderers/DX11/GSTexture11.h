/*
 * Wraps Direct3D 11 textures for the renderer, one class for the GPU side and one for reading
 * pixels back. GSTexture11 keeps a clear as pending state until CommitClear writes it, which
 * Update does before it uploads. GSDownloadTexture11 goes through CopyFromTexture, then Map, then
 * reading; a further copy ends the mapping, so Map must be called again.
 */
#pragma once
// The Direct3D 11 texture and staging texture. Views are made on first use.

#include "GS/Renderers/Common/GSTexture.h"

#include "platform/d3d11/ComPtr.h"
#include "platform/d3d11/d3d11.h"

#include <memory>

class GSTexture11 final : public GSTexture
{
public:
	GSTexture11(ComPtr<ID3D11Device> device, ComPtr<ID3D11DeviceContext> context, ComPtr<ID3D11Texture2D> texture,
		const D3D11_TEXTURE2D_DESC& desc, Type type, Format format);
	~GSTexture11() override;

	static DXGI_FORMAT GetDXGIFormat(Format format);

	void* GetNativeHandle() const override;
	bool Update(const GSRect& r, const void* data, int pitch, int layer = 0) override;
	bool Map(GSMap& m, const GSRect* r = nullptr, int layer = 0) override;
	void Unmap() override;
	void GenerateMipmap() override;

	// A borrowed pointer with no reference added. A pending clear is not written by this call.
	ID3D11Texture2D* GetD3DTexture() const { return m_texture.get(); }
	ID3D11ShaderResourceView* GetShaderResourceView();
	// The shader view if one was made, without making it.
	ID3D11ShaderResourceView* PeekShaderResourceView() const { return m_srv.get(); }
	ID3D11RenderTargetView* GetRenderTargetView();
	ID3D11DepthStencilView* GetDepthStencilView();
	// Null unless the texture has the 32-bit float depth format with stencil.
	ID3D11DepthStencilView* GetReadOnlyDepthStencilView();
	ID3D11UnorderedAccessView* GetUnorderedAccessView();

	// Writes a pending clear into the texture, as the device does before it
	// binds, uploads to or copies from a texture.
	void CommitClear();

private:
	ComPtr<ID3D11Device> m_device;
	ComPtr<ID3D11DeviceContext> m_context;
	ComPtr<ID3D11Texture2D> m_texture;
	ComPtr<ID3D11ShaderResourceView> m_srv;
	ComPtr<ID3D11RenderTargetView> m_rtv;
	ComPtr<ID3D11DepthStencilView> m_dsv;
	ComPtr<ID3D11UnorderedAccessView> m_uav;
	ComPtr<ID3D11DepthStencilView> m_read_only_dsv;
	// The description given to the constructor. Its Format decides whether views need a concrete
	// format spelled out.
	D3D11_TEXTURE2D_DESC m_desc;
};

class GSDownloadTexture11 final : public GSDownloadTexture
{
public:
	~GSDownloadTexture11() override;

	static std::unique_ptr<GSDownloadTexture11> Create(ComPtr<ID3D11Device> device, ComPtr<ID3D11DeviceContext> context, u32 width,
		u32 height, GSTexture::Format format);

	void CopyFromTexture(const GSRect& drc, GSTexture* stex, const GSRect& src, u32 src_level, bool use_transfer_pitch = true) override;
	bool Map(const GSRect& read_rc) override;
	void Unmap() override;
	void Flush() override;

private:
	// Private, so that objects come from Create, which has already made the staging texture.
	GSDownloadTexture11(ComPtr<ID3D11DeviceContext> context, ComPtr<ID3D11Texture2D> tex, u32 width, u32 height, GSTexture::Format format);

	ComPtr<ID3D11DeviceContext> m_context;
	ComPtr<ID3D11Texture2D> m_texture;
};
