/*
 * Exercises the Vulkan builders and the descriptor write batch at two levels: plain tests read
 * back the structures filled from made-up handles, and fixture tests create real objects on a
 * device. The fixture tests get their SPIR-V by running an external compiler and are skipped when
 * that yields nothing. For the pipeline batch, the global function pointers for pipeline creation
 * and module destruction are swapped for recording wrappers, which show the threads, write masks
 * and module lifetimes involved.
 */
#include "RawVulkanObjects.h"

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sys/wait.h>
#include <thread>

namespace
{
	TEST(VKResult, NamesKnownResultsOnly)
	{
		struct Case
		{
			VkResult r;
			const char* name;
		};
		// The last two are real Vulkan results for which VkResultName has no name, so they must
		// give the fallback text.
		for (const Case c : {Case{VK_SUCCESS, "VK_SUCCESS"}, Case{VK_ERROR_DEVICE_LOST, "VK_ERROR_DEVICE_LOST"},
				 Case{VK_ERROR_OUT_OF_DATE_KHR, "VK_ERROR_OUT_OF_DATE_KHR"}, Case{VK_ERROR_INVALID_SHADER_NV, "VK_ERROR_INVALID_SHADER_NV"},
				 Case{VK_ERROR_FRAGMENTED_POOL, "UNKNOWN_VK_RESULT"}, Case{VK_ERROR_OUT_OF_POOL_MEMORY, "UNKNOWN_VK_RESULT"}})
			EXPECT_STREQ(VkResultName(c.r), c.name);
	}

	TEST(VKResult, FailureLineHasNameMessageAndResult)
	{
		vktest::LogCapture log;
		ReportVulkanFailure("CreateSwapChain", VK_ERROR_DEVICE_LOST, "vkCreateSemaphore failed: %d", 3);
		ASSERT_EQ(vktest::LogCapture::Lines().size(), 1u);
		// The 3 comes from the %d argument, and -4 is the numeric value of VK_ERROR_DEVICE_LOST.
		EXPECT_EQ(vktest::LogCapture::Lines()[0], "(CreateSwapChain) vkCreateSemaphore failed: 3 (-4: VK_ERROR_DEVICE_LOST)");
	}

	TEST(VKGraphicsPipelineBuilder, StagesBlendAndChains)
	{
		VKGraphicsPipelineBuilder gpb;
		// Made-up handles will do, as this test reads back the structures and passes nothing to
		// Vulkan.
		const VkShaderModule a = reinterpret_cast<VkShaderModule>(uintptr_t{0x10});
		const VkShaderModule b = reinterpret_cast<VkShaderModule>(uintptr_t{0x20});
		gpb.SetVertexShader(a);
		gpb.SetFragmentShader(a);
		// A second shader for the same stage replaces the first. Three calls therefore give two
		// stages, with b and not a in slot 1.
		gpb.SetFragmentShader(b);
		ASSERT_EQ(gpb.GetCreateInfo().stageCount, 2u);
		EXPECT_EQ(gpb.GetCreateInfo().pStages[1].module, b);
		EXPECT_EQ(gpb.GetCreateInfo().pDynamicState, nullptr);

		// Setting attachment 1 first raises the count to 2, so the skipped attachment 0 must hold
		// usable defaults: blending off, all four channels written and a source factor of one.
		gpb.SetBlendAttachment(1, true, VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, VK_BLEND_OP_ADD, VK_BLEND_FACTOR_ONE,
			VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD);
		EXPECT_EQ(gpb.GetBlendState().attachmentCount, 2u);
		EXPECT_FALSE(gpb.GetBlendAttachment(0).blendEnable);
		EXPECT_EQ(gpb.GetBlendAttachment(0).colorWriteMask, 0xFu);
		EXPECT_EQ(gpb.GetBlendAttachment(0).srcColorBlendFactor, VK_BLEND_FACTOR_ONE);

		gpb.SetProvokingVertex(VK_PROVOKING_VERTEX_MODE_LAST_VERTEX_EXT);
		gpb.SetLineRasterizationMode(VK_LINE_RASTERIZATION_MODE_BRESENHAM_EXT);
		// Setting the mode again must not link its state a second time, which would make the
		// structure point to itself.
		gpb.SetLineRasterizationMode(VK_LINE_RASTERIZATION_MODE_BRESENHAM_EXT);
		const void* first = gpb.GetRasterizationState().pNext;
		EXPECT_EQ(first, &gpb.GetProvokingVertexState());
		EXPECT_EQ(gpb.GetProvokingVertexState().pNext, &gpb.GetLineRasterizationState());
		EXPECT_EQ(gpb.GetLineRasterizationState().pNext, nullptr);

		// Clear has to undo the pNext chain as well as the stages, or the next pipeline would
		// inherit the provoking vertex and line states.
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
		// At this point the chain is head, a, b. Linking a again behind b would close a loop that
		// a walk along pNext never leaves.
		AppendToPNextChain(&head, &a);
		AppendToPNextChain(&head, &b);
		EXPECT_EQ(head.pNext, &a);
		EXPECT_EQ(a.pNext, &b);
		EXPECT_EQ(b.pNext, nullptr);
	}

	// Compiles GLSL with glslangValidator, run without a shell.
	std::vector<uint32_t> CompileGlsl(const char* stage, const char* source)
	{
		// Tests of this file run side by side in processes of their own.
		const std::string base = std::string(::testing::TempDir()) + "brontal_vk_builder_" + std::to_string(getpid()) + "_" + stage;
		// The temporary stream is closed at the end of this statement, so the whole source is on
		// disk before the child reads it. The compiler takes the shader stage from the file
		// extension, which is why the stage name is used as one.
		std::ofstream(base + "." + stage) << source;
		const pid_t pid = fork();
		if (pid == 0)
		{
			const std::string in = base + "." + stage;
			const std::string out = base + ".spv";
			execlp("glslangValidator", "glslangValidator", "-V", "-o", out.c_str(), in.c_str(), static_cast<char*>(nullptr));
			// Reached only when execlp fails, for example because the tool is not installed. _exit
			// ends the child without running exit handlers or flushing stream buffers copied from
			// the parent, and the status 127 counts as a failure below.
			_exit(127);
		}
		int status = 0;
		waitpid(pid, &status, 0);
		std::vector<uint32_t> words;
		// A tool that could not run and a source that it rejected both end here with an empty
		// vector, which the tests take as a reason to skip.
		if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
			return words;
		std::ifstream f(base + ".spv", std::ios::binary);
		std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
		// SPIR-V consists of 32-bit words, so a file of 400 bytes becomes 100 words.
		words.resize(bytes.size() / 4);
		std::memcpy(words.data(), bytes.data(), words.size() * 4);
		std::filesystem::remove(base + "." + stage);
		std::filesystem::remove(base + ".spv");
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
		// Matches the sampler that the fragment shader declares at set 0, binding 0. The pipeline
		// layout has to agree with the shader on type and stage.
		dslb.AddBinding(0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT);
		dslb.SetPushDescriptor();
		const VkDescriptorSetLayout dsl = dslb.Create(dev);
		ASSERT_NE(dsl, VK_NULL_HANDLE);
		// A successful create starts the next layout empty.
		EXPECT_EQ(dslb.GetCreateInfo().bindingCount, 0u);
		EXPECT_EQ(dslb.GetCreateInfo().flags, 0u);

		VKPipelineLayoutBuilder plb;
		plb.AddDescriptorSet(dsl);
		// Bytes 0 to 95 are visible to both stages. That fits the 128 bytes of push constants that
		// every Vulkan device must offer.
		plb.AddPushConstants(VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, 96);
		const VkPipelineLayout pl = plb.Create(dev);
		ASSERT_NE(pl, VK_NULL_HANDLE);
		// The pipeline layout builder empties itself after a successful create in the same way.
		EXPECT_EQ(plb.GetCreateInfo().setLayoutCount, 0u);

		const vktest::RawVulkanObjects raw(setup);
		const VkRenderPass rp = raw.MakeColourRenderPass(VK_FORMAT_R8G8B8A8_UNORM, VK_ATTACHMENT_LOAD_OP_DONT_CARE,
			VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
		ASSERT_NE(rp, VK_NULL_HANDLE);

		// MakeShaderModule takes its size in bytes, while the vector counts words of four bytes.
		auto module = [&raw](const std::vector<uint32_t>& code) { return raw.MakeShaderModule(code.data(), code.size() * 4); };
		const VkShaderModule vsm = module(vs);
		const VkShaderModule fsm = module(fs);

		// A family of two pipelines from one builder: the second differs only in blending.
		VKGraphicsPipelineBuilder gpb;
		gpb.SetVertexShader(vsm);
		gpb.SetFragmentShader(fsm);
		// The stride of 8 bytes is one vec2 of two 32-bit floats, the sole input of the vertex
		// shader.
		gpb.AddVertexBuffer(0, 8);
		gpb.AddVertexAttribute(0, 0, VK_FORMAT_R32G32_SFLOAT, 0);
		gpb.SetPrimitiveTopology(VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP);
		gpb.SetNoCullRasterizationState();
		gpb.SetNoDepthTestState();
		gpb.SetNoBlendingState();
		gpb.SetDynamicViewportAndScissorState();
		gpb.SetPipelineLayout(pl);
		gpb.SetRenderPass(rp, 0);
		// This state and the next belong to optional extensions, so they may be chained only where
		// the device has them.
		if (setup.optional_extensions & VK_OPT_PROVOKING_VERTEX)
			gpb.SetProvokingVertex(VK_PROVOKING_VERTEX_MODE_LAST_VERTEX_EXT);
		if (setup.optional_extensions & VK_OPT_LINE_RASTERIZATION)
			gpb.SetLineRasterizationMode(VK_LINE_RASTERIZATION_MODE_BRESENHAM_EXT);
		// Passing false keeps the builder's state after the create. Otherwise the second pipeline
		// would start without shaders, layout or render pass.
		const VkPipeline p1 = gpb.Create(dev, VK_NULL_HANDLE, false);
		ASSERT_NE(p1, VK_NULL_HANDLE);
		gpb.SetBlendAttachment(0, true, VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, VK_BLEND_OP_ADD, VK_BLEND_FACTOR_ONE,
			VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD);
		// Without the last argument the builder is cleared after the create, which the stage count
		// below confirms.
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
		// Takes the lowest memory type the image allows: bits 1100 in binary give type 2. The
		// memory is never mapped, so it need not be visible to the host. The loop ends because
		// Vulkan sets at least one bit for each resource.
		uint32_t type = 0;
		while (!(req.memoryTypeBits & (1u << type)))
			type++;
		VkMemoryAllocateInfo mai = {};
		mai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
		mai.allocationSize = req.size;
		mai.memoryTypeIndex = type;
		VkDeviceMemory mem = VK_NULL_HANDLE;
		ASSERT_EQ(vkAllocateMemory(dev, &mai, nullptr, &mem), VK_SUCCESS);
		// Memory must be bound before a view of the image can be created.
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
		// Here false keeps the builder's content, so its one attachment can still be counted.
		const VkFramebuffer fb = fbb.Create(dev, false);
		ASSERT_NE(fb, VK_NULL_HANDLE);
		EXPECT_EQ(fbb.GetCreateInfo().attachmentCount, 1u);

		// No writes: a null array with a count of 0.
		VKDescriptorWriteBatch batch;
		batch.Update(dev);
		EXPECT_EQ(batch.GetWriteCount(), 0u);

		// Objects go before the things they refer to: the framebuffer before its view, the view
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

	// Wraps pipeline creation and module destruction on the test's device: which
	// write mask each pipeline was made with, on which threads, and which modules were
	// already gone when a pipeline using them was made.
	struct BatchRecorder
	{
		// The members are static because a Vulkan entry point is a plain function pointer with no
		// object behind it. The lock guards masks, threads, destroyed and used_destroyed, which
		// several worker threads may touch at once.
		static inline std::mutex lock;
		static inline std::condition_variable arrived;
		// Holds the first call until a second thread makes one, so that side-by-side
		// creation is seen however the threads are scheduled.
		static inline bool await_second_thread = false;
		static inline std::map<VkPipeline, VkColorComponentFlags> masks;
		static inline std::set<std::thread::id> threads;
		static inline std::set<VkShaderModule> destroyed;
		static inline size_t used_destroyed = 0;
		static inline VkColorComponentFlags fail_mask = 0xFF; // no mask is 0xFF
		// The real functions, to which the wrappers forward and which the destructor puts back.
		static inline PFN_vkCreateGraphicsPipelines create = nullptr;
		static inline PFN_vkDestroyShaderModule destroy_module = nullptr;

		static VKAPI_ATTR VkResult VKAPI_CALL Create(VkDevice d, VkPipelineCache c, uint32_t n, const VkGraphicsPipelineCreateInfo* ci,
			const VkAllocationCallbacks* a, VkPipeline* out)
		{
			// Relies on a colour blend state with at least one attachment, which the test's
			// builders provide.
			const VkColorComponentFlags mask = ci[0].pColorBlendState->pAttachments[0].colorWriteMask;
			{
				std::unique_lock guard(lock);
				threads.insert(std::this_thread::get_id());
				if (await_second_thread)
				{
					arrived.notify_all();
					// The wait gives up the lock, so a second thread can enter, add its id and
					// wake the first. Ids stay in the set, so later calls pass straight through.
					// With a single thread this would wait for ever, hence the test sets the flag
					// only for cases with more than one.
					arrived.wait(guard, [] { return threads.size() > 1; });
				}
				// Counts shader stages whose module was destroyed before this pipeline was made;
				// the test expects 0.
				for (uint32_t i = 0; i < ci[0].stageCount; i++)
					used_destroyed += destroyed.count(ci[0].pStages[i].module);
			}
			// A chosen mask fails here without reaching the driver, and nothing is written to out.
			// A call for more than one pipeline fails too, which holds the batch to one pipeline
			// per call.
			if (n != 1 || mask == fail_mask)
				return VK_ERROR_OUT_OF_HOST_MEMORY;
			// The lock is not held during the real call, since that would force the threads to
			// create their pipelines one after another.
			const VkResult r = create(d, c, n, ci, a, out);
			if (r == VK_SUCCESS)
			{
				std::lock_guard guard(lock);
				masks[out[0]] = mask;
			}
			return r;
		}
		static VKAPI_ATTR void VKAPI_CALL DestroyModule(VkDevice d, VkShaderModule m, const VkAllocationCallbacks* a)
		{
			{
				std::lock_guard guard(lock);
				// Noted before the real call, after which the driver may give the same handle
				// value to a new module.
				destroyed.insert(m);
			}
			destroy_module(d, m, a);
		}
		// Static state outlives a recorder, so each new one resets it; the test must therefore
		// choose fail_mask and await_second_thread after this has run. Recorders must not overlap:
		// a second would save the wrappers as the real functions, and they would then call
		// themselves without end.
		BatchRecorder()
		{
			masks.clear();
			threads.clear();
			destroyed.clear();
			used_destroyed = 0;
			fail_mask = 0xFF;
			await_second_thread = false;
			create = vkCreateGraphicsPipelines, vkCreateGraphicsPipelines = Create;
			destroy_module = vkDestroyShaderModule, vkDestroyShaderModule = DestroyModule;
		}
		~BatchRecorder()
		{
			vkCreateGraphicsPipelines = create;
			vkDestroyShaderModule = destroy_module;
		}
	};

	// Pipelines made side by side land in the slots they were filled for, exactly as
	// one thread making them in order does; a failed one leaves its slot empty and
	// only the ranges holding it fail. The batch's modules outlive every pipeline.
	TEST_F(VKBuildersLavapipe, PipelineBatchFillsEachSlotFromItsOwnBuilder)
	{
		const std::vector<uint32_t> vs = CompileGlsl("vert", "#version 450\nlayout(location=0) in vec2 p;\nvoid main(){gl_Position=vec4(p,0,1);}\n");
		const std::vector<uint32_t> fs = CompileGlsl("frag", "#version 450\nlayout(location=0) out vec4 c;\nvoid main(){c=vec4(1);}\n");
		if (vs.empty() || fs.empty())
			TESTSUPPORT_SKIP_WITHOUT_TOOL("glslangValidator (glslang-tools)");
		CreateDevice();
		const VkDevice dev = setup.device;
		VKPipelineLayoutBuilder plb;
		// An empty layout is enough, as these shaders use neither descriptors nor push constants.
		const VkPipelineLayout pl = plb.Create(dev);
		ASSERT_NE(pl, VK_NULL_HANDLE);
		const vktest::RawVulkanObjects raw(setup);
		const VkRenderPass rp = raw.MakeColourRenderPass(VK_FORMAT_R8G8B8A8_UNORM, VK_ATTACHMENT_LOAD_OP_DONT_CARE,
			VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
		ASSERT_NE(rp, VK_NULL_HANDLE);

		struct Case
		{
			uint32_t threads;
			VkColorComponentFlags fail_mask;
		};
		// The value 0xFF matches no mask, so nothing fails. Mask 5 belongs to slots 3, 19 and 35,
		// since 3 * 7 = 21 and 21 % 16 = 5, so three pipelines fail and first_failed becomes 3.
		for (const Case c : {Case{1, 0xFF}, Case{4, 0xFF}, Case{16, 0xFF}, Case{1, 5}, Case{4, 5}})
		{
			SCOPED_TRACE(testing::Message() << c.threads << " threads, failing mask " << c.fail_mask);
			BatchRecorder rec;
			BatchRecorder::fail_mask = c.fail_mask;
			BatchRecorder::await_second_thread = c.threads > 1;
			vktest::LogCapture log;
			// Three passes over the sixteen masks, so neighbouring slots differ.
			constexpr size_t kCount = 48;
			// Lives outside the batch's scope because the batch writes through pointers into it
			// and the pipelines are destroyed after the batch has ended. It starts out null, so a
			// failed slot can be told from a filled one.
			std::array<VkPipeline, kCount> out = {};
			std::vector<VkShaderModule> modules;
			{
				// The inner scope ends the batch before the recorder, so the module destruction it
				// causes is still recorded.
				VKPipelineBatch batch(dev);
				const VkShaderModule vsm = batch.Own(raw.MakeShaderModule(vs.data(), vs.size() * 4));
				// Owning a null handle gives it back and must cause no destroy call, as null is
				// not among the modules compared at the end.
				ASSERT_EQ(batch.Own(VK_NULL_HANDLE), VK_NULL_HANDLE);
				for (size_t i = 0; i < kCount; i++)
				{
					// A module of its own every few entries, as the device makes one per shader.
					if (i % 4 == 0)
						modules.push_back(batch.Own(raw.MakeShaderModule(fs.data(), fs.size() * 4)));
					// Add ties a builder to its slot; the pipeline itself is made later, in
					// batch.Create, once all builders are filled.
					VKGraphicsPipelineBuilder& gpb = batch.Add(&out[i]);
					gpb.SetVertexShader(vsm);
					gpb.SetFragmentShader(modules.back());
					gpb.AddVertexBuffer(0, 8);
					gpb.AddVertexAttribute(0, 0, VK_FORMAT_R32G32_SFLOAT, 0);
					gpb.SetPrimitiveTopology(VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP);
					gpb.SetNoCullRasterizationState();
					gpb.SetNoDepthTestState();
					gpb.SetNoBlendingState();
					// As 7 and 16 share no factor, sixteen slots in a row take each mask once: 0,
					// 7, 14, 5, 12 and so on. The mask later shows which slot a pipeline was made
					// for.
					gpb.SetColorWriteMask(0, static_cast<VkColorComponentFlags>((i * 7) % 16));
					gpb.SetDynamicViewportAndScissorState();
					gpb.SetPipelineLayout(pl);
					gpb.SetRenderPass(rp, 0);
				}
				// The list now holds 13 modules: twelve fragment modules, one for each four of the
				// 48 slots, and the shared vertex module.
				modules.push_back(vsm);
				EXPECT_EQ(batch.Size(), kCount);
				batch.Create(VK_NULL_HANDLE, c.threads);

				size_t failed = 0, first_failed = kCount;
				for (size_t i = 0; i < kCount; i++)
				{
					const VkColorComponentFlags mask = static_cast<VkColorComponentFlags>((i * 7) % 16);
					if (mask == c.fail_mask)
					{
						EXPECT_EQ(out[i], VK_NULL_HANDLE) << i;
						failed++;
						first_failed = std::min(first_failed, i);
						continue;
					}
					ASSERT_NE(out[i], VK_NULL_HANDLE) << i;
					// The recorder must know the handle, and under the mask this slot asked for. A
					// pipeline stored in a neighbour's slot would show a different mask.
					ASSERT_EQ(BatchRecorder::masks.count(out[i]), 1u) << i;
					EXPECT_EQ(BatchRecorder::masks[out[i]], mask) << i;
				}
				EXPECT_EQ(log.Count("vkCreateGraphicsPipelines() failed"), failed);
				EXPECT_EQ(batch.Succeeded(0, kCount), failed == 0);
				if (failed)
				{
					// The range excludes its end: with the first failure at 3, slots 0 to 2
					// succeed while the range from 3 to 4 fails.
					EXPECT_TRUE(batch.Succeeded(0, first_failed));
					EXPECT_FALSE(batch.Succeeded(first_failed, first_failed + 1));
				}
				EXPECT_TRUE(BatchRecorder::destroyed.empty());
				if (c.threads > 1)
					EXPECT_GT(BatchRecorder::threads.size(), 1u);
				else
					EXPECT_EQ(BatchRecorder::threads, std::set<std::thread::id>{std::this_thread::get_id()});
			}
			EXPECT_EQ(BatchRecorder::used_destroyed, 0u);
			// The batch has ended by now, so exactly the modules it owned must be gone.
			EXPECT_EQ(BatchRecorder::destroyed, std::set<VkShaderModule>(modules.begin(), modules.end()));
			for (VkPipeline p : out)
				if (p)
					vkDestroyPipeline(dev, p, nullptr);
		}
		vkDestroyRenderPass(dev, rp, nullptr);
		vkDestroyPipelineLayout(dev, pl, nullptr);
	}

	TEST(VKDescriptorWriteBatch, WritesFillInfos)
	{
		VKDescriptorWriteBatch batch;
		const VkDescriptorSet set = reinterpret_cast<VkDescriptorSet>(uintptr_t{1});
		const VkBuffer buf = reinterpret_cast<VkBuffer>(uintptr_t{2});
		const VkImageView view = reinterpret_cast<VkImageView>(uintptr_t{3});
		// The 32-bit range of all ones must arrive unchanged in the 64-bit field and not widen to
		// VK_WHOLE_SIZE.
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
		// Each write needs image info of its own. With a shared one, the second call would
		// overwrite the layout that the first had set.
		EXPECT_NE(batch.GetWrite(1).pImageInfo, batch.GetWrite(2).pImageInfo);
	}
} // namespace
