// The device's texture pool, its list, and the small device helpers.

#include "RendererTestSupport.h"

#include "GS/Renderers/Common/EmuHost.h"

#include <imgui.h>

using namespace fakegs;
using Format = GSTexture::Format;
using Type = GSTexture::Type;

namespace
{
	using DevicePool = DeviceTest;

	// A width of 0 is raised to 1 and a height of 20000 is cut to 16384, so the request succeeds
	// with a changed size instead of failing. Callers must read the size back from the texture
	// rather than trust what they asked for.
	TEST_F(DevicePool, SizesAreClampedToTheDevicesLimit)
	{
		GSTexture* a = dev->CreateRenderTarget(0, 20000, Format::Color);
		ASSERT_NE(a, nullptr);
		EXPECT_EQ(a->GetWidth(), 1);
		EXPECT_EQ(a->GetHeight(), 16384);
		dev->Recycle(a);

		// A second device clamps by its own limit, not the current one's.
		FakeDevice small(2048);
		GSTexture* b = small.CreateTexture(4096, 4096, 1, Format::Color);
		EXPECT_EQ(b->GetWidth(), 2048);
		// One texture is pooled in small while dev's pool stays at 0, which shows that the two
		// devices keep separate pools and counts.
		small.Recycle(b);
		EXPECT_EQ(small.GetPoolSize(false), 1);
		EXPECT_EQ(dev->GetPoolSize(false), 0);

		// A texture goes back to its own device's pool, never another's: the
		// deleter recycles only into the device that made it.
		GSTexture* c = small.CreateTexture(8, 8, 1, Format::Color, true);
		EXPECT_EQ(c->GetDevice(), &small);
		dev->Recycle(c); // not this device's: deleted, not pooled
		EXPECT_EQ(dev->GetPoolSize(false), 0);
		// Resetting the pointer runs the deleter. It has to find dev through the texture, because
		// small is alive at the same time, so dev's count goes from 0 to 1.
		std::unique_ptr<GSTexture, GSTextureRecycleDeleter> held(dev->CreateTexture(8, 8, 1, Format::Color));
		held.reset();
		EXPECT_EQ(dev->GetPoolSize(false), 1);
		// The 2048-wide texture is still in small's pool. It is emptied here, while small is
		// alive, since small is destroyed when the test body ends.
		small.PurgePool();
	}

	TEST_F(DevicePool, PoolBytesCountFourBytesPerTexelExceptUNorm8)
	{
		// A 64x64 texture has 4096 texels, so UNorm8 counts 4096 bytes and the other formats 4096
		// * 4 = 16384. RGBA16F is pinned to the same figure as Color.
		const struct
		{
			Format format;
			u64 bytes;
		} cases[] = {{Format::UNorm8, 4096}, {Format::Color, 16384}, {Format::RGBA16F, 16384}, {Format::DepthStencil, 16384}};
		for (const auto& c : cases)
		{
			GSTexture* t = dev->CreateTexture(64, 64, 1, c.format);
			dev->Recycle(t);
			EXPECT_EQ(dev->GetPoolMemoryUsage(), c.bytes) << static_cast<int>(c.format);
			// Purging in each round lets the next case read the bytes of its own texture alone,
			// and shows that a purge takes the usage back to 0.
			dev->PurgePool();
			EXPECT_EQ(dev->GetPoolMemoryUsage(), 0u);
		}
	}

	TEST_F(DevicePool, SameFrameReturnsAreNotReusedUnlessPreferred)
	{
		// The last two arguments of CreateRenderTarget, where given, are the clear flag and the
		// prefer-reuse flag. The test varies both: reuse decides which texture comes back, clear
		// decides the state it comes back in.
		GSTexture* a = dev->CreateRenderTarget(32, 32, Format::Color);
		dev->Recycle(a);
		GSTexture* b = dev->CreateRenderTarget(32, 32, Format::Color, true, false);
		EXPECT_NE(a, b) << "returned this frame: a new texture is made";
		GSTexture* c = dev->CreateRenderTarget(32, 32, Format::Color, true, true);
		EXPECT_EQ(a, c) << "prefer reuse takes it";
		dev->Recycle(b);
		// This ends the frame in which b was returned. Its age becomes one frame, so the next
		// request may take it even without preferring reuse.
		dev->AgePool();
		GSTexture* d = dev->CreateRenderTarget(32, 32, Format::Color, false, false);
		EXPECT_EQ(d, b) << "a frame later it is reused";
		// A reused texture does not keep its earlier state. d was asked for without a clear and is
		// Invalidated, while c was asked for with one and waits for a clear to colour 0.
		EXPECT_EQ(d->GetState(), GSTexture::State::Invalidated);
		EXPECT_EQ(c->GetState(), GSTexture::State::ClearPending);
		EXPECT_EQ(c->GetClearColor(), 0u);
		dev->Recycle(c);
		dev->Recycle(d);
	}

	TEST_F(DevicePool, FullPoolTakesASameFrameMatch)
	{
		std::vector<GSTexture*> ts;
		// Heights run from 8 to 307, so no two targets match and each request makes its own
		// surface. It also means that only ts[0] can satisfy the 8x8 request below.
		for (int i = 0; i < 300; i++)
			ts.push_back(dev->CreateRenderTarget(8, 8 + i, Format::Color, false, true));
		for (GSTexture* t : ts)
			dev->Recycle(t);
		ASSERT_EQ(dev->GetPoolSize(true), 300);
		const int made = dev->surfacesCreated;
		// Nothing has aged and reuse is not preferred, so below 300 entries this request would
		// make a new target. With 300 pooled it takes the same-frame match, and the unchanged
		// surface count shows that nothing was allocated.
		GSTexture* t = dev->CreateRenderTarget(8, 8, Format::Color, false, false);
		EXPECT_EQ(t, ts[0]);
		EXPECT_EQ(dev->surfacesCreated, made);
		dev->Recycle(t);
	}

	TEST_F(DevicePool, RecyclingPast300DropsOnlyOldTargets)
	{
		std::vector<GSTexture*> ts;
		for (int i = 0; i < 301; i++)
			ts.push_back(dev->CreateRenderTarget(8, 8 + i, Format::Color, false, true));
		// Only ts[0] goes in before the aging loop, which makes it the one old entry. The other
		// 300 follow afterwards at age 0.
		dev->Recycle(ts[0]);
		for (int f = 0; f < 19; f++)
			dev->AgePool();
		// ts[0] is 19 frames old: the 301st entry keeps it.
		for (int i = 1; i < 301; i++)
			dev->Recycle(ts[i]);
		EXPECT_EQ(dev->GetPoolSize(true), 301);
		// No pooled target is 4x4, so this request leaves the 301 entries alone. The target stays
		// out of the pool during the next aging step and is then used to push the count past 300
		// again.
		GSTexture* extra = dev->CreateRenderTarget(4, 4, Format::Color, false, true);
		dev->AgePool(); // ts[0] now 20 frames old; the rest are 1 frame old
		EXPECT_EQ(dev->GetPoolSize(true), 300) << "aging drops targets of 20 frames";
		dev->Recycle(extra);
		EXPECT_EQ(dev->GetPoolSize(true), 301) << "the oldest left is one frame old and stays";
	}

	TEST_F(DevicePool, AgingDropsTexturesAfter10AndTargetsAfter20Frames)
	{
		// Both entries start at age 0. After 9 steps the texture is still there and the 10th drops
		// it; the target is still there after 19 and goes on the 20th. An off-by-one in either
		// limit fails one of the paired checks.
		dev->Recycle(dev->CreateTexture(16, 16, 1, Format::Color));
		dev->Recycle(dev->CreateRenderTarget(16, 16, Format::Color));
		for (int f = 0; f < 9; f++)
			dev->AgePool();
		EXPECT_EQ(dev->GetPoolSize(false), 1);
		dev->AgePool();
		EXPECT_EQ(dev->GetPoolSize(false), 0);
		EXPECT_EQ(dev->GetPoolSize(true), 1);
		for (int f = 0; f < 9; f++)
			dev->AgePool();
		EXPECT_EQ(dev->GetPoolSize(true), 1);
		dev->AgePool();
		EXPECT_EQ(dev->GetPoolSize(true), 0);
		EXPECT_EQ(dev->GetPoolMemoryUsage(), 0u);
	}

	TEST_F(DevicePool, AllocationFailurePurgesAndRetriesOnce)
	{
		// This pooled texture gives the purge something to remove, so the later count of 0 proves
		// that the purge ran.
		dev->Recycle(dev->CreateTexture(16, 16, 1, Format::Color));
		// One failure hits the first attempt only, so the retry after the purge succeeds and the
		// caller gets a texture.
		dev->failNextSurfaces = 1;
		GSTexture* t = dev->CreateRenderTarget(32, 32, Format::Color);
		ASSERT_NE(t, nullptr);
		EXPECT_EQ(dev->GetPoolSize(false), 0) << "the pool was purged";
		EXPECT_TRUE(Logged("GS: Memory allocation failure for 32x32 texture. Purging pool and retrying."));
		dev->Recycle(t);
		// Two failures use up both the first attempt and the single retry, so the caller gets null
		// and must handle it. The pooled 32x32 target cannot serve a 64x64 request, so allocation
		// is really tried.
		dev->failNextSurfaces = 2;
		EXPECT_EQ(dev->CreateRenderTarget(64, 64, Format::Color), nullptr);
		EXPECT_TRUE(Logged("GS: Memory allocation failure for 64x64 texture after purging pool."));
	}

	TEST_F(DevicePool, CreationHelpersChooseTypeAndLevels)
	{
		// The larger side sets the count, halving down to 1: 8x2 gives 8, 4, 2, 1, so 4 levels.
		// The result is capped at 7, which is why 256x256 gives 7 and not 9, and 4096x16 gives 7
		// and not 13.
		const struct
		{
			int w, h, levels;
		} mips[] = {{1, 1, 1}, {256, 256, 7}, {64, 1, 7}, {8, 2, 4}, {4096, 16, 7}};
		for (const auto& m : mips)
			EXPECT_EQ(GSDevice::GetMipmapLevelsForSize(m.w, m.h), m.levels) << m.w << "x" << m.h;

		// A level count of -1 asks for the count to be worked out from the size. The side of 100
		// halves through 50, 25, 12, 6, 3 and 1, which makes 7 levels.
		GSTexture* tex = dev->CreateTexture(100, 50, -1, Format::Color);
		EXPECT_EQ(tex->GetMipmapLevels(), 7u);
		EXPECT_EQ(tex->GetType(), Type::Texture);
		GSTexture* rt = dev->CreateRenderTarget(8, 8, Format::Color);
		EXPECT_EQ(rt->GetType(), Type::RenderTarget | Type::Feedback);
		GSTexture* plain = dev->CreateRenderTargetPlain(8, 8, Format::Color);
		EXPECT_EQ(plain->GetType(), Type::RenderTarget);
		GSTexture* ds = dev->CreateDepthStencil(8, 8);
		EXPECT_EQ(ds->GetType(), Type::DepthStencil);
		// The feature is switched on between the two depth requests because the type is fixed at
		// creation: ds was made without Feedback, and dsf now gets it.
		dev->MutableFeatures().depth_feedback = true;
		GSTexture* dsf = dev->CreateDepthStencilAtSize({8, 8});
		EXPECT_EQ(dsf->GetType(), Type::DepthStencil | Type::Feedback);
		// The new texture takes its type from rt, Feedback included, and only its size from the
		// arguments.
		GSTexture* like = dev->CreateLikeAtWidthHeight(rt, 3, 5);
		EXPECT_EQ(like->GetType(), rt->GetType());
		EXPECT_EQ(like->GetWidth(), 3);
		for (GSTexture* t : {tex, rt, plain, ds, dsf, like})
			dev->Recycle(t);
	}

	TEST_F(DevicePool, ClearStateAndBlendHelpers)
	{
		FakeTexture src(Type::RenderTarget, 4, 4, 1, Format::Color);
		FakeTexture dst(Type::RenderTarget, 4, 4, 1, Format::Color);
		dev->ClearRenderTarget(&src, 0x11223344);
		// With false as the last argument the call only compares. With true it also hands src's
		// clear to dst, which is why the same comparison with false succeeds afterwards.
		EXPECT_FALSE(GSDevice::ClearStateMatches(&src, &dst, false));
		EXPECT_TRUE(GSDevice::ClearStateMatches(&src, &dst, true));
		EXPECT_EQ(dst.GetClearColor(), 0x11223344u);
		EXPECT_TRUE(GSDevice::ClearStateMatches(&src, &dst, false));

		// Depth compares as floats: 0.0 and -0.0 are the same clear.
		FakeTexture ds1(Type::DepthStencil, 4, 4, 1, Format::DepthStencil);
		FakeTexture ds2(Type::DepthStencil, 4, 4, 1, Format::DepthStencil);
		dev->ClearDepth(&ds1, 0.0f);
		dev->ClearDepth(&ds2, -0.0f);
		EXPECT_TRUE(GSDevice::ClearStateMatches(&ds1, &ds2, false));

		// The arguments are enable, colour source and destination factors, alpha source and
		// destination factors, then the write mask. Factors 14 and 15 stand for one and zero, so
		// that pair just writes the source and counts as no blend. Mask 1 writes red, so only the
		// colour pair matters; mask 8 writes alpha, so only the alpha pair does.
		EXPECT_FALSE(GSDevice::IsBlendActiveForMask(false, 0, 1, 0, 1, 15));
		EXPECT_FALSE(GSDevice::IsBlendActiveForMask(true, 14, 15, 14, 15, 15));
		EXPECT_TRUE(GSDevice::IsBlendActiveForMask(true, 0, 1, 14, 15, 1));
		EXPECT_FALSE(GSDevice::IsBlendActiveForMask(true, 0, 1, 14, 15, 8));
		EXPECT_TRUE(GSDevice::IsBlendActiveForMask(true, 14, 15, 0, 1, 8));
	}

	TEST(FastListTest, GrowsByDoublingAndStopsAt65535)
	{
		// Answering Ignore lets the failed growth at the limit return false to InsertFront, which
		// ends the loop below.
		SetAssertionPrompt([](const char*) { return AssertionChoice::Ignore; });
		FastList<int> list;
		std::vector<u16> capacities{list.capacity()};
		while (list.InsertFront(static_cast<int>(list.size())))
			if (list.capacity() != capacities.back())
				capacities.push_back(list.capacity());
		// Doubling 32768 would give 65536, which does not fit in a u16, so the last step goes to
		// 65535. The list then holds 65534 elements, one fewer than its capacity.
		const std::vector<u16> expected{4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65535};
		EXPECT_EQ(capacities, expected);
		EXPECT_EQ(list.size(), 65534);
		SetAssertionPrompt(nullptr);

		// Front insertion order, and erasure from the middle keeps the links.
		FastList<int> small;
		for (int i = 0; i < 5; i++)
			small.InsertFront(i);
		// Front insertion leaves 4, 3, 2, 1, 0. Begin is 4 and the node after it is 3, so 3 is the
		// one erased.
		small.Erase(small.Next(small.Begin()));
		std::vector<int> order;
		for (u16 i = small.Begin(); i != small.End(); i = small.Next(i))
			order.push_back(small[i]);
		EXPECT_EQ(order, (std::vector<int>{4, 2, 1, 0}));
		EXPECT_EQ(small[small.Last()], 0);
	}

	TEST(FastListTest, FullListReportsInsteadOfWrapping)
	{
		std::vector<std::string> seen;
		// The lambda captures nothing, so it reaches the local vector through this static pointer.
		static std::vector<std::string>* s_seen;
		s_seen = &seen;
		SetAssertionPrompt([](const char* text) {
			s_seen->emplace_back(text);
			return AssertionChoice::Ignore;
		});
		FastList<int> list;
		while (list.size() < 65534)
			ASSERT_TRUE(list.InsertFront(1));
		EXPECT_FALSE(list.InsertFront(2));
		EXPECT_EQ(list.size(), 65534);
		// The prompt is cleared before seen goes out of scope, because its lambda writes through
		// s_seen.
		SetAssertionPrompt(nullptr);
		ASSERT_EQ(seen.size(), 1u);
		EXPECT_NE(seen[0].find("FastList size maxed out at USHRT_MAX (65535) elements"), std::string::npos);
		EXPECT_NE(seen[0].find("FastList<int>::Grow"), std::string::npos) << seen[0];
	}

	TEST(FastListTest, GrowReportNamesTheElementType)
	{
		struct Elem
		{
			int v;
		};
		// The element name comes from the text after "T =", not from the list's own type: the next
		// call uses the same FastList<GSTexture*> and reports Source. Class and struct names gain
		// their keyword, pointers a space before the star, and int stays bare.
		EXPECT_EQ(FastList<GSTexture*>::GrowFunctionName("bool FastList<T>::Grow() [with T = GSTexture*]"), "FastList<class GSTexture *>::Grow");
		EXPECT_EQ(FastList<GSTexture*>::GrowFunctionName("bool FastList<T>::Grow() [with T = GSTextureCache::Source*]"),
			"FastList<class GSTextureCache::Source *>::Grow");
		EXPECT_EQ(FastList<Elem>::GrowFunctionName("bool FastList<T>::Grow() [with T = GSTextureCache::TargetHeightElem]"),
			"FastList<struct GSTextureCache::TargetHeightElem>::Grow");
		EXPECT_EQ(FastList<int>::GrowFunctionName("bool FastList<T>::Grow() [with T = int]"), "FastList<int>::Grow");
	}

	TEST_F(DevicePool, ReleasingTheDepthCopyReturnsItToThePool)
	{
		FakeTexture depth(Type::DepthStencil, 64, 32, 1, Format::DepthStencil);
		// The copy is drawn into a Float32 render target with the DEPTH_COPY shader, which is why
		// releasing it raises the target pool's count.
		dev->CopyDepthForSampling(&depth, GSRect{0, 0, 32, 16});
		ASSERT_NE(dev->GetDepthCopy(), nullptr);
		EXPECT_EQ(dev->GetDepthCopy()->GetFormat(), Format::Float32);
		EXPECT_EQ(dev->stretchSelectors.back().Shader(), ShaderConvert::DEPTH_COPY);
		dev->ReleaseDepthCopy();
		EXPECT_EQ(dev->GetDepthCopy(), nullptr);
		EXPECT_EQ(dev->GetPoolSize(true), 1);
	}

	TEST(DeviceHelpers, FullscreenModeText)
	{
		// The host answers every setting with its default: no mode.
		u32 w = 1, h = 1;
		float r = 1.0f;
		EXPECT_FALSE(GSDevice::GetFullscreenModeFromConfig(&w, &h, &r));
		EXPECT_EQ(w, 0u);
		EXPECT_EQ(h, 0u);
		EXPECT_EQ(r, 0.0f);

		// Both parts of the size and the rate are required, and spaces around the separators are
		// accepted. 99999999999 is too large for a u32 and must be rejected, not wrapped.
		const struct
		{
			const char* text;
			bool ok;
			u32 w, h;
			float rate;
		} cases[] = {
			{"1920x1080@60", true, 1920, 1080, 60.0f},
			{"1280 x 720 @ 59.94", true, 1280, 720, 59.94f},
			{"1920x", false, 0, 0, 0.0f},
			{"x1080@60", false, 0, 0, 0.0f},
			{"1920x1080", false, 0, 0, 0.0f},
			{"99999999999x1080@60", false, 0, 0, 0.0f},
			{"1920x1080@", false, 0, 0, 0.0f},
		};
		for (const auto& c : cases)
		{
			// The value 7 is in no expected result, so a failed parse that left the outputs
			// untouched would be caught. Failure has to write zeros.
			w = h = 7;
			EXPECT_EQ(GSDevice::ParseFullscreenMode(c.text, &w, &h, &r), c.ok) << c.text;
			EXPECT_EQ(w, c.w) << c.text;
			EXPECT_EQ(h, c.h) << c.text;
			EXPECT_FLOAT_EQ(r, c.rate) << c.text;
		}
	}

	TEST(DeviceHelpers, NameTablesAndExpandIndices)
	{
		EXPECT_STREQ(ShaderConvertName(ShaderConvert::TRANSPARENCY_FILTER), "TRANSPARENCY_FILTER");
		EXPECT_STREQ(ShaderConvertEntryName(ShaderConvert::DEPTH32_TO_16_BITS), ShaderConvertEntryName(ShaderConvert::DEPTH32_TO_32_BITS));
		EXPECT_STREQ(ShaderConvertEntryName(ShaderConvert::YUV), "ps_yuv");
		EXPECT_STREQ(ShaderConvertEntryName(static_cast<ShaderConvert>(200)), "ShaderConvertUnknownShader");
		EXPECT_STREQ(ShaderConvertName(static_cast<ShaderConvert>(200)), "");
		EXPECT_STREQ(DisplayShaderEntryName(DisplayShader::SUPERSAMPLE_AUTO), "ps_automagical_supersampling");
		EXPECT_STREQ(DisplayShaderEntryName(static_cast<DisplayShader>(9)), "DisplayShaderUnknownShader");
		EXPECT_STREQ(GSDevice::GetRenderAPIName(GSRenderAPI::D3D12), "D3D12");
		EXPECT_STREQ(GSDevice::GetRenderAPIName(static_cast<GSRenderAPI>(9)), "Unknown");
		// The write mask sits at bit 8 of the key: 15 << 8 is 0xF00, and COPY adds nothing below
		// it.
		EXPECT_EQ(ShaderConvertSelector(ShaderConvert::COPY, 15).key, 0xF00u);

		// The buffer has room for 16384 quads and is filled with a marker, so a write past the
		// 16383rd quad shows up as a changed value.
		std::vector<u16> idx(16383 * 6 + 6, 0xBEEF);
		GSDevice::GenerateExpandIndexBuffer(idx.data());
		// Quad n uses vertices 4n to 4n + 3 as two triangles. Quad 1 gives 4, 5, 6 and 5, 6, 7,
		// and the last one, quad 16382, ends at 65531.
		EXPECT_EQ(std::vector<u16>(idx.begin() + 6, idx.begin() + 12), (std::vector<u16>{4, 5, 6, 5, 6, 7}));
		EXPECT_EQ(idx[16382 * 6 + 5], 16382 * 4 + 3);
		EXPECT_EQ(idx[16383 * 6], 0xBEEF) << "16383 quads, not 16384";
	}

	TEST_F(DevicePool, PacingSkipsOnlyThrottledFifo)
	{
		WindowInfo wi;
		wi.surface_refresh_rate = 1.0f; // one present per second
		EmuHost::SetRenderWindowInfo(wi);
		ASSERT_TRUE(dev->AcquireWindow(false));

		const struct
		{
			GSVSyncMode mode;
			bool throttle;
			bool secondSkipped;
		} cases[] = {{GSVSyncMode::Mailbox, true, false}, {GSVSyncMode::Disabled, true, false}, {GSVSyncMode::FIFO, false, false},
			{GSVSyncMode::FIFO, true, true}};
		for (const auto& c : cases)
		{
			// Each case gets a fresh device, so its first present has nothing to be paced against.
			// The second call follows well within the one-second interval.
			FakeDevice d;
			ASSERT_TRUE(d.Create(c.mode, c.throttle));
			EXPECT_FALSE(d.ShouldSkipPresentForPacing());
			EXPECT_EQ(d.ShouldSkipPresentForPacing(), c.secondSkipped) << static_cast<int>(c.mode);
		}
		// The window info is held by EmuHost and not by the device, so it is reset to keep the 1
		// Hz rate from later tests.
		EmuHost::SetRenderWindowInfo(WindowInfo{});
	}

	TEST_F(DevicePool, OverlayFontIsUploadedOnce)
	{
		ImGui::CreateContext();
		dev->UpdateImGuiTextures();
		// The count is taken after the first upload, so the second update must leave it unchanged.
		const int made = dev->surfacesCreated;
		ASSERT_NE(ImGui::GetIO().Fonts->TexID, nullptr);
		auto* font = static_cast<FakeTexture*>(ImGui::GetIO().Fonts->TexID);
		unsigned char* px;
		int w, h;
		ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&px, &w, &h);
		EXPECT_EQ(font->GetWidth(), w);
		EXPECT_EQ(std::memcmp(font->bytes.data(), px, static_cast<size_t>(w) * h * 4), 0);
		dev->UpdateImGuiTextures();
		EXPECT_EQ(dev->surfacesCreated, made);
		// This has to come before DestroyContext, since the font atlas is reached through the
		// ImGui context.
		dev->DestroyImGuiTextures();
		EXPECT_EQ(ImGui::GetIO().Fonts->TexID, nullptr);
		EXPECT_EQ(dev->GetPoolSize(false), 1);
		ImGui::DestroyContext();
	}

	// Closing the overlay hands its font back to the device's pool before the atlas goes.
	TEST_F(DevicePool, DestroyingTheOverlayReturnsItsFontToThePool)
	{
		ASSERT_TRUE(EmuHost::InitializeOverlay());
		dev->UpdateImGuiTextures();
		ASSERT_NE(ImGui::GetIO().Fonts->TexID, nullptr);
		EXPECT_EQ(dev->GetPoolSize(false), 0);
		EmuHost::DestroyOverlay();
		EXPECT_EQ(ImGui::GetCurrentContext(), nullptr);
		EXPECT_EQ(dev->GetPoolSize(false), 1);
		// Without a context the device still lets its font go, and nothing is left to release twice.
		EmuHost::DestroyOverlay();
		EXPECT_EQ(dev->GetPoolSize(false), 1);
	}
} // namespace
