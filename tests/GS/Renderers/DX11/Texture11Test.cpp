// Direct3D 11 textures over the stand-in: views, uploads, readbacks.

#include "tests/GS/Renderers/Common/RendererTestSupport.h"

#include "GS/Renderers/DX11/GSTexture11.h"

#include <cstring>

using namespace fakegs;
using Format = GSTexture::Format;
using Type = GSTexture::Type;

namespace
{
	class Texture11 : public DeviceTest
	{
	protected:
		ComPtr<ID3D11Device> device;
		ComPtr<ID3D11DeviceContext> context;

		void SetUp() override
		{
			DeviceTest::SetUp();
			// A fatal failure in SetUp makes gtest skip the test body, so the tests can use device
			// and context without checking them.
			ASSERT_EQ(D3D11StandIn::CreateDevice(device.put(), context.put()), S_OK);
		}

		std::unique_ptr<GSTexture11> Make(Type type, int w, int h, int levels, Format format)
		{
			// Fields not set below stay zero, which means default usage, no CPU access and no bind
			// flags, whatever the type.
			D3D11_TEXTURE2D_DESC desc = {};
			desc.Width = static_cast<UINT>(w);
			desc.Height = static_cast<UINT>(h);
			desc.MipLevels = static_cast<UINT>(levels);
			desc.ArraySize = 1;
			desc.Format = GSTexture11::GetDXGIFormat(format);
			desc.SampleDesc = {1, 0};
			ComPtr<ID3D11Texture2D> tex;
			// ASSERT_EQ cannot be used here, because it returns without a value and this method
			// has to return a pointer.
			EXPECT_EQ(device->CreateTexture2D(&desc, nullptr, tex.put()), S_OK);
			return std::make_unique<GSTexture11>(device, context, std::move(tex), desc, type, format);
		}

		std::vector<D3D11StandIn::Call> Calls()
		{
			UINT n = 0;
			const D3D11StandIn::Call* c = D3D11StandIn::TakeCalls(context.get(), &n);
			return std::vector<D3D11StandIn::Call>(c, c + n);
		}
	};

	TEST_F(Texture11, FormatTable)
	{
		// Depth maps to a typeless format so that depth and shader views can each give it their
		// own reading. The cast value 40 checks that a number without a format ends at UNKNOWN, as
		// Invalid does.
		const struct
		{
			Format f;
			DXGI_FORMAT d;
		} cases[] = {{Format::Color, DXGI_FORMAT_R8G8B8A8_UNORM}, {Format::RGB10A2, DXGI_FORMAT_R10G10B10A2_UNORM},
			{Format::RGBA16F, DXGI_FORMAT_R16G16B16A16_FLOAT}, {Format::RGBA16, DXGI_FORMAT_R16G16B16A16_UNORM},
			{Format::DepthStencil, DXGI_FORMAT_R32G8X24_TYPELESS}, {Format::Float32, DXGI_FORMAT_R32_FLOAT},
			{Format::UNorm8, DXGI_FORMAT_A8_UNORM}, {Format::UInt16, DXGI_FORMAT_R16_UINT}, {Format::UInt32, DXGI_FORMAT_R32_UINT},
			{Format::PrimID, DXGI_FORMAT_R32_FLOAT}, {Format::BC1, DXGI_FORMAT_BC1_UNORM}, {Format::BC2, DXGI_FORMAT_BC2_UNORM},
			{Format::BC3, DXGI_FORMAT_BC3_UNORM}, {Format::BC7, DXGI_FORMAT_BC7_UNORM}, {Format::Invalid, DXGI_FORMAT_UNKNOWN},
			{static_cast<Format>(40), DXGI_FORMAT_UNKNOWN}};
		for (const auto& c : cases)
			EXPECT_EQ(GSTexture11::GetDXGIFormat(c.f), c.d) << static_cast<int>(c.f);
	}

	TEST_F(Texture11, ViewsAreMadeOnceWithTheDepthFormats)
	{
		auto depth = Make(Type::DepthStencil, 8, 8, 1, Format::DepthStencil);
		D3D11_SHADER_RESOURCE_VIEW_DESC srv;
		depth->GetShaderResourceView()->GetDesc(&srv);
		EXPECT_EQ(srv.Format, DXGI_FORMAT_R32_FLOAT_X8X24_TYPELESS);
		EXPECT_EQ(srv.Texture2D.MipLevels, 1u);
		D3D11_DEPTH_STENCIL_VIEW_DESC dsv;
		depth->GetDepthStencilView()->GetDesc(&dsv);
		EXPECT_EQ(dsv.Format, DXGI_FORMAT_D32_FLOAT_S8X24_UINT);
		depth->GetReadOnlyDepthStencilView()->GetDesc(&dsv);
		// Equality, not a bit test: stencil must stay writable through this view.
		EXPECT_EQ(dsv.Flags, static_cast<UINT>(D3D11_DSV_READ_ONLY_DEPTH));
		// The same pointer twice shows that the view is kept and not created again.
		EXPECT_EQ(depth->GetShaderResourceView(), depth->GetShaderResourceView());

		auto colour = Make(Type::RenderTarget, 8, 8, 1, Format::Color);
		EXPECT_EQ(colour->GetReadOnlyDepthStencilView(), nullptr);
		EXPECT_NE(colour->GetRenderTargetView(), nullptr);
		EXPECT_EQ(colour->GetNativeHandle(), colour->GetShaderResourceView());

		// A failed view is tried again on the next request.
		auto other = Make(Type::Texture, 8, 8, 1, Format::Color);
		D3D11StandIn::FailNextCreations(device.get(), 1);
		EXPECT_EQ(other->GetUnorderedAccessView(), nullptr);
		EXPECT_NE(other->GetUnorderedAccessView(), nullptr);
	}

	TEST_F(Texture11, BlockUploadIsWidenedWithoutReadingPastTheCaller)
	{
		// BC1 stores 4x4 texels in 8 bytes, so 16 texels make 4 blocks and the row pitch checked
		// below is 4 * 8 = 32.
		auto bc = Make(Type::Texture, 16, 16, 1, Format::BC1);
		// Exactly what the rectangle (1, 1)-(5, 6) needs: one block per row,
		// two block rows. The widened box (0, 0)-(8, 8) covers two blocks.
		std::vector<u8> data(8 * 2);
		for (size_t i = 0; i < data.size(); i++)
			data[i] = static_cast<u8>(i + 1);
		// The left and top edges round down from 1 to 0, and the right and bottom edges round up
		// from 5 and 6 to 8.
		ASSERT_TRUE(bc->Update(GSRect{1, 1, 5, 6}, data.data(), 8, 0));
		const auto calls = Calls();
		ASSERT_EQ(calls.size(), 1u);
		EXPECT_STREQ(calls[0].name, "UpdateSubresource");
		const D3D11_BOX b = calls[0].box;
		EXPECT_EQ(std::vector<UINT>({b.left, b.top, b.right, b.bottom}), std::vector<UINT>({0, 0, 8, 8}));
		UINT pitch = 0;
		const u8* bytes = D3D11StandIn::Bytes(bc->GetD3DTexture(), 0, &pitch);
		EXPECT_EQ(pitch, 32u);
		EXPECT_EQ(std::memcmp(bytes, data.data(), 8), 0);
		EXPECT_EQ(std::memcmp(bytes + pitch, data.data() + 8, 8), 0);
		EXPECT_EQ(bytes[8], 0) << "the second block of the box is padding, not caller memory";
	}

	TEST_F(Texture11, UploadLevelsAndPendingClears)
	{
		// Three levels measure 4x4, 2x2 and 1x1, so level 1 takes the whole 2x2 rectangle and
		// level 3 is the first one out of range.
		auto t = Make(Type::RenderTarget, 4, 4, 3, Format::Color);
		// Starting from false shows which upload raises the flag: level 1 leaves it alone, level 0
		// sets it.
		t->SetNeedsMipmap(false);
		std::vector<u32> px(4 * 4, 0x11223344);
		EXPECT_TRUE(t->Update(GSRect{0, 0, 2, 2}, px.data(), 16, 1));
		EXPECT_FALSE(t->GetNeedsMipmap());
		EXPECT_FALSE(t->Update(GSRect{0, 0, 1, 1}, px.data(), 16, 3));
		t->SetClearColor(0xFF0000FFu);
		// Drops the record of the level 1 upload, so the two calls counted below are the clear and
		// the level 0 upload.
		Calls();
		EXPECT_TRUE(t->Update(GSRect{0, 0, 2, 2}, px.data(), 16, 0));
		EXPECT_TRUE(t->GetNeedsMipmap());
		const auto calls = Calls();
		ASSERT_EQ(calls.size(), 2u);
		EXPECT_STREQ(calls[0].name, "ClearRenderTargetView") << "the clear lands before the upload";
		UINT pitch;
		const u32* bytes = reinterpret_cast<const u32*>(D3D11StandIn::Bytes(t->GetD3DTexture(), 0, &pitch));
		EXPECT_EQ(bytes[0], 0x11223344u);
		// Pixel 3 of the first row lies outside the 2x2 upload and still holds the clear colour.
		EXPECT_EQ(bytes[3], 0xFF0000FFu);
		EXPECT_EQ(t->GetState(), GSTexture::State::Valid);
	}

	TEST_F(Texture11, DepthReadbackCopiesTheRegion)
	{
		auto depth = Make(Type::DepthStencil, 16, 16, 1, Format::DepthStencil);
		UINT pitch;
		u8* src = D3D11StandIn::Bytes(depth->GetD3DTexture(), 0, &pitch);
		// Since 3 is odd, the byte values repeat only after 256 steps, so a copy from a slightly
		// wrong offset would not match.
		for (UINT i = 0; i < pitch * 16; i++)
			src[i] = static_cast<u8>(i * 3 + 1);
		auto dl = GSDownloadTexture11::Create(device, context, 16, 16, Format::DepthStencil);
		ASSERT_NE(dl, nullptr);
		Calls();
		dl->CopyFromTexture(GSRect{0, 0, 4, 2}, depth.get(), GSRect{2, 3, 6, 5}, 0);
		const auto calls = Calls();
		ASSERT_EQ(calls.size(), 1u);
		EXPECT_STREQ(calls[0].name, "CopySubresourceRegion");
		ASSERT_TRUE(dl->Map(GSRect{0, 0, 4, 2}));
		const u8* p = dl->GetMapPointer();
		EXPECT_EQ(dl->GetMapPitch(), 16u * 8);
		// The source region starts at row 3, column 2, and a texel takes 8 bytes. Its first row is
		// therefore 32 bytes long and starts 16 bytes into row 3.
		EXPECT_EQ(std::memcmp(p, src + 3 * pitch + 2 * 8, 4 * 8), 0);
		EXPECT_EQ(p[4 * 8], 0) << "outside the region nothing was copied";
		// Mapping again while mapped succeeds and keeps the pointer; Flush then ends the mapping.
		EXPECT_TRUE(dl->Map(GSRect{0, 0, 4, 2}));
		EXPECT_EQ(dl->GetMapPointer(), p);
		dl->Flush();
		EXPECT_FALSE(dl->IsMapped());
	}

	TEST_F(Texture11, FailedStagingCreationIsLogged)
	{
		D3D11StandIn::FailNextCreations(device.get(), 1);
		EXPECT_EQ(GSDownloadTexture11::Create(device, context, 8, 8, Format::Color), nullptr);
		EXPECT_TRUE(Logged("GSDownloadTexture11: CreateTexture2D() failed: 8007000E"));
	}
} // namespace
