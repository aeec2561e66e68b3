/*
 * Declares the part of Direct3D 11 that a renderer needs: result codes, description structures and
 * abstract interfaces, plus hooks for tests. D3D11CreateDevice yields a device and a context; the
 * device turns filled-in descriptions into reference-counted resources, views and states, and the
 * context binds those and draws with them. Bindings stay in place between draws, so a draw depends
 * on the calls before it. Functions that can fail report through HRESULT, where a negative value
 * means failure. The D3D11StandIn namespace lets a test force failures, read resource bytes and
 * take the list of recorded calls with the bindings each draw saw.
 */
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
// Counts as success in SUCCEEDED. Direct3D 11 returns it from GetData while a result is not ready,
// so a poll must compare with S_OK.
constexpr HRESULT S_FALSE = 1;
// The codes have the top bit set and do not fit a positive int32_t; the cast makes them negative,
// which FAILED relies on. E_FAIL, 0x80004005, becomes -2147467259.
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT DXGI_ERROR_NOT_FOUND = static_cast<HRESULT>(0x887A0002u);
constexpr HRESULT DXGI_ERROR_DEVICE_REMOVED = static_cast<HRESULT>(0x887A0005u);
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

enum DXGI_FORMAT : uint32_t
{
	// Also what a zeroed description holds, so a texture description must set its format
	// explicitly.
	DXGI_FORMAT_UNKNOWN = 0,
	DXGI_FORMAT_R32G32B32A32_FLOAT = 2,
	DXGI_FORMAT_R16G16B16A16_FLOAT = 10,
	DXGI_FORMAT_R32G32_FLOAT = 16,
	DXGI_FORMAT_R16G16B16A16_UNORM = 11,
	// One 64-bit depth and stencil layout under three names: the texture is created typeless, the
	// depth view uses D32_FLOAT_S8X24_UINT, and a shader reads depth through
	// R32_FLOAT_X8X24_TYPELESS.
	DXGI_FORMAT_R32G8X24_TYPELESS = 19,
	DXGI_FORMAT_D32_FLOAT_S8X24_UINT = 20,
	DXGI_FORMAT_R32_FLOAT_X8X24_TYPELESS = 21,
	DXGI_FORMAT_R10G10B10A2_UNORM = 24,
	DXGI_FORMAT_R8G8B8A8_UNORM = 28,
	DXGI_FORMAT_R8G8B8A8_UINT = 30,
	DXGI_FORMAT_R16G16_UINT = 36,
	DXGI_FORMAT_R8G8_UNORM = 49,
	DXGI_FORMAT_R32_FLOAT = 41,
	DXGI_FORMAT_R32_UINT = 42,
	DXGI_FORMAT_R16_UINT = 57,
	DXGI_FORMAT_R8_UNORM = 61,
	DXGI_FORMAT_A8_UNORM = 65,
	DXGI_FORMAT_B8G8R8A8_UNORM = 87,
	// The BC formats store 4x4 texel blocks, 8 bytes each for BC1 and 16 for the other three. A
	// 256-texel BC1 row of blocks is 64 * 8 = 512 bytes, and sizes round up to whole blocks.
	DXGI_FORMAT_BC1_UNORM = 71,
	DXGI_FORMAT_BC2_UNORM = 74,
	DXGI_FORMAT_BC3_UNORM = 77,
	DXGI_FORMAT_BC7_UNORM = 98,
};

// Decides how contents may change: DEFAULT through UpdateSubresource or copies, IMMUTABLE only
// through the initial data, DYNAMIC by mapping for write. STAGING can be mapped and copied but not
// bound to the pipeline.
enum D3D11_USAGE : uint32_t
{
	D3D11_USAGE_DEFAULT = 0,
	D3D11_USAGE_IMMUTABLE = 1,
	D3D11_USAGE_DYNAMIC = 2,
	D3D11_USAGE_STAGING = 3,
};

// Bits to combine in BindFlags. A texture that is drawn to and then sampled needs 0x8 | 0x20 =
// 0x28.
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
	// Direct3D 11 accepts this only on a texture bindable both as shader resource and as render
	// target, since GenerateMips reads one level and draws the next.
	D3D11_RESOURCE_MISC_GENERATE_MIPS = 0x1,
};

// These are modes, not flags to combine. WRITE_DISCARD gives fresh memory with undefined contents,
// so everything needed must be rewritten; WRITE_NO_OVERWRITE keeps the contents, and the caller
// promises not to touch data the GPU may still be reading.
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
	D3D11_SRV_DIMENSION_BUFFER = 1,
	D3D11_SRV_DIMENSION_TEXTURE2D = 4,
};
// Numbered separately from the shader resource dimensions: a 2D texture is 3 here and 4 there, so
// the two enums must not be mixed.
enum D3D11_DSV_DIMENSION : uint32_t
{
	D3D11_DSV_DIMENSION_TEXTURE2D = 3,
};
// A read-only depth view lets the same texture be bound as a shader resource while it is used for
// depth testing.
enum D3D11_DSV_FLAG : uint32_t
{
	D3D11_DSV_READ_ONLY_DEPTH = 0x1,
	D3D11_DSV_READ_ONLY_STENCIL = 0x2,
};

struct DXGI_SAMPLE_DESC
{
	// A texture without multisampling has Count 1 and Quality 0. Zero is not a valid count, so
	// zeroing the description is not enough.
	UINT Count;
	UINT Quality;
};

struct D3D11_TEXTURE2D_DESC
{
	UINT Width;
	UINT Height;
	// Direct3D 11 takes 0 as the full chain down to 1x1: 256x64 gives 9 levels.
	UINT MipLevels;
	UINT ArraySize;
	DXGI_FORMAT Format;
	DXGI_SAMPLE_DESC SampleDesc;
	D3D11_USAGE Usage;
	UINT BindFlags;
	UINT CPUAccessFlags;
	UINT MiscFlags;
};

// The right, bottom and back edges are exclusive: left 4 and right 12 cover 8 texels. A 2D region
// needs front 0 and back 1, because equal edges make the box empty. The near corner comes first in
// the member order, which matters for brace initialisation.
struct D3D11_BOX
{
	UINT left, top, front, right, bottom, back;
};

struct D3D11_MAPPED_SUBRESOURCE
{
	void* pData;
	// Bytes from one row to the next, which may exceed the width times the texel size. Step by
	// this value when copying rows. For block formats a row is a row of blocks.
	UINT RowPitch;
	UINT DepthPitch;
};

// ViewDimension tells which of the two nested structures applies. They are separate members here,
// not a union, so filling one leaves the other untouched.
struct D3D11_SHADER_RESOURCE_VIEW_DESC
{
	DXGI_FORMAT Format;
	D3D11_SRV_DIMENSION ViewDimension;
	struct
	{
		UINT MostDetailedMip;
		UINT MipLevels;
	} Texture2D;
	struct
	{
		// Counted in elements, not bytes: 16 with a four-byte format starts at byte 64.
		UINT FirstElement;
		UINT NumElements;
	} Buffer;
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

// Only declared, so code with just this header can pass a pointer but not build one. Null asks
// Direct3D 11 for a default view of the resource.
struct D3D11_RENDER_TARGET_VIEW_DESC;
struct D3D11_UNORDERED_ACCESS_VIEW_DESC;

// GetType reports this value. IUnknown here has no QueryInterface, so it is how code holding an
// ID3D11Resource learns whether to cast to a buffer or a texture.
enum D3D11_RESOURCE_DIMENSION : uint32_t
{
	D3D11_RESOURCE_DIMENSION_UNKNOWN = 0,
	D3D11_RESOURCE_DIMENSION_BUFFER = 1,
	D3D11_RESOURCE_DIMENSION_TEXTURE2D = 3,
};

enum D3D11_RESOURCE_MISC_BUFFER : uint32_t
{
	D3D11_RESOURCE_MISC_BUFFER_STRUCTURED = 0x40,
};

// These bits do not overlap D3D11_BIND_FLAG, so both sets fit in one BindFlags. Direct3D 11 does
// not let the constant buffer bit be combined with others.
enum D3D11_BIND_BUFFER : uint32_t
{
	D3D11_BIND_VERTEX_BUFFER = 0x1,
	D3D11_BIND_INDEX_BUFFER = 0x2,
	D3D11_BIND_CONSTANT_BUFFER = 0x4,
};

struct D3D11_BUFFER_DESC
{
	// In bytes. Direct3D 11 wants a multiple of 16 for constant buffers, so 20 bytes of data need
	// a 32-byte buffer.
	UINT ByteWidth;
	D3D11_USAGE Usage;
	UINT BindFlags;
	UINT CPUAccessFlags;
	UINT MiscFlags;
	UINT StructureByteStride;
};

// The two pitches matter only for texture data; a buffer reads ByteWidth bytes from pSysMem.
struct D3D11_SUBRESOURCE_DATA
{
	const void* pSysMem;
	UINT SysMemPitch;
	UINT SysMemSlicePitch;
};

struct IUnknown
{
	virtual ULONG AddRef() = 0;
	virtual ULONG Release() = 0;

protected:
	// Protected, so a caller cannot delete an object through an interface pointer and must give up
	// its reference with Release.
	virtual ~IUnknown() = default;
};

struct ID3D11Resource : IUnknown
{
	virtual void GetType(D3D11_RESOURCE_DIMENSION* dimension) = 0;
};

struct ID3D11Buffer : ID3D11Resource
{
	virtual void GetDesc(D3D11_BUFFER_DESC* desc) = 0;
};

struct ID3D11Texture2D : ID3D11Resource
{
	virtual void GetDesc(D3D11_TEXTURE2D_DESC* desc) = 0;
};

struct ID3D11View : IUnknown
{
	// In Direct3D 11 the returned resource carries a new reference, which the caller must release.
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

// The shader and layout interfaces add no methods. Being distinct types, they let the compiler
// refuse a pixel shader where a vertex shader is expected.
struct ID3D11VertexShader : IUnknown
{
};
struct ID3D11PixelShader : IUnknown
{
};
// The device interface below has no method to create one; the type serves the context's
// GSSetShader and GSGetShader, for example to unbind the stage with null.
struct ID3D11GeometryShader : IUnknown
{
};
struct ID3D11InputLayout : IUnknown
{
};

// Built from bits: 0x1 is linear between mips, 0x4 linear magnification, 0x10 linear minification.
// So 0x11 is linear minification and mips with point magnification, and 0x15 is linear throughout.
enum D3D11_FILTER : uint32_t
{
	D3D11_FILTER_MIN_MAG_MIP_POINT = 0,
	D3D11_FILTER_MIN_MAG_POINT_MIP_LINEAR = 0x1,
	D3D11_FILTER_MIN_POINT_MAG_LINEAR_MIP_POINT = 0x4,
	D3D11_FILTER_MIN_POINT_MAG_MIP_LINEAR = 0x5,
	D3D11_FILTER_MIN_LINEAR_MAG_MIP_POINT = 0x10,
	D3D11_FILTER_MIN_LINEAR_MAG_POINT_MIP_LINEAR = 0x11,
	D3D11_FILTER_MIN_MAG_LINEAR_MIP_POINT = 0x14,
	D3D11_FILTER_MIN_MAG_MIP_LINEAR = 0x15,
};
enum D3D11_TEXTURE_ADDRESS_MODE : uint32_t
{
	D3D11_TEXTURE_ADDRESS_WRAP = 1,
	D3D11_TEXTURE_ADDRESS_CLAMP = 3,
};
// One less than the value is a mask of less (1), equal (2) and greater (4): LESS_EQUAL is 4, and 4
// - 1 = 3 = less | equal. Zero is not a valid function.
enum D3D11_COMPARISON_FUNC : uint32_t
{
	D3D11_COMPARISON_NEVER = 1,
	D3D11_COMPARISON_LESS = 2,
	D3D11_COMPARISON_EQUAL = 3,
	D3D11_COMPARISON_LESS_EQUAL = 4,
	D3D11_COMPARISON_GREATER = 5,
	D3D11_COMPARISON_NOT_EQUAL = 6,
	D3D11_COMPARISON_GREATER_EQUAL = 7,
	D3D11_COMPARISON_ALWAYS = 8,
};
struct D3D11_SAMPLER_DESC
{
	D3D11_FILTER Filter;
	D3D11_TEXTURE_ADDRESS_MODE AddressU, AddressV, AddressW;
	float MipLODBias;
	UINT MaxAnisotropy;
	D3D11_COMPARISON_FUNC ComparisonFunc;
	float BorderColor[4];
	// The level of detail is clamped to this range after the bias. Leaving MaxLOD at 0 restricts
	// sampling to the most detailed level of the view.
	float MinLOD, MaxLOD;
};

// Numbering starts at 1, so a zeroed operation is not KEEP. REPLACE writes the reference value
// given to OMSetDepthStencilState.
enum D3D11_STENCIL_OP : uint32_t
{
	D3D11_STENCIL_OP_KEEP = 1,
	D3D11_STENCIL_OP_ZERO = 2,
	D3D11_STENCIL_OP_REPLACE = 3,
};
enum D3D11_DEPTH_WRITE_MASK : uint32_t
{
	D3D11_DEPTH_WRITE_MASK_ZERO = 0,
	D3D11_DEPTH_WRITE_MASK_ALL = 1,
};
struct D3D11_DEPTH_STENCILOP_DESC
{
	// Applied, in order, when the stencil test fails, when stencil passes but depth fails, and
	// when both pass.
	D3D11_STENCIL_OP StencilFailOp, StencilDepthFailOp, StencilPassOp;
	D3D11_COMPARISON_FUNC StencilFunc;
};
struct D3D11_DEPTH_STENCIL_DESC
{
	int DepthEnable;
	D3D11_DEPTH_WRITE_MASK DepthWriteMask;
	D3D11_COMPARISON_FUNC DepthFunc;
	int StencilEnable;
	uint8_t StencilReadMask, StencilWriteMask;
	D3D11_DEPTH_STENCILOP_DESC FrontFace, BackFace;
};

// Factors multiply the source and destination before the blend operation. With SRC_ALPHA and
// INV_SRC_ALPHA, a source alpha of 0.25 gives 0.25 * source + 0.75 * destination. The BLEND_FACTOR
// pair uses the constant passed to OMSetBlendState; the SRC1 group reads the pixel shader's second
// colour output.
enum D3D11_BLEND : uint32_t
{
	D3D11_BLEND_ZERO = 1,
	D3D11_BLEND_ONE = 2,
	D3D11_BLEND_SRC_COLOR = 3,
	D3D11_BLEND_INV_SRC_COLOR = 4,
	D3D11_BLEND_SRC_ALPHA = 5,
	D3D11_BLEND_INV_SRC_ALPHA = 6,
	D3D11_BLEND_DEST_ALPHA = 7,
	D3D11_BLEND_INV_DEST_ALPHA = 8,
	D3D11_BLEND_DEST_COLOR = 9,
	D3D11_BLEND_INV_DEST_COLOR = 10,
	D3D11_BLEND_BLEND_FACTOR = 14,
	D3D11_BLEND_INV_BLEND_FACTOR = 15,
	D3D11_BLEND_SRC1_COLOR = 16,
	D3D11_BLEND_INV_SRC1_COLOR = 17,
	D3D11_BLEND_SRC1_ALPHA = 18,
	D3D11_BLEND_INV_SRC1_ALPHA = 19,
};
enum D3D11_BLEND_OP : uint32_t
{
	D3D11_BLEND_OP_ADD = 1,
	// Source minus destination; REV_SUBTRACT is destination minus source. MIN and MAX ignore the
	// blend factors.
	D3D11_BLEND_OP_SUBTRACT = 2,
	D3D11_BLEND_OP_REV_SUBTRACT = 3,
	D3D11_BLEND_OP_MIN = 4,
	D3D11_BLEND_OP_MAX = 5,
};
// One bit per channel: 7 writes colour and leaves alpha alone, while 0 writes nothing, so a zeroed
// mask turns off colour output.
enum D3D11_COLOR_WRITE_ENABLE : uint8_t
{
	D3D11_COLOR_WRITE_ENABLE_RED = 1,
	D3D11_COLOR_WRITE_ENABLE_GREEN = 2,
	D3D11_COLOR_WRITE_ENABLE_BLUE = 4,
	D3D11_COLOR_WRITE_ENABLE_ALPHA = 8,
	D3D11_COLOR_WRITE_ENABLE_ALL = 15,
};
struct D3D11_RENDER_TARGET_BLEND_DESC
{
	int BlendEnable;
	D3D11_BLEND SrcBlend, DestBlend;
	D3D11_BLEND_OP BlendOp;
	D3D11_BLEND SrcBlendAlpha, DestBlendAlpha;
	D3D11_BLEND_OP BlendOpAlpha;
	uint8_t RenderTargetWriteMask;
};
struct D3D11_BLEND_DESC
{
	int AlphaToCoverageEnable;
	// While this is 0, Direct3D 11 applies RenderTarget[0] to all targets and ignores the other
	// seven entries.
	int IndependentBlendEnable;
	D3D11_RENDER_TARGET_BLEND_DESC RenderTarget[8];
};

enum D3D11_FILL_MODE : uint32_t
{
	D3D11_FILL_SOLID = 3,
};
enum D3D11_CULL_MODE : uint32_t
{
	D3D11_CULL_NONE = 1,
};
// Zero is not a listed fill or cull mode, so both must be set even in an otherwise zeroed
// description. Scissor rectangles have no effect unless ScissorEnable is set.
struct D3D11_RASTERIZER_DESC
{
	D3D11_FILL_MODE FillMode;
	D3D11_CULL_MODE CullMode;
	int FrontCounterClockwise;
	int DepthBias;
	float DepthBiasClamp, SlopeScaledDepthBias;
	int DepthClipEnable, ScissorEnable, MultisampleEnable, AntialiasedLineEnable;
};

struct ID3D11SamplerState : IUnknown
{
	virtual void GetDesc(D3D11_SAMPLER_DESC* desc) = 0;
};
struct ID3D11DepthStencilState : IUnknown
{
	virtual void GetDesc(D3D11_DEPTH_STENCIL_DESC* desc) = 0;
};
struct ID3D11BlendState : IUnknown
{
	virtual void GetDesc(D3D11_BLEND_DESC* desc) = 0;
};
struct ID3D11RasterizerState : IUnknown
{
};

// Timestamps are only meaningful inside a disjoint query, which supplies the tick rate.
enum D3D11_QUERY : uint32_t
{
	D3D11_QUERY_TIMESTAMP = 2,
	D3D11_QUERY_TIMESTAMP_DISJOINT = 3,
	D3D11_QUERY_PIPELINE_STATISTICS = 5,
};
struct D3D11_QUERY_DESC
{
	D3D11_QUERY Query;
	UINT MiscFlags;
};
struct D3D11_QUERY_DATA_TIMESTAMP_DISJOINT
{
	// Ticks per second: a difference of 25,000 ticks at 10,000,000 is 2.5 ms. If Disjoint is
	// nonzero, timestamps taken in that span must be discarded.
	uint64_t Frequency;
	int Disjoint;
};
struct D3D11_QUERY_DATA_PIPELINE_STATISTICS
{
	uint64_t IAVertices, IAPrimitives, VSInvocations, GSInvocations, GSPrimitives, CInvocations, CPrimitives, PSInvocations,
		HSInvocations, DSInvocations, CSInvocations;
};
// Eleven 64-bit counters, 11 * 8 = 88. GetData is given a raw pointer and a byte size, so a change
// of layout must not slip through.
static_assert(sizeof(D3D11_QUERY_DATA_PIPELINE_STATISTICS) == 88);
// Polls without submitting queued work, so a wait that uses it needs a flush from elsewhere to be
// sure of finishing.
constexpr UINT D3D11_ASYNC_GETDATA_DONOTFLUSH = 1;
struct ID3D11Query : IUnknown
{
};

// Decides how vertices form primitives: six vertices make two triangles as a list and four as a
// strip.
enum D3D11_PRIMITIVE_TOPOLOGY : uint32_t
{
	D3D11_PRIMITIVE_TOPOLOGY_UNDEFINED = 0,
	D3D11_PRIMITIVE_TOPOLOGY_POINTLIST = 1,
	D3D11_PRIMITIVE_TOPOLOGY_LINELIST = 2,
	D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST = 4,
	D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP = 5,
};

struct D3D11_VIEWPORT
{
	// MinDepth and MaxDepth are normally 0 and 1; a zeroed pair squeezes all depth to 0.
	float TopLeftX, TopLeftY, Width, Height, MinDepth, MaxDepth;
};
struct D3D11_RECT
{
	// Right and bottom are exclusive, so 10 to 20 covers 10 pixels.
	int32_t left, top, right, bottom;
};

// CheckFormatSupport returns these bits combined, so test each with & and not by equality.
enum D3D11_FORMAT_SUPPORT : uint32_t
{
	D3D11_FORMAT_SUPPORT_TEXTURE2D = 0x20,
	D3D11_FORMAT_SUPPORT_RENDER_TARGET = 0x4000,
	D3D11_FORMAT_SUPPORT_BLENDABLE = 0x8000,
	D3D11_FORMAT_SUPPORT_TYPED_UNORDERED_ACCESS_VIEW = 0x4000000,
};
enum D3D11_FEATURE : uint32_t
{
	D3D11_FEATURE_D3D11_OPTIONS2 = 12,
};
struct D3D11_FEATURE_DATA_D3D11_OPTIONS2
{
	int PSSpecifiedStencilRefSupported, TypedUAVLoadAdditionalFormats, ROVsSupported;
};

// Larger values are higher levels, so >= works for comparison: 0xb100 is 11.1 and 0xb000 is 11.0.
enum D3D_FEATURE_LEVEL : uint32_t
{
	D3D_FEATURE_LEVEL_10_0 = 0xa000,
	D3D_FEATURE_LEVEL_11_0 = 0xb000,
	D3D_FEATURE_LEVEL_11_1 = 0xb100,
};
// Direct3D 11 requires UNKNOWN when an explicit adapter is passed, and HARDWARE goes with a null
// adapter.
enum D3D_DRIVER_TYPE : uint32_t
{
	D3D_DRIVER_TYPE_UNKNOWN = 0,
	D3D_DRIVER_TYPE_HARDWARE = 1,
};
constexpr UINT D3D11_CREATE_DEVICE_DEBUG = 0x2;
constexpr UINT D3D11_SDK_VERSION = 7;

enum D3D11_INPUT_CLASSIFICATION : uint32_t
{
	D3D11_INPUT_PER_VERTEX_DATA = 0,
	D3D11_INPUT_PER_INSTANCE_DATA = 1,
};

// The semantic name and index together match a shader input, so "TEXCOORD" with index 1 feeds
// TEXCOORD1. InstanceDataStepRate must be 0 for per-vertex data; for per-instance data it is the
// number of instances drawn before advancing.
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

// The Create methods hand the new object back through their last parameter, with a reference the
// caller must release.
struct ID3D11Device : IUnknown
{
	virtual HRESULT CreateBuffer(const D3D11_BUFFER_DESC* desc, const D3D11_SUBRESOURCE_DATA* initial, ID3D11Buffer** buffer) = 0;
	virtual HRESULT CreateSamplerState(const D3D11_SAMPLER_DESC* desc, ID3D11SamplerState** state) = 0;
	virtual HRESULT CreateDepthStencilState(const D3D11_DEPTH_STENCIL_DESC* desc, ID3D11DepthStencilState** state) = 0;
	virtual HRESULT CreateBlendState(const D3D11_BLEND_DESC* desc, ID3D11BlendState** state) = 0;
	virtual HRESULT CreateRasterizerState(const D3D11_RASTERIZER_DESC* desc, ID3D11RasterizerState** state) = 0;
	virtual HRESULT CreateQuery(const D3D11_QUERY_DESC* desc, ID3D11Query** query) = 0;
	virtual HRESULT CheckFormatSupport(DXGI_FORMAT format, UINT* support) = 0;
	virtual HRESULT CheckFeatureSupport(D3D11_FEATURE feature, void* data, UINT size) = 0;
	virtual D3D_FEATURE_LEVEL GetFeatureLevel() = 0;
	virtual HRESULT CreateVertexShader(const void* bytecode, size_t length, void* linkage, ID3D11VertexShader** shader) = 0;
	virtual HRESULT CreatePixelShader(const void* bytecode, size_t length, void* linkage, ID3D11PixelShader** shader) = 0;
	// Takes vertex shader bytecode because the elements are checked against that shader's input
	// signature. The layout can then serve other shaders with the same signature.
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
	// The pitches describe the source data, not the destination. A null box means the whole
	// subresource. Subresources are numbered mip + slice * mip levels: mip 2 of slice 1 with 5
	// levels is 2 + 5 = 7.
	virtual void UpdateSubresource(ID3D11Resource* dst, UINT subresource, const D3D11_BOX* box, const void* data, UINT row_pitch,
		UINT depth_pitch) = 0;
	virtual void CopyResource(ID3D11Resource* dst, ID3D11Resource* src) = 0;
	virtual void CopySubresourceRegion(ID3D11Resource* dst, UINT dst_subresource, UINT x, UINT y, UINT z, ID3D11Resource* src,
		UINT src_subresource, const D3D11_BOX* box) = 0;
	// The pointer is valid only until the matching Unmap, and only if the call succeeded.
	virtual HRESULT Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP type, UINT flags, D3D11_MAPPED_SUBRESOURCE* mapped) = 0;
	virtual void Unmap(ID3D11Resource* resource, UINT subresource) = 0;
	virtual void GenerateMips(ID3D11ShaderResourceView* view) = 0;
	virtual void ClearRenderTargetView(ID3D11RenderTargetView* view, const float colour[4]) = 0;
	virtual void ClearDepthStencilView(ID3D11DepthStencilView* view, UINT flags, float depth, uint8_t stencil) = 0;
	virtual void DiscardView(ID3D11View* view) = 0;

	virtual void IASetInputLayout(ID3D11InputLayout* layout) = 0;
	// The three arrays run in parallel, one entry per slot from slot onwards; strides and offsets
	// are in bytes.
	virtual void IASetVertexBuffers(UINT slot, UINT count, ID3D11Buffer* const* buffers, const UINT* strides, const UINT* offsets) = 0;
	virtual void IASetIndexBuffer(ID3D11Buffer* buffer, DXGI_FORMAT format, UINT offset) = 0;
	virtual void IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY topology) = 0;
	virtual void VSSetShader(ID3D11VertexShader* shader, void* const* classes, UINT count) = 0;
	virtual void VSSetConstantBuffers(UINT slot, UINT count, ID3D11Buffer* const* buffers) = 0;
	virtual void VSSetShaderResources(UINT slot, UINT count, ID3D11ShaderResourceView* const* views) = 0;
	virtual void GSSetShader(ID3D11GeometryShader* shader, void* const* classes, UINT count) = 0;
	virtual void PSSetShader(ID3D11PixelShader* shader, void* const* classes, UINT count) = 0;
	virtual void PSSetConstantBuffers(UINT slot, UINT count, ID3D11Buffer* const* buffers) = 0;
	virtual void PSSetShaderResources(UINT slot, UINT count, ID3D11ShaderResourceView* const* views) = 0;
	virtual void PSSetSamplers(UINT slot, UINT count, ID3D11SamplerState* const* samplers) = 0;
	virtual void RSSetState(ID3D11RasterizerState* state) = 0;
	virtual void RSSetViewports(UINT count, const D3D11_VIEWPORT* viewports) = 0;
	virtual void RSSetScissorRects(UINT count, const D3D11_RECT* rects) = 0;
	virtual void OMSetRenderTargets(UINT count, ID3D11RenderTargetView* const* rtvs, ID3D11DepthStencilView* dsv) = 0;
	// Render targets and unordered access views share one range of output slots in Direct3D 11, so
	// uav_start must not be below count: with two targets it starts at 2 or later.
	virtual void OMSetRenderTargetsAndUnorderedAccessViews(UINT count, ID3D11RenderTargetView* const* rtvs, ID3D11DepthStencilView* dsv,
		UINT uav_start, UINT uav_count, ID3D11UnorderedAccessView* const* uavs, const UINT* initial_counts) = 0;
	virtual void OMSetDepthStencilState(ID3D11DepthStencilState* state, UINT stencil_ref) = 0;
	// A null factor means 1 in all four channels. The mask needs its sample bits set; 0 discards
	// all colour writes.
	virtual void OMSetBlendState(ID3D11BlendState* state, const float factor[4], UINT sample_mask) = 0;
	virtual void Draw(UINT count, UINT start) = 0;
	// base_vertex is added to each index read and may be negative: index 3 with base 100 fetches
	// vertex 103.
	virtual void DrawIndexed(UINT count, UINT start_index, int32_t base_vertex) = 0;
	// Brackets the work measured by disjoint and statistics queries. A timestamp query uses End
	// alone.
	virtual void Begin(ID3D11Query* query) = 0;
	virtual void End(ID3D11Query* query) = 0;
	virtual HRESULT GetData(ID3D11Query* query, void* data, UINT size, UINT flags) = 0;

	// What is bound now; every object handed out carries a reference for the caller.
	virtual void IAGetInputLayout(ID3D11InputLayout** layout) = 0;
	// Together with the other getters this allows saving the bindings, drawing something else and
	// setting them back; release the fetched objects afterwards.
	virtual void IAGetVertexBuffers(UINT slot, UINT count, ID3D11Buffer** buffers, UINT* strides, UINT* offsets) = 0;
	virtual void IAGetIndexBuffer(ID3D11Buffer** buffer, DXGI_FORMAT* format, UINT* offset) = 0;
	virtual void IAGetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY* topology) = 0;
	virtual void VSGetShader(ID3D11VertexShader** shader, void** classes, UINT* count) = 0;
	virtual void VSGetConstantBuffers(UINT slot, UINT count, ID3D11Buffer** buffers) = 0;
	virtual void GSGetShader(ID3D11GeometryShader** shader, void** classes, UINT* count) = 0;
	virtual void PSGetShader(ID3D11PixelShader** shader, void** classes, UINT* count) = 0;
	virtual void PSGetConstantBuffers(UINT slot, UINT count, ID3D11Buffer** buffers) = 0;
	virtual void PSGetShaderResources(UINT slot, UINT count, ID3D11ShaderResourceView** views) = 0;
	virtual void PSGetSamplers(UINT slot, UINT count, ID3D11SamplerState** samplers) = 0;
	virtual void RSGetState(ID3D11RasterizerState** state) = 0;
	// With no array, count receives how many are set; else up to count are
	// copied and the rest of the array is zeroed.
	virtual void RSGetViewports(UINT* count, D3D11_VIEWPORT* viewports) = 0;
	virtual void RSGetScissorRects(UINT* count, D3D11_RECT* rects) = 0;
	virtual void OMGetRenderTargets(UINT count, ID3D11RenderTargetView** rtvs, ID3D11DepthStencilView** dsv) = 0;
	virtual void OMGetBlendState(ID3D11BlendState** state, float factor[4], UINT* sample_mask) = 0;
	virtual void OMGetDepthStencilState(ID3D11DepthStencilState** state, UINT* stencil_ref) = 0;
};

// Combine both bits, giving 3, to clear depth and stencil in one ClearDepthStencilView call.
enum D3D11_CLEAR_FLAG : uint32_t
{
	D3D11_CLEAR_DEPTH = 0x1,
	D3D11_CLEAR_STENCIL = 0x2,
};

// What a stand-in device answers beyond the interfaces: the byte layout of
// its resources and the calls it was given, for tests.
namespace D3D11StandIn
{
	// What a draw ran with, as bound when it was recorded.
	struct Pipeline
	{
		// The object members are untyped addresses, fit for comparing with objects the test holds;
		// the structure itself owns no reference to them.
		const void* vs;
		const void* ps;
		const void* rtv[2];
		const void* dsv;
		const void* uav[2];
		const void* srv[5];
		const void* sampler;
		const void* sampler1;
		const void* blend;
		const void* depth_stencil;
		UINT stencil_ref;
		UINT topology;
		const void* index_buffer;
		const void* vertex_buffer;
		UINT vertex_stride;
		const void* layout;
		const void* gs;
		const void* rasterizer;
		D3D11_VIEWPORT viewport;
		UINT scissor_count;
	};

	struct Call
	{
		const char* name;
		D3D11_BOX box;
		UINT subresource;
		// Draw: count, start, base vertex; Clear/Map: flags or map type.
		UINT args[3];
		// The call's target: the view, resource or state it was given.
		const void* object;
		// Stored by value, so binding changes after the call do not alter what was recorded.
		Pipeline pipeline;
	};

	HRESULT CreateDevice(ID3D11Device** device, ID3D11DeviceContext** context);
	// The highest feature level later devices reach (11.1 by default), and
	// the result the next D3D11CreateDevice fails with.
	void SetFeatureLevel(D3D_FEATURE_LEVEL level);
	void FailNextDevice(HRESULT hr);
	// The resource behind a view.
	ID3D11Resource* ViewResource(const void* view);
	// Bytes per texel, or per 4x4 block of the block formats; 0 for unknown formats.
	UINT BytesPerUnit(DXGI_FORMAT format);
	// Tells how to read BytesPerUnit: a 16-texel row has 16 units in a plain format but 4 in a
	// block format.
	bool IsBlockFormat(DXGI_FORMAT format);
	// The bytes of one subresource and their row pitch.
	uint8_t* Bytes(ID3D11Resource* resource, UINT subresource, UINT* row_pitch);
	// The calls recorded by a context, oldest first; clears the record.
	const Call* TakeCalls(ID3D11DeviceContext* context, UINT* count);
	// Makes n resource creations fail with E_OUTOFMEMORY, after the next
	// `after` ones succeed.
	void FailNextCreations(ID3D11Device* device, UINT n, UINT after = 0);
} // namespace D3D11StandIn

// Direct3D 11 tries the levels in array order, so list the highest first; reached receives the one
// chosen.
HRESULT D3D11CreateDevice(void* adapter, D3D_DRIVER_TYPE driver_type, void* software, UINT flags, const D3D_FEATURE_LEVEL* levels,
	UINT level_count, UINT sdk_version, ID3D11Device** device, D3D_FEATURE_LEVEL* reached, ID3D11DeviceContext** context);
