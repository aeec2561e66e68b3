/* The IPU's registers, its input FIFO port and its two DMA channels. */
#ifndef IPU_REGS_H
#define IPU_REGS_H

enum
{
	IPU_CMD = 0x10002000,
	IPU_CTRL = 0x10002010,
	IPU_BP = 0x10002020,
	IPU_TOP = 0x10002030,
	IPU_IN_FIFO = 0x10007010,
	IPU0_CHCR = 0x1000B000,
	IPU0_MADR = 0x1000B010,
	IPU0_QWC = 0x1000B020,
	IPU1_CHCR = 0x1000B400,
	IPU1_MADR = 0x1000B410,
	IPU1_QWC = 0x1000B420,
};

#define IPU_CTRL_BUSY 0x80000000u
#define IPU_CTRL_SCD (1u << 15)
#define IPU_CTRL_ECD (1u << 14)

/* One quadword into the input FIFO. */
static void ipuFifoWrite(const void* quad)
{
	__asm__ volatile("lq $8, 0(%0)\n\tsq $8, 0(%1)" ::"r"(quad), "r"(IPU_IN_FIFO) : "$8", "memory");
}

#endif
