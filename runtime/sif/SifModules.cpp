// Module and ELF loading from the EE through the SIF, and the EE side's
// registry of the IOP modules it loaded.

#include "runtime/sif/SifModules.h"
#include "common/TextUtil.h"
#include "common/ByteOrder.h"
#include "runtime/sif/ElfImage.h"

#include "runtime/IopCore.h"
#include "runtime/KW2Memory.h"
#include "runtime/KW2Runtime.h"
#include "runtime/QvRuntimeMessageLog.h"
#include "runtime/iop/GuestPath.h"
#include "runtime/sdk/SdkHandlers.h"
#include "runtime/sif/EeAddress.h"
#include "common/LogLine.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace fs = std::filesystem;

namespace kw2x::sif
{
	namespace
	{
		// Keeps the EE side's record of loaded IOP modules and also loads ELF files and module
		// images for the guest. One registry, shared by the whole process, links ids to records
		// and name keys to ids; the functions that use it take its mutex themselves, so none may
		// be called with that mutex held. A module buffer is named by a hash of its bytes, loaded
		// by the runtime, then registered and logged. An ELF load goes from the guest path to a
		// host file, is planned, copied, and answered with entry, gp and sp. Apart from the
		// registry, only log counters outlive a call.
		struct SifModuleRegistry
		{
			std::mutex mutex;
			std::unordered_map<int32_t, SifModuleRecord> byId;
			// Maps a key to the id that holds it now. An older record may still carry the same key
			// after losing it to another id.
			std::unordered_map<std::string, int32_t> byKey;
			// Ids in the order they were first registered, each once.
			std::vector<int32_t> order;
			// Stays above the highest id registered: registering 7 raises it to 8. Forgetting a
			// module does not lower it.
			int32_t nextSifModuleId = 1;
			// Log lines written so far. clearSifModules leaves it alone, so the limit covers the
			// whole run.
			int events = 0;
		};

		SifModuleRegistry& registry()
		{
			// Built on first use, which C++ makes thread-safe for a local static.
			static SifModuleRegistry r;
			return r;
		}

		std::atomic<int> g_elfFailures{0};
		std::atomic<int> g_elfSuccesses{0};
		std::atomic<int> g_filterLines{0};
		std::atomic<int> g_zeroClamps{0};

		// Names that differ only in ASCII case get the same key, so they count as one module.
		std::string moduleKey(const std::string& name)
		{
			std::string key = name;
			kw2x::iop::normalizeGuestRelativePath(key);
			return TextUtil::ToLowerAscii(key);
		}


		bool readAt(std::ifstream& in, uint64_t offset, void* out, size_t length)
		{
			// An earlier read that hit the end of the file leaves the stream in a failed state,
			// and without this the seek would fail too.
			in.clear();
			in.seekg(static_cast<std::streamoff>(offset));
			if (!in)
				return false;
			in.read(static_cast<char*>(out), static_cast<std::streamsize>(length));
			return static_cast<size_t>(in.gcount()) == length;
		}

		// Looks for the 24-byte MIPS register info block and returns the gp at its offset 20.
		// Program headers are tried first; sections are used only if none matched and the file has
		// a section table.
		std::optional<uint32_t> findElfGp(std::ifstream& in, const uint8_t* header)
		{
			const uint32_t phoff = ByteOrder::ReadLE32(header + 28), shoff = ByteOrder::ReadLE32(header + 32);
			const uint16_t phentsize = ByteOrder::ReadLE16(header + 42), phnum = ByteOrder::ReadLE16(header + 44), shentsize = ByteOrder::ReadLE16(header + 46),
						   shnum = ByteOrder::ReadLE16(header + 48);
			std::optional<uint64_t> at;
			for (uint32_t i = 0; i < phnum && !at; ++i)
			{
				uint8_t ph[32];
				if (!readAt(in, phoff + uint64_t{i} * phentsize, ph, sizeof ph))
					break;
				if (ByteOrder::ReadLE32(ph) == 0x70000000u && ByteOrder::ReadLE32(ph + 16) > 23)
					at = ByteOrder::ReadLE32(ph + 4);
			}
			for (uint32_t i = 0; i < shnum && !at && shoff; ++i)
			{
				uint8_t sh[40];
				if (!readAt(in, shoff + uint64_t{i} * shentsize, sh, sizeof sh))
					break;
				if (ByteOrder::ReadLE32(sh + 4) == 0x70000006u && ByteOrder::ReadLE32(sh + 20) > 23)
					at = ByteOrder::ReadLE32(sh + 16);
			}
			if (!at)
				return std::nullopt;
			uint8_t reginfo[24];
			if (!readAt(in, *at, reginfo, sizeof reginfo))
				return std::nullopt;
			return ByteOrder::ReadLE32(reginfo + 20);
		}
	} // namespace

	// Registering an id again under the same key adds a reference. A new id, or a known id under
	// another key, starts a fresh record with one reference. An empty name or key, or an id below
	// 1, gives -1.
	int32_t registerSifModuleName(const std::string& name, int32_t id)
	{
		if (name.empty() || id <= 0)
			return -1;
		const std::string key = moduleKey(name);
		if (key.empty())
			return -1;
		SifModuleRegistry& r = registry();
		std::lock_guard<std::mutex> lock(r.mutex);
		if (auto it = r.byId.find(id); it != r.byId.end())
		{
			if (it->second.key == key)
			{
				it->second.loaded = true;
				++it->second.refCount;
				return id;
			}
			// The id now belongs to another module, so its old key goes, but only if that key has
			// not since passed to a different id.
			if (auto k = r.byKey.find(it->second.key); k != r.byKey.end() && k->second == id)
				r.byKey.erase(k);
		}
		// The key moves to the new id and the former holder is marked unloaded. If "a.irx" had id
		// 3 and now arrives with id 5, record 3 stays in the list with 0 references and the key
		// leads to 5.
		if (auto k = r.byKey.find(key); k != r.byKey.end() && k->second != id)
			if (auto other = r.byId.find(k->second); other != r.byId.end())
			{
				other->second.refCount = 0;
				other->second.loaded = false;
			}
		r.byKey[key] = id;
		// This must come before the assignment below, which creates the entry and would make the
		// id look already listed. A replaced record keeps its old place.
		if (!r.byId.count(id))
			r.order.push_back(id);
		r.byId[id] = {id, name, key, 1, true};
		if (id >= r.nextSifModuleId)
			r.nextSifModuleId = id + 1;
		return id;
	}

	// Writes at most 24 lines. Holding the lock while writing keeps lines from different threads
	// in order.
	void logSifModuleEvent(const std::string& event, int32_t id, const std::string& path, int32_t refCount)
	{
		SifModuleRegistry& r = registry();
		std::lock_guard<std::mutex> lock(r.mutex);
		if (r.events >= 24)
			return;
		++r.events;
		const std::string line =
			"[SIF module] " + event + " id=" + std::to_string(id) + " ref=" + std::to_string(refCount) + " path=\"" + path + "\"\n";
		Log::WriteLines(LOGLEVEL_INFO, line);
		qvLogRuntimeMessage(line);
	}

	bool findSifModule(int32_t id, SifModuleRecord& out)
	{
		SifModuleRegistry& r = registry();
		std::lock_guard<std::mutex> lock(r.mutex);
		const auto it = r.byId.find(id);
		if (it == r.byId.end())
			return false;
		// A copy is handed out, so the caller can use it after the lock is gone.
		out = it->second;
		return true;
	}

	// The record stays after its last reference is dropped: a count of 1 becomes 0 and loaded
	// turns false. Another release still returns true and leaves the count at 0. For an unknown
	// id, after is not written.
	bool releaseSifModule(int32_t id, SifModuleRecord& after)
	{
		SifModuleRegistry& r = registry();
		std::lock_guard<std::mutex> lock(r.mutex);
		const auto it = r.byId.find(id);
		if (it == r.byId.end())
			return false;
		SifModuleRecord& m = it->second;
		if (m.refCount > 0)
			--m.refCount;
		m.loaded = m.refCount > 0;
		after = m;
		return true;
	}

	// Gives names as they were registered, not their keys, for loaded modules only and at most
	// limit of them.
	std::vector<std::string> loadedSifModuleNames(size_t limit)
	{
		SifModuleRegistry& r = registry();
		std::lock_guard<std::mutex> lock(r.mutex);
		std::vector<std::string> names;
		for (int32_t id : r.order)
		{
			const auto it = r.byId.find(id);
			if (it != r.byId.end() && it->second.loaded && names.size() < limit)
				names.push_back(it->second.name);
		}
		return names;
	}

	// Includes modules whose count has dropped to 0, which loadedSifModuleNames leaves out.
	std::vector<SifModuleRecord> sifModuleRecords()
	{
		SifModuleRegistry& r = registry();
		std::lock_guard<std::mutex> lock(r.mutex);
		std::vector<SifModuleRecord> out;
		for (int32_t id : r.order)
			if (const auto it = r.byId.find(id); it != r.byId.end())
				out.push_back(it->second);
		return out;
	}

	bool forgetSifModule(int32_t id)
	{
		SifModuleRegistry& r = registry();
		std::lock_guard<std::mutex> lock(r.mutex);
		const auto it = r.byId.find(id);
		if (it == r.byId.end())
			return false;
		// The key entry is removed only while it still leads to this id. This has to precede the
		// erase below, which destroys the record the key is read from.
		if (const auto k = r.byKey.find(it->second.key); k != r.byKey.end() && k->second == id)
			r.byKey.erase(k);
		r.byId.erase(it);
		r.order.erase(std::remove(r.order.begin(), r.order.end(), id), r.order.end());
		return true;
	}

	void clearSifModules()
	{
		SifModuleRegistry& r = registry();
		std::lock_guard<std::mutex> lock(r.mutex);
		r.byId.clear();
		r.byKey.clear();
		r.order.clear();
		r.nextSifModuleId = 1;
	}

	// Names a module by a 64-bit xor-and-multiply hash of its first 2048 bytes. The same bytes
	// give the same name at any address, and images that differ only after byte 2048 share one.
	std::string makeIopBufferModuleName(uint8_t* rdram, uint32_t address)
	{
		uint64_t h = 0;
		if (rdram && address)
		{
			h = 0x14650FB0739D0383ull;
			for (uint32_t i = 0; i < 2048; ++i)
			{
				const uint8_t* p = eeHostPtr(rdram, address + i);
				// An unmapped byte is hashed as 0, so an image near the end of memory still gets a
				// name.
				h = (h ^ (p ? *p : 0)) * 0x100000001B3ull;
			}
		}
		char name[40];
		// The padding fixes the length at 13 + 16 = 29 characters, which fits the buffer with its
		// terminator.
		std::snprintf(name, sizeof name, "iopbuf:fnv64:%016llx", static_cast<unsigned long long>(h));
		return name;
	}

	// Clears at most 1 MiB and stops at the first unmapped byte, leaving the bytes before it
	// cleared.
	void zeroGuestBytes(uint8_t* rdram, uint32_t address, uint32_t count)
	{
		if (!rdram || count == 0)
			return;
		if (count > 0x100000)
		{
			if (g_zeroClamps.fetch_add(1) < 8)
				Log::WarningPrintf("[SifCallRpc] clamping zero size from %u to 1048576 bytes (dst=0x%x)\n", count, address);
			count = 0x100000;
		}
		for (uint32_t i = 0; i < count; ++i)
		{
			uint8_t* p = eeHostPtr(rdram, address + i);
			if (!p)
				return;
			*p = 0;
		}
	}

	std::string resolveGuestHostPath(const std::string& guestPath)
	{
		if (guestPath.empty())
			return {};
		const RuntimePaths& p = runtimePaths();
		// Falls back from the configured root to the ELF's directory, then the working directory,
		// then ".".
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
		// An untranslatable path gives an empty string, which sifLoadElfPart turns into -1.
		if (!kw2x::iop::translateGuestPathToHost(guestPath, roots, host))
			return {};
		return host.string();
	}

	// Checks the whole image, copies it, then rereads the header to find gp. The filter is only
	// logged. On failure, error holds the reason.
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
		if (!filter.empty() && TextUtil::ToLowerAscii(filter) != "all" && g_filterLines.fetch_add(1) < 8)
			Log::WriteLines(LOGLEVEL_INFO,
				"[SifLoadElfPart] section filter \"" + std::string(filter) + "\" requested; loading PT_LOAD segments only.");
		if (!copyElfImage(in, image, rdram, memory ? memory->scratchpad() : kw2ScratchpadBase, error))
			return false;
		uint8_t header[52];
		if (!readAt(in, 0, header, sizeof header))
		{
			error = "failed to read ELF header";
			return false;
		}
		out.entry = image.entry;
		out.gp = findElfGp(in, header).value_or(0);
		// The file gives no stack pointer; sifLoadElfPart puts in the caller's.
		out.sp = 0;
		return true;
	}

	int32_t sifLoadElfPart(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime, uint32_t pathAddress,
		const std::string& filter, uint32_t recordAddress)
	{
		if (!rdram || !ctx)
			return -1;
		const std::string path = readEeString(rdram, pathAddress, 252);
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
		// Covers both a file without a register info block and one whose gp is 0.
		if (out.gp == 0)
			out.gp = ctx->gprWord(GPR_GP);
		out.sp = ctx->gprWord(GPR_SP);
		if (recordAddress)
		{
			uint8_t* record = eeHostRange(rdram, recordAddress, 16);
			if (!record)
				return -1;
			// The guest's record is four words: entry, gp, sp and a zero.
			const uint32_t words[4] = {out.entry, out.gp, out.sp, 0};
			std::memcpy(record, words, sizeof words);
		}
		if (g_elfSuccesses.fetch_add(1) < 16)
		{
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
		std::string section = readEeString(rdram, ctx->gprWord(GPR_A1), 252);
		// A missing section name is treated as "all", which also keeps the filter message quiet.
		if (section.empty())
			section = "all";
		ctx->setResult(sifLoadElfPart(rdram, ctx, runtime, ctx->gprWord(GPR_A0), section, ctx->gprWord(GPR_A2)));
	}
} // namespace kw2_syscalls

namespace kw2_stubs
{
	void hvkSifLoadElf(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		ctx->setResult(sifLoadElfPart(rdram, ctx, runtime, ctx->gprWord(GPR_A0), "all", ctx->gprWord(GPR_A1)));
	}

	// Returns the module id, or -1. The arguments are copied to host memory first, and a single
	// unmapped byte refuses the load before the runtime is called.
	void hvkSifLoadModuleBuffer(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		const uint32_t image = ctx->gprWord(GPR_A0), length = ctx->gprWord(GPR_A1), argsAddress = ctx->gprWord(GPR_A2);
		if (!rdram || !image || !runtime)
		{
			ctx->setResult(-1);
			return;
		}
		const std::string name = makeIopBufferModuleName(rdram, image);
		std::vector<uint8_t> args;
		if (length)
		{
			// Arguments are limited to 64 KiB, and a length without an address is refused.
			if (!argsAddress || length > 0x10000)
			{
				ctx->setResult(-1);
				return;
			}
			args.resize(length);
			for (uint32_t i = 0; i < length; ++i)
			{
				const uint8_t* p = eeHostPtr(rdram, argsAddress + i);
				if (!p)
				{
					ctx->setResult(-1);
					return;
				}
				args[i] = *p;
			}
		}
		const kw2x::iop::IopModuleLoadResult r =
			runtime->loadIopModuleBuffer(image, args.empty() ? nullptr : args.data(), static_cast<uint32_t>(args.size()));
		// The module is registered only after a successful load with an id of at least 1, so a
		// failed one leaves no record.
		if (r.flag && r.id >= 1)
		{
			registerSifModuleName(name, r.id);
			logSifModuleEvent("load-buffer-emulated", r.id, name, 1);
			ctx->setResult(r.id);
			return;
		}
		ctx->setResult(-1);
	}
} // namespace kw2_stubs
