#pragma once
// What the GS thread's parts share among themselves (not for other threads).

#include "src/gs/Qvgs.h"

#include <atomic>
#include <cstdint>

struct QvgsReadbackRequest
{
	std::atomic<int32_t> done{0};
	std::vector<uint8_t>* pixels = nullptr;
	uint32_t* outWidth = nullptr;
	uint32_t* outHeight = nullptr;
	int32_t width = 0;
	int32_t height = 0;
	bool ok = false;
};

// Request records live on the waiter's stack; the GS thread stores their
// done word, then bumps and notifies this counter, which outlives them.
void qvgsCompleteRequest(std::atomic<int32_t>& done);
void qvgsWaitRequest(const std::atomic<int32_t>& done);

// Runs a readback on the GS thread.
void qvgsServeReadback(QvgsReadbackRequest& request);
// The burst request as the vsync sequence tests it.
int32_t qvgsBurstWidth();
void qvgsLog(int32_t severity, const char* text);
