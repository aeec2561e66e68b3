/*
 * Stands in for the real host with in-memory state that a test can set up and inspect afterwards.
 * EE memory is one flat buffer, and its accessors share a single range check. Files are loaded
 * whole on opening and then served from a map by handle, while opened paths, SIF commands and log
 * lines pile up in vectors in the order they arrive.
 */
#pragma once
// A host for the IOP side in tests: a few MiB of EE memory, host folders on
// disk, and a record of log lines and SIF packets.

#include "NullHost.h"

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace iop_test
{
	class FakeHost : public NullHost
	{
	public:
		static constexpr uint32_t kEeSize = 0x400000;

		FakeHost() : ee(kEeSize) {}

		// Subtracting instead of adding keeps the check free of overflow. With address 0x3FFFF0 a
		// length of 0x10 passes and 0x11 fails; address 0x400000 itself passes only with length 0.
		bool eeRange(uint32_t address, uint64_t length) const { return address <= kEeSize && length <= kEeSize - address; }

		bool readEeMemory(uint32_t address, void* destination, uint64_t length) override
		{
			if (!eeRange(address, length) || (!destination && length))
				return false;
			// A zero-length copy succeeds even with a null pointer, and skipping it avoids
			// indexing ee one past its end when address equals kEeSize.
			if (length)
				std::memcpy(destination, &ee[address], length);
			return true;
		}
		bool writeEeMemory(uint32_t address, const void* source, uint64_t length) override
		{
			if (!eeRange(address, length) || (!source && length))
				return false;
			if (length)
				std::memcpy(&ee[address], source, length);
			return true;
		}
		bool zeroEeMemory(uint32_t address, uint64_t length) override
		{
			if (!eeRange(address, length))
				return false;
			std::memset(&ee[address], 0, length);
			return true;
		}
		bool translateEeAddress(uint32_t address, uint32_t& offset) override
		{
			// Addresses map one to one, without mirrors or segment bits. The offset is written
			// even when the address is refused.
			offset = address;
			return address < kEeSize;
		}

		std::string hostRootForDevice(int32_t kind) override
		{
			if (kind == 1)
				return discRoot;
			if (kind == 3)
				return hostRoot;
			return baseRoot;
		}
		// "host0:" and "cdrom0:" map into their folders; anything else maps
		// as given (a careless translation the loader must not trust).
		std::string resolveHostPath(std::string_view guest) override
		{
			// Prefixes match in lower case only, and the rest is appended as it stands:
			// "host0:a/../b" becomes hostRoot + "/a/../b". With passThrough off, any other path
			// gives an empty string.
			const std::string g(guest);
			if (g.rfind("host0:", 0) == 0)
				return hostRoot + "/" + g.substr(6);
			if (g.rfind("cdrom0:", 0) == 0)
				return discRoot + "/" + g.substr(7);
			return passThrough ? g : std::string();
		}
		uint64_t openHostFile(std::string_view path) override
		{
			std::ifstream f(std::string(path), std::ios::binary);
			// Handle 0 means failure, which is why nextHandle starts at 1.
			if (!f)
				return 0;
			const uint64_t h = nextHandle++;
			// The contents are a snapshot, so later changes to the file on disk do not show
			// through this handle.
			files[h] = std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
			opened.emplace_back(path);
			return h;
		}
		bool hostFileSize(uint64_t handle, uint64_t& size) override
		{
			auto it = files.find(handle);
			if (it == files.end())
				return false;
			size = it->second.size();
			return true;
		}
		bool readHostFile(uint64_t handle, uint64_t offset, void* buffer, uint64_t length, uint64_t& bytesRead) override
		{
			auto it = files.find(handle);
			if (it == files.end())
				return false;
			const auto& b = it->second;
			// Reading at or past the end succeeds with 0 bytes. For a 10-byte file, offset 8 and
			// length 5 give 2 bytes.
			bytesRead = offset >= b.size() ? 0 : std::min<uint64_t>(length, b.size() - offset);
			if (bytesRead)
				std::memcpy(buffer, b.data() + offset, bytesRead);
			return true;
		}
		void closeHostFile(uint64_t handle) override { files.erase(handle); }
		bool callEeFunction(const uint32_t[6], int32_t* result) override
		{
			if (result)
				*result = 0;
			// No EE code runs here: each call reports failure, with the result zeroed.
			return false;
		}
		bool sendSifCommandToEe(uint32_t commandId, const void* packet, uint64_t length) override
		{
			const auto* p = static_cast<const uint8_t*>(packet);
			// The bytes are copied, so a test can look at them after the sender's buffer is gone.
			commands.push_back({commandId, std::vector<uint8_t>(p, p + length)});
			return true;
		}
		void log(int32_t level, std::string_view text) override { logs.push_back({level, std::string(text)}); }

		bool logged(int level, const std::string& text) const
		{
			for (const auto& l : logs)
				if (l.first == level && l.second.find(text) != std::string::npos)
					return true;
			return false;
		}

		// Reads in the machine's own byte order; address + 4 must stay within kEeSize.
		uint32_t ee32(uint32_t address) const
		{
			uint32_t v;
			std::memcpy(&v, &ee[address], 4);
			return v;
		}

		struct Command
		{
			uint32_t id;
			std::vector<uint8_t> bytes;
		};

		std::vector<uint8_t> ee;
		std::string discRoot, hostRoot, baseRoot;
		bool passThrough = true;
		std::map<uint64_t, std::vector<uint8_t>> files;
		std::vector<std::string> opened;
		uint64_t nextHandle = 1;
		std::vector<std::pair<int, std::string>> logs;
		std::vector<Command> commands;
	};
} // namespace iop_test
