#pragma once
// Device tests run on lavapipe with the Khronos validation layer; any message
// the layer sends (warning or error) fails the test.

#include "GS/Renderers/Vulkan/VKObjectBuilders.h"
#include "GS/Renderers/Vulkan/VKGPU.h"
#include "GS/Renderers/Vulkan/VKLoader.h"

#include "common/EnvironmentSwitches.h"
#include "common/ErrorInfo.h"
#include "common/Log.h"

#include "tests/support/ToolSkip.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <unistd.h>
#include <string>
#include <vector>

// Skips the test, or fails it under CI, without lavapipe or the validation layer.
#define VKTEST_SKIP_WITHOUT_LAVAPIPE()                                                              \
	do                                                                                              \
	{                                                                                               \
		if (!std::filesystem::exists(::vktest::LavapipeIcd))                                        \
			TESTSUPPORT_SKIP_WITHOUT_TOOL("lavapipe (mesa-vulkan-drivers)");                        \
		if (!::vktest::HaveValidationLayer())                                                       \
			TESTSUPPORT_SKIP_WITHOUT_TOOL("VK_LAYER_KHRONOS_validation (vulkan-validationlayers)"); \
	} while (0)

namespace vktest
{
	inline constexpr const char* LavapipeIcd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

	// Log lines the code under test wrote, for the tests that check messages.
	struct LogCapture
	{
		static std::vector<std::string>& Lines()
		{
			static std::vector<std::string> lines;
			return lines;
		}
		LogCapture()
		{
			Lines().clear();
			Log::SetHostCallback(LOGLEVEL_DEV, [](LogLevel, ConsoleColour, std::string_view line) { Lines().emplace_back(line); });
		}
		~LogCapture() { Log::SetHostCallback(LOGLEVEL_NONE, nullptr); }
		size_t Count(std::string_view needle) const
		{
			size_t n = 0;
			for (const std::string& l : Lines())
				n += l.find(needle) != std::string::npos;
			return n;
		}
	};

	inline bool HaveValidationLayer()
	{
		return std::filesystem::exists("/usr/share/vulkan/explicit_layer.d/VkLayer_khronos_validation.json");
	}

	// The layer also writes what it finds while the instance is made, before a
	// messenger exists, into this file.
	inline std::string ValidationLogPath()
	{
		return (std::filesystem::temp_directory_path() / ("brontal_vk_validation_" + std::to_string(getpid()) + ".txt")).string();
	}

	// Whether this process pointed the layer at its log (a test that skips
	// before opening a device has no log of its own).
	inline bool& ValidationLogPinned()
	{
		static bool pinned = false;
		return pinned;
	}

	// At the end of a test: the layer's log must be empty; a failed test keeps it.
	inline void ExpectEmptyValidationLog()
	{
		if (!ValidationLogPinned())
			return;
		const std::string log_path = ValidationLogPath();
		std::filesystem::remove(log_path + ".settings");
		if (std::filesystem::exists(log_path))
		{
			EXPECT_EQ(std::filesystem::file_size(log_path), 0u) << "validation layer wrote to " << log_path;
			if (!::testing::Test::HasFailure())
				std::filesystem::remove(log_path);
		}
	}

	inline void PinLavapipe()
	{
		// A log kept by a failed test of an earlier process with this pid is not ours.
		if (!ValidationLogPinned())
		{
			std::filesystem::remove(ValidationLogPath());
			// Whatever the process's tests checked, it leaves no settings and no
			// empty log behind (a log with findings stays for a look).
			std::atexit([] {
				std::error_code ec;
				const std::string log_path = ValidationLogPath();
				std::filesystem::remove(log_path + ".settings", ec);
				if (std::filesystem::exists(log_path, ec) && std::filesystem::file_size(log_path, ec) == 0)
					std::filesystem::remove(log_path, ec);
			});
		}
		ValidationLogPinned() = true;
		const std::string settings = ValidationLogPath() + ".settings";
		if (FILE* f = std::fopen(settings.c_str(), "w"))
		{
			std::fprintf(f, "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n");
			std::fprintf(f, "khronos_validation.report_flags = error,warn,perf\n");
			std::fprintf(f, "khronos_validation.log_filename = %s\n", ValidationLogPath().c_str());
			std::fclose(f);
		}
		envsw::set("VK_LAYER_SETTINGS_PATH", settings.c_str());
		envsw::set("VK_ICD_FILENAMES", LavapipeIcd);
		envsw::set("VK_DRIVER_FILES", LavapipeIcd);
	}

	// Counts the validation layer's messages; each is printed for the failure.
	struct ValidationMessages
	{
		std::mutex lock;
		std::vector<std::string> messages;

		static VkBool32 VKAPI_PTR Callback(VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT,
			const VkDebugUtilsMessengerCallbackDataEXT* data, void* user)
		{
			if (severity < VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT)
				return VK_FALSE;
			auto* self = static_cast<ValidationMessages*>(user);
			std::lock_guard guard(self->lock);
			self->messages.emplace_back(data->pMessage ? data->pMessage : "");
			return VK_FALSE;
		}
	};

	// Loads lavapipe, creates a validated instance and picks its GPU.
	class VulkanInstanceTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			VKTEST_SKIP_WITHOUT_LAVAPIPE();
			PinLavapipe();
			ErrorInfo error;
			ASSERT_TRUE(Vulkan::LoadVulkanLibrary(&error)) << error.GetDescription();
			WindowInfo wi;
			setup.instance = VKGPU::CreateVulkanInstance(wi, &setup.optional_extensions, true, true);
			ASSERT_NE(setup.instance, VK_NULL_HANDLE);
			ASSERT_TRUE(Vulkan::ResolveInstanceFunctions(setup.instance));
			ASSERT_NE(vkCreateDebugUtilsMessengerEXT, nullptr);
			VkDebugUtilsMessengerCreateInfoEXT mci = {};
			mci.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
			mci.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
			mci.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
							  VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
			mci.pfnUserCallback = &ValidationMessages::Callback;
			mci.pUserData = &validation;
			ASSERT_EQ(vkCreateDebugUtilsMessengerEXT(setup.instance, &mci, nullptr, &messenger), VK_SUCCESS);
			gpus = VKGPU::EnumerateGPUs(setup.instance);
			ASSERT_FALSE(gpus.empty());
			setup.physical_device = gpus[0].device;
		}

		void TearDown() override
		{
			if (setup.device)
			{
				vkDeviceWaitIdle(setup.device);
				vkDestroyDevice(setup.device, nullptr);
			}
			if (messenger)
				vkDestroyDebugUtilsMessengerEXT(setup.instance, messenger, nullptr);
			if (setup.instance)
				vkDestroyInstance(setup.instance, nullptr);
			Vulkan::FreeVulkanLibrary();
			for (const std::string& m : validation.messages)
				ADD_FAILURE() << "validation: " << m;
			ExpectEmptyValidationLog();
		}

		void CreateDevice()
		{
			ASSERT_TRUE(VKGPU::CreateDevice(setup, VK_NULL_HANDLE, true));
		}

		VKDeviceSetup setup;
		std::vector<VKGPUEntry> gpus;
		VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
		ValidationMessages validation;
	};
} // namespace vktest
