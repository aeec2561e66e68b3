// The GS thread's GIF input from a guest: the input is a list of operations
// (GIF packets of raw bytes, register-shaped A+D packets, writes of the
// display registers, vsyncs and read-backs of the output), run on one GS
// thread opened at start on the renderer FUZZ_GIF_RENDERER names: 1 (or
// unset) the hardware renderer on Vulkan (lavapipe), 2 the software renderer,
// 3 the hardware renderer on the Direct3D 11 device, 4 on the Direct3D 12 one.

#include "fuzz/FuzzTarget.h"

#include "src/gs/QvGsBridge.h"
#include "src/gs/Qvgs.h"

#include "GS/Renderers/Common/EmuHost.h"
#include "GS/Renderers/Common/GS.h"
#include "GS/Renderers/Common/GSRenderer.h"
#include "GS/Renderers/DX11/GSDevice11.h"
#include "GS/Renderers/DX12/GSDevice12.h"

#include "common/EnvironmentSwitches.h"
#include "common/WindowInfo.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

namespace
{
	// The registers a guest's A+D packets write; the operation's byte picks one.
	constexpr uint8_t kRegisters[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0C, 0x0D, 0x14, 0x15,
		0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x22, 0x34, 0x35, 0x36, 0x37, 0x3B, 0x3C, 0x3D, 0x3F, 0x40, 0x41, 0x42, 0x43,
		0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x52, 0x53, 0x54, 0x60, 0x61, 0x62};
	// The display registers a vsync reads, as offsets into the register block.
	constexpr uint16_t kPrivRegisters[] = {0x00, 0x20, 0x60, 0x70, 0x80, 0x90, 0xA0, 0xE0};

	// An operation's low three bits; the path of a packet is in the next bits.
	enum Op : uint8_t
	{
		RawPacket = 0,      // 0 to 2: two bytes of length in quadwords, then the bytes
		RegisterPacket = 3, // 3, 4: the count, then (register index, 8 bytes of data) each
		Vsync = 5,
		Readback = 6,     // then one byte: the size asked for
		PrivRegister = 7, // then the register index and 8 bytes
	};

	GSPrivRegSet s_regs = {};
	std::filesystem::path s_cache;
	int s_window = 0;

	struct Reader
	{
		const uint8_t* data;
		size_t size, at = 0;
		bool more() const { return at < size; }
		uint8_t byte() { return at < size ? data[at++] : 0; }
		uint64_t word()
		{
			uint64_t v = 0;
			const size_t n = std::min<size_t>(8, size - std::min(at, size));
			std::memcpy(&v, data + at, n);
			at += n;
			return v;
		}
	};

	void open()
	{
		static const bool opened = [] {
			const long renderer = envsw::integer("FUZZ_GIF_RENDERER", 1);
			static bool s_direct3d12 = renderer == 4;
			const bool direct3d = renderer == 3 || renderer == 4;
			envsw::set("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json");
			envsw::set("VK_DRIVER_FILES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json");
			qvgsInstallHardwareDevice();
			QvgsConfig config;
			config.renderer = renderer == 2 ? 3 : 2;
			if (direct3d)
			{
				config.renderer = renderer == 3 ? 0 : 1;
				GSSetDeviceFactory([](GSRenderAPI) -> std::unique_ptr<GSDevice> {
					if (!s_direct3d12)
						return std::make_unique<GSDevice11>();
					return std::make_unique<GSDevice12>();
				});
				WindowInfo wi;
				wi.type = WindowInfo::Type::Win32;
				wi.window_handle = &s_window;
				wi.surface_width = 640;
				wi.surface_height = 448;
				EmuHost::SetRenderWindowInfo(wi);
			}
			else
				EmuHost::SetRenderWindow(nullptr);
			// Its own folder: the device writes its caches when the thread closes, after the driver's folder is gone.
			static const std::filesystem::path cache =
				std::filesystem::temp_directory_path() / ("brontal_fuzz_gif_cache_" + std::to_string(::getpid()));
			std::filesystem::create_directories(cache);
			config.resourcesDir = BRONTAL_SOURCE_DIR;
			config.cacheDir = cache.string();
			config.gsQueueDepth = 2;
			s_regs.PMODE.U64 = 1;
			s_regs.DISP[0].DISPFB.U64 = 0x1400;
			s_regs.DISP[0].DISPLAY.U64 = 0x001BF27F00000000ull;
			std::string error;
			if (!qvgsOpen(direct3d ? &s_window : nullptr, config, &s_regs, &error))
			{
				std::fprintf(stderr, "the GS thread did not open: %s\n", error.c_str());
				std::exit(1);
			}
			s_cache = cache;
			return true;
		}();
		(void)opened;
	}

	// Writers of the seeds' operations.
	struct Ops
	{
		std::vector<uint8_t> b;
		void word(uint64_t v)
		{
			for (int i = 0; i < 8; i++)
				b.push_back(static_cast<uint8_t>(v >> (8 * i)));
		}
		void ad(std::initializer_list<std::pair<uint8_t, uint64_t>> writes)
		{
			b.push_back(RegisterPacket);
			b.push_back(static_cast<uint8_t>(writes.size() - 1));
			for (const auto& [reg, value] : writes)
			{
				b.push_back(static_cast<uint8_t>(std::find(std::begin(kRegisters), std::end(kRegisters), reg) - std::begin(kRegisters)));
				word(value);
			}
		}
		void raw(const std::vector<uint64_t>& qwords)
		{
			const size_t n = qwords.size() / 2;
			b.push_back(RawPacket);
			b.push_back(static_cast<uint8_t>(n));
			b.push_back(static_cast<uint8_t>(n >> 8));
			for (uint64_t q : qwords)
				word(q);
		}
		void vsync() { b.push_back(Vsync); }
		void readback(uint8_t size) { b.push_back(Readback), b.push_back(size); }
	};

	uint64_t xyz(int x, int y, uint32_t z = 0) { return uint64_t(x * 16) | uint64_t(y * 16) << 16 | uint64_t(z) << 32; }
	uint64_t frame(uint32_t fbp, uint32_t fbw, uint32_t psm) { return fbp | uint64_t(fbw) << 16 | uint64_t(psm) << 24; }
	uint64_t scissor(int x1, int y1) { return uint64_t(x1) << 16 | uint64_t(y1) << 48; }
	uint64_t tex0(uint32_t tbp, uint32_t tbw, uint32_t psm, uint32_t tw, uint32_t th)
	{
		return tbp | uint64_t(tbw) << 14 | uint64_t(psm) << 20 | uint64_t(tw) << 26 | uint64_t(th) << 30 | uint64_t(1) << 34;
	}
	constexpr uint64_t kSprite = 6, kTexturedSprite = 6 | 1 << 4, kTriangle = 3 | 1 << 3;
	constexpr uint64_t kTestAlways = uint64_t(1) << 16 | uint64_t(1) << 17; // ZTE on, ZTST always

	// A sprite of (x0, y0)..(x1, y1) into a frame.
	void sprite(Ops& o, uint64_t fr, int x0, int y0, int x1, int y1, uint64_t zbuf = uint64_t(1) << 32)
	{
		o.ad({{0x4C, fr}, {0x4E, zbuf}, {0x40, scissor(x1 - 1, y1 - 1)}, {0x47, kTestAlways}, {0x18, 0}, {0x00, kSprite},
			{0x01, 0x80336699}, {0x05, xyz(x0, y0)}, {0x05, xyz(x1, y1)}});
	}
} // namespace

// The GS thread ends while everything it uses is still there.
void fuzz::finish()
{
	qvgsClose();
	std::error_code ec;
	std::filesystem::remove_all(s_cache, ec);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	open();
	// Each input starts from a reset GS with zeroed local memory and the
	// display the seeds show, so that any input runs alike on its own.
	qvgsRunOnGsThread([] {
		GSresetGraphics(true);
		std::memset(g_gs_renderer->mem.memory, 0, GSLocalMemory::Size);
	});
	s_regs = {};
	s_regs.PMODE.U64 = 1;
	s_regs.DISP[0].DISPFB.U64 = 0x1400;
	s_regs.DISP[0].DISPLAY.U64 = 0x001BF27F00000000ull;
	Reader in{data, size};
	std::vector<uint64_t> q;
	while (in.more())
	{
		const uint8_t op = in.byte();
		switch (op & 7)
		{
			case RawPacket:
			case RawPacket + 1:
			case RawPacket + 2:
			{
				const size_t lo = in.byte(), hi = in.byte();
				const size_t n = std::max<size_t>(1, (lo | hi << 8) & 4095);
				q.assign(n * 2, 0);
				for (uint64_t& w : q)
					w = in.word();
				qvgsSubmitGif(1 + (op >> 3) % 3, q.data(), static_cast<int32_t>(n));
				break;
			}
			case RegisterPacket:
			case RegisterPacket + 1:
			{
				const uint32_t nloop = 1 + in.byte() % 32;
				q.assign(2 + size_t(nloop) * 2, 0);
				q[0] = nloop | uint64_t(1) << 15 | uint64_t(1) << 60;
				q[1] = 0xE;
				for (uint32_t i = 0; i < nloop; i++)
				{
					const uint8_t reg = kRegisters[in.byte() % std::size(kRegisters)];
					q[2 + 2 * i] = in.word();
					q[3 + 2 * i] = reg;
				}
				qvgsSubmitGif(1 + (op >> 3) % 3, q.data(), static_cast<int32_t>(q.size() / 2));
				break;
			}
			case Vsync: qvgsVsync((op >> 3) & 1, true, false); break;
			case Readback:
			{
				const uint8_t s = in.byte();
				std::vector<uint8_t> pixels;
				uint32_t w = 0, h = 0;
				qvgsReadback(&pixels, &w, &h, s & 0x0F ? (s & 0x0F) * 64 : 0, s >> 4 ? (s >> 4) * 64 : 0);
				break;
			}
			default: // PrivRegister
			{
				const uint16_t at = kPrivRegisters[in.byte() % std::size(kPrivRegisters)];
				const uint64_t v = in.word();
				std::memcpy(reinterpret_cast<uint8_t*>(&s_regs) + at, &v, 8);
				break;
			}
		}
	}
	// Everything queued is done before the next input starts.
	qvgsVsync(0, true, false);
	qvgsRunOnGsThread([] {});
	return 0;
}

std::vector<std::vector<uint8_t>> fuzz::seeds()
{
	open();
	std::vector<std::vector<uint8_t>> out;
	const uint64_t fb = frame(0, 10, 0);
	{
		// A sprite and a triangle shown and read back.
		Ops o;
		sprite(o, fb, 0, 0, 640, 448);
		o.ad({{0x00, kTriangle}, {0x01, 0xFF00FF00}, {0x05, xyz(10, 10, 5)}, {0x01, 0xFFFF0000}, {0x05, xyz(300, 40, 5)},
			{0x01, 0xFF0000FF}, {0x05, xyz(100, 400, 5)}});
		o.vsync();
		o.readback(0);
		o.readback(0x7A);
		out.push_back(o.b);
	}
	{
		// An upload of a 64x64 picture, drawn from as a texture and moved.
		Ops o;
		o.ad({{0x50, uint64_t(0x2000) << 32 | uint64_t(1) << 48}, {0x51, 0}, {0x52, 64 | uint64_t(64) << 32}, {0x53, 0}});
		std::vector<uint64_t> image{1024 | uint64_t(2) << 58 | uint64_t(1) << 15, 0};
		for (int i = 0; i < 2048; i++)
			image.push_back(0x0102030405060708ull * static_cast<uint64_t>(i + 1));
		o.raw(image);
		o.ad({{0x3F, 0}, {0x06, tex0(0x2000, 1, 0, 6, 6)}, {0x4C, fb}, {0x40, scissor(639, 447)}, {0x47, kTestAlways},
			{0x00, kTexturedSprite | 1 << 8}, {0x03, 0}, {0x05, xyz(0, 0)}, {0x03, 64 * 16 | uint64_t(64 * 16) << 16},
			{0x05, xyz(256, 256)}});
		o.ad({{0x50, 0x0A0000 | uint64_t(0x3000) << 32 | uint64_t(10) << 48}, {0x51, 0}, {0x52, 128 | uint64_t(128) << 32}, {0x53, 2}});
		o.vsync();
		out.push_back(o.b);
	}
	{
		// Targets wider and taller than the display, read as textures.
		Ops o;
		sprite(o, frame(0x40, 31, 0), 0, 0, 1954, 1472);
		o.ad({{0x06, tex0(0x800, 31, 0, 10, 10)}, {0x4C, fb}, {0x00, kTexturedSprite | 1 << 8}, {0x03, 0},
			{0x05, xyz(0, 0)}, {0x03, 1954 * 16 | uint64_t(1472 * 16) << 16}, {0x05, xyz(640, 448)}});
		sprite(o, frame(0, 32, 1), 0, 0, 2048, 1280, uint64_t(0x100) | uint64_t(1) << 24);
		o.vsync();
		o.readback(0);
		out.push_back(o.b);
	}
	{
		// A read of local memory back to the host after a draw.
		Ops o;
		sprite(o, fb, 0, 0, 128, 128);
		o.ad({{0x50, 0x0A0000}, {0x51, 0}, {0x52, 64 | uint64_t(64) << 32}, {0x53, 1}});
		o.vsync();
		out.push_back(o.b);
	}
	return out;
}
