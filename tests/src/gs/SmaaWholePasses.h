/*
 * Runs one RGBA picture through edge detection, weight calculation and blending, and returns the
 * bytes of the last target. SmaaModule compiles each shader entry point, and RunSmaaWhole builds
 * the images, descriptors and pipelines around them and records the uploads, draws and final copy
 * into one command buffer. Each target becomes an input of the pass after it, with SmaaBarrier
 * ordering the writes before the reads. Nothing is kept between calls: objects are made, used and
 * destroyed within one run. Failures are reported through non-fatal gtest expectations, so the
 * code belongs inside a running test.
 */
#pragma once
// SMAA's three passes drawn straight on a Vulkan device, each over its whole
// target as the published technique draws them: the shader library with its
// entry points compiled by glslangValidator's HLSL front end, the generated
// tables, one pipeline a pass. The reference the device's passes are held to.

#include "tests/GS/Renderers/Vulkan/RawVulkanObjects.h"

#include "src/gs/QvgsSmaa.h"
#include "src/gs/QvgsSmaaTables.h"

#include "common/FileUtil.h"
#include "tests/support/GlslangValidator.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace vktest
{
	// Compiles a single entry point to SPIR-V and wraps it in a module that the caller must
	// destroy. A failed compile is recorded with the entry's name and the compiler's messages, but
	// does not stop the test.
	inline VkShaderModule SmaaModule(const VKDeviceSetup& setup, const std::string& source,
		const std::vector<std::pair<std::string, std::string>>& macros, const char* entry, const char* stage)
	{
		// The shift moves sampler registers s0 and s1 to bindings 4 and 5, clear of the textures
		// at 0 to 2. Vulkan has one binding space per set, so without it s0 and t0 would both ask
		// for binding 0. The descriptor layout in RunSmaaWhole has to agree with this number.
		std::vector<std::string> o = {"-V", "-D", "--auto-map-bindings", "--auto-map-locations", "--shift-sampler-binding", "4", "-S",
			stage, "-e", entry};
		// Direct3D's clip space has y up.
		if (std::strcmp(stage, "vert") == 0)
			o.push_back("--invert-y");
		// A pair such as {"A", "1"} becomes the single argument -DA=1.
		for (const auto& [name, value] : macros)
			o.push_back("-D" + name + "=" + value);
		std::vector<uint8_t> spirv;
		std::string errors;
		int status = 0;
		EXPECT_TRUE(GlslangValidator::Compile(source, "hlsl", o, spirv, errors, status)) << entry << ":\n" << errors;
		return RawVulkanObjects(setup).MakeShaderModule(spirv.data(), spirv.size());
	}

	// Fixes the aspect to colour, so it suits colour images only. The source stage and access name
	// the work to wait for, the destination ones the work held back until then.
	inline void SmaaBarrier(VkCommandBuffer cb, VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags src, VkAccessFlags dst,
		VkPipelineStageFlags srcStage, VkPipelineStageFlags dstStage)
	{
		RawVulkanObjects::Barrier(cb, image, VK_IMAGE_ASPECT_COLOR_BIT, from, to, src, dst, srcStage, dstStage);
	}

	// The three passes, each over the whole target, on a w x h RGBA picture
	// with the definitions the device builds for that size and threshold;
	// the destination's RGBA bytes.
	inline std::vector<u8> RunSmaaWhole(const VKDeviceSetup& setup, u32 w, u32 h, const std::vector<u8>& rgba, float threshold)
	{
		using Buffer = RawVulkanObjects::Buffer;
		using Image = RawVulkanObjects::Image;
		// The picture must hold w * h * 4 bytes: the buffers are sized from the vector, while the
		// image copies are sized from w and h.
		const RawVulkanObjects raw(setup);
		VkDevice dev = setup.device;
		// A file that cannot be read is recorded as a failure, and an empty string stands in for
		// it so that the optional is not dereferenced while empty.
		const std::optional<std::string> library = FileUtil::ReadTextFile(std::string(BRONTAL_SOURCE_DIR) + "/shaders/qvgs/SMAA.hlsl");
		EXPECT_TRUE(library);
		const std::string source = qvgsSmaaSource(library.value_or(""));
		// Size and threshold are compiled into the shaders, so the modules fit this one picture
		// size and are built anew on each call.
		const auto macros = qvgsSmaaMacros(static_cast<int>(w), static_cast<int>(h), threshold);
		// One vertex module serves all three pipelines; only the fragment stage differs.
		const VkShaderModule vs = SmaaModule(setup, source, macros, "vs_tri", "vert");
		const std::array<VkShaderModule, 3> ps = {SmaaModule(setup, source, macros, "ps_edge", "frag"),
			SmaaModule(setup, source, macros, "ps_weights", "frag"), SmaaModule(setup, source, macros, "ps_blend", "frag")};

		// Uploads: the picture, the two tables.
		constexpr VkImageUsageFlags sampledDst = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
		// A target is drawn to, then either sampled by a later pass or copied out. The same flags
		// are used for all three, although only the last is a copy source.
		constexpr VkImageUsageFlags target = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
		Image src = raw.MakeImage(VK_FORMAT_R8G8B8A8_UNORM, w, h, sampledDst, VK_IMAGE_ASPECT_COLOR_BIT);
		// Two bytes a texel, so the upload takes 160 * 560 * 2 = 179200 bytes from the area table.
		Image area = raw.MakeImage(VK_FORMAT_R8G8_UNORM, 160, 560, sampledDst, VK_IMAGE_ASPECT_COLOR_BIT);
		// One byte a texel: 64 * 16 = 1024 bytes from the search table.
		Image search = raw.MakeImage(VK_FORMAT_R8_UNORM, 64, 16, sampledDst, VK_IMAGE_ASPECT_COLOR_BIT);
		std::array<Image, 3> targets = {raw.MakeImage(VK_FORMAT_R8G8B8A8_UNORM, w, h, target, VK_IMAGE_ASPECT_COLOR_BIT),
			raw.MakeImage(VK_FORMAT_R8G8B8A8_UNORM, w, h, target, VK_IMAGE_ASPECT_COLOR_BIT),
			raw.MakeImage(VK_FORMAT_R8G8B8A8_UNORM, w, h, target, VK_IMAGE_ASPECT_COLOR_BIT)};
		Buffer upSrc = raw.MakeBuffer(rgba.size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT, rgba.data());
		Buffer upArea = raw.MakeBuffer(sizeof(qvgsSmaaAreaTex), VK_BUFFER_USAGE_TRANSFER_SRC_BIT, qvgsSmaaAreaTex);
		Buffer upSearch = raw.MakeBuffer(sizeof(qvgsSmaaSearchTex), VK_BUFFER_USAGE_TRANSFER_SRC_BIT, qvgsSmaaSearchTex);
		// Made without initial data; the copy at the end of the command buffer fills it.
		Buffer down = raw.MakeBuffer(rgba.size(), VK_BUFFER_USAGE_TRANSFER_DST_BIT);

		// Samplers as the passes bind them: linear at 0, point at 1, clamped.
		VkSamplerCreateInfo sci = {};
		sci.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
		sci.magFilter = sci.minFilter = VK_FILTER_LINEAR;
		sci.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
		sci.addressModeU = sci.addressModeV = sci.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
		sci.maxLod = VK_LOD_CLAMP_NONE;
		VkSampler linear, point;
		vkCreateSampler(dev, &sci, nullptr, &linear);
		// The same description is reused for the second sampler, so clamping and the mip settings
		// stay equal and only the filter changes.
		sci.magFilter = sci.minFilter = VK_FILTER_NEAREST;
		vkCreateSampler(dev, &sci, nullptr, &point);

		// t0..t2 at bindings 0..2, s0 and s1 at 4 and 5.
		std::array<VkDescriptorSetLayoutBinding, 5> bindings = {};
		// Indices 0, 1 and 2 keep their number, while 3 and 4 become bindings 4 and 5. Binding 3
		// stays empty, which matches the sampler shift given to the compiler.
		for (u32 i = 0; i < 5; i++)
		{
			bindings[i].binding = i < 3 ? i : i + 1;
			bindings[i].descriptorType = i < 3 ? VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE : VK_DESCRIPTOR_TYPE_SAMPLER;
			bindings[i].descriptorCount = 1;
			// Visible to the fragment stage only, so the vertex shader may not read any of these
			// resources.
			bindings[i].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
		}
		VkDescriptorSetLayoutCreateInfo dlci = {};
		dlci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
		dlci.bindingCount = 5;
		dlci.pBindings = bindings.data();
		VkDescriptorSetLayout setLayout;
		vkCreateDescriptorSetLayout(dev, &dlci, nullptr, &setLayout);
		// Room for exactly three sets: 3 x 3 sampled images and 3 x 2 samplers. Another binding in
		// the layout needs these counts raised as well.
		const std::array<VkDescriptorPoolSize, 2> sizes = {{{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 9}, {VK_DESCRIPTOR_TYPE_SAMPLER, 6}}};
		VkDescriptorPoolCreateInfo dpci = {};
		dpci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
		dpci.maxSets = 3;
		dpci.poolSizeCount = 2;
		dpci.pPoolSizes = sizes.data();
		VkDescriptorPool pool;
		vkCreateDescriptorPool(dev, &dpci, nullptr, &pool);
		// Allocation wants one layout per set, hence the same handle three times.
		const std::array<VkDescriptorSetLayout, 3> layouts = {setLayout, setLayout, setLayout};
		VkDescriptorSetAllocateInfo dai = {};
		dai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
		dai.descriptorPool = pool;
		dai.descriptorSetCount = 3;
		dai.pSetLayouts = layouts.data();
		std::array<VkDescriptorSet, 3> sets;
		vkAllocateDescriptorSets(dev, &dai, sets.data());
		// Pass 1: source; 2: edges, area, search; 3: source, weights.
		const std::array<std::array<VkImageView, 3>, 3> inputs = {{{src.view, src.view, src.view},
			{targets[0].view, area.view, search.view}, {src.view, targets[1].view, src.view}}};
		// Slots a pass has no input for hold the source view, so that each binding of each set
		// gets a valid descriptor. For p = 2 the slots are source, weights, source.
		for (u32 p = 0; p < 3; p++)
		{
			// The writes point into infos, so both arrays have to live until the update call below
			// returns.
			std::array<VkDescriptorImageInfo, 5> infos = {};
			std::array<VkWriteDescriptorSet, 5> writes = {};
			for (u32 i = 0; i < 5; i++)
			{
				if (i < 3)
					infos[i] = {VK_NULL_HANDLE, inputs[p][i], VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
				else
					infos[i] = {i == 3 ? linear : point, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
				// Binding number and type are taken from the layout's own table, which keeps the
				// two from drifting apart.
				writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
				writes[i].dstSet = sets[p];
				writes[i].dstBinding = bindings[i].binding;
				writes[i].descriptorCount = 1;
				writes[i].descriptorType = bindings[i].descriptorType;
				writes[i].pImageInfo = &infos[i];
			}
			// The sets are complete before recording starts. The layout named for a target is the
			// one it will have when it is sampled, not the one it has now.
			vkUpdateDescriptorSets(dev, 5, writes.data(), 0, nullptr);
		}

		// One colour target, cleared to zero as the passes clear theirs.
		const VkRenderPass renderPass = raw.MakeColourRenderPass(VK_FORMAT_R8G8B8A8_UNORM, VK_ATTACHMENT_LOAD_OP_CLEAR,
			VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
		// One framebuffer per target, all made for the same render pass.
		std::array<VkFramebuffer, 3> framebuffers;
		for (u32 i = 0; i < 3; i++)
		{
			VkFramebufferCreateInfo fci = {};
			fci.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
			fci.renderPass = renderPass;
			fci.attachmentCount = 1;
			fci.pAttachments = &targets[i].view;
			fci.width = w;
			fci.height = h;
			fci.layers = 1;
			vkCreateFramebuffer(dev, &fci, nullptr, &framebuffers[i]);
		}

		// No push constants are declared, since the shaders get the picture size and threshold as
		// macros.
		VkPipelineLayoutCreateInfo plci = {};
		plci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
		plci.setLayoutCount = 1;
		plci.pSetLayouts = &setLayout;
		VkPipelineLayout pipelineLayout;
		vkCreatePipelineLayout(dev, &plci, nullptr, &pipelineLayout);
		std::array<VkPipeline, 3> pipelines;
		for (u32 p = 0; p < 3; p++)
		{
			std::array<VkPipelineShaderStageCreateInfo, 2> stages = {};
			// The entry name must equal the one the module was compiled with, here and for the
			// fragment stage; names[p] follows the order of ps.
			stages[0] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_VERTEX_BIT, vs, "vs_tri", nullptr};
			static constexpr const char* names[] = {"ps_edge", "ps_weights", "ps_blend"};
			stages[1] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_FRAGMENT_BIT, ps[p], names[p], nullptr};
			// Left empty: there are no vertex buffers, so the vertex shader has to place its three
			// corners from the vertex index alone.
			VkPipelineVertexInputStateCreateInfo vi = {};
			vi.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
			VkPipelineInputAssemblyStateCreateInfo ia = {};
			ia.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
			ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
			// Viewport and scissor are baked into the pipeline because no dynamic state is
			// declared; no command sets them later.
			const VkViewport vp = {0.0f, 0.0f, float(w), float(h), 0.0f, 1.0f};
			const VkRect2D sc = {{0, 0}, {w, h}};
			VkPipelineViewportStateCreateInfo vps = {};
			vps.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
			vps.viewportCount = vps.scissorCount = 1;
			vps.pViewports = &vp;
			vps.pScissors = &sc;
			VkPipelineRasterizationStateCreateInfo rs = {};
			rs.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
			rs.polygonMode = VK_POLYGON_MODE_FILL;
			// With culling off, the winding of the triangle does not matter, which the y inversion
			// in the vertex shader would otherwise turn round.
			rs.cullMode = VK_CULL_MODE_NONE;
			rs.lineWidth = 1.0f;
			VkPipelineMultisampleStateCreateInfo ms = {};
			ms.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
			ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
			VkPipelineColorBlendAttachmentState cba = {};
			// Blending stays disabled and all four channels are written, so the shader's output
			// replaces what is in the target. The blend pass does its mixing in the shader.
			cba.colorWriteMask = 0xF;
			VkPipelineColorBlendStateCreateInfo cb = {};
			cb.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
			cb.attachmentCount = 1;
			cb.pAttachments = &cba;
			VkGraphicsPipelineCreateInfo gci = {};
			gci.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
			gci.stageCount = 2;
			gci.pStages = stages.data();
			gci.pVertexInputState = &vi;
			gci.pInputAssemblyState = &ia;
			gci.pViewportState = &vps;
			gci.pRasterizationState = &rs;
			gci.pMultisampleState = &ms;
			gci.pColorBlendState = &cb;
			gci.layout = pipelineLayout;
			gci.renderPass = renderPass;
			EXPECT_EQ(vkCreateGraphicsPipelines(dev, VK_NULL_HANDLE, 1, &gci, nullptr, &pipelines[p]), VK_SUCCESS);
		}

		// All work goes into one submission. The call has to wait for the GPU, as the result is
		// read and the objects are destroyed right after it.
		raw.SubmitAndWait([&](VkCommandBuffer cb) {
			const std::array<std::pair<Image*, Buffer*>, 3> uploads = {{{&src, &upSrc}, {&area, &upArea}, {&search, &upSearch}}};
			const std::array<VkExtent3D, 3> extents = {{{w, h, 1}, {160, 560, 1}, {64, 16, 1}}};
			for (size_t i = 0; i < 3; i++)
			{
				VkImage image = uploads[i].first->image;
				// Starting from the undefined layout discards the old contents, which is fine
				// because the copy overwrites the whole image.
				SmaaBarrier(cb, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
					VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
				// The row length and image height stay zero, which tells Vulkan that the rows in
				// the buffer are tightly packed.
				VkBufferImageCopy copy = {};
				copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
				copy.imageExtent = extents[i];
				vkCmdCopyBufferToImage(cb, uploads[i].second->buffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
				// Makes the upload visible to the fragment shaders and moves the image to the
				// layout its descriptor names.
				SmaaBarrier(cb, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
					VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
			}
			// The order is fixed: pass 1 samples target 0 and pass 2 samples target 1.
			for (u32 p = 0; p < 3; p++)
			{
				// A pixel whose fragment is discarded keeps this zero, so a later pass reads a
				// defined value there.
				const VkClearValue clear = {};
				VkRenderPassBeginInfo rbi = {};
				rbi.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
				rbi.renderPass = renderPass;
				rbi.framebuffer = framebuffers[p];
				rbi.renderArea = {{0, 0}, {w, h}};
				rbi.clearValueCount = 1;
				rbi.pClearValues = &clear;
				vkCmdBeginRenderPass(cb, &rbi, VK_SUBPASS_CONTENTS_INLINE);
				vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelines[p]);
				vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelineLayout, 0, 1, &sets[p], 0, nullptr);
				vkCmdDraw(cb, 3, 1, 0, 0);
				vkCmdEndRenderPass(cb);
				const bool last = p == 2;
				// The render pass already leaves the target in the read-only layout. For the first
				// two passes this is therefore only a memory dependency, letting the next fragment
				// shader see the finished colours; the last target also changes layout to become
				// the source of the copy.
				SmaaBarrier(cb, targets[p].image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
					last ? VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
					last ? VK_ACCESS_TRANSFER_READ_BIT : VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
					last ? VK_PIPELINE_STAGE_TRANSFER_BIT : VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
			}
			VkBufferImageCopy copy = {};
			copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
			copy.imageExtent = {w, h, 1};
			vkCmdCopyImageToBuffer(cb, targets[2].image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, down.buffer, 1, &copy);
		});

		std::vector<u8> out(rgba.size());
		void* p = nullptr;
		vkMapMemory(dev, down.memory, 0, VK_WHOLE_SIZE, 0, &p);
		// Copies by the picture's size, not the mapping's, since the memory allocated for a buffer
		// may be larger than the buffer.
		std::memcpy(out.data(), p, out.size());
		vkUnmapMemory(dev, down.memory);

		// The submission has completed, so none of these objects is still in use by the GPU.
		for (VkPipeline pl : pipelines)
			vkDestroyPipeline(dev, pl, nullptr);
		vkDestroyPipelineLayout(dev, pipelineLayout, nullptr);
		for (VkFramebuffer f : framebuffers)
			vkDestroyFramebuffer(dev, f, nullptr);
		vkDestroyRenderPass(dev, renderPass, nullptr);
		// Destroying the pool frees its three descriptor sets as well.
		vkDestroyDescriptorPool(dev, pool, nullptr);
		vkDestroyDescriptorSetLayout(dev, setLayout, nullptr);
		vkDestroySampler(dev, linear, nullptr);
		vkDestroySampler(dev, point, nullptr);
		vkDestroyShaderModule(dev, vs, nullptr);
		for (VkShaderModule m : ps)
			vkDestroyShaderModule(dev, m, nullptr);
		for (Image* im : {&src, &area, &search, &targets[0], &targets[1], &targets[2]})
			raw.Free(*im);
		for (Buffer* b : {&upSrc, &upArea, &upSearch, &down})
			raw.Free(*b);
		return out;
	}
} // namespace vktest
