// The texture cache's block decoders against lavapipe's own sampling of the
// same blocks (a nearest-filter blit out of the compressed image).

#include "RawVulkanObjects.h"

#include "GS/Renderers/HW/GSTextureBlockDecoders.h"

#include <array>
#include <cstring>
#include <random>

namespace
{
	// Checks the CPU block decoders by decoding the same random blocks on the Vulkan device and
	// comparing every texel. The fixture uploads the blocks to a compressed image, blits that to
	// an RGBA8 image and reads the result back through a buffer. The test builds the blocks for
	// each format, steering some of them into particular modes, then decodes them one at a time on
	// the CPU. Alpha and colour have separate tolerances for each format. CreateDevice has to run
	// before any of the helpers.
	class BCDecodeLavapipe : public vktest::VulkanInstanceTest
	{
	protected:
		using Buffer = vktest::RawVulkanObjects::Buffer;
		using Image = vktest::RawVulkanObjects::Image;
		// The caller owns the result and must hand it to Free; the helper object made here is only
		// a temporary around setup.
		Buffer MakeBuffer(VkDeviceSize size, VkBufferUsageFlags usage) { return vktest::RawVulkanObjects(setup).MakeBuffer(size, usage); }
		Image MakeImage(VkFormat format, u32 w, u32 h, VkImageUsageFlags usage) { return vktest::RawVulkanObjects(setup).MakeImage(format, w, h, usage); }
		template <typename T>
		void Free(T& object) { vktest::RawVulkanObjects(setup).Free(object); }

		// Both stages are TRANSFER because the images are only copied and blitted. The range is
		// one mip level and one layer, which is all the copies and the blit touch.
		static void Barrier(VkCommandBuffer cb, VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags src, VkAccessFlags dst)
		{
			VkImageMemoryBarrier b = {};
			b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
			b.srcAccessMask = src;
			b.dstAccessMask = dst;
			b.oldLayout = from;
			b.newLayout = to;
			b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
			b.image = image;
			b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
			vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1, &b);
		}

		// The device's RGBA8 texels for a W x H image of the given blocks.
		std::vector<u32> DeviceDecode(VkFormat format, const std::vector<u8>& blocks, u32 w, u32 h)
		{
			Buffer up = MakeBuffer(blocks.size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
			Buffer down = MakeBuffer(size_t(w) * h * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
			void* p = nullptr;
			vkMapMemory(setup.device, up.memory, 0, VK_WHOLE_SIZE, 0, &p);
			std::memcpy(p, blocks.data(), blocks.size());
			vkUnmapMemory(setup.device, up.memory);
			Image bc = MakeImage(format, w, h, VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT);
			Image rgba = MakeImage(VK_FORMAT_R8G8B8A8_UNORM, w, h, VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);

			VkCommandPoolCreateInfo pci = {};
			pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
			pci.queueFamilyIndex = setup.graphics_queue_family_index;
			VkCommandPool pool;
			vkCreateCommandPool(setup.device, &pci, nullptr, &pool);
			VkCommandBufferAllocateInfo cai = {};
			cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
			cai.commandPool = pool;
			cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
			cai.commandBufferCount = 1;
			VkCommandBuffer cb;
			vkAllocateCommandBuffers(setup.device, &cai, &cb);
			VkCommandBufferBeginInfo bi = {};
			bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
			vkBeginCommandBuffer(cb, &bi);
			// UNDEFINED as the old layout lets the driver discard the contents, which is fine
			// since the copy and the blit overwrite both images completely. Nothing was written
			// before, so the source access is 0.
			Barrier(cb, bc.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT);
			Barrier(cb, rgba.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT);
			// Serves both copies, the upload and the read-back, as each covers the whole image. A
			// row length of zero means tightly packed data.
			VkBufferImageCopy copy = {};
			copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
			copy.imageExtent = {w, h, 1};
			vkCmdCopyBufferToImage(cb, up.buffer, bc.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
			// Makes the uploaded blocks visible to the blit, which reads them in the source
			// layout.
			Barrier(cb, bc.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
				VK_ACCESS_TRANSFER_READ_BIT);
			// The blit does the decoding, since it converts between formats where a plain image
			// copy would move raw blocks. Source and destination have the same size, so each texel
			// maps to exactly one texel and no filtering mixes neighbours.
			VkImageBlit blit = {};
			blit.srcSubresource = blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
			blit.srcOffsets[1] = blit.dstOffsets[1] = {static_cast<int32_t>(w), static_cast<int32_t>(h), 1};
			vkCmdBlitImage(cb, bc.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, rgba.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit,
				VK_FILTER_NEAREST);
			Barrier(cb, rgba.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
				VK_ACCESS_TRANSFER_READ_BIT);
			vkCmdCopyImageToBuffer(cb, rgba.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, down.buffer, 1, &copy);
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
			// The buffer may be read, and the objects destroyed, only once the device is done with
			// them.
			vkWaitForFences(setup.device, 1, &fence, VK_TRUE, UINT64_MAX);

			std::vector<u32> out(size_t(w) * h);
			vkMapMemory(setup.device, down.memory, 0, VK_WHOLE_SIZE, 0, &p);
			std::memcpy(out.data(), p, out.size() * 4);
			vkUnmapMemory(setup.device, down.memory);
			vkDestroyFence(setup.device, fence, nullptr);
			// Destroying the pool also frees the command buffer allocated from it.
			vkDestroyCommandPool(setup.device, pool, nullptr);
			Free(bc);
			Free(rgba);
			Free(up);
			Free(down);
			return out;
		}
	};

	// One value for each of the 16 texels of a block. Only the BC1 call takes it, as BC2 and BC3
	// blocks carry their own alphas.
	constexpr u8 kOpaque[16] = {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255};

	TEST_F(BCDecodeLavapipe, DecodersAgreeWithTheDevice)
	{
		CreateDevice();
		struct Case
		{
			const char* name;
			VkFormat format;
			u32 block_bytes;
			int kind;
		};
		const Case cases[] = {
			{"BC1", VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 8, 1},
			{"BC2", VK_FORMAT_BC2_UNORM_BLOCK, 16, 2},
			{"BC3", VK_FORMAT_BC3_UNORM_BLOCK, 16, 3},
			{"BC7", VK_FORMAT_BC7_UNORM_BLOCK, 16, 7},
		};
		// The fixed seed gives the same blocks on every run, so a reported block can be
		// reproduced.
		std::mt19937 rng(2027);
		constexpr u32 W = 256, H = 256; // 4096 blocks: every BC7 mode with all of its partitions
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			VkFormatProperties fp;
			vkGetPhysicalDeviceFormatProperties(setup.physical_device, c.format, &fp);
			// DeviceDecode needs the format as a blit source. The skip leaves the whole test, so
			// formats later in the table are not compared either.
			if (!(fp.optimalTilingFeatures & VK_FORMAT_FEATURE_BLIT_SRC_BIT))
				GTEST_SKIP() << "the device cannot sample " << c.name;
			std::vector<u8> blocks((W / 4) * (H / 4) * c.block_bytes);
			for (u8& b : blocks)
				b = static_cast<u8>(rng());
			for (size_t i = 0; i < blocks.size() / c.block_bytes; i++)
			{
				u8* blk = blocks.data() + i * c.block_bytes;
				if (c.kind == 7)
				{
					// Every mode, eight blocks each: the mode is the lowest set bit.
					const u32 mode = static_cast<u32>(i % 8);
					// Clears the bits up to and including the mode bit, then sets that one. For
					// mode 3 the mask is 15, so 0xA7 becomes 0xA0 and then 0xA8. The 4096 blocks
					// give each mode 512.
					blk[0] = static_cast<u8>((blk[0] & ~((2u << mode) - 1)) | (1u << mode));
				}
				else if (c.kind == 1 && (i & 1))
				{
					// Half the BC1 blocks in the three-colour mode.
					std::swap(blk[0], blk[2]);
					std::swap(blk[1], blk[3]);
					// The endpoints are little-endian 16-bit values, so the high bytes 1 and 3 are
					// compared first. If the swap above put the larger one first, it is undone;
					// either way the first endpoint ends up not above the second, which selects
					// three colours. Even-numbered blocks keep their random order.
					if (blk[1] > blk[3] || (blk[1] == blk[3] && blk[0] > blk[2]))
					{
						std::swap(blk[0], blk[2]);
						std::swap(blk[1], blk[3]);
					}
				}
			}
			const std::vector<u32> device = DeviceDecode(c.format, blocks, W, H);
			// Our BC1 to BC3 colours truncate the interpolation of rounded endpoints; the device
			// interpolates in floating point. Only alpha reaches the cache's results.
			const int colour_tolerance = c.kind == 7 ? 1 : 2;
			// BC3 interpolated alphas truncate as the format definition here asks; lavapipe computes them
			// its own way, up to 2 apart. BC1, BC2 and BC7 alphas are exact.
			const int alpha_tolerance = c.kind == 3 ? 2 : 0;
			for (u32 by = 0; by < H / 4; by++)
			{
				for (u32 bx = 0; bx < W / 4; bx++)
				{
					const u8* blk = blocks.data() + (by * (W / 4) + bx) * c.block_bytes;
					u32 ours[16];
					u8* out = reinterpret_cast<u8*>(ours);
					switch (c.kind)
					{
						// 16 is the pitch in bytes of one row of four RGBA texels, so the block
						// fills ours without gaps.
						case 1: DecompressBC1Block(0, 0, 16, blk, out, kOpaque); break;
						case 2: DecompressBC2Block(0, 0, 16, blk, out); break;
						case 3: DecompressBC3Block(0, 0, 16, blk, out); break;
						default: DecompressBC7Block(blk, ours); break;
					}
					for (u32 t = 0; t < 16; t++)
					{
						// Finds the texel in the full image. Block (2, 1), texel 5 is row 4 + 1
						// and column 8 + 1, so index 5 * 256 + 9 = 1289.
						const u32 d = device[(by * 4 + t / 4) * W + bx * 4 + t % 4];
						// Alpha is the top byte of the texel. The block's first byte is printed
						// because it identifies the BC7 mode.
						ASSERT_LE(std::abs(int(ours[t] >> 24) - int(d >> 24)), alpha_tolerance) << "block " << bx << "," << by << " texel " << t << " first byte " << int(blk[0]);
						for (int ch = 0; ch < 3; ch++)
							ASSERT_LE(std::abs(int((ours[t] >> (ch * 8)) & 0xFF) - int((d >> (ch * 8)) & 0xFF)), colour_tolerance)
								<< "block " << bx << "," << by << " texel " << t << " channel " << ch << " first byte " << int(blk[0]);
					}
				}
			}
		}
	}
} // namespace
