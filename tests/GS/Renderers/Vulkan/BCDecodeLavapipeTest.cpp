// The texture cache's block decoders against lavapipe's own decoding of the
// same blocks: a compute shader texelFetch-es every texel of the compressed
// image and writes the floats it gets into a storage buffer.

#include "RawVulkanObjects.h"

#include "GS/Renderers/HW/TextureCache/GSTextureBlockDecoders.h"

#include "tests/support/GlslangValidator.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <random>

namespace
{
	// The push constant width turns a 2D texel position into a row-major index; with std430 the
	// vec4 array has a 16-byte stride, so the host can read it as packed floats, four a texel.
	// texelFetch takes no filtering or wrapping from the sampler. The 8 x 8 group size ties in
	// with the group counts in DeviceDecode.
	constexpr const char* kFetchShader = R"(#version 450
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0) uniform sampler2D bc;
layout(set = 0, binding = 1, std430) writeonly buffer Texels { vec4 texels[]; };
layout(push_constant) uniform Size { uint width; };
void main()
{
	ivec2 p = ivec2(gl_GlobalInvocationID.xy);
	texels[uint(p.y) * width + uint(p.x)] = texelFetch(bc, p, 0);
}
)";

	// Holds the objects that do not depend on the format. A test calls CreateDevice, then
	// MakePipeline once, then DeviceDecode as often as it likes; that call makes and frees its own
	// images, buffers and descriptor pool, and TearDown releases the rest.
	class BCDecodeLavapipe : public vktest::VulkanInstanceTest
	{
	protected:
		using Buffer = vktest::RawVulkanObjects::Buffer;
		using Image = vktest::RawVulkanObjects::Image;

		void TearDown() override
		{
			// A test that skips before CreateDevice gets here without a device. With a device but
			// a half-built pipeline the calls below still work, since Vulkan's destroy functions
			// ignore null handles.
			if (setup.device)
			{
				// Nothing may still be in use by the queue when it is destroyed, even after a
				// failed wait in DeviceDecode.
				vkDeviceWaitIdle(setup.device);
				vkDestroyPipeline(setup.device, pipeline, nullptr);
				vkDestroyPipelineLayout(setup.device, pipeline_layout, nullptr);
				vkDestroyDescriptorSetLayout(setup.device, set_layout, nullptr);
				vkDestroySampler(setup.device, sampler, nullptr);
				vkDestroyCommandPool(setup.device, pool, nullptr);
			}
			// Goes last, because the calls above still need setup.device and Vulkan wants child
			// objects destroyed before their device.
			vktest::VulkanInstanceTest::TearDown();
		}

		void MakePipeline(const std::vector<uint8_t>& spirv)
		{
			// Bindings, types and the 4-byte push constant range must match the declarations in
			// kFetchShader, as must the descriptor writes in DeviceDecode.
			VkDescriptorSetLayoutBinding bindings[2] = {};
			bindings[0].binding = 0;
			bindings[0].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
			bindings[0].descriptorCount = 1;
			bindings[0].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
			bindings[1].binding = 1;
			bindings[1].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
			bindings[1].descriptorCount = 1;
			bindings[1].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
			VkDescriptorSetLayoutCreateInfo dli = {};
			dli.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
			dli.bindingCount = 2;
			dli.pBindings = bindings;
			ASSERT_EQ(vkCreateDescriptorSetLayout(setup.device, &dli, nullptr, &set_layout), VK_SUCCESS);
			VkPushConstantRange range = {VK_SHADER_STAGE_COMPUTE_BIT, 0, 4};
			VkPipelineLayoutCreateInfo pli = {};
			pli.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
			pli.setLayoutCount = 1;
			pli.pSetLayouts = &set_layout;
			pli.pushConstantRangeCount = 1;
			pli.pPushConstantRanges = &range;
			ASSERT_EQ(vkCreatePipelineLayout(setup.device, &pli, nullptr, &pipeline_layout), VK_SUCCESS);

			// pCode points to 32-bit words, so the bytes are copied into a vector with that
			// alignment. codeSize still counts bytes and must be a multiple of 4, which the
			// rounding down of the word count ensures.
			std::vector<u32> code(spirv.size() / 4);
			std::memcpy(code.data(), spirv.data(), code.size() * 4);
			VkShaderModuleCreateInfo smi = {};
			smi.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
			smi.codeSize = code.size() * 4;
			smi.pCode = code.data();
			VkShaderModule module;
			ASSERT_EQ(vkCreateShaderModule(setup.device, &smi, nullptr, &module), VK_SUCCESS);
			VkComputePipelineCreateInfo cpi = {};
			cpi.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
			cpi.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
			cpi.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
			cpi.stage.module = module;
			cpi.stage.pName = "main";
			cpi.layout = pipeline_layout;
			// The result is kept and tested only after the module is destroyed, so the module is
			// released on failure too; a finished pipeline no longer needs it.
			const VkResult res = vkCreateComputePipelines(setup.device, VK_NULL_HANDLE, 1, &cpi, nullptr, &pipeline);
			vkDestroyShaderModule(setup.device, module, nullptr);
			ASSERT_EQ(res, VK_SUCCESS);

			// Needed only because the shader's binding is a combined image sampler.
			VkSamplerCreateInfo sci = {};
			sci.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
			sci.magFilter = sci.minFilter = VK_FILTER_NEAREST;
			sci.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
			sci.addressModeU = sci.addressModeV = sci.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
			ASSERT_EQ(vkCreateSampler(setup.device, &sci, nullptr, &sampler), VK_SUCCESS);

			VkCommandPoolCreateInfo pci = {};
			pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
			pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
			pci.queueFamilyIndex = setup.graphics_queue_family_index;
			ASSERT_EQ(vkCreateCommandPool(setup.device, &pci, nullptr, &pool), VK_SUCCESS);
		}

		// The device's texels (RGBA floats) for a W x H image of the given blocks.
		std::vector<float> DeviceDecode(VkFormat format, const std::vector<u8>& blocks, u32 w, u32 h)
		{
			// A function that returns a value cannot use the ASSERT macros, so the checks here are
			// EXPECTs: a failure is recorded and the function runs on.
			const vktest::RawVulkanObjects raw(setup);
			Buffer up = raw.MakeBuffer(blocks.size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT, blocks.data());
			// One vec4 of four 4-byte floats a texel: 128 x 64 texels take 131072 bytes.
			const VkDeviceSize out_size = VkDeviceSize(w) * h * 16;
			Buffer down = raw.MakeBuffer(out_size, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
			Image bc = raw.MakeImage(format, w, h, VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_COLOR_BIT);

			// Room for exactly the one set allocated below; destroying the pool at the end frees
			// that set as well.
			VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1}, {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1}};
			VkDescriptorPoolCreateInfo dpi = {};
			dpi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
			dpi.maxSets = 1;
			dpi.poolSizeCount = 2;
			dpi.pPoolSizes = sizes;
			VkDescriptorPool dpool;
			EXPECT_EQ(vkCreateDescriptorPool(setup.device, &dpi, nullptr, &dpool), VK_SUCCESS);
			VkDescriptorSetAllocateInfo dai = {};
			dai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
			dai.descriptorPool = dpool;
			dai.descriptorSetCount = 1;
			dai.pSetLayouts = &set_layout;
			VkDescriptorSet set;
			EXPECT_EQ(vkAllocateDescriptorSets(setup.device, &dai, &set), VK_SUCCESS);
			// This names the layout the image will have when the shader reads it. At this point it
			// is still undefined; the second image barrier brings it there.
			const VkDescriptorImageInfo ii = {sampler, bc.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
			const VkDescriptorBufferInfo bi = {down.buffer, 0, out_size};
			VkWriteDescriptorSet writes[2] = {};
			for (VkWriteDescriptorSet& wr : writes)
			{
				wr.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
				wr.dstSet = set;
				wr.descriptorCount = 1;
			}
			writes[0].dstBinding = 0;
			writes[0].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
			writes[0].pImageInfo = &ii;
			writes[1].dstBinding = 1;
			writes[1].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
			writes[1].pBufferInfo = &bi;
			vkUpdateDescriptorSets(setup.device, 2, writes, 0, nullptr);

			VkCommandBufferAllocateInfo cai = {};
			cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
			cai.commandPool = pool;
			cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
			cai.commandBufferCount = 1;
			VkCommandBuffer cb;
			EXPECT_EQ(vkAllocateCommandBuffers(setup.device, &cai, &cb), VK_SUCCESS);
			VkCommandBufferBeginInfo cbi = {};
			cbi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
			vkBeginCommandBuffer(cb, &cbi);
			VkImageMemoryBarrier ib = {};
			ib.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
			ib.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
			// Coming from UNDEFINED lets the old contents be dropped, which is fine as the copy
			// overwrites the whole image.
			ib.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
			ib.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
			ib.srcQueueFamilyIndex = ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
			ib.image = bc.image;
			ib.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
			vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1, &ib);
			// The zero row length and image height mean tightly packed data, so blocks are laid
			// out row by row: at width 128, block 32 starts the second row. The test's texel
			// arithmetic relies on this order.
			VkBufferImageCopy copy = {};
			copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
			copy.imageExtent = {w, h, 1};
			vkCmdCopyBufferToImage(cb, up.buffer, bc.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
			// The same barrier structure now makes the copied blocks visible to the shader and
			// moves the image to the layout named in the descriptor.
			ib.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
			ib.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
			ib.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
			ib.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
			vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0, nullptr, 0, nullptr, 1, &ib);
			vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
			vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout, 0, 1, &set, 0, nullptr);
			vkCmdPushConstants(cb, pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 4, &w);
			// Each group covers 8 x 8 texels, so w and h must be multiples of 8 for every texel to
			// be written: 128 x 64 gives 16 x 8 groups.
			vkCmdDispatch(cb, w / 8, h / 8, 1);
			// Waiting on the fence alone does not make shader writes visible to the host; this
			// barrier does.
			VkBufferMemoryBarrier bb = {};
			bb.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
			bb.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
			bb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
			bb.srcQueueFamilyIndex = bb.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
			bb.buffer = down.buffer;
			bb.size = VK_WHOLE_SIZE;
			vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1, &bb, 0, nullptr);
			vkEndCommandBuffer(cb);

			VkFenceCreateInfo fi = {};
			fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
			VkFence fence;
			vkCreateFence(setup.device, &fi, nullptr, &fence);
			VkSubmitInfo si = {};
			si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
			si.commandBufferCount = 1;
			si.pCommandBuffers = &cb;
			EXPECT_EQ(vkQueueSubmit(setup.graphics_queue, 1, &si, fence), VK_SUCCESS);
			// The wait has no practical time limit. The read-back and the frees below depend on
			// the work being finished.
			EXPECT_EQ(vkWaitForFences(setup.device, 1, &fence, VK_TRUE, UINT64_MAX), VK_SUCCESS);

			std::vector<float> out(size_t(w) * h * 4);
			void* p = nullptr;
			// The mapping is read without vkInvalidateMappedMemoryRanges, so MakeBuffer has to
			// supply host-visible, coherent memory.
			vkMapMemory(setup.device, down.memory, 0, VK_WHOLE_SIZE, 0, &p);
			std::memcpy(out.data(), p, out.size() * 4);
			vkUnmapMemory(setup.device, down.memory);
			vkDestroyFence(setup.device, fence, nullptr);
			vkFreeCommandBuffers(setup.device, pool, 1, &cb);
			vkDestroyDescriptorPool(setup.device, dpool, nullptr);
			raw.Free(bc);
			raw.Free(up);
			raw.Free(down);
			return out;
		}

		// Null until MakePipeline sets them, which is what lets TearDown run after a partial
		// set-up.
		VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
		VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
		VkPipeline pipeline = VK_NULL_HANDLE;
		VkSampler sampler = VK_NULL_HANDLE;
		VkCommandPool pool = VK_NULL_HANDLE;
	};

	constexpr u8 kOpaque[16] = {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255};

	// Low byte first: bytes 00 F8 give 0xF800, full red in 5:6:5.
	u16 Colour(const u8* c) { return static_cast<u16>(c[0] | (c[1] << 8)); }
	void SetColour(u8* c, u16 v)
	{
		c[0] = static_cast<u8>(v);
		c[1] = static_cast<u8>(v >> 8);
	}

	// Puts a colour block in the four-colour (colour 0 > colour 1) or the
	// three-colour (colour 0 <= colour 1) order; some three-colour blocks get
	// equal colours.
	void OrderColours(u8* colour_block, bool three_colour, bool equal)
	{
		u16 c0 = Colour(colour_block), c1 = Colour(colour_block + 2);
		// Swapping cannot order equal colours, so they are set one apart. Raising colour 0 to at
		// least 1 first keeps the subtraction from wrapping: 0, 0 becomes 1, 0.
		if (c0 == c1 && !three_colour)
		{
			c0 = std::max<u16>(c0, 1);
			c1 = static_cast<u16>(c0 - 1);
		}
		// Swaps when the present order is the wrong one. Equal colours reach this only in the
		// three-colour case, where they already count as ordered.
		if ((c0 > c1) == three_colour)
			std::swap(c0, c1);
		// To be asked for only together with three_colour, since equal colours select that mode;
		// the callers' index masks see to it.
		if (equal)
			c1 = c0;
		SetColour(colour_block, c0);
		SetColour(colour_block + 2, c1);
	}

	// Writes count bits of value at bit position pos of a 16-byte block.
	void PutBits(u8* block, u32 pos, u32 count, u32 value)
	{
		// Bits go in from the lowest up, and the neighbours keep their values. A count of 0 writes
		// nothing; pos + count must stay within 128.
		for (u32 i = 0; i < count; i++, pos++)
			block[pos / 8] = static_cast<u8>((block[pos / 8] & ~(1u << (pos % 8))) | (((value >> i) & 1) << (pos % 8)));
	}

	// The real values the BC1 to BC3 definitions give each texel, in 0..255:
	// 5:6:5 channels as v / 31 and v / 63, interpolants in real arithmetic.
	struct Texel
	{
		// Red, green, blue, alpha.
		double v[4];
		// Whether the channel is a blend of two endpoints, which decides the tolerance in the
		// test. Endpoints and fixed 0 or 255 values are not.
		bool interpolated[4];
	};
	// Takes kind 1, 2 or 3 only. BC1 is a lone 8-byte colour block; BC2 and BC3 put 8 bytes of
	// alpha before it.
	std::array<Texel, 16> Defined(int kind, const u8* blk)
	{
		const u8* cb = kind == 1 ? blk : blk + 8;
		const u16 c0 = Colour(cb), c1 = Colour(cb + 2);
		// BC2 and BC3 colours are four-colour whatever the endpoint order, so their blocks in
		// three-colour order check that the decoder ignores it.
		const bool three = kind == 1 && c0 <= c1;
		const auto channel = [](u16 colour, int ch) {
			// Not rounded: a green of 32 gives 32 x 255 / 63 = 129.52.
			return ch == 0 ? (colour >> 11) * 255.0 / 31 : ch == 1 ? ((colour >> 5) & 63) * 255.0 / 63 : (colour & 31) * 255.0 / 31;
		};
		double alphas[8] = {};
		if (kind == 3)
		{
			const double a0 = blk[0], a1 = blk[1];
			alphas[0] = a0;
			alphas[1] = a1;
			// With a0 = 200 and a1 = 60 there are six blends, from k = 2 at 1260 / 7 = 180 to k =
			// 7 at 560 / 7 = 80. With 60 and 200 there are four, from 440 / 5 = 88 to 860 / 5 =
			// 172, and codes 6 and 7 are fixed at 0 and 255.
			for (int k = 2; k < 8; k++)
				alphas[k] = a0 > a1 ? ((8 - k) * a0 + (k - 1) * a1) / 7 : k < 6 ? ((6 - k) * a0 + (k - 1) * a1) / 5 : k == 6 ? 0 : 255;
		}
		std::array<Texel, 16> out{};
		for (u32 t = 0; t < 16; t++)
		{
			// One byte a row, two bits a texel from the low end: texel 6 is bits 4 and 5 of the
			// second index byte.
			const u32 i = (cb[4 + t / 4] >> ((t % 4) * 2)) & 3;
			Texel& x = out[t];
			for (int ch = 0; ch < 3; ch++)
			{
				const double e0 = channel(c0, ch), e1 = channel(c1, ch);
				// For endpoints 255 and 0, indices 2 and 3 give 170 and 85 with four colours, but
				// 127.5 and black with three.
				x.v[ch] = i == 0 ? e0 : i == 1 ? e1 : three ? (i == 2 ? (e0 + e1) / 2 : 0) : i == 2 ? (2 * e0 + e1) / 3 : (e0 + 2 * e1) / 3;
				x.interpolated[ch] = i == 2 || (i == 3 && !three);
			}
			// BC1 is transparent only at index 3 of a three-colour block. BC2 stores four bits a
			// texel, and the factor 17 maps 15 to exactly 255.
			if (kind == 1)
				x.v[3] = three && i == 3 ? 0 : 255;
			else if (kind == 2)
				x.v[3] = ((blk[t / 2] >> ((t & 1) * 4)) & 15) * 17;
			else
			{
				// The sixteen 3-bit codes fill bytes 2 to 7 and may straddle bytes, as texel 5
				// does at bits 15 to 17, so they are read as one 48-bit number. This counts on a
				// little-endian host.
				u64 bits = 0;
				std::memcpy(&bits, blk + 2, 6);
				const u32 k = static_cast<u32>(bits >> (t * 3)) & 7;
				x.v[3] = alphas[k];
				// Codes 6 and 7 are blends only when alpha 0 is the greater.
				x.interpolated[3] = k >= 2 && (blk[0] > blk[1] || k < 6);
			}
		}
		return out;
	}

	TEST_F(BCDecodeLavapipe, DecodersAgreeWithTheDevice)
	{
		if (std::system("command -v glslangValidator >/dev/null") != 0)
			TESTSUPPORT_SKIP_WITHOUT_TOOL("glslangValidator (glslang-tools)");
		CreateDevice();
		std::vector<uint8_t> spirv;
		std::string errors;
		int status = 0;
		ASSERT_TRUE(GlslangValidator::Compile(kFetchShader, "comp", {"-V", "-S", "comp"}, spirv, errors, status)) << errors;
		MakePipeline(spirv);

		struct Case
		{
			const char* name;
			VkFormat format;
			u32 block_bytes;
			// The BC number; it selects how blocks are prepared, which decoder runs and which
			// tolerances hold.
			int kind;
		};
		const Case cases[] = {
			{"BC1", VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 8, 1},
			{"BC2", VK_FORMAT_BC2_UNORM_BLOCK, 16, 2},
			{"BC3", VK_FORMAT_BC3_UNORM_BLOCK, 16, 3},
			{"BC7", VK_FORMAT_BC7_UNORM_BLOCK, 16, 7},
		};
		// All formats are checked before any is decoded, so one that cannot be sampled skips the
		// whole test.
		for (const Case& c : cases)
		{
			VkFormatProperties fp;
			vkGetPhysicalDeviceFormatProperties(setup.physical_device, c.format, &fp);
			if (!(fp.optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT))
				GTEST_SKIP() << "the device cannot sample " << c.name;
		}

		// 512 blocks a format: BC7 gets 64 of each mode, one for each of its partitions.
		constexpr u32 W = 128, H = 64, BW = W / 4;
		// The fixed seed repeats the same blocks on each run. The generator is shared by the
		// cases, so changing one case's size or place changes the blocks of those after it.
		std::mt19937 rng(2027);
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			std::vector<u8> blocks((W / 4) * (H / 4) * c.block_bytes);
			for (u8& b : blocks)
				b = static_cast<u8>(rng());
			for (size_t i = 0; i < blocks.size() / c.block_bytes; i++)
			{
				u8* blk = blocks.data() + i * c.block_bytes;
				if (c.kind == 1)
				{
					// Odd blocks are three-colour, and every sixteenth block, always an odd one,
					// has equal colours.
					OrderColours(blk, (i & 1) != 0, (i & 15) == 15);
				}
				else if (c.kind == 3)
				{
					// Both alpha modes, alpha 0 above alpha 1 and not.
					if ((blk[0] > blk[1]) != ((i & 1) != 0))
						std::swap(blk[0], blk[1]);
					// Bit 1 of the index picks the colour order while bit 0 picks the alpha mode,
					// so all four combinations occur.
					OrderColours(blk + 8, (i & 2) != 0, (i & 31) == 31);
				}
				else if (c.kind == 2)
				{
					OrderColours(blk + 8, (i & 2) != 0, (i & 31) == 31);
				}
				else
				{
					// Mode = the lowest set bit; the partition number follows it.
					const u32 mode = static_cast<u32>(i % 8);
					// i / 8 runs from 0 to 63: the six-bit modes see each partition once, while
					// mode 0 keeps the low four bits and sees its 16 partitions four times each.
					// Modes 4, 5 and 6 have no partition number.
					const u32 partition_bits = mode == 0 ? 4 : (mode == 1 || mode == 2 || mode == 3 || mode == 7) ? 6 : 0;
					// Clears the bits below the mode bit, which are random until now. Block 35 is
					// mode 3 with partition 4, so its first byte becomes 0x48.
					PutBits(blk, 0, mode + 1, 1u << mode);
					PutBits(blk, mode + 1, partition_bits, static_cast<u32>(i / 8));
				}
			}
			const std::vector<float> device = DeviceDecode(c.format, blocks, W, H);

			int max_colour = 0, max_alpha = 0, failures = 0;
			for (u32 b = 0; b < blocks.size() / c.block_bytes; b++)
			{
				const u8* blk = blocks.data() + b * c.block_bytes;
				u32 ours[16];
				u8* out = reinterpret_cast<u8*>(ours);
				switch (c.kind)
				{
					case 1: DecompressBC1Block(0, 0, 16, blk, out, kOpaque); break;
					case 2: DecompressBC2Block(0, 0, 16, blk, out); break;
					case 3: DecompressBC3Block(0, 0, 16, blk, out); break;
					default: DecompressBC7Block(blk, ours); break;
				}
				// Left at zero for BC7, which is why the checks below test the kind before using
				// it.
				const std::array<Texel, 16> exact = c.kind == 7 ? std::array<Texel, 16>{} : Defined(c.kind, blk);
				for (u32 t = 0; t < 16; t++)
				{
					// Blocks run row by row over the image, texels row by row within a block.
					// Block 33, texel 6 lies at x = 6, y = 5, so its index is 5 x 128 + 6 = 646.
					const size_t texel = size_t(b / BW * 4 + t / 4) * W + b % BW * 4 + t % 4;
					for (u32 ch = 0; ch < 4; ch++)
					{
						const int mine = int((ours[t] >> (ch * 8)) & 0xFF);
						const float f = device[texel * 4 + ch];
						// Rounds to the nearest 8-bit value, as truncating could lose a step to
						// float error.
						const int diff = std::abs(mine - static_cast<int>(std::lround(f * 255.0f)));
						(ch == 3 ? max_alpha : max_colour) = std::max(ch == 3 ? max_alpha : max_colour, diff);
						// BC7 is defined in integers: the device must match exactly. The BC1 to BC3
						// definitions give real values; the device's own rounding of those may
						// be up to 2 away from ours, its fixed alphas not at all.
						const bool interpolated = c.kind != 7 && exact[t].interpolated[ch];
						// Interpolation is tested before the channel, so blended BC3 alphas get 2
						// while BC1, BC2 and the remaining BC3 alphas must match exactly.
						const int device_tolerance = c.kind == 7 ? 0 : interpolated ? 2 : ch == 3 ? 0 : 1;
						// The decoder widens endpoints by the system's shift formula (within one
						// step of v x 255 / 31 or / 63) and divides interpolants truncating, so
						// endpoints lie within 1 of the real value and interpolants within 2;
						// interpolated BC3 alphas are the next lower value.
						const double defined_tolerance = ch == 3 ? 0.999 : interpolated ? 2.0 - 1e-9 : 1.0 - 1e-9;
						const bool bad = diff > device_tolerance || (c.kind != 7 && std::abs(mine - exact[t].v[ch]) > defined_tolerance);
						// The count rises for every bad channel, but only the first eight of a
						// format are printed in detail.
						if (bad && failures++ < 8)
							ADD_FAILURE() << "block " << b << " (first bytes " << int(blk[0]) << " " << int(blk[1]) << " " << int(blk[2]) << " "
										  << int(blk[3]) << ") texel " << t << " channel " << ch << ": ours " << mine << ", device " << f * 255.0f
										  << ", defined " << (c.kind == 7 ? -1.0 : exact[t].v[ch]);
					}
				}
			}
			std::printf("%s: largest colour difference %d, largest alpha difference %d\n", c.name, max_colour, max_alpha);
			// Gives the full count, and being non-fatal lets the remaining formats run.
			EXPECT_EQ(failures, 0);
		}
	}
} // namespace
