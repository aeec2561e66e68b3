// Adapter naming and lookup over the DXGI stand-in.

#include "tests/GS/Renderers/Common/RendererTestSupport.h"

#include "GS/Renderers/DX11/D3D.h"

using namespace fakegs;

namespace
{
	class Adapters : public DeviceTest
	{
	protected:
		void TearDown() override
		{
			DXGIStandIn::SetAdapters({});
			DeviceTest::TearDown();
		}
	};

	TEST_F(Adapters, DuplicateDescriptionsGetNumberedNames)
	{
		// The vendor numbers differ so that equal descriptions can be told apart. Numbering counts
		// earlier equal descriptions, not positions: the third adapter becomes "Card X (2)".
		// 0x1002 and 0x1022 map to the same VendorID.
		DXGIStandIn::SetAdapters({{u"Card X", 0x10DE}, {u"Card Y", 0x1002}, {u"Card X", 0x8086}, {u"Card X", 0x1022}});
		ComPtr<IDXGIFactory5> f = D3D::CreateFactory(false);
		ASSERT_TRUE(f);
		const struct
		{
			const char* name;
			D3D::VendorID vendor;
		} cases[] = {{"Card X", D3D::VendorID::Nvidia}, {"Card Y", D3D::VendorID::AMD}, {"Card X (2)", D3D::VendorID::Intel},
			{"Card X (3)", D3D::VendorID::AMD}};
		for (const auto& c : cases)
		{
			ComPtr<IDXGIAdapter1> a = D3D::GetAdapterByName(f.get(), c.name);
			ASSERT_TRUE(a) << c.name;
			EXPECT_EQ(D3D::GetVendorID(a.get()), c.vendor) << c.name;
		}
		EXPECT_TRUE(Logged("D3D: Found adapter 'Card X (2)'"));
	}

	TEST_F(Adapters, UnknownNamesAndDefaults)
	{
		// The third adapter carries a failing HRESULT for its description query. The first has a
		// vendor number outside the known ones and so reports Unknown.
		DXGIStandIn::SetAdapters({{u"First", 0x1234}, {u"", 0x10DE}, {u"Broken", 0x10DE, static_cast<HRESULT>(0x80004005u)}});
		ComPtr<IDXGIFactory5> f = D3D::CreateFactory(false);
		EXPECT_FALSE(D3D::GetAdapterByName(f.get(), "Nothing"));
		EXPECT_TRUE(Logged("Adapter 'Nothing' not found."));
		// "(Default)" and the empty name yield no adapter even though one has an empty
		// description.
		EXPECT_FALSE(D3D::GetAdapterByName(f.get(), "(Default)"));
		EXPECT_FALSE(D3D::GetAdapterByName(f.get(), ""));
		// A name that is not found falls back to the first adapter.
		ComPtr<IDXGIAdapter1> first = D3D::GetChosenOrFirstAdapter(f.get(), "Nothing");
		ASSERT_TRUE(first);
		EXPECT_EQ(D3D::GetAdapterName(first.get()), "First");
		EXPECT_EQ(D3D::GetVendorID(first.get()), D3D::VendorID::Unknown);
		// An empty description and a failing one are both "(Unknown)"; the
		// second such adapter is "(Unknown) (2)".
		ComPtr<IDXGIAdapter1> unnamed = D3D::GetAdapterByName(f.get(), "(Unknown) (2)");
		ASSERT_TRUE(unnamed);
		EXPECT_TRUE(Logged("IDXGIAdapter1::GetDesc() returned 80004005"));
		EXPECT_EQ(D3D::GetDriverVersionFromLUID(LUID{1, 0}), "unknown");
	}

	TEST_F(Adapters, FactoryFailureIsLogged)
	{
		// The failure is used up by one creation, so the second call below succeeds.
		DXGIStandIn::FailNextFactory();
		EXPECT_FALSE(D3D::CreateFactory(true));
		EXPECT_TRUE(Logged("D3D: Failed to create DXGI factory: 80004005"));
		EXPECT_TRUE(D3D::CreateFactory(false)) << "the stand-in's default software adapter";
	}
} // namespace
