// The guest's file I/O calls: open, close, read, seek, status, and the
// folder calls, over the runtime's descriptor table and guest paths.

#include "runtime/FileSystemCalls.h"

#include "runtime/KW2Runtime.h"
#include "runtime/QvRuntimeMessageLog.h"
#include "runtime/sdk/SdkHandlers.h"
#include "runtime/sdk/GuestMemoryAccess.h"
#include "runtime/sif/EeAddress.h"
#include "common/LogLine.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <system_error>
#include <unordered_map>

namespace fs = std::filesystem;

namespace
{
	constexpr uint32_t kPathLimit = 4096;
	constexpr size_t kVagCaptureLimit = 16 * 1024 * 1024;

	// Collects what the guest reads from one descriptor, beginning with a read that starts with
	// the VAG magic. The address of that first guest buffer is kept because the sample is
	// registered under it on close.
	struct VagReadCapture
	{
		std::vector<uint8_t> bytes;
		uint32_t firstBufferAddress = 0;
	};

	// Guards the captures, which are keyed by descriptor.
	std::mutex g_vagMutex;
	std::unordered_map<int32_t, VagReadCapture> g_vagCaptures;

	uint32_t a(const R5900Context* ctx, uint32_t reg) { return ctx->gprWord(reg); }

	// Accepts the letters VAGp in either byte order. It reads four bytes, so callers check the
	// length first.
	bool isVagMagic(const uint8_t* p)
	{
		const uint32_t be = static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
		return be == 0x56414770u || be == 0x70474156u;
	}

	// A guest path pointer: null when nothing maps there.
	bool guestPath(uint8_t* rdram, uint32_t address, std::string& out)
	{
		if (!kw2x::sif::eeHostPtr(rdram, address))
			return false;
		out = kw2_stubs::readGuestString(rdram, nullptr, address, kPathLimit);
		return true;
	}

	void note(const std::string& text)
	{
		Log::WriteLines(LOGLEVEL_INFO, text);
		qvLogRuntimeMessage(text);
	}
} // namespace

// Converts to the host's local time zone. tm counts months from 0 and years from 1900, hence the
// additions: month 0 and year 99 become 1 and 1999. A time that can't be converted gives a default
// record.
FioTime FioTime::fromSeconds(int64_t secondsSince1970)
{
	const std::time_t t = static_cast<std::time_t>(secondsSince1970);
	std::tm local{};
	if (!localtime_r(&t, &local))
		return {};
	FioTime out;
	out.second = static_cast<uint8_t>(local.tm_sec);
	out.minute = static_cast<uint8_t>(local.tm_min);
	out.hour = static_cast<uint8_t>(local.tm_hour);
	out.day = static_cast<uint8_t>(local.tm_mday);
	out.month = static_cast<uint8_t>(local.tm_mon + 1);
	out.year = static_cast<uint16_t>(local.tm_year + 1900);
	return out;
}

kw2x::iop::GuestDeviceRoots currentGuestDeviceRoots()
{
	const RuntimePaths& p = runtimePaths();
	return {p.hostRoot, p.cdRoot, p.memoryCardRoot};
}

// Fills out for a guest path and returns whether the path exists. ROM0 files are answered by the
// device itself, with a size but no times; other devices are translated to a host path. out is
// reset first, so a failed call leaves no values from an earlier one.
bool statGuestPath(std::string_view guestPath, const kw2x::iop::GuestDeviceRoots& roots, const Rom0Device& rom0,
	GuestPathStat& out)
{
	using kw2x::iop::GuestDeviceClass;
	out = GuestPathStat{};
	const kw2x::iop::ParsedGuestPath parsed = kw2x::iop::parseGuestPath(guestPath);
	if (parsed.deviceClass == GuestDeviceClass::None)
		return false;
	if (parsed.deviceClass == GuestDeviceClass::Rom0)
	{
		uint64_t size = 0;
		if (!rom0.fileSize(parsed.path, size))
			return false;
		out.readOnly = true;
		out.size = static_cast<int64_t>(size);
		return true;
	}
	fs::path host;
	if (!kw2x::iop::translateGuestPathToHost(guestPath, roots, host))
		return false;
	std::error_code ec;
	const fs::file_status status = fs::status(host, ec);
	if (ec || !fs::exists(status))
		return false;
	out.isDirectory = fs::is_directory(status);
	if (!out.isDirectory)
	{
		// Asked for files only, since file_size gives no useful answer for a folder.
		const uintmax_t size = fs::file_size(host, ec);
		if (ec)
		{
			out.size = -1;
			return false;
		}
		out.size = static_cast<int64_t>(size);
	}
	// Failing to read the time does not fail the call; the times then keep their defaults. The
	// host's modification time stands in for all three.
	const fs::file_time_type written = fs::last_write_time(host, ec);
	if (!ec)
	{
		const auto system = std::chrono::file_clock::to_sys(written);
		const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
		out.createTime = out.accessTime = out.modifyTime = seconds;
	}
	out.readOnly = (status.permissions() & fs::perms::owner_write) == fs::perms::none;
	return true;
}

// Drops the captured data of all descriptors, so that a number used again later does not add to an
// old capture.
void fioForgetVagCaptures()
{
	std::lock_guard<std::mutex> lock(g_vagMutex);
	g_vagCaptures.clear();
}

namespace kw2_syscalls
{
	// Like the other calls here, this takes its arguments from the guest's registers and answers
	// through setResult, with -1 for failure. The result is the value from the descriptor table's
	// open.
	void fioOpen(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		std::string path;
		if (!guestPath(rdram, a(ctx, GPR_A0), path))
		{
			Log::Line(LOGLEVEL_ERROR) << "fioOpen error: Invalid path address";
			ctx->setResult(-1);
			return;
		}
		if (!runtime)
		{
			ctx->setResult(-1);
			return;
		}
		ctx->setResult(runtime->fioFiles.open(path, a(ctx, GPR_A1), currentGuestDeviceRoots(), runtime->rom0));
	}

	// Closes the descriptor and, if its reads were captured as a VAG file, registers the sample
	// with the host audio. When the close fails, the capture stays as it is.
	void fioClose(uint8_t*, R5900Context* ctx, KW2Runtime* runtime)
	{
		const int32_t fd = static_cast<int32_t>(a(ctx, GPR_A0));
		if (!runtime || runtime->fioFiles.close(fd) != 0)
		{
			ctx->setResult(-1);
			return;
		}
		VagReadCapture capture;
		bool found = false;
		{
			std::lock_guard<std::mutex> lock(g_vagMutex);
			const auto it = g_vagCaptures.find(fd);
			if (it != g_vagCaptures.end())
			{
				// Moved out under the lock and used after it, so that registering a sample does
				// not hold up reads in other threads. Erasing the entry lets the descriptor number
				// start afresh when it is reused.
				capture = std::move(it->second);
				g_vagCaptures.erase(it);
				found = true;
			}
		}
		// A capture below 48 bytes is dropped. This test also comes before isVagMagic because a
		// capture can be empty.
		if (found && capture.bytes.size() >= 48 && isVagMagic(capture.bytes.data()))
			runtime->hostAudio.registerVagSample(capture.bytes.data(), capture.bytes.size(), capture.firstBufferAddress);
		ctx->setResult(0);
	}

	// Reads straight into guest memory and keeps a copy of VAG data on the way. The buffer is
	// checked even for a length of 0, so a bad address gives -1 and not 0.
	void fioRead(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		const int32_t fd = static_cast<int32_t>(a(ctx, GPR_A0));
		const uint32_t buffer = a(ctx, GPR_A1);
		uint32_t length = a(ctx, GPR_A2);
		uint32_t room = 0;
		uint8_t* host = kw2x::sif::eeHostPtr(rdram, buffer, &room);
		if (!host)
		{
			Log::Line(LOGLEVEL_ERROR) << "fioRead error: Invalid buffer address for fd " << fd;
			ctx->setResult(-1);
			return;
		}
		if (!runtime)
		{
			Log::Line(LOGLEVEL_ERROR) << "fioRead error: Invalid file descriptor " << fd;
			ctx->setResult(-1);
			return;
		}
		if (length == 0)
		{
			ctx->setResult(0);
			return;
		}
		// Never past the end of RDRAM or of the scratchpad.
		if (length > room)
			length = room;
		// The count can be smaller than the guest asked for, either because the file ended or
		// because the length was cut to the room left in memory.
		const int64_t got = runtime->fioFiles.read(fd, host, length);
		if (got < 0)
		{
			ctx->setResult(-1);
			return;
		}
		{
			std::lock_guard<std::mutex> lock(g_vagMutex);
			const auto it = g_vagCaptures.find(fd);
			if (it != g_vagCaptures.end())
			{
				// A read that would take the capture past the limit is left out of it as a whole;
				// the guest still gets its data.
				if (it->second.bytes.size() + static_cast<size_t>(got) <= kVagCaptureLimit)
					it->second.bytes.insert(it->second.bytes.end(), host, host + got);
			}
			else if (got > 3 && isVagMagic(host))
			{
				VagReadCapture& c = g_vagCaptures[fd];
				c.firstBufferAddress = buffer;
				if (static_cast<size_t>(got) <= kVagCaptureLimit)
					c.bytes.assign(host, host + got);
			}
		}
		ctx->setResult(static_cast<int32_t>(got));
	}

	void fioLseek(uint8_t*, R5900Context* ctx, KW2Runtime* runtime)
	{
		const int32_t fd = static_cast<int32_t>(a(ctx, GPR_A0));
		const int32_t offset = static_cast<int32_t>(a(ctx, GPR_A1));
		const int32_t whence = static_cast<int32_t>(a(ctx, GPR_A2));
		if (!runtime)
		{
			Log::Line(LOGLEVEL_ERROR) << "fioLseek error: Invalid file descriptor " << fd;
			ctx->setResult(-1);
			return;
		}
		// Rejected here, so the descriptor table gets no other value than 0, 1 or 2.
		if (whence < 0 || whence > 2)
		{
			Log::Line(LOGLEVEL_ERROR) << "fioLseek error: Invalid whence value " << whence << " for fd " << fd;
			ctx->setResult(-1);
			return;
		}
		const int64_t at = runtime->fioFiles.seek(fd, offset, whence);
		if (at < 0)
		{
			ctx->setResult(-1);
			return;
		}
		ctx->setResult(static_cast<int32_t>(at));
	}

	void fioGetstat(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		std::string path;
		if (!guestPath(rdram, a(ctx, GPR_A0), path))
		{
			Log::Line(LOGLEVEL_ERROR) << "fioGetstat error: Invalid path addr";
			ctx->setResult(-1);
			return;
		}
		// The whole record must fit at this address, not just its first byte, because it is
		// written in one piece below.
		uint8_t* out = kw2x::sif::eeHostRange(rdram, a(ctx, GPR_A1), sizeof(FioStat));
		if (!out)
		{
			Log::Line(LOGLEVEL_ERROR) << "fioGetstat error: Invalid buffer addr";
			ctx->setResult(-1);
			return;
		}
		GuestPathStat st;
		if (!runtime || !statGuestPath(path, currentGuestDeviceRoots(), runtime->rom0, st))
		{
			ctx->setResult(-1);
			return;
		}
		FioStat record;
		// 0x20 marks a folder and 0x10 a file; the low digit holds the permissions, 5 without and
		// 7 with write access. A read-only file gives 0x15, a writable folder 0x27.
		record.mode = (st.isDirectory ? 0x20u : 0x10u) + (st.readOnly ? 5u : 7u);
		const uint64_t size = static_cast<uint64_t>(st.size);
		// The size is split into two 32-bit halves: 0x100000010 is stored as 0x10 with a high part
		// of 1.
		record.size = static_cast<uint32_t>(size);
		record.sizeHigh = static_cast<uint32_t>(size >> 32);
		record.createTime = FioTime::fromSeconds(st.createTime);
		record.accessTime = FioTime::fromSeconds(st.accessTime);
		record.modifyTime = FioTime::fromSeconds(st.modifyTime);
		// The record is built in a local and copied at the end, so the guest's buffer needs no
		// alignment and stays unchanged when the call fails.
		std::memcpy(out, &record, sizeof record);
		ctx->setResult(0);
	}

	void fioChdir(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		std::string path;
		if (!guestPath(rdram, a(ctx, GPR_A0), path))
		{
			Log::Line(LOGLEVEL_ERROR) << "fioChdir error: Invalid path address";
			ctx->setResult(-1);
			return;
		}
		GuestPathStat st;
		// Succeeds only for a path that exists and is a folder; a file gives -1.
		const bool ok = runtime && statGuestPath(path, currentGuestDeviceRoots(), runtime->rom0, st) && st.isDirectory;
		ctx->setResult(ok ? 0 : -1);
	}

	// Creates one folder level: the parent must already exist, since create_directory does not
	// make missing parents.
	void fioMkdir(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		std::string path;
		if (!guestPath(rdram, a(ctx, GPR_A0), path))
		{
			Log::Line(LOGLEVEL_ERROR) << "fioMkdir error: Invalid path address";
			ctx->setResult(-1);
			return;
		}
		fs::path host;
		if (!runtime || !kw2x::iop::translateGuestPathToHost(path, currentGuestDeviceRoots(), host))
		{
			Log::Line(LOGLEVEL_ERROR) << "fioMkdir error: Failed to translate path '" << path << "'";
			ctx->setResult(-1);
			return;
		}
		std::error_code ec;
		const bool created = fs::create_directory(host, ec);
		// For a folder that already exists create_directory returns false without an error, so the
		// second test makes that case a success too.
		if (created || (!ec && fs::is_directory(host, ec)))
		{
			note("fioMkdir: Created directory '" + host.string() + "'");
			ctx->setResult(0);
			return;
		}
		Log::Line(LOGLEVEL_ERROR) << "fioMkdir error: create_directory failed for '" << host.string() << "': " << ec.message();
		ctx->setResult(-1);
	}

	namespace
	{
		// Does the work of both fioRemove and fioRmdir; folderCall changes the wording of the
		// messages and nothing else.
		void removeCall(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime, const char* call, bool folderCall)
		{
			std::string path;
			if (!guestPath(rdram, a(ctx, GPR_A0), path))
			{
				Log::Line(LOGLEVEL_ERROR) << call << (folderCall ? " error: Invalid path address" : " error: Invalid path");
				ctx->setResult(-1);
				return;
			}
			fs::path host;
			if (!runtime || !kw2x::iop::translateGuestPathToHost(path, currentGuestDeviceRoots(), host))
			{
				if (folderCall)
					Log::Line(LOGLEVEL_ERROR) << call << " error: Failed to translate path '" << path << "'";
				else
					Log::Line(LOGLEVEL_ERROR) << call << " error: Path translate fail";
				ctx->setResult(-1);
				return;
			}
			std::error_code ec;
			// fs::remove also returns false when nothing exists at the path, so removing a missing
			// file gives -1. It does not delete a folder that still has entries.
			if (fs::remove(host, ec))
			{
				note(std::string(call) + (folderCall ? ": Removed directory '" : ": Removed file '") + host.string() + "'");
				ctx->setResult(0);
				return;
			}
			Log::Line(LOGLEVEL_ERROR) << call << " error: remove failed for '" << host.string() << "': " << ec.message();
			ctx->setResult(-1);
		}
	} // namespace

	void fioRemove(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime) { removeCall(rdram, ctx, runtime, "fioRemove", false); }
	void fioRmdir(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime) { removeCall(rdram, ctx, runtime, "fioRmdir", true); }
} // namespace kw2_syscalls
