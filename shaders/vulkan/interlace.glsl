// De-interlacing: weave, bob, blend and the two adaptive passes.
// Constants: x field, y interlace offset, z target height, w mode argument.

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
	vec4 ZrH;
};

// Weave: keep only the lines of the current field.
void ps_main0()
{
	int idx = int(ZrH.x);
	int field = idx & 1;
	int line = int(gl_FragCoord.y);
	if ((line & 1) != field)
		discard;
	o_col0 = texture(samp0, v_tex);
}

// Bob: the field stretched over the whole frame.
void ps_main1()
{
	o_col0 = texture(samp0, v_tex);
}

// Blend: each line averaged with the one above.
void ps_main2()
{
	vec2 vstep = vec2(0.0, ZrH.y);
	vec4 c0 = texture(samp0, v_tex - vstep);
	vec4 c1 = texture(samp0, v_tex);
	o_col0 = (c0 + c1) * 0.5;
}

// Adaptive, first pass: the field lines of the frame that changed least.
void ps_main3()
{
	int field = int(ZrH.x) & 1;
	if ((int(gl_FragCoord.y) & 1) != field)
		discard;
	o_col0 = texture(samp0, v_tex);
}

// Adaptive, second pass: missing lines filled from their neighbours.
void ps_main4()
{
	vec2 vstep = vec2(0.0, ZrH.y);
	int field = int(ZrH.x) & 1;
	vec4 c = texture(samp0, v_tex);
	if ((int(gl_FragCoord.y) & 1) != field)
		c = (texture(samp0, v_tex - vstep) + texture(samp0, v_tex + vstep)) * 0.5;
	o_col0 = c;
}
#endif
