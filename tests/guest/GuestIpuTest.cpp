// Intra pictures made by the ffmpeg tool, decoded by a translated guest
// program that drives the IPU through guest stores to its registers, input
// FIFO port and DMA channels on the runtime's IPU bridge: every register
// value the program reads and every output byte equal those of the IPU
// suite's direct drive of the same picture.

#include "guest/GuestRun.h"
#include "ipu/IpuMpeg.h"
#include "src/movie/QvIpuBridge.h"
#include "support/ToolSkip.h"

#include <gtest/gtest.h>

using namespace guestrun;

namespace
{
	constexpr uint32_t kModeIdec = 1;
	constexpr uint32_t kModeFifo = 2;

	struct Job
	{
		uint32_t mode;
		uint32_t ctrl;
		uint32_t esBytes;
		uint32_t firstSlice;
		uint32_t mbw;
		uint32_t framePredFrameDct;
		uint32_t pad[2];
		uint8_t matrix[64];
	};

	// The state no IPU reset touches starts as the direct drive starts it.
	void clearUnresetState()
	{
		for (IpuBuildFields* f : {&isa_sse4::IpuWorkerFields(), &isa_avx::IpuWorkerFields(), &isa_avx2::IpuWorkerFields()})
			*f = IpuBuildFields{nullptr, 0, 1, 1};
		g_ipu.dec.th0 = g_ipu.dec.th1 = 0;
		g_ipu.dec.reported_cbp = 0;
	}

	// The bridge's hooks and runtime go when the run ends, pass or fail.
	struct BridgeGuard
	{
		~BridgeGuard()
		{
			setIoRegisterHooks(IoRegisterHooks{});
			qvIpuSetRuntime(nullptr);
		}
	};

	struct GuestDecode
	{
		RunResult run;
		std::vector<uint8_t> out;
	};

	GuestDecode decodeInGuest(const ipu_test::Driver& reference, uint32_t mode)
	{
		const GuestProgram& p = program("ipudec");
		const kw2gen::ElfImage elf = kw2gen::ElfImage::load(p.eeElf);
		const auto jobAt = symbolAddress(elf, "g_job");
		const auto esAt = symbolAddress(elf, "g_es");
		const auto outAt = symbolAddress(elf, "g_out");
		GuestDecode got;
		EXPECT_TRUE(jobAt && esAt && outAt);
		if (!jobAt || !esAt || !outAt)
			return got;

		// The same stream bytes and picture parameters the direct drive used.
		const ipu_test::Picture& pic = reference.pic;
		Job job{};
		job.mode = mode;
		job.ctrl = (static_cast<uint32_t>(pic.intra_dc_precision) << 16) | (static_cast<uint32_t>(pic.alternate_scan) << 20) |
			(static_cast<uint32_t>(pic.intra_vlc_format) << 21) | (static_cast<uint32_t>(pic.q_scale_type) << 22) |
			(static_cast<uint32_t>(pic.mpeg1) << 23) | (1u << 24);
		job.esBytes = static_cast<uint32_t>(reference.es.size());
		job.firstSlice = static_cast<uint32_t>(pic.first_slice);
		job.mbw = static_cast<uint32_t>(pic.mbw);
		job.framePredFrameDct = static_cast<uint32_t>(pic.frame_pred_frame_dct);
		const auto& scan = pic.alternate_scan ? ipu_test::kAlternateRaster : ipu_test::kZigzagRaster;
		for (int i = 0; i < 64; i++)
			job.matrix[i] = pic.intra_matrix[scan[i]];
		EXPECT_LE(reference.es.size(), 0x4000u);

		BridgeGuard guard;
		got.run = runOnRuntime(
			p,
			[&](KW2Runtime& rt) {
				uint8_t* ram = rt.memory.rdram();
				std::memcpy(ram + *jobAt, &job, sizeof(job));
				std::memcpy(ram + *esAt, reference.es.data(), reference.es.size());
				testing::internal::CaptureStdout();
				EXPECT_TRUE(qvIpuBridgeInit());
				testing::internal::GetCapturedStdout();
				clearUnresetState();
				qvIpuSetRuntime(&rt);
			},
			[&](KW2Runtime& rt) {
				const uint8_t* ram = rt.memory.rdram();
				got.out.assign(ram + *outAt, ram + *outAt + 0x2000);
			});
		return got;
	}

	struct Case
	{
		const char* name;
		ipu_test::Decode decode;
		uint32_t mode;
		size_t perMb;
	};
	constexpr Case kCases[] = {
		{"BDEC, stream by IPU1", ipu_test::Decode::Bdec, 0, 768},
		{"IDEC RGB32, stream by IPU1", ipu_test::Decode::IdecRgb32, kModeIdec, 1024},
		{"BDEC, stream through the FIFO port", ipu_test::Decode::Bdec, kModeFifo, 768},
		{"IDEC RGB32, stream through the FIFO port", ipu_test::Decode::IdecRgb32, kModeIdec | kModeFifo, 1024},
	};
} // namespace

TEST(GuestIpu, AProgramDecodesThroughGuestMemoryAsTheDirectDriveDoes)
{
	if (!ipu_test::HaveFfmpeg())
		TESTSUPPORT_SKIP_WITHOUT_TOOL("ffmpeg is not installed");
	const struct
	{
		const char* name;
		const char* args;
	} streams[] = {
		{"guest_plain", "-c:v mpeg2video -g 1"},
		{"guest_vlc_scan_ildct", "-c:v mpeg2video -g 1 -intra_vlc 1 -alternate_scan 1 -flags +ildct"},
		{"guest_mpeg1", "-c:v mpeg1video -g 1"},
	};
	for (const auto& s : streams)
	{
		const auto stream = ipu_test::MakeStream(s.name, "testsrc2=size=48x32", s.args);
		ASSERT_TRUE(stream) << s.name;
		for (const Case& c : kCases)
		{
			ipu_test::DriveOptions o;
			o.decode = c.decode;
			ipu_test::Driver reference(stream->es, o);
			reference.Run();
			ASSERT_FALSE(reference.failed) << s.name << " " << c.name;
			const size_t bytes = c.perMb * static_cast<size_t>(reference.pic.mbw * reference.pic.mbh);
			const auto want = reference.host.memory.begin() + ipu_test::Driver::kOutBase;

			const GuestDecode got = decodeInGuest(reference, c.mode);
			EXPECT_TRUE(got.run.finished) << s.name << " " << c.name;
			EXPECT_EQ(got.run.results, reference.trace.reads) << s.name << " " << c.name;
			ASSERT_GE(got.out.size(), bytes);
			EXPECT_TRUE(std::equal(want, want + static_cast<long>(bytes), got.out.begin())) << s.name << " " << c.name;
		}
	}
}
