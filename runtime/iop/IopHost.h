#pragma once
// The one door of the emulated IOP to the outside: EE memory and heap, SIF
// command packets towards the EE, host files, memory cards, sound and the log.

#include <cstdint>
#include <string>
#include <string_view>

namespace kw2x::iop
{
	// Operation code, then five argument words.
	struct McHostRequest
	{
		int32_t words[6] = {};
	};

	// An EE buffer named by address and size.
	struct EeBufferRef
	{
		uint32_t address = 0;
		uint32_t size = 0;
	};

	class IopHost
	{
	public:
		virtual ~IopHost() = default;

		virtual bool readEeMemory(uint32_t address, void* destination, uint64_t length) = 0;
		virtual bool writeEeMemory(uint32_t address, const void* source, uint64_t length) = 0;
		virtual bool zeroEeMemory(uint32_t address, uint64_t length) = 0;
		virtual bool translateEeAddress(uint32_t address, uint32_t& offset) = 0;

		virtual bool readIopMemory(uint32_t address, void* destination, uint64_t length) = 0;
		virtual bool writeIopMemory(uint32_t address, const void* source, uint64_t length) = 0;
		virtual bool zeroIopMemory(uint32_t address, uint64_t length) = 0;
		virtual bool translateIopAddress(uint32_t address, uint32_t& physical) = 0;

		// Kind 1: a 64-byte block, any other kind a 128-byte block; 0 when none.
		virtual uint32_t allocEeScratch(int32_t kind) = 0;
		virtual uint32_t allocEeHeap(uint32_t size, uint32_t alignment) = 0;
		virtual void freeEeHeap(uint32_t address) = 0;

		virtual void soundRpc(uint32_t sid, uint32_t function, EeBufferRef send, EeBufferRef receive) = 0;

		// Kind 1 the "cdrom0:" folder, 2 the disc image, 3 the "host0:" folder,
		// 4 the memory-card root, anything else the base folder.
		virtual std::string hostRootForDevice(int32_t kind) = 0;
		// Empty when the guest path does not map to the host.
		virtual std::string resolveHostPath(std::string_view guestPath) = 0;
		virtual uint64_t openHostFile(std::string_view hostPath) = 0;
		virtual bool hostFileSize(uint64_t handle, uint64_t& size) = 0;
		virtual bool readHostFile(uint64_t handle, uint64_t offset, void* buffer, uint64_t length, uint64_t& bytesRead) = 0;
		virtual void closeHostFile(uint64_t handle) = 0;

		virtual int32_t memoryCardOperation(const McHostRequest& request) = 0;

		virtual bool hasEeFunction(uint32_t address) = 0;
		virtual bool callEeFunction(const uint32_t args[6], int32_t* result) = 0;

		virtual bool sendSifCommandToEe(uint32_t commandId, const void* packet, uint64_t length) = 0;

		// Level 1 information, 2 warning, 3 error.
		virtual void log(int32_t level, std::string_view text) = 0;
	};
} // namespace kw2x::iop
