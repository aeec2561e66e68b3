#pragma once
// Our own declarations of the Direct3D 11 interfaces the Direct3D 11 device
// calls, with the names and codes the device expects, implemented over CPU
// memory by the stand-in (D3D11StandIn.cpp).

#include <cstddef>
#include <cstdint>

using HRESULT = int32_t;
using UINT = uint32_t;
using ULONG = uint32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT DXGI_ERROR_NOT_FOUND = static_cast<HRESULT>(0x887A0002u);
constexpr HRESULT DXGI_ERROR_DEVICE_REMOVED = static_cast<HRESULT>(0x887A0005u);
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

enum DXGI_FORMAT : uint32_t
{
	DXGI_FORMAT_UNKNOWN = 0,
	DXGI_FORMAT_R16G16B16A16_FLOAT = 10,
	DXGI_FORMAT_R16G16B16A16_UNORM = 11,
	DXGI_FORMAT_R32G8X24_TYPELESS = 19,
	DXGI_FORMAT_D32_FLOAT_S8X24_UINT = 20,
	DXGI_FORMAT_R32_FLOAT_X8X24_TYPELESS = 21,
	DXGI_FORMAT_R10G10B10A2_UNORM = 24,
	DXGI_FORMAT_R8G8B8A8_UNORM = 28,
	DXGI_FORMAT_R32_FLOAT = 41,
	DXGI_FORMAT_R32_UINT = 42,
	DXGI_FORMAT_R16_UINT = 57,
	DXGI_FORMAT_A8_UNORM = 65,
	DXGI_FORMAT_BC1_UNORM = 71,
	DXGI_FORMAT_BC2_UNORM = 74,
	DXGI_FORMAT_BC3_UNORM = 77,
	DXGI_FORMAT_BC7_UNORM = 98,
};

enum D3D11_USAGE : uint32_t
{
	D3D11_USAGE_DEFAULT = 0,
	D3D11_USAGE_IMMUTABLE = 1,
	D3D11_USAGE_DYNAMIC = 2,
	D3D11_USAGE_STAGING = 3,
};

enum D3D11_BIND_FLAG : uint32_t
{
	D3D11_BIND_SHADER_RESOURCE = 0x8,
	D3D11_BIND_RENDER_TARGET = 0x20,
	D3D11_BIND_DEPTH_STENCIL = 0x40,
	D3D11_BIND_UNORDERED_ACCESS = 0x80,
};

enum D3D11_CPU_ACCESS_FLAG : uint32_t
{
	D3D11_CPU_ACCESS_WRITE = 0x10000,
	D3D11_CPU_ACCESS_READ = 0x20000,
};

enum D3D11_RESOURCE_MISC_FLAG : uint32_t
{
	D3D11_RESOURCE_MISC_GENERATE_MIPS = 0x1,
};

enum D3D11_MAP : uint32_t
{
	D3D11_MAP_READ = 1,
	D3D11_MAP_WRITE = 2,
	D3D11_MAP_READ_WRITE = 3,
	D3D11_MAP_WRITE_DISCARD = 4,
	D3D11_MAP_WRITE_NO_OVERWRITE = 5,
};

enum D3D11_SRV_DIMENSION : uint32_t
{
	D3D11_SRV_DIMENSION_TEXTURE2D = 4,
};
enum D3D11_DSV_DIMENSION : uint32_t
{
	D3D11_DSV_DIMENSION_TEXTURE2D = 3,
};
enum D3D11_DSV_FLAG : uint32_t
{
	D3D11_DSV_READ_ONLY_DEPTH = 0x1,
	D3D11_DSV_READ_ONLY_STENCIL = 0x2,
};

struct DXGI_SAMPLE_DESC
{
	UINT Count;
	UINT Quality;
};

struct D3D11_TEXTURE2D_DESC
{
	UINT Width;
	UINT Height;
	UINT MipLevels;
	UINT ArraySize;
	DXGI_FORMAT Format;
	DXGI_SAMPLE_DESC SampleDesc;
	D3D11_USAGE Usage;
	UINT BindFlags;
	UINT CPUAccessFlags;
	UINT MiscFlags;
};

struct D3D11_BOX
{
	UINT left, top, front, right, bottom, back;
};

struct D3D11_MAPPED_SUBRESOURCE
{
	void* pData;
	UINT RowPitch;
	UINT DepthPitch;
};

struct D3D11_SHADER_RESOURCE_VIEW_DESC
{
	DXGI_FORMAT Format;
	D3D11_SRV_DIMENSION ViewDimension;
	struct
	{
		UINT MostDetailedMip;
		UINT MipLevels;
	} Texture2D;
};

struct D3D11_DEPTH_STENCIL_VIEW_DESC
{
	DXGI_FORMAT Format;
	D3D11_DSV_DIMENSION ViewDimension;
	UINT Flags;
	struct
	{
		UINT MipSlice;
	} Texture2D;
};

struct D3D11_RENDER_TARGET_VIEW_DESC;
struct D3D11_UNORDERED_ACCESS_VIEW_DESC;

struct IUnknown
{
	virtual ULONG AddRef() = 0;
	virtual ULONG Release() = 0;

protected:
	virtual ~IUnknown() = default;
};

struct ID3D11Resource : IUnknown
{
};

struct ID3D11Texture2D : ID3D11Resource
{
	virtual void GetDesc(D3D11_TEXTURE2D_DESC* desc) = 0;
};

struct ID3D11View : IUnknown
{
	virtual void GetResource(ID3D11Resource** resource) = 0;
};

struct ID3D11ShaderResourceView : ID3D11View
{
	virtual void GetDesc(D3D11_SHADER_RESOURCE_VIEW_DESC* desc) = 0;
};
struct ID3D11RenderTargetView : ID3D11View
{
};
struct ID3D11DepthStencilView : ID3D11View
{
	virtual void GetDesc(D3D11_DEPTH_STENCIL_VIEW_DESC* desc) = 0;
};
struct ID3D11UnorderedAccessView : ID3D11View
{
};

struct ID3D11VertexShader : IUnknown
{
};
struct ID3D11PixelShader : IUnknown
{
};
struct ID3D11InputLayout : IUnknown
{
};

enum D3D11_INPUT_CLASSIFICATION : uint32_t
{
	D3D11_INPUT_PER_VERTEX_DATA = 0,
	D3D11_INPUT_PER_INSTANCE_DATA = 1,
};

struct D3D11_INPUT_ELEMENT_DESC
{
	const char* SemanticName;
	UINT SemanticIndex;
	DXGI_FORMAT Format;
	UINT InputSlot;
	UINT AlignedByteOffset;
	D3D11_INPUT_CLASSIFICATION InputSlotClass;
	UINT InstanceDataStepRate;
};

struct ID3D11Device : IUnknown
{
	virtual HRESULT CreateVertexShader(const void* bytecode, size_t length, void* linkage, ID3D11VertexShader** shader) = 0;
	virtual HRESULT CreatePixelShader(const void* bytecode, size_t length, void* linkage, ID3D11PixelShader** shader) = 0;
	virtual HRESULT CreateInputLayout(const D3D11_INPUT_ELEMENT_DESC* elements, UINT count, const void* bytecode, size_t length,
		ID3D11InputLayout** layout) = 0;
	virtual HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const void* initial, ID3D11Texture2D** texture) = 0;
	virtual HRESULT CreateShaderResourceView(ID3D11Resource* resource, const D3D11_SHADER_RESOURCE_VIEW_DESC* desc,
		ID3D11ShaderResourceView** view) = 0;
	virtual HRESULT CreateRenderTargetView(ID3D11Resource* resource, const D3D11_RENDER_TARGET_VIEW_DESC* desc,
		ID3D11RenderTargetView** view) = 0;
	virtual HRESULT CreateDepthStencilView(ID3D11Resource* resource, const D3D11_DEPTH_STENCIL_VIEW_DESC* desc,
		ID3D11DepthStencilView** view) = 0;
	virtual HRESULT CreateUnorderedAccessView(ID3D11Resource* resource, const D3D11_UNORDERED_ACCESS_VIEW_DESC* desc,
		ID3D11UnorderedAccessView** view) = 0;
};

struct ID3D11DeviceContext : IUnknown
{
	virtual void UpdateSubresource(ID3D11Resource* dst, UINT subresource, const D3D11_BOX* box, const void* data, UINT row_pitch,
		UINT depth_pitch) = 0;
	virtual void CopyResource(ID3D11Resource* dst, ID3D11Resource* src) = 0;
	virtual void CopySubresourceRegion(ID3D11Resource* dst, UINT dst_subresource, UINT x, UINT y, UINT z, ID3D11Resource* src,
		UINT src_subresource, const D3D11_BOX* box) = 0;
	virtual HRESULT Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP type, UINT flags, D3D11_MAPPED_SUBRESOURCE* mapped) = 0;
	virtual void Unmap(ID3D11Resource* resource, UINT subresource) = 0;
	virtual void GenerateMips(ID3D11ShaderResourceView* view) = 0;
	virtual void ClearRenderTargetView(ID3D11RenderTargetView* view, const float colour[4]) = 0;
	virtual void ClearDepthStencilView(ID3D11DepthStencilView* view, UINT flags, float depth, uint8_t stencil) = 0;
};

enum D3D11_CLEAR_FLAG : uint32_t
{
	D3D11_CLEAR_DEPTH = 0x1,
	D3D11_CLEAR_STENCIL = 0x2,
};

// What a stand-in device answers beyond the interfaces: the byte layout of
// its resources and the calls it was given, for tests.
namespace D3D11StandIn
{
	struct Call
	{
		const char* name;
		D3D11_BOX box;
		UINT subresource;
	};

	HRESULT CreateDevice(ID3D11Device** device, ID3D11DeviceContext** context);
	// Bytes per texel, or per 4x4 block of the block formats; 0 for unknown formats.
	UINT BytesPerUnit(DXGI_FORMAT format);
	bool IsBlockFormat(DXGI_FORMAT format);
	// The bytes of one subresource and their row pitch.
	uint8_t* Bytes(ID3D11Resource* resource, UINT subresource, UINT* row_pitch);
	// The calls recorded by a context, oldest first; clears the record.
	const Call* TakeCalls(ID3D11DeviceContext* context, UINT* count);
	// Makes the next n resource creations fail with E_OUTOFMEMORY.
	void FailNextCreations(ID3D11Device* device, UINT n);
} // namespace D3D11StandIn
