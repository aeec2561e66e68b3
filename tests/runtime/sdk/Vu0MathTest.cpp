/*
 * Runs the VU0 vector and matrix handlers on operands placed in guest memory and compares the
 * results with references worked out on the host. Operands are copied in, args puts their guest
 * addresses in the argument registers, and scalars travel in ctx.f from register 12 on. Arguments
 * stay set between calls, so some checks run a second handler on the same operands. Matrices are
 * four rows of four floats and vectors multiply from the left, which puts a translation in row 3.
 */
#include "SdkTestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace
{
using Vec = std::array<float, 4>;
using Mat = std::array<Vec, 4>;
using DMat = std::array<std::array<double, 4>, 4>;

// Single-precision results are checked against double-precision references
// within this tolerance (the inputs are of order 1).
constexpr double kTolerance = 2e-5;

// The conversion to double is exact, so the reference starts from the same values the handler
// reads.
DMat widen(const Mat& m)
{
	DMat d{};
	for (int i = 0; i < 4; i++)
		for (int j = 0; j < 4; j++)
			d[i][j] = m[i][j];
	return d;
}

// Row-by-column product. With row vectors a is applied first and b second, so the order of the
// arguments matters.
DMat product(const DMat& a, const DMat& b)
{
	DMat p{};
	for (int i = 0; i < 4; i++)
		for (int j = 0; j < 4; j++)
			for (int k = 0; k < 4; k++)
				p[i][j] += a[i][k] * b[k][j];
	return p;
}

// Rotation for row vectors: with 'z', (1, 0, 0) becomes (c, s, 0), so a quarter turn takes x to y.
// An axis other than 'z' or 'y' is treated as x.
DMat rotation(char axis, double angle)
{
	const double c = std::cos(angle), s = std::sin(angle);
	DMat r{};
	for (int i = 0; i < 4; i++)
		r[i][i] = 1;
	if (axis == 'z')
		r[0] = {c, s, 0, 0}, r[1] = {-s, c, 0, 0};
	else if (axis == 'y')
		r[0] = {c, 0, -s, 0}, r[2] = {s, 0, c, 0};
	else
		r[1] = {0, c, s, 0}, r[2] = {0, -s, c, 0};
	return r;
}

// Multiplies v as a row by m: out[j] sums v[k] * m[k][j], so a v[3] of 1 adds row 3 once and 0
// leaves the translation out.
std::array<double, 4> transform(const DMat& m, const std::array<double, 4>& v)
{
	std::array<double, 4> out{};
	for (int j = 0; j < 4; j++)
		for (int k = 0; k < 4; k++)
			out[j] += v[k] * m[k][j];
	return out;
}
} // namespace

class Vu0Math : public SdkTest
{
protected:
	// The slots are 0x100 bytes apart, so a 64-byte matrix or two adjacent vectors never reach the
	// next one.
	static constexpr uint32_t A = 0x100000, B = 0x100100, C = 0x100200, D = 0x100300, OUT = 0x100400;

	// These helpers copy raw bytes at ram + at without masking, so they take plain RDRAM offsets
	// and not scratchpad or mirrored addresses.
	void putVec(uint32_t at, const Vec& v) { std::memcpy(ram + at, v.data(), 16); }
	void putMat(uint32_t at, const Mat& m) { std::memcpy(ram + at, m.data(), 64); }
	Vec vecAt(uint32_t at) const
	{
		Vec v;
		std::memcpy(v.data(), ram + at, 16);
		return v;
	}
	Mat matAt(uint32_t at) const
	{
		Mat m;
		std::memcpy(m.data(), ram + at, 64);
		return m;
	}
	std::array<int32_t, 4> intsAt(uint32_t at) const
	{
		std::array<int32_t, 4> v;
		std::memcpy(v.data(), ram + at, 16);
		return v;
	}

	Mat randomMat()
	{
		Mat m;
		for (auto& q : m)
			for (auto& f : q)
				f = dist(rng);
		return m;
	}
	Vec randomVec()
	{
		Vec v;
		for (auto& f : v)
			f = dist(rng);
		return v;
	}

	void expectNear(const Mat& got, const DMat& want, const char* what)
	{
		for (int i = 0; i < 4; i++)
			for (int j = 0; j < 4; j++)
				EXPECT_NEAR(got[i][j], want[i][j], kTolerance) << what << " [" << i << "][" << j << "]";
	}

	// The fixed seed lets a failing round be repeated.
	std::mt19937 rng{1234};
	std::uniform_real_distribution<float> dist{-1.0f, 1.0f};
};

TEST_F(Vu0Math, MatricesAgainstADoubleReference)
{
	for (int round = 0; round < 20; round++)
	{
		const Mat a = randomMat(), b = randomMat();
		const Vec v = randomVec(), r = randomVec();
		putMat(A, a);
		putMat(B, b);
		putVec(C, v);
		putVec(D, r);

		args({OUT, A, B});
		call(&kw2_stubs::hvkVu0MulMatrix);
		expectNear(matAt(OUT), product(widen(a), widen(b)), "MulMatrix");
		// The destination may be either source.
		args({A, A, B});
		call(&kw2_stubs::hvkVu0MulMatrix);
		// OUT still holds the product from the separate destination. The comparison is exact:
		// overlap must not change even the rounding.
		EXPECT_EQ(matAt(A), matAt(OUT));
		// The in-place product overwrote a, which the checks below still read from A.
		putMat(A, a);

		args({OUT, A, C});
		call(&kw2_stubs::hvkVu0ApplyMatrix);
		const auto applied = transform(widen(a), {v[0], v[1], v[2], v[3]});
		for (int j = 0; j < 4; j++)
			EXPECT_NEAR(vecAt(OUT)[j], applied[j], kTolerance);

		args({OUT, A, D});
		call(&kw2_stubs::hvkVu0RotMatrix);
		// The angles are applied z first, then y, then x, each rotation multiplied on the right.
		expectNear(matAt(OUT),
			product(product(product(widen(a), rotation('z', r[2])), rotation('y', r[1])), rotation('x', r[0])),
			"RotMatrix");
		for (char axis : {'x', 'y', 'z'})
		{
			// The single-axis handlers take their angle from f12 instead of a vector in memory.
			ctx.f[12] = r[0];
			args({OUT, A});
			call(axis == 'x' ? &kw2_stubs::hvkVu0RotMatrixX
				: axis == 'y' ? &kw2_stubs::hvkVu0RotMatrixY
							  : &kw2_stubs::hvkVu0RotMatrixZ);
			expectNear(matAt(OUT), product(widen(a), rotation(axis, r[0])), "RotMatrixN");
		}

		// The inverse of a rotation with a translation undoes it.
		DMat rigid = product(product(rotation('z', r[0] * 3), rotation('y', r[1] * 3)), rotation('x', r[2] * 3));
		// The translation entries reach 10 in size, and the product below is held to 1e-4 rather
		// than kTolerance.
		rigid[3] = {v[0] * 10.0, v[1] * 10.0, v[2] * 10.0, 1.0};
		Mat rigidF;
		for (int i = 0; i < 4; i++)
			for (int j = 0; j < 4; j++)
				rigidF[i][j] = static_cast<float>(rigid[i][j]);
		putMat(B, rigidF);
		args({OUT, B});
		call(&kw2_stubs::hvkVu0InversMatrix);
		// The check uses rigidF, the rounded matrix the handler was given, and not the double
		// version it came from.
		const DMat undone = product(widen(rigidF), widen(matAt(OUT)));
		for (int i = 0; i < 4; i++)
			for (int j = 0; j < 4; j++)
				EXPECT_NEAR(undone[i][j], i == j ? 1.0 : 0.0, 1e-4) << "InversMatrix";
	}
}

TEST_F(Vu0Math, CameraAndScreenMatrices)
{
	// forward has a length of about 1.05 and is not perpendicular to up, so the 3x3 check below
	// passes only if the handler normalizes and straightens its axes.
	const Vec position{3, -2, 5, 1}, forward{0.3f, 0.1f, -1, 0}, up{0, 1, 0, 0};
	putVec(A, position);
	putVec(B, forward);
	putVec(C, up);
	args({OUT, A, B, C});
	call(&kw2_stubs::hvkVu0CameraMatrix);
	const DMat cam = widen(matAt(OUT));
	// The camera's position maps to the origin, and the 3x3 part is a
	// rotation.
	const auto origin = transform(cam, {3, -2, 5, 1});
	for (int j = 0; j < 3; j++)
		EXPECT_NEAR(origin[j], 0.0, 1e-4);
	for (int i = 0; i < 3; i++)
		for (int j = 0; j < 3; j++)
		{
			// Dot product of columns i and j: 1 for a column with itself and 0 for two different
			// ones.
			double dot = 0;
			for (int k = 0; k < 3; k++)
				dot += cam[k][i] * cam[k][j];
			EXPECT_NEAR(dot, i == j ? 1.0 : 0.0, 1e-5);
		}

	// Depth near maps to ZMAX and far to ZMIN after the division by w.
	const float s = 512, ax = 1, ay = 0.5f, cx = 2048, cy = 2048, zmin = 1, zmax = 65535, n = 0.1f, f = 1000;
	const float regs[] = {s, ax, ay, cx, cy, zmin, zmax, n};
	// Eight floats fill f12 to f19. The ninth argument, f, is passed in the word at the stack
	// pointer.
	std::memcpy(&ctx.f[12], regs, sizeof(regs));
	std::memcpy(ram + ctx.gprWord(GPR_SP), &f, 4);
	args({OUT});
	call(&kw2_stubs::hvkVu0ViewScreenMatrix);
	const DMat screen = widen(matAt(OUT));
	for (auto [z, expected] : {std::pair<double, double>{n, zmax}, {f, zmin}})
	{
		// A point on the view axis: z = 0.1 must give about 65535 and z = 1000 about 1. The
		// tolerance is relative, so it is about 6.6 for the first and 0.0001 for the second.
		const auto p = transform(screen, {0, 0, z, 1});
		EXPECT_NEAR(p[2] / p[3], expected, expected * 1e-4);
	}
	EXPECT_EQ(matAt(OUT)[0][0], s * ax);
	// This entry carries z into w, which makes the division by w a perspective division.
	EXPECT_EQ(matAt(OUT)[2][3], 1.0f);
}

TEST_F(Vu0Math, VectorEdgeCases)
{
	putVec(A, {1, 2, 3, 4});
	putVec(B, {1, 1, 1, 1});
	args({A, B});
	call(&kw2_stubs::hvkVu0InnerProduct);
	// 1 + 2 + 3 + 4 = 10, so w takes part. The result is in f0, and its bit pattern, 0x41200000
	// for 10.0f, is also in v0.
	EXPECT_EQ(ctx.f[0], 10.0f);
	EXPECT_EQ(ctx.r[GPR_V0].u64[0], 0x41200000u);
	EXPECT_EQ(v0High(), 0u);

	struct NormCase
	{
		Vec in, out;
	};
	// w counts in the length: (3, 0, 0, 4) has length 5 and gives 0.6 and 0.8. A zero vector and
	// one about 7e-7 long both come out as zeros.
	for (const NormCase& c : {NormCase{{3, 0, 0, 4}, {0.6f, 0, 0, 0.8f}}, NormCase{{0, 0, 0, 0}, {0, 0, 0, 0}},
			 NormCase{{5e-7f, 0, 0, 5e-7f}, {0, 0, 0, 0}}})
	{
		putVec(A, c.in);
		// The nines make sure that zeros found afterwards were written by the handler.
		putVec(OUT, {9, 9, 9, 9});
		args({OUT, A});
		call(&kw2_stubs::hvkVu0Normalize);
		for (int i = 0; i < 4; i++)
			EXPECT_FLOAT_EQ(vecAt(OUT)[i], c.out[i]);
	}

	// The value is scaled by 16 and its fraction dropped: 1.99 * 16 = 31.84 gives 31, and the
	// negative one gives -31. 1e10 does not fit and, like NaN, ends as INT32_MIN.
	putVec(A, {1.99f, -1.99f, 1e10f, std::numeric_limits<float>::quiet_NaN()});
	args({OUT, A});
	call(&kw2_stubs::hvkVu0FTOI4Vector);
	EXPECT_EQ(intsAt(OUT), (std::array<int32_t, 4>{31, -31, INT32_MIN, INT32_MIN}));
	const std::array<int32_t, 4> ints{16, -32, 4096, 1};
	std::memcpy(ram + A, ints.data(), 16);
	args({OUT, A});
	call(&kw2_stubs::hvkVu0ITOF4Vector);
	EXPECT_EQ(vecAt(OUT), (Vec{1, -2, 256, 0.0625f}));
	// The same integers are read with 12 fraction bits: 4096 / 4096 = 1.
	call(&kw2_stubs::hvkVu0ITOF12Vector);
	EXPECT_EQ(vecAt(OUT)[2], 1.0f);

	// ScaleVector falls back to a2's bits, then to a2 as an integer.
	putVec(A, {1, 2, 3, 4});
	ctx.f[12] = 0;
	// 0x40000000 is the bit pattern of 2.0f, so the lanes double.
	args({OUT, A, 0x40000000});
	call(&kw2_stubs::hvkVu0ScaleVector);
	EXPECT_EQ(vecAt(OUT), (Vec{2, 4, 6, 8}));
	// As a float this pattern is -0.0, which equals zero, so the integer value 2147483648 becomes
	// the scale.
	args({OUT, A, 0x80000000u});
	call(&kw2_stubs::hvkVu0ScaleVector);
	EXPECT_EQ(vecAt(OUT)[0], 2147483648.0f);
	// Dividing by zero gives zeros, not infinities.
	ctx.f[12] = 0;
	args({OUT, A});
	call(&kw2_stubs::hvkVu0DivVector);
	EXPECT_EQ(vecAt(OUT), (Vec{0, 0, 0, 0}));
	ctx.f[12] = 2;
	// The XYZ form divides three lanes by 2 and takes w over from the source, so 4 stays 4.
	call(&kw2_stubs::hvkVu0DivVectorXYZ);
	EXPECT_EQ(vecAt(OUT), (Vec{0.5f, 1, 1.5f, 4}));

	const float nan = std::numeric_limits<float>::quiet_NaN();
	putVec(A, {-5, 0.5f, 5, nan});
	// f12 is the lower bound and f13 the upper one. A NaN lane passes through unclamped.
	ctx.f[12] = -1;
	ctx.f[13] = 1;
	args({OUT, A});
	call(&kw2_stubs::hvkVu0ClampVector);
	EXPECT_EQ(vecAt(OUT)[0], -1.0f);
	EXPECT_EQ(vecAt(OUT)[1], 0.5f);
	EXPECT_EQ(vecAt(OUT)[2], 1.0f);
	EXPECT_TRUE(std::isnan(vecAt(OUT)[3]));
	ctx.f[12] = 2; // lo above hi: every lane becomes hi
	call(&kw2_stubs::hvkVu0ClampVector);
	EXPECT_EQ(vecAt(OUT)[1], 1.0f);

	putVec(A, {1, 0, 0, 7});
	putVec(B, {0, 1, 0, 7});
	args({OUT, A, B});
	call(&kw2_stubs::hvkVu0OuterProduct);
	EXPECT_EQ(vecAt(OUT), (Vec{0, 0, 1, 0}));
	// f12 weights the first source and 1 - 0.25 = 0.75 the second.
	ctx.f[12] = 0.25f;
	call(&kw2_stubs::hvkVu0InterVectorXYZ);
	EXPECT_EQ(vecAt(OUT), (Vec{0.25f, 0.75f, 0, 7}));
}

TEST_F(Vu0Math, RotationPerspectiveAndClipping)
{
	Mat unit{};
	for (int i = 0; i < 4; i++)
		unit[i][i] = 1;
	putMat(A, unit);
	// The vector holds the angles about x, y and z, so this is a quarter turn about z: row 0
	// changes from (1, 0, 0) to (0, 1, 0).
	putVec(B, {0, 0, static_cast<float>(M_PI / 2), 0});
	args({OUT, A, B});
	call(&kw2_stubs::hvkVu0RotMatrix);
	const Mat rotated = matAt(OUT);
	EXPECT_NEAR(rotated[0][0], 0, 1e-6);
	EXPECT_NEAR(rotated[0][1], 1, 1e-6);
	EXPECT_NEAR(rotated[1][0], -1, 1e-6);
	EXPECT_NEAR(rotated[1][1], 0, 1e-6);

	// w stays 0 under the unit matrix, and the handler writes four zeros instead of dividing by
	// it.
	putVec(C, {1, 2, 3, 0});
	args({OUT, A, C, 0});
	call(&kw2_stubs::hvkVu0RotTransPers);
	EXPECT_EQ(intsAt(OUT), (std::array<int32_t, 4>{0, 0, 0, 0}));
	putVec(C, {1, 2, 3, 2});
	// With mode 1 every lane gets 4 fraction bits: x is 1 / 2 * 16 = 8, z is 3 / 2 * 16 = 24, and
	// w itself is 2 * 16 = 32.
	args({OUT, A, C, 1});
	call(&kw2_stubs::hvkVu0RotTransPers);
	EXPECT_EQ(intsAt(OUT), (std::array<int32_t, 4>{8, 16, 24, 32}));

	// The N form walks both arrays 16 bytes at a time.
	putVec(C, {2, 4, 6, 2});
	putVec(C + 16, {1, 1, 1, 1});
	// With mode 0 only x and y get fraction bits: 2 / 2 * 16 = 16, while z is 6 / 2 = 3 and w
	// stays 2.
	args({OUT, A, C, 2, 0});
	call(&kw2_stubs::hvkVu0RotTransPersN);
	EXPECT_EQ(intsAt(OUT), (std::array<int32_t, 4>{16, 32, 3, 2}));
	EXPECT_EQ(intsAt(OUT + 16), (std::array<int32_t, 4>{16, 16, 1, 1}));

	putVec(D, {-1, -1, 0, 0});
	putVec(D + 16, {1, 1, 0, 0});
	putVec(C, {5, 0, 0, 1});
	putVec(C + 16, {1, -1, 0, 1}); // exactly on the bounds counts as inside
	args({D, D + 16, A, C, 0});
	call(&kw2_stubs::hvkVu0ClipAll);
	EXPECT_EQ(v0(), 1);
	// Only the first vertex is counted here, and x = 5 lies outside the limit of 1. A count of 2
	// adds the inside vertex and turns the answer to 0.
	args({D, D + 16, A, C, 1});
	call(&kw2_stubs::hvkVu0ClipAll);
	EXPECT_EQ(v0(), 1);
	args({D, D + 16, A, C, 2});
	call(&kw2_stubs::hvkVu0ClipAll);
	EXPECT_EQ(v0(), 0);

	putVec(B, {4096.0f, -4096.5f, 4097, 0});
	putVec(C, {4096.5f, 0, 0, 0});
	putVec(D, {0, 0, -5000, 0});
	args({B});
	call(&kw2_stubs::hvkVu0ClipScreen);
	// The limit of 4096 is itself inside and z is not tested, so only y = -4096.5 sets a bit. In
	// the three-vertex form x = 4096.5 in C adds 0x1, and the z of D adds nothing.
	EXPECT_EQ(v0(), 0x8 | 0x0);
	args({B, C, D});
	call(&kw2_stubs::hvkVu0ClipScreen3);
	EXPECT_EQ(v0(), 0x8 | 0x1);
}

TEST_F(Vu0Math, OperandsAtTheEdgesOfTheirRegions)
{
	// The scratchpad is reached through both of its windows.
	const Vec v{1, 2, 3, 4};
	std::memcpy(spr + 0x100, v.data(), 16);
	args({OUT, 0xf0000100});
	call(&kw2_stubs::hvkVu0CopyVector);
	EXPECT_EQ(vecAt(OUT), v);
	args({0x70000200, 0x80000000u + OUT});
	call(&kw2_stubs::hvkVu0CopyVectorXYZ);
	EXPECT_EQ(std::memcmp(spr + 0x200, v.data(), 12), 0);

	// A matrix that runs past the end of RDRAM continues at its start.
	args({0x1ffffe0});
	call(&kw2_stubs::hvkVu0UnitMatrix);
	EXPECT_EQ(floatAt(0x1ffffe0 + 0), 1.0f);
	EXPECT_EQ(floatAt(0x10), 0.0f);
	EXPECT_EQ(floatAt(0x1c), 1.0f);
	// One that runs past the end of the scratchpad stops there.
	args({0x70003ff0, 0x1ffffe0});
	call(&kw2_stubs::hvkVu0TransposeMatrix);
	EXPECT_EQ(spr[0x3ff3], 0x3f);
	EXPECT_EQ(floatAt(0x4), 0.0f);
	EXPECT_EQ(floatAt(0x8), 1.0f);

	// No RDRAM base: nothing is done and v0 is 0.
	ctx.r[GPR_V0].u64[0] = 7;
	kw2_stubs::hvkVu0MulMatrix(nullptr, &ctx, rt.get());
	EXPECT_EQ(v0(), 0);
}
