// Brightness, contrast and saturation on the output picture.
// Constants: x brightness, y contrast, z saturation (1 is neutral).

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
	vec4 params;
};

void main()
{
	vec4 c = texture(samp0, v_tex);
	vec3 rgb = c.rgb * params.x;
	float luma = dot(rgb, vec3(0.2125, 0.7154, 0.0721));
	rgb = mix(vec3(luma), rgb, params.z);
	rgb = (rgb - 0.5) * params.y + 0.5;
	o_col0 = vec4(clamp(rgb, 0.0, 1.0), 1.0);
}
#endif
