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

/* SifCallRpc's last five arguments on the stack, as the 32-bit ABI passes
   them, with t0..t3 holding nothing a call could mean. */
static NOINLINE int sifCallRpc(void* c, int fn, int mode, void* send, int ssize, void* recv, int rsize)
{
	int result;
	__asm__ volatile(
		"addiu $sp, $sp, -48\n\t"
		"sw %[ssize], 16($sp)\n\t"
		"sw %[recv], 20($sp)\n\t"
		"sw %[rsize], 24($sp)\n\t"
		"sw $zero, 28($sp)\n\t"
		"sw $zero, 32($sp)\n\t"
		"move $a0, %[c]\n\t"
		"move $a1, %[fn]\n\t"
		"move $a2, %[mode]\n\t"
		"move $a3, %[send]\n\t"
		"li $t0, -1\n\t"
		"li $t1, -1\n\t"
		"li $t2, -1\n\t"
		"li $t3, -1\n\t"
		"jal SifCallRpc\n\t"
		"nop\n\t"
		"addiu $sp, $sp, 48\n\t"
		"move %[result], $v0\n\t"
		: [result] "=r"(result)
		: [c] "r"(c), [fn] "r"(fn), [mode] "r"(mode), [send] "r"(send), [ssize] "r"(ssize), [recv] "r"(recv), [rsize] "r"(rsize)
		: "a0", "a1", "a2", "a3", "t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9", "v0", "v1", "ra", "memory");
	return result;
}

#endif
