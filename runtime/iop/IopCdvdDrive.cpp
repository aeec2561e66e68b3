/*
 * Serves the guest's cdvdman calls and copies 2048-byte sectors into IOP memory from one of two
 * sources. cdvdmanImport unpacks the registers and passes reads to readSectors and name lookups to
 * searchFile. Both test for a configured image first, so a sector number found by a search belongs
 * to the layout that reads use. Without an image, buildVirtualDisc lays out the disc folder once
 * and caches descriptors and directories, while file contents come from the host on demand.
 * Completion runs no guest code here: it leaves a callback for takePendingCallback. reset closes
 * the host files and drops the layout.
 */
#include "runtime/iop/IopCdvdDrive.h"
#include "common/ByteOrder.h"

#include "common/TextUtil.h"
#include "runtime/iop/GuestPath.h"
#include "runtime/iop/IopHost.h"
#include "runtime/iop/IopMemory.h"
#include "runtime/iop/IopThreadManager.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <system_error>

namespace kw2x::iop::detail
{
	namespace
	{
		namespace fs = std::filesystem;
		using namespace r3000;

		constexpr uint32_t kFirstLbn = 20;
		constexpr uint32_t kMaxSectorsPerRead = 1024;

		// A directory record is 33 fixed bytes plus the name, padded to an even length: a 7-byte
		// name gives 40, an 8-byte name 33 + 8 + 1 = 42.
		uint32_t recordLength(size_t nameLength) { return static_cast<uint32_t>(33 + nameLength + (nameLength % 2 == 0 ? 1 : 0)); }

		// ISO9660 stores numbers in both byte orders, little-endian first. The value 2048 becomes
		// 00 08 00 00 00 00 08 00.
		void both32(uint8_t* p, uint32_t v)
		{
			for (int i = 0; i < 4; ++i)
			{
				p[i] = static_cast<uint8_t>(v >> (8 * i));
				p[7 - i] = static_cast<uint8_t>(v >> (8 * i));
			}
		}
		void both16(uint8_t* p, uint16_t v)
		{
			p[0] = p[3] = static_cast<uint8_t>(v);
			p[1] = p[2] = static_cast<uint8_t>(v >> 8);
		}

		void writeDirectoryRecord(uint8_t* at, uint32_t lbn, uint32_t size, bool directory, std::string_view name)
		{
			const uint32_t length = recordLength(name.size());
			// Clearing the whole record first leaves the fields not set below, and the pad byte
			// after an even-length name, at zero.
			std::memset(at, 0, length);
			// The length has to fit one byte; the 200-character cut in isoNameForHostEntry keeps
			// it at 236 or less.
			at[0] = static_cast<uint8_t>(length);
			both32(at + 2, lbn);
			both32(at + 10, size);
			at[25] = directory ? 2 : 0;
			both16(at + 28, 1);
			at[32] = static_cast<uint8_t>(name.size());
			std::memcpy(at + 33, name.data(), name.size());
		}

		// Places records in sectors as the volume writes them; returns the bytes used.
		uint32_t placeRecord(uint32_t offset, uint32_t length)
		{
			// A record may not straddle two sectors. At offset 2030 a 42-byte record would end at
			// 2072, so it moves to 2048; at 2006 it ends exactly at 2048 and stays. The result is
			// where the record starts, and callers add its length themselves.
			if (offset % IopCdvdDrive::kSectorSize + length > IopCdvdDrive::kSectorSize)
				offset = (offset / IopCdvdDrive::kSectorSize + 1) * IopCdvdDrive::kSectorSize;
			return offset;
		}

		void padded(uint8_t* at, std::string_view text, size_t width)
		{
			// Volume descriptor text is filled with spaces, not zeros; text longer than the field
			// is cut.
			std::memset(at, ' ', width);
			std::memcpy(at, text.data(), std::min(text.size(), width));
		}
	} // namespace

	std::string IopCdvdDrive::isoNameForHostEntry(const fs::path& path, bool isDirectory)
	{
		std::string name = path.filename().string();
		for (char& c : name)
		{
			const auto b = static_cast<unsigned char>(c);
			// Bytes outside ASCII become underscores one by one, so a multi-byte UTF-8 character
			// turns into several of them.
			c = b >= 0x80 ? '_' : static_cast<char>(std::toupper(b));
		}
		// The cut comes before the version suffix, so a long file name ends up as 202 characters
		// with its ";1" intact.
		if (name.size() > 200)
			name.resize(200);
		if (!isDirectory && name.find(';') == std::string::npos)
			name += ";1";
		return name;
	}

	std::string IopCdvdDrive::normaliseIsoName(std::string name)
	{
		const size_t semi = name.rfind(';');
		// A suffix is dropped only when at least one character follows the semicolon and all of
		// them are digits: "movie.bin;1" becomes "MOVIE.BIN", while "A;" and "A;B" keep theirs.
		if (semi != std::string::npos && semi + 1 < name.size() &&
			std::all_of(name.begin() + static_cast<std::ptrdiff_t>(semi) + 1, name.end(),
				[](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }))
			name.resize(semi);
		return TextUtil::ToUpperAscii(name);
	}

	void IopCdvdDrive::reset()
	{
		// The handles live in m_imageFile and in the entries, so they are closed before those are
		// cleared; the other order would leak them. The destructor comes through here too, which
		// means the host must outlive the drive.
		if (m_imageFile)
			m_host.closeHostFile(m_imageFile);
		for (VirtualDiscEntry& e : m_entries)
			if (e.hostFile)
				m_host.closeHostFile(e.hostFile);
		m_callbackFunction = m_callbackGp = 0;
		m_pending = {};
		m_lastError = m_controlMode = m_eventFlagId = 0;
		m_discBuilt = m_discValid = false;
		m_imageFile = 0;
		m_totalSectors = 0;
		m_entries.clear();
		m_sectorCache.clear();
	}

	PendingCdCallback IopCdvdDrive::takePendingCallback()
	{
		PendingCdCallback p = m_pending;
		// Only the flag is cleared. The caller tests it in the returned copy, because the other
		// fields keep their last values.
		m_pending.pending = false;
		return p;
	}

	// Sets the event flag if the guest has asked for one, and queues the callback if one is
	// registered. There is a single slot, so a second completion before takePendingCallback
	// replaces the first.
	void IopCdvdDrive::signalCompletion(uint32_t code)
	{
		if (m_eventFlagId)
			m_threads.setEventFlag(m_eventFlagId, 0x29);
		if (m_callbackFunction)
			m_pending = {m_callbackFunction, m_callbackGp, code, true};
	}

	// Arguments arrive in a0 to a2 and the result goes to v0. False means the index is not handled
	// here, and the registers are then untouched.
	bool IopCdvdDrive::cdvdmanImport(uint16_t index, IopCpuState& s)
	{
		uint32_t* r = s.gpr;
		switch (index)
		{
		case 4:
			// Any argument but 5 drops the registered callback together with one still waiting to
			// be taken; 5 keeps both.
			if (r[a0] != 5)
			{
				m_callbackFunction = 0;
				m_pending.pending = false;
			}
			m_lastError = 0;
			r[v0] = 1;
			return true;
		case 5: r[v0] = 1; return true;
		case 6:
			// The data is already in guest memory when the call returns, and completion is
			// signalled afterwards. A failed read signals nothing and leaves its error in
			// m_lastError for index 8.
			if (!readSectors(r[a0], r[a1], r[a2]))
			{
				r[v0] = 0;
				return true;
			}
			signalCompletion(1);
			r[v0] = 1;
			return true;
		case 7:
			m_lastError = 0;
			signalCompletion(4);
			r[v0] = 1;
			return true;
		case 8: r[v0] = static_cast<uint32_t>(m_lastError); return true;
		case 10: r[v0] = searchFile(r[a0], r[a1]) ? 1 : 0; return true;
		case 11: r[v0] = 0; return true;
		case 12: r[v0] = 0x14; return true;
		case 13: r[v0] = 2; return true;
		case 14:
			if (r[a1])
				m_memory.write32(r[a1], 0);
			r[v0] = 1;
			return true;
		case 28: r[v0] = 0x0A; return true;
		case 37:
			// The caller's gp is kept with the function so that the callback can later run with
			// the global pointer of the module that registered it. The previous function is
			// returned, so v0 is set before the field is overwritten.
			m_callbackGp = r[gp];
			r[v0] = m_callbackFunction;
			m_callbackFunction = r[a0];
			return true;
		case 50:
		{
			const int32_t code = static_cast<int32_t>(r[a0]);
			const uint32_t param = r[a1];
			switch (code)
			{
			case -23: r[v0] = param ? m_memory.read32(param) : 0; break;
			case -18: r[v0] = 0; break;
			case -17: r[v0] = 5000; break;
			case -15: r[v0] = 15000; break;
			case -11:
				// The flag is created on the first request and the same id is handed out from then
				// on. Until then signalCompletion has no flag to set.
				if (!m_eventFlagId)
					m_eventFlagId = m_threads.createEventFlag(2, 0, 0x29);
				r[v0] = static_cast<uint32_t>(m_eventFlagId);
				break;
			case -9: r[v0] = 550; break;
			case -2:
				m_lastError = param ? m_memory.read8(param) : 0;
				r[v0] = static_cast<uint32_t>(m_lastError);
				break;
			case -1:
			case 0:
			case 1:
			case 2:
				// These four codes share one path: the low byte of the last error is stored if the
				// guest gave an address, and the mode is returned. Code -1 only queries, while 0,
				// 1 and 2 also become the new mode.
				if (param)
					m_memory.write32(param, static_cast<uint32_t>(m_lastError) & 0xff);
				if (code != -1)
					m_controlMode = code;
				r[v0] = static_cast<uint32_t>(m_controlMode);
				break;
			default: r[v0] = 0; break;
			}
			return true;
		}
		case 75: r[v0] = 1; return true;
		default: return false;
		}
	}

	bool IopCdvdDrive::readImage(uint64_t offset, uint8_t* out, uint64_t length)
	{
		// The image is opened on the first read and kept open until reset. A failed open leaves
		// the handle at 0, so the next read tries again.
		if (!m_imageFile)
			m_imageFile = m_host.openHostFile(m_host.hostRootForDevice(2));
		if (!m_imageFile)
			return false;
		uint64_t got = 0;
		// A short read counts as a failure, so callers never see a partly filled buffer reported
		// as good.
		return m_host.readHostFile(m_imageFile, offset, out, length, got) && got == length;
	}

	bool IopCdvdDrive::readSectors(uint32_t lbn, uint32_t count, uint32_t buffer)
	{
		if (count == 0)
		{
			m_lastError = 0;
			return true;
		}
		const uint32_t p = IopMemory::physicalAddress(buffer);
		// The start is compared with the RAM size before the subtraction, which would otherwise
		// wrap, and the byte count is formed in 64 bits so that a huge sector count cannot wrap
		// past the test.
		if (count > kMaxSectorsPerRead || p > kIopRamSize || uint64_t{count} * kSectorSize > kIopRamSize - p)
		{
			m_lastError = kReadError;
			return false;
		}
		// Sectors are gathered here first, so guest memory stays as it was if one of them cannot
		// be read.
		std::vector<uint8_t> data(static_cast<size_t>(count) * kSectorSize, 0);
		bool ok = false;
		if (!m_host.hostRootForDevice(2).empty())
		{
			// The configured image answers alone: a failed read is an error, not
			// a cue to read another layout.
			ok = readImage(uint64_t{lbn} * kSectorSize, data.data(), data.size());
		}
		else if (buildVirtualDisc())
		{
			ok = true;
			for (uint32_t i = 0; i < count && ok; ++i)
				ok = readVirtualSector(lbn + i, data.data() + static_cast<size_t>(i) * kSectorSize);
		}
		if (!ok || !m_memory.writeBlock(buffer, data.data(), data.size()))
		{
			m_lastError = kReadError;
			return false;
		}
		m_lastError = 0;
		return true;
	}

	bool IopCdvdDrive::readVirtualSector(uint32_t lbn, uint8_t* out)
	{
		// Volume descriptors and directories exist only in the cache, which is why directory
		// entries can be skipped in the search below.
		if (auto it = m_sectorCache.find(lbn); it != m_sectorCache.end())
		{
			std::memcpy(out, it->second.data(), kSectorSize);
			return true;
		}
		std::memset(out, 0, kSectorSize);
		for (VirtualDiscEntry& e : m_entries)
		{
			if (e.isDirectory || lbn < e.lbn || lbn >= e.lbn + e.sectors)
				continue;
			if (!e.hostFile)
				e.hostFile = m_host.openHostFile(e.hostPath.string());
			if (!e.hostFile)
				return false;
			// The last sector of a file is read short and keeps the zeros set above. A 5000-byte
			// file has three sectors; the third starts at 4096, takes 904 bytes and leaves 1144
			// zero.
			const uint64_t offset = uint64_t{lbn - e.lbn} * kSectorSize;
			const uint64_t want = std::min<uint64_t>(kSectorSize, e.size - offset);
			uint64_t got = 0;
			return m_host.readHostFile(e.hostFile, offset, out, want, got) && got == want;
		}
		// Gaps in the layout, such as sector 0, read as zeros. A sector past the end of the disc
		// is an error.
		return lbn < m_totalSectors;
	}

	bool IopCdvdDrive::scanHostDirectory(uint32_t parent, const fs::path& folder)
	{
		struct Found
		{
			fs::path path;
			std::string isoName;
			bool directory;
			uint64_t size;
		};
		std::vector<Found> found;
		std::error_code ec;
		fs::directory_iterator it(folder, ec);
		if (!ec)
			for (const fs::directory_iterator end; it != end; it.increment(ec))
			{
				if (ec)
					break;
				std::error_code sec;
				// The status of the link itself is taken, not of its target, so links are left
				// out. That keeps the scan from following a link out of the folder or round in a
				// circle.
				const fs::file_status link = it->symlink_status(sec);
				if (sec || fs::is_symlink(link))
					continue;
				const bool directory = fs::is_directory(link);
				if (!directory && !fs::is_regular_file(link))
					continue;
				uint64_t size = 0;
				if (!directory)
				{
					size = it->file_size(sec);
					if (sec)
						continue;
				}
				found.push_back({it->path(), isoNameForHostEntry(it->path(), directory), directory, size});
			}
		// The host lists a directory in no fixed order; sorting by disc name makes the layout
		// independent of it and puts the records in name order.
		std::sort(found.begin(), found.end(), [](const Found& x, const Found& y) { return x.isoName < y.isoName; });
		for (const Found& f : found)
		{
			VirtualDiscEntry e;
			e.hostPath = f.path;
			e.isoName = f.isoName;
			e.parent = parent;
			e.isDirectory = f.directory;
			e.size = f.size > 0xffffffffull ? 0xffffffffu : static_cast<uint32_t>(f.size);
			// The parent is reached by index after the push, because growing m_entries can move
			// the entries and would leave a reference dangling. The recursion below grows it
			// further.
			const uint32_t index = static_cast<uint32_t>(m_entries.size());
			m_entries.push_back(std::move(e));
			m_entries[parent].children.push_back(index);
			if (f.directory && !scanHostDirectory(index, f.path))
				return false;
		}
		return true;
	}

	bool IopCdvdDrive::buildVirtualDisc()
	{
		// Success and failure are both remembered, so a missing folder is not scanned again until
		// reset.
		if (m_discBuilt)
			return m_discValid;
		m_discBuilt = true;
		const fs::path root = m_host.hostRootForDevice(1);
		std::error_code ec;
		if (root.empty() || !fs::is_directory(root, ec))
			return false;
		m_entries.clear();
		m_sectorCache.clear();
		VirtualDiscEntry rootEntry;
		rootEntry.hostPath = root;
		rootEntry.isDirectory = true;
		m_entries.push_back(std::move(rootEntry));
		try
		{
			if (!scanHostDirectory(0, root))
				return false;
		}
		catch (const fs::filesystem_error&)
		{
			return false;
		}

		// Sizes come first: a directory's length depends only on its children's names, while its
		// records need sector numbers that cannot be given out until the lengths are known. This
		// pass must place records exactly as the one that writes them, or the bytes would overrun
		// the buffer.
		for (VirtualDiscEntry& d : m_entries)
		{
			if (!d.isDirectory)
				continue;
			uint32_t offset = 0;
			auto add = [&](size_t n) {
				const uint32_t length = recordLength(n);
				offset = placeRecord(offset, length) + length;
			};
			// Two one-byte names stand for the directory itself and its parent, which open each
			// directory.
			add(1);
			add(1);
			for (uint32_t child : d.children)
				add(m_entries[child].isoName.size());
			d.sectors = std::max<uint32_t>(1, (offset + kSectorSize - 1) / kSectorSize);
			d.size = d.sectors * kSectorSize;
		}
		// Directories are numbered before files. With a one-sector root and one subfolder they
		// take 20 and 21, and a 5000-byte file then takes 22 to 24. An empty file takes no sector
		// and shares its number with whatever follows.
		uint32_t next = kFirstLbn;
		for (VirtualDiscEntry& d : m_entries)
			if (d.isDirectory)
			{
				d.lbn = next;
				next += d.sectors;
			}
		for (VirtualDiscEntry& f : m_entries)
			if (!f.isDirectory)
			{
				f.lbn = next;
				f.sectors = static_cast<uint32_t>((uint64_t{f.size} + kSectorSize - 1) / kSectorSize);
				next += f.sectors;
			}
		m_totalSectors = std::max<uint32_t>(next, 32);

		std::vector<uint8_t> pvd(kSectorSize, 0);
		pvd[0] = 1;
		std::memcpy(&pvd[1], "CD001", 5);
		pvd[6] = 1;
		padded(&pvd[8], "KW2XRECOMP", 32);
		padded(&pvd[40], "KW2X VIRTUAL DISC", 32);
		both32(&pvd[80], m_totalSectors);
		both16(&pvd[120], 1);
		both16(&pvd[124], 1);
		both16(&pvd[128], 2048);
		// The view needs its explicit length: from a plain literal it would be empty, not one zero
		// byte. This copy of the root record is where a reader of the volume starts.
		writeDirectoryRecord(&pvd[156], m_entries[0].lbn, m_entries[0].size, true, std::string_view("\0", 1));
		pvd[881] = 1;
		// ISO9660 puts the primary descriptor in sector 16, and the terminator in the next one
		// ends the list.
		m_sectorCache[16] = std::move(pvd);
		std::vector<uint8_t> end(kSectorSize, 0);
		end[0] = 255;
		std::memcpy(&end[1], "CD001", 5);
		end[6] = 1;
		m_sectorCache[17] = std::move(end);

		for (const VirtualDiscEntry& d : m_entries)
		{
			if (!d.isDirectory)
				continue;
			std::vector<uint8_t> bytes(static_cast<size_t>(d.sectors) * kSectorSize, 0);
			uint32_t offset = 0;
			auto put = [&](const VirtualDiscEntry& e, std::string_view name) {
				const uint32_t length = recordLength(name.size());
				offset = placeRecord(offset, length);
				writeDirectoryRecord(&bytes[offset], e.lbn, e.size, e.isDirectory, name);
				offset += length;
			};
			put(d, std::string_view("\0", 1));
			// The root's parent index stays 0, so its parent record points back to itself, as
			// ISO9660 expects.
			put(m_entries[d.parent], std::string_view("\1", 1));
			for (uint32_t child : d.children)
				put(m_entries[child], m_entries[child].isoName);
			for (uint32_t i = 0; i < d.sectors; ++i)
				m_sectorCache[d.lbn + i].assign(bytes.begin() + static_cast<std::ptrdiff_t>(i) * kSectorSize,
					bytes.begin() + static_cast<std::ptrdiff_t>(i + 1) * kSectorSize);
		}
		m_discValid = true;
		return true;
	}

	namespace
	{
		// The path's components below the root, or nothing for a path that may not be looked up.
		std::optional<std::vector<std::string>> discComponents(const std::string& guestPath)
		{
			const ParsedGuestPath parsed = parseGuestPath(guestPath);
			if (parsed.deviceClass != GuestDeviceClass::Cdrom)
				return std::nullopt;
			std::vector<std::string> parts;
			size_t start = 0;
			// Empty parts and "." are skipped, so "/DATA//a.bin;1" gives DATA and A.BIN. An empty
			// path gives no parts, which the lookups take as the root.
			while (start <= parsed.path.size())
			{
				const size_t slash = parsed.path.find('/', start);
				const std::string part =
					parsed.path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
				if (part == "..")
					return std::nullopt;
				if (!part.empty() && part != ".")
					parts.push_back(IopCdvdDrive::normaliseIsoName(part));
				if (slash == std::string::npos)
					break;
				start = slash + 1;
			}
			return parts;
		}
	} // namespace

	std::optional<uint32_t> IopCdvdDrive::findVirtualEntry(const std::string& guestPath)
	{
		if (!buildVirtualDisc())
			return std::nullopt;
		const auto parts = discComponents(guestPath);
		if (!parts)
			return std::nullopt;
		uint32_t at = 0;
		for (const std::string& part : *parts)
		{
			bool found = false;
			// Both sides are normalised, so case and version do not matter. A file has no
			// children, so a path that goes on past one finds nothing.
			for (uint32_t child : m_entries[at].children)
				if (normaliseIsoName(m_entries[child].isoName) == part)
				{
					at = child;
					found = true;
					break;
				}
			if (!found)
				return std::nullopt;
		}
		return at;
	}

	std::optional<DiscFileRecord> IopCdvdDrive::findInDiscImage(const std::string& guestPath)
	{
		const auto parts = discComponents(guestPath);
		if (!parts)
			return std::nullopt;
		uint8_t pvd[kSectorSize];
		if (!readImage(16ull * kSectorSize, pvd, kSectorSize) || pvd[0] != 1 || std::memcmp(pvd + 1, "CD001", 5) != 0)
			return std::nullopt;
		// The root record sits at byte 156 of the descriptor; its sector number is 2 bytes in and
		// its size 10 bytes in.
		DiscFileRecord cur{ByteOrder::ReadLE32(pvd + 158), ByteOrder::ReadLE32(pvd + 166), true, {}};
		for (const std::string& part : *parts)
		{
			// The size comes from the image, so it is bounded at 1 MiB before it decides an
			// allocation.
			if (!cur.isDirectory || cur.size == 0 || cur.size > 0x100000)
				return std::nullopt;
			std::vector<uint8_t> extent(cur.size);
			if (!readImage(uint64_t{cur.lbn} * kSectorSize, extent.data(), extent.size()))
				return std::nullopt;
			bool found = false;
			for (size_t off = 0; off < extent.size();)
			{
				const uint8_t length = extent[off];
				// A zero length means the rest of this sector holds no records. From offset 2010
				// the walk goes on at 2048.
				if (length == 0)
				{
					off = (off / kSectorSize + 1) * kSectorSize;
					continue;
				}
				if (off + 33 > extent.size())
					return std::nullopt;
				// The name is cut at the end of the extent, whatever length the record claims.
				const size_t nameLength = std::min<size_t>(extent[off + 32], extent.size() - off - 33);
				const std::string name(reinterpret_cast<const char*>(&extent[off + 33]), nameLength);
				if (normaliseIsoName(name) == part)
				{
					cur = {ByteOrder::ReadLE32(&extent[off + 2]), ByteOrder::ReadLE32(&extent[off + 10]), (extent[off + 25] & 2) != 0, name};
					found = true;
					break;
				}
				off += length;
			}
			if (!found)
				return std::nullopt;
		}
		return cur;
	}

	bool IopCdvdDrive::searchFile(uint32_t recordAddress, uint32_t nameAddress)
	{
		if (!recordAddress || !nameAddress)
			return false;
		const std::string name = m_memory.readString(nameAddress, 1024);
		DiscFileRecord hit;
		if (!m_host.hostRootForDevice(2).empty())
		{
			const auto found = findInDiscImage(name);
			if (!found)
				return false;
			hit = *found;
		}
		else
		{
			const auto index = findVirtualEntry(name);
			if (!index)
				return false;
			const VirtualDiscEntry& e = m_entries[*index];
			hit = {e.lbn, e.size, e.isDirectory, e.isoName};
		}
		// The guest receives 32 bytes: sector number, size, up to 16 bytes of the name without its
		// version, and a directory flag at byte 24. The rest stays zero.
		uint8_t record[32] = {};
		std::memcpy(record, &hit.lbn, 4);
		std::memcpy(record + 4, &hit.size, 4);
		const std::string stored = normaliseIsoName(hit.name);
		std::memcpy(record + 8, stored.data(), std::min<size_t>(stored.size(), 16));
		record[24] = hit.isDirectory ? 2 : 0;
		return m_memory.writeBlock(recordAddress, record, sizeof record);
	}
} // namespace kw2x::iop::detail
