// Subpixel morphological anti-aliasing in three passes: luma edge detection,
// blending-weight calculation, neighbourhood blending. The includer defines
// SMAA_RT_METRICS (1/width, 1/height, width, height) and may set the
// threshold, the search lengths and the corner rounding; it binds the
// samplers below and declares its own textures and entry points.
//
// Edges texture: r = edge on the pixel's left, g = edge on its top.
// Blending texture: r = what the pixel takes from the one above, g = what the
// one above takes from it (both from the top edge); b and a the same for the
// left edge and the pixel on the left.

#ifndef SMAA_RT_METRICS
#error SMAA_RT_METRICS must be defined
#endif
#ifndef SMAA_THRESHOLD
#define SMAA_THRESHOLD 0.1
#endif
#ifndef SMAA_MAX_SEARCH_STEPS
#define SMAA_MAX_SEARCH_STEPS 16
#endif
#ifndef SMAA_MAX_SEARCH_STEPS_DIAG
#define SMAA_MAX_SEARCH_STEPS_DIAG 8
#endif
#ifndef SMAA_CORNER_ROUNDING
#define SMAA_CORNER_ROUNDING 25
#endif
#ifndef SMAA_LOCAL_CONTRAST_ADAPTATION_FACTOR
#define SMAA_LOCAL_CONTRAST_ADAPTATION_FACTOR 2.0
#endif

// The lookup tables' layout, as their generator writes them.
#define SMAA_AREATEX_SIZE float2(160.0, 560.0)
#define SMAA_AREATEX_MAX_DISTANCE 16.0
#define SMAA_AREATEX_MAX_DISTANCE_DIAG 20.0
#define SMAA_AREATEX_SUBTEX_ROWS 80.0
#define SMAA_SEARCHTEX_SIZE int2(64, 16)

SamplerState LinearSampler : register(s0);
SamplerState PointSampler : register(s1);

#define SMAA_PIXEL (SMAA_RT_METRICS.xy)

float SMAALuma(float3 c)
{
	return dot(c, float3(0.2126, 0.7152, 0.0722));
}

float4 SMAAPoint(Texture2D t, float2 uv)
{
	return t.SampleLevel(PointSampler, uv, 0.0);
}

float4 SMAALinear(Texture2D t, float2 uv)
{
	return t.SampleLevel(LinearSampler, uv, 0.0);
}

//----------------------------------------------------------------------------
// Edge detection

void SMAAEdgeDetectionVS(float2 texcoord, out float4 offset[3])
{
	offset[0] = texcoord.xyxy + SMAA_PIXEL.xyxy * float4(-1.0, 0.0, 0.0, -1.0);
	offset[1] = texcoord.xyxy + SMAA_PIXEL.xyxy * float4(1.0, 0.0, 0.0, 1.0);
	offset[2] = texcoord.xyxy + SMAA_PIXEL.xyxy * float4(-2.0, 0.0, 0.0, -2.0);
}

float2 SMAALumaEdgeDetectionPS(float2 texcoord, float4 offset[3], Texture2D colorTex)
{
	float L = SMAALuma(SMAAPoint(colorTex, texcoord).rgb);
	float Lleft = SMAALuma(SMAAPoint(colorTex, offset[0].xy).rgb);
	float Ltop = SMAALuma(SMAAPoint(colorTex, offset[0].zw).rgb);
	float2 delta = abs(L - float2(Lleft, Ltop));
	float2 edges = step(float2(SMAA_THRESHOLD, SMAA_THRESHOLD), delta);
	if (edges.x + edges.y == 0.0)
		discard;

	// Local contrast adaptation: an edge much weaker than the strongest one
	// around it is a gradient's, not a silhouette's.
	float Lright = SMAALuma(SMAAPoint(colorTex, offset[1].xy).rgb);
	float Lbottom = SMAALuma(SMAAPoint(colorTex, offset[1].zw).rgb);
	float Lleftleft = SMAALuma(SMAAPoint(colorTex, offset[2].xy).rgb);
	float Ltoptop = SMAALuma(SMAAPoint(colorTex, offset[2].zw).rgb);
	float2 around = max(abs(L - float2(Lright, Lbottom)), abs(float2(Lleft, Ltop) - float2(Lleftleft, Ltoptop)));
	float strongest = max(max(delta.x, delta.y), max(around.x, around.y));
	edges *= step(strongest, SMAA_LOCAL_CONTRAST_ADAPTATION_FACTOR * delta);
	return edges;
}

// The same edges for a rasteriser that marks the pixels the later passes
// run on. A pixel is kept when an edge may lie on any of its four sides,
// since the blending reads the weights of the pixels right of and below it
// as well as its own; own tells whether one may lie on its left or top,
// where the weights are found. Pixels with neither are discarded.
float2 SMAALumaEdgeMarksPS(float2 texcoord, float4 offset[3], Texture2D colorTex, out bool own)
{
	float L = SMAALuma(SMAAPoint(colorTex, texcoord).rgb);
	float Lleft = SMAALuma(SMAAPoint(colorTex, offset[0].xy).rgb);
	float Ltop = SMAALuma(SMAAPoint(colorTex, offset[0].zw).rgb);
	float2 delta = abs(L - float2(Lleft, Ltop));
	float2 edges = step(float2(SMAA_THRESHOLD, SMAA_THRESHOLD), delta);
	float Lright = SMAALuma(SMAAPoint(colorTex, offset[1].xy).rgb);
	float Lbottom = SMAALuma(SMAAPoint(colorTex, offset[1].zw).rgb);
	float2 after = abs(L - float2(Lright, Lbottom));
	own = edges.x + edges.y != 0.0;
	if (!own && all(after < float2(SMAA_THRESHOLD, SMAA_THRESHOLD)))
		discard;

	float Lleftleft = SMAALuma(SMAAPoint(colorTex, offset[2].xy).rgb);
	float Ltoptop = SMAALuma(SMAAPoint(colorTex, offset[2].zw).rgb);
	float2 around = max(after, abs(float2(Lleft, Ltop) - float2(Lleftleft, Ltoptop)));
	float strongest = max(max(delta.x, delta.y), max(around.x, around.y));
	edges *= step(strongest, SMAA_LOCAL_CONTRAST_ADAPTATION_FACTOR * delta);
	return edges;
}

//----------------------------------------------------------------------------
// Blending weights

void SMAABlendingWeightCalculationVS(float2 texcoord, out float2 pixcoord, out float4 offset[3])
{
	pixcoord = texcoord * SMAA_RT_METRICS.zw;
	// Searches fetch two pixels at once, a quarter pixel towards the line's
	// start and an eighth across it, so that one bilinear value tells the
	// line and the crossing edges of both pixels apart.
	offset[0] = texcoord.xyxy + SMAA_PIXEL.xyxy * float4(-0.25, -0.125, 1.25, -0.125);
	offset[1] = texcoord.xyxy + SMAA_PIXEL.xyxy * float4(-0.125, -0.25, -0.125, 1.25);
	offset[2] = float4(offset[0].xz, offset[1].yw) +
		SMAA_PIXEL.xxyy * float4(-2.0, 2.0, -2.0, 2.0) * float(SMAA_MAX_SEARCH_STEPS);
}

// Pixels the last search fetch still adds to the line (0, 1 or 2).
float SMAASearchLength(Texture2D searchTex, float2 e, bool forward)
{
	int2 t = int2(round(e * 32.0));
	int2 texel = int2(t.x + (forward ? 33 : 0), 32 - t.y);
	texel = clamp(texel, int2(0, 0), SMAA_SEARCHTEX_SIZE - int2(1, 1));
	return round(searchTex.Load(int3(texel, 0)).r * (255.0 / 127.0));
}

// A fetch continues the search while both pixels are on the line (the line
// value is then at least 28/32) and neither has a crossing edge.
bool SMAAContinues(float along, float crossing)
{
	return along > 0.8281 && crossing == 0.0;
}

float SMAASearchXLeft(Texture2D edgesTex, Texture2D searchTex, float2 texcoord, float end)
{
	float2 e = float2(0.0, 1.0);
	[loop]
	while (texcoord.x > end && SMAAContinues(e.g, e.r))
	{
		e = SMAALinear(edgesTex, texcoord).rg;
		texcoord.x -= 2.0 * SMAA_PIXEL.x;
	}
	return texcoord.x + (3.25 - SMAASearchLength(searchTex, e, false)) * SMAA_PIXEL.x;
}

float SMAASearchXRight(Texture2D edgesTex, Texture2D searchTex, float2 texcoord, float end)
{
	float2 e = float2(0.0, 1.0);
	[loop]
	while (texcoord.x < end && SMAAContinues(e.g, e.r))
	{
		e = SMAALinear(edgesTex, texcoord).rg;
		texcoord.x += 2.0 * SMAA_PIXEL.x;
	}
	return texcoord.x - (3.25 - SMAASearchLength(searchTex, e, true)) * SMAA_PIXEL.x;
}

float SMAASearchYUp(Texture2D edgesTex, Texture2D searchTex, float2 texcoord, float end)
{
	float2 e = float2(1.0, 0.0);
	[loop]
	while (texcoord.y > end && SMAAContinues(e.r, e.g))
	{
		e = SMAALinear(edgesTex, texcoord).rg;
		texcoord.y -= 2.0 * SMAA_PIXEL.y;
	}
	return texcoord.y + (3.25 - SMAASearchLength(searchTex, e.gr, false)) * SMAA_PIXEL.y;
}

float SMAASearchYDown(Texture2D edgesTex, Texture2D searchTex, float2 texcoord, float end)
{
	float2 e = float2(1.0, 0.0);
	[loop]
	while (texcoord.y < end && SMAAContinues(e.r, e.g))
	{
		e = SMAALinear(edgesTex, texcoord).rg;
		texcoord.y += 2.0 * SMAA_PIXEL.y;
	}
	return texcoord.y - (3.25 - SMAASearchLength(searchTex, e.gr, true)) * SMAA_PIXEL.y;
}

// Orthogonal area: distances in pixels, square-rooted as the table stores
// them; crossing edges as fetched a quarter pixel across the line.
float2 SMAAArea(Texture2D areaTex, float2 dist, float e1, float e2, float subsample)
{
	float2 texel = SMAA_AREATEX_MAX_DISTANCE * round(4.0 * float2(e1, e2)) + min(sqrt(dist), SMAA_AREATEX_MAX_DISTANCE - 1.0);
	texel.y += SMAA_AREATEX_SUBTEX_ROWS * subsample;
	return SMAALinear(areaTex, (texel + 0.5) / SMAA_AREATEX_SIZE).rg;
}

// A crossing edge at the nearer end that goes on past the next row is a real
// corner, not a step: keep some of it.
void SMAACornerFactorHorizontal(Texture2D edgesTex, inout float2 weights, float2 d, float2 leftEnd, float2 rightEnd)
{
#if !defined(SMAA_DISABLE_CORNER_DETECTION)
	float2 nearer = step(d.xy, d.yx);
	float2 rounding = (1.0 - SMAA_CORNER_ROUNDING / 100.0) * nearer / (nearer.x + nearer.y);
	float2 factor = float2(1.0, 1.0);
	factor.x -= rounding.x * SMAAPoint(edgesTex, leftEnd + float2(0.0, 1.0) * SMAA_PIXEL).r;
	factor.x -= rounding.y * SMAAPoint(edgesTex, rightEnd + float2(1.0, 1.0) * SMAA_PIXEL).r;
	factor.y -= rounding.x * SMAAPoint(edgesTex, leftEnd + float2(0.0, -2.0) * SMAA_PIXEL).r;
	factor.y -= rounding.y * SMAAPoint(edgesTex, rightEnd + float2(1.0, -2.0) * SMAA_PIXEL).r;
	weights *= saturate(factor);
#endif
}

void SMAACornerFactorVertical(Texture2D edgesTex, inout float2 weights, float2 d, float2 topEnd, float2 bottomEnd)
{
#if !defined(SMAA_DISABLE_CORNER_DETECTION)
	float2 nearer = step(d.xy, d.yx);
	float2 rounding = (1.0 - SMAA_CORNER_ROUNDING / 100.0) * nearer / (nearer.x + nearer.y);
	float2 factor = float2(1.0, 1.0);
	factor.x -= rounding.x * SMAAPoint(edgesTex, topEnd + float2(1.0, 0.0) * SMAA_PIXEL).g;
	factor.x -= rounding.y * SMAAPoint(edgesTex, bottomEnd + float2(1.0, 1.0) * SMAA_PIXEL).g;
	factor.y -= rounding.x * SMAAPoint(edgesTex, topEnd + float2(-2.0, 0.0) * SMAA_PIXEL).g;
	factor.y -= rounding.y * SMAAPoint(edgesTex, bottomEnd + float2(-2.0, 1.0) * SMAA_PIXEL).g;
	weights *= saturate(factor);
#endif
}

#if !defined(SMAA_DISABLE_DIAG_DETECTION)
float2 SMAAEdges(Texture2D edgesTex, float2 texcoord, float2 at)
{
	return SMAAPoint(edgesTex, texcoord + at * SMAA_PIXEL).rg;
}

// Whether the pixel at (dx, dy) lies on a diagonal line: "/" lines have an
// edge on the left and on top, "\" lines one on top and on the right.
bool SMAAOnDiagonal(Texture2D edgesTex, float2 texcoord, float2 at, bool falling)
{
	float2 e = SMAAEdges(edgesTex, texcoord, at);
	float side = falling ? SMAAEdges(edgesTex, texcoord, at + float2(1.0, 0.0)).r : e.r;
	return e.g > 0.5 && side > 0.5;
}

// Steps along the line from the current pixel; found tells whether the
// line ended within the search.
float SMAASearchDiag(Texture2D edgesTex, float2 texcoord, float2 dir, bool falling, out bool found)
{
	float steps = 0.0;
	found = false;
	[loop]
	for (int i = 1; i <= SMAA_MAX_SEARCH_STEPS_DIAG; i++)
	{
		if (!SMAAOnDiagonal(edgesTex, texcoord, dir * float(i), falling))
		{
			found = true;
			break;
		}
		steps = float(i);
	}
	return steps;
}

// Diagonal area: distances in pixels, codes of the two far ends.
float2 SMAAAreaDiag(Texture2D areaTex, float2 dist, float2 codes, float subsample)
{
	float2 texel = SMAA_AREATEX_MAX_DISTANCE_DIAG * codes + min(dist, SMAA_AREATEX_MAX_DISTANCE_DIAG - 1.0);
	texel.x += 80.0;
	texel.y += SMAA_AREATEX_SUBTEX_ROWS * subsample;
	return SMAALinear(areaTex, (texel + 0.5) / SMAA_AREATEX_SIZE).rg;
}

float2 SMAACalculateDiagWeights(Texture2D edgesTex, Texture2D areaTex, float2 texcoord, float2 e, float4 subsampleIndices)
{
	float2 weights = float2(0.0, 0.0);
	bool foundLow, foundHigh;

	// "/": from the lower left to the upper right. Past the lower end the
	// boundary may go on down (the left edge of the pixel below the end) or
	// left (the top edge of the pixel below and left of it); past the upper
	// end up (the left edge of the pixel above and right) or right (the top
	// edge of the pixel on the right).
	if (e.r > 0.0)
	{
		float l = SMAASearchDiag(edgesTex, texcoord, float2(-1.0, 1.0), false, foundLow);
		float r = SMAASearchDiag(edgesTex, texcoord, float2(1.0, -1.0), false, foundHigh);
		[branch]
		if (l + r >= 2.0)
		{
			float2 low = float2(-l, l), high = float2(r, -r);
			float2 codes;
			codes.x = SMAAEdges(edgesTex, texcoord, low + float2(0.0, 1.0)).r + 2.0 * SMAAEdges(edgesTex, texcoord, low + float2(-1.0, 1.0)).g;
			codes.y = SMAAEdges(edgesTex, texcoord, high + float2(1.0, -1.0)).r + 2.0 * SMAAEdges(edgesTex, texcoord, high + float2(1.0, 0.0)).g;
			// An end the search did not reach says nothing.
			codes *= float2(foundLow, foundHigh);
			weights += SMAAAreaDiag(areaTex, float2(l, r), round(codes), subsampleIndices.z);
		}
	}

	// "\": the same seen in a mirror, the lower end on the right.
	if (SMAAOnDiagonal(edgesTex, texcoord, float2(0.0, 0.0), true))
	{
		float l = SMAASearchDiag(edgesTex, texcoord, float2(1.0, 1.0), true, foundLow);
		float r = SMAASearchDiag(edgesTex, texcoord, float2(-1.0, -1.0), true, foundHigh);
		[branch]
		if (l + r >= 2.0)
		{
			float2 low = float2(l, l), high = float2(-r, -r);
			float2 codes;
			codes.x = SMAAEdges(edgesTex, texcoord, low + float2(1.0, 1.0)).r + 2.0 * SMAAEdges(edgesTex, texcoord, low + float2(1.0, 1.0)).g;
			codes.y = SMAAEdges(edgesTex, texcoord, high + float2(0.0, -1.0)).r + 2.0 * SMAAEdges(edgesTex, texcoord, high + float2(-1.0, 0.0)).g;
			codes *= float2(foundLow, foundHigh);
			weights += SMAAAreaDiag(areaTex, float2(l, r), round(codes), subsampleIndices.w);
		}
	}
	return weights;
}
#endif

float4 SMAABlendingWeightCalculationPS(float2 texcoord, float2 pixcoord, float4 offset[3], Texture2D edgesTex, Texture2D areaTex,
	Texture2D searchTex, float4 subsampleIndices)
{
	float4 weights = float4(0.0, 0.0, 0.0, 0.0);
	float2 e = SMAAPoint(edgesTex, texcoord).rg;

	[branch]
	if (e.g > 0.0)
	{
		bool diagonal = false;
#if !defined(SMAA_DISABLE_DIAG_DETECTION)
		weights.rg = SMAACalculateDiagWeights(edgesTex, areaTex, texcoord, e, subsampleIndices);
		diagonal = weights.r + weights.g > 0.0;
#endif
		[branch]
		if (!diagonal)
		{
			// The line along the top edge: its ends, the crossing edges there
			// (a quarter pixel up, so the two rows read apart), then the area.
			float left = SMAASearchXLeft(edgesTex, searchTex, offset[0].xy, offset[2].x);
			float right = SMAASearchXRight(edgesTex, searchTex, offset[0].zw, offset[2].y);
			float y = offset[1].y;
			float e1 = SMAALinear(edgesTex, float2(left, y)).r;
			float e2 = SMAALinear(edgesTex, float2(right + SMAA_PIXEL.x, y)).r;
			float2 d = abs(round(float2(left, right) * SMAA_RT_METRICS.zz - pixcoord.xx));
			weights.rg = SMAAArea(areaTex, d, e1, e2, subsampleIndices.y);
			SMAACornerFactorHorizontal(edgesTex, weights.rg, d, float2(left, texcoord.y), float2(right, texcoord.y));
		}
		else
			e.r = 0.0; // the diagonal covers the left edge as well
	}

	[branch]
	if (e.r > 0.0)
	{
		float top = SMAASearchYUp(edgesTex, searchTex, offset[1].xy, offset[2].z);
		float bottom = SMAASearchYDown(edgesTex, searchTex, offset[1].zw, offset[2].w);
		float x = offset[0].x;
		float e1 = SMAALinear(edgesTex, float2(x, top)).g;
		float e2 = SMAALinear(edgesTex, float2(x, bottom + SMAA_PIXEL.y)).g;
		float2 d = abs(round(float2(top, bottom) * SMAA_RT_METRICS.ww - pixcoord.yy));
		weights.ba = SMAAArea(areaTex, d, e1, e2, subsampleIndices.x);
		SMAACornerFactorVertical(edgesTex, weights.ba, d, float2(texcoord.x, top), float2(texcoord.x, bottom));
	}
	return weights;
}

//----------------------------------------------------------------------------
// Neighbourhood blending

void SMAANeighborhoodBlendingVS(float2 texcoord, out float4 offset)
{
	offset = texcoord.xyxy + SMAA_PIXEL.xyxy * float4(1.0, 0.0, 0.0, 1.0);
}

float4 SMAANeighborhoodBlendingPS(float2 texcoord, float4 offset, Texture2D colorTex, Texture2D blendTex)
{
	// What this pixel takes from each neighbour: right (the right one's a),
	// bottom (the bottom one's g), left (own b), top (own r).
	float4 a;
	a.x = SMAAPoint(blendTex, offset.xy).a;
	a.y = SMAAPoint(blendTex, offset.zw).g;
	a.zw = SMAAPoint(blendTex, texcoord).br;

	[branch]
	if (dot(a, float4(1.0, 1.0, 1.0, 1.0)) < 1e-5)
		return SMAAPoint(colorTex, texcoord);

	// Blend along the stronger direction only, by shifting the bilinear
	// fetch towards each neighbour by its weight.
	bool horizontal = max(a.x, a.z) > max(a.y, a.w);
	float2 w = horizontal ? a.xz : a.yw;
	float4 shift = horizontal ? float4(a.x, 0.0, -a.z, 0.0) : float4(0.0, a.y, 0.0, -a.w);
	float4 coords = texcoord.xyxy + shift * SMAA_PIXEL.xyxy;
	w /= w.x + w.y;
	return w.x * SMAALinear(colorTex, coords.xy) + w.y * SMAALinear(colorTex, coords.zw);
}
