/* One intra picture through the IPU's registers, input FIFO port and DMA
   channels, as the SDK drives it: the matrix through the input FIFO, the
   slices walked with FDEC and VDEC and decoded with BDEC or IDEC, IPU0
   storing each macroblock's output. The stream goes in through IPU1, or a
   quadword at a time through the FIFO port whenever the IPU has taken the
   last. The harness fills g_job and g_es before the program starts. */
#include "guest.h"
#include "ipu_regs.h"

#define FAILED 0xFA11u

enum
{
	MODE_IDEC = 1, /* else BDEC */
	MODE_FIFO = 2, /* the stream through the input FIFO port, else IPU1 */
};

struct Job
{
	unsigned int mode;
	unsigned int ctrl;
	unsigned int es_bytes;
	unsigned int first_slice;
	unsigned int mbw;
	unsigned int frame_pred_frame_dct;
	unsigned int pad[2];
	unsigned char matrix[64]; /* in the order of the scan in force */
};

struct Job g_job __attribute__((aligned(16)));
unsigned char g_es[0x4000] __attribute__((aligned(16)));
unsigned char g_out[0x2000] __attribute__((aligned(64)));

static unsigned int g_feed;
static int g_failed;

/* Until the command ends; in FIFO mode the program keeps the input coming. */
static void wait(void)
{
	const int fifo = g_job.mode & MODE_FIFO;
	for (int spins = 0; spins < 1000000; spins++)
	{
		const unsigned int ctrl = REG32(IPU_CTRL);
		if (!(ctrl & IPU_CTRL_BUSY))
			return;
		if (fifo && (ctrl & 0xF) == 0 && g_feed < g_job.es_bytes)
		{
			ipuFifoWrite(g_es + g_feed);
			g_feed += 16;
		}
	}
	g_failed = 1;
}

static void command(unsigned int word)
{
	REG32(IPU_CMD) = word;
	wait();
}

static unsigned int record(unsigned int v)
{
	RESULT(v);
	return v;
}

static unsigned int fdec(unsigned int fb)
{
	command(0x40000000u | fb);
	return record(REG32(IPU_CMD));
}

static unsigned int vdec(unsigned int table, unsigned int fb)
{
	command(0x30000000u | (table << 26) | fb);
	return record(REG32(IPU_CMD));
}

static void start_ipu0(unsigned int offset, unsigned int qwc)
{
	REG32(IPU0_MADR) = (unsigned int)g_out + offset;
	REG32(IPU0_QWC) = qwc;
	REG32(IPU0_CHCR) = 0x100;
}

static void decode_slice_bdec(unsigned int mbx, unsigned int mby, unsigned int qcode)
{
	int first = 1;
	for (int guard = 0; guard < 1000 && !g_failed; guard++)
	{
		const unsigned int mode = vdec(1, 0) & 0xFFFF;
		unsigned int fb = 0, dt = 0;
		if ((mode & 0x10) || !g_job.frame_pred_frame_dct)
		{
			const unsigned int w = fdec(0);
			if (mode & 0x10)
			{
				qcode = w >> 27;
				fb = 5;
			}
			if (!g_job.frame_pred_frame_dct)
			{
				dt = (w >> (31 - fb)) & 1;
				fb++;
			}
		}
		start_ipu0(768 * (mby * g_job.mbw + mbx), 48);
		command(0x28000000u | (first ? 1u << 26 : 0) | (dt << 25) | (qcode << 16) | fb);
		first = 0;
		const unsigned int ctrl = record(REG32(IPU_CTRL) & ~0xFFu);
		if (ctrl & IPU_CTRL_SCD)
			return;
		if (ctrl & IPU_CTRL_ECD)
		{
			g_failed = 1;
			return;
		}
		mbx += vdec(0, 0) & 0xFFFF;
	}
}

static void decode_slice_idec(unsigned int mbx, unsigned int mby, unsigned int qcode)
{
	start_ipu0(1024 * (mby * g_job.mbw + mbx), 64 * (g_job.mbw - mbx));
	command(0x10000000u | (g_job.frame_pred_frame_dct ? 0 : 1u << 24) | (qcode << 16));
	if (!(record(REG32(IPU_CTRL) & ~0xFFu) & IPU_CTRL_SCD))
		g_failed = 1;
}

void guest_main(void)
{
	REG32(IPU_CTRL) = g_job.ctrl;
	command(0x00000000u);
	for (int i = 0; i < 4; i++)
		ipuFifoWrite(g_job.matrix + 16 * i);
	command(0x50000000u);
	command((g_job.first_slice % 16) * 8);
	g_feed = g_job.first_slice / 16 * 16;
	if (!(g_job.mode & MODE_FIFO))
	{
		REG32(IPU1_MADR) = (unsigned int)g_es + g_feed;
		REG32(IPU1_QWC) = (g_job.es_bytes - g_feed) / 16;
		REG32(IPU1_CHCR) = 0x100;
	}
	for (int slices = 0; slices < 64 && !g_failed; slices++)
	{
		const unsigned int sc = fdec(0);
		if ((sc >> 8) != 1 || (sc & 0xFF) == 0 || (sc & 0xFF) > 0xAF)
			break;
		const unsigned int qcode = fdec(32) >> 27;
		const unsigned int mbx = (vdec(0, 6) & 0xFFFF) - 1;
		const unsigned int mby = (sc & 0xFF) - 1;
		if (g_job.mode & MODE_IDEC)
			decode_slice_idec(mbx, mby, qcode);
		else
			decode_slice_bdec(mbx, mby, qcode);
		record(REG32(IPU_TOP));
		record(REG32(IPU_BP) & 0x7F);
	}
	if (g_failed)
		RESULT(FAILED);
}
