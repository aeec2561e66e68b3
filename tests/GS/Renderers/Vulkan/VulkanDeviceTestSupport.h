/*
 * Each test gets its own device: SetUp installs a log capture and then opens the device, and
 * TearDown closes it and turns the collected reports into test failures. The capture's callback
 * fills lists held in function-local statics, so they outlive the capture object and are emptied
 * when the next one is built. Tests work through dev, and can read textures back to the CPU as
 * tightly packed bytes.
 */
#pragma once
// A whole GSDeviceVK on lavapipe with the validation layer: the device's own
// messenger reports through the log, and any warning or error it reports
// fails the test, as does anything the layer writes to its log file.

#include "VulkanTestSupport.h"

#include "GS/Renderers/Common/EmuHost.h"
#include "GS/Renderers/Vulkan/GSDeviceVK.h"

#include "GS/Util/GSConfig.h"

#include <mutex>

namespace vktest
{
	inline const std::string& DeviceCacheDir()
	{
		// Built on the first call only, so later tests in the same process share the directory and
		// what it holds.
		static const std::string dir = [] {
			const std::string d = std::string(BRONTAL_BINARY_DIR) + "/tests/gsdevicevk_shader_cache";
			std::filesystem::create_directories(d);
			return d;
		}();
		return dir;
	}

	struct ReportCapture
	{
		static std::vector<std::string>& Reports()
		{
			static std::vector<std::string> reports;
			return reports;
		}
		// Every line, for the tests that look for a message.
		static std::vector<std::string>& Lines()
		{
			static std::vector<std::string> lines;
			return lines;
		}
		// Worker threads (the software renderer's rasterizers) log too.
		static std::mutex& Mutex()
		{
			static std::mutex m;
			return m;
		}
		static size_t Count(std::string_view needle)
		{
			// The mutex is not recursive, so a caller must not already hold it. The result is the
			// number of lines containing the needle; two hits in one line count once.
			std::lock_guard lock(Mutex());
			size_t n = 0;
			for (const std::string& l : Lines())
				n += l.find(needle) != std::string::npos;
			return n;
		}
		ReportCapture()
		{
			// Cleared before the callback is installed, so no line logged through it is lost.
			Reports().clear();
			Lines().clear();
			Log::SetHostCallback(LOGLEVEL_DEV, [](LogLevel, ConsoleColour colour, std::string_view line) {
				std::lock_guard lock(Mutex());
				if (line.find("VK: debug report") != std::string_view::npos && (colour == Color_StrongRed || colour == Color_StrongOrange))
					Reports().emplace_back(line);
				Lines().emplace_back(line);
			});
		}
		~ReportCapture() { Log::SetHostCallback(LOGLEVEL_NONE, nullptr); }
	};

	class VulkanDeviceTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			VKTEST_SKIP_WITHOUT_LAVAPIPE();
			PinLavapipe();
			saved = GSConfig;
			GSConfig.UseDebugDevice = true;
			EmuHost::SetResourcesFolder(BRONTAL_SOURCE_DIR);
			EmuHost::SetCacheFolder(DeviceCacheDir());
			capture = std::make_unique<ReportCapture>();
			ASSERT_TRUE(Open()) << EmuHost::TakeReportedErrors();
		}

		void TearDown() override
		{
			// The device goes first, while the capture still listens, so reports made during
			// destruction also fail the test.
			Close();
			capture.reset();
			GSConfig = saved;
			GSDeviceVK::s_forced_off_extensions = 0;
			EmuHost::SetResourcesFolder("resources");
			EmuHost::SetCacheFolder("cache");
			for (const std::string& m : ReportCapture::Reports())
				ADD_FAILURE() << m;
			ExpectEmptyValidationLog();
		}

		bool Open()
		{
			g_gs_device = std::make_unique<GSDeviceVK>();
			// Not an owner: g_gs_device holds the device, and Close clears both.
			dev = static_cast<GSDeviceVK*>(g_gs_device.get());
			return dev->Create(GSVSyncMode::FIFO, false);
		}

		void Close()
		{
			// A test may close the device itself; the call from TearDown then does nothing more.
			if (g_gs_device)
			{
				g_gs_device->Destroy();
				g_gs_device.reset();
			}
			dev = nullptr;
		}

		// The texture's level 0 as bytes, rows packed.
		std::vector<u8> Read(GSTexture* tex, const GSRect& rc)
		{
			std::unique_ptr<GSDownloadTexture> dl(dev->CreateDownloadTexture(tex->GetWidth(), tex->GetHeight(), tex->GetFormat()));
			if (!dl)
				return {};
			dl->CopyFromTexture(rc, tex, rc, 0, true);
			dl->Flush();
			if (!dl->Map(rc))
				return {};
			const bool bc = GSTexture::IsCompressedFormat(tex->GetFormat());
			// Compressed formats are counted in 4x4 blocks, rounded up: a 10x6 rectangle gives 2
			// rows of 3 blocks.
			const u32 rows = bc ? (rc.height() + 3) / 4 : rc.height();
			const u32 row_bytes = bc ? ((rc.width() + 3) / 4) * GSTexture::GetCompressedBytesPerBlock(tex->GetFormat()) :
									   rc.width() * GSTexture::GetCompressedBytesPerBlock(tex->GetFormat());
			std::vector<u8> out(static_cast<size_t>(rows) * row_bytes);
			// Copied row by row because the mapped pitch may be wider than a packed row.
			for (u32 y = 0; y < rows; y++)
				std::memcpy(out.data() + y * row_bytes, dl->GetMapPointer() + static_cast<size_t>(y) * dl->GetMapPitch(), row_bytes);
			dl->Unmap();
			return out;
		}

		std::vector<u32> ReadRGBA(GSTexture* tex)
		{
			// A failed read gives an empty vector here too.
			const std::vector<u8> bytes = Read(tex, tex->GetRect());
			std::vector<u32> out(bytes.size() / 4);
			std::memcpy(out.data(), bytes.data(), out.size() * 4);
			return out;
		}

		GSOptions saved;
		std::unique_ptr<ReportCapture> capture;
		GSDeviceVK* dev = nullptr;
	};
} // namespace vktest
