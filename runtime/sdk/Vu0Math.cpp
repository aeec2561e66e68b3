// The SDK's VU0 math library, computed on the host in single precision.
// Operands are read and written by their start address; one that runs past
// the end of its region continues at the next translated address, as the
// block operations do.

#include "runtime/R5900Context.h"
#include "runtime/sdk/GuestMemoryAccess.h"
#include "runtime/sdk/SdkHandlers.h"
#include "common/Log.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

using namespace kw2_stubs;

namespace
{
// Implements vector, matrix, conversion, projection and clipping routines on guest memory. A
// typical handler passes a small function to unaryOp or binaryOp, which clear the result register,
// load the operands from a1 and a2 into host copies, compute, and store at a0. Handlers with other
// argument layouts use vu0 and do their own loads. Float arguments come from f12 upward. Vectors
// are rows multiplied from the left, so a matrix keeps its translation in the fourth quadword, and
// a product A times B applies A first. The structs mirror the guest layout of 16 bytes per vector
// and must stay free of padding.
struct Vec
{
	float v[4] = {0, 0, 0, 0};
	float& operator[](int i) { return v[i]; }
	float operator[](int i) const { return v[i]; }
};

struct Mat
{
	Vec q[4];
	Vec& operator[](int i) { return q[i]; }
	const Vec& operator[](int i) const { return q[i]; }
};

// The same 16 bytes as Vec seen as integers, so that conversions can load one type and store the
// other.
struct IVec
{
	int32_t v[4] = {0, 0, 0, 0};
};

// Lengths up to this count as zero, which keeps normalisation from dividing by almost nothing.
constexpr float kTiny = 0.000001f;

// No vector array is longer than RDRAM; a larger count would only walk the
// same memory round again and again.
constexpr int32_t kMaxVectors = 0x2000000 / 16;

uint32_t word(R5900Context* ctx, uint32_t reg)
{
	return ctx->gprWord(reg);
}

// With bytes below sizeof(T) the rest of the value stays zero. An empty result means the address
// did not translate or the read failed.
template <typename T>
std::optional<T> load(uint8_t* rdram, uint32_t address, uint32_t bytes = sizeof(T))
{
	T value{};
	if (!guestHostPtr(rdram, address) || !readGuestBytes(rdram, address, &value, bytes))
		return std::nullopt;
	return value;
}

// Most handlers ignore the return value, so a bad destination simply drops the result.
template <typename T>
bool store(uint8_t* rdram, uint32_t address, const T& value, uint32_t bytes = sizeof(T))
{
	if (!guestHostPtr(rdram, address))
		return false;
	return writeGuestBytes(rdram, nullptr, address, &value, bytes);
}

Mat identity()
{
	Mat m;
	for (int i = 0; i < 4; i++)
		m[i][i] = 1.0f;
	return m;
}

// A then B: quadword i of the result is quadword i of A transformed by B.
Mat multiply(const Mat& a, const Mat& b)
{
	Mat p;
	for (int i = 0; i < 4; i++)
	{
		for (int j = 0; j < 4; j++)
		{
			float sum = 0.0f;
			for (int k = 0; k < 4; k++)
				sum += a[i][k] * b[k][j];
			p[i][j] = sum;
		}
	}
	return p;
}

// Computes v times m. With identity axes and a fourth row of (5, 6, 7, 1), the point (1, 2, 3, 1)
// becomes (6, 8, 10, 1); with w = 0 the translation drops out.
Vec apply(const Mat& m, const Vec& v)
{
	Vec out;
	for (int j = 0; j < 4; j++)
	{
		float sum = 0.0f;
		for (int k = 0; k < 4; k++)
			sum += v[k] * m[k][j];
		out[j] = sum;
	}
	return out;
}

// The angle is in radians, and any axis other than 'z' or 'y' means x. The rows suit row vectors:
// a quarter turn about z takes (1, 0, 0) to (0, 1, 0).
Mat rotation(char axis, float angle)
{
	const float c = std::cos(angle);
	const float s = std::sin(angle);
	Mat r = identity();
	switch (axis)
	{
		case 'z':
			r[0] = {{c, s, 0, 0}};
			r[1] = {{-s, c, 0, 0}};
			break;
		case 'y':
			r[0] = {{c, 0, -s, 0}};
			r[2] = {{s, 0, c, 0}};
			break;
		default:
			r[1] = {{0, c, s, 0}};
			r[2] = {{0, -s, c, 0}};
			break;
	}
	return r;
}

Vec cross(const Vec& a, const Vec& b)
{
	return {{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0], 0.0f}};
}

float dot3(const Vec& a, const Vec& b)
{
	return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// All four lanes count, so a leftover w of 1 makes the vector longer than its x, y, z part.
float length4(const Vec& v)
{
	return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2] + v[3] * v[3]);
}

float inverseOrZero(float length)
{
	return length > kTiny ? 1.0f / length : 0.0f;
}

// Truncation toward zero; NaN and values outside int32 give 0x80000000.
int32_t toInt(float f)
{
	// Written as a negated range test so that NaN, which fails both comparisons, takes this branch
	// too. It must come before the cast, which is undefined in C++ for values that do not fit.
	if (!(f >= -2147483648.0f && f < 2147483648.0f))
		return INT32_MIN;
	return static_cast<int32_t>(f);
}

// Fills the whole 128-bit register: the value, sign-extended if it came from a narrower signed
// type, goes in the low half and zero in the high half.
void result(R5900Context* ctx, int64_t value = 0)
{
	ctx->r[GPR_V0].s64[0] = value;
	ctx->r[GPR_V0].u64[1] = 0;
}

// Runs a handler body after the common entry rule: no RDRAM, nothing done.
template <typename Body>
void vu0(uint8_t* rdram, R5900Context* ctx, Body body)
{
	// Set before the body runs, so a handler that gives up early still returns 0 and one with a
	// real result overwrites it.
	result(ctx);
	if (rdram)
		body();
}

// The result at a0 is f of the operand at a1; one that cannot be read leaves
// the result alone.
template <typename A, typename F>
void unaryOp(uint8_t* rdram, R5900Context* ctx, F f)
{
	vu0(rdram, ctx, [&] {
		auto a = load<A>(rdram, word(ctx, GPR_A1));
		if (!a)
			return;
		// The operand is a host copy by now, so a0 may be the same address as a1.
		store(rdram, word(ctx, GPR_A0), f(*a));
	});
}

// The same with a second operand at a2.
template <typename A, typename B, typename F>
void binaryOp(uint8_t* rdram, R5900Context* ctx, F f)
{
	vu0(rdram, ctx, [&] {
		auto a = load<A>(rdram, word(ctx, GPR_A1));
		if (!a)
			return;
		auto b = load<B>(rdram, word(ctx, GPR_A2));
		if (!b)
			return;
		// Both operands are loaded before this store, so the destination may overlap either of
		// them.
		store(rdram, word(ctx, GPR_A0), f(*a, *b));
	});
}

template <typename F>
void laneOp(uint8_t* rdram, R5900Context* ctx, F f)
{
	binaryOp<Vec, Vec>(rdram, ctx, [&](const Vec& u, const Vec& v) {
		Vec out;
		for (int i = 0; i < 4; i++)
			out[i] = f(u[i], v[i]);
		return out;
	});
}

// dst = v * factor on x, y, z and, unless keepW, w.
void scaleInto(uint8_t* rdram, R5900Context* ctx, float factor, bool keepW)
{
	unaryOp<Vec>(rdram, ctx, [&](const Vec& v) {
		Vec out = v;
		for (int i = 0; i < (keepW ? 3 : 4); i++)
			out[i] = v[i] * factor;
		return out;
	});
}

// f12 is the weight of the first vector: u = 8, v = 4 and t = 0.25 give 8 * 0.25 + 4 * 0.75 = 5.
// With keepW the w lane comes from u.
void interpolate(uint8_t* rdram, R5900Context* ctx, bool keepW)
{
	binaryOp<Vec, Vec>(rdram, ctx, [&](const Vec& u, const Vec& v) {
		const float t = ctx->f[12];
		Vec out = u;
		for (int i = 0; i < (keepW ? 3 : 4); i++)
			out[i] = u[i] * t + v[i] * (1.0f - t);
		return out;
	});
}

// The scale sets the number of fraction bits: 16 gives four, so 1.5 becomes 24. The range check in
// toInt applies after scaling.
void convertToInt(uint8_t* rdram, R5900Context* ctx, float scale)
{
	unaryOp<Vec>(rdram, ctx, [&](const Vec& v) {
		IVec out;
		for (int i = 0; i < 4; i++)
			out.v[i] = toInt(scale == 1.0f ? v[i] : v[i] * scale);
		return out;
	});
}

// The reverse of convertToInt: 24 with a scale of 0.0625 gives 1.5. Integers beyond 24 significant
// bits are rounded by the float cast.
void convertToFloat(uint8_t* rdram, R5900Context* ctx, float scale)
{
	unaryOp<IVec>(rdram, ctx, [&](const IVec& v) {
		Vec out;
		for (int i = 0; i < 4; i++)
			out[i] = scale == 1.0f ? static_cast<float>(v.v[i]) : static_cast<float>(v.v[i]) * scale;
		return out;
	});
}

// The rotation is the second factor, so it acts after whatever the matrix already does.
void rotateBy(uint8_t* rdram, R5900Context* ctx, char axis)
{
	unaryOp<Mat>(rdram, ctx, [&](const Mat& m) { return multiply(m, rotation(axis, ctx->f[12])); });
}

// Projects to fixed point with four fraction bits in x and y. A transformed (200, 100, 50, 2) has
// q = 0.5 and gives x = 1600, y = 800, z = 25, w = 2; with scaleDepth z and w become 400 and 32. A
// w of zero gives q = 0, so finite x, y and z come out as 0 instead of infinite.
IVec rotTransPers(const Mat& m, const Vec& v, bool scaleDepth)
{
	const Vec t = apply(m, v);
	const float q = t[3] == 0.0f ? 0.0f : 1.0f / t[3];
	float z = t[2] * q;
	float w = t[3];
	if (scaleDepth)
	{
		z *= 16.0f;
		w *= 16.0f;
	}
	IVec out;
	out.v[0] = toInt(t[0] * q * 16.0f);
	out.v[1] = toInt(t[1] * q * 16.0f);
	out.v[2] = toInt(z);
	out.v[3] = toInt(w);
	return out;
}

// Bits 1 and 2 mark x above 4096 and below -4096, bits 4 and 8 the same for y. The limits
// themselves are inside, and an unreadable vector sets no flag.
uint32_t screenFlags(uint8_t* rdram, uint32_t address)
{
	auto v = load<Vec>(rdram, address);
	if (!v)
		return 0;
	uint32_t flags = 0;
	if ((*v)[0] > 4096.0f)
		flags |= 1;
	if ((*v)[0] < -4096.0f)
		flags |= 2;
	if ((*v)[1] > 4096.0f)
		flags |= 4;
	if ((*v)[1] < -4096.0f)
		flags |= 8;
	return flags;
}

// Limits the write error below to 8 messages per run, counted over all destinations.
uint32_t g_unitMatrixErrors = 0;
} // namespace

void kw2_stubs::hvkVu0AddVector(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	laneOp(rdram, ctx, [](float a, float b) { return a + b; });
}

void kw2_stubs::hvkVu0SubVector(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	laneOp(rdram, ctx, [](float a, float b) { return a - b; });
}

void kw2_stubs::hvkVu0MulVector(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	laneOp(rdram, ctx, [](float a, float b) { return a * b; });
}

// A divisor of zero gives a factor of 0, so finite lanes become zero rather than infinite.
void kw2_stubs::hvkVu0DivVector(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	scaleInto(rdram, ctx, ctx->f[12] == 0.0f ? 0.0f : 1.0f / ctx->f[12], false);
}

// Same zero rule as the four-lane version, but w is copied from the source undivided.
void kw2_stubs::hvkVu0DivVectorXYZ(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	scaleInto(rdram, ctx, ctx->f[12] == 0.0f ? 0.0f : 1.0f / ctx->f[12], true);
}

void kw2_stubs::hvkVu0ScaleVector(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	// Callers that pass the scale in a2 instead of f12 are served too.
	float s = ctx->f[12];
	if (s == 0.0f)
	{
		// The register holds the raw bits of a float, so they are copied rather than converted:
		// 0x3f800000 is read as 1.0.
		const uint32_t bits = word(ctx, GPR_A2);
		std::memcpy(&s, &bits, 4);
		if (s == 0.0f)
			s = static_cast<float>(bits);
	}
	scaleInto(rdram, ctx, s, false);
}

void kw2_stubs::hvkVu0ScaleVectorXYZ(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	scaleInto(rdram, ctx, ctx->f[12], true);
}

void kw2_stubs::hvkVu0InterVector(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	interpolate(rdram, ctx, false);
}

void kw2_stubs::hvkVu0InterVectorXYZ(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	interpolate(rdram, ctx, true);
}

// Clamps all four lanes, w included, to f12..f13. The upper bound is applied last, so it wins if
// the bounds are reversed; NaN lanes pass through.
void kw2_stubs::hvkVu0ClampVector(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	unaryOp<Vec>(rdram, ctx, [&](const Vec& v) {
		const float lo = ctx->f[12];
		const float hi = ctx->f[13];
		Vec out = v;
		for (int i = 0; i < 4; i++)
		{
			if (out[i] < lo)
				out[i] = lo;
			if (out[i] > hi)
				out[i] = hi;
		}
		return out;
	});
}

void kw2_stubs::hvkVu0CopyVector(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	unaryOp<Vec>(rdram, ctx, [](const Vec& v) { return v; });
}

// Reads and writes 12 bytes, so the w already at the destination survives, unlike in the XYZ
// handlers that store a full vector.
void kw2_stubs::hvkVu0CopyVectorXYZ(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	vu0(rdram, ctx, [&] {
		if (auto v = load<Vec>(rdram, word(ctx, GPR_A1), 12))
			store(rdram, word(ctx, GPR_A0), *v, 12);
	});
}

// The operands are at a0 and a1 here, as there is no destination. The sum goes to f0 and its bit
// pattern to v0, so both return conventions work; after a failed load f0 keeps its old value and
// v0 is 0.
void kw2_stubs::hvkVu0InnerProduct(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	vu0(rdram, ctx, [&] {
		auto u = load<Vec>(rdram, word(ctx, GPR_A0));
		if (!u)
			return;
		auto v = load<Vec>(rdram, word(ctx, GPR_A1));
		if (!v)
			return;
		float r = (*u)[0] * (*v)[0];
		r += (*u)[1] * (*v)[1];
		r += (*u)[2] * (*v)[2];
		r += (*u)[3] * (*v)[3];
		ctx->f[0] = r;
		int32_t bits;
		std::memcpy(&bits, &r, 4);
		result(ctx, bits);
	});
}

void kw2_stubs::hvkVu0OuterProduct(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	binaryOp<Vec, Vec>(rdram, ctx, cross);
}

// Divides by the four-lane length. A vector of length kTiny or less gives all zeros.
void kw2_stubs::hvkVu0Normalize(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	unaryOp<Vec>(rdram, ctx, [](const Vec& v) {
		const float length = length4(v);
		Vec out;
		if (length > kTiny)
		{
			for (int i = 0; i < 4; i++)
				out[i] = v[i] / length;
		}
		return out;
	});
}

void kw2_stubs::hvkVu0FTOI0Vector(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	convertToInt(rdram, ctx, 1.0f);
}

void kw2_stubs::hvkVu0FTOI4Vector(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	convertToInt(rdram, ctx, 16.0f);
}

void kw2_stubs::hvkVu0ITOF0Vector(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	convertToFloat(rdram, ctx, 1.0f);
}

void kw2_stubs::hvkVu0ITOF4Vector(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	convertToFloat(rdram, ctx, 0.0625f);
}

void kw2_stubs::hvkVu0ITOF12Vector(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	convertToFloat(rdram, ctx, 0.000244140625f);
}

// Stores (cos, sin, 0, 0) of the angle in f12, given in radians.
void kw2_stubs::hvkVu0ecossin(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	vu0(rdram, ctx, [&] {
		const float angle = ctx->f[12];
		store(rdram, word(ctx, GPR_A0), Vec{{std::cos(angle), std::sin(angle), 0.0f, 0.0f}});
	});
}

void kw2_stubs::hvkVu0ApplyMatrix(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	binaryOp<Mat, Vec>(rdram, ctx, apply);
}

void kw2_stubs::hvkVu0MulMatrix(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	binaryOp<Mat, Mat>(rdram, ctx, multiply);
}

void kw2_stubs::hvkVu0CopyMatrix(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	unaryOp<Mat>(rdram, ctx, [](const Mat& m) { return m; });
}

void kw2_stubs::hvkVu0TransposeMatrix(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	unaryOp<Mat>(rdram, ctx, [](const Mat& m) {
		Mat t;
		for (int i = 0; i < 4; i++)
			for (int j = 0; j < 4; j++)
				t[i][j] = m[j][i];
		return t;
	});
}

// Reports a failed write instead of dropping it silently like the shared operations.
void kw2_stubs::hvkVu0UnitMatrix(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	vu0(rdram, ctx, [&] {
		const uint32_t dst = word(ctx, GPR_A0);
		const Mat unit = identity();
		if (!writeGuestBytes(rdram, nullptr, dst, &unit, sizeof(unit)) && g_unitMatrixErrors < 8)
		{
			g_unitMatrixErrors++;
			Log::ErrorPrintf("hvkVu0UnitMatrix: failed to write matrix at 0x%x\n", dst);
		}
	});
}

// Adds x, y, z to the translation row and ignores the w of the vector.
void kw2_stubs::hvkVu0TransMatrix(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	binaryOp<Mat, Vec>(rdram, ctx, [](const Mat& m, const Vec& t) {
		Mat out = m;
		for (int i = 0; i < 3; i++)
			out[3][i] += t[i];
		return out;
	});
}

// Inverts by transposing the 3x3 part, which holds only if its rows are orthonormal; a matrix with
// scale or shear does not get its true inverse. The new translation is the old one, negated and
// turned by the transposed axes: an unrotated matrix at (5, 0, 0) gives (-5, 0, 0).
void kw2_stubs::hvkVu0InversMatrix(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	unaryOp<Mat>(rdram, ctx, [](const Mat& m) {
		const Vec t{{m[3][0], m[3][1], m[3][2], 0}};
		Mat out;
		for (int i = 0; i < 3; i++)
		{
			out[i] = {{m[0][i], m[1][i], m[2][i], 0}};
			out[3][i] = -dot3(m[i], t);
		}
		out[3][3] = m[3][3];
		return out;
	});
}

// The order is z, then y, then x, after the input matrix. Changing it changes the result, since
// rotations do not commute.
void kw2_stubs::hvkVu0RotMatrix(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	binaryOp<Mat, Vec>(rdram, ctx, [](const Mat& m, const Vec& r) {
		Mat out = multiply(m, rotation('z', r[2]));
		out = multiply(out, rotation('y', r[1]));
		return multiply(out, rotation('x', r[0]));
	});
}

void kw2_stubs::hvkVu0RotMatrixX(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	rotateBy(rdram, ctx, 'x');
}

void kw2_stubs::hvkVu0RotMatrixY(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	rotateBy(rdram, ctx, 'y');
}

void kw2_stubs::hvkVu0RotMatrixZ(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	rotateBy(rdram, ctx, 'z');
}

// Builds a world-to-view matrix from the position at a1, the view direction at a2 and the up
// vector at a3.
void kw2_stubs::hvkVu0CameraMatrix(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	vu0(rdram, ctx, [&] {
		auto p = load<Vec>(rdram, word(ctx, GPR_A1));
		if (!p)
			return;
		auto z = load<Vec>(rdram, word(ctx, GPR_A2));
		if (!z)
			return;
		auto y = load<Vec>(rdram, word(ctx, GPR_A3));
		if (!y)
			return;
		// X is perpendicular to up and view and is normalised first; Y then needs no scaling,
		// being the product of two perpendicular unit vectors. If up and view are parallel, X and
		// Y become zero.
		Vec X = cross(*y, *z);
		const float xScale = inverseOrZero(std::sqrt(dot3(X, X)));
		for (int i = 0; i < 3; i++)
			X[i] *= xScale;
		const float zScale = inverseOrZero(length4(*z));
		const Vec Z{{(*z)[0] * zScale, (*z)[1] * zScale, (*z)[2] * zScale, 0}};
		const Vec Y = cross(Z, X);
		Mat out;
		for (int i = 0; i < 3; i++)
			out[i] = {{X[i], Y[i], Z[i], 0}};
		// Moves the camera position to the origin: transforming p by this matrix gives (0, 0, 0,
		// 1) when p has w = 1.
		out[3] = {{-dot3(X, *p), -dot3(Y, *p), -dot3(Z, *p), 1.0f}};
		store(rdram, word(ctx, GPR_A0), out);
	});
}

// Each of the four vectors becomes one row. They are all loaded before the store, so an unreadable
// one leaves the destination alone.
void kw2_stubs::hvkVu0LightColorMatrix(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	vu0(rdram, ctx, [&] {
		Mat out;
		constexpr uint32_t sources[] = {GPR_A1, GPR_A2, GPR_A3, GPR_T0};
		for (int i = 0; i < 4; i++)
		{
			auto v = load<Vec>(rdram, word(ctx, sources[i]));
			if (!v)
				return;
			out[i] = *v;
		}
		store(rdram, word(ctx, GPR_A0), out);
	});
}

void kw2_stubs::hvkVu0NormalLightMatrix(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	vu0(rdram, ctx, [&] {
		Vec l[3];
		float s[3];
		constexpr uint32_t sources[] = {GPR_A1, GPR_A2, GPR_A3};
		for (int i = 0; i < 3; i++)
		{
			auto v = load<Vec>(rdram, word(ctx, sources[i]));
			if (!v)
				return;
			l[i] = *v;
			s[i] = inverseOrZero(length4(l[i]));
		}
		Mat out;
		// Puts each negated unit direction in a column, so applying the matrix to a normal gives
		// one cosine per light. A light pointing along (0, -2, 0) has s = 0.5 and yields 1 for the
		// normal (0, 1, 0).
		for (int k = 0; k < 4; k++)
			out[k] = {{-l[0][k] * s[0], -l[1][k] * s[1], -l[2][k] * s[2], k == 3 ? 1.0f : 0.0f}};
		store(rdram, word(ctx, GPR_A0), out);
	});
}

// Projects onto the plane a*x + b*y + c*z = 1, with a, b, c from f12 to f14. A zero a2 treats the
// light as a direction, any other value as a position.
void kw2_stubs::hvkVu0DropShadowMatrix(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	vu0(rdram, ctx, [&] {
		auto loaded = load<Vec>(rdram, word(ctx, GPR_A1));
		if (!loaded)
			return;
		const Vec& l = *loaded;
		const float a = ctx->f[12];
		const float b = ctx->f[13];
		const float c = ctx->f[14];
		const float d = l[1] * b + l[0] * a + l[2] * c;
		Mat out;
		if (word(ctx, GPR_A2) == 0)
		{
			// Scaling by -1/d keeps w at 1, so no divide is needed later. A light parallel to the
			// plane has d = 0 and gives zero rows except for the final 1.
			const float k = d == 0.0f ? 0.0f : -1.0f / d;
			out[0] = {{(l[0] * a - d) * k, l[1] * a * k, l[2] * a * k, 0}};
			out[1] = {{l[0] * b * k, (l[1] * b - d) * k, l[2] * b * k, 0}};
			out[2] = {{l[0] * c * k, l[1] * c * k, (l[2] * c - d) * k, 0}};
			out[3] = {{-l[0] * k, -l[1] * k, -l[2] * k, 1.0f}};
		}
		else
		{
			const float e = 1.0f - d;
			out[0] = {{l[0] * a + e, l[1] * a, l[2] * a, a}};
			out[1] = {{l[0] * b, l[1] * b + e, l[2] * b, b}};
			out[2] = {{l[0] * c, l[1] * c, l[2] * c + e, c}};
			// Here w becomes the plane expression of the point minus d, so the caller must divide
			// by w to get the shadow position.
			out[3] = {{-l[0], -l[1], -l[2], -d}};
		}
		store(rdram, word(ctx, GPR_A0), out);
	});
}

void kw2_stubs::hvkVu0ViewScreenMatrix(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	vu0(rdram, ctx, [&] {
		const float s = ctx->f[12];
		const float ax = ctx->f[13];
		const float ay = ctx->f[14];
		const float cx = ctx->f[15];
		const float cy = ctx->f[16];
		const float zmin = ctx->f[17];
		const float zmax = ctx->f[18];
		const float n = ctx->f[19];
		// The far distance is the ninth float argument, beyond f12 to f19, and is therefore read
		// from the stack.
		const float f = load<float>(rdram, word(ctx, GPR_SP)).value_or(0.0f);
		const float dz = f - n;
		// A and B make the depth A / z + B run from zmax at the near distance to zmin at the far
		// one. With n = 1, f = 2, zmin = 0 and zmax = 100 they are 200 and -100, so z = 1 gives
		// 100 and z = 2 gives 0.
		const float A = dz == 0.0f ? 0.0f : f * n * (zmax - zmin) / dz;
		const float B = dz == 0.0f ? 0.0f : (f * zmin - n * zmax) / dz;
		Mat projection;
		projection[0] = {{s, 0, 0, 0}};
		projection[1] = {{0, s, 0, 0}};
		projection[2] = {{0, 0, 0, 1}};
		projection[3] = {{0, 0, 1, 0}};
		Mat screen;
		screen[0] = {{ax, 0, 0, 0}};
		screen[1] = {{0, ay, 0, 0}};
		screen[2] = {{0, 0, A, 0}};
		screen[3] = {{cx, cy, B, 1}};
		store(rdram, word(ctx, GPR_A0), multiply(projection, screen));
	});
}

void kw2_stubs::hvkVu0RotTransPers(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	const bool scaleDepth = word(ctx, GPR_A3) != 0;
	binaryOp<Mat, Vec>(rdram, ctx, [&](const Mat& m, const Vec& v) { return rotTransPers(m, v, scaleDepth); });
}

void kw2_stubs::hvkVu0RotTransPersN(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	vu0(rdram, ctx, [&] {
		auto m = load<Mat>(rdram, word(ctx, GPR_A1));
		if (!m)
			return;
		const uint32_t dst = word(ctx, GPR_A0);
		const uint32_t src = word(ctx, GPR_A2);
		// The count is signed, so zero or a negative one does no work.
		const auto count = std::min(static_cast<int32_t>(word(ctx, GPR_A3)), kMaxVectors);
		const bool scaleDepth = word(ctx, GPR_T0) != 0;
		for (int32_t i = 0; i < count; i++)
		{
			// Vectors are loaded and stored one at a time, so with overlapping arrays a later
			// source may already hold a result.
			auto v = load<Vec>(rdram, src + 16u * static_cast<uint32_t>(i));
			if (!v)
				break;
			store(rdram, dst + 16u * static_cast<uint32_t>(i), rotTransPers(*m, *v, scaleDepth));
		}
	});
}

// Returns 1 if none of the tested vertices lies within the x and y bounds, and 0 as soon as one
// does. An empty list gives 1, while an unreadable bound or matrix gives 0.
void kw2_stubs::hvkVu0ClipAll(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	vu0(rdram, ctx, [&] {
		auto lo = load<Vec>(rdram, word(ctx, GPR_A0));
		auto hi = load<Vec>(rdram, word(ctx, GPR_A1));
		auto m = load<Mat>(rdram, word(ctx, GPR_A2));
		if (!lo || !hi || !m)
			return;
		const uint32_t vertices = word(ctx, GPR_A3);
		const auto count = std::min(static_cast<int32_t>(word(ctx, GPR_T0)), kMaxVectors);
		for (int32_t i = 0; i < count; i++)
		{
			auto v = load<Vec>(rdram, vertices + 16u * static_cast<uint32_t>(i));
			if (!v)
				break;
			const Vec t = apply(*m, *v);
			const float w = t[3];
			// The bounds are multiplied by w instead of dividing the vertex: with bounds of -1 and
			// 1 and w = 10, x may run from -10 to 10. z is not tested.
			if ((*lo)[0] * w <= t[0] && t[0] <= (*hi)[0] * w && (*lo)[1] * w <= t[1] && t[1] <= (*hi)[1] * w)
				return;
		}
		result(ctx, 1);
	});
}

void kw2_stubs::hvkVu0ClipScreen(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	vu0(rdram, ctx, [&] { result(ctx, screenFlags(rdram, word(ctx, GPR_A0))); });
}

// Combines the flags of three points with OR, so a set bit means at least one of them is past that
// limit.
void kw2_stubs::hvkVu0ClipScreen3(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	vu0(rdram, ctx, [&] {
		result(ctx, screenFlags(rdram, word(ctx, GPR_A0)) | screenFlags(rdram, word(ctx, GPR_A1))
				| screenFlags(rdram, word(ctx, GPR_A2)));
	});
}
