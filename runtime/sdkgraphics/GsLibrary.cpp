// The SDK GS library: environment records, the privileged register image,
// drawing registers through the GS front end, and image transfers as GIF
// packets sent on the GIF DMA channel.
//
// Double-buffer record (hvkGsSetDefDBuff, 560 bytes; hvkGsSetDefDBuffDc,
// 816 bytes, the last 256 reserved and zeroed):
//   0    display environment of buffer 0 (40 bytes)
//   40   display environment of buffer 1
//   80   GIF tag 0x100000000000800E, descriptors 0x0E0E0E0E0E0E0E0E
//   96   drawing pairs used while buffer 0 is shown (drawing into buffer 1)
//   224  clear pairs for them (6 pairs: TEST, PRIM, RGBAQ, XYZ2, XYZ2, TEST)
//   320  GIF tag, as at 80
//   336  drawing pairs used while buffer 1 is shown (drawing into buffer 0)
//   464  clear pairs for them
// The clear pairs are filled by the Dc form only; hvkGsSwapDBuffDc clears
// when they are present.
//
// Arguments five to eight come from t0 to t3; hvkGsSetDefDispEnv,
// hvkGsSetDefLoadImage/StoreImage and hvkGsSetDefDBuff take the word at
// sp + 16 + 4 * i for an argument whose register is zero (code built for
// the four-register convention). hvkGsSetDefDrawEnv takes t0 and t1 as they
// are, zeros included.
#include "common/ByteOrder.h"
#include "runtime/CoreServices.h"
#include "runtime/KW2Runtime.h"
#include "runtime/R5900Context.h"
#include "runtime/gs/GSHostHooks.h"
#include "runtime/kernel/EeScheduler.h"
#include "runtime/kernel/KernelSyscalls.h"
#include "runtime/sdk/GuestMemoryAccess.h"
#include "runtime/sdk/SdkHandlers.h"
#include "runtime/vif/Vif1Worker.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

namespace
{
	enum PrivIndex : uint32_t
	{
		kPmode = 0,
		kSmode2 = 2,
		kDispfb1 = 7,
		kDisplay1 = 8,
		kDispfb2 = 9,
		kDisplay2 = 10,
		kBgcolor = 14,
	};
	constexpr uint32_t kGifChcr = 0x1000A000, kGifMadr = 0x1000A010, kGifQwc = 0x1000A020;
	constexpr uint32_t kVif1Chcr = 0x10009000, kVif1Stat = 0x10003C00, kGifStat = 0x10003020;
	constexpr uint32_t kDbuffSize = 560, kDbuffDcSize = 816;
	constexpr uint32_t kDispSize = 40, kDrawSize = 128;
	constexpr uint32_t kDraw0 = 96, kClear0 = 224, kDraw1 = 336, kClear1 = 464;
	constexpr uint32_t kImageChunk = 0x7FFF; // NLOOP of one IMAGE tag
	constexpr uint32_t kSyncPathBudget = 0x1000000;

	std::mutex g_paramsMutex;
	std::array<uint8_t, 4> g_gsParams{};

	uint32_t arg(const R5900Context* ctx, uint32_t reg) { return ctx->gprWord(reg); }

	// Argument 5 + i, with the stack fallback for a zero register.
	uint32_t stackedArg(uint8_t* rdram, const R5900Context* ctx, uint32_t i)
	{
		const uint32_t v = ctx->gprWord(GPR_T0 + i);
		if (v != 0 || !rdram)
			return v;
		return kw2_stubs::readGuestWord(rdram, ctx->gprWord(GPR_SP) + 16 + 4 * i);
	}

	uint8_t* map(uint8_t* rdram, uint32_t address, uint32_t need)
	{
		uint32_t room = 0;
		uint8_t* p = rdram ? kw2_stubs::guestHostPtr(rdram, address, &room) : nullptr;
		return p && room >= need ? p : nullptr;
	}

	void putPriv(KW2Runtime& rt, uint32_t index, uint64_t value)
	{
		// The display readout thread reads these words.
		std::atomic_ref<uint64_t>(rt.memory.gsPrivRegisters()[index]).store(value, std::memory_order_release);
	}


	void storeParamsInScratchpad(KW2Runtime* runtime)
	{
		uint8_t* spr = runtime ? runtime->memory.scratchpad() : nullptr;
		std::lock_guard<std::mutex> lock(g_paramsMutex);
		if (spr)
			std::memcpy(spr + 0x100, g_gsParams.data(), 4);
	}

	// Sizes are taken as 64-bit numbers so that any guest value is defined.
	uint32_t zbufferBase(KW2Runtime* runtime, int64_t psm, int64_t width, int64_t height)
	{
		const int64_t rows = (psm & 2) ? (height + 63) / 64 : (height + 31) / 32;
		const int64_t pages = rows * ((width + 63) / 64);
		uint64_t params = 0;
		if (runtime && runtime->memory.scratchpad())
			params = ByteOrder::ReadLE64(runtime->memory.scratchpad() + 0x100);
		return static_cast<uint32_t>((params & 0xFFFF0000FFFFull) == 1 ? pages : 2 * pages);
	}

	void putDispEnv(KW2Runtime& rt, const uint8_t* record)
	{
		putPriv(rt, kPmode, ByteOrder::ReadLE64(record));
		putPriv(rt, kSmode2, ByteOrder::ReadLE64(record + 8));
		putPriv(rt, kDispfb1, ByteOrder::ReadLE64(record + 16));
		putPriv(rt, kDispfb2, ByteOrder::ReadLE64(record + 16));
		putPriv(rt, kDisplay1, ByteOrder::ReadLE64(record + 24));
		putPriv(rt, kDisplay2, ByteOrder::ReadLE64(record + 24));
		putPriv(rt, kBgcolor, ByteOrder::ReadLE64(record + 32));
	}

	// With the hardware GS attached the front end draws nothing, so register
	// pairs written here also reach the bridge, as the one A+D packet on
	// PATH3 that the console library would have sent.
	void forwardPairs(const uint8_t* pairs, uint32_t count)
	{
		const GSHostHooks* hooks = gsHostHooks();
		if (!hooks->active || !hooks->packetCallback)
			return;
		std::array<uint8_t, 16 * 9> packet{};
		ByteOrder::WriteLE64(packet.data(), count | 1ull << 15 | 1ull << 60); // NLOOP, EOP, PACKED, NREG 1
		ByteOrder::WriteLE64(packet.data() + 8, 0xE);                           // A+D
		std::memcpy(packet.data() + 16, pairs, 16 * count);
		hooks->packetCallback(3, packet.data(), 16 * (count + 1));
	}

	void putDrawPairs(KW2Runtime& rt, const uint8_t* pairs)
	{
		for (uint32_t i = 0; i < 8; i++)
			rt.gsFrontEnd.writeRegister(static_cast<uint32_t>(ByteOrder::ReadLE64(pairs + 16 * i + 8)), ByteOrder::ReadLE64(pairs + 16 * i));
		forwardPairs(pairs, 8);
	}

	// DISPLAY as the console library sets it: the picture spans the 2560
	// video clocks of a line, MAGH clocks a pixel, so a display that reads
	// DW and MAGH as the GS does shows the asked width.
	uint64_t displayWidthBits(int64_t width)
	{
		const int64_t magh = std::clamp<int64_t>(width > 0 ? 2560 / width - 1 : 0, 0, 15);
		return static_cast<uint64_t>(magh) << 23 | (static_cast<uint64_t>(width * (magh + 1) - 1) & 0xFFF) << 32;
	}

	void dispEnvWords(int64_t psm, int64_t width, int64_t height, uint32_t dx, uint32_t dy, uint64_t& dispfb,
		uint64_t& display)
	{
		if (width == 0)
			width = 640;
		if (height == 0)
			height = 448;
		dispfb = (static_cast<uint64_t>((width + 63) / 64) & 0x3F) << 9 | (static_cast<uint64_t>(psm) & 0x1F) << 15;
		display = (dx & 0xFFF) | static_cast<uint64_t>(dy & 0x7FF) << 12 | displayWidthBits(width) |
		          (static_cast<uint64_t>(height - 1) & 0x7FF) << 44;
	}

	// The eight A+D pairs of a drawing environment for context 1 or 2.
	void drawEnvPairs(uint8_t* out, uint32_t context, int64_t psm, int64_t width, int64_t height, uint32_t ztest,
		uint32_t zpsm, uint32_t fbp, uint32_t zbp)
	{
		if (width < 1)
			width = 640;
		if (height < 1)
			height = 448;
		const uint64_t fbw = static_cast<uint64_t>((width + 63) / 64);
		const uint64_t c = context ? 1 : 0;
		const uint64_t pairs[8][2] = {
			{(fbp & 0x1FF) | (fbw & 0x3F) << 16 | (static_cast<uint64_t>(psm) & 0xF) << 24, 0x4C + c},
			{(zbp & 0x1FF) | static_cast<uint64_t>(zpsm & 0xF) << 24 | ((ztest & 3) == 0 ? 1ull << 32 : 0), 0x4E + c},
			{(static_cast<uint64_t>((2048 - width / 2) * 16) & 0xFFFF) | (static_cast<uint64_t>((2048 - height / 2) * 16) & 0xFFFF) << 32,
				0x18 + c},
			{static_cast<uint64_t>(width - 1) << 16 | static_cast<uint64_t>(height - 1) << 48, 0x40 + c},
			{1, 0x1A},
			{1, 0x46},
			{static_cast<uint64_t>((psm >> 1) & 1), 0x45},
			{1ull << 16 | static_cast<uint64_t>((ztest & 3) ? (ztest & 3) : 1) << 17, 0x47 + c},
		};
		for (uint32_t i = 0; i < 8; i++)
		{
			ByteOrder::WriteLE64(out + 16 * i, pairs[i][0]);
			ByteOrder::WriteLE64(out + 16 * i + 8, pairs[i][1]);
		}
	}

	void clearPairs(uint8_t* out, int64_t width, int64_t height, uint64_t test)
	{
		if (width < 1)
			width = 640;
		if (height < 1)
			height = 448;
		const uint64_t ox = static_cast<uint64_t>(2048 - width / 2) * 16, oy = static_cast<uint64_t>(2048 - height / 2) * 16;
		const uint64_t pairs[6][2] = {
			{0x30000, 0x47},
			{6, 0x00},
			{0, 0x01},
			{ox | oy << 16, 0x05},
			{(ox + static_cast<uint64_t>(width) * 16) | (oy + static_cast<uint64_t>(height) * 16) << 16, 0x05},
			{test, 0x47},
		};
		for (uint32_t i = 0; i < 6; i++)
		{
			ByteOrder::WriteLE64(out + 16 * i, pairs[i][0]);
			ByteOrder::WriteLE64(out + 16 * i + 8, pairs[i][1]);
		}
	}

	int64_t imageRowBytes(uint32_t psm, uint32_t width)
	{
		switch (psm)
		{
			case 2:
			case 10: return width >= 0x80000000u ? -1 : int64_t{width} * 2;
			case 19: return width;
			case 20: return (int64_t{width} + 1) / 2;
			default: return width >= 0x40000000u ? -1 : int64_t{width} * 4;
		}
	}

	struct ImageRecord
	{
		int16_t x, y;
		uint16_t width, height, base;
		uint8_t bufferWidth, psm;
	};
	ImageRecord readImageRecord(const uint8_t* p)
	{
		ImageRecord r;
		std::memcpy(&r.x, p, 2);
		std::memcpy(&r.y, p + 2, 2);
		std::memcpy(&r.width, p + 4, 2);
		std::memcpy(&r.height, p + 6, 2);
		std::memcpy(&r.base, p + 8, 2);
		r.bufferWidth = p[10];
		r.psm = p[11];
		return r;
	}

	uint64_t bufferWidthOf(const ImageRecord& r)
	{
		const uint32_t bw = r.bufferWidth ? r.bufferWidth : (r.width + 63u) / 64u;
		return std::max<uint32_t>(bw, 1) & 0x3F;
	}

	// Sends qwc quadwords at a guest address on the GIF channel, normal mode.
	void sendGif(KW2Runtime& rt, uint32_t address, uint32_t qwc)
	{
		KW2Memory& m = rt.memory;
		m.writeIoRegister(kGifMadr, address);
		m.writeIoRegister(kGifQwc, qwc);
		m.writeIoRegister(kGifChcr, 0x101);
		m.processPendingGifTransfers();
	}

	bool bind(KW2Runtime* runtime) { return runtime && runtime->syncCoreSubsystems(); }

	// The image record at a0 and the bytes of its rectangle; false when the
	// record cannot be read or its rectangle is empty or larger than RDRAM.
	bool execImageRecord(uint8_t* rdram, const R5900Context* ctx, KW2Runtime* runtime, ImageRecord& r, uint64_t& bytes)
	{
		const uint8_t* rp = map(rdram, arg(ctx, GPR_A0), 12);
		if (!bind(runtime) || !rp)
			return false;
		r = readImageRecord(rp);
		const int64_t row = imageRowBytes(r.psm, r.width);
		bytes = row < 0 ? 0 : static_cast<uint64_t>(row) * r.height;
		return bytes != 0 && bytes <= kw2mem::kRdramSize;
	}

	void setupPacket(uint8_t* p, uint64_t bitbltbuf, uint64_t trxpos, uint64_t trxreg, uint64_t trxdir)
	{
		const uint64_t words[10] = {0x1000000000008004ull, 0xE, bitbltbuf, 0x50, trxpos, 0x51, trxreg, 0x52, trxdir, 0x53};
		std::memcpy(p, words, sizeof(words));
	}
} // namespace

void kw2_stubs::hvkGsResetGraph(uint8_t*, R5900Context* ctx, KW2Runtime* runtime)
{
	if (arg(ctx, GPR_A0) != 0)
	{
		ctx->setResult(0);
		return;
	}
	if (!bind(runtime))
	{
		ctx->setResult(-1);
		return;
	}
	const uint32_t interlace = arg(ctx, GPR_A1) & 1, ff = arg(ctx, GPR_A3) & 1;
	{
		std::lock_guard<std::mutex> lock(g_paramsMutex);
		g_gsParams = {static_cast<uint8_t>(interlace), static_cast<uint8_t>(arg(ctx, GPR_A2)), static_cast<uint8_t>(ff), 0};
	}
	storeParamsInScratchpad(runtime);
	// The display registers are privileged: they go to the register image,
	// not through the GIF, whose A+D numbers would land on drawing registers.
	putPriv(*runtime, kPmode, 0x8005);
	putPriv(*runtime, kSmode2, interlace | ff << 1);
	putPriv(*runtime, kDispfb1, 0x1400);
	putPriv(*runtime, kDisplay1, displayWidthBits(640) | 447ull << 44);
	putPriv(*runtime, kDispfb2, 0x1400);
	putPriv(*runtime, kDisplay2, displayWidthBits(640) | 447ull << 44);
	putPriv(*runtime, kBgcolor, 0);
	ctx->setResult(0);
}

void kw2_stubs::hvkGsGetGParam(uint8_t*, R5900Context* ctx, KW2Runtime* runtime)
{
	if (!runtime)
	{
		ctx->setResult(0);
		return;
	}
	storeParamsInScratchpad(runtime);
	ctx->setResult(0x70000100);
}

namespace
{
	// Puts the record of `size` bytes at a0 to the GS: 0, or -1 when it
	// cannot be read.
	void putRecord(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime, uint32_t size,
		void (*put)(KW2Runtime&, const uint8_t*))
	{
		const uint8_t* record = map(rdram, arg(ctx, GPR_A0), size);
		if (!bind(runtime) || !record)
		{
			ctx->setResult(-1);
			return;
		}
		put(*runtime, record);
		ctx->setResult(0);
	}
} // namespace

void kw2_stubs::hvkGsPutDispEnv(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	putRecord(rdram, ctx, runtime, kDispSize, putDispEnv);
}

void kw2_stubs::hvkGsPutDrawEnv(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	putRecord(rdram, ctx, runtime, kDrawSize, putDrawPairs);
}

void kw2_stubs::hvkGsSetDefDispEnv(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	uint8_t* record = map(rdram, arg(ctx, GPR_A0), kDispSize);
	if (record)
	{
		uint64_t dispfb, display;
		dispEnvWords(static_cast<int32_t>(arg(ctx, GPR_A1)), static_cast<int32_t>(arg(ctx, GPR_A2)),
			static_cast<int32_t>(arg(ctx, GPR_A3)), stackedArg(rdram, ctx, 0), stackedArg(rdram, ctx, 1), dispfb, display);
		ByteOrder::WriteLE64(record + 16, dispfb);
		ByteOrder::WriteLE64(record + 24, display);
	}
	ctx->setResult(0);
}

namespace
{
	void setDefDrawEnv(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime, uint32_t context)
	{
		uint8_t* record = map(rdram, ctx->gprWord(GPR_A0), kDrawSize);
		const int32_t psm = static_cast<int32_t>(ctx->gprWord(GPR_A1));
		int32_t w = static_cast<int32_t>(ctx->gprWord(GPR_A2));
		int32_t h = static_cast<int32_t>(ctx->gprWord(GPR_A3));
		if (w < 1)
			w = 640;
		if (h < 1)
			h = 448;
		if (record)
			drawEnvPairs(record, context, psm, w, h, ctx->gprWord(GPR_T0), ctx->gprWord(GPR_T1), 0,
				zbufferBase(runtime, psm, w, h));
		ctx->setResult(8);
	}
} // namespace

void kw2_stubs::hvkGsSetDefDrawEnv(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	setDefDrawEnv(rdram, ctx, runtime, 0);
}

void kw2_stubs::hvkGsSetDefDrawEnv2(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	setDefDrawEnv(rdram, ctx, runtime, 1);
}

void kw2_stubs::hvkGszbufaddr(uint8_t*, R5900Context* ctx, KW2Runtime* runtime)
{
	ctx->setResult(static_cast<int32_t>(zbufferBase(runtime, static_cast<int32_t>(arg(ctx, GPR_A0)),
		static_cast<int32_t>(arg(ctx, GPR_A2)), static_cast<int32_t>(arg(ctx, GPR_A3)))));
}

// hvkGsSetDefStoreImage is bound to this handler too: both fill the same record.
namespace
{
	void setDefImage(uint8_t* rdram, R5900Context* ctx)
	{
		uint8_t* record = map(rdram, ctx->gprWord(GPR_A0), 12);
		if (record)
		{
			const uint16_t x = static_cast<uint16_t>(stackedArg(rdram, ctx, 0)), y = static_cast<uint16_t>(stackedArg(rdram, ctx, 1));
			const uint16_t w = static_cast<uint16_t>(stackedArg(rdram, ctx, 2)), h = static_cast<uint16_t>(stackedArg(rdram, ctx, 3));
			const uint16_t base = static_cast<uint16_t>(ctx->gprWord(GPR_A1));
			std::memcpy(record, &x, 2);
			std::memcpy(record + 2, &y, 2);
			std::memcpy(record + 4, &w, 2);
			std::memcpy(record + 6, &h, 2);
			std::memcpy(record + 8, &base, 2);
			record[10] = static_cast<uint8_t>(ctx->gprWord(GPR_A2));
			record[11] = static_cast<uint8_t>(ctx->gprWord(GPR_A3));
		}
		ctx->setResult(0);
	}
} // namespace

void kw2_stubs::hvkGsSetDefLoadImage(uint8_t* rdram, R5900Context* ctx, KW2Runtime*) { setDefImage(rdram, ctx); }

void kw2_stubs::hvkGsExecLoadImage(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	ctx->setResult(-1);
	ImageRecord r{};
	uint64_t bytes = 0;
	if (!execImageRecord(rdram, ctx, runtime, r, bytes))
		return;
	const uint32_t totalQwc = static_cast<uint32_t>((bytes + 15) / 16);
	const uint32_t chunkQwc = std::min(totalQwc, kImageChunk);
	const uint32_t block = runtime->guestMalloc(96 + chunkQwc * 16, 16);
	uint8_t* p = block ? map(rdram, block, 96 + chunkQwc * 16) : nullptr;
	if (!p)
	{
		if (block)
			runtime->guestFree(block);
		return;
	}
	const uint64_t psm = r.psm & 0x3F;
	setupPacket(p, 1ull << 16 | psm << 24 | ((static_cast<uint64_t>(r.base) * 8) & 0x3FFF) << 32 | bufferWidthOf(r) << 48 | psm << 56,
		(static_cast<uint64_t>(r.x) & 0x7FF) << 32 | (static_cast<uint64_t>(r.y) & 0x7FF) << 48,
		r.width | static_cast<uint64_t>(r.height) << 32, 0);
	sendGif(*runtime, block, 5);
	// One IMAGE tag moves at most 0x7FFF quadwords; each piece is its own send.
	const uint32_t source = arg(ctx, GPR_A1);
	uint64_t done = 0;
	while (done < bytes)
	{
		const uint64_t piece = std::min<uint64_t>(bytes - done, uint64_t{kImageChunk} * 16);
		const uint32_t qwc = static_cast<uint32_t>((piece + 15) / 16);
		const uint64_t tag = qwc | (done + piece == bytes ? 1ull << 15 : 0) | 2ull << 58;
		ByteOrder::WriteLE64(p + 80, tag);
		ByteOrder::WriteLE64(p + 88, 0);
		// Through a copy: the guest's source may overlap the packet block.
		std::vector<uint8_t> bytesIn(qwc * 16, 0);
		if (!readGuestBytes(rdram, source + static_cast<uint32_t>(done), bytesIn.data(), static_cast<uint32_t>(piece)))
			break;
		std::memcpy(p + 96, bytesIn.data(), bytesIn.size());
		sendGif(*runtime, block + 80, qwc + 1);
		done += piece;
	}
	runtime->guestFree(block);
	ctx->setResult(done == bytes ? 0 : -1);
}

void kw2_stubs::hvkGsExecStoreImage(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	ctx->setResult(-1);
	ImageRecord r{};
	uint64_t bytes = 0;
	if (!execImageRecord(rdram, ctx, runtime, r, bytes))
		return;
	const uint32_t block = runtime->guestMalloc(80, 16);
	uint8_t* p = block ? map(rdram, block, 80) : nullptr;
	if (!p)
	{
		if (block)
			runtime->guestFree(block);
		return;
	}
	const uint64_t psm = r.psm & 0x3F;
	setupPacket(p, ((static_cast<uint64_t>(r.base) * 8) & 0x3FFF) | bufferWidthOf(r) << 16 | psm << 24 | 1ull << 48,
		(static_cast<uint64_t>(r.x) & 0x7FF) | (static_cast<uint64_t>(r.y) & 0x7FF) << 16,
		r.width | static_cast<uint64_t>(r.height) << 32, 1);
	sendGif(*runtime, block, 5);
	runtime->guestFree(block);
	uint32_t room = 0;
	uint8_t* dest = guestHostPtr(rdram, arg(ctx, GPR_A1), &room);
	if (!dest)
		return;
	const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(bytes, room));
	runtime->gsFrontEnd.readTransferData(dest, want);
	ctx->setResult(0);
}

void kw2_stubs::hvkGsSetDefDBuff(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	uint8_t* db = map(rdram, arg(ctx, GPR_A0), kDbuffSize);
	if (!db)
	{
		ctx->setResult(-1);
		return;
	}
	std::memset(db, 0, kDbuffSize);
	const int32_t psm = static_cast<int32_t>(arg(ctx, GPR_A1));
	int32_t w = static_cast<int32_t>(arg(ctx, GPR_A2));
	int32_t h = static_cast<int32_t>(arg(ctx, GPR_A3));
	if (w < 1)
		w = 640;
	if (h < 1)
		h = 448;
	const uint32_t ztest = stackedArg(rdram, ctx, 0), zpsm = stackedArg(rdram, ctx, 1);
	uint8_t params[4];
	{
		std::lock_guard<std::mutex> lock(g_paramsMutex);
		std::memcpy(params, g_gsParams.data(), 4);
	}
	const uint32_t pages = static_cast<uint32_t>(((int64_t{h} + 31) / 32) * ((int64_t{w} + 63) / 64));
	const uint32_t zbp = zbufferBase(runtime, psm, w, h);
	for (uint32_t k = 0; k < 2; k++)
	{
		uint8_t* disp = db + k * kDispSize;
		uint64_t dispfb, display;
		dispEnvWords(psm, w, h, 636, 32, dispfb, display);
		ByteOrder::WriteLE64(disp, 0x8005);
		ByteOrder::WriteLE64(disp + 8, params[0] | static_cast<uint64_t>(params[2]) << 1);
		ByteOrder::WriteLE64(disp + 16, dispfb | (k ? pages & 0x1FF : 0));
		ByteOrder::WriteLE64(disp + 24, display);
		const uint32_t tagAt = k ? kDraw1 - 16 : kDraw0 - 16;
		ByteOrder::WriteLE64(db + tagAt, 0x100000000000800Eull);
		ByteOrder::WriteLE64(db + tagAt + 8, 0x0E0E0E0E0E0E0E0Eull);
		// While buffer k is shown, drawing goes to the other one.
		drawEnvPairs(db + (k ? kDraw1 : kDraw0), 0, psm, w, h, ztest, zpsm, k ? 0 : pages, zbp);
	}
	ctx->setResult(0);
}

void kw2_stubs::hvkGsSetDefDBuffDc(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	uint8_t* db = map(rdram, arg(ctx, GPR_A0), kDbuffDcSize);
	if (!db)
	{
		ctx->setResult(-1);
		return;
	}
	std::memset(db + kDbuffSize, 0, kDbuffDcSize - kDbuffSize);
	hvkGsSetDefDBuff(rdram, ctx, runtime);
	const int32_t w = static_cast<int32_t>(arg(ctx, GPR_A2)), h = static_cast<int32_t>(arg(ctx, GPR_A3));
	for (uint32_t k = 0; k < 2; k++)
	{
		const uint8_t* draw = db + (k ? kDraw1 : kDraw0);
		clearPairs(db + (k ? kClear1 : kClear0), w, h, ByteOrder::ReadLE64(draw + 16 * 7));
	}
}

namespace
{
	void swapDBuff(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime, bool dc)
	{
		const uint8_t* db = map(rdram, ctx->gprWord(GPR_A0), dc ? kDbuffDcSize : kDbuffSize);
		if (!bind(runtime) || !db)
		{
			ctx->setResult(-1);
			return;
		}
		std::array<uint8_t, kDbuffDcSize> copy{};
		std::memcpy(copy.data(), db, dc ? kDbuffDcSize : kDbuffSize);
		const uint32_t k = ctx->gprWord(GPR_A1) & 1;
		putDispEnv(*runtime, copy.data() + k * kDispSize);
		putDrawPairs(*runtime, copy.data() + (k ? kDraw1 : kDraw0));
		const uint8_t* clear = copy.data() + (k ? kClear1 : kClear0);
		if (dc && ByteOrder::ReadLE64(clear + 8) == 0x47)
		{
			runtime->gsFrontEnd.clearDrawBuffer(0, static_cast<uint32_t>(ByteOrder::ReadLE64(clear + 2 * 16)));
			forwardPairs(clear, 6);
		}
		ctx->setResult(k ? 0 : 1);
	}
} // namespace

void kw2_stubs::hvkGsSwapDBuff(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime) { swapDBuff(rdram, ctx, runtime, false); }
void kw2_stubs::hvkGsSwapDBuffDc(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime) { swapDBuff(rdram, ctx, runtime, true); }

void kw2_stubs::hvkGsSyncPath(uint8_t*, R5900Context* ctx, KW2Runtime* runtime)
{
	if (!runtime)
	{
		ctx->setResult(0);
		return;
	}
	KW2Memory& m = runtime->memory;
	auto status = [&] {
		uint32_t s = 0;
		if (m.readIoRegister(kVif1Chcr) & 0x100)
			s |= 1;
		if (m.readIoRegister(kGifChcr) & 0x100)
			s |= 2;
		if (m.readIoRegister(kVif1Stat) & 0x1F000003u)
			s |= 4;
		if (m.readIoRegister(kGifStat) & 0xC00u)
			s |= 16;
		return s;
	};
	if (arg(ctx, GPR_A0) != 0)
	{
		ctx->setResult(static_cast<int32_t>(status()));
		return;
	}
	if (!m.pendingGif.empty() || !m.pendingVif0.empty() || !m.pendingVif1.empty())
		m.processPendingGifTransfers();
	uint32_t budget = kSyncPathBudget;
	const uint32_t regs[4] = {kVif1Chcr, kGifChcr, kVif1Stat, kGifStat};
	const uint32_t masks[4] = {0x100, 0x100, 0x1F000003u, 0xC00u};
	for (uint32_t i = 0; i < 4; i++)
	{
		while (m.readIoRegister(regs[i]) & masks[i])
		{
			if (--budget == 0)
			{
				ctx->setResult(-1);
				return;
			}
		}
	}
	ctx->setResult(0);
}

void kw2_stubs::hvkGsSyncV(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	if (!runtime || !runtime->scheduler())
	{
		ctx->setResult(0);
		return;
	}
	uint8_t interlace;
	{
		std::lock_guard<std::mutex> lock(g_paramsMutex);
		interlace = g_gsParams[0];
	}
	kw2_syscalls::waitVsyncThen(rdram, ctx, runtime, interlace ? -1 : 1);
}

void kw2_stubs::hvkGsSyncVCallback(uint8_t*, R5900Context* ctx, KW2Runtime* runtime)
{
	EeScheduler* s = runtime ? runtime->scheduler() : nullptr;
	if (!s)
	{
		ctx->setResult(0);
		return;
	}
	ctx->setResult(static_cast<int32_t>(s->setVsyncCallback(arg(ctx, GPR_A0), ctx->gprWord(GPR_GP))));
}
