#pragma once
// What the tests that draw both shader sets on lavapipe share: the fixture,
// sampled images uploaded from bytes, shader modules, and texts compiled by
// glslangValidator.

#include "tests/GS/Renderers/Vulkan/RawVulkanObjects.h"

#include "common/FileUtil.h"
#include "tests/support/GlslangValidator.h"
#include "tests/support/ToolSkip.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace d3d12test
{
	class LavapipeShaderTest : public vktest::VulkanInstanceTest
	{
	protected:
		void SetUp() override
		{
#if defined(__SANITIZE_THREAD__)
			// Nothing of ours runs on another thread here, and the race detector cannot follow lavapipe's compiler.
			GTEST_SKIP() << "lavapipe under the race detector";
#endif
			VulkanInstanceTest::SetUp();
		}

		using Buffer = vktest::RawVulkanObjects::Buffer;
		using Image = vktest::RawVulkanObjects::Image;
		vktest::RawVulkanObjects Raw() const { return vktest::RawVulkanObjects(setup); }

		static void Barrier(VkCommandBuffer cb, VkImage image, VkImageAspectFlags aspect, VkImageLayout from, VkImageLayout to)
		{
			vktest::RawVulkanObjects::Barrier(cb, image, aspect, from, to, VK_ACCESS_MEMORY_WRITE_BIT,
				VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);
		}

		// A point sampler of level 0, as the draws under test read their sources.
		VkSampler MakePointSampler(VkSamplerAddressMode address)
		{
			VkSamplerCreateInfo sci = {};
			sci.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
			sci.magFilter = sci.minFilter = VK_FILTER_NEAREST;
			sci.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
			sci.addressModeU = sci.addressModeV = sci.addressModeW = address;
			sci.maxLod = 0.25f;
			VkSampler sampler = VK_NULL_HANDLE;
			EXPECT_EQ(vkCreateSampler(setup.device, &sci, nullptr, &sampler), VK_SUCCESS);
			return sampler;
		}

		// A w x h colour image holding the bytes, ready to be sampled.
		Image Upload(VkFormat format, u32 w, u32 h, const void* texels, u32 bytes)
		{
			Image im = Raw().MakeImage(format, w, h, VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_COLOR_BIT);
			Buffer up = Raw().MakeBuffer(bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, texels);
			Raw().SubmitAndWait([&](VkCommandBuffer cb) {
				Barrier(cb, im.image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
				VkBufferImageCopy copy = {};
				copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
				copy.imageExtent = {w, h, 1};
				vkCmdCopyBufferToImage(cb, up.buffer, im.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
				Barrier(cb, im.image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
			});
			Raw().Free(up);
			return im;
		}

		// The device and the two texts of a shader, by path below the source
		// tree; without glslangValidator the test is skipped.
		void OpenWithTexts(const char* hlsl_file, const char* glsl_file, std::string& hlsl, std::string& glsl)
		{
			if (std::system("command -v glslangValidator >/dev/null") != 0)
				TESTSUPPORT_SKIP_WITHOUT_TOOL("glslangValidator (glslang-tools)");
			CreateDevice();
			const std::optional<std::string> h = FileUtil::ReadTextFile(std::string(BRONTAL_SOURCE_DIR) + "/" + hlsl_file);
			const std::optional<std::string> g = FileUtil::ReadTextFile(std::string(BRONTAL_SOURCE_DIR) + "/" + glsl_file);
			ASSERT_TRUE(h && g);
			hlsl = *h;
			glsl = *g;
		}

		// The first n bytes of a host-visible buffer.
		std::vector<u8> ReadBack(const Buffer& b, size_t n) const
		{
			std::vector<u8> bytes(n);
			void* p = nullptr;
			vkMapMemory(setup.device, b.memory, 0, VK_WHOLE_SIZE, 0, &p);
			std::memcpy(bytes.data(), p, n);
			vkUnmapMemory(setup.device, b.memory);
			return bytes;
		}

		// No module for a failed compile.
		VkShaderModule Module(const std::vector<uint8_t>& spirv)
		{
			return spirv.empty() ? VK_NULL_HANDLE : Raw().MakeShaderModule(spirv.data(), spirv.size());
		}
	};

	inline std::vector<uint8_t> CompileShader(const std::string& text, const char* stage, std::vector<std::string> options)
	{
		std::vector<uint8_t> spirv;
		std::string errors;
		int status = 0;
		options.insert(options.begin(), {"-V", "-S", stage});
		EXPECT_TRUE(GlslangValidator::Compile(text, stage, options, spirv, errors, status)) << errors;
		return spirv;
	}
} // namespace d3d12test
