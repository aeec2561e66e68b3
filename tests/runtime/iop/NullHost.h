/*
 * Gives each host call an inert answer, so a derived host overrides just the calls its test needs.
 * Calls returning bool report false, allocations and file opens give 0, path lookups give an empty
 * string, and a memory card operation gives -1. No state is kept, so calls may come in any order
 * and nothing is recorded.
 */
#pragma once
// A host for the IOP side that refuses or ignores every request: the start of
// hosts for tests and benchmarks.

#include "runtime/iop/IopHost.h"

#include <string>

namespace iop_test
{
	class NullHost : public kw2x::iop::IopHost
	{
	public:
		bool readEeMemory(uint32_t, void*, uint64_t) override { return false; }
		bool writeEeMemory(uint32_t, const void*, uint64_t) override { return false; }
		bool zeroEeMemory(uint32_t, uint64_t) override { return false; }
		// The output reference is left unwritten, as in the other calls with one, so callers must
		// check the result before using it.
		bool translateEeAddress(uint32_t, uint32_t&) override { return false; }
		bool readIopMemory(uint32_t, void*, uint64_t) override { return false; }
		bool writeIopMemory(uint32_t, const void*, uint64_t) override { return false; }
		bool zeroIopMemory(uint32_t, uint64_t) override { return false; }
		bool translateIopAddress(uint32_t, uint32_t&) override { return false; }
		uint32_t allocEeScratch(int32_t) override { return 0; }
		uint32_t allocEeHeap(uint32_t, uint32_t) override { return 0; }
		void freeEeHeap(uint32_t) override {}
		void soundRpc(uint32_t, uint32_t, kw2x::iop::EeBufferRef, kw2x::iop::EeBufferRef) override {}
		std::string hostRootForDevice(int32_t) override { return {}; }
		std::string resolveHostPath(std::string_view) override { return {}; }
		uint64_t openHostFile(std::string_view) override { return 0; }
		bool hostFileSize(uint64_t, uint64_t&) override { return false; }
		bool readHostFile(uint64_t, uint64_t, void*, uint64_t, uint64_t&) override { return false; }
		void closeHostFile(uint64_t) override {}
		int32_t memoryCardOperation(const kw2x::iop::McHostRequest&) override { return -1; }
		bool hasEeFunction(uint32_t) override { return false; }
		bool callEeFunction(const uint32_t[6], int32_t*) override { return false; }
		bool sendSifCommandToEe(uint32_t, const void*, uint64_t) override { return false; }
		// Messages are dropped; a test that checks log text has to override this.
		void log(int32_t, std::string_view) override {}
	};
} // namespace iop_test
