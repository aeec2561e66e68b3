// Direct3D 11 over CPU memory.

#include "platform/d3d11/d3d11.h"
#include "platform/d3d11/RefCounted.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

namespace
{
	using d3dstandin::RefCounted;

	// One row of the format table. The byte count is per texel for plain formats and per 4x4 block
	// for block formats, so size arithmetic has to look at the block flag before using it.
	struct FormatInfo
	{
		DXGI_FORMAT format;
		UINT bytes;
		bool block;
	};
	// This table is the list of supported formats. CreateTexture2D rejects a format that has no
	// row here, which is why the texture code can use the result of Info for an existing texture
	// without a null check. A new row must give the right size, since pitches, copies and bounds
	// checks are all computed from it.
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
		{DXGI_FORMAT_R8G8_UNORM, 2, false},
		{DXGI_FORMAT_R8_UNORM, 1, false},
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
		// A null result means the format is unsupported. Callers that take a format from outside,
		// such as CheckFormatSupport and BytesPerUnit, have to test for it.
		return nullptr;
	}

	// A texture whose mip levels are separate byte arrays in ordinary memory. Uploads, copies,
	// clears and maps all work directly on these arrays.
	class Texture final : public RefCounted<ID3D11Texture2D>
	{
	public:
		struct Level
		{
			// Rows lie one after another, top to bottom, with no padding beyond the pitch.
			std::vector<uint8_t> bytes;
			// Bytes from one row to the next; for block formats a row is a row of blocks, four
			// texels high.
			UINT pitch;
			UINT width, height;
		};

		D3D11_TEXTURE2D_DESC desc;
		std::vector<Level> levels;
		// One flag for the whole texture, so while one level is mapped, Map refuses the other
		// levels too.
		bool mapped = false;

		// The format must be in the table, because its row is dereferenced unchecked;
		// CreateTexture2D tests this before constructing.
		explicit Texture(const D3D11_TEXTURE2D_DESC& d) : desc(d)
		{
			const FormatInfo* fi = Info(d.Format);
			UINT w = d.Width, h = d.Height;
			// A MipLevels of 0 is treated as 1, so level 0 exists in every texture and the clears
			// can index it directly.
			for (UINT i = 0; i < std::max(d.MipLevels, 1u); i++)
			{
				Level l;
				l.width = w;
				l.height = h;
				// Partial blocks round up to whole ones. A BC1 level of 10x10 has (10 + 3) / 4 = 3
				// blocks per row, so its pitch is 24 bytes, and its 3 block rows take 72 bytes in
				// all.
				l.pitch = fi->block ? ((w + 3) / 4) * fi->bytes : w * fi->bytes;
				l.bytes.assign(static_cast<size_t>(l.pitch) * (fi->block ? (h + 3) / 4 : h), 0);
				levels.push_back(std::move(l));
				// Each level halves the one before, rounding down but not below 1: 5x3 is followed
				// by 2x1 and then 1x1.
				w = std::max(w / 2, 1u);
				h = std::max(h / 2, 1u);
			}
		}
		void GetDesc(D3D11_TEXTURE2D_DESC* d) override { *d = desc; }
		void GetType(D3D11_RESOURCE_DIMENSION* d) override { *d = D3D11_RESOURCE_DIMENSION_TEXTURE2D; }
	};

	// A buffer as a zero-filled byte array of ByteWidth bytes. The array keeps that size, so a
	// pointer handed out by Map stays usable while the buffer lives.
	class Buffer final : public RefCounted<ID3D11Buffer>
	{
	public:
		D3D11_BUFFER_DESC desc;
		std::vector<uint8_t> bytes;
		bool mapped = false;
		explicit Buffer(const D3D11_BUFFER_DESC& d) : desc(d), bytes(d.ByteWidth, 0) {}
		void GetDesc(D3D11_BUFFER_DESC* d) override { *d = desc; }
		void GetType(D3D11_RESOURCE_DIMENSION* d) override { *d = D3D11_RESOURCE_DIMENSION_BUFFER; }
	};

	// Tells the two resource classes apart by their reported dimension. The static casts
	// throughout this code depend on the answer, so a resource passed in must be non-null and must
	// be a Texture or Buffer made here.
	bool IsBuffer(ID3D11Resource* r)
	{
		D3D11_RESOURCE_DIMENSION d;
		r->GetType(&d);
		return d == D3D11_RESOURCE_DIMENSION_BUFFER;
	}

	// States keep the description they were made from.
	template <typename Base, typename Desc>
	class State final : public RefCounted<Base>
	{
	public:
		Desc desc;
		explicit State(const Desc& d) : desc(d) {}
		void GetDesc(Desc* d) override { *d = desc; }
	};
	// Unlike State, this has no GetDesc, so the description can be read only through the concrete
	// type.
	class Rasterizer final : public RefCounted<ID3D11RasterizerState>
	{
	public:
		D3D11_RASTERIZER_DESC desc;
		explicit Rasterizer(const D3D11_RASTERIZER_DESC& d) : desc(d) {}
	};
	// Holds what GetData needs: the type picks the layout of the answer, ended says whether there
	// is one, and stamp is the clock value taken by the latest End.
	class Query final : public RefCounted<ID3D11Query>
	{
	public:
		D3D11_QUERY type;
		bool begun = false, ended = false;
		uint64_t stamp = 0;
		explicit Query(D3D11_QUERY t) : type(t) {}
	};

	// Common part of the views. A view owns one reference to its resource from construction to
	// destruction, so the resource outlives its creator's own reference for as long as a view of
	// it exists.
	template <typename Base>
	class View : public RefCounted<Base>
	{
	public:
		explicit View(ID3D11Resource* r) : m_resource(r) { r->AddRef(); }
		void GetResource(ID3D11Resource** r) override
		{
			// The reference added here belongs to the caller, who must release it.
			m_resource->AddRef();
			*r = m_resource;
		}
		// Null for a view of a buffer. The clears use the result unchecked, which holds because
		// CreateRenderTargetView and CreateDepthStencilView refuse buffers.
		Texture* Tex() const { return IsBuffer(m_resource) ? nullptr : static_cast<Texture*>(m_resource); }
		// Borrowed pointer with no reference added, unlike GetResource.
		ID3D11Resource* Resource() const { return m_resource; }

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
		// A SPIR-V header is five 32-bit words, so anything under 20 bytes or not a whole number
		// of words is refused before the first word is read.
		if (!p || n < 20 || n % 4)
			return false;
		// Copied rather than read through a cast pointer, because the caller's bytes need not be
		// aligned for a 32-bit load.
		std::memcpy(&magic, p, 4);
		return magic == 0x07230203u;
	}

	// Highest feature level D3D11CreateDevice will grant. Devices that already exist keep the
	// level they were given.
	std::atomic<uint32_t> s_level{D3D_FEATURE_LEVEL_11_1};
	// Result the next D3D11CreateDevice should fail with; S_OK means no failure is armed.
	std::atomic<HRESULT> s_failDevice{S_OK};

	// Creates every object and can be told to fail on demand. The create methods null the out
	// pointer first, then check arguments, then ask ShouldFail. That order matters: a call refused
	// for its arguments does not use up an armed failure, so a count of creations covers only the
	// well-formed ones.
	class Device final : public RefCounted<ID3D11Device>
	{
	public:
		// Armed by FailNextCreations and consumed by ShouldFail: failSkip creations pass first,
		// then failNext of them fail.
		UINT failNext = 0, failSkip = 0;
		D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_1;

		HRESULT CreateBuffer(const D3D11_BUFFER_DESC* d, const D3D11_SUBRESOURCE_DATA* initial, ID3D11Buffer** out) override
		{
			*out = nullptr;
			// A structured buffer must also state its element stride.
			if (!d || d->ByteWidth == 0 || ((d->MiscFlags & D3D11_RESOURCE_MISC_BUFFER_STRUCTURED) && d->StructureByteStride == 0))
				return E_INVALIDARG;
			if (ShouldFail())
				return E_OUTOFMEMORY;
			Buffer* b = new (std::nothrow) Buffer(*d);
			if (!b)
				return E_OUTOFMEMORY;
			// ByteWidth bytes are read from the initial data, so the caller must supply at least
			// that many. Without initial data the buffer stays zeroed.
			if (initial && initial->pSysMem)
				std::memcpy(b->bytes.data(), initial->pSysMem, d->ByteWidth);
			*out = b;
			return S_OK;
		}
		// Shared by the sampler, depth-stencil and blend states. Both template types are deduced
		// from the arguments, so the out pointer's interface selects the State class that is made.
		// An injected failure is reported as E_INVALIDARG here, not as the E_OUTOFMEMORY of
		// buffers and textures.
		template <typename Base, typename Desc>
		HRESULT MakeState(const Desc* d, Base** out)
		{
			*out = nullptr;
			if (!d || ShouldFail())
				return E_INVALIDARG;
			*out = new State<Base, Desc>(*d);
			return S_OK;
		}
		HRESULT CreateSamplerState(const D3D11_SAMPLER_DESC* d, ID3D11SamplerState** out) override { return MakeState(d, out); }
		HRESULT CreateDepthStencilState(const D3D11_DEPTH_STENCIL_DESC* d, ID3D11DepthStencilState** out) override { return MakeState(d, out); }
		HRESULT CreateBlendState(const D3D11_BLEND_DESC* d, ID3D11BlendState** out) override { return MakeState(d, out); }
		HRESULT CreateRasterizerState(const D3D11_RASTERIZER_DESC* d, ID3D11RasterizerState** out) override
		{
			*out = nullptr;
			if (!d || ShouldFail())
				return E_INVALIDARG;
			*out = new Rasterizer(*d);
			return S_OK;
		}
		HRESULT CreateQuery(const D3D11_QUERY_DESC* d, ID3D11Query** out) override
		{
			*out = nullptr;
			if (!d || ShouldFail())
				return E_INVALIDARG;
			*out = new Query(d->Query);
			return S_OK;
		}
		// Answers from the format table and does not count as a creation, so it leaves armed
		// failures alone. An unlisted format gives E_FAIL with zero support bits.
		HRESULT CheckFormatSupport(DXGI_FORMAT format, UINT* support) override
		{
			const FormatInfo* fi = Info(format);
			*support = 0;
			if (!fi)
				return E_FAIL;
			*support = D3D11_FORMAT_SUPPORT_TEXTURE2D;
			// Block-compressed formats can be sampled but not rendered to or blended.
			if (!fi->block)
				*support |= D3D11_FORMAT_SUPPORT_RENDER_TARGET | D3D11_FORMAT_SUPPORT_BLENDABLE;
			return S_OK;
		}
		HRESULT CheckFeatureSupport(D3D11_FEATURE feature, void* data, UINT size) override
		{
			// A software adapter: no typed loads of extra formats, no ROVs.
			if (feature == D3D11_FEATURE_D3D11_OPTIONS2 && size == sizeof(D3D11_FEATURE_DATA_D3D11_OPTIONS2))
			{
				*static_cast<D3D11_FEATURE_DATA_D3D11_OPTIONS2*>(data) = {};
				return S_OK;
			}
			// Other features, or a structure of the wrong size, are refused and the caller's data
			// is left as it was.
			return E_INVALIDARG;
		}
		D3D_FEATURE_LEVEL GetFeatureLevel() override { return level; }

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
			// The bytecode is checked for form only; the elements are not matched against the
			// shader's inputs.
			if (!IsBytecode(bytecode, length) || (count && !elements) || ShouldFail())
				return E_INVALIDARG;
			auto* l = new InputLayout();
			// With a count of zero this is an empty range, so a null element pointer is acceptable
			// then.
			l->elements.assign(elements, elements + count);
			*out = l;
			return S_OK;
		}

		// Decides whether the current creation fails, and counts it. Call it once per creation,
		// after the argument checks. With failNext 2 and failSkip 3, the next three calls return
		// false, the two after that return true, and later ones return false again.
		bool ShouldFail()
		{
			// Tested before the skip count, so that skips are not used up while no failure is
			// armed.
			if (failNext == 0)
				return false;
			if (failSkip > 0)
			{
				failSkip--;
				return false;
			}
			failNext--;
			return true;
		}

		HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* d, const void* initial, ID3D11Texture2D** out) override
		{
			*out = nullptr;
			// 16384 is the Direct3D 11 limit for either side of a 2D texture. The format lookup
			// belongs here because the Texture constructor relies on it.
			if (!d || d->Width == 0 || d->Height == 0 || d->Width > 16384 || d->Height > 16384 || !Info(d->Format))
				return E_INVALIDARG;
			if (ShouldFail())
				return E_OUTOFMEMORY;
			Texture* t = new (std::nothrow) Texture(*d);
			if (!t)
				return E_OUTOFMEMORY;
			// Initial data fills level 0 alone and must be packed at that level's own pitch. A
			// 64x64 R8G8B8A8 texture reads 64 * 4 * 64 = 16384 bytes; smaller levels start zeroed.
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
			else if (IsBuffer(r))
				return E_INVALIDARG;
			else
			{
				const Texture* t = static_cast<Texture*>(r);
				desc.Format = t->desc.Format;
				desc.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
				// The default view starts at mip 0 and spans the texture's stated mip count.
				desc.Texture2D = {0, t->desc.MipLevels};
			}
			*out = new SRV(r, desc);
			return S_OK;
		}
		// The view description is ignored; a clear through the view writes mip level 0.
		HRESULT CreateRenderTargetView(ID3D11Resource* r, const D3D11_RENDER_TARGET_VIEW_DESC*, ID3D11RenderTargetView** out) override
		{
			*out = nullptr;
			if (!r || IsBuffer(r) || ShouldFail())
				return E_INVALIDARG;
			*out = new RTV(r);
			return S_OK;
		}
		HRESULT CreateDepthStencilView(ID3D11Resource* r, const D3D11_DEPTH_STENCIL_VIEW_DESC* d, ID3D11DepthStencilView** out) override
		{
			*out = nullptr;
			if (!r || IsBuffer(r) || ShouldFail())
				return E_INVALIDARG;
			D3D11_DEPTH_STENCIL_VIEW_DESC desc = {};
			if (d)
				desc = *d;
			else
			{
				// Without a description the view takes the texture's own format, which GetDesc
				// then reports.
				desc.Format = static_cast<Texture*>(r)->desc.Format;
				desc.ViewDimension = D3D11_DSV_DIMENSION_TEXTURE2D;
			}
			*out = new DSV(r, desc);
			return S_OK;
		}
		HRESULT CreateUnorderedAccessView(ID3D11Resource* r, const D3D11_UNORDERED_ACCESS_VIEW_DESC*, ID3D11UnorderedAccessView** out) override
		{
			*out = nullptr;
			if (!r || IsBuffer(r) || ShouldFail())
				return E_INVALIDARG;
			*out = new UAV(r);
			return S_OK;
		}
	};

	// Carries out uploads, copies and clears on the CPU, and logs draws without rasterising them.
	// Methods that act on or bind something first append a Call to the log, even when the
	// operation is then refused. Bindings go to two places: bound answers the Get methods, and
	// state is the smaller summary copied into each draw. A new binding method has to update both
	// where both carry the value.
	class Context final : public RefCounted<ID3D11DeviceContext>
	{
	public:
		// Grows with each recorded call until TakeCalls empties it.
		std::vector<D3D11StandIn::Call> calls;
		// The batch last returned by TakeCalls, kept here so that the caller's pointer stays valid
		// while new calls are recorded.
		std::vector<D3D11StandIn::Call> taken;
		D3D11StandIn::Pipeline state = {};
		// Simulated time in nanoseconds, moved forward by End.
		uint64_t clock = 0;

		// Everything bound, for the state queries. Like the recorded state it
		// holds no references: the objects live as long as their makers keep them.
		struct Bound
		{
			ID3D11InputLayout* layout = nullptr;
			D3D11_PRIMITIVE_TOPOLOGY topology = D3D11_PRIMITIVE_TOPOLOGY_UNDEFINED;
			std::array<ID3D11Buffer*, 16> vertex_buffers = {};
			std::array<UINT, 16> strides = {}, offsets = {};
			ID3D11Buffer* index_buffer = nullptr;
			DXGI_FORMAT index_format = DXGI_FORMAT_UNKNOWN;
			UINT index_offset = 0;
			ID3D11VertexShader* vs = nullptr;
			ID3D11GeometryShader* gs = nullptr;
			ID3D11PixelShader* ps = nullptr;
			std::array<ID3D11Buffer*, 14> vs_constants = {}, ps_constants = {};
			std::array<ID3D11ShaderResourceView*, 128> ps_resources = {};
			std::array<ID3D11SamplerState*, 16> ps_samplers = {};
			ID3D11RasterizerState* rasterizer = nullptr;
			std::vector<D3D11_VIEWPORT> viewports;
			std::vector<D3D11_RECT> scissors;
			std::array<ID3D11RenderTargetView*, 8> rtvs = {};
			ID3D11DepthStencilView* dsv = nullptr;
			ID3D11BlendState* blend = nullptr;
			// These defaults, a factor of 1 in each channel and a full sample mask, are Direct3D's
			// own for a context with no blend state set.
			float blend_factor[4] = {1.0f, 1.0f, 1.0f, 1.0f};
			UINT sample_mask = 0xFFFFFFFFu;
			ID3D11DepthStencilState* depth_stencil = nullptr;
			UINT stencil_ref = 0;
		} bound;

		// Binds a run of slots. A null list clears those slots, slots outside the run keep their
		// contents, and anything past the end of the array is dropped. No references are taken.
		template <typename T, size_t N>
		static void Put(std::array<T*, N>& slots, UINT slot, UINT count, T* const* from)
		{
			for (UINT i = 0; i < count && slot + i < N; i++)
				slots[slot + i] = from ? from[i] : nullptr;
		}
		// Reads a run of slots, adding a reference for the caller to each object returned. Slots
		// beyond the array read as null, so every entry of the caller's array is written.
		template <typename T, size_t N>
		static void Get(const std::array<T*, N>& slots, UINT slot, UINT count, T** to)
		{
			for (UINT i = 0; i < count; i++)
				to[i] = slot + i < N ? Referenced(slots[slot + i]) : nullptr;
		}
		template <typename T>
		static T* Referenced(T* object)
		{
			if (object)
				object->AddRef();
			return object;
		}
		// The two-step query of Direct3D. With no destination it reports how many entries are
		// bound; with one it fills exactly the caller's count, zeroing surplus entries. With one
		// viewport bound and a count of 3, entries 1 and 2 come back zeroed.
		template <typename T>
		static void GetList(const std::vector<T>& bound_list, UINT* count, T* to)
		{
			if (!to)
			{
				*count = static_cast<UINT>(bound_list.size());
				return;
			}
			for (UINT i = 0; i < *count; i++)
				to[i] = i < bound_list.size() ? bound_list[i] : T{};
		}

		// Appends one call and returns it so the caller can add arguments. The reference points
		// into the vector and may dangle after the next Record, so fill it in before recording
		// anything else. Slot-based bindings pass their first slot as the subresource.
		D3D11StandIn::Call& Record(const char* name, const D3D11_BOX* box, UINT sub, const void* object = nullptr)
		{
			D3D11StandIn::Call c = {};
			c.name = name;
			c.box = box ? *box : D3D11_BOX{};
			c.subresource = sub;
			c.object = object;
			calls.push_back(c);
			return calls.back();
		}

		void UpdateSubresource(ID3D11Resource* dst, UINT sub, const D3D11_BOX* box, const void* data, UINT pitch, UINT) override
		{
			Record("UpdateSubresource", box, sub, dst);
			if (IsBuffer(dst))
			{
				Buffer* buf = static_cast<Buffer*>(dst);
				// For a buffer the box's left and right are byte offsets and the pitch is unused.
				// A box from 16 to 48 copies 32 bytes to offset 16; a range that runs past the
				// buffer is ignored.
				const UINT left = box ? box->left : 0;
				const UINT right = box ? box->right : buf->desc.ByteWidth;
				if (sub == 0 && left <= right && right <= buf->bytes.size())
					std::memcpy(buf->bytes.data() + left, data, right - left);
				return;
			}
			Texture* t = static_cast<Texture*>(dst);
			if (sub >= t->levels.size())
				return;
			Texture::Level& l = t->levels[sub];
			const FormatInfo* fi = Info(t->desc.Format);
			// Coordinates are in texels, while storage is in texels or 4x4 blocks. Dividing by
			// this unit converts one to the other for both kinds of format.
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
				// Byte offset of the row in the level. For BC1 at 16 texels wide the pitch is 32,
				// so a box starting at (8, 4) begins at 1 * 32 + 2 * 8 = 48.
				const size_t at = static_cast<size_t>(b.top / unit + y) * l.pitch + (b.left / unit) * fi->bytes;
				// Stops before writing past the end of the level. Rows copied before that point
				// stay written.
				if (at + rowBytes > l.bytes.size())
					return;
				std::memcpy(l.bytes.data() + at, src + static_cast<size_t>(y) * pitch, rowBytes);
			}
		}
		void CopyResource(ID3D11Resource* dst, ID3D11Resource* src) override
		{
			Record("CopyResource", nullptr, 0, dst);
			// Buffer copies appear in the log but move no bytes.
			if (IsBuffer(dst) || IsBuffer(src))
				return;
			Texture* d = static_cast<Texture*>(dst);
			Texture* s = static_cast<Texture*>(src);
			// Copies the levels both textures have, skipping any pair whose byte sizes differ.
			for (size_t i = 0; i < std::min(d->levels.size(), s->levels.size()); i++)
				if (d->levels[i].bytes.size() == s->levels[i].bytes.size())
					d->levels[i].bytes = s->levels[i].bytes;
		}
		void CopySubresourceRegion(ID3D11Resource* dst, UINT dsub, UINT x, UINT y, UINT, ID3D11Resource* src, UINT ssub,
			const D3D11_BOX* box) override
		{
			D3D11StandIn::Call& c = Record("CopySubresourceRegion", box, ssub, dst);
			// The destination corner goes in the arguments, since the logged box and subresource
			// describe the source and the logged object is the destination.
			c.args[0] = x;
			c.args[1] = y;
			if (IsBuffer(dst) || IsBuffer(src))
				return;
			Texture* d = static_cast<Texture*>(dst);
			Texture* s = static_cast<Texture*>(src);
			if (dsub >= d->levels.size() || ssub >= s->levels.size())
				return;
			Texture::Level& dl = d->levels[dsub];
			const Texture::Level& sl = s->levels[ssub];
			const FormatInfo* fi = Info(s->desc.Format);
			// The source format sets the unit and byte size for both sides, so the two formats
			// need the same layout for the result to mean anything.
			const UINT unit = fi->block ? 4 : 1;
			const D3D11_BOX b = box ? *box : D3D11_BOX{0, 0, 0, sl.width, sl.height, 1};
			// Refuses an empty box or one that starts outside the source. It also keeps the
			// unsigned subtractions below from wrapping.
			if (b.left >= std::min(b.right, sl.width) || b.top >= std::min(b.bottom, sl.height))
				return;
			// The box is clipped to the source: on a level 64 wide, a box from 60 to 80 copies 4
			// texels.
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
		HRESULT Map(ID3D11Resource* r, UINT sub, D3D11_MAP type, UINT, D3D11_MAPPED_SUBRESOURCE* m) override
		{
			D3D11StandIn::Call& c = Record("Map", nullptr, sub, r);
			c.args[0] = type;
			if (IsBuffer(r))
			{
				// Dynamic buffers take discard and no-overwrite writes only.
				Buffer* b = static_cast<Buffer*>(r);
				// A second Map before Unmap is refused, and so is any usage other than dynamic.
				if (sub != 0 || b->mapped || b->desc.Usage != D3D11_USAGE_DYNAMIC ||
					(type != D3D11_MAP_WRITE_DISCARD && type != D3D11_MAP_WRITE_NO_OVERWRITE))
					return E_INVALIDARG;
				b->mapped = true;
				// Discard hands back the same storage with its old contents; nothing is cleared or
				// reallocated.
				m->pData = b->bytes.data();
				m->RowPitch = m->DepthPitch = b->desc.ByteWidth;
				return S_OK;
			}
			Texture* t = static_cast<Texture*>(r);
			// Textures can be mapped only with staging usage. The map type is logged but not
			// checked.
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
			Record("Unmap", nullptr, sub, r);
			if (IsBuffer(r))
				static_cast<Buffer*>(r)->mapped = false;
			else
				static_cast<Texture*>(r)->mapped = false;
		}
		// Logged only; the smaller levels keep the bytes they had.
		void GenerateMips(ID3D11ShaderResourceView* v) override { Record("GenerateMips", nullptr, 0, v); }
		void ClearRenderTargetView(ID3D11RenderTargetView* view, const float c[4]) override
		{
			Record("ClearRenderTargetView", nullptr, 0, view);
			Texture* t = static_cast<RTV*>(view)->Tex();
			std::vector<uint8_t>& b = t->levels[0].bytes;
			// Pixels change for the two formats handled below. Clearing a target of another format
			// is logged and leaves its bytes as they were.
			if (t->desc.Format == DXGI_FORMAT_R32_FLOAT)
			{
				for (size_t i = 0; i + 4 <= b.size(); i += 4)
					std::memcpy(&b[i], &c[0], 4);
				return;
			}
			if (t->desc.Format != DXGI_FORMAT_R8G8B8A8_UNORM)
				return;
			uint8_t px[4];
			for (int i = 0; i < 4; i++)
				px[i] = static_cast<uint8_t>(std::clamp(c[i], 0.0f, 1.0f) * 255.0f + 0.5f);
			for (size_t i = 0; i + 4 <= b.size(); i += 4)
				std::memcpy(&b[i], px, 4);
		}
		void ClearDepthStencilView(ID3D11DepthStencilView* view, UINT flags, float depth, uint8_t stencil) override
		{
			D3D11StandIn::Call& c = Record("ClearDepthStencilView", nullptr, 0, view);
			c.args[0] = flags;
			c.args[1] = stencil;
			Texture* t = static_cast<DSV*>(view)->Tex();
			std::vector<uint8_t>& b = t->levels[0].bytes;
			// Treats level 0 as 8-byte texels, with the depth float in bytes 0 to 3 and stencil in
			// byte 4. Each part is written only if its flag is set, so clearing one keeps the
			// other.
			for (size_t i = 0; i + 8 <= b.size(); i += 8)
			{
				if (flags & D3D11_CLEAR_DEPTH)
					std::memcpy(&b[i], &depth, 4);
				if (flags & D3D11_CLEAR_STENCIL)
					b[i + 4] = stencil;
			}
		}
		void DiscardView(ID3D11View* v) override { Record("DiscardView", nullptr, 0, v); }

		// Bindings are recorded and kept as the state later draws report.
		void IASetInputLayout(ID3D11InputLayout* l) override
		{
			Record("IASetInputLayout", nullptr, 0, l);
			bound.layout = l;
			state.layout = l;
		}
		void IASetVertexBuffers(UINT slot, UINT count, ID3D11Buffer* const* b, const UINT* strides, const UINT* offsets) override
		{
			Record("IASetVertexBuffers", nullptr, slot, count ? b[0] : nullptr);
			Put(bound.vertex_buffers, slot, count, b);
			for (UINT i = 0; i < count && slot + i < bound.strides.size(); i++)
			{
				bound.strides[slot + i] = strides ? strides[i] : 0;
				bound.offsets[slot + i] = offsets ? offsets[i] : 0;
			}
			// The draw summary carries slot 0 alone; the remaining slots are visible through
			// IAGetVertexBuffers.
			if (slot == 0 && count)
			{
				state.vertex_buffer = b[0];
				state.vertex_stride = strides[0];
			}
		}
		void IASetIndexBuffer(ID3D11Buffer* b, DXGI_FORMAT format, UINT offset) override
		{
			Record("IASetIndexBuffer", nullptr, 0, b);
			bound.index_buffer = b;
			bound.index_format = format;
			bound.index_offset = offset;
			state.index_buffer = b;
		}
		void IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY t) override
		{
			Record("IASetPrimitiveTopology", nullptr, 0).args[0] = t;
			bound.topology = t;
			state.topology = t;
		}
		void VSSetShader(ID3D11VertexShader* sh, void* const*, UINT) override
		{
			Record("VSSetShader", nullptr, 0, sh);
			bound.vs = sh;
			state.vs = sh;
		}
		void VSSetConstantBuffers(UINT slot, UINT count, ID3D11Buffer* const* b) override
		{
			Record("VSSetConstantBuffers", nullptr, slot, count ? b[0] : nullptr);
			Put(bound.vs_constants, slot, count, b);
		}
		void VSSetShaderResources(UINT slot, UINT count, ID3D11ShaderResourceView* const* v) override
		{
			// Logged but not kept, so neither draws nor the Get methods report vertex shader
			// resources.
			Record("VSSetShaderResources", nullptr, slot, count ? v[0] : nullptr);
		}
		void GSSetShader(ID3D11GeometryShader* sh, void* const*, UINT) override
		{
			Record("GSSetShader", nullptr, 0, sh);
			bound.gs = sh;
			state.gs = sh;
		}
		void PSSetShader(ID3D11PixelShader* sh, void* const*, UINT) override
		{
			Record("PSSetShader", nullptr, 0, sh);
			bound.ps = sh;
			state.ps = sh;
		}
		void PSSetConstantBuffers(UINT slot, UINT count, ID3D11Buffer* const* b) override
		{
			Record("PSSetConstantBuffers", nullptr, slot, count ? b[0] : nullptr);
			Put(bound.ps_constants, slot, count, b);
		}
		void PSSetShaderResources(UINT slot, UINT count, ID3D11ShaderResourceView* const* v) override
		{
			Record("PSSetShaderResources", nullptr, slot, count && v ? v[0] : nullptr).args[0] = count;
			Put(bound.ps_resources, slot, count, v);
			// The draw summary has room for the first five slots. Binding 4 views from slot 3 sets
			// slots 3 to 6 in bound but just 3 and 4 here.
			for (UINT i = 0; i < count && slot + i < 5; i++)
				state.srv[slot + i] = v ? v[i] : nullptr;
		}
		void PSSetSamplers(UINT slot, UINT count, ID3D11SamplerState* const* smp) override
		{
			Record("PSSetSamplers", nullptr, slot, count && smp ? smp[0] : nullptr);
			Put(bound.ps_samplers, slot, count, smp);
			// The summary names samplers 0 and 1 separately, so the run is scanned for those two
			// slots wherever it starts.
			for (UINT i = 0; i < count; i++)
			{
				if (slot + i == 0)
					state.sampler = smp ? smp[i] : nullptr;
				if (slot + i == 1)
					state.sampler1 = smp ? smp[i] : nullptr;
			}
		}
		void RSSetState(ID3D11RasterizerState* r) override
		{
			Record("RSSetState", nullptr, 0, r);
			bound.rasterizer = r;
			state.rasterizer = r;
		}
		void RSSetViewports(UINT count, const D3D11_VIEWPORT* v) override
		{
			D3D11StandIn::Call& c = Record("RSSetViewports", nullptr, 0);
			// A null list gives an empty range, which unbinds all viewports.
			bound.viewports.assign(v, v + (v ? count : 0));
			state.viewport = bound.viewports.empty() ? D3D11_VIEWPORT{} : bound.viewports[0];
			// The first viewport's size is logged as a box from the origin, with fractions cut
			// off: 640.5 is logged as 640.
			if (count)
				c.box = {0, 0, 0, static_cast<UINT>(v[0].Width), static_cast<UINT>(v[0].Height), 1};
		}
		void RSSetScissorRects(UINT count, const D3D11_RECT* r) override
		{
			D3D11StandIn::Call& c = Record("RSSetScissorRects", nullptr, 0);
			bound.scissors.assign(r, r + (r ? count : 0));
			state.scissor_count = static_cast<UINT>(bound.scissors.size());
			if (count)
				c.box = {static_cast<UINT>(r[0].left), static_cast<UINT>(r[0].top), 0, static_cast<UINT>(r[0].right),
					static_cast<UINT>(r[0].bottom), 1};
		}
		// Shared by both output-setting methods, neither of which reaches bound or state for
		// targets by another route.
		void SetOutputs(UINT count, ID3D11RenderTargetView* const* rtvs, ID3D11DepthStencilView* dsv)
		{
			// A count above the eight slots leaves the bound targets and depth view untouched.
			if (count <= bound.rtvs.size())
			{
				// Cleared first so that slots beyond the new count do not keep earlier targets.
				bound.rtvs = {};
				Put(bound.rtvs, 0, count, rtvs);
				bound.dsv = dsv;
			}
			state.rtv[0] = count > 0 ? rtvs[0] : nullptr;
			state.rtv[1] = count > 1 ? rtvs[1] : nullptr;
			state.dsv = dsv;
			// Setting outputs drops the recorded UAVs, so the combined method must store its own
			// after this call.
			state.uav[0] = state.uav[1] = nullptr;
		}
		void OMSetRenderTargets(UINT count, ID3D11RenderTargetView* const* rtvs, ID3D11DepthStencilView* dsv) override
		{
			Record("OMSetRenderTargets", nullptr, 0, dsv).args[0] = count;
			SetOutputs(count, rtvs, dsv);
		}
		void OMSetRenderTargetsAndUnorderedAccessViews(UINT count, ID3D11RenderTargetView* const* rtvs, ID3D11DepthStencilView* dsv,
			UINT uav_start, UINT uav_count, ID3D11UnorderedAccessView* const* uavs, const UINT*) override
		{
			D3D11StandIn::Call& c = Record("OMSetRenderTargetsAndUnorderedAccessViews", nullptr, 0, dsv);
			c.args[0] = count;
			c.args[1] = uav_start;
			c.args[2] = uav_count;
			SetOutputs(count, rtvs, dsv);
			// The first two UAVs are kept from index 0 whatever the start slot is; the start slot
			// itself is in the logged arguments.
			for (UINT i = 0; i < uav_count && i < 2; i++)
				state.uav[i] = uavs[i];
		}
		void OMSetDepthStencilState(ID3D11DepthStencilState* st, UINT ref) override
		{
			Record("OMSetDepthStencilState", nullptr, 0, st).args[0] = ref;
			state.depth_stencil = st;
			state.stencil_ref = ref;
			bound.depth_stencil = st;
			bound.stencil_ref = ref;
		}
		void OMSetBlendState(ID3D11BlendState* st, const float* factor, UINT mask) override
		{
			Record("OMSetBlendState", nullptr, 0, st);
			state.blend = st;
			bound.blend = st;
			// A null factor means 1 in each channel, as in Direct3D.
			for (int i = 0; i < 4; i++)
				bound.blend_factor[i] = factor ? factor[i] : 1.0f;
			bound.sample_mask = mask;
		}
		void IAGetInputLayout(ID3D11InputLayout** l) override { *l = Referenced(bound.layout); }
		void IAGetVertexBuffers(UINT slot, UINT count, ID3D11Buffer** b, UINT* strides, UINT* offsets) override
		{
			// Each output is optional here, so a caller can ask for strides or offsets without
			// taking references on the buffers.
			if (b)
				Get(bound.vertex_buffers, slot, count, b);
			for (UINT i = 0; i < count; i++)
			{
				const bool in = slot + i < bound.strides.size();
				if (strides)
					strides[i] = in ? bound.strides[slot + i] : 0;
				if (offsets)
					offsets[i] = in ? bound.offsets[slot + i] : 0;
			}
		}
		void IAGetIndexBuffer(ID3D11Buffer** b, DXGI_FORMAT* format, UINT* offset) override
		{
			if (b)
				*b = Referenced(bound.index_buffer);
			if (format)
				*format = bound.index_format;
			if (offset)
				*offset = bound.index_offset;
		}
		void IAGetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY* t) override { *t = bound.topology; }
		void VSGetShader(ID3D11VertexShader** sh, void**, UINT* count) override
		{
			*sh = Referenced(bound.vs);
			// Class instances are not tracked, so the count reported is zero.
			if (count)
				*count = 0;
		}
		void VSGetConstantBuffers(UINT slot, UINT count, ID3D11Buffer** b) override { Get(bound.vs_constants, slot, count, b); }
		void GSGetShader(ID3D11GeometryShader** sh, void**, UINT* count) override
		{
			*sh = Referenced(bound.gs);
			if (count)
				*count = 0;
		}
		void PSGetShader(ID3D11PixelShader** sh, void**, UINT* count) override
		{
			*sh = Referenced(bound.ps);
			if (count)
				*count = 0;
		}
		void PSGetConstantBuffers(UINT slot, UINT count, ID3D11Buffer** b) override { Get(bound.ps_constants, slot, count, b); }
		void PSGetShaderResources(UINT slot, UINT count, ID3D11ShaderResourceView** v) override
		{
			Get(bound.ps_resources, slot, count, v);
		}
		void PSGetSamplers(UINT slot, UINT count, ID3D11SamplerState** smp) override { Get(bound.ps_samplers, slot, count, smp); }
		void RSGetState(ID3D11RasterizerState** r) override { *r = Referenced(bound.rasterizer); }
		void RSGetViewports(UINT* count, D3D11_VIEWPORT* v) override { GetList(bound.viewports, count, v); }
		void RSGetScissorRects(UINT* count, D3D11_RECT* r) override { GetList(bound.scissors, count, r); }
		void OMGetRenderTargets(UINT count, ID3D11RenderTargetView** rtvs, ID3D11DepthStencilView** dsv) override
		{
			if (rtvs)
				Get(bound.rtvs, 0, count, rtvs);
			if (dsv)
				*dsv = Referenced(bound.dsv);
		}
		void OMGetBlendState(ID3D11BlendState** st, float factor[4], UINT* mask) override
		{
			if (st)
				*st = Referenced(bound.blend);
			if (factor)
				std::copy(bound.blend_factor, bound.blend_factor + 4, factor);
			if (mask)
				*mask = bound.sample_mask;
		}
		void OMGetDepthStencilState(ID3D11DepthStencilState** st, UINT* ref) override
		{
			if (st)
				*st = Referenced(bound.depth_stencil);
			if (ref)
				*ref = bound.stencil_ref;
		}

		void Draw(UINT count, UINT start) override
		{
			D3D11StandIn::Call& c = Record("Draw", nullptr, 0);
			c.args[0] = count;
			c.args[1] = start;
			// Copies the summary, so later binding changes do not alter what this draw reports.
			// The object pointers in it hold no references and must not be used after their
			// objects are released.
			c.pipeline = state;
		}
		void DrawIndexed(UINT count, UINT start, int32_t base) override
		{
			D3D11StandIn::Call& c = Record("DrawIndexed", nullptr, 0);
			c.args[0] = count;
			c.args[1] = start;
			c.args[2] = static_cast<UINT>(base);
			c.pipeline = state;
		}
		// Queries answer at once: a clock of 1 GHz that moves 1 ms per
		// timestamp, never disjoint, and four invocations of each stage.
		void Begin(ID3D11Query* q) override
		{
			Record("Begin", nullptr, 0, q);
			static_cast<Query*>(q)->begun = true;
		}
		void End(ID3D11Query* q) override
		{
			Record("End", nullptr, 0, q);
			Query* query = static_cast<Query*>(q);
			query->ended = true;
			// Time moves on each End whatever the query's type. Two timestamps ended back to back
			// differ by 1000000 ticks, or 1 ms at 1 GHz; one other query ended between them makes
			// it 2 ms.
			clock += 1000000;
			query->stamp = clock;
		}
		HRESULT GetData(ID3D11Query* q, void* data, UINT size, UINT) override
		{
			Record("GetData", nullptr, 0, q);
			Query* query = static_cast<Query*>(q);
			// Until End has been called the answer is S_FALSE, the not-ready result that polling
			// callers expect, and the data is left alone.
			if (!query->ended)
				return S_FALSE;
			switch (query->type)
			{
				case D3D11_QUERY_TIMESTAMP:
					// Sizes must match exactly in each case, so no answer is written into a buffer
					// of another size.
					if (size != 8)
						return E_INVALIDARG;
					std::memcpy(data, &query->stamp, 8);
					return S_OK;
				case D3D11_QUERY_TIMESTAMP_DISJOINT:
				{
					if (size != sizeof(D3D11_QUERY_DATA_TIMESTAMP_DISJOINT))
						return E_INVALIDARG;
					*static_cast<D3D11_QUERY_DATA_TIMESTAMP_DISJOINT*>(data) = {1000000000ull, 0};
					return S_OK;
				}
				case D3D11_QUERY_PIPELINE_STATISTICS:
				{
					if (size != sizeof(D3D11_QUERY_DATA_PIPELINE_STATISTICS))
						return E_INVALIDARG;
					D3D11_QUERY_DATA_PIPELINE_STATISTICS st = {};
					st.VSInvocations = st.PSInvocations = 4;
					*static_cast<D3D11_QUERY_DATA_PIPELINE_STATISTICS*>(data) = st;
					return S_OK;
				}
			}
			// Other query types can be created and ended but have no data to return.
			return E_INVALIDARG;
		}
	};
} // namespace

// Makes a pair directly at the default level, ignoring both SetFeatureLevel and an armed
// FailNextDevice. The caller owns both objects.
HRESULT D3D11StandIn::CreateDevice(ID3D11Device** device, ID3D11DeviceContext** context)
{
	*device = new Device();
	*context = new Context();
	return S_OK;
}

void D3D11StandIn::SetFeatureLevel(D3D_FEATURE_LEVEL level)
{
	s_level = level;
}

void D3D11StandIn::FailNextDevice(HRESULT hr)
{
	s_failDevice = hr;
}

// Finds the resource behind a view pointer taken from the call log. The pointer must be to a view
// that is still alive, since a void pointer carries no type to check.
ID3D11Resource* D3D11StandIn::ViewResource(const void* view)
{
	if (!view)
		return nullptr;
	ID3D11Resource* r = nullptr;
	const_cast<ID3D11View*>(static_cast<const ID3D11View*>(view))->GetResource(&r);
	// Gives back the reference GetResource added. The result is therefore borrowed, and stays
	// valid because the view holds its own reference.
	r->Release();
	return r;
}

HRESULT D3D11CreateDevice(void* adapter, D3D_DRIVER_TYPE driver_type, void* software, UINT flags, const D3D_FEATURE_LEVEL* levels,
	UINT level_count, UINT sdk_version, ID3D11Device** device, D3D_FEATURE_LEVEL* reached, ID3D11DeviceContext** context)
{
	(void)adapter, (void)flags;
	*device = nullptr;
	*context = nullptr;
	// Taking the value and resetting it in one step makes the failure hit a single call. It is
	// used up even if that call would have been refused for its arguments.
	const HRESULT fail = s_failDevice.exchange(S_OK);
	if (FAILED(fail))
		return fail;
	// An explicit adapter must come with the unknown driver type, and no adapter with a known one;
	// either mismatch is refused, as Direct3D does.
	if (software || sdk_version != D3D11_SDK_VERSION || (driver_type == D3D_DRIVER_TYPE_UNKNOWN) != (adapter != nullptr))
		return E_INVALIDARG;
	// The first level asked for that the stand-in reaches.
	for (UINT i = 0; i < level_count; i++)
	{
		// The caller's order decides. With the limit at 11_0, a list of 11_1, 11_0, 10_0 skips the
		// first and grants 11_0. An empty list, or one wholly above the limit, ends in
		// E_INVALIDARG.
		if (levels[i] > s_level.load())
			continue;
		Device* d = new Device();
		d->level = levels[i];
		*device = d;
		*context = new Context();
		if (reached)
			*reached = levels[i];
		return S_OK;
	}
	return E_INVALIDARG;
}

// Bytes per texel, or per 4x4 block for block formats; 0 marks an unsupported format.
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

// Gives direct access to the stored bytes without mapping or logging. The resource owns the
// memory. A buffer reports its whole size as the pitch, and an out-of-range subresource returns
// null.
uint8_t* D3D11StandIn::Bytes(ID3D11Resource* resource, UINT subresource, UINT* row_pitch)
{
	if (IsBuffer(resource))
	{
		Buffer* b = static_cast<Buffer*>(resource);
		*row_pitch = b->desc.ByteWidth;
		return subresource == 0 ? b->bytes.data() : nullptr;
	}
	Texture* t = static_cast<Texture*>(resource);
	if (subresource >= t->levels.size())
		return nullptr;
	*row_pitch = t->levels[subresource].pitch;
	return t->levels[subresource].bytes.data();
}

// Hands over the calls logged since the last time and starts a new log. The returned array belongs
// to the context and lasts until the next TakeCalls or the context's end. With nothing logged the
// count is 0 and the pointer must not be read.
const D3D11StandIn::Call* D3D11StandIn::TakeCalls(ID3D11DeviceContext* context, UINT* count)
{
	Context* c = static_cast<Context*>(context);
	c->taken = std::move(c->calls);
	c->calls.clear();
	*count = static_cast<UINT>(c->taken.size());
	return c->taken.data();
}

// Replaces any earlier setting rather than adding to it, and an n of 0 disarms it.
void D3D11StandIn::FailNextCreations(ID3D11Device* device, UINT n, UINT after)
{
	static_cast<Device*>(device)->failNext = n;
	static_cast<Device*>(device)->failSkip = after;
}
