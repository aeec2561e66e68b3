// The runtime's calls into the guest kernel. Until the scheduler exists the
// guest kernel is idle: the game thread waits for the stop request.
#include "runtime/KW2Runtime.h"

#include <chrono>
#include <thread>

void KW2Runtime::wakeScheduler()
{
}

bool KW2Runtime::schedulerWantsYield(uint32_t)
{
	return false;
}

void KW2Runtime::runGuestKernel(uint8_t*)
{
	while (!stopRequested())
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

uint64_t KW2Runtime::schedulerVblankCount()
{
	return 0;
}

R5900Context* KW2Runtime::currentGuestContext()
{
	return nullptr;
}

uint32_t KW2Runtime::schedulerThreadCount()
{
	return 0;
}

void KW2Runtime::printSchedulerThreadDetails()
{
}
