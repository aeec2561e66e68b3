// Direct3D 11 over CPU memory.

#include "platform/d3d11/d3d11.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

namespace
{
	struct FormatInfo
	{
		DXGI_FORMAT format;
		UINT bytes;
		bool block;
	};
	constexpr FormatInfo s_formats[] = {
		{DXGI_FORMAT_R16G16B16A16_FLOAT, 8, false},
		{DXGI_FORMAT_R16G16B16A16_UNORM, 8, false},
		{DXGI_FORMAT_R32G8X24_TYPELESS, 8, false},
		{DXGI_FORMAT_D32_FLOAT_S8X24_UINT, 8, false},
		{DXGI_FORMAT_R32_FLOAT_X8X24_TYPELESS, 8, false},
		{DXGI_FORMAT_R10G10B10A2_UNORM, 4, false},
		{DXGI_FORMAT_R8G8B8A8_UNORM, 4, false},
		{DXGI_FORMAT_R32_FLOAT, 4, false},
		{DXGI_FORMAT_R32_UINT, 4, false},
		{DXGI_FORMAT_R16_UINT, 2, false},
		{DXGI_FORMAT_A8_UNORM, 1, false},
		{DXGI_FORMAT_BC1_UNORM, 8, true},
		{DXGI_FORMAT_BC2_UNORM, 16, true},
		{DXGI_FORMAT_BC3_UNORM, 16, true},
		{DXGI_FORMAT_BC7_UNORM, 16, true},
	};

	const FormatInfo* Info(DXGI_FORMAT f)
	{
		for (const FormatInfo& i : s_formats)
			if (i.format == f)
				return &i;
		return nullptr;
	}

	template <typename Base>
	class RefCounted : public Base
	{
	public:
		ULONG AddRef() override { return ++m_refs; }
		ULONG Release() override
		{
			const ULONG r = --m_refs;
			if (r == 0)
				delete this;
			return r;
		}

	protected:
		~RefCounted() override = default;

	private:
		std::atomic<ULONG> m_refs{1};
	};

	class Texture final : public RefCounted<ID3D11Texture2D>
	{
	public:
		struct Level
		{
			std::vector<uint8_t> bytes;
			UINT pitch;
			UINT width, height;
		};

		D3D11_TEXTURE2D_DESC desc;
		std::vector<Level> levels;
		bool mapped = false;

		explicit Texture(const D3D11_TEXTURE2D_DESC& d) : desc(d)
		{
			const FormatInfo* fi = Info(d.Format);
			UINT w = d.Width, h = d.Height;
			for (UINT i = 0; i < std::max(d.MipLevels, 1u); i++)
			{
				Level l;
				l.width = w;
				l.height = h;
				l.pitch = fi->block ? ((w + 3) / 4) * fi->bytes : w * fi->bytes;
				l.bytes.assign(static_cast<size_t>(l.pitch) * (fi->block ? (h + 3) / 4 : h), 0);
				levels.push_back(std::move(l));
				w = std::max(w / 2, 1u);
				h = std::max(h / 2, 1u);
			}
		}
		void GetDesc(D3D11_TEXTURE2D_DESC* d) override { *d = desc; }
	};

	template <typename Base>
	class View : public RefCounted<Base>
	{
	public:
		explicit View(ID3D11Resource* r) : m_resource(r) { r->AddRef(); }
		void GetResource(ID3D11Resource** r) override
		{
			m_resource->AddRef();
			*r = m_resource;
		}
		Texture* Tex() const { return static_cast<Texture*>(m_resource); }

	protected:
		~View() override { m_resource->Release(); }

	private:
		ID3D11Resource* m_resource;
	};

	class SRV final : public View<ID3D11ShaderResourceView>
	{
	public:
		D3D11_SHADER_RESOURCE_VIEW_DESC desc;
		SRV(ID3D11Resource* r, const D3D11_SHADER_RESOURCE_VIEW_DESC& d) : View(r), desc(d) {}
		void GetDesc(D3D11_SHADER_RESOURCE_VIEW_DESC* d) override { *d = desc; }
	};
	class RTV final : public View<ID3D11RenderTargetView>
	{
	public:
		using View::View;
	};
	class DSV final : public View<ID3D11DepthStencilView>
	{
	public:
		D3D11_DEPTH_STENCIL_VIEW_DESC desc;
		DSV(ID3D11Resource* r, const D3D11_DEPTH_STENCIL_VIEW_DESC& d) : View(r), desc(d) {}
		void GetDesc(D3D11_DEPTH_STENCIL_VIEW_DESC* d) override { *d = desc; }
	};
	class UAV final : public View<ID3D11UnorderedAccessView>
	{
	public:
		using View::View;
	};

	// Shaders keep their bytecode; the stand-in never runs them.
	template <typename Base>
	class Shader final : public RefCounted<Base>
	{
	public:
		std::vector<uint8_t> bytecode;
		Shader(const void* p, size_t n) : bytecode(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n) {}
	};

	class InputLayout final : public RefCounted<ID3D11InputLayout>
	{
	public:
		std::vector<D3D11_INPUT_ELEMENT_DESC> elements;
	};

	// SPIR-V, the bytecode the stand-in's compiler produces, starts with this word.
	bool IsBytecode(const void* p, size_t n)
	{
		uint32_t magic = 0;
		if (!p || n < 20 || n % 4)
			return false;
		std::memcpy(&magic, p, 4);
		return magic == 0x07230203u;
	}

	class Device final : public RefCounted<ID3D11Device>
	{
	public:
		UINT failNext = 0;

		HRESULT CreateVertexShader(const void* bytecode, size_t length, void*, ID3D11VertexShader** out) override
		{
			*out = nullptr;
			if (!IsBytecode(bytecode, length) || ShouldFail())
				return E_INVALIDARG;
			*out = new Shader<ID3D11VertexShader>(bytecode, length);
			return S_OK;
		}
		HRESULT CreatePixelShader(const void* bytecode, size_t length, void*, ID3D11PixelShader** out) override
		{
			*out = nullptr;
			if (!IsBytecode(bytecode, length) || ShouldFail())
				return E_INVALIDARG;
			*out = new Shader<ID3D11PixelShader>(bytecode, length);
			return S_OK;
		}
		HRESULT CreateInputLayout(const D3D11_INPUT_ELEMENT_DESC* elements, UINT count, const void* bytecode, size_t length,
			ID3D11InputLayout** out) override
		{
			*out = nullptr;
			if (!IsBytecode(bytecode, length) || (count && !elements) || ShouldFail())
				return E_INVALIDARG;
			auto* l = new InputLayout();
			l->elements.assign(elements, elements + count);
			*out = l;
			return S_OK;
		}

		bool ShouldFail()
		{
			if (failNext == 0)
				return false;
			failNext--;
			return true;
		}

		HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* d, const void* initial, ID3D11Texture2D** out) override
		{
			*out = nullptr;
			if (!d || d->Width == 0 || d->Height == 0 || d->Width > 16384 || d->Height > 16384 || !Info(d->Format))
				return E_INVALIDARG;
			if (ShouldFail())
				return E_OUTOFMEMORY;
			Texture* t = new (std::nothrow) Texture(*d);
			if (!t)
				return E_OUTOFMEMORY;
			if (initial)
				std::memcpy(t->levels[0].bytes.data(), initial, t->levels[0].bytes.size());
			*out = t;
			return S_OK;
		}
		HRESULT CreateShaderResourceView(ID3D11Resource* r, const D3D11_SHADER_RESOURCE_VIEW_DESC* d, ID3D11ShaderResourceView** out) override
		{
			*out = nullptr;
			if (!r || ShouldFail())
				return E_INVALIDARG;
			D3D11_SHADER_RESOURCE_VIEW_DESC desc = {};
			if (d)
				desc = *d;
			else
			{
				const Texture* t = static_cast<Texture*>(r);
				desc.Format = t->desc.Format;
				desc.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
				desc.Texture2D = {0, t->desc.MipLevels};
			}
			*out = new SRV(r, desc);
			return S_OK;
		}
		HRESULT CreateRenderTargetView(ID3D11Resource* r, const D3D11_RENDER_TARGET_VIEW_DESC*, ID3D11RenderTargetView** out) override
		{
			*out = nullptr;
			if (!r || ShouldFail())
				return E_INVALIDARG;
			*out = new RTV(r);
			return S_OK;
		}
		HRESULT CreateDepthStencilView(ID3D11Resource* r, const D3D11_DEPTH_STENCIL_VIEW_DESC* d, ID3D11DepthStencilView** out) override
		{
			*out = nullptr;
			if (!r || ShouldFail())
				return E_INVALIDARG;
			D3D11_DEPTH_STENCIL_VIEW_DESC desc = {};
			if (d)
				desc = *d;
			else
			{
				desc.Format = static_cast<Texture*>(r)->desc.Format;
				desc.ViewDimension = D3D11_DSV_DIMENSION_TEXTURE2D;
			}
			*out = new DSV(r, desc);
			return S_OK;
		}
		HRESULT CreateUnorderedAccessView(ID3D11Resource* r, const D3D11_UNORDERED_ACCESS_VIEW_DESC*, ID3D11UnorderedAccessView** out) override
		{
			*out = nullptr;
			if (!r || ShouldFail())
				return E_INVALIDARG;
			*out = new UAV(r);
			return S_OK;
		}
	};

	class Context final : public RefCounted<ID3D11DeviceContext>
	{
	public:
		std::vector<D3D11StandIn::Call> calls;
		std::vector<D3D11StandIn::Call> taken;

		void Record(const char* name, const D3D11_BOX* box, UINT sub)
		{
			calls.push_back({name, box ? *box : D3D11_BOX{}, sub});
		}

		void UpdateSubresource(ID3D11Resource* dst, UINT sub, const D3D11_BOX* box, const void* data, UINT pitch, UINT) override
		{
			Record("UpdateSubresource", box, sub);
			Texture* t = static_cast<Texture*>(dst);
			if (sub >= t->levels.size())
				return;
			Texture::Level& l = t->levels[sub];
			const FormatInfo* fi = Info(t->desc.Format);
			const UINT unit = fi->block ? 4 : 1;
			D3D11_BOX b = box ? *box : D3D11_BOX{0, 0, 0, l.width, l.height, 1};
			if (fi->block)
			{
				// Block formats take whole blocks, as the runtime requires.
				if (b.left % 4 || b.top % 4 || (b.right % 4 && b.right != l.width) || (b.bottom % 4 && b.bottom != l.height))
					return;
			}
			const UINT rowBytes = ((b.right - b.left + unit - 1) / unit) * fi->bytes;
			const UINT rows = (b.bottom - b.top + unit - 1) / unit;
			const uint8_t* src = static_cast<const uint8_t*>(data);
			for (UINT y = 0; y < rows; y++)
			{
				const size_t at = static_cast<size_t>(b.top / unit + y) * l.pitch + (b.left / unit) * fi->bytes;
				if (at + rowBytes > l.bytes.size())
					return;
				std::memcpy(l.bytes.data() + at, src + static_cast<size_t>(y) * pitch, rowBytes);
			}
		}
		void CopyResource(ID3D11Resource* dst, ID3D11Resource* src) override
		{
			Record("CopyResource", nullptr, 0);
			Texture* d = static_cast<Texture*>(dst);
			Texture* s = static_cast<Texture*>(src);
			for (size_t i = 0; i < std::min(d->levels.size(), s->levels.size()); i++)
				if (d->levels[i].bytes.size() == s->levels[i].bytes.size())
					d->levels[i].bytes = s->levels[i].bytes;
		}
		void CopySubresourceRegion(ID3D11Resource* dst, UINT dsub, UINT x, UINT y, UINT, ID3D11Resource* src, UINT ssub,
			const D3D11_BOX* box) override
		{
			Record("CopySubresourceRegion", box, ssub);
			Texture* d = static_cast<Texture*>(dst);
			Texture* s = static_cast<Texture*>(src);
			if (dsub >= d->levels.size() || ssub >= s->levels.size())
				return;
			Texture::Level& dl = d->levels[dsub];
			const Texture::Level& sl = s->levels[ssub];
			const FormatInfo* fi = Info(s->desc.Format);
			const UINT unit = fi->block ? 4 : 1;
			const D3D11_BOX b = box ? *box : D3D11_BOX{0, 0, 0, sl.width, sl.height, 1};
			const UINT rowBytes = ((std::min(b.right, sl.width) - b.left + unit - 1) / unit) * fi->bytes;
			const UINT rows = (std::min(b.bottom, sl.height) - b.top + unit - 1) / unit;
			for (UINT r = 0; r < rows; r++)
			{
				const size_t sat = static_cast<size_t>(b.top / unit + r) * sl.pitch + (b.left / unit) * fi->bytes;
				const size_t dat = static_cast<size_t>(y / unit + r) * dl.pitch + (x / unit) * fi->bytes;
				if (sat + rowBytes > sl.bytes.size() || dat + rowBytes > dl.bytes.size())
					return;
				std::memcpy(dl.bytes.data() + dat, sl.bytes.data() + sat, rowBytes);
			}
		}
		HRESULT Map(ID3D11Resource* r, UINT sub, D3D11_MAP, UINT, D3D11_MAPPED_SUBRESOURCE* m) override
		{
			Record("Map", nullptr, sub);
			Texture* t = static_cast<Texture*>(r);
			if (sub >= t->levels.size() || t->desc.Usage != D3D11_USAGE_STAGING || t->mapped)
				return E_INVALIDARG;
			t->mapped = true;
			m->pData = t->levels[sub].bytes.data();
			m->RowPitch = t->levels[sub].pitch;
			m->DepthPitch = static_cast<UINT>(t->levels[sub].bytes.size());
			return S_OK;
		}
		void Unmap(ID3D11Resource* r, UINT sub) override
		{
			Record("Unmap", nullptr, sub);
			static_cast<Texture*>(r)->mapped = false;
		}
		void GenerateMips(ID3D11ShaderResourceView*) override { Record("GenerateMips", nullptr, 0); }
		void ClearRenderTargetView(ID3D11RenderTargetView* view, const float c[4]) override
		{
			Record("ClearRenderTargetView", nullptr, 0);
			Texture* t = static_cast<RTV*>(view)->Tex();
			if (t->desc.Format != DXGI_FORMAT_R8G8B8A8_UNORM)
				return;
			uint8_t px[4];
			for (int i = 0; i < 4; i++)
				px[i] = static_cast<uint8_t>(std::clamp(c[i], 0.0f, 1.0f) * 255.0f + 0.5f);
			std::vector<uint8_t>& b = t->levels[0].bytes;
			for (size_t i = 0; i + 4 <= b.size(); i += 4)
				std::memcpy(&b[i], px, 4);
		}
		void ClearDepthStencilView(ID3D11DepthStencilView* view, UINT flags, float depth, uint8_t stencil) override
		{
			Record("ClearDepthStencilView", nullptr, 0);
			Texture* t = static_cast<DSV*>(view)->Tex();
			std::vector<uint8_t>& b = t->levels[0].bytes;
			for (size_t i = 0; i + 8 <= b.size(); i += 8)
			{
				if (flags & D3D11_CLEAR_DEPTH)
					std::memcpy(&b[i], &depth, 4);
				if (flags & D3D11_CLEAR_STENCIL)
					b[i + 4] = stencil;
			}
		}
	};
} // namespace

HRESULT D3D11StandIn::CreateDevice(ID3D11Device** device, ID3D11DeviceContext** context)
{
	*device = new Device();
	*context = new Context();
	return S_OK;
}

UINT D3D11StandIn::BytesPerUnit(DXGI_FORMAT format)
{
	const FormatInfo* fi = Info(format);
	return fi ? fi->bytes : 0;
}

bool D3D11StandIn::IsBlockFormat(DXGI_FORMAT format)
{
	const FormatInfo* fi = Info(format);
	return fi && fi->block;
}

uint8_t* D3D11StandIn::Bytes(ID3D11Resource* resource, UINT subresource, UINT* row_pitch)
{
	Texture* t = static_cast<Texture*>(resource);
	if (subresource >= t->levels.size())
		return nullptr;
	*row_pitch = t->levels[subresource].pitch;
	return t->levels[subresource].bytes.data();
}

const D3D11StandIn::Call* D3D11StandIn::TakeCalls(ID3D11DeviceContext* context, UINT* count)
{
	Context* c = static_cast<Context*>(context);
	c->taken = std::move(c->calls);
	c->calls.clear();
	*count = static_cast<UINT>(c->taken.size());
	return c->taken.data();
}

void D3D11StandIn::FailNextCreations(ID3D11Device* device, UINT n)
{
	static_cast<Device*>(device)->failNext = n;
}
