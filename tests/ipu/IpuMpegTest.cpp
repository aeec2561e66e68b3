// Intra pictures made by the ffmpeg tool, decoded through the registers,
// FIFOs and DMA channels with BDEC and IDEC, against the tool's own decode.
#include "IpuMpeg.h"

#include "common/VectorIsa.h"
#include "support/ToolSkip.h"

#include <cmath>

using namespace ipu_test;

namespace
{
	// The name is also MakeStream's cache key, so a variant repeated in another test under the
	// same name must keep the same source and arguments.
	struct Variant
	{
		const char* name;
		const char* source;
		const char* args;
	};

	const Variant kVariants[] = {
		{"plain", "testsrc2=size=48x32", "-c:v mpeg2video -g 1"},
		{"intra_vlc", "testsrc2=size=48x32", "-c:v mpeg2video -g 1 -intra_vlc 1"},
		{"alternate_scan", "testsrc2=size=48x32", "-c:v mpeg2video -g 1 -alternate_scan 1"},
		{"non_linear_quant", "testsrc2=size=48x32", "-c:v mpeg2video -g 1 -non_linear_quant 1 -qmax 28"},
		{"dc9", "testsrc2=size=48x32", "-c:v mpeg2video -g 1 -dc 9"},
		{"dc10", "testsrc2=size=48x32", "-c:v mpeg2video -g 1 -dc 10"},
		{"ildct", "testsrc2=size=48x32", "-c:v mpeg2video -g 1 -flags +ildct"},
		// Field DCT with a quantiser per macroblock: dct_type comes before it.
		{"ildct_mb_quant", "testsrc2=size=48x32", "-c:v mpeg2video -g 1 -flags +ildct -b:v 300k -lumi_mask 0.5 -dark_mask 0.5 -scplx_mask 0.5"},
		{"ildct_rd_quant", "testsrc2=size=48x32", "-c:v mpeg2video -g 1 -flags +ildct -qscale:v 6 -mbd rd -trellis 2 -mpv_flags +qp_rd"},
		{"mpeg1", "testsrc2=size=48x32", "-c:v mpeg1video -g 1"},
	};

	std::optional<Stream> Get(const Variant& v)
	{
		return MakeStream(v.name, v.source, v.args);
	}

	// BDEC samples of every macroblock, as planes.
	struct Planes
	{
		std::vector<int> y, cb, cr;
	};

	// Gathers the macroblocks, stored one after another, into planes. Whole macroblocks are
	// written, so width and height must be multiples of 16 or the writes would leave the planes.
	Planes BdecPlanes(const Driver& d)
	{
		const Picture& p = d.pic;
		Planes out{std::vector<int>(p.width * p.height), std::vector<int>(p.width * p.height / 4), std::vector<int>(p.width * p.height / 4)};
		for (int my = 0; my < p.mbh; my++)
		{
			for (int mx = 0; mx < p.mbw; mx++)
			{
				int16_t s[384];
				std::memcpy(s, d.host.memory.data() + Driver::kOutBase + 768 * (my * p.mbw + mx), sizeof(s));
				for (int r = 0; r < 16; r++)
					for (int c = 0; c < 16; c++)
						out.y[(16 * my + r) * p.width + 16 * mx + c] = s[16 * r + c];
				for (int r = 0; r < 8; r++)
				{
					for (int c = 0; c < 8; c++)
					{
						// Chroma follows the 256 luma samples, 64 of Cb and then 64 of Cr, and
						// each of its planes is half as wide as the picture.
						out.cb[(8 * my + r) * (p.width / 2) + 8 * mx + c] = s[256 + 8 * r + c];
						out.cr[(8 * my + r) * (p.width / 2) + 8 * mx + c] = s[320 + 8 * r + c];
					}
				}
			}
		}
		return out;
	}

	// The peak catches a single wrong block that the mean would dilute, and the mean catches a
	// small error spread over the plane. Our samples are compared as they are, without clamping,
	// and ref must hold at least as many bytes as ours has entries.
	void ExpectNear(const std::vector<int>& ours, const uint8_t* ref, const char* plane, const char* variant, int peak, double mean)
	{
		int worst = 0;
		double sum = 0;
		for (size_t i = 0; i < ours.size(); i++)
		{
			const int d = std::abs(ours[i] - ref[i]);
			worst = std::max(worst, d);
			sum += d;
		}
		EXPECT_LE(worst, peak) << variant << " " << plane;
		EXPECT_LE(sum / ours.size(), mean) << variant << " " << plane;
	}

	// The returned driver owns its memory and trace, so they can still be compared after later
	// runs have reused the global IPU.
	Driver RunDriver(const Stream& s, DriveOptions o)
	{
		Driver d(s.es, o);
		d.Run();
		return d;
	}
} // namespace

TEST(IpuMpeg, HeadersParsedAsTheToolTracesThem)
{
	if (!HaveFfmpeg())
		TESTSUPPORT_SKIP_WITHOUT_TOOL("ffmpeg is not installed");
	for (const Variant& v : kVariants)
	{
		const auto s = Get(v);
		ASSERT_TRUE(s) << v.name;
		const Picture p = ParsePicture(s->es);
		EXPECT_EQ(p.width, 48);
		EXPECT_EQ(p.height, 32);
		EXPECT_EQ(p.mpeg1, std::string(v.name) == "mpeg1");
		if (p.mpeg1)
			continue; // the tool traces MPEG-2 headers only
		auto t = TraceValues(s->trace);
		// Looking up an absent name with [] adds an empty list, so this stops the test before [0]
		// is read from it. It also shows that the trace could be parsed at all.
		ASSERT_FALSE(t["picture_coding_type"].empty()) << v.name;
		EXPECT_EQ(p.picture_coding_type, t["picture_coding_type"][0]) << v.name;
		// The whole lists are compared, so a slice that was skipped or found twice fails as surely
		// as a wrong code.
		EXPECT_EQ(p.slice_quantiser_codes, t["quantiser_scale_code"]) << v.name;
		EXPECT_EQ(p.intra_dc_precision, t["intra_dc_precision"].at(0)) << v.name;
		EXPECT_EQ(p.q_scale_type, t["q_scale_type"].at(0)) << v.name;
		EXPECT_EQ(p.intra_vlc_format, t["intra_vlc_format"].at(0)) << v.name;
		EXPECT_EQ(p.alternate_scan, t["alternate_scan"].at(0)) << v.name;
		EXPECT_EQ(p.frame_pred_frame_dct, t["frame_pred_frame_dct"].at(0)) << v.name;
	}
}

TEST(IpuMpeg, BdecMatchesTheToolsDecodeOnEveryVariant)
{
	if (!HaveFfmpeg())
		TESTSUPPORT_SKIP_WITHOUT_TOOL("ffmpeg is not installed");
	for (const Variant& v : kVariants)
	{
		const auto s = Get(v);
		ASSERT_TRUE(s) << v.name;
		const Driver d = RunDriver(*s, {});
		ASSERT_FALSE(d.failed) << v.name;
		const Planes planes = BdecPlanes(d);
		const size_t ySize = 48 * 32;
		ASSERT_EQ(s->yuv.size(), ySize * 3 / 2);
		// The tool's file holds Y, Cb and Cr one after another: 1536 bytes, then 384 from offset
		// 1536 and 384 from 1920. The tolerance allows for two IDCTs that round differently.
		ExpectNear(planes.y, s->yuv.data(), "Y", v.name, 2, 0.25);
		ExpectNear(planes.cb, s->yuv.data() + ySize, "Cb", v.name, 2, 0.25);
		ExpectNear(planes.cr, s->yuv.data() + ySize * 5 / 4, "Cr", v.name, 2, 0.25);
	}
}

TEST(IpuMpeg, FlatPicturesDecodeExactly)
{
	if (!HaveFfmpeg())
		TESTSUPPORT_SKIP_WITHOUT_TOOL("ffmpeg is not installed");
	const Variant flats[] = {
		{"flat2", "color=c=0x3C8AD2:size=48x32", "-c:v mpeg2video -g 1"},
		{"flat2_dc10", "color=c=0xF01020:size=48x32", "-c:v mpeg2video -g 1 -dc 10"},
		{"flat1", "color=c=0x206040:size=48x32", "-c:v mpeg1video -g 1"},
	};
	for (const Variant& v : flats)
	{
		const auto s = Get(v);
		ASSERT_TRUE(s) << v.name;
		const Driver d = RunDriver(*s, {});
		ASSERT_FALSE(d.failed) << v.name;
		const Planes planes = BdecPlanes(d);
		const size_t ySize = 48 * 32;
		// A single colour leaves no detail for the two IDCTs to round differently, so any
		// difference at all is an error in the DC path.
		ExpectNear(planes.y, s->yuv.data(), "Y", v.name, 0, 0);
		ExpectNear(planes.cb, s->yuv.data() + ySize, "Cb", v.name, 0, 0);
		ExpectNear(planes.cr, s->yuv.data() + ySize * 5 / 4, "Cr", v.name, 0, 0);
	}
}

TEST(IpuMpeg, IdecEqualsTheColourFormulaOnBdecSamples)
{
	if (!HaveFfmpeg())
		TESTSUPPORT_SKIP_WITHOUT_TOOL("ffmpeg is not installed");
	for (const Variant& v : kVariants)
	{
		const auto s = Get(v);
		ASSERT_TRUE(s) << v.name;
		// The BDEC run supplies the samples for all three IDEC modes, so the tool's own rounding
		// plays no part in this test and the match can be exact.
		const Driver bdec = RunDriver(*s, {});
		ASSERT_FALSE(bdec.failed) << v.name;
		struct Mode
		{
			Decode decode;
			uint32_t flags;
		};
		// The third mode sets bit 26 of the IDEC word, which turns dithering on. PackRgb16 is told
		// the same through flags.
		for (const Mode m : {Mode{Decode::IdecRgb32, 0}, Mode{Decode::IdecRgb16, 0}, Mode{Decode::IdecRgb16, 1u << 26}})
		{
			DriveOptions o;
			o.decode = m.decode;
			o.idecFlags = m.flags;
			const Driver idec = RunDriver(*s, o);
			ASSERT_FALSE(idec.failed) << v.name;
			const int mbs = bdec.pic.mbw * bdec.pic.mbh;
			for (int mb = 0; mb < mbs; mb++)
			{
				uint8_t mb8[384];
				for (int i = 0; i < 384; i++)
				{
					int16_t sample;
					std::memcpy(&sample, bdec.host.memory.data() + Driver::kOutBase + 768 * mb + 2 * i, 2);
					// Keeps the low byte, which relies on BDEC's samples lying within 0 to 255.
					mb8[i] = static_cast<uint8_t>(sample);
				}
				uint8_t rgb[1024];
				YuvToRgb32(mb8, rgb);
				if (m.decode == Decode::IdecRgb32)
				{
					// IDEC's output also lies macroblock by macroblock, as Run places each slice
					// by its row and column: 1024 bytes each in 32-bit colour, 512 in 16-bit.
					EXPECT_EQ(0, std::memcmp(rgb, idec.host.memory.data() + Driver::kOutBase + 1024 * mb, 1024)) << v.name << " mb " << mb;
				}
				else
				{
					uint16_t rgb16[256];
					PackRgb16(rgb, rgb16, m.flags != 0);
					EXPECT_EQ(0, std::memcmp(rgb16, idec.host.memory.data() + Driver::kOutBase + 512 * mb, 512)) << v.name << " mb " << mb;
				}
			}
		}
	}
}

TEST(IpuMpeg, TrickleFeedingGivesTheSameBytesReadsAndInterrupts)
{
	if (!HaveFfmpeg())
		TESTSUPPORT_SKIP_WITHOUT_TOOL("ffmpeg is not installed");
	for (const Variant& v : kVariants)
	{
		const auto s = Get(v);
		ASSERT_TRUE(s) << v.name;
		for (const Decode decode : {Decode::Bdec, Decode::IdecRgb32, Decode::IdecRgb16})
		{
			DriveOptions o;
			o.decode = decode;
			const Driver bulk = RunDriver(*s, o);
			// Only the way the data moves changes between the two runs. The cycles in the trace
			// are left out of the comparison, because feeding by hand changes when commands can go
			// on.
			o.trickle = true;
			const Driver trickle = RunDriver(*s, o);
			ASSERT_FALSE(bulk.failed || trickle.failed) << v.name;
			EXPECT_EQ(bulk.trace.reads, trickle.trace.reads) << v.name;
			EXPECT_EQ(bulk.trace.interrupts, trickle.trace.interrupts) << v.name;
			const size_t bytes = trickle.trace.output.size();
			ASSERT_GT(bytes, 0u);
			// Trickled output is collected in order of arrival and the bulk output by address.
			// They agree because the slices come from top to bottom and each one fills its row.
			EXPECT_EQ(0, std::memcmp(trickle.trace.output.data(), bulk.host.memory.data() + Driver::kOutBase, bytes)) << v.name;
			const size_t perMb = decode == Decode::Bdec ? 768 : (decode == Decode::IdecRgb32 ? 1024 : 512);
			// Both pictures of a pair could stop early and still match, so the size is checked
			// against the 3 by 2 macroblocks of a 48x32 picture.
			EXPECT_EQ(bytes, perMb * 6) << v.name;
		}
	}
}

TEST(IpuMpeg, TheThreeBuildsGiveIdenticalTraces)
{
	if (!HaveFfmpeg())
		TESTSUPPORT_SKIP_WITHOUT_TOOL("ffmpeg is not installed");
	const int saved = DetectVectorIsaLevel();
	for (const Variant& v : kVariants)
	{
		const auto s = Get(v);
		ASSERT_TRUE(s) << v.name;
		for (const Decode decode : {Decode::Bdec, Decode::IdecRgb32, Decode::IdecRgb16})
		{
			for (const bool trickle : {false, true})
			{
				std::vector<Driver> runs;
				// Every build this machine can run decodes the same stream, with level 0 as the
				// yardstick. With only level 0 there is nothing to compare.
				for (int level = 0; level <= saved; level++)
				{
					DriveOptions o;
					o.decode = decode;
					o.trickle = trickle;
					o.level = level;
					// Dithering and the thresholds are switched on so that these paths are
					// compared between the builds too. BDEC does not use the IDEC flags.
					o.idecFlags = 1u << 26;
					o.th = 0x90400020; // thresholds 0x20 and 0x40
					runs.push_back(RunDriver(*s, o));
				}
				for (size_t i = 1; i < runs.size(); i++)
				{
					// Whole traces are compared here, cycles included, because the feeding is the
					// same and only the build differs.
					EXPECT_EQ(runs[0].trace, runs[i].trace) << v.name << " level " << i;
					EXPECT_EQ(runs[0].host.memory, runs[i].host.memory) << v.name << " level " << i;
					EXPECT_EQ(runs[0].host.events, runs[i].host.events) << v.name << " level " << i;
				}
			}
		}
	}
	// The runs above each chose a level of their own, so the global is put back to the detected
	// one for the tests that follow.
	VectorIsaLevel = saved;
}

TEST(IpuMpeg, HeldBitsCoefficientLoopEqualsThePlainSteps)
{
	if (!HaveFfmpeg())
		TESTSUPPORT_SKIP_WITHOUT_TOOL("ffmpeg is not installed");
	// Noisy pictures at the finest quantiser: long codes, escapes and blocks
	// that run to the last coefficient, every code straddling quadwords somewhere.
	const char* const kNoise = "testsrc2=size=64x48,noise=alls=80:allf=t";
	const Variant kDense[] = {
		{"dense", kNoise, "-c:v mpeg2video -g 1 -qscale:v 1"},
		{"dense_intra_vlc", kNoise, "-c:v mpeg2video -g 1 -qscale:v 1 -intra_vlc 1"},
		{"dense_alternate_scan", kNoise, "-c:v mpeg2video -g 1 -qscale:v 2 -alternate_scan 1 -dc 10"},
		{"dense_mpeg1", kNoise, "-c:v mpeg1video -g 1 -qscale:v 1"},
	};
	void (*const kPlain[])(bool) = {&isa_sse4::IpuSetPlainCoefficients, &isa_avx::IpuSetPlainCoefficients,
		&isa_avx2::IpuSetPlainCoefficients};
	// Sets the switch in all three builds, since these runs leave the level at its default and any
	// of them may be the one in use.
	const auto plain = [&](bool on) {
		for (auto set : kPlain)
			set(on);
	};
	for (const Variant& v : kDense)
	{
		const auto s = Get(v);
		ASSERT_TRUE(s) << v.name;
		for (const Decode decode : {Decode::Bdec, Decode::IdecRgb32})
		{
			for (const bool trickle : {false, true})
			{
				DriveOptions o;
				o.decode = decode;
				o.trickle = trickle;
				const Driver held = RunDriver(*s, o);
				plain(true);
				const Driver steps = RunDriver(*s, o);
				// Switched back right after the run and before the first assertion, which could
				// leave the test and make later ones take the plain steps.
				plain(false);
				ASSERT_FALSE(held.failed || steps.failed) << v.name;
				// Two empty traces would be equal, so this makes sure there was something to
				// compare.
				EXPECT_FALSE(held.trace.reads.empty()) << v.name;
				EXPECT_EQ(held.trace, steps.trace) << v.name << " trickle " << trickle;
				EXPECT_EQ(held.host.memory, steps.host.memory) << v.name << " trickle " << trickle;
				EXPECT_EQ(held.host.events, steps.host.events) << v.name << " trickle " << trickle;
			}
		}
		// The pictures themselves: the tool's decode within the IDCT's rounding.
		const Driver bdec = RunDriver(*s, {});
		const Planes p = BdecPlanes(bdec);
		const size_t luma = p.y.size();
		ExpectNear(p.y, s->yuv.data(), "y", v.name, 2, 0.5);
		ExpectNear(p.cb, s->yuv.data() + luma, "cb", v.name, 2, 0.5);
	}
}

TEST(IpuMpeg, MacroblockOutputInOneGoEqualsItsRounds)
{
	if (!HaveFfmpeg())
		TESTSUPPORT_SKIP_WITHOUT_TOOL("ffmpeg is not installed");
	// Run event by event, no event can stand for the output's rounds; run as
	// the port does, the rounds of most macroblocks are taken in one go. The
	// guest must see the same words, cycles, interrupts and DMA reports.
	const Variant kStreams[] = {
		{"plain", "testsrc2=size=48x32", "-c:v mpeg2video -g 1"},
		{"ildct", "testsrc2=size=48x32", "-c:v mpeg2video -g 1 -flags +ildct"},
		{"dense", "testsrc2=size=64x48,noise=alls=80:allf=t", "-c:v mpeg2video -g 1 -qscale:v 1"},
	};
	for (const Variant& v : kStreams)
	{
		const auto s = Get(v);
		ASSERT_TRUE(s) << v.name;
		for (const Decode decode : {Decode::Bdec, Decode::IdecRgb32, Decode::IdecRgb16})
		{
			DriveOptions o;
			o.decode = decode;
			const Driver bulk = RunDriver(*s, o);
			// The clock belongs to the global IPU and the next run overwrites it, so it is saved
			// here.
			const uint64_t bulkEnd = g_ipu.sched.now;
			o.stepwise = true;
			const Driver rounds = RunDriver(*s, o);
			const int d = static_cast<int>(decode);
			ASSERT_FALSE(bulk.failed || rounds.failed) << v.name << " " << d;
			// These two counts prove that the runs took different paths: the bulk run used the
			// shortcut at least once and the stepwise run not at all. Without them the comparisons
			// below could pass on two runs of the same code.
			EXPECT_GT(bulk.host.writesFromTheCommand, 0) << v.name << " " << d;
			EXPECT_EQ(rounds.host.writesFromTheCommand, 0) << v.name << " " << d;
			EXPECT_EQ(bulk.trace, rounds.trace) << v.name << " " << d;
			EXPECT_EQ(bulk.host.memory, rounds.host.memory) << v.name << " " << d;
			EXPECT_EQ(bulk.host.events, rounds.host.events) << v.name << " " << d;
			EXPECT_EQ(bulk.host.dma_done, rounds.host.dma_done) << v.name << " " << d;
			// Covers the time after the last interrupt, which the cycles in the trace do not
			// record.
			EXPECT_EQ(bulkEnd, g_ipu.sched.now) << v.name << " " << d;
		}
	}
}
