// Blends read circuit 1 over circuit 2 (or the background colour).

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
layout(location = 0) in vec2 v_tex;
layout(location = 0) out vec4 o_col0;
layout(set = 0, binding = 0) uniform sampler2D samp0;

layout(push_constant) uniform cb10
{
	vec4 BGColor;
};

// MMOD 0: circuit 1's own alpha, doubled from the GS's 0..128 range.
void ps_main0()
{
	vec4 c = texture(samp0, v_tex);
	o_col0 = vec4(c.rgb, min(c.a * (255.0 / 128.0), 1.0));
}

// MMOD 1: the fixed alpha ALP, passed in the background colour's alpha.
void ps_main1()
{
	vec4 c = texture(samp0, v_tex);
	o_col0 = vec4(c.rgb, BGColor.a);
}
#endif
