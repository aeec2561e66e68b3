#pragma once
// The draw the device tests record: three triangles over a 64x64 target,
// one group (and bounding box) each unless asked for one ungrouped draw.

#include "GS/State/GSRegisterImages.h"
#include "GS/Renderers/Common/GSDrawConfig.h"

#include <vector>

namespace rendertest
{
	struct ThreeTriangleDraw
	{
		std::vector<GSVertex> verts = std::vector<GSVertex>(9);
		std::vector<u16> indices = {0, 1, 2, 3, 4, 5, 6, 7, 8};
		std::vector<size_t> drawlist = {1, 1, 1};
		std::vector<GSRect> bboxes = {{0, 0, 8, 8}, {8, 8, 16, 16}, {16, 16, 24, 24}};
		GSDrawConfig::PSConstantBuffer cb_ps;
		GSDrawConfig config;

		ThreeTriangleDraw(GSTexture* rt, GSTexture* ds, bool grouped = true)
		{
			config.rt = rt;
			config.ds = ds;
			config.verts = verts.data();
			config.nverts = static_cast<u32>(verts.size());
			config.indices = indices.data();
			config.nindices = static_cast<u32>(indices.size());
			config.indices_per_prim = 3;
			if (grouped)
			{
				config.drawlist = &drawlist;
				config.drawlist_bbox = &bboxes;
			}
			config.topology = GSDrawConfig::Topology::Triangle;
			config.scissor = config.drawarea = {0, 0, 64, 64};
			config.ps.tfx = 4;
			config.cb_ps = &cb_ps;
		}
		ThreeTriangleDraw(const ThreeTriangleDraw&) = delete;
		ThreeTriangleDraw& operator=(const ThreeTriangleDraw&) = delete;
	};
} // namespace rendertest
