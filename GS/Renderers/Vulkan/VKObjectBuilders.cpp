/*
 * Fills Vulkan create-infos field by field and turns them into layouts, framebuffers, descriptor
 * updates and graphics pipelines. The setters and adders write into arrays held inside each
 * builder and point the create-info at them, so the filled state has to stay at one address until
 * the object is made. A failed creation call on a builder is logged through ReportVulkanFailure,
 * returns a null handle and leaves the builder's state as it was. The pipeline batch keeps many
 * pipeline builders filled at once, spreads the driver calls over several threads and hands out
 * handles and errors from the calling thread once all of them are done.
 */
#include "GS/Renderers/Vulkan/VKObjectBuilders.h"

#include "common/Log.h"
#include "common/TextUtil.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <system_error>
#include <thread>

// Formats the caller's message first, then wraps it with the function name and the result as
// number and name. A framebuffer failure for lack of device memory logs "(Create)
// vkCreateFramebuffer() failed:  (-2: VK_ERROR_OUT_OF_DEVICE_MEMORY)".
void ReportVulkanFailure(const char* function_name, VkResult result, const char* format, ...)
{
	std::va_list ap;
	va_start(ap, format);
	const std::string message = TextUtil::FormatToStringV(format, ap);
	va_end(ap);
	Log::ErrorFmt("({}) {} ({}: {})", function_name, message, static_cast<int>(result), VkResultName(result));
}

// Returns a string literal, so the pointer stays valid for the whole run and must not be freed.
// Codes without a case below share one fallback name; the log line still tells them apart by
// number.
const char* VkResultName(VkResult result)
{
	switch (result)
	{
// The # operator turns the enumerator into its own text, so the case label and the returned name
// cannot drift apart.
#define RESULT_NAME(r) \
	case r:            \
		return #r;
		RESULT_NAME(VK_SUCCESS)
		RESULT_NAME(VK_NOT_READY)
		RESULT_NAME(VK_TIMEOUT)
		RESULT_NAME(VK_EVENT_SET)
		RESULT_NAME(VK_EVENT_RESET)
		RESULT_NAME(VK_INCOMPLETE)
		RESULT_NAME(VK_ERROR_OUT_OF_HOST_MEMORY)
		RESULT_NAME(VK_ERROR_OUT_OF_DEVICE_MEMORY)
		RESULT_NAME(VK_ERROR_INITIALIZATION_FAILED)
		RESULT_NAME(VK_ERROR_DEVICE_LOST)
		RESULT_NAME(VK_ERROR_MEMORY_MAP_FAILED)
		RESULT_NAME(VK_ERROR_LAYER_NOT_PRESENT)
		RESULT_NAME(VK_ERROR_EXTENSION_NOT_PRESENT)
		RESULT_NAME(VK_ERROR_FEATURE_NOT_PRESENT)
		RESULT_NAME(VK_ERROR_INCOMPATIBLE_DRIVER)
		RESULT_NAME(VK_ERROR_TOO_MANY_OBJECTS)
		RESULT_NAME(VK_ERROR_FORMAT_NOT_SUPPORTED)
		RESULT_NAME(VK_ERROR_SURFACE_LOST_KHR)
		RESULT_NAME(VK_ERROR_NATIVE_WINDOW_IN_USE_KHR)
		RESULT_NAME(VK_SUBOPTIMAL_KHR)
		RESULT_NAME(VK_ERROR_OUT_OF_DATE_KHR)
		RESULT_NAME(VK_ERROR_INCOMPATIBLE_DISPLAY_KHR)
		RESULT_NAME(VK_ERROR_VALIDATION_FAILED_EXT)
		RESULT_NAME(VK_ERROR_INVALID_SHADER_NV)
#undef RESULT_NAME
		default:
			return "UNKNOWN_VK_RESULT";
	}
}

// Walks the chain through VkBaseOutStructure, the common sType and pNext start of extensible
// Vulkan structures. Both pointers must therefore be to such structures, and the linked one must
// outlive the use of head.
void AppendToPNextChain(void* head, void* structure)
{
	VkBaseOutStructure* last = static_cast<VkBaseOutStructure*>(head);
	for (;;)
	{
		// Linking a structure that is already present would make the chain point back into itself,
		// and a driver walking it would never reach the end. This check lets a setter be called
		// twice and simply overwrite its mode.
		if (last == structure)
			return;
		if (!last->pNext)
			break;
		last = last->pNext;
	}
	last->pNext = static_cast<VkBaseOutStructure*>(structure);
}

// Descriptor-set layouts

void VKDescriptorSetLayoutBuilder::Clear()
{
	// Zero bytes stand for no bindings, no flags and null pointers; only sType needs a value of
	// its own.
	std::memset(&m_ci, 0, sizeof(m_ci));
	m_ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
	std::memset(m_bindings.data(), 0, sizeof(m_bindings));
}

// The slot follows the order of the calls, while the binding number is just stored, so numbers may
// have gaps. Up to MAX_BINDINGS calls fit in one layout.
void VKDescriptorSetLayoutBuilder::AddBinding(uint32_t binding, VkDescriptorType type, uint32_t count, VkShaderStageFlags stages)
{
	VkDescriptorSetLayoutBinding& b = m_bindings[m_ci.bindingCount++];
	b = {binding, type, count, stages, nullptr};
	// Set on each add because a reset zeroes the pointer; a layout without bindings keeps it null
	// with a count of 0.
	m_ci.pBindings = m_bindings.data();
}

// May come before or after the bindings. The flag is lost when Create succeeds, so each
// push-descriptor layout has to ask for it again.
void VKDescriptorSetLayoutBuilder::SetPushDescriptor()
{
	m_ci.flags |= VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
}

VkDescriptorSetLayout VKDescriptorSetLayoutBuilder::Create(VkDevice device)
{
	VkDescriptorSetLayout layout = VK_NULL_HANDLE;
	const VkResult res = vkCreateDescriptorSetLayout(device, &m_ci, nullptr, &layout);
	if (res != VK_SUCCESS)
	{
		ReportVulkanFailure("Create", res, "vkCreateDescriptorSetLayout() failed: ");
		return VK_NULL_HANDLE;
	}
	// The old bindings may stay in the array: with the count back at 0 they are out of use, and
	// the next adds overwrite them.
	std::memset(&m_ci, 0, sizeof(m_ci));
	m_ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
	return layout;
}

// Pipeline layouts

void VKPipelineLayoutBuilder::Clear()
{
	std::memset(&m_ci, 0, sizeof(m_ci));
	m_ci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
	std::memset(m_sets.data(), 0, sizeof(m_sets));
	std::memset(m_push_constants.data(), 0, sizeof(m_push_constants));
}

// The order of the calls gives the set numbers the shaders see: the first layout is set 0, the
// second set 1. Up to MAX_SETS fit.
void VKPipelineLayoutBuilder::AddDescriptorSet(VkDescriptorSetLayout layout)
{
	m_sets[m_ci.setLayoutCount++] = layout;
	m_ci.pSetLayouts = m_sets.data();
}

// MAX_PUSH_CONSTANTS is 1, so a layout has room for a single range; stages that share it are
// combined in the stages mask.
void VKPipelineLayoutBuilder::AddPushConstants(VkShaderStageFlags stages, uint32_t offset, uint32_t size)
{
	m_push_constants[m_ci.pushConstantRangeCount++] = {stages, offset, size};
	m_ci.pPushConstantRanges = m_push_constants.data();
}

VkPipelineLayout VKPipelineLayoutBuilder::Create(VkDevice device)
{
	VkPipelineLayout layout = VK_NULL_HANDLE;
	const VkResult res = vkCreatePipelineLayout(device, &m_ci, nullptr, &layout);
	if (res != VK_SUCCESS)
	{
		ReportVulkanFailure("Create", res, "vkCreatePipelineLayout() failed: ");
		return VK_NULL_HANDLE;
	}
	std::memset(&m_ci, 0, sizeof(m_ci));
	m_ci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
	return layout;
}

// Framebuffers

void VKFramebufferBuilder::Clear()
{
	std::memset(&m_ci, 0, sizeof(m_ci));
	m_ci.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
	std::memset(m_attachments.data(), 0, sizeof(m_attachments));
}

// Views have to come in the order of the render pass's attachments, because Vulkan matches them by
// index.
void VKFramebufferBuilder::AddAttachment(VkImageView view)
{
	m_attachments[m_ci.attachmentCount++] = view;
	m_ci.pAttachments = m_attachments.data();
}

void VKFramebufferBuilder::SetRenderPass(VkRenderPass render_pass)
{
	m_ci.renderPass = render_pass;
}

void VKFramebufferBuilder::SetSize(uint32_t width, uint32_t height, uint32_t layers)
{
	m_ci.width = width;
	m_ci.height = height;
	m_ci.layers = layers;
}

// With clear false the render pass, size and views stay for another framebuffer; a view added
// after that is appended to the old ones rather than replacing them.
VkFramebuffer VKFramebufferBuilder::Create(VkDevice device, bool clear)
{
	VkFramebuffer fb = VK_NULL_HANDLE;
	const VkResult res = vkCreateFramebuffer(device, &m_ci, nullptr, &fb);
	if (res != VK_SUCCESS)
	{
		ReportVulkanFailure("Create", res, "vkCreateFramebuffer() failed: ");
		return VK_NULL_HANDLE;
	}
	if (clear)
		Clear();
	return fb;
}

// Descriptor writes

void VKDescriptorWriteBatch::Clear()
{
	ClearWrites();
	std::memset(m_buffer_infos.data(), 0, sizeof(m_buffer_infos));
	std::memset(m_image_infos.data(), 0, sizeof(m_image_infos));
	m_num_buffer_infos = 0;
	m_num_image_infos = 0;
}

void VKDescriptorWriteBatch::ClearWrites()
{
	std::memset(m_writes.data(), 0, sizeof(m_writes));
	m_num_writes = 0;
}

// Takes the next slot and fills in what all writes share, one descriptor at array element 0. The
// caller then sets the one info pointer that fits the type. Up to MAX_WRITES fit before the writes
// are cleared.
VkWriteDescriptorSet& VKDescriptorWriteBatch::NextWrite(VkDescriptorSet set, uint32_t binding, VkDescriptorType type)
{
	VkWriteDescriptorSet& w = m_writes[m_num_writes++];
	w = {};
	w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
	w.dstSet = set;
	w.dstBinding = binding;
	w.dstArrayElement = 0;
	w.descriptorCount = 1;
	w.descriptorType = type;
	return w;
}

// The write keeps a pointer to the info slot, which is why the info lives in the batch and not on
// the stack. Offset and range are 32-bit here, so VK_WHOLE_SIZE cannot be passed through as a
// range.
void VKDescriptorWriteBatch::AddBufferDescriptorWrite(
	VkDescriptorSet set, uint32_t binding, VkDescriptorType type, VkBuffer buffer, uint32_t offset, uint32_t range)
{
	VkDescriptorBufferInfo& bi = m_buffer_infos[m_num_buffer_infos++];
	bi = {buffer, offset, range};
	NextWrite(set, binding, type).pBufferInfo = &bi;
}

void VKDescriptorWriteBatch::AddCombinedImageSamplerDescriptorWrite(
	VkDescriptorSet set, uint32_t binding, VkImageView view, VkSampler sampler, VkImageLayout layout)
{
	VkDescriptorImageInfo& ii = m_image_infos[m_num_image_infos++];
	ii = {sampler, view, layout};
	NextWrite(set, binding, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER).pImageInfo = &ii;
}

void VKDescriptorWriteBatch::AddImageDescriptorWrite(VkDescriptorSet set, uint32_t binding, VkImageView view, VkImageLayout layout, bool storage)
{
	VkDescriptorImageInfo& ii = m_image_infos[m_num_image_infos++];
	// Sampled and storage images are bound without a sampler, so that field stays null.
	ii = {VK_NULL_HANDLE, view, layout};
	NextWrite(set, binding, storage ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE).pImageInfo = &ii;
}

void VKDescriptorWriteBatch::AddInputAttachmentDescriptorWrite(VkDescriptorSet set, uint32_t binding, VkImageView view, VkImageLayout layout)
{
	VkDescriptorImageInfo& ii = m_image_infos[m_num_image_infos++];
	ii = {VK_NULL_HANDLE, view, layout};
	NextWrite(set, binding, VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT).pImageInfo = &ii;
}

// With clear false the same writes can be applied again.
void VKDescriptorWriteBatch::Update(VkDevice device, bool clear)
{
	vkUpdateDescriptorSets(device, m_num_writes, m_num_writes ? m_writes.data() : nullptr, 0, nullptr);
	if (clear)
		ClearWrites();
}

// Records the writes into the command buffer instead of changing a descriptor set, so Vulkan
// ignores the dstSet of each write. The layout's set must have been created with the
// push-descriptor flag, and Vulkan requires at least one write.
void VKDescriptorWriteBatch::PushUpdate(VkCommandBuffer cmdbuf, VkPipelineBindPoint bind_point, VkPipelineLayout layout, uint32_t set, bool clear)
{
	vkCmdPushDescriptorSetKHR(cmdbuf, bind_point, layout, set, m_num_writes, m_writes.data());
	if (clear)
		ClearWrites();
}

// Graphics pipelines

void VKGraphicsPipelineBuilder::Clear()
{
	// Restores defaults that need little more than shaders, a layout and a render pass: filled
	// triangle lists, no culling, no depth or stencil test, one unblended attachment, one sample.
	// The sub-state pointers are linked again because zeroing the create-info drops them.
	m_ci = {};
	m_ci.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
	m_shader_stages = {};
	m_vertex_buffers = {};
	m_vertex_attributes = {};

	m_vertex_input_state = {};
	m_vertex_input_state.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
	m_ci.pVertexInputState = &m_vertex_input_state;

	m_input_assembly = {};
	m_input_assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
	m_input_assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
	m_ci.pInputAssemblyState = &m_input_assembly;

	m_rasterization_state = {};
	m_rasterization_state.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
	m_rasterization_state.polygonMode = VK_POLYGON_MODE_FILL;
	m_rasterization_state.cullMode = VK_CULL_MODE_NONE;
	m_rasterization_state.frontFace = VK_FRONT_FACE_CLOCKWISE;
	// Zero is no usable width: without the wide-lines feature Vulkan accepts only 1.0.
	m_rasterization_state.lineWidth = 1.0f;
	m_ci.pRasterizationState = &m_rasterization_state;

	m_depth_state = {};
	m_depth_state.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
	m_depth_state.depthCompareOp = VK_COMPARE_OP_ALWAYS;
	m_ci.pDepthStencilState = &m_depth_state;

	m_blend_state = {};
	m_blend_state.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
	m_blend_attachments = {};
	// Blending is off and the mask 0xF writes all four channels. A zeroed entry would have a mask
	// of 0 and write no colour.
	m_blend_attachments[0] = {VK_FALSE, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD, VK_BLEND_FACTOR_ONE,
		VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD, 0xF};
	m_blend_state.attachmentCount = 1;
	m_blend_state.pAttachments = m_blend_attachments.data();
	m_ci.pColorBlendState = &m_blend_state;

	// No setter changes these 1x1 rectangles, so drawing to a larger area needs viewport and
	// scissor as dynamic state. The counts of 1 still apply then.
	m_viewport = {0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f};
	m_scissor = {{0, 0}, {1, 1}};
	m_viewport_state = {};
	m_viewport_state.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
	m_viewport_state.viewportCount = 1;
	m_viewport_state.pViewports = &m_viewport;
	m_viewport_state.scissorCount = 1;
	m_viewport_state.pScissors = &m_scissor;
	m_ci.pViewportState = &m_viewport_state;

	// Not linked into the create-info here; AddDynamicState does that, so a pipeline without
	// dynamic states passes a null pointer.
	m_dynamic_state = {};
	m_dynamic_state.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
	m_dynamic_state_values = {};

	m_multisample_state = {};
	m_multisample_state.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
	m_multisample_state.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
	m_ci.pMultisampleState = &m_multisample_state;

	// The two extension structures are only prepared here. They join the rasterization chain when
	// their setter is called, so a device without the extensions never sees them. Zeroing them
	// also drops links from an earlier chain.
	m_provoking_vertex = {};
	m_provoking_vertex.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_PROVOKING_VERTEX_STATE_CREATE_INFO_EXT;
	m_line_rasterization_state = {};
	m_line_rasterization_state.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_LINE_STATE_CREATE_INFO_EXT;
}

// Looks for an entry of the same stage and replaces it, otherwise appends one. Setting vertex,
// fragment and then vertex again reuses index 0 and leaves the count at 2. The entry point name is
// kept as a pointer and must stay valid until the pipeline is made.
void VKGraphicsPipelineBuilder::SetShaderStage(VkShaderStageFlagBits stage, VkShaderModule module, const char* entry_point)
{
	uint32_t index = 0;
	while (index < m_ci.stageCount && m_shader_stages[index].stage != stage)
		index++;
	if (index == m_ci.stageCount)
		m_ci.stageCount++;
	VkPipelineShaderStageCreateInfo& s = m_shader_stages[index];
	s = {};
	s.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
	s.stage = stage;
	s.module = module;
	s.pName = entry_point;
	m_ci.pStages = m_shader_stages.data();
}

// The binding number is stored, not used as an index; attributes refer to that number.
void VKGraphicsPipelineBuilder::AddVertexBuffer(uint32_t binding, uint32_t stride, VkVertexInputRate input_rate)
{
	m_vertex_buffers[m_vertex_input_state.vertexBindingDescriptionCount++] = {binding, stride, input_rate};
	m_vertex_input_state.pVertexBindingDescriptions = m_vertex_buffers.data();
}

void VKGraphicsPipelineBuilder::AddVertexAttribute(uint32_t location, uint32_t binding, VkFormat format, uint32_t offset)
{
	m_vertex_attributes[m_vertex_input_state.vertexAttributeDescriptionCount++] = {location, binding, format, offset};
	m_vertex_input_state.pVertexAttributeDescriptions = m_vertex_attributes.data();
}

void VKGraphicsPipelineBuilder::SetPrimitiveTopology(VkPrimitiveTopology topology, bool primitive_restart)
{
	m_input_assembly.topology = topology;
	m_input_assembly.primitiveRestartEnable = primitive_restart;
}

void VKGraphicsPipelineBuilder::SetRasterizationState(VkPolygonMode polygon_mode, VkCullModeFlags cull_mode, VkFrontFace front_face)
{
	m_rasterization_state.polygonMode = polygon_mode;
	m_rasterization_state.cullMode = cull_mode;
	m_rasterization_state.frontFace = front_face;
}

void VKGraphicsPipelineBuilder::SetNoCullRasterizationState()
{
	SetRasterizationState(VK_POLYGON_MODE_FILL, VK_CULL_MODE_NONE, VK_FRONT_FACE_CLOCKWISE);
}

// Chained after whatever is already there, so this and SetProvokingVertex can be called in either
// order.
void VKGraphicsPipelineBuilder::SetLineRasterizationMode(VkLineRasterizationModeEXT mode)
{
	AppendToPNextChain(&m_rasterization_state, &m_line_rasterization_state);
	m_line_rasterization_state.lineRasterizationMode = mode;
}

void VKGraphicsPipelineBuilder::SetProvokingVertex(VkProvokingVertexModeEXT mode)
{
	AppendToPNextChain(&m_rasterization_state, &m_provoking_vertex);
	m_provoking_vertex.provokingVertexMode = mode;
}

// Vulkan writes depth only while the depth test is enabled. To write without comparing, pass true
// for both and VK_COMPARE_OP_ALWAYS.
void VKGraphicsPipelineBuilder::SetDepthState(bool depth_test, bool depth_write, VkCompareOp compare_op)
{
	m_depth_state.depthTestEnable = depth_test;
	m_depth_state.depthWriteEnable = depth_write;
	m_depth_state.depthCompareOp = compare_op;
}

void VKGraphicsPipelineBuilder::SetNoDepthTestState()
{
	SetDepthState(false, false, VK_COMPARE_OP_ALWAYS);
}

void VKGraphicsPipelineBuilder::SetStencilState(bool enable, const VkStencilOpState& front, const VkStencilOpState& back)
{
	m_depth_state.stencilTestEnable = enable;
	m_depth_state.front = front;
	m_depth_state.back = back;
}

void VKGraphicsPipelineBuilder::SetNoStencilState()
{
	m_depth_state.stencilTestEnable = VK_FALSE;
	m_depth_state.front = {};
	m_depth_state.back = {};
}

// Raises the attachment count to cover the index but never lowers it. After ClearBlendAttachments,
// setting only attachment 1 gives a count of 2, and attachment 0 stays zeroed with a write mask of
// 0. The index must be below MAX_ATTACHMENTS.
void VKGraphicsPipelineBuilder::SetBlendAttachment(uint32_t attachment, bool blend_enable, VkBlendFactor src_factor, VkBlendFactor dst_factor,
	VkBlendOp op, VkBlendFactor alpha_src_factor, VkBlendFactor alpha_dst_factor, VkBlendOp alpha_op, VkColorComponentFlags write_mask)
{
	m_blend_attachments[attachment] = {blend_enable, src_factor, dst_factor, op, alpha_src_factor, alpha_dst_factor, alpha_op, write_mask};
	if (attachment >= m_blend_state.attachmentCount)
		m_blend_state.attachmentCount = attachment + 1;
}

// Leaves the count alone, so it takes effect only for an attachment that is already counted, as
// attachment 0 is after Clear.
void VKGraphicsPipelineBuilder::SetColorWriteMask(uint32_t attachment, VkColorComponentFlags write_mask)
{
	m_blend_attachments[attachment].colorWriteMask = write_mask;
}

// Goes down to no attachments at all, unlike Clear, which leaves one; this suits a depth-only
// pass.
void VKGraphicsPipelineBuilder::ClearBlendAttachments()
{
	m_blend_attachments = {};
	m_blend_state.attachmentCount = 0;
}

void VKGraphicsPipelineBuilder::SetNoBlendingState()
{
	ClearBlendAttachments();
	SetBlendAttachment(0, false, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO,
		VK_BLEND_OP_ADD, VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT);
}

// Flags add up until the next Clear; no call takes a single one away.
void VKGraphicsPipelineBuilder::AddCreateFlags(VkPipelineCreateFlags flags)
{
	m_ci.flags |= flags;
}

void VKGraphicsPipelineBuilder::AddBlendFlags(VkPipelineColorBlendStateCreateFlags flags)
{
	m_blend_state.flags |= flags;
}

void VKGraphicsPipelineBuilder::AddDepthStencilFlags(VkPipelineDepthStencilStateCreateFlags flags)
{
	m_depth_state.flags |= flags;
}

// Appends without looking for duplicates, and Vulkan forbids listing a state twice, so add each
// state once per pipeline.
void VKGraphicsPipelineBuilder::AddDynamicState(VkDynamicState state)
{
	m_dynamic_state_values[m_dynamic_state.dynamicStateCount++] = state;
	m_dynamic_state.pDynamicStates = m_dynamic_state_values.data();
	m_ci.pDynamicState = &m_dynamic_state;
}

void VKGraphicsPipelineBuilder::SetDynamicViewportAndScissorState()
{
	AddDynamicState(VK_DYNAMIC_STATE_VIEWPORT);
	AddDynamicState(VK_DYNAMIC_STATE_SCISSOR);
}

void VKGraphicsPipelineBuilder::SetPipelineLayout(VkPipelineLayout layout)
{
	m_ci.layout = layout;
}

void VKGraphicsPipelineBuilder::SetRenderPass(VkRenderPass render_pass, uint32_t subpass)
{
	m_ci.renderPass = render_pass;
	m_ci.subpass = subpass;
}

// With clear false the state stays, so a caller can change a few fields and make a variant.
VkPipeline VKGraphicsPipelineBuilder::Create(VkDevice device, VkPipelineCache pipeline_cache, bool clear)
{
	VkPipeline pipeline = VK_NULL_HANDLE;
	const VkResult res = vkCreateGraphicsPipelines(device, pipeline_cache, 1, &m_ci, nullptr, &pipeline);
	if (res != VK_SUCCESS)
	{
		ReportVulkanFailure("Create", res, "vkCreateGraphicsPipelines() failed: ");
		return VK_NULL_HANDLE;
	}
	if (clear)
		Clear();
	return pipeline;
}

// Only the modules are destroyed; the pipelines belong to the callers who gave the output
// pointers. Vulkan lets a module go once the pipelines using it have been created.
VKPipelineBatch::~VKPipelineBatch()
{
	for (VkShaderModule m : m_modules)
		vkDestroyShaderModule(m_device, m, nullptr);
}

// The out pointer is written only at the end of Create, so it has to stay valid until then,
// whereas the returned reference lasts as long as the batch.
VKGraphicsPipelineBuilder& VKPipelineBatch::Add(VkPipeline* out)
{
	Entry& e = m_entries.emplace_back();
	e.out = out;
	return e.builder;
}

// Returning the handle lets the call be nested inside a shader setter. Hand over each module once,
// since every stored handle is destroyed.
VkShaderModule VKPipelineBatch::Own(VkShaderModule module)
{
	if (module)
		m_modules.push_back(module);
	return module;
}

// A host that reports 0, meaning unknown, gets 1 thread; one with 16 gets 4.
uint32_t VKPipelineBatch::DefaultThreads()
{
	// A software driver compiles on the calling thread and allocates a lot; past a few
	// threads the allocator and the page faults take the gain.
	return std::clamp<uint32_t>(std::thread::hardware_concurrency(), 1, 4);
}

// Entries stay in the batch afterwards so that Succeeded can read their results. No entry may be
// added while this runs, and the cache must be one that several threads may use at once.
void VKPipelineBatch::Create(VkPipelineCache cache, uint32_t threads)
{
	// Hands each index to exactly one thread. Relaxed order is enough because the counter only
	// shares out work: starting a thread publishes the entries to it, and joining publishes the
	// results back.
	std::atomic<size_t> next{0};
	auto work = [&]() {
		for (size_t i = next.fetch_add(1, std::memory_order_relaxed); i < m_entries.size(); i = next.fetch_add(1, std::memory_order_relaxed))
		{
			Entry& e = m_entries[i];
			e.result = vkCreateGraphicsPipelines(m_device, cache, 1, &e.builder.GetCreateInfo(), nullptr, &e.pipeline);
		}
	};
	// The caller is one of the workers, and there is no use for more threads than entries. With 4
	// threads and 3 entries this is min(3, 2) = 2 helpers; with 0 or 1 threads, or an empty batch,
	// it is 0.
	const size_t helpers = std::min<size_t>(threads > 1 ? threads - 1 : 0, m_entries.size() > 1 ? m_entries.size() - 1 : 0);
	std::vector<std::thread> pool;
	// Reserving first means the vector does not have to grow while threads are already running.
	pool.reserve(helpers);
	for (size_t i = 0; i < helpers; i++)
	{
		try
		{
			pool.emplace_back(work);
		}
		catch (const std::system_error&)
		{
			// Fewer threads only make it slower.
			break;
		}
	}
	// Runs until no index is left, so all entries get made even if no helper could be started.
	work();
	for (std::thread& t : pool)
		t.join();

	// Handles are stored and failures reported here, in the order the entries were added.
	for (Entry& e : m_entries)
	{
		// Reached only after the joins, so the results are final and the log lines of several
		// failures do not mix.
		if (e.result != VK_SUCCESS)
		{
			ReportVulkanFailure("Create", e.result, "vkCreateGraphicsPipelines() failed: ");
			e.pipeline = VK_NULL_HANDLE;
		}
		*e.out = e.pipeline;
	}
}

// An entry starts as VK_NOT_READY, so a range asked about before Create counts as failed. An empty
// range succeeds, and last may not exceed Size().
bool VKPipelineBatch::Succeeded(size_t first, size_t last) const
{
	for (size_t i = first; i < last; i++)
		if (m_entries[i].result != VK_SUCCESS)
			return false;
	return true;
}
