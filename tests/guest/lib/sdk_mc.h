/* The SDK's memory-card calls the host binds. */
#ifndef SDK_MC_H
#define SDK_MC_H

#include "guest.h"

HOST_BOUND int hvkMcInit(void) { return -1; }
HOST_BOUND int hvkMcOpen(int port, int slot, const char* name, int mode) { (void)port; (void)slot; (void)name; (void)mode; return -1; }
HOST_BOUND int hvkMcWrite(int fd, const void* buf, int size) { (void)fd; (void)buf; (void)size; return -1; }
HOST_BOUND int hvkMcRead(int fd, void* buf, int size) { (void)fd; (void)buf; (void)size; return -1; }
HOST_BOUND int hvkMcClose(int fd) { (void)fd; return -1; }
HOST_BOUND int hvkMcSync(int mode, int* cmd, int* result) { (void)mode; (void)cmd; (void)result; return -1; }

/* Waits for the last call; its result. */
static int mcSync(void)
{
	int cmd = 0, result = -99;
	hvkMcSync(0, &cmd, &result);
	return result;
}

/* Saves bytes of save as path, then reads the file back into back after a
   re-init of the library. Results: whether the open gave a descriptor, then
   what the write, the close and the read gave. */
static void mcSaveAndReadBack(const char* path, const void* save, int bytes, void* back, int room)
{
	hvkMcInit();
	hvkMcOpen(0, 0, path, 0x202);
	int fd = mcSync();
	RESULT(fd > 0);
	hvkMcWrite(fd, save, bytes);
	RESULT(mcSync());
	hvkMcClose(fd);
	RESULT(mcSync());
	hvkMcInit();
	hvkMcOpen(0, 0, path, 1);
	fd = mcSync();
	hvkMcRead(fd, back, room);
	RESULT(mcSync());
	hvkMcClose(fd);
	mcSync();
}

#endif
