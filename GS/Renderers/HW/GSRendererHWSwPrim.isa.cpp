// The software-primitive routine of one vector level. Until the software
// rasterizer is linked in it declines every batch, so the GPU draws it.

#include "GS/Renderers/HW/GSRendererHW.h"

namespace BRONTAL_ISA_NAMESPACE
{
	namespace
	{
		bool SwPrimRender(GSRendererHW& r, bool invalidate_tc, bool add_ee_transfer)
		{
			(void)r, (void)invalidate_tc, (void)add_ee_transfer;
			return false;
		}
	} // namespace

	void PopulateSwPrimRender(GSRendererHW& r)
	{
		r.sw_prim_render = &SwPrimRender;
	}
} // namespace BRONTAL_ISA_NAMESPACE
