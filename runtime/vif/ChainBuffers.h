#pragma once
// Chain buffers: the DMA walker copies each VIF1 or GIF chain into one buffer
// at kick time, so the worker can run it later without reading guest memory.
// acquireChainBuffer, releaseChainBuffer, setDmaChainSource (the size hint),
// chainVerifyEnabled and recordChainForVerify are declared in
// runtime/CoreServices.h. The verifier compares a released buffer with what
// guest memory holds then, to show how often the game rewrites chains in
// flight.

#include <cstddef>
#include <cstdint>

namespace chainbuf
{
	struct Switches
	{
		bool pool = true;
		bool verify = false;
	};
	const Switches& switches();
	void overrideSwitches(const Switches& s);

	size_t pooledBuffers();
	void clearPool();

	struct VerifyStats
	{
		uint64_t jobs = 0;
		uint64_t jobsWithChange = 0;
		uint64_t segments[8] = {};
		uint64_t changedSegments[8] = {};
		uint64_t bytes[8] = {};
		uint64_t changedBytes[8] = {};
	};
	VerifyStats verifyStats();
	void resetVerify();
} // namespace chainbuf

void verifyChainBuffer(const uint8_t* data);
