#pragma once
// What the guest kernel calls in subsystems that install themselves later
// (the IOP host adapter, the VIF1 worker, the GS bridge). Each owner fills
// its entries at start-up; an empty entry means that part of the machine is
// not there and the kernel skips the step.

#include <cstdint>

struct EeKernelServices
{
	void (*drainIopHostAdapter)() = nullptr;
	void (*vif1WorkerHostEvent)() = nullptr;
	bool (*isVif1WorkerThreaded)() = nullptr;
	bool (*vif1VsyncSyncEnabled)() = nullptr;
	void (*setVif1WorkerVuControlWord)(uint32_t word) = nullptr;
	// The GS host hooks: active while a hardware renderer is attached, and
	// their vsync callback (vblank count, odd-field flag).
	bool (*gsHostHooksActive)() = nullptr;
	void (*gsHostVsync)(uint64_t count, uint64_t oddField) = nullptr;
};

EeKernelServices& eeKernelServices();
