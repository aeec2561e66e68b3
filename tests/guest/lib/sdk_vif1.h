/* The SDK's VIF1 packet calls the host binds, over its GS display calls,
   and the packet buffers of the first-picture programs. */
#ifndef SDK_VIF1_H
#define SDK_VIF1_H

#include "sdk_gs.h"

HOST_BOUND void hvkVif1PkInit(void* pk, void* buffer) { REG32(pk) = (unsigned int)buffer; }
HOST_BOUND void hvkVif1PkCnt(void* pk, int flag) { REG32(pk) = flag; }
HOST_BOUND void hvkVif1PkEnd(void* pk, int flag) { REG32(pk) = flag; }
HOST_BOUND void hvkVif1PkOpenDirectCode(void* pk, int irq) { REG32(pk) = irq; }
HOST_BOUND void hvkVif1PkCloseDirectCode(void* pk) { REG32(pk) = 1; }
HOST_BOUND void hvkVif1PkOpenGifTag(void* pk) { REG32(pk) = 2; }
HOST_BOUND void hvkVif1PkCloseGifTag(void* pk) { REG32(pk) = 3; }
HOST_BOUND void hvkVif1PkAddGsAD(void* pk, int reg) { REG32(pk) = reg; }
HOST_BOUND void* hvkVif1PkReserve(void* pk, int words) { return (char*)pk + words; }
HOST_BOUND void* hvkVif1PkTerminate(void* pk) { return pk; }

/* The buffers and wrappers the packet programs share. */
static unsigned int g_packet[4] __attribute__((aligned(16)));
static unsigned long long g_wide[2] __attribute__((aligned(16)));

/* The handlers take 64- and 128-bit values from whole registers, which
   this ABI cannot pass: load them with LQ and call directly. */
static void openGifTag(unsigned long long lo, unsigned long long hi)
{
	g_wide[0] = lo;
	g_wide[1] = hi;
	__asm__ volatile(".set noreorder\n\tmove $4, %0\n\tlq $5, 0(%1)\n\tjal hvkVif1PkOpenGifTag\n\tnop\n\t.set reorder"
					 :: "r"(g_packet), "r"(g_wide) : CLOBBERS);
}

static void ad(unsigned int reg, unsigned long long value)
{
	g_wide[0] = value;
	g_wide[1] = 0;
	__asm__ volatile(".set noreorder\n\tmove $4, %0\n\tmove $5, %1\n\tlq $6, 0(%2)\n\tjal hvkVif1PkAddGsAD\n\tnop\n\t.set reorder"
					 :: "r"(g_packet), "r"(reg), "r"(g_wide) : CLOBBERS);
}

#endif
