// The movie layer's stream hooks. Movie playback is not built yet: the
// stream runs without anyone listening.

#include "runtime/devices/CdStream.h"

void finishStreamDemux(KW2Runtime*) {}
void noteCdStreamRead(uint32_t, bool) {}
void resetCdStreamDemux(KW2Runtime*) {}
