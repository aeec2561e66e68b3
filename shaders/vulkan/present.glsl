// Display filters drawn into the swap chain or an output target.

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
	vec4 u_source_rect;
	vec4 u_target_and_source_size;
	vec4 u_rcp_source_size_and_time;
	vec4 u_target_resolution;
};

vec4 sample_c(vec2 uv)
{
	return texture(samp0, uv);
}

void ps_copy()
{
	o_col0 = sample_c(v_tex);
}

void ps_filter_scanlines()
{
	vec4 c = sample_c(v_tex);
	float line = mod(floor(gl_FragCoord.y), 2.0);
	o_col0 = vec4(c.rgb * (line == 0.0 ? 1.0 : 0.5), 1.0);
}

void ps_filter_diagonal()
{
	vec4 c = sample_c(v_tex);
	float d = mod(floor(gl_FragCoord.x) + floor(gl_FragCoord.y), 3.0);
	o_col0 = vec4(c.rgb * (d == 0.0 ? 1.0 : 0.75), 1.0);
}

void ps_filter_triangular()
{
	vec4 c = sample_c(v_tex);
	float d = mod(floor(gl_FragCoord.y / 2.0) + floor(gl_FragCoord.x), 2.0);
	o_col0 = vec4(c.rgb * (d == 0.0 ? 1.0 : 0.75), 1.0);
}

void ps_filter_complex()
{
	vec2 texel = u_rcp_source_size_and_time.xy;
	vec4 c = sample_c(v_tex) * 0.5 + (sample_c(v_tex + vec2(texel.x, 0.0)) + sample_c(v_tex - vec2(texel.x, 0.0)) +
		sample_c(v_tex + vec2(0.0, texel.y)) + sample_c(v_tex - vec2(0.0, texel.y))) * 0.125;
	o_col0 = vec4(c.rgb, 1.0);
}

void ps_filter_lottes()
{
	vec4 c = sample_c(v_tex);
	float mask = 0.75 + 0.25 * step(0.5, fract(gl_FragCoord.x / 3.0));
	o_col0 = vec4(c.rgb * mask, 1.0);
}

void ps_4x_rgss()
{
	vec2 d = vec2(dFdx(v_tex.x), dFdy(v_tex.y)) * 0.25;
	vec4 c = sample_c(v_tex + vec2(-d.x, -3.0 * d.y)) + sample_c(v_tex + vec2(3.0 * d.x, -d.y)) + sample_c(v_tex + vec2(-3.0 * d.x, d.y)) +
		sample_c(v_tex + vec2(d.x, 3.0 * d.y));
	o_col0 = vec4(c.rgb * 0.25, 1.0);
}

void ps_automagical_supersampling()
{
	vec2 ratio = u_target_and_source_size.zw / max(u_target_and_source_size.xy, vec2(1.0));
	vec2 texel = u_rcp_source_size_and_time.xy;
	vec4 c = vec4(0.0);
	int nx = int(clamp(ceil(ratio.x), 1.0, 4.0)), ny = int(clamp(ceil(ratio.y), 1.0, 4.0));
	for (int y = 0; y < ny; y++)
		for (int x = 0; x < nx; x++)
			c += sample_c(v_tex + (vec2(x, y) - vec2(nx - 1, ny - 1) * 0.5) * texel);
	o_col0 = vec4(c.rgb / float(nx * ny), 1.0);
}
#endif
