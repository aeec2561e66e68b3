/*
 * Declares the drive and the records it works with. The virtual disc is a flat list of entries
 * linked by index, with the root at 0; the first lookup or read that needs it builds it, and it
 * stays until reset.
 */
#pragma once
// The IOP's CD/DVD library: sectors from the configured disc image, or from
// a virtual ISO9660 disc laid out in memory over the disc folder, whose files
// stay on the host.

#include "runtime/iop/IopCpu.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kw2x::iop
{
	class IopHost;
}

namespace kw2x::iop::detail
{
	class IopMemory;
	class IopThreadManager;

	struct VirtualDiscEntry
	{
		std::filesystem::path hostPath;
		std::string isoName;
		// Index into the drive's entry list. The root names itself.
		uint32_t parent = 0;
		bool isDirectory = false;
		uint32_t lbn = 0;
		// Length in bytes; a directory's is a whole number of sectors, and a file's is capped at
		// 0xffffffff.
		uint32_t size = 0;
		uint32_t sectors = 0;
		// Opened on the first read of the file; 0 while closed.
		uint64_t hostFile = 0;
		std::vector<uint32_t> children;
	};

	// A completion waiting to be delivered to the guest, with the gp to run it under.
	struct PendingCdCallback
	{
		uint32_t function = 0, gp = 0, code = 0;
		bool pending = false;
	};

	struct DiscFileRecord
	{
		uint32_t lbn = 0, size = 0;
		bool isDirectory = false;
		std::string name;
	};

	class IopCdvdDrive
	{
	public:
		static constexpr int32_t kReadError = 0x30;
		static constexpr uint32_t kSectorSize = 2048;

		IopCdvdDrive(IopHost& host, IopMemory& memory, IopThreadManager& threads)
			: m_host(host), m_memory(memory), m_threads(threads)
		{
		}
		// Closes the open host files, which is also why copying is disabled: two copies would
		// close the same handles.
		~IopCdvdDrive() { reset(); }
		IopCdvdDrive(const IopCdvdDrive&) = delete;
		IopCdvdDrive& operator=(const IopCdvdDrive&) = delete;

		bool cdvdmanImport(uint16_t index, IopCpuState& state);
		PendingCdCallback takePendingCallback();
		void reset();

		bool readSectors(uint32_t lbn, uint32_t count, uint32_t buffer);
		bool searchFile(uint32_t recordAddress, uint32_t nameAddress);
		bool buildVirtualDisc();
		bool readVirtualSector(uint32_t lbn, uint8_t* out);
		std::optional<uint32_t> findVirtualEntry(const std::string& guestPath);
		std::optional<DiscFileRecord> findInDiscImage(const std::string& guestPath);

		int32_t lastError() const { return m_lastError; }
		uint32_t totalSectors() const { return m_totalSectors; }
		const std::vector<VirtualDiscEntry>& entries() const { return m_entries; }

		static std::string isoNameForHostEntry(const std::filesystem::path& path, bool isDirectory);
		static std::string normaliseIsoName(std::string name);

	private:
		bool scanHostDirectory(uint32_t parent, const std::filesystem::path& folder);
		void signalCompletion(uint32_t code);
		bool readImage(uint64_t offset, uint8_t* out, uint64_t length);

		IopHost& m_host;
		IopMemory& m_memory;
		IopThreadManager& m_threads;
		uint32_t m_callbackFunction = 0;
		uint32_t m_callbackGp = 0;
		PendingCdCallback m_pending;
		int32_t m_lastError = 0;
		int32_t m_controlMode = 0;
		int32_t m_eventFlagId = 0;
		uint64_t m_imageFile = 0;
		// Says that a build was tried; m_discValid says whether it worked.
		bool m_discBuilt = false;
		bool m_discValid = false;
		uint32_t m_totalSectors = 0;
		std::vector<VirtualDiscEntry> m_entries;
		// Holds the volume descriptors and directories by sector number. File sectors are not kept
		// here.
		std::unordered_map<uint32_t, std::vector<uint8_t>> m_sectorCache;
	};
} // namespace kw2x::iop::detail
