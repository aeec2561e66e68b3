#include "Spu2Fixture.h"

#include "spu2/VagDecoder.h"
#include "support/TestSupport.h"
#include "support/ToolSkip.h"

#include <cmath>
#include <numeric>

using namespace spu2_test;

namespace
{
	struct VagFile
	{
		std::vector<uint8_t> bytes;

		explicit VagFile(uint32_t dataSize, uint32_t rate, bool reversedMagic = false)
		{
			bytes.assign(48, 0);
			const char* magic = reversedMagic ? "pGAV" : "VAGp";
			std::copy(magic, magic + 4, bytes.begin());
			put32(12, dataSize);
			put32(16, rate);
		}
		void put32(size_t at, uint32_t v)
		{
			for (int i = 0; i < 4; ++i)
				bytes[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
		}
		void addBlock(uint8_t header, uint8_t flags, std::initializer_list<uint8_t> data)
		{
			bytes.push_back(header);
			bytes.push_back(flags);
			std::vector<uint8_t> d(data);
			d.resize(14, 0);
			bytes.insert(bytes.end(), d.begin(), d.end());
		}
	};

	std::vector<int16_t> decode(const VagFile& f, bool* ok = nullptr, uint32_t* rate = nullptr)
	{
		std::vector<int16_t> out{1, 2, 3};
		uint32_t r = 0;
		const bool accepted = decodeVagAdpcm(f.bytes.data(), static_cast<uint32_t>(f.bytes.size()), out, r);
		if (ok)
			*ok = accepted;
		if (rate)
			*rate = r;
		return out;
	}

	// A small encoder: per block a fixed filter and shift; each nibble chosen
	// against the prediction the decoder will make.
	struct Encoded
	{
		std::vector<uint8_t> blocks;
	};
	constexpr int32_t kF[5][2] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}};

	// One block at a fixed filter and shift, from decoder state (s1, s2);
	// returns the squared error and leaves the state after the block.
	double encodeBlock(const int16_t* pcm, int filter, int shift, int32_t& s1, int32_t& s2, uint8_t block[16])
	{
		std::memset(block, 0, 16);
		block[0] = static_cast<uint8_t>((filter << 4) | shift);
		double error = 0;
		for (int j = 0; j < 28; ++j)
		{
			const int32_t x = pcm[j];
			const int32_t pred = (kF[filter][0] * s1 + kF[filter][1] * s2 + 32) / 64;
			int32_t n = static_cast<int32_t>(std::lround((x - pred) / std::ldexp(1.0, 12 - shift)));
			n = std::clamp(n, -8, 7);
			const int32_t y = std::clamp(static_cast<int32_t>(static_cast<uint32_t>(n) << (12 - shift)) + pred, -32768, 32767);
			block[2 + j / 2] |= static_cast<uint8_t>((n & 0xF) << ((j & 1) * 4));
			error += double(y - x) * (y - x);
			s2 = s1;
			s1 = y;
		}
		return error;
	}

	// Each block takes the shift that tracks best, as an encoder would.
	Encoded encode(const std::vector<int16_t>& pcm, int filter, int* minShift, int* maxShift)
	{
		Encoded e;
		int32_t s1 = 0, s2 = 0;
		*minShift = 12;
		*maxShift = 0;
		for (size_t b = 0; b + 28 <= pcm.size(); b += 28)
		{
			double best = 1e300;
			int bestShift = 0;
			for (int shift = 0; shift <= 12; ++shift)
			{
				int32_t t1 = s1, t2 = s2;
				uint8_t block[16];
				const double err = encodeBlock(&pcm[b], filter, shift, t1, t2, block);
				if (err < best)
					best = err, bestShift = shift;
			}
			uint8_t block[16];
			encodeBlock(&pcm[b], filter, bestShift, s1, s2, block);
			e.blocks.insert(e.blocks.end(), block, block + 16);
			*minShift = std::min(*minShift, bestShift);
			*maxShift = std::max(*maxShift, bestShift);
		}
		return e;
	}

	// A tone fading from near full scale to a few steps of the finest shift.
	std::vector<int16_t> fadingTone(size_t n, double period)
	{
		std::vector<int16_t> v(n);
		for (size_t i = 0; i < n; ++i)
			v[i] = static_cast<int16_t>(28000 * std::exp(-9.0 * i / n) * std::sin(2 * M_PI * i / period));
		return v;
	}

	// How far two decoders of the same blocks may drift apart when their
	// predictions round differently, by less than 1.5 a sample (our +32 before
	// the division, and where truncation falls): the filter carries each
	// difference on, so the bound is 1.5 times the sum of the magnitudes of
	// its impulse response. Clamping only brings the two closer.
	int differenceBound(int filter)
	{
		double h1 = 0, h2 = 0, sum = 0, x = 1;
		for (int n = 0; n < 100000; ++n, x = 0)
		{
			const double h = x + (kF[filter][0] * h1 + kF[filter][1] * h2) / 64.0;
			sum += std::fabs(h);
			h2 = h1;
			h1 = h;
		}
		return filter == 0 ? 0 : static_cast<int>(1.5 * sum);
	}

	double correlation(const std::vector<int16_t>& a, const std::vector<int16_t>& b, size_t n)
	{
		double sa = 0, sb = 0, sab = 0, saa = 0, sbb = 0;
		for (size_t i = 0; i < n; ++i)
		{
			sa += a[i];
			sb += b[i];
			sab += double(a[i]) * b[i];
			saa += double(a[i]) * a[i];
			sbb += double(b[i]) * b[i];
		}
		const double cov = sab - sa * sb / n, va = saa - sa * sa / n, vb = sbb - sb * sb / n;
		return cov / std::sqrt(va * vb);
	}
} // namespace

TEST(VagDecoder, HeaderEdgeCases)
{
	VagFile f(0, 22050);
	bool ok = false;
	uint32_t rate = 0;
	std::vector<uint8_t> short47(f.bytes.begin(), f.bytes.begin() + 47);
	std::vector<int16_t> untouched{9};
	uint32_t r = 5;
	EXPECT_FALSE(decodeVagAdpcm(short47.data(), 47, untouched, r));
	EXPECT_FALSE(decodeVagAdpcm(nullptr, 100, untouched, r));
	EXPECT_EQ(untouched.size(), 1u);
	EXPECT_EQ(r, 5u);

	EXPECT_TRUE(decode(f, &ok, &rate).empty());
	EXPECT_TRUE(ok);
	EXPECT_EQ(rate, 22050u);

	VagFile reversed(16, 0, true);
	reversed.addBlock(0x00, 0, {0x11});
	EXPECT_EQ(decode(reversed, &ok, &rate).size(), 28u);
	EXPECT_TRUE(ok);
	EXPECT_EQ(rate, 44100u);

	VagFile bad(16, 0);
	bad.bytes[0] = 'X';
	decode(bad, &ok);
	EXPECT_FALSE(ok);
}

TEST(VagDecoder, DeclaredAndPresentBlocks)
{
	VagFile f(17, 8000); // two blocks declared
	f.addBlock(0x00, 0, {0x77});
	EXPECT_EQ(decode(f).size(), 28u);
	f.addBlock(0x00, 0, {0x77});
	EXPECT_EQ(decode(f).size(), 56u);
	f.addBlock(0x00, 0, {0x77});
	EXPECT_EQ(decode(f).size(), 56u) << "a third block is not declared";

	// A size field far beyond the file reserves only for what is there.
	VagFile huge(0xFFFFFFF0, 8000);
	huge.addBlock(0x00, 0, {0x12});
	std::vector<int16_t> out;
	uint32_t rate = 0;
	ASSERT_TRUE(decodeVagAdpcm(huge.bytes.data(), static_cast<uint32_t>(huge.bytes.size()), out, rate));
	EXPECT_EQ(out.size(), 28u);
	EXPECT_LE(out.capacity(), 1024u);
}

TEST(VagDecoder, NibblesShiftsAndPrediction)
{
	struct Case
	{
		uint8_t header;
		uint8_t byte;
		int16_t first, second;
	};
	const Case cases[] = {
		{0x5C, 0x71, 1, 7},                // filter 5 predicts nothing; shift 12
		{0x0D, 0x01, 8, 0},                // shift 13 is taken as 9
		{0x00, 0x08, -32768, 0},           // nibble 8 is -8, shifted to -32768
		{0x0C, 0x0F, -1, 0},               // then filter 1 on s1 = -1 rounds toward zero
	};
	for (const Case& c : cases)
	{
		VagFile f(16, 8000);
		f.addBlock(c.header, 0, {c.byte});
		const std::vector<int16_t> s = decode(f);
		ASSERT_EQ(s.size(), 28u);
		EXPECT_EQ(s[0], c.first) << std::hex << int(c.header);
		EXPECT_EQ(s[1], c.second) << std::hex << int(c.header);
	}
	VagFile f(32, 8000);
	f.addBlock(0x0C, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0}); // ends with s1 = -1
	f.addBlock(0x1C, 0, {});     // filter 1: (-60 + 32) / 64 = 0, not -1
	const std::vector<int16_t> s = decode(f);
	EXPECT_EQ(s[28], 0);
}

TEST(VagDecoder, AgreesWithFfmpegAndWithAVoice)
{
	if (!testsupport::haveTool("ffmpeg"))
		TESTSUPPORT_SKIP_WITHOUT_TOOL("ffmpeg is needed to decode VAG files");
	testsupport::TempDir dir;
	for (int filter = 0; filter <= 4; ++filter)
	{
		const std::vector<int16_t> pcm = fadingTone(28 * 200, 56.0);
		int minShift = 0, maxShift = 0;
		const Encoded e = encode(pcm, filter, &minShift, &maxShift);
		EXPECT_LE(minShift, 3) << filter;
		EXPECT_GE(maxShift, 10) << filter;
		VagFile f(static_cast<uint32_t>(e.blocks.size()), 11025);
		f.bytes.insert(f.bytes.end(), e.blocks.begin(), e.blocks.end());
		const auto path = dir / "t.vag";
		testsupport::writeFile(path, std::string(f.bytes.begin(), f.bytes.end()));
		const auto raw = dir / "t.raw";
		const auto r = testsupport::run("ffmpeg -v error -y -f vag -i " + testsupport::shellQuote(path.string()) +
		                                " -f s16le " + testsupport::shellQuote(raw.string()));
		ASSERT_EQ(r.exitCode, 0) << r.output;
		const std::vector<uint8_t> bytes = testsupport::readBytes(raw);
		std::vector<int16_t> theirs(bytes.size() / 2);
		std::memcpy(theirs.data(), bytes.data(), theirs.size() * 2);

		uint32_t rate = 0;
		std::vector<int16_t> ours;
		ASSERT_TRUE(decodeVagAdpcm(f.bytes.data(), static_cast<uint32_t>(f.bytes.size()), ours, rate));
		EXPECT_EQ(rate, 11025u);
		if (filter == 0 && testsupport::haveTool("ffprobe"))
		{
			const auto probe = testsupport::run("ffprobe -v error -f vag -show_entries stream=sample_rate -of default=nw=1 " +
			                                    testsupport::shellQuote(path.string()));
			EXPECT_NE(probe.output.find("sample_rate=11025"), std::string::npos) << probe.output;
		}
		ASSERT_EQ(ours.size(), theirs.size()) << filter;
		int worst = 0;
		for (size_t i = 0; i < ours.size(); ++i)
			worst = std::max(worst, std::abs(ours[i] - theirs[i]));
		EXPECT_LE(worst, differenceBound(filter)) << filter;
		EXPECT_GT(correlation(ours, pcm, pcm.size()), 0.99) << filter;
	}

	// The same blocks played dry by a voice at pitch 0x1000: one sample a frame.
	freshSpu2();
	const std::vector<int16_t> pcm = fadingTone(28 * 40, 56.0);
	int minShift = 0, maxShift = 0;
	Encoded e = encode(pcm, 2, &minShift, &maxShift);
	e.blocks[(40 - 1) * 16 + 1] = 0x01; // the last block ends the sample
	std::vector<uint16_t> halfwords(e.blocks.size() / 2);
	std::memcpy(halfwords.data(), e.blocks.data(), e.blocks.size());
	SPU2::WriteRegister(0x1A8, 0);
	SPU2::WriteRegister(0x1AA, 0x8000);
	qvspu2DmaWrite(0, halfwords.data(), static_cast<uint32_t>(halfwords.size()), 0, 0);
	uint64_t t = 768 * 64;
	qvspu2Advance(t);
	for (uint32_t a : {0x760u, 0x762u, 0x788u, 0x78Au, 0x000u, 0x002u})
		SPU2::WriteRegister(a, 0x3FFF);
	SPU2::WriteRegister(0x004, 0x1000);
	SPU2::WriteRegister(0x006, 0x00FF);
	SPU2::WriteRegister(0x008, 0x0000);
	SPU2::WriteRegister(0x1C2, 0x8000);
	SPU2::WriteRegister(0x598, 0xFFC); // core 0's output into core 1's dry mix
	SPU2::WriteRegister(0x1A0, 1);
	captured().frames.clear();
	for (int i = 0; i < 28 * 40 + 64; ++i)
	{
		t += 768;
		qvspu2Advance(t);
	}
	std::vector<int16_t> played;
	for (size_t i = 0; i < captured().frames.size(); i += 2)
		played.push_back(captured().frames[i]);
	VagFile f(static_cast<uint32_t>(e.blocks.size()), 48000);
	f.bytes.insert(f.bytes.end(), e.blocks.begin(), e.blocks.end());
	const std::vector<int16_t> decoded = decode(f);
	double best = 0;
	for (size_t lag = 0; lag < 16; ++lag)
	{
		std::vector<int16_t> shifted(played.begin() + lag, played.end());
		best = std::max(best, correlation(decoded, shifted, decoded.size() - 64));
	}
	EXPECT_GT(best, 0.99);
}
