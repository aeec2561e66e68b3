// The SDK's memory-card functions over host folders: each command completes
// inside its call and leaves its number and result for hvkMcSync.

#include "runtime/QvRuntimeMessageLog.h"
#include "runtime/R5900Context.h"
#include "runtime/devices/McCard.h"
#include "runtime/sdk/GuestMemoryAccess.h"
#include "runtime/sdk/SdkHandlers.h"
#include "common/Log.h"
#include "common/LogRepeats.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

namespace fs = std::filesystem;

// Gets each command's result from finish, and a plain 0 from hvkMcInit, which runs no command.
void mcNoteThreadResult(int32_t result);

namespace
{
	using kw2_stubs::guestHostPtr;
	using kw2_stubs::readGuestString;

	// The guest sees these values: finish stores one and hvkMcSync writes it to the address in a1,
	// so renumbering changes what the guest reads.
	enum McCommand : int32_t
	{
		McGetInfo = 1,
		McOpen = 2,
		McClose = 3,
		McSeek = 4,
		McRead = 5,
		McWrite = 6,
		McFlush = 10,
		McMkdir = 11,
		McChdir = 12,
		McGetDir = 13,
		McSetFileInfo = 14,
		McDelete = 15,
		McFormat = 16,
		McUnformat = 17,
		McGetEntSpace = 18,
		McRename = 19,
	};

	// Limit handed to readGuestString for each string taken from guest memory here.
	constexpr uint32_t kPathMax = 1024;

	// An argument is the low 32 bits of its register. sarg reads the same bits as signed, so
	// 0xFFFFFFFF arrives as -1.
	uint32_t arg(const R5900Context* ctx, int reg) { return ctx->r[reg].u32[0]; }
	int32_t sarg(const R5900Context* ctx, int reg) { return ctx->r[reg].s32[0]; }

	// v0 is 128 bits wide. A negative code widens with its sign, so -4 becomes 0xFFFFFFFFFFFFFFFC
	// in the low half, and the upper half is cleared so that no old bits stay there.
	void setResult(R5900Context* ctx, int64_t v)
	{
		ctx->r[GPR_V0].s64[0] = v;
		ctx->r[GPR_V0].u64[1] = 0;
	}

	// Needs the card mutex held: the last step of every command's card work.
	void finish(McHandleTable& t, int32_t command, int32_t result)
	{
		// There is one slot for both ports: a second command issued before hvkMcSync replaces the
		// number and result of the first.
		t.pendingCommand = command;
		t.pendingResult = result;
		t.pending = true;
		mcNoteThreadResult(result);
	}

	void writeInt(uint8_t* rdram, uint32_t address, int32_t value)
	{
		// A null address means the guest does not want the value. An address with fewer than four
		// bytes left in its region is skipped too, never written in part.
		if (address == 0)
			return;
		uint32_t room = 0;
		if (uint8_t* p = guestHostPtr(rdram, address, &room); p && room >= 4)
			std::memcpy(p, &value, 4);
	}

	// NotFound is kept apart from Error, a path the host could not examine. hostExists counts both
	// as absent.
	enum class Kind
	{
		NotFound,
		Error,
		File,
		Directory,
		Other
	};

	Kind kindOf(const fs::path& p)
	{
		std::error_code ec;
		// status follows links: a link to a folder counts as a Directory, and a link to nothing as
		// NotFound.
		const fs::file_status s = fs::status(p, ec);
		if (ec)
		{
			// The library may report a missing path through ec or as the not_found type, and both
			// must end as NotFound. A name the host finds too long or invalid cannot exist either;
			// other codes, such as EACCES, give Error.
			const int e = ec.value();
			return e == ENOENT || e == ENOTDIR || e == ENAMETOOLONG || e == EINVAL ? Kind::NotFound : Kind::Error;
		}
		switch (s.type())
		{
			case fs::file_type::not_found: return Kind::NotFound;
			case fs::file_type::regular: return Kind::File;
			case fs::file_type::directory: return Kind::Directory;
			default: return Kind::Other;
		}
	}
	bool hostExists(const fs::path& p)
	{
		const Kind k = kindOf(p);
		return k != Kind::NotFound && k != Kind::Error;
	}
	bool isDirectory(const fs::path& p) { return kindOf(p) == Kind::Directory; }

	// Port and slot, then the card's format: 0 when the command may go on.
	int32_t check(const McHandleTable& t, uint32_t port, uint32_t slot)
	{
		// The port is tested before it indexes t.ports. The two codes differ on purpose: -4 is no
		// usable card, -2 a card that is there but unformatted, and hvkMcGetInfo relies on telling
		// them apart.
		if (port > 1 || slot != 0)
			return -4;
		return t.ports[port].formatted ? 0 : -2;
	}

	// With write access the stream writes a copy beside the file (shadow),
	// which starts as the file's bytes unless the mode empties it.
	FILE* openCardHostFile(const fs::path& p, uint32_t mode, bool existed, fs::path& shadow)
	{
		// Bit 1 asks for writing, both low bits for reading as well. Mode 0x203 gives w+b for a
		// new file but r+b for an existing one, whose bytes survive; 0x603 gives w+b in both
		// cases. Append is tested first, so it wins over truncate.
		const bool write = (mode & 2) != 0;
		const bool both = (mode & 3) == 3;
		const bool append = (mode & 0x100) != 0, create = (mode & 0x200) != 0, truncate = (mode & 0x400) != 0;
		// A read-only open leaves shadow empty, which is how hvkMcOpen later knows that there is
		// no copy to discard.
		if (!write)
			return openRegularFile(p, "rb", kMcCardCapacity);
		const char* m;
		if (append)
			m = existed ? (both ? "a+b" : "ab") : (both ? "w+b" : "wb");
		else if (truncate || (create && !existed))
			m = both ? "w+b" : "wb";
		else
			m = "r+b";
		// Two handles writing one file each have their own copy.
		return openStagedFile(p, m, shadow, kMcCardCapacity);
	}

	// Null for a handle not in the table, which the callers report as -4. The pointer leads into
	// the table's own entry, so the lock must be held for as long as it is used.
	McOpenFile* openFile(McHandleTable& t, uint32_t handle)
	{
		auto it = t.files.find(static_cast<int32_t>(handle));
		return it == t.files.end() ? nullptr : &it->second;
	}
} // namespace

namespace
{
	// Init and End: every card file closed, handles from 1 again, nothing
	// pending, both ports back at their root (Init also formats them).
	void resetCards(bool format)
	{
		McHandleTable& t = mcHandleTable();
		std::lock_guard lock(t.mutex);
		for (auto& [h, f] : t.files)
			closeCardFile(f);
		t.files.clear();
		t.nextHandle = 1;
		t.pendingCommand = t.pendingResult = 0;
		t.pending = false;
		for (McPortState& p : t.ports)
		{
			// With format false the formatted flag is left alone: a port unformatted before
			// hvkMcEnd still answers -2 after it, until hvkMcInit or hvkMcFormat sets the flag
			// again.
			p.currentDir = "/";
			if (format)
				p.formatted = true;
		}
	}

	// A command on the card path at a2 (port a0, slot a1): `run` sees the
	// path resolved against the port's current folder, under the table's
	// lock, once the port and slot are usable.
	template <typename Run>
	void pathCommand(uint8_t* rdram, R5900Context* ctx, McCommand command, Run run)
	{
		const uint32_t port = arg(ctx, GPR_A0), slot = arg(ctx, GPR_A1);
		// Guest memory is read before the lock is taken, but the path is resolved after it,
		// because the port's current folder is shared state that hvkMcChdir may change.
		const std::string name = readGuestString(rdram, nullptr, arg(ctx, GPR_A2), kPathMax);
		McHandleTable& t = mcHandleTable();
		std::lock_guard lock(t.mutex);
		int32_t result = check(t, port, slot);
		const std::string cardPath = result == 0 ? resolveMcPath(static_cast<int>(port), name) : std::string();
		// run is called only for a usable card and a path that fits it, and what it returns
		// becomes the command's result. It runs with the mutex held, so it must not take it again.
		if (result == 0)
			result = mcPathFitsTheCard(cardPath) ? run(static_cast<int>(port), cardPath) : -4;
		finish(t, command, result);
		// v0 is 0 even when the command failed; the guest learns of the failure through hvkMcSync.
		setResult(ctx, 0);
	}
} // namespace

namespace kw2_stubs
{
	// Nothing is left pending, so an hvkMcSync straight after this call answers -1.
	void hvkMcInit(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		resetCards(true);
		openCardFolder(0);
		openCardFolder(1);
		mcNoteThreadResult(0);
		setResult(ctx, 0);
	}

	void hvkMcEnd(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		resetCards(false);
		setResult(ctx, 0);
	}

	void hvkMcGetInfo(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
	{
		const uint32_t port = arg(ctx, GPR_A0), slot = arg(ctx, GPR_A1);
		McHandleTable& t = mcHandleTable();
		int32_t result, type = 0, freeSpace = 0, format = 0;
		{
			std::lock_guard lock(t.mutex);
			result = check(t, port, slot);
			// An unformatted card is still reported as a card. A formatted one gives type 2, free
			// 8192, format 1; an unformatted one 2, 0, 0 with result -2; a wrong port or slot
			// gives three zeros with -4.
			if (result != -4)
			{
				type = 2;
				if (result == 0)
				{
					// A fixed figure: the host folder is not measured.
					freeSpace = 8192;
					format = 1;
				}
			}
			finish(t, McGetInfo, result);
		}
		// The three values reach guest memory during this call, not at the sync. The lock is
		// already released, and an address of 0 skips its value.
		writeInt(rdram, arg(ctx, GPR_A2), type);
		writeInt(rdram, arg(ctx, GPR_A3), freeSpace);
		writeInt(rdram, arg(ctx, GPR_T0), format);
		qvLogRuntimeLine("[MC] GetInfo port=" + std::to_string(port) + " type=" + std::to_string(type) + " free=" +
				std::to_string(freeSpace) + " format=" + std::to_string(format) + " result=" + std::to_string(result));
		setResult(ctx, 0);
	}

	void hvkMcOpen(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
	{
		const uint32_t mode = arg(ctx, GPR_A3);
		pathCommand(rdram, ctx, McOpen, [mode](int port, const std::string& cardPath) -> int32_t {
			const fs::path host = cardHostPath(port, cardPath);
			// Looked up before the open, which may create the file: the answer picks the stream
			// mode and, on failure, the result code.
			const bool existed = hostExists(host);
			if (cardPath == "/" || (existed && isDirectory(host)))
				return -5;
			if (!existed && !(mode & 0x200))
				return -4;
			// Opening creates at most the file itself, so its folder has to exist already, even
			// with the create bit set.
			if (!isDirectory(host.parent_path()))
				return -4;
			fs::path shadow;
			FILE* f = openCardHostFile(host, mode, existed, shadow);
			if (!f)
				return existed ? -5 : -4;
			const int32_t handle = allocateCardHandle(f, port, host, shadow);
			// With no handle, no table entry will close the stream, so it has to be ended here: a
			// plain one by fclose, a staged one together with its copy.
			if (handle < 0)
			{
				if (shadow.empty())
					std::fclose(f);
				else
					discardStagedFile(f, shadow);
			}
			// The handle travels as the command's result, so the guest gets it from hvkMcSync and
			// not from v0.
			return handle;
		});
	}

	void hvkMcClose(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		McHandleTable& t = mcHandleTable();
		std::lock_guard lock(t.mutex);
		int32_t result = -4;
		if (auto it = t.files.find(sarg(ctx, GPR_A0)); it != t.files.end())
		{
			// The entry goes even when closing fails, so the handle is spent either way and a
			// second close of it gives -4.
			result = closeCardFile(it->second) ? 0 : -4;
			t.files.erase(it);
		}
		finish(t, McClose, result);
		setResult(ctx, 0);
	}

	void hvkMcSeek(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		McHandleTable& t = mcHandleTable();
		std::lock_guard lock(t.mutex);
		int32_t result = -4;
		if (McOpenFile* f = openFile(t, arg(ctx, GPR_A0)))
		{
			const uint32_t origin = arg(ctx, GPR_A2);
			// An origin other than 1 or 2 counts from the start of the file.
			const int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
			if (std::fseek(f->file, sarg(ctx, GPR_A1), whence) != 0)
				result = -5;
			else
			{
				const long pos = std::ftell(f->file);
				// The result is the new position, not 0. One above 0x7fffffff would turn negative
				// in the 32-bit result and look like an error code, so it is reported as -5.
				result = pos < 0 || pos > 0x7fffffff ? -5 : static_cast<int32_t>(pos);
			}
		}
		finish(t, McSeek, result);
		setResult(ctx, 0);
	}

	// Read and write move only what fits in the region of the buffer.
	static void transfer(uint8_t* rdram, R5900Context* ctx, bool write)
	{
		McHandleTable& t = mcHandleTable();
		const int32_t size = sarg(ctx, GPR_A2);
		std::lock_guard lock(t.mutex);
		// A size of zero or less ends with 0 before the handle is looked up, so even an unknown
		// handle gives 0 here.
		int32_t result = 0;
		if (size >= 1)
		{
			result = -4;
			if (McOpenFile* f = openFile(t, arg(ctx, GPR_A0)))
			{
				uint32_t room = 0;
				uint8_t* p = guestHostPtr(rdram, arg(ctx, GPR_A1), &room);
				// A request for 600 bytes with 512 left in the buffer's region moves 512 and
				// reports 512. A buffer that does not resolve moves nothing and reports 0.
				size_t n = p ? std::min<size_t>(static_cast<size_t>(size), room) : 0;
				// A write goes no further than the card holds; one with no room left is refused.
				const uint64_t cardRoom = write ? stagedWriteRoom(f->file) : kNoCapacity;
				// Tested before n is cut to the card's room, since afterwards a full card would
				// look like an empty request. With 100 bytes left, a write of 600 stores 100 and
				// reports 100; the next one gets -5.
				const bool full = n && cardRoom == 0;
				n = std::min<uint64_t>(n, cardRoom);
				if (write && n)
					noteStagedWrite(f->file);
				const size_t moved = n == 0 ? 0 : write ? std::fwrite(p, 1, n, f->file) : std::fread(p, 1, n, f->file);
				if (full)
					result = -5;
				else if (std::ferror(f->file))
				{
					// The error flag stays on a stream until it is cleared. Left set, it would
					// turn each later transfer on this handle into -5 as well.
					std::clearerr(f->file);
					result = -5;
				}
				else
				{
					// No bytes wait in the stream's buffer between commands. On a stream open for
					// both, C also demands a flush or a seek between a write and a following read.
					if (write)
						std::fflush(f->file);
					result = static_cast<int32_t>(moved);
				}
			}
		}
		finish(t, write ? McWrite : McRead, result);
		setResult(ctx, 0);
	}

	void hvkMcRead(uint8_t* rdram, R5900Context* ctx, KW2Runtime*) { transfer(rdram, ctx, false); }
	void hvkMcWrite(uint8_t* rdram, R5900Context* ctx, KW2Runtime*) { transfer(rdram, ctx, true); }

	void hvkMcFlush(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		McHandleTable& t = mcHandleTable();
		std::lock_guard lock(t.mutex);
		int32_t result = -4;
		if (McOpenFile* f = openFile(t, arg(ctx, GPR_A0)))
			result = std::fflush(f->file) == 0 ? 0 : -5;
		finish(t, McFlush, result);
		setResult(ctx, 0);
	}

	void hvkMcMkdir(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
	{
		pathCommand(rdram, ctx, McMkdir, [](int port, const std::string& cardPath) -> int32_t {
			// Comes before the host checks, as their answers depend on the card's folder being
			// there.
			ensureCardFolder(port);
			const fs::path host = cardHostPath(port, cardPath);
			std::error_code ec;
			// Making a folder that exists already succeeds. A file of that name gives -5, and so
			// does a link, even one to a folder, because symlink_status does not follow it.
			if (hostExists(host))
				return fs::is_directory(fs::symlink_status(host, ec)) ? 0 : -5;
			if (fs::create_directory(host, ec) && !ec)
				return 0;
			// The parent tells the two failures apart: -5 if it is there and the host refused, -4
			// if it is missing. Missing parents are not created.
			return isDirectory(host.parent_path()) ? -5 : -4;
		});
	}

	void hvkMcChdir(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
	{
		const uint32_t port = arg(ctx, GPR_A0), slot = arg(ctx, GPR_A1);
		const std::string path = arg(ctx, GPR_A2) ? readGuestString(rdram, nullptr, arg(ctx, GPR_A2), kPathMax) : "";
		McHandleTable& t = mcHandleTable();
		// What the guest is told for a wrong port, which has no current folder to report.
		std::string folder = "/";
		int32_t result = -4;
		{
			std::lock_guard lock(t.mutex);
			if (port <= 1 && slot == 0)
			{
				// The old folder is reported unless the change succeeds: from /SAVE, a chdir to a
				// missing folder gives -4 and writes /SAVE to a3.
				folder = t.ports[port].currentDir;
				if (!t.ports[port].formatted)
					result = -2;
				else
				{
					ensureCardFolder(static_cast<int>(port));
					// A null or empty path aims at the current folder, so the call works as a
					// query. It still gives -4 if that folder has gone from the host.
					const std::string target =
						path.empty() ? t.ports[port].currentDir : resolveMcPath(static_cast<int>(port), path);
					if (isDirectory(cardHostPath(static_cast<int>(port), target)))
					{
						t.ports[port].currentDir = folder = target;
						result = 0;
					}
				}
			}
			finish(t, McChdir, result);
		}
		qvLogRuntimeLine("[MC] Chdir port=" + std::to_string(port) + " '" + path + "' -> result=" + std::to_string(result) +
				" cwd='" + folder + "'");
		if (const uint32_t out = arg(ctx, GPR_A3))
		{
			uint32_t room = 0;
			if (uint8_t* p = guestHostPtr(rdram, out, &room); p && room > 0)
			{
				// Cut to the region, the NUL kept.
				const size_t n = std::min<size_t>(folder.size(), room - 1);
				// With five bytes left in the region, /SAVES is written as /SAV and a NUL. The
				// test for room > 0 keeps room - 1 from wrapping.
				std::memcpy(p, folder.data(), n);
				p[n] = 0;
			}
		}
		setResult(ctx, 0);
	}

	void hvkMcSetFileInfo(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
	{
		pathCommand(rdram, ctx, McSetFileInfo, [](int port, const std::string& cardPath) -> int32_t {
			// The answer rests on the entry's existence alone; nothing on the host changes.
			return hostExists(cardHostPath(port, cardPath)) ? 0 : -4;
		});
	}

	void hvkMcDelete(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
	{
		pathCommand(rdram, ctx, McDelete, [](int port, const std::string& cardPath) -> int32_t {
			const fs::path host = cardHostPath(port, cardPath);
			std::error_code ec;
			// The root counts as not found, so a delete can never take the card's own folder.
			if (cardPath == "/" || !hostExists(host))
				return -4;
			// A folder has to be empty. One whose contents cannot be read is treated as not empty
			// and stays.
			if (isDirectory(host) && (!fs::is_empty(host, ec) || ec))
				return -6;
			return fs::remove(host, ec) && !ec ? 0 : -5;
		});
	}

	static void formatPort(R5900Context* ctx, bool format)
	{
		const uint32_t port = arg(ctx, GPR_A0), slot = arg(ctx, GPR_A1);
		McHandleTable& t = mcHandleTable();
		// Filled under the lock and logged after it. A refused command still finishes, with -4.
		std::string refused;
		{
			std::lock_guard lock(t.mutex);
			int32_t result = -4;
			if (port <= 1 && slot == 0)
			{
				const fs::path folder = mcPortFolder(static_cast<int>(port));
				if (!isOwnedCardFolder(static_cast<int>(port)))
					refused = folder.string();
				else
				{
					// Handles are closed after the ownership check, so a refusal leaves them open,
					// and before the wipe, so none still refers to a file that is gone. The other
					// port's handles are not touched.
					closePortHandles(static_cast<int>(port));
					std::error_code ec;
					fs::remove_all(folder, ec);
					ec.clear();
					fs::create_directories(folder, ec);
					if (!ec)
					{
						// The wipe took the marker file along with the rest, so the fresh folder
						// gets a new one.
						if (FILE* f = std::fopen((folder / kMcFolderMarker).c_str(), "wb"))
							std::fclose(f);
						t.ports[port].currentDir = "/";
						// Unformat wipes the folder just as Format does. This flag is the
						// difference: false makes check answer -2 for the port until it is
						// formatted again.
						t.ports[port].formatted = format;
						result = 0;
					}
				}
			}
			finish(t, format ? McFormat : McUnformat, result);
		}
		// A folder the program did not make as a card is never wiped.
		if (!refused.empty())
			qvLogRuntimeLine(std::string("[MC] ") + (format ? "Format" : "Unformat") + " refused: " + refused +
					" is not a card folder this program made");
		setResult(ctx, 0);
	}

	void hvkMcFormat(uint8_t*, R5900Context* ctx, KW2Runtime*) { formatPort(ctx, true); }
	void hvkMcUnformat(uint8_t*, R5900Context* ctx, KW2Runtime*) { formatPort(ctx, false); }

	void hvkMcGetEntSpace(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		McHandleTable& t = mcHandleTable();
		std::lock_guard lock(t.mutex);
		// A fixed answer: no argument is read, so port, slot and path make no difference.
		finish(t, McGetEntSpace, 1024);
		setResult(ctx, 0);
	}

	void hvkMcRename(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
	{
		const uint32_t port = arg(ctx, GPR_A0), slot = arg(ctx, GPR_A1);
		// Two paths are needed, so pathCommand does not serve here. Both are read before the lock
		// and resolved under it, against the port's current folder; only the new one is tested for
		// fitting the card.
		const std::string from = readGuestString(rdram, nullptr, arg(ctx, GPR_A2), kPathMax);
		const std::string to = readGuestString(rdram, nullptr, arg(ctx, GPR_A3), kPathMax);
		McHandleTable& t = mcHandleTable();
		std::lock_guard lock(t.mutex);
		int32_t result = check(t, port, slot);
		const std::string toPath = result == 0 ? resolveMcPath(static_cast<int>(port), to) : std::string();
		if (result == 0 && !mcPathFitsTheCard(toPath))
			result = -4;
		if (result == 0)
		{
			const fs::path a = cardHostPath(static_cast<int>(port), resolveMcPath(static_cast<int>(port), from));
			const fs::path b = cardHostPath(static_cast<int>(port), toPath);
			std::error_code ec;
			// hostExists follows links and calls a dangling one missing. The second test lets such
			// a link be renamed all the same.
			if (!hostExists(a) && !fs::is_symlink(a, ec))
				result = -4;
			else if (!isDirectory(b.parent_path()))
				result = -4;
			else
			{
				fs::rename(a, b, ec);
				result = ec ? -5 : 0;
			}
		}
		finish(t, McRename, result);
		setResult(ctx, 0);
	}

	void hvkMcSync(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
	{
		McHandleTable& t = mcHandleTable();
		bool pending;
		int32_t command, result;
		{
			std::lock_guard lock(t.mutex);
			pending = t.pending;
			command = t.pendingCommand;
			result = t.pendingResult;
			// Taking the command clears the flag, so each one is reported once and a second sync
			// gets -1. The number and result are copied out first, as another command may
			// overwrite them once the lock is released.
			t.pending = false;
		}
		// With nothing pending, the guest's two output words are left as they were.
		if (!pending)
			return setResult(ctx, -1);
		// With the count of the syncs in between.
		if (const Log::RepeatedLines::Take take = t.syncLines.Next("[MC] Sync"); take.write)
			qvLogRuntimeLine("[MC] Sync cmd=" + std::to_string(command) + " result=" + std::to_string(result)
				+ (take.held ? " (" + std::to_string(take.held) + " more syncs since the last line)" : ""));
		writeInt(rdram, arg(ctx, GPR_A1), command);
		writeInt(rdram, arg(ctx, GPR_A2), result);
		// Commands are finished before their calls return, so the first sync after one succeeds;
		// there is no answer for a command still running.
		setResult(ctx, 1);
	}

	// The save screen's sizes and its file-select cursor.
	void mcGetConfigCapacitySize(uint8_t*, R5900Context* ctx, KW2Runtime*) { setResult(ctx, 52); }
	void mcGetFreeCapacitySize(uint8_t*, R5900Context* ctx, KW2Runtime*) { setResult(ctx, 103); }
	void mcGetIconCapacitySize(uint8_t*, R5900Context* ctx, KW2Runtime*) { setResult(ctx, 964); }
	void mcGetIconFileCapacitySize(uint8_t*, R5900Context* ctx, KW2Runtime*) { setResult(ctx, 46072); }
	void mcGetSaveFileCapacitySize(uint8_t*, R5900Context* ctx, KW2Runtime*) { setResult(ctx, 2104); }

	// The cursor sits in the card table but is atomic, so the functions below use it without the
	// table's mutex.
	static std::atomic<int32_t>& cursor() { return mcHandleTable().fileSelectCursor; }

	void mcGetFileSelectWindowCursol(uint8_t*, R5900Context* ctx, KW2Runtime*) { setResult(ctx, cursor().load()); }
	void mcSetFileSelectWindowCursol(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		cursor() = std::clamp(sarg(ctx, GPR_A1), -1, 15);
		setResult(ctx, 0);
	}
	void mcMoveFileSelectWindowCursor(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		// The sum is made in 64 bits because the step comes from the guest: 15 plus 0x7fffffff
		// would overflow 32 bits, but here it is cut to 15.
		cursor() = static_cast<int32_t>(std::clamp<int64_t>(int64_t(cursor().load()) + sarg(ctx, GPR_A1), -1, 15));
		setResult(ctx, 0);
	}
	void mcSetFileSelectWindowCursolInit(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		cursor() = 0;
		setResult(ctx, 0);
	}
	void mcSelectFileInfoInit(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		cursor() = 0;
		setResult(ctx, 1);
	}
	void mcGetStringEnd(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
	{
		const uint32_t a0 = arg(ctx, GPR_A0);
		const std::string s = readGuestString(rdram, nullptr, a0, kPathMax);
		// The guest address of the string's end, not its length: abc at 0x1000 gives 0x1003. The
		// cast to signed keeps v0 sign-extended, as setResult would leave it.
		ctx->r[GPR_V0].s64[0] = static_cast<int32_t>(a0 + static_cast<uint32_t>(s.size()));
		ctx->r[GPR_V0].u64[1] = 0;
	}
} // namespace kw2_stubs
