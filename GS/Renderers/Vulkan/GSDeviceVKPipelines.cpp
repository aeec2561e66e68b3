// The shader front end, the render-pass cache, the fixed pipelines and the samplers.

#include "GS/Renderers/Vulkan/GSDeviceVK.h"

#include "GS/Renderers/Vulkan/VKObjectBuilders.h"
#include "GS/Renderers/Vulkan/VKShaderCache.h"
#include "GS/Renderers/Vulkan/VKSwapChain.h"

#include "GS/Renderers/Common/EmuHost.h"

#include "common/Log.h"

#include <fmt/format.h>

namespace
{
	using SC = ShaderConvert;

	// One row of the table that names each convert pipeline's state. Its position in the table is
	// the pipeline index, so ConvertPipelineIndex, m_convert_render_passes and FillConvertPipeline
	// all depend on the order of the rows.
	struct ConvertRow
	{
		ShaderConvert shader;
		// Colour write mask. It has no effect on rows that write depth or stencil, since their
		// passes have no colour attachment.
		u8 mask;
		bool depth;
		// Becomes HAS_BILN in the fragment text, and is matched against the selector's Variant().
		bool biln;
	};

	// Built at compile time. Writing past the array's end would stop the constant evaluation, so a
	// row too many fails the build. Rows 0 to 15 hold the depth copies and plain converts, 16 to
	// 31 four shaders with four variants each, 32 to 40 the rest, then 16 masks each of COPY and
	// RTA_CORRECTION.
	constexpr std::array<ConvertRow, GSDeviceVK::NUM_CONVERT_PIPELINES> MakeConvertRows()
	{
		std::array<ConvertRow, GSDeviceVK::NUM_CONVERT_PIPELINES> t{};
		size_t i = 0;
		auto add = [&](SC s, u8 mask, bool depth, bool biln) { t[i++] = ConvertRow{s, mask, depth, biln}; };
		add(SC::DEPTH_COPY, 15, false, false);
		add(SC::DEPTH_COPY, 15, true, false);
		for (SC s : {SC::RGB5A1_TO_16_BITS, SC::DATM_1, SC::DATM_0, SC::DATM_1_RTA_CORRECTION, SC::DATM_0_RTA_CORRECTION, SC::COLCLIP_INIT,
				 SC::COLCLIP_RESOLVE, SC::RTA_DECORRECTION, SC::TRANSPARENCY_FILTER, SC::DEPTH32_TO_16_BITS, SC::DEPTH32_TO_32_BITS,
				 SC::DEPTH32_TO_RGBA8})
			add(s, 15, false, false);
		add(SC::DEPTH32_TO_RGB8, 7, false, false);
		add(SC::DEPTH16_TO_RGB5A1, 15, false, false);
		for (SC s : {SC::RGBA8_TO_DEPTH32, SC::RGBA8_TO_DEPTH24, SC::RGBA8_TO_DEPTH16, SC::RGB5A1_TO_DEPTH16})
		{
			// The four variants always follow in this order: plain, depth, biln, depth with biln.
			// RGBA8_TO_DEPTH16 is the third shader of the group, so its rows are 24 to 27 and its
			// depth variant without biln is 25.
			add(s, 15, false, false);
			add(s, 15, true, false);
			add(s, 15, false, true);
			add(s, 15, true, true);
		}
		add(SC::DEPTH32_TO_DEPTH24, 15, false, false);
		add(SC::DEPTH32_TO_DEPTH24, 15, true, false);
		for (SC s : {SC::PRIMID_TO_RGBA8, SC::DOWNSAMPLE_COPY, SC::RGBA_TO_8I, SC::RGB5A1_TO_8I, SC::CLUT_4, SC::CLUT_8, SC::YUV})
			add(s, 15, false, false);
		// The mask is the offset within the block, which lets ConvertPipelineIndex compute these
		// rows without a search.
		for (u8 m = 0; m < 16; m++)
			add(SC::COPY, m, false, false);
		for (u8 m = 0; m < 16; m++)
			add(SC::RTA_CORRECTION, m, false, false);
		return t;
	}
	constexpr std::array<ConvertRow, GSDeviceVK::NUM_CONVERT_PIPELINES> s_convert_rows = MakeConvertRows();
	// Pins the block starts 41 and 57 that ConvertPipelineIndex has as literals. Adding or
	// removing a row ahead of COPY breaks the build here until both places agree.
	static_assert(s_convert_rows[40].shader == SC::YUV && s_convert_rows[41].shader == SC::COPY && s_convert_rows[72].mask == 15);

	constexpr bool In(SC s, std::initializer_list<SC> list)
	{
		for (SC c : list)
			if (c == s)
				return true;
		return false;
	}

	bool IsDATM(SC s)
	{
		return In(s, {SC::DATM_1, SC::DATM_0, SC::DATM_1_RTA_CORRECTION, SC::DATM_0_RTA_CORRECTION});
	}

	// The attachment format of a row's colour variant; DATM rows and depth rows take other passes
	// and never ask. The R32_SFLOAT list must match float32_out in FillConvertPipeline, and the
	// two UINT cases must match integer_out, or the shader's output type would disagree with its
	// attachment.
	VkFormat ConvertRowFormat(SC s)
	{
		if (In(s, {SC::DEPTH_COPY, SC::RGBA8_TO_DEPTH32, SC::RGBA8_TO_DEPTH24, SC::RGBA8_TO_DEPTH16, SC::RGB5A1_TO_DEPTH16, SC::DEPTH32_TO_DEPTH24}))
			return VK_FORMAT_R32_SFLOAT;
		if (In(s, {SC::RGB5A1_TO_16_BITS, SC::DEPTH32_TO_16_BITS}))
			return VK_FORMAT_R16_UINT;
		if (s == SC::DEPTH32_TO_32_BITS)
			return VK_FORMAT_R32_UINT;
		if (s == SC::COLCLIP_INIT)
			return VK_FORMAT_R16G16B16A16_UNORM;
		return VK_FORMAT_R8G8B8A8_UNORM;
	}
} // namespace

// Maps a selector to its table row, or to 255 when no row fits. The mask counts only for COPY and
// RTA_CORRECTION: COPY with mask 15 gives 41 + 15 = 56, RTA_CORRECTION with mask 7 gives 57 + 7 =
// 64. For other shaders the mask is ignored and the row's own is used.
u8 GSDeviceVK::ConvertPipelineIndex(ShaderConvertSelector sel)
{
	const SC s = sel.Shader();
	if ((s == SC::COPY || s == SC::RTA_CORRECTION) && !sel.WritesDepth() && !sel.Variant())
		return static_cast<u8>((s == SC::COPY ? 41 : 57) + sel.Mask());
	for (size_t i = 0; i < s_convert_rows.size(); i++)
	{
		const ConvertRow& r = s_convert_rows[i];
		// The two masked shaders are excluded here: asked for with depth or a variant, they would
		// match no row's state and must yield 255.
		if (r.shader == s && r.depth == sel.WritesDepth() && r.biln == sel.Variant() && s != SC::COPY && s != SC::RTA_CORRECTION)
			return static_cast<u8>(i);
	}
	return 255;
}

// Puts the device's defines in front of a shader's text. The version directive has to come first
// and the extension directives before any code, so the source is appended last.
std::string GSDeviceVK::UtilityShaderText(bool vertex, std::string_view source, const char* entry) const
{
	std::string text = "#version 460 core\n#extension GL_EXT_samplerless_texture_functions : require\n";
	// HAS_FEEDBACK_LOOP_LAYOUT is set under the same extension and fetch conditions in which
	// CreateCachedRenderPass declares no input attachment for colour feedback. The two must change
	// together, or shaders would read an attachment the subpass does not list.
	if (!m_features.texture_barrier)
		text += "#define DISABLE_TEXTURE_BARRIER 1\n";
	else if ((m_setup.optional_extensions & VK_OPT_FEEDBACK_LOOP_LAYOUT) && !m_features.framebuffer_fetch)
		text += "#define HAS_FEEDBACK_LOOP_LAYOUT 1\n";
	if (m_features.rov)
		text += "#extension GL_ARB_fragment_shader_interlock : require\n#extension GL_ARB_shader_image_load_store : require\n";
	text += vertex ? "#define VERTEX_SHADER 1\n" : "#define FRAGMENT_SHADER 1\n";
	// Renames the chosen entry point to main through the preprocessor, so one text can hold many
	// entries. With a null entry the source must define main itself.
	if (entry)
		text += fmt::format("#define {} main\n", entry);
	text += source;
	return text;
}

// Returns a null handle when there is no shader cache, which the Fill methods treat the same as a
// failed compile.
VkShaderModule GSDeviceVK::GetUtilityVertexShader(std::string_view source, const char* entry)
{
	VKShaderCache* cache = VKShaderCache::Get();
	return cache ? cache->VertexShaderModule(UtilityShaderText(true, source, entry)) : VK_NULL_HANDLE;
}

VkShaderModule GSDeviceVK::GetUtilityFragmentShader(std::string_view source, const char* entry)
{
	VKShaderCache* cache = VKShaderCache::Get();
	return cache ? cache->FragmentShaderModule(UtilityShaderText(false, source, entry)) : VK_NULL_HANDLE;
}

VkRenderPass GSDeviceVK::GetRenderPass(VkFormat colour, VkFormat depth, VkAttachmentLoadOp colour_load, VkAttachmentStoreOp colour_store,
	VkAttachmentLoadOp depth_load, VkAttachmentStoreOp depth_store, VkAttachmentLoadOp stencil_load, VkAttachmentStoreOp stencil_store,
	bool colour_feedback, bool depth_feedback)
{
	return GetRenderPassForKey(RenderPassKey::Make(colour, depth, colour_load, colour_store, depth_load, depth_store, stencil_load, stencil_store,
		colour_feedback, depth_feedback));
}

// Equal keys share one handle, so a caller must not destroy what it gets. A failed creation is not
// stored, and the next request for that key tries again.
VkRenderPass GSDeviceVK::GetRenderPassForKey(RenderPassKey key)
{
	const auto it = m_render_pass_cache.find(key.key);
	if (it != m_render_pass_cache.end())
		return it->second;
	return CreateCachedRenderPass(key);
}

// Builds a single-subpass render pass from the key, with colour as attachment 0 when present and
// depth after it. Each attachment that is fed back gets a layout that permits reading while it is
// being written, plus either a self-dependency for barriers inside the pass or, with framebuffer
// fetch, a flag for rasterisation-order access.
VkRenderPass GSDeviceVK::CreateCachedRenderPass(RenderPassKey key)
{
	const bool fbl_ext = (m_setup.optional_extensions & VK_OPT_FEEDBACK_LOOP_LAYOUT) != 0;
	const bool fbfetch = m_features.framebuffer_fetch;
	std::array<VkAttachmentDescription, 2> attachments = {};
	std::array<VkAttachmentReference, 2> input_refs = {};
	VkAttachmentReference colour_ref = {};
	VkAttachmentReference depth_ref = {};
	// Source and destination subpass stay 0, which makes this a self-dependency. Vulkan requires
	// one before a pipeline barrier may be recorded inside the pass, and that barrier's stages and
	// accesses must be covered by the masks set below.
	VkSubpassDependency dependency = {};
	u32 num_attachments = 0, num_inputs = 0;
	bool has_dependency = false;

	VkSubpassDescription subpass = {};
	subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;

	if (key.ColourFormat() != VK_FORMAT_UNDEFINED)
	{
		const VkImageLayout layout = !key.ColourFeedback() ? VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL :
									 (fbl_ext && !fbfetch) ? VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT :
															 VK_IMAGE_LAYOUT_GENERAL;
		VkAttachmentDescription& a = attachments[num_attachments];
		a.format = key.ColourFormat();
		a.samples = VK_SAMPLE_COUNT_1_BIT;
		a.loadOp = key.ColourLoad();
		a.storeOp = key.ColourStore();
		a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
		a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
		// Equal initial and final layouts mean the pass does no transition of its own. The image
		// must already be in this layout when the pass begins.
		a.initialLayout = a.finalLayout = layout;
		colour_ref = {num_attachments, layout};
		subpass.colorAttachmentCount = 1;
		subpass.pColorAttachments = &colour_ref;
		if (key.ColourFeedback())
		{
			// With the feedback loop layout the shader samples the image as a texture, so no input
			// attachment is needed. The other cases read it through an input attachment.
			if (!fbl_ext || fbfetch)
				input_refs[num_inputs++] = {num_attachments, layout};
			if (!fbfetch)
			{
				has_dependency = true;
				dependency.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
				dependency.dstStageMask = VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
				dependency.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
				dependency.dstAccessMask = fbl_ext ? VK_ACCESS_SHADER_READ_BIT : VK_ACCESS_INPUT_ATTACHMENT_READ_BIT;
				dependency.dependencyFlags = VK_DEPENDENCY_BY_REGION_BIT | (fbl_ext ? VK_DEPENDENCY_FEEDBACK_LOOP_BIT_EXT : 0);
			}
			if (fbfetch)
				subpass.flags |= VK_SUBPASS_DESCRIPTION_RASTERIZATION_ORDER_ATTACHMENT_COLOR_ACCESS_BIT_EXT;
		}
		num_attachments++;
	}
	if (key.DepthFormat() != VK_FORMAT_UNDEFINED)
	{
		const VkImageLayout layout = !key.DepthFeedback() ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL :
									 (m_features.depth_feedback && fbl_ext && !fbfetch) ? VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT :
																								 VK_IMAGE_LAYOUT_GENERAL;
		VkAttachmentDescription& a = attachments[num_attachments];
		a.format = key.DepthFormat();
		a.samples = VK_SAMPLE_COUNT_1_BIT;
		a.loadOp = key.DepthLoad();
		a.storeOp = key.DepthStore();
		a.stencilLoadOp = key.StencilLoad();
		a.stencilStoreOp = key.StencilStore();
		a.initialLayout = a.finalLayout = layout;
		depth_ref = {num_attachments, layout};
		subpass.pDepthStencilAttachment = &depth_ref;
		if (key.DepthFeedback())
		{
			// The shaders read the depth as input attachment 1, whether or not the colour is 0.
			if (!fbl_ext || fbfetch)
			{
				// Example: with colour as attachment 0 but only depth fed back, the references
				// become {unused, 1}. With both fed back the colour entry is already there and
				// they become {0, 1}.
				if (num_inputs == 0)
					input_refs[num_inputs++] = {VK_ATTACHMENT_UNUSED, VK_IMAGE_LAYOUT_UNDEFINED};
				input_refs[num_inputs++] = {num_attachments, layout};
			}
			if (!fbfetch)
			{
				has_dependency = true;
				// The source masks are added to those the colour block may have set, so one
				// dependency covers both attachments. The destination masks and flags can be
				// assigned, as the colour block sets the same values.
				dependency.srcStageMask |= VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
				dependency.dstStageMask = VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
				dependency.srcAccessMask |= VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
				dependency.dstAccessMask = fbl_ext ? VK_ACCESS_SHADER_READ_BIT : VK_ACCESS_INPUT_ATTACHMENT_READ_BIT;
				dependency.dependencyFlags = VK_DEPENDENCY_BY_REGION_BIT | (fbl_ext ? VK_DEPENDENCY_FEEDBACK_LOOP_BIT_EXT : 0);
			}
			// Without barriers between primitives the depth written by one
			// must reach the next one's read in order.
			if (fbfetch)
				subpass.flags |= VK_SUBPASS_DESCRIPTION_RASTERIZATION_ORDER_ATTACHMENT_DEPTH_ACCESS_BIT_EXT;
		}
		num_attachments++;
	}
	subpass.inputAttachmentCount = num_inputs;
	// The create info points at local arrays and references, which only need to live until
	// vkCreateRenderPass returns.
	subpass.pInputAttachments = num_inputs ? input_refs.data() : nullptr;

	VkRenderPassCreateInfo rpci = {};
	rpci.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
	rpci.attachmentCount = num_attachments;
	rpci.pAttachments = num_attachments ? attachments.data() : nullptr;
	rpci.subpassCount = 1;
	rpci.pSubpasses = &subpass;
	rpci.dependencyCount = has_dependency ? 1 : 0;
	rpci.pDependencies = has_dependency ? &dependency : nullptr;
	VkRenderPass rp = VK_NULL_HANDLE;
	const VkResult res = vkCreateRenderPass(m_setup.device, &rpci, nullptr, &rp);
	if (res != VK_SUCCESS)
	{
		ReportVulkanFailure("CreateCachedRenderPass", res, "vkCreateRenderPass failed: ");
		return VK_NULL_HANDLE;
	}
	m_render_pass_cache.emplace(key.key, rp);
	return rp;
}

// Fills the tables of passes that draws index directly. It has to run before
// PrepareUtilitySources, which takes m_date_setup_render_pass from here and fails if it is null,
// and before any colour clip pipeline is built from m_tfx_render_pass.
bool GSDeviceVK::CreateRenderPasses()
{
	const VkFormat D = m_depth_format;
	// The position is the load index used in the tables: 0 loads, 1 clears, 2 does not care.
	constexpr VkAttachmentLoadOp load_ops[3] = {VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_LOAD_OP_DONT_CARE};
	constexpr VkAttachmentLoadOp DC = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
	constexpr VkAttachmentStoreOp DCS = VK_ATTACHMENT_STORE_OP_DONT_CARE;
	constexpr VkAttachmentStoreOp ST = VK_ATTACHMENT_STORE_OP_STORE;

	// Makes 64 × 9 = 576 entries, but far fewer passes. Without colour (c = 0) the values of h and
	// lc do not alter the arguments, so those entries receive the same cached handle; the same
	// goes for ld without depth.
	for (u32 c = 0; c < 2; c++)
	for (u32 d = 0; d < 2; d++)
	for (u32 h = 0; h < 2; h++)
	for (u32 s = 0; s < 2; s++)
	for (u32 fc = 0; fc < 2; fc++)
	for (u32 fd = 0; fd < 2; fd++)
	for (u32 lc = 0; lc < 3; lc++)
	for (u32 ld = 0; ld < 3; ld++)
	{
		const VkFormat cf = c ? (h ? VK_FORMAT_R16G16B16A16_UNORM : VK_FORMAT_R8G8B8A8_UNORM) : VK_FORMAT_UNDEFINED;
		// Stencil is loaded only for s = 1 with depth and a stencil buffer, and is never stored
		// here: its contents are not needed after the draw's pass.
		const VkRenderPass rp = GetRenderPass(cf, d ? D : VK_FORMAT_UNDEFINED, c ? load_ops[lc] : DC, c ? ST : DCS, d ? load_ops[ld] : DC,
			d ? ST : DCS, (d && s == 1 && m_features.stencil_buffer) ? VK_ATTACHMENT_LOAD_OP_LOAD : DC, DCS, fc != 0, fd != 0);
		if (!rp)
			return false;
		m_tfx_render_pass[c][d][h][s][fc][fd][lc][ld] = rp;
	}
	for (u32 i = 0; i < 3; i++)
	{
		if (!(m_utility_color_render_pass[i] = GetRenderPass(VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_UNDEFINED, load_ops[i], ST, DC, DCS, DC, DCS)))
			return false;
		if (!(m_utility_depth_render_pass[i] = GetRenderPass(VK_FORMAT_UNDEFINED, D, DC, DCS, load_ops[i], ST, DC, DCS)))
			return false;
	}
	// Keeps the depth but clears and stores the stencil, so that a later pass with s = 1 can load
	// the marks the DATM pipelines wrote.
	m_date_setup_render_pass = GetRenderPass(VK_FORMAT_UNDEFINED, D, DC, DCS, VK_ATTACHMENT_LOAD_OP_LOAD, ST,
		m_features.stencil_buffer ? VK_ATTACHMENT_LOAD_OP_CLEAR : DC, m_features.stencil_buffer ? ST : DCS);
	return m_date_setup_render_pass != VK_NULL_HANDLE;
}

// Common state for the fixed pipelines other than ImGui's. It clears the builder first, so a
// caller's render pass, fragment shader and blend or depth overrides must be set after this call.
void GSDeviceVK::SetupUtilityPipelineBase(VKGraphicsPipelineBuilder& gpb, VkShaderModule vs) const
{
	gpb.Clear();
	gpb.SetPipelineLayout(m_utility_pipeline_layout);
	// A vertex takes 32 bytes: four floats at 0 and two at 16. The last 8 bytes are stride that no
	// attribute here reads.
	gpb.AddVertexBuffer(0, 32);
	gpb.AddVertexAttribute(0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0);
	gpb.AddVertexAttribute(1, 0, VK_FORMAT_R32G32_SFLOAT, 16);
	gpb.SetPrimitiveTopology(VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP);
	if (m_features.provoking_vertex_last)
		gpb.SetProvokingVertex(VK_PROVOKING_VERTEX_MODE_LAST_VERTEX_EXT);
	gpb.SetDynamicViewportAndScissorState();
	gpb.AddDynamicState(VK_DYNAMIC_STATE_BLEND_CONSTANTS);
	gpb.AddDynamicState(VK_DYNAMIC_STATE_LINE_WIDTH);
	gpb.SetRasterizationState(VK_POLYGON_MODE_FILL, VK_CULL_MODE_NONE, VK_FRONT_FACE_CLOCKWISE);
	gpb.SetNoDepthTestState();
	gpb.SetNoStencilState();
	gpb.SetNoBlendingState();
	gpb.SetVertexShader(vs);
}

// Loads the shader texts and chooses the render passes that the Fill methods use later; no
// pipeline is made here. A missing text or pass stops it with false, except for sharpening.
bool GSDeviceVK::PrepareUtilitySources()
{
	const auto read = [this](const char* file, std::string* out) {
		std::optional<std::string> src = GetShaderSource(file);
		if (!src)
		{
			EmuHost::ReportError("GS", fmt::format("Failed to read {}.", file));
			return false;
		}
		*out = std::move(*src);
		return true;
	};
	if (!read("shaders/vulkan/convert.glsl", &m_convert_source))
		return false;
	// Depth is loaded and stored, so a convert that covers part of the target leaves the remaining
	// depth as it was.
	const VkRenderPass depth_rp = GetRenderPass(VK_FORMAT_UNDEFINED, m_depth_format, VK_ATTACHMENT_LOAD_OP_DONT_CARE,
		VK_ATTACHMENT_STORE_OP_DONT_CARE, VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_STORE);
	for (u32 i = 0; i < NUM_CONVERT_PIPELINES; i++)
	{
		const ConvertRow& row = s_convert_rows[i];
		VkRenderPass& rp = m_convert_render_passes[i];
		if (IsDATM(row.shader))
			rp = m_date_setup_render_pass;
		else if (row.depth)
			rp = depth_rp;
		else
			rp = GetRenderPass(ConvertRowFormat(row.shader), VK_FORMAT_UNDEFINED, VK_ATTACHMENT_LOAD_OP_DONT_CARE);
		if (!rp)
			return false;
	}
	for (u32 d = 0; d < 2; d++)
	{
		for (u32 clear = 0; clear < 2; clear++)
		{
			// Without depth the clear index changes nothing, and both entries hold the same pass.
			m_date_image_setup_render_passes[d][clear] = GetRenderPass(VK_FORMAT_R32_SFLOAT, d ? m_depth_format : VK_FORMAT_UNDEFINED,
				VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_STORE,
				d ? (clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD) : VK_ATTACHMENT_LOAD_OP_DONT_CARE,
				d ? VK_ATTACHMENT_STORE_OP_STORE : VK_ATTACHMENT_STORE_OP_DONT_CARE);
			if (!m_date_image_setup_render_passes[d][clear])
				return false;
		}
	}

	// The present pass must have the swap chain's format to be compatible with its images. With no
	// swap chain, or one without a format yet, RGBA8 stands in.
	const VkFormat format = m_swap_chain && m_swap_chain->ImageFormat() != VK_FORMAT_UNDEFINED ? m_swap_chain->ImageFormat() : VK_FORMAT_R8G8B8A8_UNORM;
	m_present_render_pass = GetRenderPass(format, VK_FORMAT_UNDEFINED, VK_ATTACHMENT_LOAD_OP_LOAD);
	if (!m_present_render_pass || !read("shaders/vulkan/present.glsl", &m_present_source) ||
		!read("shaders/vulkan/interlace.glsl", &m_interlace_source) || !read("shaders/vulkan/merge.glsl", &m_merge_source) ||
		!read("shaders/common/fxaa.fx", &m_fxaa_source) || !read("shaders/vulkan/shadeboost.glsl", &m_shadeboost_source))
		return false;

	// Sharpening is optional: without its text the device goes on without it.
	std::optional<std::string> cas = GetShaderSource("shaders/vulkan/cas.glsl");
	m_cas_source = cas ? std::move(*cas) : std::string();
	m_cas_render_pass = GetRenderPass(VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_UNDEFINED, VK_ATTACHMENT_LOAD_OP_DONT_CARE);
	if (!cas || !BuildCASShaderSource(m_cas_source) || !m_cas_render_pass)
		m_cas_source.clear();
	// An empty text is the one sign that sharpening is unavailable; FillFamilyPipeline checks the
	// same string before building a CAS slot.
	m_features.cas_sharpening = !m_cas_source.empty();

	std::optional<std::string> imgui = GetShaderSource("shaders/vulkan/imgui.glsl");
	if (!imgui)
	{
		Log::ErrorFmt("VK: Failed to read imgui.glsl");
		return false;
	}
	m_imgui_source = std::move(*imgui);
	return true;
}

// Builds one convert or colour clip pipeline. Both modules are obtained before anything is added
// to the batch, so a failed compile leaves no half-described builder in it.
bool GSDeviceVK::FillConvertPipeline(VKPipelineBatch& batch, u32 slot, VkPipeline* out)
{
	// The colour clip pipelines are their row's own state in the draw's render passes.
	const bool colclip = slot >= UTILITY_COLCLIP_SETUP;
	// The low bit selects colour feedback and the next one depth. A setup slot with sub = 3 takes
	// m_tfx_render_pass[1][1][1][0][1][0][2][2], with the 16-bit colour format; a finish slot
	// takes the RGBA8 one. The remainder works for both groups only while the finish slots begin a
	// multiple of four after the setup slots.
	const u32 sub = colclip ? (slot - UTILITY_COLCLIP_SETUP) % 4 : 0;
	const bool setup = slot < UTILITY_COLCLIP_FINISH;
	const u32 index = colclip ? ConvertPipelineIndex(ShaderConvertSelector(setup ? SC::COLCLIP_INIT : SC::COLCLIP_RESOLVE, 15)) :
								slot - UTILITY_CONVERT;
	const ConvertRow& row = s_convert_rows[index];
	const SC s = row.shader;
	const bool datm = IsDATM(s);
	// Load index 2 is enough for both attachments: Vulkan ignores load and store operations when
	// it compares render passes for compatibility, so the pipeline also works in passes that load
	// or clear.
	const VkRenderPass rp = colclip ? m_tfx_render_pass[1][sub >> 1][setup ? 1 : 0][0][sub & 1][0][2][2] : m_convert_render_passes[index];

	const VkShaderModule vs = batch.Own(GetUtilityVertexShader(m_convert_source));
	if (!vs)
		return false;
	const bool integer_out = In(s, {SC::RGB5A1_TO_16_BITS, SC::DEPTH32_TO_16_BITS, SC::DEPTH32_TO_32_BITS});
	const bool float32_in = In(s, {SC::DEPTH_COPY, SC::DEPTH32_TO_16_BITS, SC::DEPTH32_TO_32_BITS, SC::DEPTH32_TO_RGBA8, SC::DEPTH32_TO_RGB8,
		SC::DEPTH16_TO_RGB5A1, SC::DEPTH32_TO_DEPTH24, SC::PRIMID_TO_RGBA8});
	const bool float32_out = In(s, {SC::DEPTH_COPY, SC::RGBA8_TO_DEPTH32, SC::RGBA8_TO_DEPTH24, SC::RGBA8_TO_DEPTH16, SC::RGB5A1_TO_DEPTH16,
		SC::DEPTH32_TO_DEPTH24});
	// The defines come before the source because its preprocessor branches pick inputs and outputs
	// from them. UtilityShaderText then puts its version line in front of all this.
	const std::string text = fmt::format(
		"#define PRIMID_MAX {}\n#define PRIMID_MIN {}\n#define HAS_BILN {}\n#define HAS_STENCIL_OUTPUT {}\n#define HAS_INTEGER_OUTPUT {}\n"
		"#define HAS_DEPTH_OUTPUT {}\n#define HAS_FLOAT32_INPUT {}\n#define HAS_FLOAT32_OUTPUT {}\n{}",
		16777215, -1, row.biln ? 1 : 0, datm ? 1 : 0, integer_out ? 1 : 0, row.depth ? 1 : 0, float32_in ? 1 : 0, float32_out ? 1 : 0,
		m_convert_source);
	const VkShaderModule ps = batch.Own(GetUtilityFragmentShader(text, ShaderConvertEntryName(s)));
	if (!ps)
		return false;

	VKGraphicsPipelineBuilder& gpb = batch.Add(out);
	SetupUtilityPipelineBase(gpb, vs);
	gpb.SetRenderPass(rp, 0);
	if (datm)
	{
		// Each fragment that passes writes 1, and the masks confine the write to bit 0. Fragments
		// the shader discards leave the value the pass cleared.
		VkStencilOpState sos = {};
		sos.failOp = VK_STENCIL_OP_KEEP;
		sos.passOp = VK_STENCIL_OP_REPLACE;
		sos.depthFailOp = VK_STENCIL_OP_KEEP;
		sos.compareOp = VK_COMPARE_OP_ALWAYS;
		sos.compareMask = 1;
		sos.writeMask = 1;
		sos.reference = 1;
		gpb.SetDepthState(false, false, VK_COMPARE_OP_ALWAYS);
		gpb.SetStencilState(true, sos, sos);
	}
	else
	{
		// Vulkan writes depth only while the depth test is enabled, so a depth row turns on both
		// and lets every fragment pass with ALWAYS.
		gpb.SetDepthState(row.depth, row.depth, VK_COMPARE_OP_ALWAYS);
		gpb.SetNoStencilState();
	}
	// These passes have no colour attachment, and the pipeline's blend attachment count must match
	// the subpass.
	if (datm || row.depth)
		gpb.ClearBlendAttachments();
	else
		gpb.SetColorWriteMask(0, row.mask);
	gpb.SetFragmentShader(ps);
	return true;
}

bool GSDeviceVK::FillDateImagePipeline(VKPipelineBatch& batch, u32 slot, VkPipeline* out)
{
	// Slots are grouped in fours, without depth first. Offset 5 gives d = 1 and v = 1, hence the
	// pass with depth and the entry ps_primid_image_init_1.
	const u32 d = (slot - UTILITY_DATE_IMAGE) / 4, v = (slot - UTILITY_DATE_IMAGE) % 4;
	const VkShaderModule vs = batch.Own(GetUtilityVertexShader(m_convert_source));
	const std::string text = fmt::format("#define PRIMID_MAX {}\n#define PRIMID_MIN {}\n{}", 16777215, -1, m_convert_source);
	const std::string entry = fmt::format("ps_primid_image_init_{}", v);
	const VkShaderModule ps = batch.Own(GetUtilityFragmentShader(text, entry.c_str()));
	if (!vs || !ps)
		return false;
	VKGraphicsPipelineBuilder& gpb = batch.Add(out);
	SetupUtilityPipelineBase(gpb, vs);
	gpb.SetFragmentShader(ps);
	// Only red is written, the single channel of the R32_SFLOAT target.
	gpb.SetBlendAttachment(0, false, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD, VK_BLEND_FACTOR_ZERO, VK_BLEND_FACTOR_ZERO,
		VK_BLEND_OP_ADD, VK_COLOR_COMPONENT_R_BIT);
	// The loading pass serves for the clearing one as well, since the two differ only in a load
	// operation.
	gpb.SetRenderPass(m_date_image_setup_render_passes[d][0], 0);
	return true;
}

// The comparisons run upwards and rely on the slot constants ascending: present, merge, interlace,
// FXAA, shade boost, CAS. A new family has to be placed in both the constants and this chain.
bool GSDeviceVK::FillFamilyPipeline(VKPipelineBatch& batch, u32 slot, VkPipeline* out)
{
	// Each family: its vertex text, its fragment text and entry, its pass, whether it blends.
	std::string_view vs_text, ps_text;
	// ps_text is only a view. When the text is composed here, ps_owned must hold it unchanged
	// until the module has been compiled.
	std::string ps_owned, entry;
	VkRenderPass rp = m_utility_color_render_pass[0];
	bool blend = false;
	if (slot < UTILITY_MERGE)
	{
		vs_text = ps_text = m_present_source;
		entry = DisplayShaderEntryName(static_cast<DisplayShader>(slot - UTILITY_PRESENT));
		rp = m_present_render_pass;
	}
	else if (slot < UTILITY_INTERLACE)
	{
		vs_text = ps_text = m_merge_source;
		entry = fmt::format("ps_main{}", slot - UTILITY_MERGE);
		blend = true;
	}
	else if (slot < UTILITY_FXAA)
	{
		vs_text = ps_text = m_interlace_source;
		entry = fmt::format("ps_main{}", slot - UTILITY_INTERLACE);
	}
	else if (slot == UTILITY_FXAA)
	{
		vs_text = m_convert_source;
		ps_owned = "#define FXAA_GLSL_VK 1\n" + m_fxaa_source;
		ps_text = ps_owned;
		entry = "ps_main";
	}
	else if (slot == UTILITY_SHADEBOOST)
	{
		vs_text = ps_text = m_shadeboost_source;
	}
	else
	{
		if (m_cas_source.empty())
			return false;
		vs_text = m_convert_source;
		ps_owned = fmt::format("#define CAS_SHARPEN_ONLY {}\n{}", slot - UTILITY_CAS, m_cas_source);
		ps_text = ps_owned;
		rp = m_cas_render_pass;
	}
	const VkShaderModule vs = batch.Own(GetUtilityVertexShader(vs_text));
	// Shade boost and CAS leave the entry empty, so no rename is added and their own main is used.
	const VkShaderModule ps = batch.Own(GetUtilityFragmentShader(ps_text, entry.empty() ? nullptr : entry.c_str()));
	if (!vs || !ps)
		return false;
	VKGraphicsPipelineBuilder& gpb = batch.Add(out);
	SetupUtilityPipelineBase(gpb, vs);
	gpb.SetRenderPass(rp, 0);
	gpb.SetFragmentShader(ps);
	// Colour is mixed by source alpha while the target takes the source's alpha unchanged. A
	// source of 0.8 with alpha 0.25 over 0.4 gives 0.2 + 0.3 = 0.5.
	if (blend)
		gpb.SetBlendAttachment(0, true, VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, VK_BLEND_OP_ADD, VK_BLEND_FACTOR_ONE,
			VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD, 0xF);
	return true;
}

// Sets all its state itself instead of using SetupUtilityPipelineBase, because its vertices and
// topology differ: triangle lists with 20 bytes a vertex, two pairs of floats and a packed RGBA8
// colour at 16.
bool GSDeviceVK::FillImGuiPipeline(VKPipelineBatch& batch, VkPipeline* out)
{
	const VkShaderModule vs = batch.Own(GetUtilityVertexShader(m_imgui_source, "vs_main"));
	if (!vs)
	{
		Log::ErrorFmt("VK: Failed to compile ImGui vertex shader");
		return false;
	}
	const VkShaderModule ps = batch.Own(GetUtilityFragmentShader(m_imgui_source, "ps_main"));
	if (!ps)
	{
		Log::ErrorFmt("VK: Failed to compile ImGui pixel shader");
		return false;
	}
	VKGraphicsPipelineBuilder& gpb = batch.Add(out);
	gpb.SetPipelineLayout(m_utility_pipeline_layout);
	gpb.SetRenderPass(m_present_render_pass, 0);
	gpb.AddVertexBuffer(0, 20);
	gpb.AddVertexAttribute(0, 0, VK_FORMAT_R32G32_SFLOAT, 0);
	gpb.AddVertexAttribute(1, 0, VK_FORMAT_R32G32_SFLOAT, 8);
	gpb.AddVertexAttribute(2, 0, VK_FORMAT_R8G8B8A8_UNORM, 16);
	gpb.SetPrimitiveTopology(VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
	if (m_features.provoking_vertex_last)
		gpb.SetProvokingVertex(VK_PROVOKING_VERTEX_MODE_LAST_VERTEX_EXT);
	gpb.SetNoCullRasterizationState();
	gpb.SetNoDepthTestState();
	gpb.SetNoStencilState();
	gpb.SetBlendAttachment(0, true, VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, VK_BLEND_OP_ADD, VK_BLEND_FACTOR_ONE,
		VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD, 0xF);
	gpb.SetDynamicViewportAndScissorState();
	gpb.AddDynamicState(VK_DYNAMIC_STATE_BLEND_CONSTANTS);
	gpb.AddDynamicState(VK_DYNAMIC_STATE_LINE_WIDTH);
	gpb.SetVertexShader(vs);
	gpb.SetFragmentShader(ps);
	return true;
}

// Sends the slot to the method for its range, which needs the ranges in ascending order: convert
// and colour clip, date image, families, ImGui. UtilityPipeline calls it with m_utility_lock held.
VkPipeline GSDeviceVK::MakeUtilityPipeline(u32 slot)
{
	VKShaderCache* cache = VKShaderCache::Get();
	if (!cache)
		return VK_NULL_HANDLE;
	VKPipelineBatch batch(m_setup.device);
	// The batch is given this variable's address when a builder is added and the result is read
	// from it after Create, so it has to stay in scope until then.
	VkPipeline out = VK_NULL_HANDLE;
	bool filled;
	if (slot < UTILITY_DATE_IMAGE)
		filled = FillConvertPipeline(batch, slot, &out);
	else if (slot < UTILITY_PRESENT)
		filled = FillDateImagePipeline(batch, slot, &out);
	else if (slot < UTILITY_IMGUI)
		filled = FillFamilyPipeline(batch, slot, &out);
	else
		filled = FillImGuiPipeline(batch, &out);
	// Counted before the result is checked, so modules made for a failed slot are included.
	// Relaxed order suffices for a plain counter.
	m_utility_modules_made.fetch_add(batch.ModuleCount(), std::memory_order_relaxed);
	if (!filled)
		return VK_NULL_HANDLE;
	batch.Create(cache->PipelineCacheHandle(true), 1);
	return out;
}

// Makes a pipeline on first use and returns the stored one afterwards. The first check takes no
// lock; creation happens under it, so two threads asking for one slot cannot both build it. The
// slot must be within the array, and PrepareUtilitySources must have run.
VkPipeline GSDeviceVK::UtilityPipeline(u32 slot)
{
	const VkPipeline made = m_utility_pipelines[slot].load(std::memory_order_acquire);
	if (made)
		return made;
	std::lock_guard lock(m_utility_lock);
	// Checked again, since another thread may have finished the slot while this one waited. The
	// lock already orders this load after that store.
	VkPipeline p = m_utility_pipelines[slot].load(std::memory_order_relaxed);
	// A failed slot returns null without a new attempt until DestroyUtilityPipelines resets the
	// flags.
	if (p || m_utility_failed[slot] || !m_setup.device)
		return p;
	p = MakeUtilityPipeline(slot);
	if (!p)
	{
		// Reported as creation reports it, once; the draws that need it are skipped.
		m_utility_failed[slot] = true;
		// ImGui is tested first because its slot lies above the CAS slots and would otherwise
		// match the next condition.
		if (slot == UTILITY_IMGUI)
			Log::ErrorFmt("VK: Failed to compile ImGui pipeline");
		else if (slot >= UTILITY_CAS)
			Log::ErrorFmt("VK: Failed to compile the sharpening pipeline; sharpening is off");
		else
			EmuHost::ReportError("GS", "Failed to compile utility pipelines");
		return VK_NULL_HANDLE;
	}
	// Release order pairs with the acquire load at the top, so a thread that sees the handle also
	// sees the work that made it.
	m_utility_pipelines[slot].store(p, std::memory_order_release);
	return p;
}

// Takes no lock, so pipelines made during the count may or may not be included.
size_t GSDeviceVK::GetUtilityPipelineCount() const
{
	size_t n = 0;
	for (const std::atomic<VkPipeline>& p : m_utility_pipelines)
		n += p.load(std::memory_order_acquire) != VK_NULL_HANDLE;
	return n;
}

// The GPU must have finished with these pipelines, and handles returned earlier become invalid.
// Slots are emptied and failures forgotten, so the next request builds afresh.
void GSDeviceVK::DestroyUtilityPipelines()
{
	std::lock_guard lock(m_utility_lock);
	for (std::atomic<VkPipeline>& p : m_utility_pipelines)
	{
		if (const VkPipeline h = p.exchange(VK_NULL_HANDLE))
			vkDestroyPipeline(m_setup.device, h, nullptr);
	}
	m_utility_failed = {};
}

// Decodes the key and caches one sampler for each: bits 0 and 1 repeat in U and V, bit 2 is biln,
// bits 3 to 5 triln, bit 6 lodclamp. Key 44 has biln = 1 and triln = 5: linear filters, linear
// between mip levels, and maxLod 1000.
VkSampler GSDeviceVK::GetSampler(u32 selector)
{
	const auto it = m_samplers.find(selector);
	if (it != m_samplers.end())
		return it->second;
	const bool tau = selector & 1, tav = (selector >> 1) & 1, biln = (selector >> 2) & 1, lodclamp = (selector >> 6) & 1;
	const u32 triln = (selector >> 3) & 7;
	VkSamplerCreateInfo ci = {};
	ci.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
	ci.magFilter = biln ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
	// From triln 2 upwards the minifying filter comes from triln alone: 4 and 5 are linear, 2 and
	// 3 nearest, whatever biln says.
	ci.minFilter = ((triln <= 1 && biln) || triln == 4 || triln == 5) ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
	ci.mipmapMode = (triln == 3 || triln == 5) ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
	ci.addressModeU = tau ? VK_SAMPLER_ADDRESS_MODE_REPEAT : VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
	ci.addressModeV = tav ? VK_SAMPLER_ADDRESS_MODE_REPEAT : VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
	ci.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
	// Keys past the selector's byte carry an anisotropy level.
	const u32 anisotropy = selector >> SamplerAnisotropyShift;
	ci.anisotropyEnable = anisotropy > 1 ? VK_TRUE : VK_FALSE;
	ci.maxAnisotropy = anisotropy > 1 ? static_cast<float>(anisotropy) : 1.0f;
	ci.compareOp = VK_COMPARE_OP_ALWAYS;
	// A limit of 0.25 keeps sampling on the base level, as nearest mip selection rounds it to 0,
	// while still letting the level exceed 0 so that the minifying filter can apply. A limit of 0
	// would always choose the magnifying one.
	ci.maxLod = (lodclamp || triln <= 1) ? 0.25f : 1000.0f;
	ci.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
	VkSampler sampler = VK_NULL_HANDLE;
	const VkResult res = vkCreateSampler(m_setup.device, &ci, nullptr, &sampler);
	if (res != VK_SUCCESS)
	{
		// Not cached: the next request tries again.
		ReportVulkanFailure("GetSampler", res, "vkCreateSampler() failed: ");
		return VK_NULL_HANDLE;
	}
	m_samplers.emplace(selector, sampler);
	return sampler;
}

// Destroys the cached samplers and makes the default ones again. The recorded commands may refer
// to the old samplers, so they are submitted before any is destroyed.
void GSDeviceVK::ClearSamplerCache()
{
	ExecuteCommandBuffer(true);
	for (auto& [key, sampler] : m_samplers)
		if (sampler)
			vkDestroySampler(m_setup.device, sampler, nullptr);
	m_samplers.clear();
	// These members hold copies of destroyed handles and must all be replaced. Key 0 is nearest
	// with clamping; key 4 sets only biln and is linear.
	m_point_sampler = GetSampler(0);
	m_linear_sampler = GetSampler(4);
	m_utility_sampler = m_point_sampler;
	m_tfx_sampler = m_point_sampler;
	// Bindings set earlier still name the old samplers, so they are marked to be written again
	// before the next draw.
	m_dirty_flags |= DIRTY_UTILITY_TEXTURE | 1u;
}
