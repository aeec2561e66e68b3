/* The SDK's SIF RPC calls the host binds. */
#ifndef SDK_SIF_H
#define SDK_SIF_H

#include "guest.h"

HOST_BOUND int SifInitRpc(int mode) { (void)mode; return -9; }
HOST_BOUND int SifBindRpc(void* client, unsigned int sid, int mode) { (void)client; (void)sid; (void)mode; return -9; }
HOST_BOUND int SifCallRpc(void* client, int fn, int mode, void* send, int ssize, void* recv, int rsize, void* end, void* param)
{
	(void)client; (void)fn; (void)mode; (void)send; (void)ssize; (void)recv; (void)rsize; (void)end; (void)param;
	return -9;
}
HOST_BOUND int SifCheckStatRpc(void* client) { (void)client; return -9; }

#endif
