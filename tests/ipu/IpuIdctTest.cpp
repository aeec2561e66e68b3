// The integer inverse DCT of every build: the transform's own vectors, the
// IEEE 1180 accuracy limits against a double-precision transform, and
// blocks extreme enough to overflow its 32-bit products.
#include "ipu/IpuState.h"
#include "ipu/IpuTables.h"

#include "common/VectorIsa.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

namespace
{
	using Idct = void (*)(int16_t*);
	// The index is the vector level, 0 for sse4, 1 for avx and 2 for avx2, so the order must stay
	// that of DetectVectorIsaLevel's results.
	const Idct kBuilds[] = {&isa_sse4::IpuIdct, &isa_avx::IpuIdct, &isa_avx2::IpuIdct};

	// Level 0 is taken on each machine and the loop stops at the detected level, since a higher
	// build would use instructions the CPU may not have.
	std::vector<Idct> RunnableBuilds()
	{
		std::vector<Idct> b;
		for (int level = 0; level <= DetectVectorIsaLevel(); level++)
			b.push_back(kBuilds[level]);
		return b;
	}

	// Storage order of frequency v (row) and u (column).
	int Stored(int v, int u)
	{
		// Moves the lowest bit of the index to the top, so 0 to 7 become 0, 4, 1, 5, 2, 6, 3, 7:
		// even frequencies fill the first half and odd ones the second. Stored(0, 1) is therefore
		// 4 and Stored(1, 0) is 32.
		auto p = [](int x) { return (x >> 1) | ((x & 1) << 2); };
		return 8 * p(v) + p(u);
	}

	// c[k][x] = C(k) cos((2x + 1) k pi / 16) / 2, so the 2-D transforms are separable.
	struct Basis
	{
		double c[8][8];
		Basis()
		{
			for (int k = 0; k < 8; k++)
				for (int x = 0; x < 8; x++)
					c[k][x] = (k ? 1.0 : std::sqrt(0.5)) * std::cos((2 * x + 1) * k * M_PI / 16) / 2;
		}
	};
	const Basis kBasis;

	// The exact transform of F[v][u] (natural order) into f[y][x].
	void ReferenceIdct(const double* F, double* f)
	{
		// The first pass turns each row of frequencies into samples along x, the second does the
		// same down the columns. Splitting the sum this way is exact because the 2-D basis is a
		// product of two 1-D ones.
		double t[64];
		for (int v = 0; v < 8; v++)
			for (int x = 0; x < 8; x++)
			{
				double s = 0;
				for (int u = 0; u < 8; u++)
					s += kBasis.c[u][x] * F[8 * v + u];
				t[8 * v + x] = s;
			}
		for (int y = 0; y < 8; y++)
			for (int x = 0; x < 8; x++)
			{
				double s = 0;
				for (int v = 0; v < 8; v++)
					s += kBasis.c[v][y] * t[8 * v + x];
				f[8 * y + x] = s;
			}
	}

	// The basis is orthonormal, so summing over samples instead of frequencies gives the exact
	// inverse of ReferenceIdct, up to double rounding.
	void ReferenceFdct(const double* f, double* F)
	{
		double t[64];
		for (int y = 0; y < 8; y++)
			for (int u = 0; u < 8; u++)
			{
				double s = 0;
				for (int x = 0; x < 8; x++)
					s += kBasis.c[u][x] * f[8 * y + x];
				t[8 * y + u] = s;
			}
		for (int v = 0; v < 8; v++)
			for (int u = 0; u < 8; u++)
			{
				double s = 0;
				for (int y = 0; y < 8; y++)
					s += kBasis.c[v][y] * t[8 * y + u];
				F[8 * v + u] = s;
			}
	}
} // namespace

TEST(IpuIdct, DcOnlyBlocksAndTheTransformsVectors)
{
	for (Idct idct : RunnableBuilds())
	{
		struct DcCase
		{
			int16_t dc, sample;
		};
		// A lone DC comes out as dc / 8 with halves rounded up: 1028 / 8 = 128.5 gives 129, -4 / 8
		// = -0.5 gives 0 and -5 / 8 = -0.625 gives -1. The last case shows that the transform
		// itself does not clamp at 255.
		for (const DcCase c : {DcCase{1024, 128}, DcCase{1028, 129}, DcCase{-4, 0}, DcCase{-5, -1}, DcCase{2047, 256}})
		{
			std::array<int16_t, 64> b{};
			b[0] = c.dc;
			idct(b.data());
			for (int16_t s : b)
				ASSERT_EQ(s, c.sample) << c.dc;
		}
		// These are 128 + 11.31 cos((2x + 1) pi / 16), rounded: 128 + 11.10 gives 139 at x = 0 and
		// 128 - 11.10 gives 117 at x = 7.
		const int16_t expected[8] = {139, 137, 134, 130, 126, 122, 119, 117};
		std::array<int16_t, 64> h{};
		h[0] = 1024;
		h[Stored(0, 1)] = 64;
		idct(h.data());
		std::array<int16_t, 64> v{};
		v[0] = 1024;
		v[Stored(1, 0)] = 64;
		idct(v.data());
		for (int r = 0; r < 8; r++)
		{
			for (int c = 0; c < 8; c++)
			{
				// One block varies only along columns and the other only along rows, so a
				// transform that swapped the two axes would fail here.
				EXPECT_EQ(h[8 * r + c], expected[c]);
				EXPECT_EQ(v[8 * r + c], expected[r]);
			}
		}
	}
}

TEST(IpuIdct, MeetsTheIeee1180Limits)
{
	struct Range
	{
		int low, high;
	};
	for (Idct idct : RunnableBuilds())
	{
		for (const Range range : {Range{-256, 255}, Range{-5, 5}, Range{-300, 300}})
		{
			for (const int sign : {1, -1})
			{
				// Seeding inside the sign loop makes the second run see exactly the negated blocks
				// of the first, which shows up any rounding that favours one direction.
				std::mt19937 rng(1180);
				std::uniform_int_distribution<int> pick(range.low, range.high);
				constexpr int kBlocks = 10000;
				double error[64] = {}, squared[64] = {};
				int peak = 0;
				for (int n = 0; n < kBlocks; n++)
				{
					double f[64], F[64], ref[64];
					for (double& x : f)
						x = sign * pick(rng);
					ReferenceFdct(f, F);
					std::array<int16_t, 64> block{};
					double rounded[64];
					for (int v = 0; v < 8; v++)
					{
						for (int u = 0; u < 8; u++)
						{
							// The reference gets the same rounded and clamped integers as the
							// transform under test. Were it given the unrounded F, the loss from
							// rounding the coefficients would count as an error of the transform.
							const double c = std::clamp(std::round(F[8 * v + u]), -2048.0, 2047.0);
							rounded[8 * v + u] = c;
							block[Stored(v, u)] = static_cast<int16_t>(c);
						}
					}
					ReferenceIdct(rounded, ref);
					idct(block.data());
					for (int i = 0; i < 64; i++)
					{
						// Both sides are clamped to the same range because the integer transform
						// can return values outside it, such as 256.
						const int want = std::clamp(static_cast<int>(std::round(ref[i])), -256, 255);
						const int got = std::clamp(static_cast<int>(block[i]), -256, 255);
						const int e = got - want;
						peak = std::max(peak, std::abs(e));
						// The signed sum exposes a bias, where errors of opposite sign cancel,
						// while the squared sum measures their size.
						error[i] += e;
						squared[i] += e * e;
					}
				}
				double totalError = 0, totalSquared = 0;
				for (int i = 0; i < 64; i++)
				{
					// With no error above 1, the limit of 0.06 lets a pixel be off in at most 600
					// of the 10000 blocks, and the next one lets its signed errors add up to at
					// most 150.
					EXPECT_LE(squared[i] / kBlocks, 0.06) << range.high << " pixel " << i;
					EXPECT_LE(std::abs(error[i]) / kBlocks, 0.015) << range.high << " pixel " << i;
					totalError += error[i];
					totalSquared += squared[i];
				}
				EXPECT_LE(peak, 1) << range.high;
				EXPECT_LE(totalSquared / (64.0 * kBlocks), 0.02) << range.high;
				EXPECT_LE(std::abs(totalError) / (64.0 * kBlocks), 0.0015) << range.high;
			}
		}
	}
}

TEST(IpuIdct, ExtremeBlocksWrapAlikeInEveryBuild)
{
	// Saturated coefficients everywhere overflow the row pass's products;
	// the results are those of wrapping arithmetic and must agree.
	std::mt19937 rng(7);
	const auto builds = RunnableBuilds();
	for (int n = 0; n < 2000; n++)
	{
		std::array<int16_t, 64> block;
		for (int16_t& c : block)
		{
			const uint32_t r = rng();
			// Two random bits pick one of four extremes, so the block has no small coefficient at
			// all.
			c = static_cast<int16_t>((r & 3) == 0 ? 2047 : ((r & 3) == 1 ? -2048 : ((r & 3) == 2 ? -32768 : 32767)));
		}
		std::array<int16_t, 64> first = block;
		builds[0](first.data());
		// Build 0 is the yardstick. On a machine that runs only level 0 this loop has nothing to
		// compare.
		for (size_t b = 1; b < builds.size(); b++)
		{
			std::array<int16_t, 64> other = block;
			builds[b](other.data());
			ASSERT_EQ(first, other) << "block " << n;
		}
	}
}

TEST(IpuIdct, VectorTransformAndStoreMatchThePlainForms)
{
	// Sparse blocks like a stream's, dense ones, and values far outside the
	// sample range, so that both the wrap-around and the clamp are exercised.
	struct Build
	{
		Idct fast, plain;
		void (*put)(int16_t*, uint8_t*, int);
		void (*putPlain)(int16_t*, uint8_t*, int);
	};
	const Build kPairs[] = {
		{&isa_sse4::IpuIdct, &isa_sse4::IpuIdctPlain, &isa_sse4::IpuIdctPut8, &isa_sse4::IpuIdctPut8Plain},
		{&isa_avx::IpuIdct, &isa_avx::IpuIdctPlain, &isa_avx::IpuIdctPut8, &isa_avx::IpuIdctPut8Plain},
		{&isa_avx2::IpuIdct, &isa_avx2::IpuIdctPlain, &isa_avx2::IpuIdctPut8, &isa_avx2::IpuIdctPut8Plain},
	};
	std::mt19937 rng(48);
	for (int level = 0; level <= DetectVectorIsaLevel(); level++)
	{
		const Build& b = kPairs[level];
		for (int n = 0; n < 6000; n++)
		{
			alignas(16) std::array<int16_t, 64> block{};
			// Kind 0 writes one to eight coefficients at random places, where a repeated place
			// just overwrites. Kind 1 fills the block with -2048 to 2047, kind 2 with any 16-bit
			// value and kind 3 with -256 to 255.
			const int kind = n % 4;
			const int count = kind == 0 ? 1 + static_cast<int>(rng() % 8) : 64;
			for (int i = 0; i < count; i++)
			{
				const uint32_t r = rng();
				int16_t& c = block[kind == 0 ? r % 64 : i];
				if (kind == 1)
					c = static_cast<int16_t>(static_cast<int>(r % 4096) - 2048);
				else if (kind == 2)
					c = static_cast<int16_t>(r);
				else
					c = static_cast<int16_t>(static_cast<int>(r % 512) - 256);
			}
			alignas(16) std::array<int16_t, 64> fast = block;
			alignas(16) std::array<int16_t, 64> plain = block;
			b.fast(fast.data());
			b.plain(plain.data());
			ASSERT_EQ(fast, plain) << "level " << level << " block " << n;

			// The strides are 8, 16 and 32. As n also picks the kind modulo 4, every kind meets
			// every stride within 12 blocks.
			const int stride = 8 << (n % 3);
			// The filler shows up bytes written between the rows, which a comparison of the
			// samples alone would not notice.
			std::vector<uint8_t> out(8 * stride, 0xA5), outPlain(8 * stride, 0xA5);
			// The transforms worked in place, so both copies must be loaded again before the store
			// forms run.
			fast = block;
			plain = block;
			b.put(fast.data(), out.data(), stride);
			b.putPlain(plain.data(), outPlain.data(), stride);
			ASSERT_EQ(out, outPlain) << "level " << level << " block " << n;
			// The store form must also leave the coefficient block all zero, in both versions.
			ASSERT_EQ(fast, (std::array<int16_t, 64>{})) << "level " << level << " block " << n;
			ASSERT_EQ(plain, (std::array<int16_t, 64>{}));
		}
	}
}
