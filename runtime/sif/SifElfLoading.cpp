// ELF loading from the EE through the SIF: the guest path resolved on the
// host, the segments checked and copied, the entry and gp handed back.

#include "runtime/sif/SifElfLoading.h"
#include "common/ByteOrder.h"
#include "common/TextUtil.h"
#include "runtime/sif/ElfImage.h"

#include "runtime/KW2Memory.h"
#include "runtime/KW2Runtime.h"
#include "runtime/QvRuntimeMessageLog.h"
#include "runtime/iop/GuestPath.h"
#include "runtime/sdk/GuestMemoryAccess.h"
#include "runtime/sdk/SdkHandlers.h"
#include "runtime/sif/EeAddress.h"
#include "common/LogLine.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>

namespace fs = std::filesystem;

namespace kw2x::sif
{
	namespace
	{
		// Loads an ELF file named by the guest into guest memory and reports its entry point, gp
		// and sp. Both guest handlers end in sifLoadElfPart, which reads the path, maps it to a
		// host file, has loadElfSegments plan and copy the image, then fills the guest's record.
		// The gp is looked up in the file only after the copy, and the caller's registers supply
		// what the file lacks. The only state kept between calls is three counters that limit log
		// lines.
		std::atomic<int> g_elfFailures{0};
		std::atomic<int> g_elfSuccesses{0};
		std::atomic<int> g_filterLines{0};

		// Finds the MIPS register info block, by program header first and by section header if
		// that fails, and returns its gp word. The header must hold the full 52 bytes of a 32-bit
		// ELF header.
		std::optional<uint32_t> findElfGp(std::ifstream& in, const uint8_t* header)
		{
			const uint32_t phoff = ByteOrder::ReadLE32(header + 28), shoff = ByteOrder::ReadLE32(header + 32);
			const uint16_t phentsize = ByteOrder::ReadLE16(header + 42), phnum = ByteOrder::ReadLE16(header + 44), shentsize = ByteOrder::ReadLE16(header + 46),
						   shnum = ByteOrder::ReadLE16(header + 48);
			std::optional<uint64_t> at;
			for (uint32_t i = 0; i < phnum && !at; ++i)
			{
				uint8_t ph[32];
				// The 64-bit product keeps a table offset from wrapping. With phoff 52 and
				// phentsize 32, entry 2 is read at 52 + 64 = 116. A failed read ends only this
				// search, and the sections are still tried.
				if (!readElfBytes(in, phoff + uint64_t{i} * phentsize, ph, sizeof ph))
					break;
				// The block is 24 bytes with gp in its last word, at offset 20, so a smaller
				// segment is passed over.
				if (ByteOrder::ReadLE32(ph) == 0x70000000u && ByteOrder::ReadLE32(ph + 16) > 23)
					at = ByteOrder::ReadLE32(ph + 4);
			}
			for (uint32_t i = 0; i < shnum && !at && shoff; ++i)
			{
				uint8_t sh[40];
				if (!readElfBytes(in, shoff + uint64_t{i} * shentsize, sh, sizeof sh))
					break;
				if (ByteOrder::ReadLE32(sh + 4) == 0x70000006u && ByteOrder::ReadLE32(sh + 20) > 23)
					at = ByteOrder::ReadLE32(sh + 16);
			}
			if (!at)
				return std::nullopt;
			uint8_t reginfo[24];
			if (!readElfBytes(in, *at, reginfo, sizeof reginfo))
				return std::nullopt;
			return ByteOrder::ReadLE32(reginfo + 20);
		}
	} // namespace

	std::string resolveGuestHostPath(const std::string& guestPath)
	{
		if (guestPath.empty())
			return {};
		const RuntimePaths& p = runtimePaths();
		// Picks the first usable root: the configured one, the ELF's directory, the working
		// directory, and "." if even that cannot be read. The memory card root below gets no such
		// fallback.
		auto rootOr = [&](const fs::path& first) {
			if (!first.empty())
				return first;
			if (!p.elfDirectory.empty())
				return p.elfDirectory;
			std::error_code ec;
			fs::path cwd = fs::current_path(ec);
			return ec ? fs::path(".") : cwd;
		};
		const kw2x::iop::GuestDeviceRoots roots{rootOr(p.hostRoot), rootOr(p.cdRoot), p.memoryCardRoot};
		fs::path host;
		if (!kw2x::iop::translateGuestPathToHost(guestPath, roots, host))
			return {};
		return host.string();
	}

	bool loadElfSegments(const fs::path& hostPath, uint8_t* rdram, KW2Memory* memory, const std::string& filter,
		ElfLoadOut& out, std::string& error)
	{
		out = {};
		if (!rdram || hostPath.empty())
		{
			error = "invalid path or RDRAM pointer";
			return false;
		}
		std::ifstream in(hostPath, std::ios::binary);
		if (!in)
		{
			error = "failed to open ELF";
			return false;
		}
		// Every segment is checked before any byte is copied.
		ElfImage image;
		if (!planElfImage(in, memory, image, error))
			return false;
		// The filter affects only this message, not what is loaded. The counter comes last in the
		// test so that calls without a real filter do not use up the eight lines.
		if (!filter.empty() && TextUtil::ToLowerAscii(filter) != "all" && g_filterLines.fetch_add(1) < 8)
			Log::WriteLines(LOGLEVEL_INFO,
				"[SifLoadElfPart] section filter \"" + std::string(filter) + "\" requested; loading PT_LOAD segments only.");
		if (!copyElfImage(in, image, rdram, memory ? memory->scratchpad() : kw2ScratchpadBase, error))
			return false;
		// The segments are already in guest memory here, so a failure from this point leaves them
		// there.
		uint8_t header[52];
		if (!readElfBytes(in, 0, header, sizeof header))
		{
			error = "failed to read ELF header";
			return false;
		}
		out.entry = image.entry;
		out.gp = findElfGp(in, header).value_or(0);
		out.sp = 0;
		return true;
	}

	// Returns 0 on success and -1 on any failure. A recordAddress of 0 means the guest wants no
	// record.
	int32_t sifLoadElfPart(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime, uint32_t pathAddress,
		const std::string& filter, uint32_t recordAddress)
	{
		if (!rdram || !ctx)
			return -1;
		const std::string path = kw2_stubs::readGuestString(rdram, nullptr, pathAddress, 252);
		if (path.empty())
			return -1;
		const std::string host = resolveGuestHostPath(path);
		if (host.empty())
			return -1;
		ElfLoadOut out;
		std::string error;
		if (!loadElfSegments(host, rdram, runtime ? &runtime->memory : nullptr, filter, out, error))
		{
			if (g_elfFailures.fetch_add(1) < 16)
				Log::Line(LOGLEVEL_ERROR) << "[SifLoadElfPart] failed path=\"" << path << "\" host=\"" << host << "\" reason=" << error;
			return -1;
		}
		// A gp of 0 stands for none found, so the caller's current gp is kept. The stack pointer
		// is always the caller's.
		if (out.gp == 0)
			out.gp = ctx->gprWord(GPR_GP);
		out.sp = ctx->gprWord(GPR_SP);
		if (recordAddress)
		{
			// The record is checked after the load, so a bad address gives -1 with the image
			// already copied.
			uint8_t* record = eeHostRange(rdram, recordAddress, 16);
			if (!record)
				return -1;
			const uint32_t words[4] = {out.entry, out.gp, out.sp, 0};
			std::memcpy(record, words, sizeof words);
		}
		if (g_elfSuccesses.fetch_add(1) < 16)
		{
			// A path of 252 characters makes a line of 308, which fits; snprintf would cut a
			// longer one.
			char text[384];
			std::snprintf(text, sizeof text, "[SifLoadElfPart] loaded \"%s\" epc=0x%x gp=0x%x\n", path.c_str(), out.entry, out.gp);
			Log::WriteLines(LOGLEVEL_INFO, text);
			qvLogRuntimeMessage(text);
		}
		return 0;
	}
} // namespace kw2x::sif

using namespace kw2x::sif;

namespace kw2_syscalls
{
	void SifLoadElfPart(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		std::string section = kw2_stubs::readGuestString(rdram, nullptr, ctx->gprWord(GPR_A1), 252);
		if (section.empty())
			section = "all";
		ctx->setResult(sifLoadElfPart(rdram, ctx, runtime, ctx->gprWord(GPR_A0), section, ctx->gprWord(GPR_A2)));
	}
} // namespace kw2_syscalls

namespace kw2_stubs
{
	// Takes the record address from a1, where SifLoadElfPart has the section name and takes the
	// record from a2.
	void hvkSifLoadElf(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		ctx->setResult(sifLoadElfPart(rdram, ctx, runtime, ctx->gprWord(GPR_A0), "all", ctx->gprWord(GPR_A1)));
	}
} // namespace kw2_stubs
