// The conversion shaders of both sets drawn on lavapipe: each pixel entry of
// the HLSL text, compiled by glslang's HLSL front end, and the same entry of
// the GLSL text draw one source into equal targets, compared byte for byte.

#include "tests/GS/Renderers/DX12/LavapipeShaderTest.h"

#include "GS/Renderers/DX11/ConvertShaderTable.h"
#include "GS/Renderers/Common/GSDevice.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <random>

namespace
{
	// Walks a table of conversion cases and, for each row, builds an HLSL and a GLSL fragment
	// module, passes both to Draw and compares the byte vectors that come back. Draw creates its
	// target, render pass, layout, pipeline and descriptors for one quad, waits for the submit,
	// reads the target back and destroys them again. The sampler and the vertex buffer are fixture
	// members shared by the draws, so the test body fills them before the first Draw and frees
	// them after the last. The two paths differ in how they bind resources and constants, which is
	// why the constants are stored once per layout.
	enum class Source : u8
	{
		Colour, // RGBA8
		Float,  // R32F, as depth and primitive-ID images are read
	};
	// Selects the target's format, the plane read back and the output defines of the GLSL text. A
	// new value needs an entry in TargetFormat, and in TexelBytes unless its texels take 4 bytes.
	enum class Out : u8
	{
		Colour,   // RGBA8
		Colour16, // RGBA16
		UInt16,
		UInt32,
		Depth,
		Stencil, // set to one where the entry does not discard
	};

	// The same constants in each set's layout: the Vulkan device's push
	// constants and the Direct3D devices' constant buffer.
	struct Constants
	{
		// Eight words are 32 bytes, the size of the push constant range that Draw declares.
		u32 glsl[8] = {};
		// The helpers below put float values in the first four words and integers in the last
		// four.
		u32 hlsl[8] = {};
	};
	// Keeps the bit pattern, so floats and integers can share one u32 array: 1.0f becomes
	// 0x3F800000.
	constexpr u32 Bits(float f) { return std::bit_cast<u32>(f); }
	// The integers lead in the GLSL layout, with the scale in word 4. In the HLSL layout the scale
	// is word 0 and the integers start at word 4.
	constexpr Constants Palette(u32 x, u32 y, u32 offset, float scale)
	{
		return {{x, y, offset, 0, Bits(scale), 0, 0, 0}, {Bits(scale), 0, 0, 0, x, y, offset, 0}};
	}
	// Places its values in the same words as Palette.
	constexpr Constants Indexed(u32 sbw, u32 dbw, u32 spsm, float scale)
	{
		return {{sbw, dbw, spsm, 0, Bits(scale), 0, 0, 0}, {Bits(scale), 0, 0, 0, sbw, dbw, spsm, 0}};
	}
	// The GLSL side takes the reciprocal weight and the HLSL side the square itself. A factor of 2
	// gives sq = 4, so GLSL word 4 holds 0.25 while HLSL words 0 and 1 hold 4.0 and 1.0. The
	// factor must not be zero.
	constexpr Constants Downsample(u32 clamp_x, u32 clamp_y, u32 factor)
	{
		const float sq = static_cast<float>(factor * factor);
		return {{clamp_x, clamp_y, factor, 0, Bits(1.0f / sq), 0, 0, 0}, {Bits(sq), Bits(1.0f), 0, 0, clamp_x, clamp_y, factor, 0}};
	}
	// There is no scale here; the two integers sit in words 0 and 1 for GLSL and in words 4 and 5
	// for HLSL.
	constexpr Constants Feedback(u32 emoda, u32 emodc)
	{
		return {{emoda, emodc, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, emoda, emodc, 0, 0}};
	}

	// Rows that name no constants get zeros in both layouts.
	struct ConvertCase
	{
		ShaderConvert shader;
		Source source;
		Out out;
		Constants constants = {};
	};

	// A shader may fill several rows when its constants choose between paths, as YUV does with
	// three pairs. The source must fit what the entry reads: Float for depth and primitive-ID
	// input, Colour for the rest.
	constexpr ConvertCase kCases[] = {
		{ShaderConvert::COPY, Source::Colour, Out::Colour},
		{ShaderConvert::DATM_1, Source::Colour, Out::Stencil},
		{ShaderConvert::DATM_0, Source::Colour, Out::Stencil},
		{ShaderConvert::DATM_1_RTA_CORRECTION, Source::Colour, Out::Stencil},
		{ShaderConvert::DATM_0_RTA_CORRECTION, Source::Colour, Out::Stencil},
		{ShaderConvert::DEPTH_COPY, Source::Float, Out::Depth},
		{ShaderConvert::RGB5A1_TO_16_BITS, Source::Colour, Out::UInt16},
		{ShaderConvert::COLCLIP_INIT, Source::Colour, Out::Colour16},
		{ShaderConvert::COLCLIP_RESOLVE, Source::Colour, Out::Colour},
		{ShaderConvert::RTA_CORRECTION, Source::Colour, Out::Colour},
		{ShaderConvert::RTA_DECORRECTION, Source::Colour, Out::Colour},
		{ShaderConvert::TRANSPARENCY_FILTER, Source::Colour, Out::Colour},
		{ShaderConvert::DEPTH32_TO_16_BITS, Source::Float, Out::UInt16},
		{ShaderConvert::DEPTH32_TO_32_BITS, Source::Float, Out::UInt32},
		{ShaderConvert::DEPTH32_TO_RGBA8, Source::Float, Out::Colour},
		{ShaderConvert::DEPTH32_TO_RGB8, Source::Float, Out::Colour},
		{ShaderConvert::DEPTH16_TO_RGB5A1, Source::Float, Out::Colour},
		{ShaderConvert::RGBA8_TO_DEPTH32, Source::Colour, Out::Depth},
		{ShaderConvert::RGBA8_TO_DEPTH24, Source::Colour, Out::Depth},
		{ShaderConvert::RGBA8_TO_DEPTH16, Source::Colour, Out::Depth},
		{ShaderConvert::RGB5A1_TO_DEPTH16, Source::Colour, Out::Depth},
		{ShaderConvert::DEPTH32_TO_DEPTH24, Source::Float, Out::Depth},
		{ShaderConvert::PRIMID_TO_RGBA8, Source::Float, Out::Colour},
		{ShaderConvert::DOWNSAMPLE_COPY, Source::Colour, Out::Colour, Downsample(1, 2, 2)},
		{ShaderConvert::RGBA_TO_8I, Source::Colour, Out::Colour, Indexed(64, 2, 0, 1.0f)},
		{ShaderConvert::RGB5A1_TO_8I, Source::Colour, Out::Colour, Indexed(64, 2, 2, 1.0f)},
		{ShaderConvert::CLUT_4, Source::Colour, Out::Colour, Palette(3, 1, 5, 1.0f)},
		{ShaderConvert::CLUT_8, Source::Colour, Out::Colour, Palette(0, 2, 12, 1.0f)},
		{ShaderConvert::YUV, Source::Colour, Out::Colour, Feedback(0, 2)},
		{ShaderConvert::YUV, Source::Colour, Out::Colour, Feedback(2, 1)},
		{ShaderConvert::YUV, Source::Colour, Out::Colour, Feedback(1, 3)},
	};

	// Sources are larger than targets so that every indexed and palette read stays inside.
	constexpr u32 SW = 16, SH = 16;
	// Also the size of the viewport, scissor, framebuffer and readback, so the quad covers 64
	// texels.
	constexpr u32 W = 8, H = 8;

	// Stencil uses a combined format, so its image has a depth plane too. The return after the
	// switch serves a value outside the enum.
	VkFormat TargetFormat(Out o)
	{
		switch (o)
		{
			case Out::Colour: return VK_FORMAT_R8G8B8A8_UNORM;
			case Out::Colour16: return VK_FORMAT_R16G16B16A16_UNORM;
			case Out::UInt16: return VK_FORMAT_R16_UINT;
			case Out::UInt32: return VK_FORMAT_R32_UINT;
			case Out::Depth: return VK_FORMAT_D32_SFLOAT;
			case Out::Stencil: return VK_FORMAT_D32_SFLOAT_S8_UINT;
		}
		return VK_FORMAT_UNDEFINED;
	}
	// Stencil counts 1 byte although its image also holds depth, because the copy takes the
	// stencil plane alone. Colour, UInt32 and Depth share the final 4.
	u32 TexelBytes(Out o) { return o == Out::Colour16 ? 8 : o == Out::UInt16 ? 2 : o == Out::Stencil ? 1 : 4; }

	class ConvertShadersLavapipe : public d3d12test::LavapipeShaderTest
	{
	protected:
		Buffer MakeBuffer(VkDeviceSize size, VkBufferUsageFlags usage, const void* data = nullptr) { return Raw().MakeBuffer(size, usage, data); }
		Image MakeImage(VkFormat format, VkImageUsageFlags usage, VkImageAspectFlags aspect, u32 w = W, u32 h = H) { return Raw().MakeImage(format, w, h, usage, aspect); }
		template <typename T>
		void Free(T& object) { Raw().Free(object); }

		// Records into one command buffer, submits it and waits.
		template <typename F>
		void Submit(F record) { Raw().SubmitAndWait(record); }

		// The target's bytes after one quad over it with the given shaders.
		std::vector<u8> Draw(bool hlsl, VkShaderModule vs, VkShaderModule fs, const char* entry, const Image& source, Out out,
			const u32 (&constants)[8], bool coordinate = true)
		{
			// A stencil target counts as depth as well: it uses the same attachment slot and no
			// colour output, and differs in plane, load operations and tests.
			const bool stencil = out == Out::Stencil;
			const bool depth = out == Out::Depth || stencil;
			const VkFormat format = TargetFormat(out);
			// The view covers both planes; the readback takes the one written.
			const VkImageAspectFlags aspect = stencil ? VK_IMAGE_ASPECT_STENCIL_BIT : depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
			Image target = MakeImage(format,
				VK_IMAGE_USAGE_TRANSFER_SRC_BIT | (depth ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT),
				stencil ? VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT : aspect);

			VkAttachmentDescription att = {};
			att.format = format;
			att.samples = VK_SAMPLE_COUNT_1_BIT;
			// The clear gives discarded pixels a known value. Without it the two readbacks could
			// differ where neither shader wrote.
			att.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
			att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
			att.stencilLoadOp = stencil ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
			att.stencilStoreOp = stencil ? VK_ATTACHMENT_STORE_OP_STORE : VK_ATTACHMENT_STORE_OP_DONT_CARE;
			att.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
			// The render pass leaves the image in the layout that the copy names, so no separate
			// transition is recorded.
			att.finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
			const VkAttachmentReference ref = {0, depth ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
			VkSubpassDescription sub = {};
			sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
			// The single reference serves as colour or as depth attachment, never as both.
			sub.colorAttachmentCount = depth ? 0 : 1;
			sub.pColorAttachments = depth ? nullptr : &ref;
			sub.pDepthStencilAttachment = depth ? &ref : nullptr;
			VkRenderPassCreateInfo rpi = {};
			rpi.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
			rpi.attachmentCount = 1;
			rpi.pAttachments = &att;
			rpi.subpassCount = 1;
			rpi.pSubpasses = &sub;
			VkRenderPass rp;
			// Checks in Draw are EXPECT ones, because a fatal assertion cannot return from a
			// function that yields a vector.
			EXPECT_EQ(vkCreateRenderPass(setup.device, &rpi, nullptr, &rp), VK_SUCCESS);
			VKFramebufferBuilder fbb;
			fbb.AddAttachment(target.view);
			fbb.SetRenderPass(rp);
			fbb.SetSize(W, H, 1);
			const VkFramebuffer fb = fbb.Create(setup.device);

			// HLSL: texture t0, sampler s0 shifted to 1, constant buffer b0 shifted to 2.
			VKDescriptorSetLayoutBuilder dslb;
			// Filled for HLSL alone, and freed under the same condition at the end.
			Buffer ubo;
			if (hlsl)
			{
				dslb.AddBinding(0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_FRAGMENT_BIT);
				dslb.AddBinding(1, VK_DESCRIPTOR_TYPE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT);
				dslb.AddBinding(2, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_FRAGMENT_BIT);
				ubo = MakeBuffer(sizeof(constants), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, constants);
			}
			else
				dslb.AddBinding(0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT);
			const VkDescriptorSetLayout dsl = dslb.Create(setup.device);
			VKPipelineLayoutBuilder plb;
			plb.AddDescriptorSet(dsl);
			// GLSL reads its constants as push constants, so its set holds one binding; HLSL has
			// them in the uniform buffer instead.
			if (!hlsl)
				plb.AddPushConstants(VK_SHADER_STAGE_FRAGMENT_BIT, 0, 32);
			const VkPipelineLayout layout = plb.Create(setup.device);

			VKGraphicsPipelineBuilder gpb;
			// The HLSL entries keep their names in the SPIR-V.
			gpb.SetShaderStage(VK_SHADER_STAGE_VERTEX_BIT, vs, "main");
			gpb.SetShaderStage(VK_SHADER_STAGE_FRAGMENT_BIT, fs, hlsl ? entry : "main");
			// A vertex is 40 bytes: position at 0, coordinate at 16, colour at 24. The colour is
			// not fed to the pipeline.
			gpb.AddVertexBuffer(0, sizeof(Vertex));
			gpb.AddVertexAttribute(0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0);
			if (coordinate)
				gpb.AddVertexAttribute(1, 0, VK_FORMAT_R32G32_SFLOAT, 16);
			gpb.SetPrimitiveTopology(VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP);
			// Without culling, the y flip in the vertex shader cannot make the quad vanish by
			// reversing its winding.
			gpb.SetNoCullRasterizationState();
			if (depth)
			{
				// Vulkan writes depth only while the depth test is enabled, so depth rows turn on
				// both and compare with ALWAYS. Stencil rows turn both off.
				gpb.SetDepthState(!stencil, !stencil, VK_COMPARE_OP_ALWAYS);
				// The subpass has no colour attachment, so the pipeline must not carry blend state
				// for one.
				gpb.ClearBlendAttachments();
			}
			else
			{
				gpb.SetNoDepthTestState();
				gpb.SetNoBlendingState();
			}
			if (stencil)
			{
				// The fields are fail, pass, depth fail, compare, compare mask, write mask and
				// reference. A fragment that survives writes 1, and a discarded one leaves the
				// cleared 0.
				const VkStencilOpState op = {VK_STENCIL_OP_KEEP, VK_STENCIL_OP_REPLACE, VK_STENCIL_OP_KEEP, VK_COMPARE_OP_ALWAYS, 0xFF, 0xFF, 1};
				gpb.SetStencilState(true, op, op);
			}
			else
				gpb.SetNoStencilState();
			gpb.SetDynamicViewportAndScissorState();
			gpb.SetPipelineLayout(layout);
			gpb.SetRenderPass(rp, 0);
			const VkPipeline pipeline = gpb.Create(setup.device);
			EXPECT_NE(pipeline, VK_NULL_HANDLE);

			// One pool shape serves both layouts: an HLSL set uses the first three entries, a GLSL
			// set the last.
			VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1}, {VK_DESCRIPTOR_TYPE_SAMPLER, 1},
				{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1}, {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1}};
			VkDescriptorPoolCreateInfo dpi = {};
			dpi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
			dpi.maxSets = 1;
			dpi.poolSizeCount = static_cast<u32>(std::size(sizes));
			dpi.pPoolSizes = sizes;
			VkDescriptorPool dp;
			EXPECT_EQ(vkCreateDescriptorPool(setup.device, &dpi, nullptr, &dp), VK_SUCCESS);
			VkDescriptorSetAllocateInfo dai = {};
			dai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
			dai.descriptorPool = dp;
			dai.descriptorSetCount = 1;
			dai.pSetLayouts = &dsl;
			VkDescriptorSet set;
			EXPECT_EQ(vkAllocateDescriptorSets(setup.device, &dai, &set), VK_SUCCESS);
			VKDescriptorWriteBatch writes;
			if (hlsl)
			{
				writes.AddImageDescriptorWrite(set, 0, source.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, false);
				// For a pure sampler descriptor Vulkan ignores the view and the layout.
				VkDescriptorImageInfo si = {sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
				VkWriteDescriptorSet w = {};
				w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
				w.dstSet = set;
				w.dstBinding = 1;
				w.descriptorCount = 1;
				w.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
				w.pImageInfo = &si;
				vkUpdateDescriptorSets(setup.device, 1, &w, 0, nullptr);
				writes.AddBufferDescriptorWrite(set, 2, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, ubo.buffer, 0, sizeof(constants));
			}
			else
				writes.AddCombinedImageSamplerDescriptorWrite(set, 0, source.view, sampler, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
			// The batched writes take effect here, which must come before the command buffer binds
			// the set.
			writes.Update(setup.device);

			const u32 bpp = TexelBytes(out);
			// Rows are packed without gaps: 64 texels need 512 bytes for Colour16, 128 for UInt16
			// and 64 for Stencil.
			Buffer down = MakeBuffer(size_t(W) * H * bpp, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
			Submit([&](VkCommandBuffer cb) {
				// Colour targets start at zero, depth at 1.0 and stencil at 0, the value that
				// marks a discard.
				VkClearValue clear = {};
				if (depth)
					clear.depthStencil = {1.0f, 0};
				VkRenderPassBeginInfo rbi = {};
				rbi.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
				rbi.renderPass = rp;
				rbi.framebuffer = fb;
				rbi.renderArea = {{0, 0}, {W, H}};
				rbi.clearValueCount = 1;
				rbi.pClearValues = &clear;
				vkCmdBeginRenderPass(cb, &rbi, VK_SUBPASS_CONTENTS_INLINE);
				vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
				const VkViewport vp = {0.0f, 0.0f, static_cast<float>(W), static_cast<float>(H), 0.0f, 1.0f};
				const VkRect2D sc = {{0, 0}, {W, H}};
				vkCmdSetViewport(cb, 0, 1, &vp);
				vkCmdSetScissor(cb, 0, 1, &sc);
				vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 0, nullptr);
				if (!hlsl)
					vkCmdPushConstants(cb, layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(constants), constants);
				const VkDeviceSize offset = 0;
				vkCmdBindVertexBuffers(cb, 0, 1, &vertices.buffer, &offset);
				vkCmdDraw(cb, 4, 1, 0, 0);
				vkCmdEndRenderPass(cb);
				VkBufferImageCopy copy = {};
				// A copy names one plane. The buffer row length stays zero, which means tightly
				// packed rows.
				copy.imageSubresource = {aspect, 0, 0, 1};
				copy.imageExtent = {W, H, 1};
				vkCmdCopyImageToBuffer(cb, target.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, down.buffer, 1, &copy);
			});

			// Submit has waited for the work, so the buffer is complete and the objects below are
			// no longer in use by the device.
			const std::vector<u8> bytes = ReadBack(down, size_t(W) * H * bpp);
			Free(down);
			if (hlsl)
				Free(ubo);
			vkDestroyDescriptorPool(setup.device, dp, nullptr);
			vkDestroyPipeline(setup.device, pipeline, nullptr);
			vkDestroyPipelineLayout(setup.device, layout, nullptr);
			vkDestroyDescriptorSetLayout(setup.device, dsl, nullptr);
			vkDestroyFramebuffer(setup.device, fb, nullptr);
			vkDestroyRenderPass(setup.device, rp, nullptr);
			Free(target);
			return bytes;
		}

		// The attribute offset 16 in Draw is a literal and has to follow tex if the fields move.
		struct Vertex
		{
			float pos[4];
			float tex[2];
			float colour[4];
		};

		// Draw reads this member and the vertex buffer; the test body owns their creation and
		// release.
		VkSampler sampler = VK_NULL_HANDLE;
		Buffer vertices;
	};

	using d3d12test::CompileShader;

	// Whether a fragment shader reads any located input (the interpolated
	// coordinate): entries that only read their pixel position do not.
	bool ReadsLocatedInput(const std::vector<uint8_t>& spirv)
	{
		// SPIR-V is a stream of 32-bit words. Copying them avoids reading the byte vector through
		// a misaligned pointer.
		std::vector<u32> w(spirv.size() / 4);
		std::memcpy(w.data(), spirv.data(), w.size() * 4);
		// Decorations and variables are separate instructions, so ids are gathered first and
		// matched after the walk. Outputs carry locations too, and built-in inputs such as the
		// pixel position carry none, so neither list is enough alone.
		std::vector<u32> located, inputs;
		// The first five words are the module header. An empty module skips the loop and yields
		// false.
		for (size_t i = 5; i < w.size();)
		{
			// The low half of the first word is the opcode and the high half the length in words:
			// 0x0004003B is opcode 59 with 4 words.
			const u32 op = w[i] & 0xFFFF, n = w[i] >> 16;
			// A length of zero would keep i in place forever.
			if (n == 0)
				break;
			if (op == 71 && n >= 3 && w[i + 2] == 30) // OpDecorate Location
				located.push_back(w[i + 1]);
			// The operands are result type, result id and storage class, so the id is at i + 2 and
			// the class at i + 3.
			if (op == 59 && n >= 4 && w[i + 3] == 1) // OpVariable Input
				inputs.push_back(w[i + 2]);
			i += n;
		}
		for (u32 id : inputs)
			if (std::find(located.begin(), located.end(), id) != located.end())
				return true;
		return false;
	}

	TEST_F(ConvertShadersLavapipe, HLSLEntriesDrawTheGLSLPixels)
	{
		std::string hlsl, glsl;
		OpenWithTexts("shaders/dx11/convert.fx", "shaders/vulkan/convert.glsl", hlsl, glsl);
		// A skip or fatal failure inside the helper returns from the helper alone, so it has to be
		// noticed here.
		if (IsSkipped() || HasFatalFailure())
			return;

		sampler = MakePointSampler(VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE);
		ASSERT_NE(sampler, VK_NULL_HANDLE);
		// The top of the target at +1, as both vertex shaders expect.
		const Vertex quad[4] = {{{-1, 1, 0.5f, 1}, {0, 0}, {1, 1, 1, 1}}, {{1, 1, 0.5f, 1}, {1, 0}, {1, 1, 1, 1}},
			{{-1, -1, 0.5f, 1}, {0, 1}, {1, 1, 1, 1}}, {{1, -1, 0.5f, 1}, {1, 1}, {1, 1, 1, 1}}};
		vertices = MakeBuffer(sizeof(quad), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, quad);

		// A fixed seed gives the same source images on each run, so a mismatch can be repeated.
		std::mt19937 rng(121);
		std::vector<u32> colours(SW * SH);
		for (u32& c : colours)
			c = rng();
		// The shift leaves 24 bits, which a float holds exactly. Scaled by 2^-24 they fall in [0,
		// 1), the largest being 0xFFFFFF / 0x1000000.
		std::vector<float> floats(SW * SH);
		for (float& f : floats)
			f = static_cast<float>(rng() >> 8) * 0x1p-24f;
		Image colour_src = Upload(VK_FORMAT_R8G8B8A8_UNORM, SW, SH, colours.data(), SW * SH * 4);
		Image float_src = Upload(VK_FORMAT_R32_SFLOAT, SW, SH, floats.data(), SW * SH * 4);

		// GLSL requires the version line ahead of other code, so this head precedes the defines
		// and the text in each GLSL compile.
		const std::string glsl_head = "#version 460 core\n#extension GL_EXT_samplerless_texture_functions : require\n";
		// One vertex shader for both, so that only the pixel entries differ; a
		// bare one for the entries that read nothing but their position.
		const VkShaderModule vs = Module(CompileShader(glsl_head + "#define VERTEX_SHADER 1\n" + glsl, "vert", {"--target-env", "vulkan1.1"}));
		// Declares location 0 alone, so Draw must leave out the coordinate attribute when this
		// module is used.
		const VkShaderModule bare_vs = Module(CompileShader(glsl_head + "layout(location = 0) in vec4 a_pos;\n"
																"void main() { gl_Position = vec4(a_pos.x, -a_pos.y, a_pos.z, a_pos.w); }\n",
			"vert", {"--target-env", "vulkan1.1"}));

		for (const ConvertCase& c : kCases)
		{
			const char* entry = ShaderConvertEntryName(c.shader);
			SCOPED_TRACE(entry);
			const bool depth_out = c.out == Out::Depth;
			// The depth-output form is looked up first; a shader without such a row falls back to
			// its plain selector.
			u8 row = ConvertShaderTable::IndexOf(ShaderConvertSelector(c.shader, 15, depth_out));
			if (row == ConvertShaderTable::Invalid)
				row = ConvertShaderTable::IndexOf(ShaderConvertSelector(c.shader, 15));
			ASSERT_NE(row, ConvertShaderTable::Invalid);
			// Texture t0, sampler s0 and buffer b0 would all land on binding 0. The shifts move
			// the last two to 1 and 2, where Draw's layout has them.
			std::vector<std::string> hlsl_options = {"-D", "-e", entry, "--auto-map-locations", "--shift-sampler-binding", "frag", "1",
				"--shift-UBO-binding", "frag", "2", "-DDX12=1"};
			const ShaderMacroList macros = ConvertShaderTable::Macros(row);
			// The macros of the table row go into the compile, so the entry is built with that
			// row's settings.
			for (const auto& [name, value] : macros.GetMacros())
				hlsl_options.push_back("-D" + name + "=" + value);
			// Defining the entry's name as main turns that one function into the GLSL entry point.
			// The output switches follow the target: UInt16 sets the integer one to 1 and leaves
			// depth and stencil at 0.
			const std::string glsl_defines = std::string("#define FRAGMENT_SHADER 1\n#define ") + entry + " main\n#define HAS_BILN 0\n" +
											 "#define HAS_INTEGER_OUTPUT " + ((c.out == Out::UInt16 || c.out == Out::UInt32) ? "1" : "0") + "\n" +
											 "#define HAS_DEPTH_OUTPUT " + (depth_out ? "1" : "0") + "\n#define HAS_STENCIL_OUTPUT " +
											 (c.out == Out::Stencil ? "1" : "0") + "\n";
			const std::vector<uint8_t> hlsl_spirv = CompileShader(hlsl, "frag", hlsl_options);
			const VkShaderModule hlsl_fs = Module(hlsl_spirv);
			const bool reads_coordinate = ReadsLocatedInput(hlsl_spirv);
			const VkShaderModule glsl_fs = Module(CompileShader(glsl_head + glsl_defines + glsl, "frag", {"--target-env", "vulkan1.1"}));
			// A row without both modules is passed over so that the later rows are still drawn.
			if (!hlsl_fs || !glsl_fs)
				continue;
			const Image& src = c.source == Source::Colour ? colour_src : float_src;
			// The vertex shader and the attribute list are chosen by the same flag, since they
			// have to agree.
			const std::vector<u8> from_hlsl =
				Draw(true, reads_coordinate ? vs : bare_vs, hlsl_fs, entry, src, c.out, c.constants.hlsl, reads_coordinate);
			// The GLSL draw keeps the full vertex shader and leaves the coordinate flag at its
			// default of true.
			const std::vector<u8> from_glsl = Draw(false, vs, glsl_fs, entry, src, c.out, c.constants.glsl);
			EXPECT_EQ(from_hlsl, from_glsl);
			vkDestroyShaderModule(setup.device, hlsl_fs, nullptr);
			vkDestroyShaderModule(setup.device, glsl_fs, nullptr);
		}

		vkDestroyShaderModule(setup.device, vs, nullptr);
		vkDestroyShaderModule(setup.device, bare_vs, nullptr);
		Free(colour_src);
		Free(float_src);
		Free(vertices);
		vkDestroySampler(setup.device, sampler, nullptr);
	}
} // namespace
