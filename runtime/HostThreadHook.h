#pragma once
// What each of the runtime's own threads (the game thread, the IOP thread,
// the VIF1 worker) runs first: the host gives it what its crash reports need,
// such as a signal stack of its own, without the runtime knowing the host.

void kw2SetHostThreadHook(void (*hook)());
// On the thread that starts; nothing when no hook is set.
void kw2RunHostThreadHook();
