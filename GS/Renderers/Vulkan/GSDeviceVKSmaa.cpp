// SMAA in the Vulkan device's FXAA pass: the host's HLSL library compiled
// to SPIR-V, its two tables, two intermediate targets and four pipelines,
// drawn as edge detection, blending weights and neighbourhood blending.
// The edge pass marks its pixels in a depth buffer: 0 where it finds an edge
// on the left or top, which the weights pass runs on, and 0.5 where an edge
// may only lie on the right or bottom. The blending runs on the marked
// pixels and a copy of the source on the others, which take no weight and
// keep their colour. A rasteriser that runs both sides of a branch (the
// software ones) would otherwise pay the searches and the blending on every
// pixel.

#include "GS/Renderers/Vulkan/GSDeviceVK.h"
#include "GS/Renderers/Vulkan/VKObjectBuilders.h"

#include "common/GlslangTool.h"
#include "common/Log.h"

#include <algorithm>
#include <cstring>

namespace
{
	constexpr int kAreaWidth = 160, kAreaHeight = 560, kSearchWidth = 64, kSearchHeight = 16;
	// Bindings: the two samplers the library declares at s0 and s1, then its
	// three textures, all pushed with each pass: immutable samplers in the
	// push-descriptor layout were filtered as point samplers on lavapipe.
	constexpr u32 kLinearBinding = 0, kPointBinding = 1, kFirstTextureBinding = 2, kTextures = 3;
	// The blending pass draws twice: the blend where a mark is, the copy where none is.
	enum Pipeline : size_t
	{
		EdgePipeline,
		WeightsPipeline,
		BlendPipeline,
		CopyPipeline,
		Pipelines
	};
	constexpr const char* kPixelEntries[Pipelines] = {"ps_edge_marks", "ps_weights", "ps_blend", "ps_copy"};
	constexpr size_t kPasses = 3;
	// The marks the edge pass leaves, and the depth each later pass draws at.
	constexpr float kUnmarked = 1.0f, kWeightsDepth = 0.0f;
} // namespace

struct VKSmaaObjects
{
	// The source and definitions the pipelines were built from.
	std::string source;
	std::vector<std::pair<std::string, std::string>> macros;
	int width = 0, height = 0;
	VkFormat target = VK_FORMAT_UNDEFINED;
	VkSampler linear = VK_NULL_HANDLE, point = VK_NULL_HANDLE;
	VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
	VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;
	std::array<VkPipeline, Pipelines> pipelines = {};
	std::unique_ptr<GSTextureVK> area, search, edges, weights, marks;
};

void GSDeviceVK::SmaaDeleter::operator()(VKSmaaObjects* objects) const
{
	delete objects;
}

namespace
{
	// A table as RGBA8 texels: the passes read its red and green channels.
	std::unique_ptr<GSTextureVK> MakeTable(const u8* bytes, int width, int height, int channels)
	{
		std::unique_ptr<GSTextureVK> t = GSTextureVK::Create(GSTexture::Type::Texture, GSTexture::Format::Color, width, height, 1);
		if (!t)
			return t;
		std::vector<u8> rgba(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
		for (size_t i = 0; i < static_cast<size_t>(width) * static_cast<size_t>(height); i++)
			for (int c = 0; c < channels; c++)
				rgba[i * 4 + static_cast<size_t>(c)] = bytes[i * static_cast<size_t>(channels) + static_cast<size_t>(c)];
		if (!t->Update(GSRect{0, 0, width, height}, rgba.data(), width * 4))
			return nullptr;
		return t;
	}

	VkShaderModule Compile(VkDevice dev, std::string_view source, const std::vector<std::pair<std::string, std::string>>& macros,
		GlslangTool::Stage stage, const char* entry)
	{
		GlslangTool::Options o;
		o.language = GlslangTool::Language::HLSL;
		o.stage = stage;
		o.entry_point = entry;
		o.auto_map = true;
		o.optimize = false;
		o.source_name = "SMAA.hlsl";
		o.macros = macros;
		const GlslangTool::Result r = GlslangTool::Compile(source, o);
		if (!r.Succeeded())
		{
			Log::ErrorFmt("VK: SMAA shader {} failed ({}): {}", entry, GlslangTool::StatusName(r.status), r.message);
			return VK_NULL_HANDLE;
		}
		VkShaderModuleCreateInfo ci = {};
		ci.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
		ci.codeSize = r.spirv.size();
		ci.pCode = reinterpret_cast<const uint32_t*>(r.spirv.data());
		VkShaderModule m = VK_NULL_HANDLE;
		const VkResult res = vkCreateShaderModule(dev, &ci, nullptr, &m);
		if (res != VK_SUCCESS)
		{
			ReportVulkanFailure("Compile", res, "vkCreateShaderModule() failed for SMAA: ");
			return VK_NULL_HANDLE;
		}
		return m;
	}

} // namespace

void GSDeviceVK::DestroySmaa()
{
	if (!m_smaa)
		return;
	const VkDevice dev = m_setup.device;
	for (VkPipeline p : m_smaa->pipelines)
		if (p)
			vkDestroyPipeline(dev, p, nullptr);
	if (m_smaa->pipelineLayout)
		vkDestroyPipelineLayout(dev, m_smaa->pipelineLayout, nullptr);
	if (m_smaa->setLayout)
		vkDestroyDescriptorSetLayout(dev, m_smaa->setLayout, nullptr);
	for (VkSampler s : {m_smaa->linear, m_smaa->point})
		if (s)
			vkDestroySampler(dev, s, nullptr);
	m_smaa.reset();
}

bool GSDeviceVK::MakeSmaaFixedObjects(const SmaaPasses& passes)
{
	const VkDevice dev = m_setup.device;
	m_smaa.reset(new VKSmaaObjects);
	VkSamplerCreateInfo sci = {};
	sci.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
	sci.magFilter = sci.minFilter = VK_FILTER_LINEAR;
	sci.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
	sci.addressModeU = sci.addressModeV = sci.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
	sci.maxLod = VK_LOD_CLAMP_NONE;
	if (vkCreateSampler(dev, &sci, nullptr, &m_smaa->linear) != VK_SUCCESS)
		return false;
	sci.magFilter = sci.minFilter = VK_FILTER_NEAREST;
	if (vkCreateSampler(dev, &sci, nullptr, &m_smaa->point) != VK_SUCCESS)
		return false;

	std::array<VkDescriptorSetLayoutBinding, 2 + kTextures> b = {};
	for (u32 i = 0; i < b.size(); i++)
	{
		b[i].binding = i;
		b[i].descriptorCount = 1;
		b[i].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
		b[i].descriptorType = i < kFirstTextureBinding ? VK_DESCRIPTOR_TYPE_SAMPLER : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
	}
	VkDescriptorSetLayoutCreateInfo dci = {};
	dci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
	dci.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
	dci.bindingCount = static_cast<u32>(b.size());
	dci.pBindings = b.data();
	if (vkCreateDescriptorSetLayout(dev, &dci, nullptr, &m_smaa->setLayout) != VK_SUCCESS)
		return false;
	VKPipelineLayoutBuilder plb;
	plb.AddDescriptorSet(m_smaa->setLayout);
	m_smaa->pipelineLayout = plb.Create(dev);
	if (!m_smaa->pipelineLayout)
		return false;
	m_smaa->area = MakeTable(passes.area, kAreaWidth, kAreaHeight, 2);
	m_smaa->search = MakeTable(passes.search, kSearchWidth, kSearchHeight, 1);
	if (!m_smaa->area || !m_smaa->search)
		return false;
	return true;
}

namespace
{
	// Each pass's render pass, all three with the marks; the blending draws
	// over the copy of the source.
	VkRenderPass SmaaRenderPass(GSDeviceVK& dev, size_t pass, VkFormat target)
	{
		const VkFormat marks = GSDeviceVK::LookupNativeFormat(GSTexture::Format::DepthStencil);
		switch (pass)
		{
			case 0:
				return dev.GetRenderPass(VK_FORMAT_R8G8B8A8_UNORM, marks, VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_STORE_OP_STORE,
					VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_STORE_OP_STORE);
			case 1:
				return dev.GetRenderPass(VK_FORMAT_R8G8B8A8_UNORM, marks, VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_STORE_OP_STORE,
					VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_STORE);
			default:
				return dev.GetRenderPass(target, marks, VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_STORE, VK_ATTACHMENT_LOAD_OP_LOAD,
					VK_ATTACHMENT_STORE_OP_DONT_CARE);
		}
	}
} // namespace

bool GSDeviceVK::PrepareSmaa(const SmaaPasses& passes, int width, int height, VkFormat target)
{
	const VkDevice dev = m_setup.device;
	// The fixed objects are made whole or not at all.
	if (!m_smaa && !MakeSmaaFixedObjects(passes))
	{
		DestroySmaa();
		return false;
	}

	if (m_smaa->width != width || m_smaa->height != height)
	{
		m_smaa->width = m_smaa->height = 0;
		m_smaa->edges = GSTextureVK::Create(GSTexture::Type::RenderTarget, GSTexture::Format::Color, width, height, 1);
		m_smaa->weights = GSTextureVK::Create(GSTexture::Type::RenderTarget, GSTexture::Format::Color, width, height, 1);
		m_smaa->marks = GSTextureVK::Create(GSTexture::Type::DepthStencil, GSTexture::Format::DepthStencil, width, height, 1);
		if (!m_smaa->edges || !m_smaa->weights || !m_smaa->marks)
			return false;
		m_smaa->width = width;
		m_smaa->height = height;
	}

	// Compared as they are: a frame builds no key.
	if (m_smaa->pipelines[0] && passes.source == m_smaa->source && *passes.macros == m_smaa->macros && target == m_smaa->target)
		return true;

	// Pipelines of an earlier size may still be in flight.
	for (VkPipeline& p : m_smaa->pipelines)
	{
		if (p)
			m_frames.DeferCleanup([dev, p] { vkDestroyPipeline(dev, p, nullptr); });
		p = VK_NULL_HANDLE;
	}
	const VkShaderModule vs = Compile(dev, passes.source, *passes.macros, GlslangTool::Stage::Vertex, "vs_tri");
	std::array<VkShaderModule, Pipelines> ps = {};
	bool ok = vs != VK_NULL_HANDLE;
	for (size_t i = 0; ok && i < ps.size(); i++)
		ok = (ps[i] = Compile(dev, passes.source, *passes.macros, GlslangTool::Stage::Fragment, kPixelEntries[i])) != VK_NULL_HANDLE;
	for (size_t i = 0; ok && i < ps.size(); i++)
	{
		const VkRenderPass rp = SmaaRenderPass(*this, std::min(i, kPasses - 1), target);
		VKGraphicsPipelineBuilder gpb;
		gpb.SetPipelineLayout(m_smaa->pipelineLayout);
		gpb.SetPrimitiveTopology(VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
		gpb.SetDynamicViewportAndScissorState();
		gpb.SetNoCullRasterizationState();
		// The edge pass writes its marks into a buffer cleared to 1; the
		// weights pass draws at depth 0 where it finds that mark, the
		// blending at depth 1 where it finds any and the copy where it finds
		// none.
		constexpr VkCompareOp kTests[Pipelines] = {VK_COMPARE_OP_ALWAYS, VK_COMPARE_OP_EQUAL, VK_COMPARE_OP_NOT_EQUAL, VK_COMPARE_OP_EQUAL};
		gpb.SetDepthState(true, i == EdgePipeline, kTests[i]);
		gpb.SetNoStencilState();
		gpb.SetNoBlendingState();
		gpb.SetShaderStage(VK_SHADER_STAGE_VERTEX_BIT, vs, "vs_tri");
		gpb.SetShaderStage(VK_SHADER_STAGE_FRAGMENT_BIT, ps[i], kPixelEntries[i]);
		gpb.SetRenderPass(rp, 0);
		m_smaa->pipelines[i] = rp ? gpb.Create(dev) : VK_NULL_HANDLE;
		ok = m_smaa->pipelines[i] != VK_NULL_HANDLE;
	}
	if (vs)
		vkDestroyShaderModule(dev, vs, nullptr);
	for (VkShaderModule m : ps)
		if (m)
			vkDestroyShaderModule(dev, m, nullptr);
	if (!ok)
		return false;
	m_smaa->source = passes.source;
	m_smaa->macros = *passes.macros;
	m_smaa->target = target;
	return true;
}

bool GSDeviceVK::DrawSmaa(GSTexture* sTex, GSTexture* dTex, const SmaaPasses& passes)
{
	if (IsDeviceLost() || !sTex || !dTex || !passes.macros || !passes.area || !passes.search || passes.source.empty() ||
		sTex->GetState() != GSTexture::State::Valid || sTex->GetSize() != dTex->GetSize())
		return false;
	GSTextureVK* src = static_cast<GSTextureVK*>(sTex);
	GSTextureVK* dst = static_cast<GSTextureVK*>(dTex);
	const int width = src->GetWidth(), height = src->GetHeight();
	const VkFormat target = LookupNativeFormat(dst->GetFormat());
	EndRenderPass();
	if (!PrepareSmaa(passes, width, height, target))
		return false;

	const VkCommandBuffer cmd = GetCurrentCommandBuffer();
	struct Pass
	{
		GSTextureVK* target;
		std::array<GSTextureVK*, kTextures> inputs;
	};
	// Unused texture slots take the source: every binding holds a view.
	const std::array<Pass, kPasses> plan = {{{m_smaa->edges.get(), {src, src, src}},
		{m_smaa->weights.get(), {m_smaa->edges.get(), m_smaa->area.get(), m_smaa->search.get()}}, {dst, {src, m_smaa->weights.get(), src}}}};
	const VkRect2D area = {{0, 0}, {static_cast<u32>(width), static_cast<u32>(height)}};
	GSTextureVK* marks = m_smaa->marks.get();
	for (size_t i = 0; i < plan.size(); i++)
	{
		const Pass& p = plan[i];
		for (GSTextureVK* t : p.inputs)
			t->TransitionToLayout(cmd, GSTextureVK::Layout::ShaderReadOnly);
		p.target->TransitionToLayout(cmd, GSTextureVK::Layout::ColorAttachment);
		marks->TransitionToLayout(cmd, GSTextureVK::Layout::DepthStencilAttachment);
		const float depth = i == 1 ? kWeightsDepth : kUnmarked;
		const VkViewport vp = {0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height), depth, depth};
		const VkFramebuffer fb = p.target->GetLinkedFramebuffer(marks, false, false);
		const VkRenderPass rp = SmaaRenderPass(*this, i, target);
		if (!fb || !rp)
		{
			InvalidateCachedState();
			return false;
		}
		std::array<VkClearValue, 2> clear = {};
		clear[1].depthStencil = {kUnmarked, 0};
		VkRenderPassBeginInfo bi = {};
		bi.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
		bi.renderPass = rp;
		bi.framebuffer = fb;
		bi.renderArea = area;
		bi.clearValueCount = i == 0 ? 2 : 1;
		bi.pClearValues = clear.data();
		vkCmdBeginRenderPass(cmd, &bi, VK_SUBPASS_CONTENTS_INLINE);
		vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, m_smaa->pipelines[i]);
		std::array<VkDescriptorImageInfo, 2 + kTextures> info = {};
		std::array<VkWriteDescriptorSet, 2 + kTextures> writes = {};
		info[kLinearBinding].sampler = m_smaa->linear;
		info[kPointBinding].sampler = m_smaa->point;
		for (u32 t = 0; t < kTextures; t++)
			info[kFirstTextureBinding + t] = {VK_NULL_HANDLE, p.inputs[t]->GetView(), p.inputs[t]->GetVkLayout()};
		for (u32 w = 0; w < writes.size(); w++)
		{
			writes[w].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
			writes[w].dstBinding = w;
			writes[w].descriptorCount = 1;
			writes[w].descriptorType = w < kFirstTextureBinding ? VK_DESCRIPTOR_TYPE_SAMPLER : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
			writes[w].pImageInfo = &info[w];
		}
		vkCmdPushDescriptorSetKHR(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, m_smaa->pipelineLayout, 0, static_cast<u32>(writes.size()), writes.data());
		vkCmdSetViewport(cmd, 0, 1, &vp);
		vkCmdSetScissor(cmd, 0, 1, &area);
		vkCmdDraw(cmd, 3, 1, 0, 0);
		if (i == BlendPipeline)
		{
			// Drawn, not transferred: lavapipe does a transfer on the CPU,
			// after waiting for every pass before it.
			vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, m_smaa->pipelines[CopyPipeline]);
			vkCmdDraw(cmd, 3, 1, 0, 0);
		}
		vkCmdEndRenderPass(cmd);
		p.target->TransitionToLayout(cmd, GSTextureVK::Layout::ShaderReadOnly);
	}
	dst->SetState(GSTexture::State::Valid);
	// The passes bound their own pipelines, layout and descriptors.
	InvalidateCachedState();
	m_smaa_frames++;
	return true;
}
