// The hardware draw recorded by two devices: the same draw configurations go
// through the Direct3D 11 device on its recording stand-in and through the
// Vulkan device on lavapipe, and the passes each records are compared: the
// utility and hardware draws in order, what makes the target readable before
// a draw, and each hardware draw's topology, count, blend, depth and stencil
// state and whether it changed shaders.

#include "VulkanDeviceTestSupport.h"

#include "GS/Renderers/Common/GSDrawConfig.h"
#include "GS/Renderers/DX11/GSDevice11.h"
#include "platform/d3d11/d3d11.h"
#include "tests/GS/Renderers/Common/ThreeTriangleDraw.h"

#include <fmt/format.h>

#include <functional>
#include <map>

using Format = GSTexture::Format;

namespace
{
	// One blend, depth and stencil setting in a form both devices map to.
	struct State
	{
		// The -1 survives when VKRecorder::Hardware does not know the bound pipeline, and it then
		// shows up in the text as a mismatch.
		int topology = -1; // 0 points, 1 lines, 2 triangles
		bool blend = false;
		// Factors use the codes 0 to 15 of D3DFactor and VKFactor. Operations count from 0 for
		// add, with 3 for minimum and 4 for maximum.
		int src = 0, dst = 0, op = 0, src_a = 0, dst_a = 0, op_a = 0;
		// Both APIs use the same bits: 1 red, 2 green, 4 blue, 8 alpha.
		int mask = 0;
		bool depth = false, depth_write = false;
		int depth_func = 0; // 0 never, 1 always, 2 greater or equal, 3 greater, 4 equal, 5 other
		bool stencil = false;
		int stencil_pass = 0; // 0 keep, 1 zero, 2 replace, 3 other
		int stencil_func = 0; // 0 always, 1 equal, 2 other
		// Serves only to tell whether two draws on one device share a pixel shader. Text leaves it
		// out because the pointers of two devices have nothing in common.
		const void* shader = nullptr;

		// Builds the text that is compared between devices. Settings of a disabled unit are left
		// out, so leftover factors behind disabled blending cause no mismatch. A blended triangle
		// draw with all channels written gives "topology 2 mask f blend 6 7 op 0 / 14 15 op 0".
		std::string Text() const
		{
			std::string s = fmt::format("topology {} mask {:x}", topology, mask);
			if (blend)
			{
				// Factors mean nothing to MIN and MAX, and nothing for channels not written.
				const std::string colour = op >= 3 ? fmt::format("op {}", op) : fmt::format("{} {} op {}", src, dst, op);
				// With mask 7 the alpha bit 8 is clear, so the alpha part is just "-", whatever
				// its factors are.
				const std::string alpha = (mask & 8) == 0 ? "-" : op_a >= 3 ? fmt::format("op {}", op_a) : fmt::format("{} {} op {}", src_a, dst_a, op_a);
				s += fmt::format(" blend {} / {}", colour, alpha);
			}
			if (depth)
				s += fmt::format(" depth {}{}", depth_func, depth_write ? " write" : "");
			else if (depth_write)
				s += " depth write";
			if (stencil)
				s += fmt::format(" stencil pass {} func {}", stencil_pass, stencil_func);
			return s;
		}
	};

	// One recorded event. The count and state carry meaning for 'h' steps alone; the count is in
	// vertices or indices, whichever the draw call took.
	struct Step
	{
		char kind; // 'u' utility draw, 'h' hardware draw, 's' the target made readable
		u32 count = 0;
		State state;

		explicit Step(char k, u32 n = 0) : kind(k), count(n) {}
	};

	// Works in two passes: the first drops syncs if asked and merges neighbouring hardware draws,
	// the second writes one line per remaining step. Draws of 3, 3 and 3 with equal state and
	// shader become one "[hw 9 ...]" line. With a sync between them they stay three lines, unless
	// drop_syncs is set.
	std::string Describe(const std::vector<Step>& in, bool drop_syncs = false)
	{
		// A draw split into pieces with nothing between them draws the same: one step.
		std::vector<Step> steps;
		for (const Step& s : in)
		{
			// Syncs must go before the merge below, or draws that a sync had split would never
			// become neighbours.
			if (drop_syncs && s.kind == 's')
				continue;
			// The shader is compared separately because Text does not include it.
			if (s.kind == 'h' && !steps.empty() && steps.back().kind == 'h' && steps.back().state.shader == s.state.shader &&
				steps.back().state.Text() == s.state.Text())
				steps.back().count += s.count;
			else
				steps.push_back(s);
		}
		std::string out;
		const void* last_shader = nullptr;
		for (size_t i = 0; i < steps.size(); i++)
		{
			const Step& s = steps[i];
			// Runs of syncs are one: a device may copy two rectangles where the other waits once.
			if (s.kind == 's' && i > 0 && steps[i - 1].kind == 's')
				continue;
			if (s.kind == 'h')
			{
				// The first hardware draw has nothing to differ from, so it is never marked.
				// Utility draws in between leave last_shader alone, so a change is noticed across
				// them.
				const bool changed = last_shader != nullptr && s.state.shader != last_shader;
				last_shader = s.state.shader;
				out += fmt::format("[hw {} {}{}]\n", s.count, s.state.Text(), changed ? " new shader" : "");
			}
			else
				out += s.kind == 'u' ? "[utility]\n" : "[sync]\n";
		}
		return out;
	}

	// Blend factors, operations and comparisons in the draw configuration's codes.
	int D3DFactor(D3D11_BLEND b)
	{
		// These numbers are compared as text with those of VKFactor, so a pair such as
		// INV_SRC_ALPHA and ONE_MINUS_SRC_ALPHA must give the same code in both switches. The
		// cases below use the same codes, such as 6 and 7 for source alpha and its inverse.
		switch (b)
		{
			case D3D11_BLEND_SRC_COLOR: return 0;
			case D3D11_BLEND_INV_SRC_COLOR: return 1;
			case D3D11_BLEND_DEST_COLOR: return 2;
			case D3D11_BLEND_INV_DEST_COLOR: return 3;
			case D3D11_BLEND_SRC1_COLOR: return 4;
			case D3D11_BLEND_INV_SRC1_COLOR: return 5;
			case D3D11_BLEND_SRC_ALPHA: return 6;
			case D3D11_BLEND_INV_SRC_ALPHA: return 7;
			case D3D11_BLEND_DEST_ALPHA: return 8;
			case D3D11_BLEND_INV_DEST_ALPHA: return 9;
			case D3D11_BLEND_SRC1_ALPHA: return 10;
			case D3D11_BLEND_INV_SRC1_ALPHA: return 11;
			case D3D11_BLEND_BLEND_FACTOR: return 12;
			case D3D11_BLEND_INV_BLEND_FACTOR: return 13;
			case D3D11_BLEND_ONE: return 14;
			case D3D11_BLEND_ZERO: return 15;
		}
		// Factors outside the table, such as D3D11_BLEND_SRC_ALPHA_SAT, end here.
		return -1;
	}
	int VKFactor(VkBlendFactor b)
	{
		switch (b)
		{
			case VK_BLEND_FACTOR_SRC_COLOR: return 0;
			case VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR: return 1;
			case VK_BLEND_FACTOR_DST_COLOR: return 2;
			case VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR: return 3;
			case VK_BLEND_FACTOR_SRC1_COLOR: return 4;
			case VK_BLEND_FACTOR_ONE_MINUS_SRC1_COLOR: return 5;
			case VK_BLEND_FACTOR_SRC_ALPHA: return 6;
			case VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA: return 7;
			case VK_BLEND_FACTOR_DST_ALPHA: return 8;
			case VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA: return 9;
			case VK_BLEND_FACTOR_SRC1_ALPHA: return 10;
			case VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA: return 11;
			case VK_BLEND_FACTOR_CONSTANT_COLOR: return 12;
			case VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR: return 13;
			case VK_BLEND_FACTOR_ONE: return 14;
			case VK_BLEND_FACTOR_ZERO: return 15;
			default: return -1;
		}
	}
	// Direct3D counts its operations from 1 and Vulkan from 0, in the same order:
	// D3D11_BLEND_OP_MIN is 4 and gives 3, which is VK_BLEND_OP_MIN. Text relies on this for its
	// test of 3 and above.
	int D3DOp(D3D11_BLEND_OP o) { return static_cast<int>(o) - 1; }
	int VKOp(VkBlendOp o) { return static_cast<int>(o); }
	int D3DCompare(D3D11_COMPARISON_FUNC f)
	{
		switch (f)
		{
			case D3D11_COMPARISON_NEVER: return 0;
			case D3D11_COMPARISON_ALWAYS: return 1;
			case D3D11_COMPARISON_GREATER_EQUAL: return 2;
			case D3D11_COMPARISON_GREATER: return 3;
			case D3D11_COMPARISON_EQUAL: return 4;
			// Less, less or equal and not equal share this code, so the comparison cannot tell
			// them apart.
			default: return 5;
		}
	}
	int VKCompare(VkCompareOp f)
	{
		switch (f)
		{
			case VK_COMPARE_OP_NEVER: return 0;
			case VK_COMPARE_OP_ALWAYS: return 1;
			case VK_COMPARE_OP_GREATER_OR_EQUAL: return 2;
			case VK_COMPARE_OP_GREATER: return 3;
			case VK_COMPARE_OP_EQUAL: return 4;
			default: return 5;
		}
	}

	// The Direct3D 11 side: the stand-in's call record.
	std::vector<Step> D3DSteps(ID3D11DeviceContext* ctx)
	{
		// RunD3D11 calls this twice per case: before the draw with the result thrown away, then
		// after it to collect the draw's own steps. That depends on TakeCalls handing over a call
		// once.
		UINT n = 0;
		const D3D11StandIn::Call* calls = D3D11StandIn::TakeCalls(ctx, &n);
		std::vector<Step> steps;
		for (UINT i = 0; i < n; i++)
		{
			const D3D11StandIn::Call& c = calls[i];
			// A std::string, so that the comparisons below look at the characters and not at
			// pointers.
			const std::string name = c.name;
			// Direct3D 11 has no barrier for reading a bound target, so a copy stands as the
			// counterpart of Vulkan's sync.
			if (name == "CopySubresourceRegion" || name == "CopyResource")
			{
				steps.push_back(Step('s'));
				continue;
			}
			// State-setting calls need no step, since a draw's record carries the pipeline it ran
			// with.
			if (name != "Draw" && name != "DrawIndexed")
				continue;
			// The utility passes draw one four-vertex strip.
			if (name == "Draw" && c.args[0] == 4)
			{
				steps.push_back(Step('u'));
				continue;
			}
			Step s('h', c.args[0]);
			const D3D11StandIn::Pipeline& p = c.pipeline;
			s.state.topology = p.topology == D3D11_PRIMITIVE_TOPOLOGY_POINTLIST ? 0 : p.topology == D3D11_PRIMITIVE_TOPOLOGY_LINELIST ? 1 : 2;
			s.state.shader = p.ps;
			if (p.blend)
			{
				D3D11_BLEND_DESC bd;
				// The record keeps a const void pointer while GetDesc is not a const method; the
				// cast only allows the description to be read.
				static_cast<ID3D11BlendState*>(const_cast<void*>(p.blend))->GetDesc(&bd);
				const D3D11_RENDER_TARGET_BLEND_DESC& t = bd.RenderTarget[0];
				s.state.mask = t.RenderTargetWriteMask;
				s.state.blend = t.BlendEnable != 0;
				s.state.src = D3DFactor(t.SrcBlend);
				s.state.dst = D3DFactor(t.DestBlend);
				s.state.op = D3DOp(t.BlendOp);
				s.state.src_a = D3DFactor(t.SrcBlendAlpha);
				s.state.dst_a = D3DFactor(t.DestBlendAlpha);
				s.state.op_a = D3DOp(t.BlendOpAlpha);
			}
			// Depth and stencil state does nothing without a depth view. Leaving the fields false
			// matches what VKRecorder::Hardware does for a framebuffer without depth.
			if (p.depth_stencil && p.dsv)
			{
				D3D11_DEPTH_STENCIL_DESC dd;
				static_cast<ID3D11DepthStencilState*>(const_cast<void*>(p.depth_stencil))->GetDesc(&dd);
				s.state.depth = dd.DepthEnable != 0;
				// Neither API writes depth while the depth test is off, so a write mask alone does
				// not count as a write.
				s.state.depth_write = dd.DepthEnable && dd.DepthWriteMask == D3D11_DEPTH_WRITE_MASK_ALL;
				s.state.depth_func = D3DCompare(dd.DepthFunc);
				s.state.stencil = dd.StencilEnable != 0;
				// The front face's pass operation and comparison stand for the whole stencil
				// setting; the back face, the fail operations and the reference value are not
				// compared.
				const D3D11_STENCIL_OP pass = dd.FrontFace.StencilPassOp;
				s.state.stencil_pass = pass == D3D11_STENCIL_OP_KEEP ? 0 : pass == D3D11_STENCIL_OP_ZERO ? 1 : pass == D3D11_STENCIL_OP_REPLACE ? 2 : 3;
				const D3D11_COMPARISON_FUNC f = dd.FrontFace.StencilFunc;
				s.state.stencil_func = f == D3D11_COMPARISON_ALWAYS ? 0 : f == D3D11_COMPARISON_EQUAL ? 1 : 2;
			}
			steps.push_back(s);
		}
		return steps;
	}

	// The Vulkan side: the device's entry points wrapped while the draws run.
	struct VKRecorder
	{
		// Vulkan entry points are plain function pointers with no room for a user pointer, so the
		// hooks share static state. RunVulkan points this at a case's own vector during its draw
		// and at a sink otherwise; it must be set before a hook that adds steps runs.
		static inline std::vector<Step>* steps = nullptr;
		// Filled as pipelines are created while the hooks are in place. Pipelines made earlier,
		// during Open, are not in it.
		static inline std::map<VkPipeline, State>* pipelines = nullptr;
		// The pipeline of the latest bind call, which the next hardware draw is taken to use.
		static inline VkPipeline bound = VK_NULL_HANDLE;
		static inline bool in_pass = false;
		static inline bool has_depth = false;
		// From here on the saved entry points, through which the hooks pass their calls so that
		// the real work still happens.
		static inline PFN_vkCreateGraphicsPipelines create = nullptr;
		static inline PFN_vkCmdBindPipeline bind = nullptr;
		static inline PFN_vkCmdBeginRenderPass begin = nullptr;
		static inline PFN_vkCmdEndRenderPass end = nullptr;
		static inline PFN_vkCmdPipelineBarrier barrier = nullptr;
		static inline PFN_vkCmdCopyImage copy = nullptr;
		static inline PFN_vkCmdDraw draw = nullptr;
		static inline PFN_vkCmdDrawIndexed draw_indexed = nullptr;
		static inline std::map<VkFramebuffer, bool>* framebuffer_depth = nullptr;
		static inline PFN_vkCreateFramebuffer create_framebuffer = nullptr;

		// Reads a pipeline's description into the same fields that D3DSteps fills from a draw
		// record. A field added to one needs adding to the other, or the texts differ for every
		// draw that prints it. It runs during the create call because the structures behind ci
		// need not outlive it.
		static State FromCreateInfo(const VkGraphicsPipelineCreateInfo& ci)
		{
			State s;
			const VkPrimitiveTopology t = ci.pInputAssemblyState->topology;
			s.topology = t == VK_PRIMITIVE_TOPOLOGY_POINT_LIST ? 0 : t == VK_PRIMITIVE_TOPOLOGY_LINE_LIST ? 1 : 2;
			// The fragment module plays the part of Direct3D's pixel shader; pipelines that differ
			// in other stages only do not count as a shader change.
			for (u32 i = 0; i < ci.stageCount; i++)
				if (ci.pStages[i].stage == VK_SHADER_STAGE_FRAGMENT_BIT)
					s.shader = reinterpret_cast<const void*>(ci.pStages[i].module);
			if (ci.pColorBlendState && ci.pColorBlendState->attachmentCount > 0)
			{
				const VkPipelineColorBlendAttachmentState& a = ci.pColorBlendState->pAttachments[0];
				s.mask = static_cast<int>(a.colorWriteMask);
				s.blend = a.blendEnable != 0;
				s.src = VKFactor(a.srcColorBlendFactor);
				s.dst = VKFactor(a.dstColorBlendFactor);
				s.op = VKOp(a.colorBlendOp);
				s.src_a = VKFactor(a.srcAlphaBlendFactor);
				s.dst_a = VKFactor(a.dstAlphaBlendFactor);
				s.op_a = VKOp(a.alphaBlendOp);
			}
			if (ci.pDepthStencilState)
			{
				const VkPipelineDepthStencilStateCreateInfo& d = *ci.pDepthStencilState;
				s.depth = d.depthTestEnable != 0;
				s.depth_write = d.depthTestEnable && d.depthWriteEnable;
				s.depth_func = VKCompare(d.depthCompareOp);
				s.stencil = d.stencilTestEnable != 0;
				const VkStencilOp pass = d.front.passOp;
				s.stencil_pass = pass == VK_STENCIL_OP_KEEP ? 0 : pass == VK_STENCIL_OP_ZERO ? 1 : pass == VK_STENCIL_OP_REPLACE ? 2 : 3;
				s.stencil_func = d.front.compareOp == VK_COMPARE_OP_ALWAYS ? 0 : d.front.compareOp == VK_COMPARE_OP_EQUAL ? 1 : 2;
			}
			return s;
		}

		static VKAPI_ATTR VkResult VKAPI_CALL CreatePipelines(VkDevice d, VkPipelineCache c, uint32_t n, const VkGraphicsPipelineCreateInfo* ci,
			const VkAllocationCallbacks* a, VkPipeline* out)
		{
			// The real call comes first because it fills out, whose handles are the map's keys.
			// Assignment replaces any old entry, so a handle value used again after a destroy gets
			// its new state.
			const VkResult r = create(d, c, n, ci, a, out);
			if (r == VK_SUCCESS)
				for (uint32_t i = 0; i < n; i++)
					(*pipelines)[out[i]] = FromCreateInfo(ci[i]);
			return r;
		}
		static VKAPI_ATTR void VKAPI_CALL Bind(VkCommandBuffer cb, VkPipelineBindPoint bp, VkPipeline p)
		{
			bound = p;
			bind(cb, bp, p);
		}
		static VKAPI_ATTR void VKAPI_CALL Begin(VkCommandBuffer cb, const VkRenderPassBeginInfo* info, VkSubpassContents contents)
		{
			in_pass = true;
			// A framebuffer that CreateFramebuffer did not see counts as having no depth.
			const auto it = framebuffer_depth->find(info->framebuffer);
			has_depth = it != framebuffer_depth->end() && it->second;
			begin(cb, info, contents);
		}
		static VKAPI_ATTR void VKAPI_CALL End(VkCommandBuffer cb)
		{
			in_pass = false;
			end(cb);
		}
		static VKAPI_ATTR void VKAPI_CALL Barrier(VkCommandBuffer cb, VkPipelineStageFlags src, VkPipelineStageFlags dst, VkDependencyFlags dep,
			uint32_t nm, const VkMemoryBarrier* m, uint32_t nb, const VkBufferMemoryBarrier* b, uint32_t ni, const VkImageMemoryBarrier* im)
		{
			// Layout changes happen between passes; only a barrier inside one lets a draw read its target.
			if (in_pass)
				steps->push_back(Step('s'));
			barrier(cb, src, dst, dep, nm, m, nb, b, ni, im);
		}
		static VKAPI_ATTR void VKAPI_CALL Copy(VkCommandBuffer cb, VkImage si, VkImageLayout sl, VkImage di, VkImageLayout dl, uint32_t n,
			const VkImageCopy* r)
		{
			// Needs no in_pass test, since Vulkan forbids image copies inside a render pass.
			steps->push_back(Step('s'));
			copy(cb, si, sl, di, dl, n, r);
		}
		static void Hardware(u32 count)
		{
			// The state is copied into the step, so clearing its depth fields below leaves the
			// stored pipeline entry intact for later draws with a depth attachment.
			Step s('h', count);
			const auto it = pipelines->find(bound);
			if (it != pipelines->end())
				s.state = it->second;
			if (!has_depth)
			{
				// Without a depth attachment the depth and stencil state does nothing.
				s.state.depth = s.state.depth_write = s.state.stencil = false;
			}
			steps->push_back(s);
		}
		static VKAPI_ATTR void VKAPI_CALL Draw(VkCommandBuffer cb, uint32_t vc, uint32_t ic, uint32_t fv, uint32_t fi)
		{
			// The same four-vertex rule as in D3DSteps. A case must therefore not make an
			// unindexed hardware draw of four vertices, as it would be taken for a utility pass.
			if (vc == 4)
				steps->push_back(Step('u'));
			else
				Hardware(vc);
			draw(cb, vc, ic, fv, fi);
		}
		static VKAPI_ATTR void VKAPI_CALL DrawIndexed(VkCommandBuffer cb, uint32_t ic, uint32_t inst, uint32_t fi, int32_t vo, uint32_t finst)
		{
			// Indexed draws are taken as hardware draws whatever their count, as in D3DSteps.
			Hardware(ic);
			draw_indexed(cb, ic, inst, fi, vo, finst);
		}
		// Framebuffers are made on a target's first use, after the device's creation: colour
		// and depth make two attachments.
		static VKAPI_ATTR VkResult VKAPI_CALL CreateFramebuffer(VkDevice d, const VkFramebufferCreateInfo* ci, const VkAllocationCallbacks* a,
			VkFramebuffer* out)
		{
			const VkResult r = create_framebuffer(d, ci, a, out);
			if (r == VK_SUCCESS)
				(*framebuffer_depth)[*out] = ci->attachmentCount >= 2;
			return r;
		}

		// Runs after Open and must be paired with Remove. A second Install in a row would save the
		// hooks as the real entry points, and each hook would then call itself without end.
		static void Install()
		{
			// A pass left open by an earlier device ended with it.
			in_pass = has_depth = false;
			bound = VK_NULL_HANDLE;
			// The comma keeps the order: the real pointer is saved before the hook replaces it.
			create = vkCreateGraphicsPipelines, vkCreateGraphicsPipelines = CreatePipelines;
			bind = vkCmdBindPipeline, vkCmdBindPipeline = Bind;
			begin = vkCmdBeginRenderPass, vkCmdBeginRenderPass = Begin;
			end = vkCmdEndRenderPass, vkCmdEndRenderPass = End;
			barrier = vkCmdPipelineBarrier, vkCmdPipelineBarrier = Barrier;
			copy = vkCmdCopyImage, vkCmdCopyImage = Copy;
			draw = vkCmdDraw, vkCmdDraw = Draw;
			draw_indexed = vkCmdDrawIndexed, vkCmdDrawIndexed = DrawIndexed;
			create_framebuffer = vkCreateFramebuffer, vkCreateFramebuffer = CreateFramebuffer;
		}
		// Puts the real entry points back. It has to run before the maps in RunVulkan go out of
		// scope, because the hooks write through pointers to them.
		static void Remove()
		{
			vkCreateGraphicsPipelines = create;
			vkCmdBindPipeline = bind;
			vkCmdBeginRenderPass = begin;
			vkCmdEndRenderPass = end;
			vkCmdPipelineBarrier = barrier;
			vkCmdCopyImage = copy;
			vkCmdDraw = draw;
			vkCmdDrawIndexed = draw_indexed;
			vkCreateFramebuffer = create_framebuffer;
		}
	};

	// Three triangles, or their corners for the expanded draws, over a 64 x 64 target.
	struct Draw : rendertest::ThreeTriangleDraw
	{
		Draw(GSTexture* rt, GSTexture* ds)
			: ThreeTriangleDraw(rt, ds)
		{
			for (size_t i = 0; i < verts.size(); i++)
			{
				// Coordinates are in sixteenths of a pixel, and each triangle sits 8 pixels right
				// of and below the one before. Vertex 4 is corner 1 of triangle 1: X is (8 + 8) *
				// 16 = 256, pixel 16, and Y is 0 + 8 * 16 = 128, pixel 8.
				verts[i].X = static_cast<u16>(((i % 3) * 8 + (i / 3) * 8) * 16);
				verts[i].Y = static_cast<u16>(((i % 3 == 2) ? 8 : 0) * 16 + (i / 3) * 8 * 16);
				verts[i].RGBA_U32 = 0x80808080u;
				verts[i].Q = 1.0f;
			}
			// 1 is "always" in the codes of D3DCompare, so depth rejects nothing unless a case
			// asks for a test.
			config.depth.ztst = 1;
			// The target's 64 pixels are 1024 sixteenths, which this scales to 2, the full width
			// of clip space. The minus sign on the second scale flips Y.
			config.cb_vs.vertex_scale[0] = 2.0f / (16.0f * 64);
			config.cb_vs.vertex_scale[1] = -2.0f / (16.0f * 64);
			config.cb_vs.vertex_offset[0] = 1.0f;
			config.cb_vs.vertex_offset[1] = -1.0f;
			// One pixel in clip-space units: 2 / 64.
			config.cb_vs.point_size[0] = config.cb_vs.point_size[1] = 2.0f / 64;
			config.cb_vs.max_depth = 0xFFFFFFFFu;
		}
	};

	struct Case
	{
		const char* name;
		// Changes a fresh Draw for the case. The render target is passed along for cases that also
		// use it as their texture.
		std::function<void(Draw&, GSTexture* rt)> setup;
		// What the Vulkan device records where the stand-in's device cannot draw the case
		// (it has no buffer for indices read by the vertex shader): the draw-config table's expectation.
		const char* without_d3d11 = nullptr;
		// Drawn only by devices that can read a bound depth target (the renderer asks no other).
		bool reads_bound_depth = false;
		// Samples its own target away from where it draws: a copy even under framebuffer fetch.
		bool samples_own_target = false;
	};

	using DAM = GSDrawConfig::DestinationAlphaMode;
	using ColClip = GSDrawConfig::ColClipMode;

	// Results are matched to cases by position, and a device runs them in this order with the same
	// targets. Moving a colour-clip case can change what it and the cases after it record, since
	// the device carries that mode over from draw to draw.
	const Case s_cases[] = {
		{"plain", [](Draw&, GSTexture*) {}},
		{"blended and depth-tested",
			[](Draw& d, GSTexture*) {
				d.config.blend.enable = 1;
				// Colour uses source alpha and its inverse (6, 7); alpha uses one and zero (14,
				// 15), which keeps the source alpha.
				d.config.blend.src_factor = 6;
				d.config.blend.dst_factor = 7;
				d.config.blend.src_factor_alpha = 14;
				d.config.blend.dst_factor_alpha = 15;
				d.config.depth.ztst = 2;
				d.config.depth.zwe = 1;
			}},
		{"depth tested in the shader",
			[](Draw& d, GSTexture*) {
				// The fixed depth test stays at "always" from Draw's constructor; the comparison
				// is asked of the pixel shader instead, which has to read the bound depth.
				d.config.ps.ztst = 2;
				d.config.depth.zwe = 1;
				d.config.require_one_barrier = true;
			},
			nullptr, true},
		{"masked colour", [](Draw& d, GSTexture*) { d.config.colormask.wrgba = 0x7; }},
		{"DATE stencil",
			[](Draw& d, GSTexture*) {
				d.config.destination_alpha = DAM::Stencil;
				d.config.datm = 1;
				d.config.depth.date = 1;
			}},
		{"DATE stencil one",
			[](Draw& d, GSTexture*) {
				d.config.destination_alpha = DAM::StencilOne;
				d.config.datm = 0;
				d.config.depth.date = 1;
				d.config.depth.date_one = 1;
			}},
		{"DATE prim-ID",
			[](Draw& d, GSTexture*) {
				d.config.destination_alpha = DAM::PrimIDTracking;
				d.config.datm = 1;
				d.config.ps.date = 2;
			}},
		{"target copy",
			[](Draw& d, GSTexture* rt) {
				d.config.require_one_barrier = true;
				d.config.tex_hazard = GSDrawConfig::TextureHazard::RT;
				d.config.tex = rt;
				d.config.vs.tme = 1;
				d.config.ps.tfx = 1;
				// The drawn and sampled rectangles do not overlap: 0 to 8 against 32 to 40.
				// Framebuffer fetch gives a shader just the pixel it is drawing, so it cannot
				// serve this read.
				d.config.drawarea = {0, 0, 8, 8};
				d.config.samplearea = {32, 32, 40, 40};
			},
			nullptr, false, true},
		{"full barrier",
			[](Draw& d, GSTexture*) {
				// Where a device splits the draw with syncs between the pieces, Describe keeps the
				// pieces apart. In the framebuffer fetch run the syncs are dropped and the pieces
				// add up to one draw again.
				d.config.require_full_barrier = true;
				d.config.ps.tex_is_fb = 1;
				d.config.ps.tfx = 1;
				d.config.vs.tme = 1;
			}},
		{"multi-pass",
			[](Draw& d, GSTexture*) {
				d.config.blend.enable = 1;
				d.config.blend.src_factor = 2;
				d.config.blend.dst_factor = 4;
				d.config.blend.src_factor_alpha = 14;
				d.config.blend.dst_factor_alpha = 15;
				d.config.ps.blend_hw = 4;
				d.config.blend_multi_pass.enable = true;
				d.config.blend_multi_pass.blend_hw = 1;
				d.config.blend_multi_pass.blend.enable = 1;
				d.config.blend_multi_pass.blend.src_factor = 2;
				// The first pass uses 4 here and the second 14, so their texts differ and Describe
				// cannot merge the two passes into one.
				d.config.blend_multi_pass.blend.dst_factor = 14;
				d.config.blend_multi_pass.blend.src_factor_alpha = 14;
				d.config.blend_multi_pass.blend.dst_factor_alpha = 15;
			}},
		{"second alpha pass",
			[](Draw& d, GSTexture*) {
				d.config.ps.atst = 2;
				d.config.alpha_second_pass.enable = true;
				// Copied after atst is set and then changed, so the two passes' shader selectors
				// differ in atst alone. The colour mask of 7 also sets the second pass apart in
				// the text.
				d.config.alpha_second_pass.ps = d.config.ps;
				d.config.alpha_second_pass.ps.atst = 1;
				d.config.alpha_second_pass.ps_aref = 64.0f;
				d.config.alpha_second_pass.colormask.wrgba = 0x7;
				d.config.alpha_second_pass.depth = d.config.depth;
			}},
		{"colour clip converted", [](Draw& d, GSTexture*) { d.config.colclip_mode = ColClip::ConvertOnly, d.config.ps.colclip_hw = 1; }},
		{"colour clip held", [](Draw& d, GSTexture*) { d.config.colclip_mode = ColClip::NoModify; }},
		{"colour clip resolved early", [](Draw& d, GSTexture*) { d.config.colclip_mode = ColClip::EarlyResolve; }},
		{"colour clip converted and resolved",
			[](Draw& d, GSTexture*) { d.config.colclip_mode = ColClip::ConvertAndResolve, d.config.ps.colclip_hw = 1; }},
		{"points",
			[](Draw& d, GSTexture*) {
				d.config.topology = GSDrawConfig::Topology::Point;
				d.config.indices_per_prim = 1;
			}},
		{"lines",
			[](Draw& d, GSTexture*) {
				d.config.topology = GSDrawConfig::Topology::Line;
				d.config.indices_per_prim = 2;
				// Four lines of two indices.
				d.config.nindices = 8;
			}},
		{"expanded points",
			[](Draw& d, GSTexture*) {
				d.config.vs.expand = static_cast<u8>(GSDrawConfig::VSExpand::Point);
				// Nine corners, each expanded to a quad of two triangles: 54 indices.
				d.config.nindices = 9 * 6;
				d.config.indices_per_prim = 6;
			}},
		{"sprites",
			[](Draw& d, GSTexture*) {
				d.config.vs.expand = static_cast<u8>(GSDrawConfig::VSExpand::Sprite);
				d.config.nverts = 8;
				// Two vertices make a sprite, so eight give four sprites of six indices.
				d.config.nindices = 4 * 6;
				d.config.indices_per_prim = 6;
			}},
		{"antialiased lines",
			[](Draw& d, GSTexture*) {
				// Four lines as the renderer hands them: six indices a line, 4 x vertex + corner.
				d.indices.clear();
				for (u16 i = 0; i < 4; i++)
				{
					const u16 a = static_cast<u16>(2 * i), b = static_cast<u16>(2 * i + 1);
					for (const u16 v : {u16(4 * a), u16(4 * a + 1), u16(4 * b + 2), u16(4 * a + 1), u16(4 * b + 2), u16(4 * b + 3)})
						d.indices.push_back(v);
				}
				// Taken after the loop, because push_back may move the vector's storage.
				d.config.indices = d.indices.data();
				d.config.nindices = static_cast<u32>(d.indices.size());
				d.config.nverts = 8;
				d.config.indices_per_prim = 6;
				d.config.vs.expand = static_cast<u8>(GSDrawConfig::VSExpand::LineAA1);
				d.config.ps.aa1 = 1;
				d.config.cb_vs.line_aa1_width = 1.0f;
				d.cb_ps.LineCovScale = 1.0f;
			}},
		{"antialiased triangles",
			[](Draw& d, GSTexture*) {
				d.config.vs.expand = static_cast<u8>(GSDrawConfig::VSExpand::TriangleAA1);
				d.config.ps.aa1 = 2;
				// These factors reappear in the expected text below, so the two must be changed
				// together.
				d.config.blend.enable = 1;
				d.config.blend.src_factor = 6;
				d.config.blend.dst_factor = 7;
				d.config.blend.src_factor_alpha = 14;
				d.config.blend.dst_factor_alpha = 15;
			},
			"[hw 117 topology 2 mask f blend 6 7 op 0 / 14 15 op 0]\n"},
	};

	class RenderHWCrossCheck : public vktest::VulkanDeviceTest
	{
	protected:
		// Copied out of the device by RunVulkan, because the test asks for them after that device
		// is closed.
		bool dev_had_framebuffer_fetch = false;
		bool dev_had_depth_feedback = false;

		// Each case in order through one device; the colour-clip cases follow one another.
		// begin() drops what came before a draw; end(steps) collects the draw's own.
		template <typename Begin, typename End>
		std::vector<std::vector<Step>> RunCases(GSDevice* device, Begin begin, End end)
		{
			GSTexture* rt = device->CreateRenderTarget(64, 64, Format::Color, false);
			GSTexture* ds = device->CreateDepthStencil(64, 64, false);
			EXPECT_TRUE(rt && ds);
			std::vector<std::vector<Step>> out;
			// An empty result makes the size assertions in the test fail before anything is
			// indexed.
			if (!rt || !ds)
				return out;
			// Cleared once for the whole run; later cases draw over what earlier ones left.
			device->ClearRenderTarget(rt, 0);
			device->ClearDepth(ds, 0.0f);
			for (const Case& c : s_cases)
			{
				// A new Draw per case keeps one case's settings out of the next.
				Draw d(rt, ds);
				c.setup(d, rt);
				std::vector<Step> steps;
				begin(steps);
				device->RenderHW(d.config);
				// Must stop anything from writing to steps, which is moved away on the next line.
				// RunVulkan's version points the hooks back at the sink here.
				end(steps);
				out.push_back(std::move(steps));
			}
			device->Recycle(rt);
			device->Recycle(ds);
			return out;
		}

		std::vector<std::vector<Step>> RunD3D11()
		{
			g_gs_device = std::make_unique<GSDevice11>();
			// The global owns the device; this pointer is valid until the reset below.
			GSDevice11* d3d = static_cast<GSDevice11*>(g_gs_device.get());
			EXPECT_TRUE(d3d->Create(GSVSyncMode::FIFO, false));
			ID3D11DeviceContext* ctx = d3d->GetD3DContext();
			std::vector<std::vector<Step>> out = RunCases(
				d3d, [&](std::vector<Step>&) { D3DSteps(ctx); }, [&](std::vector<Step>& steps) { steps = D3DSteps(ctx); });
			g_gs_device->Destroy();
			g_gs_device.reset();
			return out;
		}

		std::vector<std::vector<Step>> RunVulkan()
		{
			std::map<VkPipeline, State> pipelines;
			std::map<VkFramebuffer, bool> framebuffers;
			// These maps are locals, so the recorder may use them only until Remove, further down.
			VKRecorder::pipelines = &pipelines;
			VKRecorder::framebuffer_depth = &framebuffers;
			EXPECT_TRUE(Open()) << EmuHost::TakeReportedErrors();
			VKRecorder::Install();
			std::vector<Step> sink;
			// Catches steps recorded outside a case's draw, such as those from clears, so the
			// hooks have somewhere to write between cases.
			VKRecorder::steps = &sink;
			std::vector<std::vector<Step>> out = RunCases(
				dev,
				[&](std::vector<Step>& steps) {
					// Clears and uploads before the draw are not the draw's; each draw starts a fresh pass.
					dev->ExecuteCommandBuffer(true);
					VKRecorder::steps = &steps;
				},
				[&](std::vector<Step>&) { VKRecorder::steps = &sink; });
			VKRecorder::Remove();
			VKRecorder::steps = nullptr;
			// Read while the device still exists, before Close.
			dev_had_framebuffer_fetch = dev->Features().framebuffer_fetch;
			dev_had_depth_feedback = dev->Features().depth_feedback;
			Close();
			return out;
		}
	};

	// Both devices, with texture barriers (copies on Direct3D 11) and without; and
	// the Vulkan device under framebuffer fetch, which needs nothing to read its
	// target, against the same passes less their syncs.
	TEST_F(RenderHWCrossCheck, BothDevicesRecordTheSamePasses)
	{
		struct Knob
		{
			const char* name;
			s8 barriers;
			bool framebuffer_fetch;
		};
		// Barriers are set to 1 or 0 and framebuffer fetch is turned off unless asked for, so each
		// run has a known way of reading the target.
		const Knob knobs[] = {
			{"texture barriers", 1, false},
			{"no texture barriers", 0, false},
			{"framebuffer fetch", 1, true},
		};
		for (const Knob& k : knobs)
		{
			SCOPED_TRACE(k.name);
			Close();
			// Set with no Vulkan device open, so that both devices below are created under the
			// same options.
			GSConfig.OverrideTextureBarriers = k.barriers;
			GSConfig.DisableFramebufferFetch = !k.framebuffer_fetch;
			GSConfig.DeviceOptionBit = true;
			const std::vector<std::vector<Step>> d3d = RunD3D11();
			const std::vector<std::vector<Step>> vk = RunVulkan();
			// The loop below indexes both results by case number, so a short one has to end the
			// test here.
			ASSERT_EQ(d3d.size(), std::size(s_cases));
			ASSERT_EQ(vk.size(), std::size(s_cases));
			// A missing feature is reported as a failure rather than passed over, and the
			// comparison is left out because its expectations assume fetch.
			if (k.framebuffer_fetch && !dev_had_framebuffer_fetch)
			{
				ADD_FAILURE() << "lavapipe offers framebuffer fetch";
				continue;
			}
			for (size_t i = 0; i < std::size(s_cases); i++)
			{
				if (s_cases[i].reads_bound_depth && !dev_had_depth_feedback)
					continue;
				// Without the resource buffer neither device draws antialiased triangles.
				const bool own = s_cases[i].without_d3d11 && k.barriers;
				// Two empty descriptions would compare equal, so this demands at least one
				// hardware draw. The exception is a case with its own expectation when barriers
				// are off, where neither device is expected to draw.
				if (!s_cases[i].without_d3d11 || k.barriers)
				{
					EXPECT_NE(Describe(vk[i]).find("[hw"), std::string::npos) << s_cases[i].name << " draws nothing";
				}
				// The expected text is the case's own where it has one and barriers are on,
				// otherwise Direct3D's record. Its syncs are dropped in the fetch run, except for
				// a case that samples its target elsewhere and still needs the copy.
				EXPECT_EQ(Describe(vk[i]), own ? std::string(s_cases[i].without_d3d11) : Describe(d3d[i], k.framebuffer_fetch && !s_cases[i].samples_own_target))
					<< s_cases[i].name;
			}
		}
		// RunVulkan closed its device, so the fixture is given an open one again before the test
		// ends.
		ASSERT_TRUE(Open());
	}
} // namespace
