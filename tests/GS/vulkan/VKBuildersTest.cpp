/*
 * Checks the Vulkan helper builders at two levels. The plain tests need no device: they feed
 * made-up handles to the builders and read back the structures that would go to the driver. The
 * Lavapipe test compiles real GLSL, then creates a descriptor set layout, pipeline layout, render
 * pass, two pipelines and a framebuffer on a device, each step using handles from earlier ones.
 * Along the way it checks which builders empty themselves after Create and which keep their state.
 */
#include "RawVulkanObjects.h"

#include <cstdlib>
#include <fstream>
#include <sys/wait.h>

namespace
{
	TEST(VKResult, NamesKnownResultsOnly)
	{
		struct Case
		{
			VkResult r;
			const char* name;
		};
		// The last two are real Vulkan results that the function has no name for, so they must
		// give the fallback text and not a null pointer or a neighbour's name.
		for (const Case c : {Case{VK_SUCCESS, "VK_SUCCESS"}, Case{VK_ERROR_DEVICE_LOST, "VK_ERROR_DEVICE_LOST"},
				 Case{VK_ERROR_OUT_OF_DATE_KHR, "VK_ERROR_OUT_OF_DATE_KHR"}, Case{VK_ERROR_INVALID_SHADER_NV, "VK_ERROR_INVALID_SHADER_NV"},
				 Case{VK_ERROR_FRAGMENTED_POOL, "UNKNOWN_VK_RESULT"}, Case{VK_ERROR_OUT_OF_POOL_MEMORY, "UNKNOWN_VK_RESULT"}})
			EXPECT_STREQ(VkResultName(c.r), c.name);
	}

	TEST(VKResult, FailureLineHasNameMessageAndResult)
	{
		vktest::LogCapture log;
		// The 3 belongs to the formatted message and the -4 is the numeric value of
		// VK_ERROR_DEVICE_LOST, so the expected line shows that the two are not mixed up.
		ReportVulkanFailure("CreateSwapChain", VK_ERROR_DEVICE_LOST, "vkCreateSemaphore failed: %d", 3);
		ASSERT_EQ(vktest::LogCapture::Lines().size(), 1u);
		EXPECT_EQ(vktest::LogCapture::Lines()[0], "(CreateSwapChain) vkCreateSemaphore failed: 3 (-4: VK_ERROR_DEVICE_LOST)");
	}

	TEST(VKGraphicsPipelineBuilder, StagesBlendAndChains)
	{
		VKGraphicsPipelineBuilder gpb;
		// These handles are only stored and compared. No Vulkan call is made with them, so any
		// distinct non-null values will do.
		const VkShaderModule a = reinterpret_cast<VkShaderModule>(uintptr_t{0x10});
		const VkShaderModule b = reinterpret_cast<VkShaderModule>(uintptr_t{0x20});
		gpb.SetVertexShader(a);
		gpb.SetFragmentShader(a);
		// Setting a stage again must replace its module. Appending would give three stages, two of
		// them for fragments.
		gpb.SetFragmentShader(b);
		ASSERT_EQ(gpb.GetCreateInfo().stageCount, 2u);
		EXPECT_EQ(gpb.GetCreateInfo().pStages[1].module, b);
		EXPECT_EQ(gpb.GetCreateInfo().pDynamicState, nullptr);

		// Filling attachment 1 first raises the count to 2 and leaves a gap at 0. That gap must
		// hold usable defaults: blending off, source factor ONE and all four channels written, 1 +
		// 2 + 4 + 8 = 0xF. A zeroed entry would write no colour at all.
		gpb.SetBlendAttachment(1, true, VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, VK_BLEND_OP_ADD, VK_BLEND_FACTOR_ONE,
			VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD);
		EXPECT_EQ(gpb.GetBlendState().attachmentCount, 2u);
		EXPECT_FALSE(gpb.GetBlendAttachment(0).blendEnable);
		EXPECT_EQ(gpb.GetBlendAttachment(0).colorWriteMask, 0xFu);
		EXPECT_EQ(gpb.GetBlendAttachment(0).srcColorBlendFactor, VK_BLEND_FACTOR_ONE);

		gpb.SetProvokingVertex(VK_PROVOKING_VERTEX_MODE_LAST_VERTEX_EXT);
		gpb.SetLineRasterizationMode(VK_LINE_RASTERIZATION_MODE_BRESENHAM_EXT);
		// The second call must not link the structure again: it is already the tail, so it would
		// point to itself and a walk of the chain would never end.
		gpb.SetLineRasterizationMode(VK_LINE_RASTERIZATION_MODE_BRESENHAM_EXT);
		const void* first = gpb.GetRasterizationState().pNext;
		EXPECT_EQ(first, &gpb.GetProvokingVertexState());
		EXPECT_EQ(gpb.GetProvokingVertexState().pNext, &gpb.GetLineRasterizationState());
		EXPECT_EQ(gpb.GetLineRasterizationState().pNext, nullptr);

		// Clear must also cut the pNext links, or the next pipeline would inherit the extension
		// structures.
		gpb.Clear();
		EXPECT_EQ(gpb.GetRasterizationState().pNext, nullptr);
		EXPECT_EQ(gpb.GetCreateInfo().stageCount, 0u);
	}

	TEST(VKPNextChain, AppendingTwiceLinksOnce)
	{
		VkPhysicalDeviceFeatures2 head = {};
		VkPhysicalDeviceProvokingVertexFeaturesEXT a = {};
		VkPhysicalDeviceLineRasterizationFeaturesEXT b = {};
		AppendToPNextChain(&head, &a);
		AppendToPNextChain(&head, &b);
		// Linking a again behind b would close the loop a, b, a. All three structures have sType 0
		// here, so a repeat cannot be recognised by its sType.
		AppendToPNextChain(&head, &a);
		AppendToPNextChain(&head, &b);
		EXPECT_EQ(head.pNext, &a);
		EXPECT_EQ(a.pNext, &b);
		EXPECT_EQ(b.pNext, nullptr);
	}

	// Compiles GLSL with glslangValidator, run without a shell.
	std::vector<uint32_t> CompileGlsl(const char* stage, const char* source)
	{
		// The stage is part of the name, so the vertex and fragment outputs do not overwrite each
		// other. It is also the file extension, from which glslangValidator takes the shader
		// stage.
		const std::string base = std::string(::testing::TempDir()) + "brontal_vk_builder_" + stage;
		// The temporary stream closes at the end of this statement, so the source is on disk
		// before the child reads it.
		std::ofstream(base + "." + stage) << source;
		const pid_t pid = fork();
		if (pid == 0)
		{
			const std::string in = base + "." + stage;
			const std::string out = base + ".spv";
			execlp("glslangValidator", "glslangValidator", "-V", "-o", out.c_str(), in.c_str(), static_cast<char*>(nullptr));
			// Reached only if execlp fails, for instance when the tool is not installed. _exit
			// skips the exit handlers and stream buffers copied from the test process, and the
			// non-zero status makes the parent return an empty vector.
			_exit(127);
		}
		int status = 0;
		waitpid(pid, &status, 0);
		std::vector<uint32_t> words;
		if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
			return words;
		std::ifstream f(base + ".spv", std::ios::binary);
		// The extra parentheses keep this from being parsed as a function declaration.
		std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
		words.resize(bytes.size() / 4);
		std::memcpy(words.data(), bytes.data(), words.size() * 4);
		return words;
	}

	using VKBuildersLavapipe = vktest::VulkanInstanceTest;

	TEST_F(VKBuildersLavapipe, LayoutsFramebufferAndPipelineCreateClean)
	{
		const std::vector<uint32_t> vs = CompileGlsl("vert", "#version 450\nlayout(location=0) in vec2 p;\nvoid main(){gl_Position=vec4(p,0,1);}\n");
		const std::vector<uint32_t> fs = CompileGlsl("frag",
			"#version 450\nlayout(set=0,binding=0) uniform sampler2D t;\nlayout(location=0) out vec4 c;\nvoid main(){c=texture(t,vec2(0.5));}\n");
		if (vs.empty() || fs.empty())
			TESTSUPPORT_SKIP_WITHOUT_TOOL("glslangValidator (glslang-tools)");
		CreateDevice();
		const VkDevice dev = setup.device;

		VKDescriptorSetLayoutBuilder dslb;
		dslb.AddBinding(0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT);
		dslb.SetPushDescriptor();
		const VkDescriptorSetLayout dsl = dslb.Create(dev);
		ASSERT_NE(dsl, VK_NULL_HANDLE);
		// A successful create starts the next layout empty.
		EXPECT_EQ(dslb.GetCreateInfo().bindingCount, 0u);
		// A push descriptor flag left behind would silently turn the builder's next layout into a
		// push layout too.
		EXPECT_EQ(dslb.GetCreateInfo().flags, 0u);

		VKPipelineLayoutBuilder plb;
		plb.AddDescriptorSet(dsl);
		// 96 bytes fit within the 128 that every Vulkan device must offer for push constants.
		plb.AddPushConstants(VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, 96);
		const VkPipelineLayout pl = plb.Create(dev);
		ASSERT_NE(pl, VK_NULL_HANDLE);
		EXPECT_EQ(plb.GetCreateInfo().setLayoutCount, 0u);

		const vktest::RawVulkanObjects raw(setup);
		const VkRenderPass rp = raw.MakeColourRenderPass(VK_FORMAT_R8G8B8A8_UNORM, VK_ATTACHMENT_LOAD_OP_DONT_CARE,
			VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
		ASSERT_NE(rp, VK_NULL_HANDLE);

		// Vulkan wants the code size in bytes, while the vector counts 32-bit words.
		auto module = [&raw](const std::vector<uint32_t>& code) { return raw.MakeShaderModule(code.data(), code.size() * 4); };
		const VkShaderModule vsm = module(vs);
		const VkShaderModule fsm = module(fs);

		// A family of two pipelines from one builder: the second differs only in blending.
		VKGraphicsPipelineBuilder gpb;
		gpb.SetVertexShader(vsm);
		gpb.SetFragmentShader(fsm);
		// The stride of 8 is one vec2: two 4-byte floats, matching the R32G32 attribute at offset
		// 0.
		gpb.AddVertexBuffer(0, 8);
		gpb.AddVertexAttribute(0, 0, VK_FORMAT_R32G32_SFLOAT, 0);
		gpb.SetPrimitiveTopology(VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP);
		gpb.SetNoCullRasterizationState();
		gpb.SetNoDepthTestState();
		gpb.SetNoBlendingState();
		gpb.SetDynamicViewportAndScissorState();
		gpb.SetPipelineLayout(pl);
		gpb.SetRenderPass(rp, 0);
		// These structures may be chained only when the device was created with their extension,
		// so each call depends on its bit.
		if (setup.optional_extensions & VK_OPT_PROVOKING_VERTEX)
			gpb.SetProvokingVertex(VK_PROVOKING_VERTEX_MODE_LAST_VERTEX_EXT);
		if (setup.optional_extensions & VK_OPT_LINE_RASTERIZATION)
			gpb.SetLineRasterizationMode(VK_LINE_RASTERIZATION_MODE_BRESENHAM_EXT);
		// The false keeps the builder's state, so that p2 below needs only its blending changed.
		// The second Create leaves the argument at its default and must empty the builder, as the
		// stage count of 0 shows.
		const VkPipeline p1 = gpb.Create(dev, VK_NULL_HANDLE, false);
		ASSERT_NE(p1, VK_NULL_HANDLE);
		gpb.SetBlendAttachment(0, true, VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, VK_BLEND_OP_ADD, VK_BLEND_FACTOR_ONE,
			VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD);
		const VkPipeline p2 = gpb.Create(dev);
		ASSERT_NE(p2, VK_NULL_HANDLE);
		EXPECT_EQ(gpb.GetCreateInfo().stageCount, 0u);

		VkImageCreateInfo ici = {};
		ici.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
		ici.imageType = VK_IMAGE_TYPE_2D;
		ici.format = VK_FORMAT_R8G8B8A8_UNORM;
		ici.extent = {4, 4, 1};
		ici.mipLevels = 1;
		ici.arrayLayers = 1;
		ici.samples = VK_SAMPLE_COUNT_1_BIT;
		ici.tiling = VK_IMAGE_TILING_OPTIMAL;
		ici.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
		VkImage image = VK_NULL_HANDLE;
		ASSERT_EQ(vkCreateImage(dev, &ici, nullptr, &image), VK_SUCCESS);
		VkMemoryRequirements req;
		vkGetImageMemoryRequirements(dev, image, &req);
		VkPhysicalDeviceMemoryProperties mp;
		vkGetPhysicalDeviceMemoryProperties(setup.physical_device, &mp);
		// Takes the lowest permitted memory type, so a mask of 0b1100 gives 2. The loop ends
		// because Vulkan sets at least one bit.
		uint32_t type = 0;
		while (!(req.memoryTypeBits & (1u << type)))
			type++;
		VkMemoryAllocateInfo mai = {};
		mai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
		mai.allocationSize = req.size;
		mai.memoryTypeIndex = type;
		VkDeviceMemory mem = VK_NULL_HANDLE;
		ASSERT_EQ(vkAllocateMemory(dev, &mai, nullptr, &mem), VK_SUCCESS);
		ASSERT_EQ(vkBindImageMemory(dev, image, mem, 0), VK_SUCCESS);
		VkImageViewCreateInfo vci = {};
		vci.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
		vci.image = image;
		vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
		vci.format = ici.format;
		vci.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
		VkImageView view = VK_NULL_HANDLE;
		ASSERT_EQ(vkCreateImageView(dev, &vci, nullptr, &view), VK_SUCCESS);

		VKFramebufferBuilder fbb;
		fbb.AddAttachment(view);
		fbb.SetRenderPass(rp);
		fbb.SetSize(4, 4, 1);
		// Here too false keeps the state, so the attachment is still counted afterwards.
		const VkFramebuffer fb = fbb.Create(dev, false);
		ASSERT_NE(fb, VK_NULL_HANDLE);
		EXPECT_EQ(fbb.GetCreateInfo().attachmentCount, 1u);

		// No writes: a null array with a count of 0.
		VKDescriptorWriteBatch batch;
		batch.Update(dev);
		EXPECT_EQ(batch.GetWriteCount(), 0u);

		// Objects go before what they were built from: the framebuffer before its view, the view
		// before its image, and the image before its memory.
		vkDestroyFramebuffer(dev, fb, nullptr);
		vkDestroyImageView(dev, view, nullptr);
		vkDestroyImage(dev, image, nullptr);
		vkFreeMemory(dev, mem, nullptr);
		vkDestroyPipeline(dev, p1, nullptr);
		vkDestroyPipeline(dev, p2, nullptr);
		vkDestroyShaderModule(dev, vsm, nullptr);
		vkDestroyShaderModule(dev, fsm, nullptr);
		vkDestroyRenderPass(dev, rp, nullptr);
		vkDestroyPipelineLayout(dev, pl, nullptr);
		vkDestroyDescriptorSetLayout(dev, dsl, nullptr);
	}

	TEST(VKDescriptorWriteBatch, WritesFillInfos)
	{
		VKDescriptorWriteBatch batch;
		const VkDescriptorSet set = reinterpret_cast<VkDescriptorSet>(uintptr_t{1});
		const VkBuffer buf = reinterpret_cast<VkBuffer>(uintptr_t{2});
		const VkImageView view = reinterpret_cast<VkImageView>(uintptr_t{3});
		// The range must stay this 32-bit value. VK_WHOLE_SIZE is 64 bits of ones, so the two are
		// not the same.
		batch.AddBufferDescriptorWrite(set, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, buf, 16, 0xFFFFFFFFu);
		// The last argument picks the descriptor type: true gives a storage image, false a sampled
		// one.
		batch.AddImageDescriptorWrite(set, 1, view, VK_IMAGE_LAYOUT_GENERAL, true);
		batch.AddImageDescriptorWrite(set, 2, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, false);
		batch.AddInputAttachmentDescriptorWrite(set, 3, view, VK_IMAGE_LAYOUT_GENERAL);
		ASSERT_EQ(batch.GetWriteCount(), 4u);
		EXPECT_EQ(batch.GetWrite(0).pBufferInfo->range, 0xFFFFFFFFu);
		EXPECT_EQ(batch.GetWrite(1).descriptorType, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE);
		EXPECT_EQ(batch.GetWrite(2).descriptorType, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE);
		EXPECT_EQ(batch.GetWrite(3).descriptorType, VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT);
		EXPECT_EQ(batch.GetWrite(3).pImageInfo->sampler, VK_NULL_HANDLE);
		// Each write needs an image info of its own. With a shared one, the later layout would
		// replace the earlier.
		EXPECT_NE(batch.GetWrite(1).pImageInfo, batch.GetWrite(2).pImageInfo);
	}
} // namespace
