// Portable types and helpers for the sharpening shader, in HLSL (A_HLSL) or
// GLSL (A_GLSL).

#if defined(A_GLSL)
#define AF1 float
#define AF2 vec2
#define AF3 vec3
#define AF4 vec4
#define AU1 uint
#define AU2 uvec2
#define AU3 uvec3
#define AU4 uvec4
#define ASU2 ivec2
// Reinterprets the bits without converting, so 0x3f800000 becomes 1.0; the shader's constants
// arrive as floats held in unsigned words.
#define AF1_AU1(x) uintBitsToFloat(AU1(x))
#define AF2_AU2(x) uintBitsToFloat(AU2(x))
#define AF3_(x) AF3(x, x, x)
#define ASat(x) clamp(x, 0.0, 1.0)
#define ALerp(a, b, t) mix(a, b, t)
#else
#define AF1 float
#define AF2 float2
#define AF3 float3
#define AF4 float4
#define AU1 uint
#define AU2 uint2
#define AU3 uint3
#define AU4 uint4
#define ASU2 int2
#define AF1_AU1(x) asfloat(AU1(x))
#define AF2_AU2(x) asfloat(AU2(x))
#define AF3_(x) AF3(x, x, x)
#define ASat(x) saturate(x)
#define ALerp(a, b, t) lerp(a, b, t)
#endif

AF3 AMin3F3(AF3 x, AF3 y, AF3 z)
{
	return min(x, min(y, z));
}

AF3 AMax3F3(AF3 x, AF3 y, AF3 z)
{
	return max(x, max(y, z));
}

// Divides each channel with no test for zero, so the divisor must be kept off it beforehand, as
// CasFilter does by raising mx to at least 1/65536.
AF3 ARcpF3(AF3 x)
{
	return AF3_(1.0) / x;
}
