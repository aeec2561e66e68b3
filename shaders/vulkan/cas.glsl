// Contrast-adaptive sharpening and resizing as a full-screen pass.

#ifdef VERTEX_SHADER
layout(location = 0) in vec4 a_pos;
layout(location = 1) in vec2 a_tex;
layout(location = 0) out vec2 v_tex;

void main()
{
	gl_Position = vec4(a_pos.x, -a_pos.y, a_pos.z, a_pos.w);
	v_tex = a_tex;
}
#endif

#ifdef FRAGMENT_SHADER
#define A_GLSL 1
#ifndef CAS_SHARPEN_ONLY
#define CAS_SHARPEN_ONLY 0
#endif
#include "ffx_a.h"

layout(push_constant) uniform cb10
{
	uvec4 const0;
	uvec4 const1;
	ivec2 srcOffset;
};

layout(set = 0, binding = 0) uniform sampler2D imgSrc;
layout(location = 0) in vec2 v_tex;
layout(location = 0) out vec4 o_col0;

AF3 CasLoad(ASU2 pos)
{
	return texelFetch(imgSrc, srcOffset + pos, 0).rgb;
}

#include "ffx_cas.h"

void main()
{
	AF3 c;
	// The coordinate is read so that the vertex output is consumed.
	CasFilter(c.r, c.g, c.b, AU2(gl_FragCoord.xy + v_tex * 0.0), const0, const1, CAS_SHARPEN_ONLY != 0);
	o_col0 = vec4(c, 1.0);
}
#endif
