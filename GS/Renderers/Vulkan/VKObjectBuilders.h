#pragma once
// Small builders that hold one Vulkan create-info and the arrays it points to,
// inline, so that a caller fills a few fields and creates the object in one call.
// The create-info points into the builder: never copy or move one being filled.

#include "GS/Renderers/Vulkan/VKLoader.h"

#include <array>
#include <cstdint>
#include <deque>
#include <vector>

// Logs "(function) message (result: name)"; message is a printf format.
void ReportVulkanFailure(const char* function_name, VkResult result, const char* format, ...) __attribute__((format(printf, 3, 4)));
const char* VkResultName(VkResult result);

// Links structure at the end of head's pNext chain unless it is already on it.
void AppendToPNextChain(void* head, void* structure);

class VKDescriptorSetLayoutBuilder
{
public:
	static constexpr uint32_t MAX_BINDINGS = 16;

	VKDescriptorSetLayoutBuilder() { Clear(); }
	VKDescriptorSetLayoutBuilder(const VKDescriptorSetLayoutBuilder&) = delete;
	VKDescriptorSetLayoutBuilder& operator=(const VKDescriptorSetLayoutBuilder&) = delete;

	void Clear();
	void AddBinding(uint32_t binding, VkDescriptorType type, uint32_t count, VkShaderStageFlags stages);
	void SetPushDescriptor();
	VkDescriptorSetLayout Create(VkDevice device);

	const VkDescriptorSetLayoutCreateInfo& GetCreateInfo() const { return m_ci; }

private:
	VkDescriptorSetLayoutCreateInfo m_ci;
	std::array<VkDescriptorSetLayoutBinding, MAX_BINDINGS> m_bindings;
};

class VKPipelineLayoutBuilder
{
public:
	static constexpr uint32_t MAX_SETS = 8;
	static constexpr uint32_t MAX_PUSH_CONSTANTS = 1;

	VKPipelineLayoutBuilder() { Clear(); }
	VKPipelineLayoutBuilder(const VKPipelineLayoutBuilder&) = delete;
	VKPipelineLayoutBuilder& operator=(const VKPipelineLayoutBuilder&) = delete;

	void Clear();
	void AddDescriptorSet(VkDescriptorSetLayout layout);
	void AddPushConstants(VkShaderStageFlags stages, uint32_t offset, uint32_t size);
	VkPipelineLayout Create(VkDevice device);

	const VkPipelineLayoutCreateInfo& GetCreateInfo() const { return m_ci; }

private:
	VkPipelineLayoutCreateInfo m_ci;
	std::array<VkDescriptorSetLayout, MAX_SETS> m_sets;
	std::array<VkPushConstantRange, MAX_PUSH_CONSTANTS> m_push_constants;
};

class VKFramebufferBuilder
{
public:
	static constexpr uint32_t MAX_ATTACHMENTS = 2;

	VKFramebufferBuilder() { Clear(); }
	VKFramebufferBuilder(const VKFramebufferBuilder&) = delete;
	VKFramebufferBuilder& operator=(const VKFramebufferBuilder&) = delete;

	void Clear();
	void AddAttachment(VkImageView view);
	void SetRenderPass(VkRenderPass render_pass);
	void SetSize(uint32_t width, uint32_t height, uint32_t layers);
	VkFramebuffer Create(VkDevice device, bool clear = true);

	const VkFramebufferCreateInfo& GetCreateInfo() const { return m_ci; }

private:
	VkFramebufferCreateInfo m_ci;
	std::array<VkImageView, MAX_ATTACHMENTS> m_attachments;
};

class VKDescriptorWriteBatch
{
public:
	static constexpr uint32_t MAX_WRITES = 16;
	static constexpr uint32_t MAX_BUFFER_INFOS = 4;
	static constexpr uint32_t MAX_IMAGE_INFOS = 8;

	VKDescriptorWriteBatch() { Clear(); }
	VKDescriptorWriteBatch(const VKDescriptorWriteBatch&) = delete;
	VKDescriptorWriteBatch& operator=(const VKDescriptorWriteBatch&) = delete;

	void Clear();
	void AddBufferDescriptorWrite(VkDescriptorSet set, uint32_t binding, VkDescriptorType type, VkBuffer buffer, uint32_t offset, uint32_t range);
	void AddCombinedImageSamplerDescriptorWrite(VkDescriptorSet set, uint32_t binding, VkImageView view, VkSampler sampler, VkImageLayout layout);
	void AddImageDescriptorWrite(VkDescriptorSet set, uint32_t binding, VkImageView view, VkImageLayout layout, bool storage);
	void AddInputAttachmentDescriptorWrite(VkDescriptorSet set, uint32_t binding, VkImageView view, VkImageLayout layout);

	void Update(VkDevice device, bool clear = true);
	void PushUpdate(VkCommandBuffer cmdbuf, VkPipelineBindPoint bind_point, VkPipelineLayout layout, uint32_t set, bool clear = true);

	uint32_t GetWriteCount() const { return m_num_writes; }
	const VkWriteDescriptorSet& GetWrite(uint32_t i) const { return m_writes[i]; }

private:
	VkWriteDescriptorSet& NextWrite(VkDescriptorSet set, uint32_t binding, VkDescriptorType type);
	void ClearWrites();

	std::array<VkWriteDescriptorSet, MAX_WRITES> m_writes;
	uint32_t m_num_writes;
	std::array<VkDescriptorBufferInfo, MAX_BUFFER_INFOS> m_buffer_infos;
	std::array<VkDescriptorImageInfo, MAX_IMAGE_INFOS> m_image_infos;
	uint32_t m_num_buffer_infos;
	uint32_t m_num_image_infos;
};

class VKGraphicsPipelineBuilder
{
public:
	static constexpr uint32_t MAX_SHADER_STAGES = 3;
	static constexpr uint32_t MAX_VERTEX_BUFFERS = 8;
	static constexpr uint32_t MAX_VERTEX_ATTRIBUTES = 16;
	static constexpr uint32_t MAX_ATTACHMENTS = 2;
	static constexpr uint32_t MAX_DYNAMIC_STATE = 8;

	VKGraphicsPipelineBuilder() { Clear(); }
	VKGraphicsPipelineBuilder(const VKGraphicsPipelineBuilder&) = delete;
	VKGraphicsPipelineBuilder& operator=(const VKGraphicsPipelineBuilder&) = delete;

	void Clear();

	void SetShaderStage(VkShaderStageFlagBits stage, VkShaderModule module, const char* entry_point);
	void SetVertexShader(VkShaderModule module) { SetShaderStage(VK_SHADER_STAGE_VERTEX_BIT, module, "main"); }
	void SetGeometryShader(VkShaderModule module) { SetShaderStage(VK_SHADER_STAGE_GEOMETRY_BIT, module, "main"); }
	void SetFragmentShader(VkShaderModule module) { SetShaderStage(VK_SHADER_STAGE_FRAGMENT_BIT, module, "main"); }

	void AddVertexBuffer(uint32_t binding, uint32_t stride, VkVertexInputRate input_rate = VK_VERTEX_INPUT_RATE_VERTEX);
	void AddVertexAttribute(uint32_t location, uint32_t binding, VkFormat format, uint32_t offset);

	void SetPrimitiveTopology(VkPrimitiveTopology topology, bool primitive_restart = false);
	void SetRasterizationState(VkPolygonMode polygon_mode, VkCullModeFlags cull_mode, VkFrontFace front_face);
	void SetNoCullRasterizationState();
	void SetLineRasterizationMode(VkLineRasterizationModeEXT mode);
	void SetProvokingVertex(VkProvokingVertexModeEXT mode);

	void SetDepthState(bool depth_test, bool depth_write, VkCompareOp compare_op);
	void SetNoDepthTestState();
	void SetStencilState(bool enable, const VkStencilOpState& front, const VkStencilOpState& back);
	void SetNoStencilState();

	void SetBlendAttachment(uint32_t attachment, bool blend_enable, VkBlendFactor src_factor, VkBlendFactor dst_factor, VkBlendOp op,
		VkBlendFactor alpha_src_factor, VkBlendFactor alpha_dst_factor, VkBlendOp alpha_op, VkColorComponentFlags write_mask = 0xF);
	void SetColorWriteMask(uint32_t attachment, VkColorComponentFlags write_mask);
	void ClearBlendAttachments();
	void SetNoBlendingState();
	void AddBlendFlags(VkPipelineColorBlendStateCreateFlags flags);
	void AddDepthStencilFlags(VkPipelineDepthStencilStateCreateFlags flags);
	void AddCreateFlags(VkPipelineCreateFlags flags);

	void AddDynamicState(VkDynamicState state);
	void SetDynamicViewportAndScissorState();

	void SetPipelineLayout(VkPipelineLayout layout);
	void SetRenderPass(VkRenderPass render_pass, uint32_t subpass);

	VkPipeline Create(VkDevice device, VkPipelineCache pipeline_cache = VK_NULL_HANDLE, bool clear = true);

	const VkGraphicsPipelineCreateInfo& GetCreateInfo() const { return m_ci; }
	const VkPipelineRasterizationStateCreateInfo& GetRasterizationState() const { return m_rasterization_state; }
	const VkPipelineRasterizationProvokingVertexStateCreateInfoEXT& GetProvokingVertexState() const { return m_provoking_vertex; }
	const VkPipelineRasterizationLineStateCreateInfoEXT& GetLineRasterizationState() const { return m_line_rasterization_state; }
	const VkPipelineColorBlendStateCreateInfo& GetBlendState() const { return m_blend_state; }
	const VkPipelineColorBlendAttachmentState& GetBlendAttachment(uint32_t i) const { return m_blend_attachments[i]; }

private:
	VkGraphicsPipelineCreateInfo m_ci;
	std::array<VkPipelineShaderStageCreateInfo, MAX_SHADER_STAGES> m_shader_stages;

	VkPipelineVertexInputStateCreateInfo m_vertex_input_state;
	std::array<VkVertexInputBindingDescription, MAX_VERTEX_BUFFERS> m_vertex_buffers;
	std::array<VkVertexInputAttributeDescription, MAX_VERTEX_ATTRIBUTES> m_vertex_attributes;

	VkPipelineInputAssemblyStateCreateInfo m_input_assembly;
	VkPipelineRasterizationStateCreateInfo m_rasterization_state;
	VkPipelineDepthStencilStateCreateInfo m_depth_state;

	VkPipelineColorBlendStateCreateInfo m_blend_state;
	std::array<VkPipelineColorBlendAttachmentState, MAX_ATTACHMENTS> m_blend_attachments;

	VkPipelineViewportStateCreateInfo m_viewport_state;
	VkViewport m_viewport;
	VkRect2D m_scissor;

	VkPipelineDynamicStateCreateInfo m_dynamic_state;
	std::array<VkDynamicState, MAX_DYNAMIC_STATE> m_dynamic_state_values;

	VkPipelineMultisampleStateCreateInfo m_multisample_state;

	VkPipelineRasterizationProvokingVertexStateCreateInfoEXT m_provoking_vertex;
	VkPipelineRasterizationLineStateCreateInfoEXT m_line_rasterization_state;
};

// Pipelines filled one after another on one thread, then made together on a few.
// Each entry has a builder of its own, so a pipeline's state stays put while the
// next ones are filled. The batch owns the shader modules handed to it and destroys
// them with itself, after the pipelines that use them are made.
class VKPipelineBatch
{
public:
	explicit VKPipelineBatch(VkDevice device) : m_device(device) {}
	~VKPipelineBatch();
	VKPipelineBatch(const VKPipelineBatch&) = delete;
	VKPipelineBatch& operator=(const VKPipelineBatch&) = delete;

	// A cleared builder whose pipeline goes to *out when the batch is made.
	VKGraphicsPipelineBuilder& Add(VkPipeline* out);
	// Takes the module; a null one is ignored and returned as is.
	VkShaderModule Own(VkShaderModule module);

	size_t Size() const { return m_entries.size(); }
	size_t ModuleCount() const { return m_modules.size(); }
	// Makes every entry on up to threads threads (the caller's among them). A pipeline
	// that fails is reported and leaves a null handle.
	void Create(VkPipelineCache cache, uint32_t threads);
	// Whether entries [first, last) were all made.
	bool Succeeded(size_t first, size_t last) const;

	// Threads to use when the caller does not say: a few, never more than the host has.
	static uint32_t DefaultThreads();

private:
	struct Entry
	{
		VKGraphicsPipelineBuilder builder;
		VkPipeline* out = nullptr;
		VkPipeline pipeline = VK_NULL_HANDLE;
		VkResult result = VK_NOT_READY;
	};

	VkDevice m_device;
	// A deque never moves what it holds, and builders point into themselves.
	std::deque<Entry> m_entries;
	std::vector<VkShaderModule> m_modules;
};
