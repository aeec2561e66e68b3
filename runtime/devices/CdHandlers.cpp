// The SDK's CD/DVD functions: every operation completes inside its call.

#include "runtime/KW2Runtime.h"
#include "common/TextUtil.h"
#include "runtime/QvRuntimeMessageLog.h"
#include "runtime/R5900Context.h"
#include "runtime/devices/CdDisc.h"
#include "runtime/devices/CdStream.h"
#include "runtime/sdk/GuestMemoryAccess.h"
#include "runtime/sdk/SdkHandlers.h"
#include "runtime/sdk/UnimplementedStub.h"
#include "common/Log.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace
{
	// Read only by hvkCdStatus; the other handlers here work without hvkCdInit.
	bool g_cdInitialised = false;

	uint32_t arg(const R5900Context* ctx, int reg) { return ctx->r[reg].u32[0]; }

	// Writes the whole 128-bit register: a negative value fills the low 64 bits with its sign, and
	// the upper 64 become zero.
	void setResult(R5900Context* ctx, int64_t value)
	{
		ctx->r[GPR_V0].s64[0] = value;
		ctx->r[GPR_V0].u64[1] = 0;
	}

	// Copies what fits of bytes into the region that holds address; false
	// when the address cannot be mapped.
	bool writeRecord(uint8_t* rdram, uint32_t address, const void* bytes, uint32_t length)
	{
		// A record cut short by the end of its region still counts as written.
		uint32_t room = 0;
		uint8_t* p = kw2_stubs::guestHostPtr(rdram, address, &room);
		if (!p)
			return false;
		std::memcpy(p, bytes, std::min(room, length));
		return true;
	}

	// Keeps the last two decimal digits, one per nibble: 59 becomes 0x59.
	uint8_t toBcd(uint32_t v) { return static_cast<uint8_t>(((v % 100) / 10) << 4 | (v % 10)); }
	uint32_t fromBcd(uint8_t b) { return (b >> 4) * 10u + (b & 15u); }

	// Lines that go to standard output and into the runtime message log.
	// Where the sectors of a read land in guest RAM, cut at its end.
	kw2_stubs::DeviceTransferSpan readTarget(uint8_t* rdram, uint32_t buffer, uint32_t sectors)
	{
		// The product is taken in 64 bits; 0x200000 sectors would come out as 0 bytes in 32.
		return kw2_stubs::deviceTransferSpan(rdram, buffer, uint64_t(sectors) * kCdSectorBytes);
	}

	// The lowest 512 KiB of RDRAM hold the kernel, never a game's buffer: a
	// guess that would read there took an LBN or a count for the buffer.
	constexpr uint32_t kKernelMemoryEnd = 0x80000;

	// The mask drops the segment bits, so that 0x80010000 is judged as 0x10000 and refused.
	bool plausibleGuessBuffer(uint32_t buffer, uint32_t sectors)
	{
		return kw2_stubs::deviceTransferFitsRdram(buffer, uint64_t(sectors) * kCdSectorBytes) &&
			(buffer & 0x1FFFFFFFu) >= kKernelMemoryEnd;
	}

	// These counters only limit logging; no result depends on them.
	uint32_t g_recoveries = 0;
	uint32_t g_unresolved = 0;
	uint32_t g_searchTraces = 0;
	uint32_t g_emptyPaths = 0;
	uint32_t g_emptyNormalised = 0;
	std::string g_lastFailedPath;
	uint32_t g_failRepeat = 0;
} // namespace

namespace kw2_stubs
{
	void resetCdHandlersForTesting()
	{
		g_cdInitialised = false;
		g_recoveries = g_unresolved = g_searchTraces = g_emptyPaths = g_emptyNormalised = g_failRepeat = 0;
		g_lastFailedPath.clear();
	}

	void hvkCdInit(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		resetCdStreamState();
		g_cdInitialised = true;
		cdLastError = 0;
		setResult(ctx, 1);
	}

	void hvkCdStatus(uint8_t*, R5900Context* ctx, KW2Runtime*) { setResult(ctx, g_cdInitialised ? 6 : 0); }
	void hvkCdGetError(uint8_t*, R5900Context* ctx, KW2Runtime*) { setResult(ctx, cdLastError); }
	void hvkCdGetReadPos(uint8_t*, R5900Context* ctx, KW2Runtime*) { setResult(ctx, static_cast<int32_t>(cdReadLbn)); }
	void hvkCdMmode(uint8_t*, R5900Context* ctx, KW2Runtime*) { setResult(ctx, 1); }

	// Hands out a table of 1024 zero bytes and reports 1 even when the address cannot be mapped.
	void hvkCdGetToc(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
	{
		static const std::array<uint8_t, 1024> zeros{};
		writeRecord(rdram, arg(ctx, GPR_A0), zeros.data(), 1024);
		setResult(ctx, 1);
	}

	void hvkCdTrayReq(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
	{
		const uint32_t zero = 0;
		writeRecord(rdram, arg(ctx, GPR_A1), &zero, 4);
		setResult(ctx, 1);
	}

	// There are 75 sectors to a second and 4500 to a minute, and sector 0 lies at two seconds,
	// hence the 150. Sector 16 gives 166, which is minute 0, second 2, sector 16, stored as 0x00,
	// 0x02, 0x16. Minutes wrap at 100.
	void hvkCdIntToPos(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
	{
		const uint32_t t = arg(ctx, GPR_A0) + 150;
		const uint32_t r = t % 4500;
		const GuestCdLocation pos{toBcd((t / 4500) % 100), toBcd(r / 75), toBcd(r % 75), 0};
		setResult(ctx, writeRecord(rdram, arg(ctx, GPR_A1), &pos, sizeof pos) ? 1 : 0);
	}

	void hvkCdPosToInt(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
	{
		uint32_t room = 0;
		const uint8_t* p = guestHostPtr(rdram, arg(ctx, GPR_A0), &room);
		// The track is not read: three bytes are enough.
		GuestCdLocation pos{};
		if (!p || room < offsetof(GuestCdLocation, track))
			return setResult(ctx, -1);
		std::memcpy(&pos, p, offsetof(GuestCdLocation, track));
		// Undoes hvkCdIntToPos: 0x00, 0x02, 0x16 gives 2 * 75 + 16 - 150 = 16. The sum is widened
		// to a signed type before the subtraction, so 00:00:00 gives -150 and not a huge number.
		setResult(ctx, int64_t((fromBcd(pos.second) + fromBcd(pos.minute) * 60) * 75 + fromBcd(pos.sector)) - 150);
	}

	void hvkCdReadClock(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
	{
		const std::time_t now = std::time(nullptr);
		std::tm tm{};
		::localtime_r(&now, &tm);
		// tm_mon counts from 0 and tm_year from 1900, hence the + 1 and the % 100: a tm_year of
		// 124 is stored as 0x24. The time is the host's local time.
		const GuestCdClock clock{0, toBcd(static_cast<uint32_t>(tm.tm_sec)), toBcd(static_cast<uint32_t>(tm.tm_min)),
			toBcd(static_cast<uint32_t>(tm.tm_hour)), 0, toBcd(static_cast<uint32_t>(tm.tm_mday)),
			toBcd(static_cast<uint32_t>(tm.tm_mon + 1)), toBcd(static_cast<uint32_t>(tm.tm_year % 100))};
		setResult(ctx, writeRecord(rdram, arg(ctx, GPR_A0), &clock, sizeof clock) ? 1 : 0);
	}

	// Tries the arguments as lbn, count and buffer in a0, a1 and a2. Other orders are considered
	// only when that read fails and a0 names no readable sector. Returns 1 when a read was served
	// and 0 otherwise.
	void hvkCdRead(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
	{
		const uint32_t a0 = arg(ctx, GPR_A0), a1 = arg(ctx, GPR_A1), a2 = arg(ctx, GPR_A2);
		// With no sectors to read, the call only moves the read position, without checking that
		// the sector exists.
		if (a1 == 0)
		{
			cdReadLbn = a0;
			return setResult(ctx, 1);
		}
		const DeviceTransferSpan t = readTarget(rdram, a2, a1);
		if (readCdSectors(a0, a1, t.bytes, t.size))
		{
			cdReadLbn = a0 + a1;
			return setResult(ctx, 1);
		}
		// A readable a0 means the arguments were in the right order and the read itself failed, so
		// no guessing follows.
		if (!isCdLbnReadable(a0))
		{
			// The arguments may sit in other registers: try the other orders.
			struct Order
			{
				const char* label;
				uint32_t lbn, count, buffer;
			};
			// The five remaining orders of three registers. The first that passes the tests wins,
			// so their sequence decides between two that would both fit.
			const Order orders[] = {{"a2/a1/a0", a2, a1, a0}, {"a0/a2/a1", a0, a2, a1}, {"a1/a0/a2", a1, a0, a2},
				{"a1/a2/a0", a1, a2, a0}, {"a2/a0/a1", a2, a0, a1}};
			// The count limit of 0x4000 sectors is 32 MiB, as much as the whole of RDRAM. The
			// range test matters because readCdSectors fills the part past a loose file's end with
			// zeros and succeeds, which would let a wrong guess through.
			for (const Order& o : orders)
			{
				// A guess is taken only when all of it can be served, so a wrong
				// one never reads or clears guest memory.
				if (o.count > 0x4000 || !isCdRangeReadable(o.lbn, o.count) || !plausibleGuessBuffer(o.buffer, o.count))
					continue;
				const DeviceTransferSpan ot = readTarget(rdram, o.buffer, o.count);
				// A guess with a count of zero needs no read and just moves the position.
				if (o.count != 0 && !readCdSectors(o.lbn, o.count, ot.bytes, ot.size))
					continue;
				cdReadLbn = o.lbn + o.count;
				// Only the message stops after 16 recoveries; the recovery itself goes on working.
				if (g_recoveries < 16)
				{
					++g_recoveries;
					qvLogRuntimeLine(std::string("[hvkCdRead] recovered with alternate args ") + o.label + " (pc=0x" + TextUtil::LowerHex(ctx->pc) +
							" ra=0x" + TextUtil::LowerHex(arg(ctx, GPR_RA)) + " a0=0x" + TextUtil::LowerHex(a0) + " a1=0x" + TextUtil::LowerHex(a1) + " a2=0x" +
							TextUtil::LowerHex(a2) + ")");
				}
				return setResult(ctx, 1);
			}
		}
		// A read that cannot be served leaves guest memory as it was.
		if (g_unresolved < 32)
		{
			++g_unresolved;
			Log::WarningPrintf("[hvkCdRead] unresolved request pc=0x%x ra=0x%x a0=0x%x a1=0x%x a2=0x%x\n", ctx->pc,
				arg(ctx, GPR_RA), a0, a1, a2);
		}
		setResult(ctx, 0);
	}

	// Serves a list of reads until an entry with lbn 0xFFFFFFFF or no sectors. When an entry fails
	// the result is 0, but the earlier entries' data stays in guest memory and cdReadLbn stays
	// after the last one that worked.
	void hvkCdReadChain(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
	{
		const uint32_t chain = arg(ctx, GPR_A0);
		for (uint32_t i = 0; i < 64; ++i)
		{
			uint32_t room = 0;
			// The fourth word is not read: an entry may end with the region.
			constexpr uint32_t kRead = offsetof(GuestCdReadChainEntry, unused);
			// Each entry is mapped by itself, so the room left is checked afresh for every one.
			const uint8_t* p = guestHostPtr(rdram, chain + sizeof(GuestCdReadChainEntry) * i, &room);
			if (!p || room < kRead)
				return setResult(ctx, 0);
			GuestCdReadChainEntry e{};
			std::memcpy(&e, p, kRead);
			if (e.lbn == 0xFFFFFFFFu || e.sectors == 0)
				return setResult(ctx, 1);
			const DeviceTransferSpan t = readTarget(rdram, e.buffer, e.sectors);
			if (!readCdSectors(e.lbn, e.sectors, t.bytes, t.size))
				return setResult(ctx, 0);
			cdReadLbn = e.lbn + e.sectors;
		}
		// A list of 64 entries without an end mark also counts as complete.
		setResult(ctx, 1);
	}

	// Finds a file by path and fills the guest's record. The lsn it hands out is the number that
	// lookupLooseCdFile assigned, which is what makes a later hvkCdRead of the file work.
	void hvkCdSearchFile(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		const uint32_t record = arg(ctx, GPR_A0), pathAddress = arg(ctx, GPR_A1);
		const std::string path = readGuestString(rdram, runtime, pathAddress, 260);
		const std::string n = normalizeCdPath(path);
		// For log lines only; the lookup uses the path as read.
		const std::string shown = sanitizeLogText(path);
		const std::string root = cdLooseRoot().string();
		// The first 128 calls are traced, then every 512th. The answer is kept because the counter
		// moves on before the closing line is logged.
		const bool traced = g_searchTraces < 128 || g_searchTraces % 512 == 0;
		if (traced)
			qvLogRuntimeLine("[hvkCdSearchFile] pc=0x" + TextUtil::LowerHex(ctx->pc) + " ra=0x" + TextUtil::LowerHex(arg(ctx, GPR_RA)) + " file=0x" + TextUtil::LowerHex(record) +
					" pathAddr=0x" + TextUtil::LowerHex(pathAddress) + " path=\"" + shown + "\"");
		++g_searchTraces;
		if (path.empty())
		{
			if (g_emptyPaths < 64 || g_emptyPaths % 512 == 0)
			{
				std::string preview;
				uint8_t bytes[16] = {};
				readGuestBytes(rdram, pathAddress, bytes, 16);
				for (int i = 0; i < 16; ++i)
					preview += (i ? " " : "") + TextUtil::LowerHex(bytes[i]);
				Log::WarningPrintf("[hvkCdSearchFile] empty path at 0x%x preview=%s ra=0x%x\n", pathAddress,
					preview.c_str(), arg(ctx, GPR_RA));
			}
			++g_emptyPaths;
			cdLastError = -1;
			return setResult(ctx, 0);
		}
		// A path can hold text and still name nothing, such as "cdrom0:" or a lone slash.
		if (n.empty())
		{
			if (g_emptyNormalised < 64 || g_emptyNormalised % 512 == 0)
				Log::ErrorPrintf("hvkCdSearchFile failed: %s (normalized path is empty, root: %s)\n", shown.c_str(),
					root.c_str());
			++g_emptyNormalised;
			cdLastError = -1;
			return setResult(ctx, 0);
		}
		LooseCdFile f;
		if (!lookupLooseCdFile(path, f))
		{
			// Counts failures of one path in a row, so a guest polling for a missing file logs 16
			// lines and then one in 512. A different path starts the count again.
			if (path != g_lastFailedPath)
			{
				g_lastFailedPath = path;
				g_failRepeat = 1;
			}
			else
				++g_failRepeat;
			if (g_failRepeat <= 16 || g_failRepeat % 512 == 0)
				Log::ErrorPrintf("hvkCdSearchFile failed: %s (root: %s, repeat=%u)\n", shown.c_str(), root.c_str(),
					g_failRepeat);
			return setResult(ctx, 0);
		}
		// Zeroed first: the date is never filled in, and the name needs its terminator.
		GuestCdFileRecord rec{};
		rec.lsn = f.firstLbn;
		rec.size = f.size;
		const size_t slash = n.find_last_of('/');
		// The name comes from the guest's path without its version, not from the host file, so the
		// guest sees its own spelling.
		const std::string name = slash == std::string::npos ? n : n.substr(slash + 1);
		// At most 15 characters are copied and the sixteenth byte stays 0: "LONGFILENAME01.BIN" is
		// stored as "LONGFILENAME01.".
		std::memcpy(rec.name, name.data(), std::min(name.size(), sizeof rec.name - 1));
		// The lookup has already cleared cdLastError, so a record that cannot be delivered must
		// set it again.
		if (!writeRecord(rdram, record, &rec, sizeof rec))
		{
			cdLastError = -1;
			return setResult(ctx, 0);
		}
		// The drive words move only once the guest has its record; cdEndLbn is one past the file's
		// last sector.
		cdReadLbn = f.firstLbn;
		cdEndLbn = f.firstLbn + f.sectorCount;
		if (traced)
			qvLogRuntimeLine("[hvkCdSearchFile:ok] path=\"" + shown + "\" lsn=0x" + TextUtil::LowerHex(f.firstLbn) + " size=0x" + TextUtil::LowerHex(f.size) +
					" sectors=0x" + TextUtil::LowerHex(f.sectorCount));
		setResult(ctx, 1);
	}

	// Reports success for every sector number, readable or not.
	void hvkCdSeek(uint8_t*, R5900Context* ctx, KW2Runtime* runtime)
	{
		seekCdStream(arg(ctx, GPR_A0), runtime);
		setResult(ctx, 1);
	}
} // namespace kw2_stubs
