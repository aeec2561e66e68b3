#pragma once
// The Vulkan device: creation and teardown, three frames in flight, the
// render-pass cache, the fixed pipelines, utility draws and presentation.
// GS thread only; the library lock covers creation and destruction.

#include "GS/Renderers/Common/GSDevice.h"
#include "GS/Renderers/Common/GSDrawConfig.h"
#include "GS/Renderers/Vulkan/GSTextureVK.h"
#include "GS/Renderers/Vulkan/VKCommandFrames.h"
#include "GS/Renderers/Vulkan/VKGPU.h"
#include "GS/Renderers/Vulkan/VKStreamBuffer.h"

#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class VKSwapChain;

class GSDeviceVK final : public GSDevice
{
public:
	// The 32-byte GSVertex as the draw shaders' vertex input, binding 0.
	static void AddGSVertexInput(class VKGraphicsPipelineBuilder& gpb);

	// The packed render-pass description the cache is keyed on.
	struct RenderPassKey
	{
		u32 key = 0;
		static constexpr RenderPassKey Make(VkFormat colour, VkFormat depth, VkAttachmentLoadOp colour_load, VkAttachmentStoreOp colour_store,
			VkAttachmentLoadOp depth_load, VkAttachmentStoreOp depth_store, VkAttachmentLoadOp stencil_load, VkAttachmentStoreOp stencil_store,
			bool colour_feedback, bool depth_feedback)
		{
			return RenderPassKey{(static_cast<u32>(colour) & 0xFF) | ((static_cast<u32>(depth) & 0xFF) << 8) |
								 ((static_cast<u32>(colour_load) & 3) << 16) | ((static_cast<u32>(colour_store) & 1) << 18) |
								 ((static_cast<u32>(depth_load) & 3) << 19) | ((static_cast<u32>(depth_store) & 1) << 21) |
								 ((static_cast<u32>(stencil_load) & 3) << 22) | ((static_cast<u32>(stencil_store) & 1) << 24) |
								 (colour_feedback ? 1u << 25 : 0) | (depth_feedback ? 1u << 26 : 0)};
		}
		VkFormat ColourFormat() const { return static_cast<VkFormat>(key & 0xFF); }
		VkFormat DepthFormat() const { return static_cast<VkFormat>((key >> 8) & 0xFF); }
		VkAttachmentLoadOp ColourLoad() const { return static_cast<VkAttachmentLoadOp>((key >> 16) & 3); }
		VkAttachmentStoreOp ColourStore() const { return static_cast<VkAttachmentStoreOp>((key >> 18) & 1); }
		VkAttachmentLoadOp DepthLoad() const { return static_cast<VkAttachmentLoadOp>((key >> 19) & 3); }
		VkAttachmentStoreOp DepthStore() const { return static_cast<VkAttachmentStoreOp>((key >> 21) & 1); }
		VkAttachmentLoadOp StencilLoad() const { return static_cast<VkAttachmentLoadOp>((key >> 22) & 3); }
		VkAttachmentStoreOp StencilStore() const { return static_cast<VkAttachmentStoreOp>((key >> 24) & 1); }
		bool ColourFeedback() const { return (key >> 25) & 1; }
		bool DepthFeedback() const { return (key >> 26) & 1; }
	};

	enum DirtyBits : u32
	{
		DIRTY_TFX_SLOTS = 0x7F,
		DIRTY_TFX_UBO = 0x80,
		DIRTY_UTILITY_TEXTURE = 0x100,
		DIRTY_BLEND_CONSTANTS = 0x200,
		DIRTY_LINE_WIDTH = 0x400,
		DIRTY_INDEX_BUFFER = 0x800,
		DIRTY_VIEWPORT = 0x1000,
		DIRTY_SCISSOR = 0x2000,
		DIRTY_PIPELINE = 0x4000,
		DIRTY_VS_CONSTANTS = 0x8000,
		DIRTY_PS_CONSTANTS = 0x10000,
		DIRTY_PUSH_CONSTANTS = 0x20000,
		DIRTY_ALL_NEW_COMMAND_BUFFER = 0x3FF7F,
	};

	// The key of a hardware-draw pipeline.
	struct PipelineSelector
	{
		GSDrawConfig::PSSelector ps;
		u32 bs = 0;
		u8 vs = 0;
		u8 dss = 0;
		u8 cms = 0xF;
		u8 pad = 0;
		// 0-1 topology, 2 colour target, 3 depth target, 4 wide lines,
		// 5 colour feedback loop, 6-7 depth feedback.
		u32 flags = 0;

		u32 Topology() const { return flags & 3; }
		bool HasRT() const { return (flags >> 2) & 1; }
		bool HasDS() const { return (flags >> 3) & 1; }
		bool ColourFeedback() const { return (flags >> 5) & 1; }
		u32 DepthFeedback() const { return (flags >> 6) & 3; }
		bool operator==(const PipelineSelector& o) const { return std::memcmp(this, &o, sizeof(*this)) == 0; }
	};
	static_assert(sizeof(PipelineSelector) == 28);
	struct PipelineSelectorHash
	{
		size_t operator()(const PipelineSelector& s) const;
	};

	static constexpr u32 VERTEX_BUFFER_SIZE = 32 * 1024 * 1024;
	static constexpr u32 INDEX_BUFFER_SIZE = 16 * 1024 * 1024;
	static constexpr u32 VERTEX_UNIFORM_BUFFER_SIZE = 8 * 1024 * 1024;
	static constexpr u32 FRAGMENT_UNIFORM_BUFFER_SIZE = 8 * 1024 * 1024;
	static constexpr u32 TEXTURE_BUFFER_SIZE = 64 * 1024 * 1024;
	static constexpr u32 EXPAND_INDEX_BUFFER_SIZE = 16383 * 6 * 2;
	static constexpr u32 NUM_CONVERT_PIPELINES = 73;
	// The utility pipelines, one slot each, made on first use.
	static constexpr u32 UTILITY_CONVERT = 0;
	static constexpr u32 UTILITY_COLCLIP_SETUP = UTILITY_CONVERT + NUM_CONVERT_PIPELINES; // [depth][colour feedback]
	static constexpr u32 UTILITY_COLCLIP_FINISH = UTILITY_COLCLIP_SETUP + 4;             // [depth][colour feedback]
	static constexpr u32 UTILITY_DATE_IMAGE = UTILITY_COLCLIP_FINISH + 4;                // [depth][datm]
	static constexpr u32 UTILITY_PRESENT = UTILITY_DATE_IMAGE + 8;
	static constexpr u32 UTILITY_MERGE = UTILITY_PRESENT + static_cast<u32>(DisplayShader::Count);
	static constexpr u32 UTILITY_INTERLACE = UTILITY_MERGE + 2;
	static constexpr u32 UTILITY_FXAA = UTILITY_INTERLACE + 5;
	static constexpr u32 UTILITY_SHADEBOOST = UTILITY_FXAA + 1;
	static constexpr u32 UTILITY_CAS = UTILITY_SHADEBOOST + 1; // upscale, sharpen only
	static constexpr u32 UTILITY_IMGUI = UTILITY_CAS + 2;
	static constexpr u32 NUM_UTILITY_PIPELINES = UTILITY_IMGUI + 1;
	static constexpr u32 UTILITY_PUSH_CONSTANTS_SIZE = 96;

	// Test hook: device extension bits that are never enabled.
	static uint16_t s_forced_off_extensions;

	GSDeviceVK();
	~GSDeviceVK() override;

	static GSDeviceVK* GetInstance() { return static_cast<GSDeviceVK*>(g_gs_device.get()); }

	bool Create(GSVSyncMode vsync_mode, bool allow_present_throttle) override;
	void Destroy() override;
	GSRenderAPI GetRenderAPI() const override { return GSRenderAPI::Vulkan; }
	bool HasSurface() const override { return static_cast<bool>(m_swap_chain); }
	void DestroySurface() override;
	bool UpdateWindow() override;
	void ResizeWindow(u32 new_window_width, u32 new_window_height, float new_window_scale) override;
	bool SupportsExclusiveFullscreen() const override { return false; }
	PresentResult BeginPresent(bool frame_skip) override;
	void EndPresent() override;
	void SetVSyncMode(GSVSyncMode mode, bool allow_present_throttle) override;
	std::string GetDriverInfo() const override;
	bool SetGPUTimingEnabled(bool enabled) override { return m_frames.SetGPUTimingEnabled(enabled); }
	float GetAndResetAccumulatedGPUTime() override { return m_frames.GetAndResetAccumulatedGPUTime(); }
	bool SetGPUStatisticsEnabled(bool enabled) override { return m_frames.SetGPUStatisticsEnabled(enabled); }
	void GetAndResetGPUStatistics(u64& draws, u64& passes) override;
	void PushDebugGroup(const char*, ...) override {}
	void PopDebugGroup() override {}
	void InsertDebugMessage(int, const char*, ...) override {}

	GSTexture* CreateSurface(GSTexture::Type type, int width, int height, int levels, GSTexture::Format format) override;
	GSDownloadTexture* CreateDownloadTexture(u32 width, u32 height, GSTexture::Format format) override;
	void ClearSamplerCache() override;

	void DoMerge(GSTexture* sTex[3], GSVector4* sRect, GSTexture* dTex, GSVector4* dRect, const GSRegPMODE& PMODE,
		const GSRegGeneric& EXTBUF, u32 c, bool linear) override;
	void DoInterlace(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex, const GSVector4& dRect, int shader, bool linear,
		const GSVector4& cb) override;
	void DoFXAA(GSTexture* sTex, GSTexture* dTex) override;
	// The device's own FXAA, for a replacement that falls back to it.
	void DoPlainFXAA(GSTexture* sTex, GSTexture* dTex);
	// What runs in the FXAA pass instead of the device's own, when set (the
	// host's SMAA).
	using FXAAReplacement = void (*)(GSDeviceVK* device, GSTexture* sTex, GSTexture* dTex);
	void SetFXAAReplacement(FXAAReplacement replacement) { m_fxaa_replacement = replacement; }
	FXAAReplacement GetFXAAReplacement() const { return m_fxaa_replacement; }
	// SMAA's three passes: the shader library with its entry points in HLSL,
	// the definitions it is compiled with, and the area (160 x 560, two
	// bytes a texel) and search (64 x 16, one byte) tables.
	struct SmaaPasses
	{
		std::string_view source;
		const std::vector<std::pair<std::string, std::string>>* macros = nullptr;
		const u8* area = nullptr;
		const u8* search = nullptr;
	};
	// Edges, weights and blending from sTex into dTex of its size; false,
	// with nothing drawn, when they cannot run.
	bool DrawSmaa(GSTexture* sTex, GSTexture* dTex, const SmaaPasses& passes);
	// Frames the three passes were recorded for.
	u64 GetSmaaFrameCount() const { return m_smaa_frames; }
	void DoShadeBoost(GSTexture* sTex, GSTexture* dTex, const float params[4]) override;
	bool DoCAS(GSTexture* sTex, GSTexture* dTex, bool sharpenOnly, const std::array<u32, 10>& constants) override;
	void DoStretchRect(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex, const GSVector4& dRect, ShaderConvertSelector sel,
		bool linear) override;
	void StretchRect(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex, const GSVector4& dRect, ShaderConvertSelector sel,
		bool linear) override;
	void PresentRect(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex, const GSVector4& dRect, DisplayShader shader,
		float shaderTime, bool linear) override;
	void CopyRect(GSTexture* sTex, GSTexture* dTex, const GSRect& r, u32 destX, u32 destY) override;
	void DrawMultiStretchRects(const MultiStretchRect* rects, u32 num_rects, GSTexture* dTex, ShaderConvert shader) override;
	void UpdateCLUTTexture(GSTexture* sTex, float sScale, u32 offsetX, u32 offsetY, GSTexture* dTex, u32 dOffset, u32 dSize, bool rowLayout) override;
	void ConvertToIndexedTexture(GSTexture* sTex, float sScale, u32 offsetX, u32 offsetY, u32 SBW, u32 SPSM, GSTexture* dTex, u32 DBW,
		u32 DPSM) override;
	void FilteredDownsampleTexture(GSTexture* sTex, GSTexture* dTex, u32 downsample_factor, const GSVector4& clamp_min,
		const GSVector4& dRect) override;
	void RenderHW(GSDrawConfig& config) override;

	// What the textures, the swap chain and the tests use.
	VkInstance GetVulkanInstance() const { return m_setup.instance; }
	VkDevice GetDevice() const { return m_setup.device; }
	VkPhysicalDevice GetPhysicalDevice() const { return m_setup.physical_device; }
	const VKDeviceSetup& GetSetup() const { return m_setup; }
	const VkPhysicalDeviceLimits& GetLimits() const { return m_setup.device_properties.limits; }
	VKMemoryAllocator& GetAllocator() { return m_allocator; }
	VKCommandFrames& GetFrames() { return m_frames; }
	VkCommandBuffer GetCurrentCommandBuffer() const { return m_frames.GetCurrentCommandBuffer(); }
	VkCommandBuffer GetInitCommandBuffer() { return m_frames.GetInitCommandBuffer(); }
	u64 GetCurrentFenceCounter() const { return m_frames.GetCurrentFenceCounter(); }
	u64 GetCompletedFenceCounter() const { return m_frames.GetCompletedFenceCounter(); }
	void WaitForFenceCounter(u64 counter) { m_frames.WaitForFenceCounter(counter); }
	bool IsDeviceLost() const { return m_frames.IsDeviceLost(); }
	VKStreamBuffer& GetTextureUploadBuffer() { return m_texture_stream_buffer; }
	VKStreamBuffer& GetVertexBuffer() { return m_vertex_stream_buffer; }
	GSTextureVK* GetNullTexture() const { return m_null_texture.get(); }
	VkFramebuffer GetDummyFramebuffer() const { return m_dummy_framebuffer; }
	VkFormat GetDepthFormat() const { return m_depth_format; }
	bool UsesStencil() const { return m_features.stencil_buffer; }
	// The attachment-feedback-loop layout is used for reads of a bound target.
	bool UsesFeedbackLoopLayout() const;
	// The bound depth may be sampled while it is tested, in the feedback-loop layout.
	bool SamplesBoundDepthInPlace() const;
	u32 GetVendorID() const { return m_setup.device_properties.vendorID; }
	size_t GetRenderPassCacheSize() const { return m_render_pass_cache.size(); }
	size_t GetSamplerCacheSize() const { return m_samplers.size(); }
	VkPipeline GetConvertPipeline(u32 index) { return UtilityPipeline(UTILITY_CONVERT + index); }
	// The pipeline of a slot, made on first use; null when it cannot be made (reported once).
	// The draws ask on the GS thread. Askers at once share one pipeline; another thread asks only
	// while the GS thread compiles nothing, since the shader cache it goes through is that thread's.
	VkPipeline UtilityPipeline(u32 slot);
	// What exists now, made by nobody's asking.
	size_t GetUtilityPipelineCount() const;
	bool HasUtilityPipeline(u32 slot) const { return m_utility_pipelines[slot].load(std::memory_order_acquire) != VK_NULL_HANDLE; }
	// Shader modules made for utility pipelines so far (each dropped once its pipeline is made).
	size_t GetUtilityShaderModulesMade() const { return m_utility_modules_made.load(std::memory_order_relaxed); }
	u32 GetDirtyFlags() const { return m_dirty_flags; }
	VkRenderPass GetCurrentRenderPass() const { return m_current_render_pass; }
	size_t GetTFXPipelineCount() const { return m_tfx_pipelines.size(); }
	static VkFormat LookupNativeFormat(GSTexture::Format format);
	// The conversion pipeline of a selector: its position in the table, or 255.
	static u8 ConvertPipelineIndex(ShaderConvertSelector sel);

	void DeferBufferDestruction(VkBuffer buffer, VKAllocation* allocation) { m_frames.DeferBufferDestruction(buffer, allocation); }
	void DeferImageDestruction(VkImage image, VKAllocation* allocation) { m_frames.DeferImageDestruction(image, allocation); }
	void DeferImageViewDestruction(VkImageView view) { m_frames.DeferImageViewDestruction(view); }
	void DeferFramebufferDestruction(VkFramebuffer fb) { m_frames.DeferFramebufferDestruction(fb); }

	void ExecuteCommandBuffer(bool wait_for_completion);
	void ExecuteCommandBuffer(bool wait_for_completion, const char* reason, ...) __attribute__((format(printf, 3, 4)));
	void ExecuteCommandBufferAndRestartRenderPass(bool wait_for_completion, const char* reason);
	void ExecuteCommandBufferAndRestartPresentPass(bool wait_for_completion, const char* reason, ...) __attribute__((format(printf, 3, 4)));
	void ExecuteCommandBufferForReadback();

	VkRenderPass GetRenderPass(VkFormat colour, VkFormat depth, VkAttachmentLoadOp colour_load = VK_ATTACHMENT_LOAD_OP_LOAD,
		VkAttachmentStoreOp colour_store = VK_ATTACHMENT_STORE_OP_STORE, VkAttachmentLoadOp depth_load = VK_ATTACHMENT_LOAD_OP_LOAD,
		VkAttachmentStoreOp depth_store = VK_ATTACHMENT_STORE_OP_STORE, VkAttachmentLoadOp stencil_load = VK_ATTACHMENT_LOAD_OP_DONT_CARE,
		VkAttachmentStoreOp stencil_store = VK_ATTACHMENT_STORE_OP_DONT_CARE, bool colour_feedback = false, bool depth_feedback = false);
	// Sampler keys: the selector byte, and from this bit on an anisotropy level above 1.
	static constexpr u32 SamplerAnisotropyShift = 8;
	VkSampler GetSampler(u32 selector);

	bool InRenderPass() const { return m_current_render_pass != VK_NULL_HANDLE; }
	bool IsPresenting() const { return m_in_present_pass; }
	void EndRenderPass();
	// A texture about to be destroyed leaves every binding.
	void UnbindTexture(GSTextureVK* tex);

private:
	enum class PipelineLayoutKind : u8
	{
		None,
		TFX,
		Utility,
	};

	bool CreateDeviceAndSwapChain();
	bool CreatePipelineLayouts();
	bool CreateRenderPasses();
	bool CreateBuffers();
	bool AllocatePreinitializedGPUBuffer(u32 size, VkBuffer* buffer, VKAllocation** allocation, VkBufferUsageFlags usage,
		void (*fill)(void*));
	// The shader texts and render passes the utility pipelines are made from; false when one is missing.
	bool PrepareUtilitySources();
	// Each fills the one pipeline of its slot into the batch; false when a shader or render pass failed.
	bool FillConvertPipeline(class VKPipelineBatch& batch, u32 slot, VkPipeline* out);
	bool FillDateImagePipeline(class VKPipelineBatch& batch, u32 slot, VkPipeline* out);
	bool FillFamilyPipeline(class VKPipelineBatch& batch, u32 slot, VkPipeline* out);
	bool FillImGuiPipeline(class VKPipelineBatch& batch, VkPipeline* out);
	VkPipeline MakeUtilityPipeline(u32 slot);
	void DestroyUtilityPipelines();
	void DestroyResources();
	void RenderBlankFrame();
	// Opens the swap chain on the surface with the present mode the vsync mode allows; false, the surface
	// still the caller's, when none opens.
	bool OpenSwapChain(VkSurfaceKHR surface);
	void RenderImGui();
	// The SMAA objects: made for a size and definitions, dropped with the device.
	bool PrepareSmaa(const SmaaPasses& passes, int width, int height, VkFormat target);
	bool MakeSmaaFixedObjects(const SmaaPasses& passes);
	void DestroySmaa();
	VkRenderPass CreateCachedRenderPass(RenderPassKey key);
	VkRenderPass GetRenderPassForKey(RenderPassKey key);
	void DestroyTFXPipelines();
	// The shared header (version, extensions, feature defines, stage, entry) before the source.
	std::string UtilityShaderText(bool vertex, std::string_view source, const char* entry) const;
	VkShaderModule GetUtilityVertexShader(std::string_view source, const char* entry = nullptr);
	VkShaderModule GetUtilityFragmentShader(std::string_view source, const char* entry = nullptr);
	void SetupUtilityPipelineBase(class VKGraphicsPipelineBuilder& gpb, VkShaderModule vs) const;

	void MoveToNextCommandBuffer();
	void InvalidateCachedState();
	void SubmitCommandBuffer(VKSwapChain* swap_chain);

	void SetRenderTargets(GSTextureVK* rt, GSTextureVK* ds, const GSRect& scissor, u8 feedback_flags = 0, GSTexture::Size size = {});
	void OpenRenderPass(GSTextureVK* dst, const GSRect& target, const GSRect& drawn, bool allow_discard);
	void BeginRenderPass(VkRenderPass rp, const GSRect& area, const VkClearValue* clear);
	void BeginRenderPass(VkRenderPass rp, const GSRect& area, const VkClearValue* clears, u32 clear_count);
	void SetViewport(const VkViewport& vp);
	void SetScissor(const GSRect& r);
	void SetPipeline(VkPipeline pipeline);
	void SetUtilityTexture(GSTextureVK* tex, VkSampler sampler);
	void SetUtilityPushConstants(const void* data, u32 size);
	void PrepareSourceForSampling(GSTexture* tex, VkSampler sampler);
	bool FlushUtilityState();
	// The state both pipeline layouts set alike: index buffer, pipeline, viewport, scissor, blend constants,
	// line width. A scissor's origin is kept at 0 or more, which Vulkan requires.
	void ApplyDynamicState(VkCommandBuffer cmdbuf, u32 flags);
	void DrawRectQuad(const GSVector4& sRect, const GSVector4& dRect, const GSTexture::Size& ds);
	void StretchRectWithPipeline(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex, const GSVector4& dRect, VkPipeline pipeline,
		bool linear, bool allow_discard);
	// A pooled copy of a texture a draw both samples and writes; null on failure.
	GSTexture* CopyOfSelfSource(GSTexture* tex);
	void DoMultiStretchRects(const MultiStretchRect* rects, u32 num_rects, GSTextureVK* dTex, ShaderConvert shader);
	bool ReserveOrFlush(VKStreamBuffer& buffer, u32 size, u32 alignment, const char* reason);

	// Hardware draws.
	VkShaderModule GetTFXVertexShader(u8 vs);
	VkShaderModule GetTFXFragmentShader(const GSDrawConfig::PSSelector& ps);
	VkPipeline CreateTFXPipeline(const PipelineSelector& p);
	bool BindDrawPipeline(const PipelineSelector& p);
	bool ApplyTFXState(bool already_retried = false);
	// The layout a draw resource is bound in: kind 0 sampled, kind 1 a storage image.
	static GSTextureVK::Layout GetResourceLayout(u32 kind);
	void BindTFXResource(u32 slot, GSTextureVK* tex, bool check_layout, u32 kind = 0);
	bool IASetVertexBuffer(const void* data, u32 stride, u32 count, u32 align_multiplier);
	bool UploadIndices(const u16* indices, u32 count);
	void SetupVertexAndIndexBuffers(const GSDrawConfig& config);
	void DrawIndexedPrimitive(const GSDrawConfig& config, u32 offset, u32 count);
	void PushDrawBindings(u32 count) const;
	void SendHWDraw(const GSDrawConfig& config, GSTextureVK* colour_feedback, GSTextureVK* depth_feedback, bool one_barrier, bool full_barrier);
	void SetupPipelineKey(PipelineSelector& p, const GSDrawConfig& config) const;
	void SetupDATE(GSTexture* rt, GSTexture* ds, u8 datm, const GSRect& bbox);
	GSTextureVK* SetupPrimitiveTrackingDATE(GSDrawConfig& config, const PipelineSelector& base);
	void ResolveColorClip(GSDrawConfig& config, const PipelineSelector& p, bool early);

	// The steps of RenderHW.
	struct HWSourceCopies
	{
		GSTextureVK* self = nullptr;
		GSTextureVK* depth = nullptr;
	};
	struct HWTargets
	{
		GSTextureVK* colour;
		GSTextureVK* depth;
	};
	void UpdateHWConstants(const GSDrawConfig& config);
	// Binds what the draw samples; the copies it made of targets it samples, for the caller to recycle.
	HWSourceCopies BindHWSources(const GSDrawConfig& config, const GSTexture::Size& size);
	void UpdateHWSamplerAndDynamicState(const GSDrawConfig& config);
	// A colour-clip texture made the draw's colour target; false when none could be made.
	bool CreateHWColClip(GSDrawConfig& config, HWTargets& targets, const GSTexture::Size& size);
	// Targets and feedback the open render pass keeps for the draw.
	void KeepOpenPassTargets(const GSDrawConfig& config, HWTargets& targets, PipelineSelector& pipe) const;
	// A bound copy of the colour target for shaders that read it without barriers; null when none is needed or made.
	GSTextureVK* CopyHWTargetForReads(const GSDrawConfig& config, GSTextureVK* colour, bool fresh_colclip, const GSTexture::Size& size);
	void BeginHWRenderPass(const GSDrawConfig& config, const HWTargets& targets, const PipelineSelector& pipe, const GSTexture::Size& size);
	// The target's pixels into the colour-clip texture.
	void ConvertToColClip(const GSDrawConfig& config, const HWTargets& targets, const PipelineSelector& pipe, u8 feedback_flags,
		const GSTexture::Size& size);
	// The draw, its second blend pass and its second alpha pass.
	void DrawHWPasses(GSDrawConfig& config, PipelineSelector& pipe, GSTextureVK* colour_fb, GSTextureVK* depth_fb);

	static std::mutex s_library_lock;

	VKDeviceSetup m_setup;
	VkDebugUtilsMessengerEXT m_debug_messenger = VK_NULL_HANDLE;
	VkSurfaceKHR m_pending_surface = VK_NULL_HANDLE;
	VKMemoryAllocator m_allocator;
	VKCommandFrames m_frames;
	VkDescriptorPool m_global_descriptor_pool = VK_NULL_HANDLE;
	VkFormat m_depth_format = VK_FORMAT_D32_SFLOAT;
	bool m_vs_resource_buffer = false;
	u32 m_max_framebuffer_width = 0;
	u32 m_max_framebuffer_height = 0;

	std::map<u32, VkRenderPass> m_render_pass_cache;
	std::unique_ptr<VKSwapChain> m_swap_chain;
	bool m_present_failed = false;
	bool m_in_present_pass = false;

	VkDescriptorSetLayout m_utility_ds_layout = VK_NULL_HANDLE;
	VkPipelineLayout m_utility_pipeline_layout = VK_NULL_HANDLE;
	VkDescriptorSetLayout m_tfx_ubo_ds_layout = VK_NULL_HANDLE;
	VkDescriptorSetLayout m_tfx_texture_ds_layout = VK_NULL_HANDLE;
	VkPipelineLayout m_tfx_pipeline_layout = VK_NULL_HANDLE;

	VKStreamBuffer m_vertex_stream_buffer;
	VKStreamBuffer m_index_stream_buffer;
	VKStreamBuffer m_expand_index_stream_buffer;
	VKStreamBuffer m_vertex_uniform_stream_buffer;
	VKStreamBuffer m_fragment_uniform_stream_buffer;
	VKStreamBuffer m_texture_stream_buffer;
	VkBuffer m_expand_index_buffer = VK_NULL_HANDLE;
	VKAllocation* m_expand_index_buffer_allocation = nullptr;
	VkSampler m_point_sampler = VK_NULL_HANDLE;
	VkSampler m_linear_sampler = VK_NULL_HANDLE;
	std::unordered_map<u32, VkSampler> m_samplers;

	std::string m_tfx_source;
	std::string m_convert_source;
	std::string m_present_source;
	std::string m_interlace_source;
	std::string m_merge_source;
	std::string m_fxaa_source;
	std::string m_shadeboost_source;
	std::string m_cas_source; // expanded; empty when sharpening is off
	std::string m_imgui_source;
	std::array<std::array<VkRenderPass, 2>, 2> m_date_image_setup_render_passes = {};
	std::array<VkRenderPass, NUM_CONVERT_PIPELINES> m_convert_render_passes = {};
	VkRenderPass m_cas_render_pass = VK_NULL_HANDLE;
	// Read without the lock once set; made, and failures noted, under it.
	std::array<std::atomic<VkPipeline>, NUM_UTILITY_PIPELINES> m_utility_pipelines = {};
	std::array<bool, NUM_UTILITY_PIPELINES> m_utility_failed = {};
	std::atomic<size_t> m_utility_modules_made{0};
	std::mutex m_utility_lock;
	FXAAReplacement m_fxaa_replacement = nullptr;
	struct SmaaDeleter
	{
		void operator()(struct VKSmaaObjects* objects) const;
	};
	std::unique_ptr<struct VKSmaaObjects, SmaaDeleter> m_smaa;
	u64 m_smaa_frames = 0;
	// Hardware-draw passes: [colour][depth][high range][stencil][colour fb][depth fb][colour load][depth load].
	VkRenderPass m_tfx_render_pass[2][2][2][3][2][2][3][3] = {};
	std::array<VkRenderPass, 3> m_utility_color_render_pass = {};
	std::array<VkRenderPass, 3> m_utility_depth_render_pass = {};
	VkRenderPass m_date_setup_render_pass = VK_NULL_HANDLE;
	VkRenderPass m_present_render_pass = VK_NULL_HANDLE;

	std::unique_ptr<GSTextureVK> m_null_texture;
	VkFramebuffer m_dummy_framebuffer = VK_NULL_HANDLE;
	VkDescriptorSet m_tfx_ubo_descriptor_set = VK_NULL_HANDLE;

	// Cached draw state.
	u32 m_dirty_flags = DIRTY_ALL_NEW_COMMAND_BUFFER;
	PipelineLayoutKind m_current_pipeline_layout = PipelineLayoutKind::None;
	VkRenderPass m_current_render_pass = VK_NULL_HANDLE;
	GSRect m_current_render_pass_area = {};
	VkFramebuffer m_current_framebuffer = VK_NULL_HANDLE;
	GSTextureVK* m_current_render_target = nullptr;
	GSTextureVK* m_current_depth_target = nullptr;
	u8 m_current_framebuffer_feedback = 0;
	VkViewport m_viewport = {};
	GSRect m_scissor = {};
	float m_line_width = 1.0f;
	u8 m_blend_constant = 0;
	VkPipeline m_current_pipeline = VK_NULL_HANDLE;
	VkBuffer m_index_buffer = VK_NULL_HANDLE;
	GSTextureVK* m_utility_texture = nullptr;
	VkSampler m_utility_sampler = VK_NULL_HANDLE;
	VkSampler m_tfx_sampler = VK_NULL_HANDLE;
	std::array<u8, UTILITY_PUSH_CONSTANTS_SIZE> m_utility_push_constants = {};
	u32 m_utility_push_constants_size = 0;
	std::array<GSTextureVK*, 8> m_tfx_textures = {};
	u32 m_vertex_start = 0, m_vertex_count = 0, m_index_start = 0, m_index_count = 0;
	u32 m_tfx_sampler_sel = 0;
	PipelineSelector m_bound_selector; // the last draw pipeline bound
	GSDrawConfig::VSConstantBuffer m_vs_cb_cache;
	GSDrawConfig::PSConstantBuffer m_ps_cb_cache;
	u32 m_tfx_dynamic_offsets[2] = {};
	std::array<u32, 4> m_push_constants = {};
	std::array<u32, 4> m_push_constants_cache = {};
	std::unordered_map<u8, VkShaderModule> m_tfx_vertex_shaders;
	std::map<std::array<u32, 4>, VkShaderModule> m_tfx_fragment_shaders;
	std::unordered_map<PipelineSelector, VkPipeline, PipelineSelectorHash> m_tfx_pipelines;
};
