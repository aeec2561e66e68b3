// The Vulkan device on lavapipe: creation, textures and their readbacks,
// copies, clears and conversion draws, compared with what was written.

#include "VulkanDeviceTestSupport.h"

#include "GS/Util/GSPerfMon.h"

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>
#include <numeric>

using Format = GSTexture::Format;
using Type = GSTexture::Type;

namespace
{
	using VKDevice = vktest::VulkanDeviceTest;

	// The bytes depend only on n and seed, so a picture can be made again for comparison. The
	// multiplier is odd, so different seeds always give different starting states, and a readback
	// left over from another case would not match.
	std::vector<u8> Pattern(size_t n, u32 seed)
	{
		std::vector<u8> v(n);
		u32 x = seed * 2654435761u + 1;
		for (u8& b : v)
		{
			x = x * 1664525u + 1013904223u;
			// The top byte is taken because the low byte of such a generator repeats every 256
			// steps, which would make regular stripes in a picture.
			b = static_cast<u8>(x >> 24);
		}
		return v;
	}

	TEST_F(VKDevice, CreatesHeadlessWithItsFixedObjects)
	{
		EXPECT_EQ(dev->GetRenderAPI(), GSRenderAPI::Vulkan);
		EXPECT_FALSE(dev->HasSurface());
		// The driver text has to contain the device name, at any position.
		EXPECT_NE(dev->GetDriverInfo().find(dev->GetName()), std::string::npos);
		EXPECT_NE(dev->GetNullTexture(), nullptr);
		for (u32 i = 0; i < GSDeviceVK::NUM_CONVERT_PIPELINES; i++)
			EXPECT_NE(dev->GetConvertPipeline(i), VK_NULL_HANDLE) << i;
		// Without a window a frame is submitted but not presented.
		EXPECT_EQ(dev->BeginPresent(true), GSDevice::PresentResult::FrameSkipped);
		// Both values of the flag must give the same answer: with no surface, the result does not
		// depend on what the caller asked for.
		EXPECT_EQ(dev->BeginPresent(false), GSDevice::PresentResult::FrameSkipped);
	}

	// Creation that stops at a missing shader text reports it, and the
	// teardown of what was made leaves nothing behind.
	TEST_F(VKDevice, CreationFailuresTearDownCleanly)
	{
		// The fixture arrives with a device already open, and it has to go before Open can run
		// against another resources folder.
		Close();
		// The process id keeps test processes that run side by side out of each other's folder.
		const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("brontal_vk_partial_" + std::to_string(getpid()));
		struct Stage
		{
			std::vector<const char*> present; // the texts that exist
			const char* error;
		};
		// Each stage has one text more than the last and expects the error to name the first one
		// missing. With tfx and convert present the message must name present.glsl, so the table
		// also fixes the order in which creation reads them: tfx, convert, present.
		const Stage stages[] = {
			{{}, "Failed to read shaders/vulkan/tfx.glsl."},
			{{"shaders/vulkan/tfx.glsl"}, "Failed to read shaders/vulkan/convert.glsl."},
			{{"shaders/vulkan/tfx.glsl", "shaders/vulkan/convert.glsl"}, "Failed to read shaders/vulkan/present.glsl."},
		};
		for (const Stage& st : stages)
		{
			SCOPED_TRACE(st.error);
			// Wiping the folder first leaves exactly the texts in st.present, whatever the stage
			// before copied.
			std::filesystem::remove_all(dir);
			std::filesystem::create_directories(dir / "shaders/vulkan");
			for (const char* f : st.present)
				std::filesystem::copy_file(std::filesystem::path(BRONTAL_SOURCE_DIR) / f, dir / f);
			EmuHost::SetResourcesFolder(dir.string());
			// Taking the errors empties the store, so the search after Open sees only what this
			// stage reported.
			EmuHost::TakeReportedErrors();
			EXPECT_FALSE(Open());
			EXPECT_NE(EmuHost::TakeReportedErrors().find(st.error), std::string::npos);
			// Close also has to cope with a device whose creation stopped halfway, and the next
			// stage opens again straight after it.
			Close();
		}
		std::filesystem::remove_all(dir);
		// The resources folder is shared state outside the device. It goes back before the reopen,
		// which needs the full set of shaders, and the fixture is left with a working device as it
		// was at the start.
		EmuHost::SetResourcesFolder(BRONTAL_SOURCE_DIR);
		ASSERT_TRUE(Open());
	}

	TEST_F(VKDevice, RenderPassesAreCachedByKey)
	{
		// Creation may have cached passes already, so only the growth is checked. Growth of
		// exactly one needs a key creation has not used, here R32_UINT without depth and with a
		// clear on load, and it shows the second call added nothing.
		const size_t before = dev->GetRenderPassCacheSize();
		const VkRenderPass a = dev->GetRenderPass(VK_FORMAT_R32_UINT, VK_FORMAT_UNDEFINED, VK_ATTACHMENT_LOAD_OP_CLEAR);
		const VkRenderPass b = dev->GetRenderPass(VK_FORMAT_R32_UINT, VK_FORMAT_UNDEFINED, VK_ATTACHMENT_LOAD_OP_CLEAR);
		EXPECT_NE(a, VK_NULL_HANDLE);
		EXPECT_EQ(a, b);
		EXPECT_EQ(dev->GetRenderPassCacheSize(), before + 1);
	}

	TEST_F(VKDevice, SamplersAreCachedBySelector)
	{
		// 0x2C and 0x6C differ in the single bit 0x40, so a cache key that dropped that bit would
		// hand back the same sampler and fail here.
		const VkSampler tri = dev->GetSampler(0x2C);
		EXPECT_NE(tri, VK_NULL_HANDLE);
		EXPECT_EQ(dev->GetSampler(0x2C), tri);
		EXPECT_NE(dev->GetSampler(0x6C), tri);
		// n is only for the failure message. The expected size after the clear is fixed at two
		// however many samplers were cached before.
		const size_t n = dev->GetSamplerCacheSize();
		dev->ClearSamplerCache();
		EXPECT_EQ(dev->GetSamplerCacheSize(), 2u) << "point and linear come back, " << n << " before";
	}

	// Every format's upload reads back byte for byte, through the ring and
	// through a staging buffer alike.
	TEST_F(VKDevice, UploadsReadBackByteForByte)
	{
		struct Case
		{
			Format format;
			int w, h;
		};
		// The last entry takes 4096 * 2100 * 4 = 34,406,400 bytes, just above the 33,554,432 that
		// are half the ring; the others are small enough for the ring. The block formats are added
		// only when the device reports support for them.
		std::vector<Case> cases = {{Format::Color, 64, 32}, {Format::RGB10A2, 16, 16}, {Format::RGBA16F, 16, 8}, {Format::RGBA16, 8, 8},
			{Format::Float32, 16, 4}, {Format::UNorm8, 32, 8}, {Format::UInt16, 16, 8}, {Format::UInt32, 8, 8}, {Format::PrimID, 8, 4},
			// Over half the 64 MiB ring: a one-off staging buffer.
			{Format::Color, 4096, 2100}};
		if (dev->Features().dxt_textures)
			cases.insert(cases.end(), {{Format::BC1, 16, 16}, {Format::BC3, 16, 8}});
		if (dev->Features().bptc_textures)
			cases.push_back({Format::BC7, 8, 8});
		u32 seed = 1;
		for (const Case& c : cases)
		{
			SCOPED_TRACE(testing::Message() << "format " << static_cast<int>(c.format) << " " << c.w << "x" << c.h);
			std::unique_ptr<GSTexture> tex(dev->CreateSurface(Type::Texture, c.w, c.h, 1, c.format));
			ASSERT_NE(tex, nullptr);
			const bool bc = GSTexture::IsCompressedFormat(c.format);
			const u32 pitch = tex->CalcUploadPitch(c.w);
			// Compressed formats store rows of 4x4 blocks, so the pixel height is rounded up to
			// blocks: a BC3 texture 8 high has (8 + 3) / 4 = 2 rows. The pitch then covers one row
			// of blocks, and pitch * rows is the whole upload.
			const u32 rows = bc ? (c.h + 3) / 4 : c.h;
			const std::vector<u8> data = Pattern(static_cast<size_t>(pitch) * rows, seed++);
			ASSERT_TRUE(tex->Update(tex->GetRect(), data.data(), static_cast<int>(pitch)));
			// Vector equality compares the sizes too, so Read must return rows at the upload pitch
			// with no padding between them.
			EXPECT_EQ(Read(tex.get(), tex->GetRect()), data);
		}
	}

	TEST_F(VKDevice, MapWritesAndUpdateRejectsMissingLevels)
	{
		std::unique_ptr<GSTexture> tex(dev->CreateSurface(Type::Texture, 16, 16, 1, Format::Color));
		ASSERT_NE(tex, nullptr);
		const u32 v = 0x11223344;
		// The texture was made with one level, so level 1 does not exist and the call must return
		// false.
		EXPECT_FALSE(tex->Update(GSRect{0, 0, 1, 1}, &v, 4, 1));
		GSTexture::GSMap m;
		// The rectangle is 4 wide and 2 high. The mapped pointer starts at its top left corner,
		// not at the texture's, so the loops count from 0 and row y begins at y * m.pitch, which
		// may be wider than 16 bytes.
		const GSRect rc{4, 4, 8, 6};
		ASSERT_TRUE(tex->Map(m, &rc));
		for (int y = 0; y < 2; y++)
			for (int x = 0; x < 4; x++)
				std::memcpy(m.bits + y * m.pitch + x * 4, &v, 4);
		tex->Unmap();
		// Only the first and last mapped pixels, (4, 4) and (7, 5), are checked. The rest of the
		// texture was never written, so its content is not compared.
		const std::vector<u32> px = ReadRGBA(tex.get());
		EXPECT_EQ(px[4 * 16 + 4], v);
		EXPECT_EQ(px[5 * 16 + 7], v);
	}

	// A pending clear becomes real when read, and a partial copy from a
	// cleared source clears only its rectangle of the destination.
	TEST_F(VKDevice, ClearsAndCopiesReadBackBitEqual)
	{
		// Render targets are plain pointers that go back to the device through Recycle, while
		// textures from CreateSurface in these tests are owned by a unique_ptr.
		GSTexture* a = dev->CreateRenderTarget(32, 32, Format::Color);
		GSTexture* b = dev->CreateRenderTarget(32, 32, Format::Color);
		ASSERT_TRUE(a && b);
		dev->ClearRenderTarget(a, 0x80402010);
		EXPECT_EQ(ReadRGBA(a), std::vector<u32>(32 * 32, 0x80402010u));

		dev->ClearRenderTarget(b, 0x000000FF);
		dev->ClearRenderTarget(a, 0xFF00FF00);
		// Nothing has drawn to either target since its clear, so the copy must take a's clear
		// colour and still keep b's everywhere else. The 8x4 rectangle placed at (16, 16) covers x
		// 16 to 23 and y 16 to 19, which is the condition in the loop below.
		dev->CopyRect(a, b, GSRect{0, 0, 8, 4}, 16, 16);
		const std::vector<u32> px = ReadRGBA(b);
		for (int y = 0; y < 32; y++)
			for (int x = 0; x < 32; x++)
				ASSERT_EQ(px[y * 32 + x], (x >= 16 && x < 24 && y >= 16 && y < 20) ? 0xFF00FF00u : 0x000000FFu) << x << "," << y;

		// A real copy, and a copy of a texture onto itself.
		std::unique_ptr<GSTexture> src(dev->CreateSurface(Type::Texture, 32, 32, 1, Format::Color));
		const std::vector<u8> data = Pattern(32 * 32 * 4, 7);
		ASSERT_TRUE(src->Update(src->GetRect(), data.data(), 32 * 4));
		dev->CopyRect(src.get(), a, GSRect{0, 0, 32, 32}, 0, 0);
		// Source and destination are the same texture but the rectangles do not overlap: 0 to 7
		// and 24 to 31 on both axes.
		dev->CopyRect(a, a, GSRect{0, 0, 8, 8}, 24, 24);
		// The expected picture repeats the self copy on the CPU. Row y of the block lands at byte
		// ((24 + y) * 32 + 24) * 4, so the first row starts at 3168.
		std::vector<u8> want = data;
		for (int y = 0; y < 8; y++)
			std::memcpy(&want[((24 + y) * 32 + 24) * 4], &data[(y * 32) * 4], 8 * 4);
		EXPECT_EQ(Read(a, a->GetRect()), want);
		dev->Recycle(a);
		dev->Recycle(b);
	}

	TEST_F(VKDevice, StretchCopyHonoursTheWriteMask)
	{
		std::unique_ptr<GSTexture> src(dev->CreateSurface(Type::Texture, 16, 16, 1, Format::Color));
		const std::vector<u8> data = Pattern(16 * 16 * 4, 3);
		ASSERT_TRUE(src->Update(src->GetRect(), data.data(), 16 * 4));
		GSTexture* rt = dev->CreateRenderTarget(16, 16, Format::Color);
		// Source coordinates run 0..1 and destination coordinates are in pixels. At 16x16 onto
		// 16x16 without filtering each texel meets one pixel, so the result must equal the source
		// byte for byte.
		dev->StretchRect(src.get(), GSVector4{0, 0, 1, 1}, rt, GSVector4{0, 0, 16, 16}, ShaderConvertSelector(ShaderConvert::COPY, 15), false);
		EXPECT_EQ(Read(rt, rt->GetRect()), data);

		// Only red: the rest keeps the clear colour.
		dev->ClearRenderTarget(rt, 0xAABBCC00);
		dev->StretchRect(src.get(), GSVector4{0, 0, 1, 1}, rt, GSVector4{0, 0, 16, 16}, ShaderConvertSelector(ShaderConvert::COPY, 1), false);
		const std::vector<u32> px = ReadRGBA(rt);
		// Red is the lowest byte of a pixel read as u32, and the clear colour has 0 there. A
		// source red of 0x37 must therefore give 0xAABBCC37; any other change means a masked
		// channel was written.
		for (size_t i = 0; i < px.size(); i++)
			ASSERT_EQ(px[i], (0xAABBCC00u & 0xFFFFFF00u) | data[i * 4]) << i;
		dev->Recycle(rt);
	}

	// Runs of equal source make one draw each; n jobs join into 6n - 1 indices.
	TEST_F(VKDevice, MultiStretchDrawsOneRunPerSource)
	{
		std::unique_ptr<GSTexture> a(dev->CreateSurface(Type::Texture, 4, 4, 1, Format::Color));
		std::unique_ptr<GSTexture> b(dev->CreateSurface(Type::Texture, 4, 4, 1, Format::Color));
		const std::vector<u32> red(16, 0xFF0000FFu), blue(16, 0xFFFF0000u);
		ASSERT_TRUE(a->Update(a->GetRect(), red.data(), 16));
		ASSERT_TRUE(b->Update(b->GetRect(), blue.data(), 16));
		GSTexture* rt = dev->CreateRenderTarget(16, 4, Format::Color);
		// The sources run a, a, b, a, which makes three runs. The last job cannot join the first
		// two because a different source lies between them. The four rectangles cover the whole
		// 16x4 target, so it needs no clear.
		const MultiStretchRect jobs[4] = {{{0, 0, 1, 1}, {0, 0, 4, 4}, a.get(), 0, 15}, {{0, 0, 1, 1}, {4, 0, 8, 4}, a.get(), 0, 15},
			{{0, 0, 1, 1}, {8, 0, 12, 4}, b.get(), 0, 15}, {{0, 0, 1, 1}, {12, 0, 16, 4}, a.get(), 0, 15}};
		// The counter is a running total, so the test compares the difference across the call.
		const double draws = g_perfmon.counters[GSPerfMon::DrawCalls];
		dev->DrawMultiStretchRects(jobs, 4, rt, ShaderConvert::COPY);
		EXPECT_EQ(g_perfmon.counters[GSPerfMon::DrawCalls] - draws, 3.0);
		const std::vector<u32> px = ReadRGBA(rt);
		for (int y = 0; y < 4; y++)
			for (int x = 0; x < 16; x++)
				ASSERT_EQ(px[y * 16 + x], (x >= 8 && x < 12) ? 0xFFFF0000u : 0xFF0000FFu) << x << "," << y;
		dev->Recycle(rt);
	}

	// More jobs than one batch can index are drawn in pieces.
	TEST_F(VKDevice, MultiStretchSplitsOversizedBatches)
	{
		std::unique_ptr<GSTexture> a(dev->CreateSurface(Type::Texture, 1, 1, 1, Format::Color));
		const u32 white = 0xFFFFFFFFu;
		ASSERT_TRUE(a->Update(a->GetRect(), &white, 4));
		GSTexture* rt = dev->CreateRenderTarget(200, 100, Format::Color);
		dev->ClearRenderTarget(rt, 0);
		// One job per pixel of the 200x100 target: job 250 draws pixel (50, 1). By the 6n - 1 rule
		// a single batch would need 119,999 indices. The target starts at 0, so a job lost or
		// doubled where the batch is split leaves a pixel that is not white.
		std::vector<MultiStretchRect> jobs(20000);
		for (size_t i = 0; i < jobs.size(); i++)
		{
			const float x = static_cast<float>(i % 200), y = static_cast<float>(i / 200);
			jobs[i] = {{0, 0, 1, 1}, {x, y, x + 1, y + 1}, a.get(), 0, 15};
		}
		dev->DrawMultiStretchRects(jobs.data(), static_cast<u32>(jobs.size()), rt, ShaderConvert::COPY);
		EXPECT_EQ(ReadRGBA(rt), std::vector<u32>(200 * 100, white));
		dev->Recycle(rt);
	}

	// More vertices than the vertex ring holds: the command buffer is submitted
	// in the middle of the run and the render pass restarted, loading what it had.
	TEST_F(VKDevice, AFullVertexRingRestartsTheRenderPass)
	{
		std::unique_ptr<GSTexture> a(dev->CreateSurface(Type::Texture, 1, 1, 1, Format::Color));
		const u32 white = 0xFFFFFFFFu;
		ASSERT_TRUE(a->Update(a->GetRect(), &white, 4));
		// 600 * 500 gives 300,000 one-pixel jobs with the same source, so nothing but the limits
		// on batch and ring size breaks up the run.
		constexpr int w = 600, h = 500;
		GSTexture* rt = dev->CreateRenderTarget(w, h, Format::Color);
		dev->ClearRenderTarget(rt, 0);
		std::vector<MultiStretchRect> jobs(w * h);
		for (size_t i = 0; i < jobs.size(); i++)
		{
			const float x = static_cast<float>(i % w), y = static_cast<float>(i / w);
			jobs[i] = {{0, 0, 1, 1}, {x, y, x + 1, y + 1}, a.get(), 0, 15};
		}
		dev->DrawMultiStretchRects(jobs.data(), static_cast<u32>(jobs.size()), rt, ShaderConvert::COPY);
		// Without this check the pixels alone could come out right with no submission in the
		// middle, and the restart would go untested.
		EXPECT_GE(vktest::ReportCapture::Count("Executing command buffer due to 'Uploading bytes to vertex buffer'"), 1u);
		// Pixels drawn before the submission must still be white. A restart that cleared the
		// target instead of loading it would turn them back to 0.
		EXPECT_EQ(ReadRGBA(rt), std::vector<u32>(w * h, white));
		dev->Recycle(rt);
	}

	// GPU timing and statistics ride on the submissions without a validation message.
	TEST_F(VKDevice, TimingAndStatisticsCollectAcrossSubmissions)
	{
		EXPECT_TRUE(dev->SetGPUTimingEnabled(false));
		// Switching timing off must succeed, but switching it on may be refused. The results of
		// both enabling calls are kept and decide which checks run below.
		const bool timing = dev->SetGPUTimingEnabled(true);
		const bool stats = dev->SetGPUStatisticsEnabled(true);
		std::unique_ptr<GSTexture> src(dev->CreateSurface(Type::Texture, 16, 16, 1, Format::Color));
		const std::vector<u32> px(256, 0xFF112233u);
		ASSERT_TRUE(src->Update(src->GetRect(), px.data(), 64));
		GSTexture* rt = dev->CreateRenderTarget(16, 16, Format::Color);
		// With no window BeginPresent still submits the frame, so five rounds spread the timing
		// and statistics over several submissions.
		for (int frame = 0; frame < 5; frame++)
		{
			dev->StretchRect(src.get(), GSVector4{0, 0, 1, 1}, rt, GSVector4{0, 0, 16, 16}, ShaderConvertSelector(ShaderConvert::COPY, 15), false);
			EXPECT_EQ(dev->BeginPresent(false), GSDevice::PresentResult::FrameSkipped);
		}
		EXPECT_EQ(ReadRGBA(rt)[0], 0xFF112233u);
		if (timing)
		{
			// The first call returns the sum and resets it, so a second call with no work in
			// between must return exactly 0.
			EXPECT_GE(dev->GetAndResetAccumulatedGPUTime(), 0.0f);
			EXPECT_EQ(dev->GetAndResetAccumulatedGPUTime(), 0.0f);
		}
		if (stats)
		{
			u64 vs = 0, fs = 0;
			dev->GetAndResetGPUStatistics(vs, fs);
			EXPECT_GT(vs, 0u);
		}
		dev->SetGPUTimingEnabled(false);
		dev->SetGPUStatisticsEnabled(false);
		dev->Recycle(rt);
	}

	// What every family of utility pipelines draws from one patterned picture: the copy and
	// alpha-correction write masks, the colour to depth conversions (point and bilinear)
	// read back through depth to colour, the interlace filters and the post filters.
	std::vector<std::vector<u8>> DrawEveryFamily(GSDeviceVK* dev, const std::function<std::vector<u8>(GSTexture*)>& read)
	{
		// The results are in a fixed order: 0 to 15 the copy masks, 16 to 31 the correction masks,
		// 32 to 39 the depth conversions, 40 to 44 the interlace filters, 45 FXAA, 46 the shade
		// boost and, where supported, 47 and 48 CAS. Callers compare two runs by index, so a new
		// draw must not depend on anything that differs between runs.
		std::vector<std::vector<u8>> out;
		std::unique_ptr<GSTexture> src(dev->CreateSurface(Type::Texture, 16, 16, 1, Format::Color));
		const std::vector<u8> data = Pattern(16 * 16 * 4, 11);
		// EXPECT is used because a failing ASSERT returns without a value, which does not compile
		// in a function that returns one.
		EXPECT_TRUE(src->Update(src->GetRect(), data.data(), 16 * 4));
		GSTexture* rt = dev->CreateRenderTarget(16, 16, Format::Color);
		GSTexture* depth = dev->CreateDepthStencil(16, 16);
		const GSVector4 all{0, 0, 16, 16}, unit{0, 0, 1, 1};
		for (ShaderConvert sc : {ShaderConvert::COPY, ShaderConvert::RTA_CORRECTION})
		{
			for (u8 mask = 0; mask < 16; mask++)
			{
				// Clearing before each mask makes the channels it leaves out show a known colour
				// instead of the previous mask's result. Mask 0 must leave just the clear.
				dev->ClearRenderTarget(rt, 0x5A3C1E0Fu);
				dev->StretchRect(src.get(), unit, rt, all, ShaderConvertSelector(sc, mask), false);
				out.push_back(read(rt));
			}
		}
		for (ShaderConvert sc : {ShaderConvert::RGBA8_TO_DEPTH32, ShaderConvert::RGBA8_TO_DEPTH24, ShaderConvert::RGBA8_TO_DEPTH16,
				 ShaderConvert::RGB5A1_TO_DEPTH16})
		{
			for (bool biln : {false, true})
			{
				dev->StretchRect(src.get(), unit, depth, all, ShaderConvertSelector(sc, 15, true, biln), biln);
				// The way back to colour is the same for all eight cases, so differences between
				// them come from the conversion into depth.
				dev->StretchRect(depth, unit, rt, all, ShaderConvertSelector(ShaderConvert::DEPTH32_TO_RGBA8, 15), false);
				out.push_back(read(rt));
			}
		}
		for (int shader = 0; shader < 5; shader++)
		{
			// A known colour underneath keeps the bytes comparable even where a filter leaves
			// pixels unwritten.
			dev->ClearRenderTarget(rt, 0xFF0000FFu);
			dev->DoInterlace(src.get(), unit, rt, all, shader, false, GSVector4{1.0f, 1.0f / 16, 16, 0.08f});
			out.push_back(read(rt));
		}
		dev->DoFXAA(src.get(), rt);
		out.push_back(read(rt));
		const float boost[4] = {1.2f, 0.9f, 1.1f, 0.0f};
		dev->DoShadeBoost(src.get(), rt, boost);
		out.push_back(read(rt));
		if (dev->Features().cas_sharpening)
		{
			const std::array<u32, 10> constants = GSDevice::GetCASConstants(GSRect{0, 0, 16, 16}, 16, 16, 50);
			for (bool sharpen_only : {false, true})
			{
				EXPECT_TRUE(dev->DoCAS(src.get(), rt, sharpen_only, constants));
				out.push_back(read(rt));
			}
		}
		dev->Recycle(depth);
		dev->Recycle(rt);
		return out;
	}

	// The utility pipelines made all at once before any draw and made by the draws that first
	// need them are the same pipelines in the same places: every family draws the same bytes.
	TEST_F(VKDevice, UtilityPipelinesMadeAheadDrawAsMadeOnFirstUse)
	{
		std::vector<std::vector<u8>> drawn[2];
		bool cas[2] = {};
		for (int run = 0; run < 2; run++)
		{
			SCOPED_TRACE(run == 0 ? "made ahead" : "made on first use");
			// A fresh device for each run is what makes the comparison mean something: pipelines
			// left from the first run would otherwise serve the second. The count of 0 confirms
			// it.
			Close();
			ASSERT_TRUE(Open()) << EmuHost::TakeReportedErrors();
			ASSERT_EQ(dev->GetUtilityPipelineCount(), 0u);
			if (run == 0)
			{
				// Asking for a slot makes its pipeline, so the first run fills every slot before
				// drawing, while the second run skips this and leaves it to the draws.
				for (u32 slot = 0; slot < GSDeviceVK::NUM_UTILITY_PIPELINES; slot++)
					EXPECT_NE(dev->UtilityPipeline(slot), VK_NULL_HANDLE) << slot;
				EXPECT_EQ(dev->GetUtilityPipelineCount(), GSDeviceVK::NUM_UTILITY_PIPELINES);
			}
			cas[run] = dev->Features().cas_sharpening;
			// DrawEveryFamily is a free function, so the fixture's Read reaches it through this
			// lambda.
			drawn[run] = DrawEveryFamily(dev, [this](GSTexture* t) { return Read(t, t->GetRect()); });
		}
		// Without CAS its two draws would be missing from both runs and the comparison would still
		// pass, so support is required here.
		EXPECT_TRUE(cas[0]);
		EXPECT_EQ(cas[0], cas[1]);
		// The sizes are asserted first because the loop indexes both lists by the length of the
		// first. Entries 1 and 2, compared at the end, are the plain copy with masks 1 and 2.
		ASSERT_EQ(drawn[0].size(), drawn[1].size());
		for (size_t i = 0; i < drawn[0].size(); i++)
			EXPECT_EQ(drawn[0][i], drawn[1][i]) << "draw " << i;
		// The masks really differ, so a pipeline in a neighbour's slot would show.
		EXPECT_NE(drawn[0][1], drawn[0][2]);
	}

	// Creation makes no utility pipeline; a draw makes the one it needs, with its two
	// shader modules, and the next draw reuses it.
	TEST_F(VKDevice, UtilityPipelinesAreMadeByTheirFirstDraw)
	{
		EXPECT_EQ(dev->GetUtilityPipelineCount(), 0u);
		EXPECT_EQ(dev->GetUtilityShaderModulesMade(), 0u);
		std::unique_ptr<GSTexture> src(dev->CreateSurface(Type::Texture, 8, 8, 1, Format::Color));
		const std::vector<u8> data = Pattern(8 * 8 * 4, 5);
		ASSERT_TRUE(src->Update(src->GetRect(), data.data(), 8 * 4));
		GSTexture* rt = dev->CreateRenderTarget(8, 8, Format::Color);
		// The slot is the start of the convert group plus the selector's index inside it. The
		// selector must be the one given to StretchRect below, since the write mask is part of the
		// index.
		const u32 copy = GSDeviceVK::UTILITY_CONVERT + GSDeviceVK::ConvertPipelineIndex(ShaderConvertSelector(ShaderConvert::COPY, 15));
		for (int draw = 0; draw < 2; draw++)
		{
			dev->StretchRect(src.get(), GSVector4{0, 0, 1, 1}, rt, GSVector4{0, 0, 8, 8}, ShaderConvertSelector(ShaderConvert::COPY, 15), false);
			EXPECT_EQ(Read(rt, rt->GetRect()), data) << draw;
			// The upload and the readback have run by now as well, so a count of 1 also shows that
			// neither of them makes a utility pipeline.
			EXPECT_EQ(dev->GetUtilityPipelineCount(), 1u) << draw;
			EXPECT_TRUE(dev->HasUtilityPipeline(copy)) << draw;
			EXPECT_EQ(dev->GetUtilityShaderModulesMade(), 2u) << draw;
		}
		dev->Recycle(rt);
	}

	// Threads asking for the same pipeline at once get one pipeline between them.
	TEST_F(VKDevice, UtilityPipelineFirstUseFromSeveralThreadsMakesOne)
	{
		constexpr int kThreads = 4;
		std::array<VkPipeline, kThreads> got = {};
		std::atomic<int> ready{0};
		std::vector<std::thread> threads;
		for (int i = 0; i < kThreads; i++)
		{
			// i is captured by value because it changes while the threads start. The rest is
			// captured by reference, which holds because all threads are joined before those
			// locals go away.
			threads.emplace_back([&, i] {
				ready.fetch_add(1);
				// The threads wait for each other here. Without it the first could have its
				// pipeline before the last one starts, and the calls would not overlap.
				while (ready.load() < kThreads)
					std::this_thread::yield();
				// Each thread writes only its own element, so the array needs no lock; it is read
				// after the joins.
				got[i] = dev->UtilityPipeline(GSDeviceVK::UTILITY_MERGE);
			});
		}
		for (std::thread& t : threads)
			t.join();
		// Checked on its own because four null handles would also be equal to each other.
		EXPECT_NE(got[0], VK_NULL_HANDLE);
		for (VkPipeline p : got)
			EXPECT_EQ(p, got[0]);
		EXPECT_EQ(dev->GetUtilityPipelineCount(), 1u);
		// Two modules are what one pipeline needs, so a higher count means a second thread
		// compiled the shaders too, even if its pipeline was dropped.
		EXPECT_EQ(dev->GetUtilityShaderModulesMade(), 2u);
	}

	// A pipeline whose shader does not compile fails at its first draw as a failure at
	// creation does: the same message, once; the draw is skipped and the device goes on.
	TEST_F(VKDevice, UtilityPipelineThatFailsAtFirstUseIsReportedOnce)
	{
		Close();
		const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("brontal_vk_broken_" + std::to_string(getpid()));
		std::filesystem::remove_all(dir);
		std::filesystem::create_directories(dir);
		// The whole shader tree is copied so that the interlace text is the only one that fails.
		std::filesystem::copy(std::filesystem::path(BRONTAL_SOURCE_DIR) / "shaders", dir / "shaders", std::filesystem::copy_options::recursive);
		{
			// The inner scope closes the stream, which puts the text on disk before Open reads it.
			std::ofstream broken(dir / "shaders/vulkan/interlace.glsl", std::ios::trunc);
			broken << "this is not a shader\n";
		}
		EmuHost::SetResourcesFolder(dir.string());
		EmuHost::TakeReportedErrors();
		// The result is kept so that the folder setting and the temporary files are put right
		// before the ASSERT can leave the test. The broken text must have been read during Open,
		// since its copy is gone before the first interlace draw.
		const bool opened = Open();
		EmuHost::SetResourcesFolder(BRONTAL_SOURCE_DIR);
		std::filesystem::remove_all(dir);
		ASSERT_TRUE(opened) << EmuHost::TakeReportedErrors();
		EXPECT_EQ(EmuHost::TakeReportedErrors(), "");

		std::unique_ptr<GSTexture> src(dev->CreateSurface(Type::Texture, 8, 8, 1, Format::Color));
		const std::vector<u8> data = Pattern(8 * 8 * 4, 9);
		ASSERT_TRUE(src->Update(src->GetRect(), data.data(), 8 * 4));
		GSTexture* rt = dev->CreateRenderTarget(8, 8, Format::Color);
		const GSVector4 all{0, 0, 8, 8}, unit{0, 0, 1, 1};
		for (int draw = 0; draw < 2; draw++)
		{
			// A skipped draw must leave this clear in place, so the whole target reads back as
			// 0xFF0000FF both times.
			dev->ClearRenderTarget(rt, 0xFF0000FFu);
			dev->DoInterlace(src.get(), unit, rt, all, 0, false, GSVector4{1.0f, 1.0f / 8, 8, 0.0f});
			EXPECT_EQ(ReadRGBA(rt), std::vector<u32>(8 * 8, 0xFF0000FFu)) << "the draw was skipped, " << draw;
			// Taking the errors empties them, so the second round sees only what the second draw
			// reported, which must be nothing.
			const std::string reported = EmuHost::TakeReportedErrors();
			if (draw == 0)
				EXPECT_NE(reported.find("Failed to compile utility pipelines"), std::string::npos) << reported;
			else
				EXPECT_EQ(reported, "") << "reported again";
		}
		// The failed slot must not count as made, and the copy that follows shows that other
		// pipelines can still be made and drawn with.
		EXPECT_FALSE(dev->HasUtilityPipeline(GSDeviceVK::UTILITY_INTERLACE));
		dev->StretchRect(src.get(), unit, rt, all, ShaderConvertSelector(ShaderConvert::COPY, 15), false);
		EXPECT_EQ(Read(rt, rt->GetRect()), data);
		dev->Recycle(rt);
		// The shader cache keeps the text it could not compile beside it.
		for (const auto& e : std::filesystem::directory_iterator(EmuHost::GetCacheFolder()))
			if (e.path().filename().string().starts_with("brontal_bad_shader_"))
				std::filesystem::remove(e.path());
	}

	// Colour to depth and back: the 32-bit value survives both conversions.
	TEST_F(VKDevice, ColourDepthConversionsRoundTrip)
	{
		std::unique_ptr<GSTexture> src(dev->CreateSurface(Type::Texture, 8, 8, 1, Format::Color));
		std::vector<u32> data(64);
		// The multiplication comes before the mask, which clears the top byte because the
		// conversion carries 24 bits. The last value is 0x01020304 * 64 = 0x4080C100, stored as
		// 0x0080C100.
		for (u32 i = 0; i < 64; i++)
			data[i] = 0x01020304u * (i + 1) & 0x00FFFFFFu;
		ASSERT_TRUE(src->Update(src->GetRect(), data.data(), 32));
		GSTexture* depth = dev->CreateDepthStencil(8, 8);
		GSTexture* back = dev->CreateRenderTarget(8, 8, Format::Color);
		ASSERT_TRUE(depth && back);
		// The first draw writes depth from the colour texture, and the second samples that depth
		// as its source. Whole pixels are compared at the end, so the top byte has to come back as
		// 0 as well.
		dev->StretchRect(src.get(), GSVector4{0, 0, 1, 1}, depth, GSVector4{0, 0, 8, 8},
			ShaderConvertSelector(ShaderConvert::RGBA8_TO_DEPTH24, 15, true), false);
		dev->StretchRect(depth, GSVector4{0, 0, 1, 1}, back, GSVector4{0, 0, 8, 8}, ShaderConvertSelector(ShaderConvert::DEPTH32_TO_RGBA8, 15),
			false);
		EXPECT_EQ(ReadRGBA(back), data);
		dev->Recycle(depth);
		dev->Recycle(back);
	}
} // namespace
