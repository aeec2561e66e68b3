/* The demonstration: booted from its disc, it finds its files by reading the
   disc's own directory through the CD functions, loads its IOP module and
   calls the module's RPC server with and without waiting, plays a VAG
   through the sound library's remote calls (served by that module), streams
   a file, decodes an MPEG-2 movie through the IPU and shows it, then draws a
   few seconds of frames: each frame a VIF1 chain unpacks vertices into VU1
   memory and runs a micro program that transforms and lights them and kicks
   them to the GS (PATH1), and DIRECT packets clear the screen and draw the
   texture the program uploaded by PATH3. The pad is read every frame. At the
   end it saves to the memory card and reads the save back after a re-init.
   With SCENE.CFG on the disc the frames draw the second scene of
   demo_scene.h instead. The results end with a status word. */
#include "ipu_regs.h"
#include "sdk_cdvd.h"
#include "sdk_gs.h"
#include "sdk_mc.h"
#include "sdk_sif.h"
#include "../../vu/VuEncoder.h"

HOST_BOUND int hvkGsSyncV(int mode) { return mode; }
HOST_BOUND int hvkGsSyncPath(int mode, int timeout) { return mode + timeout; }
HOST_BOUND int hvkPadInit(int mode) { return mode; }
HOST_BOUND int hvkPadPortOpen(int port, int slot, void* buf) { (void)port; (void)slot; (void)buf; return -1; }
HOST_BOUND int hvkPadRead(int port, int slot, void* buf) { (void)port; (void)slot; (void)buf; return -1; }
HOST_BOUND int hvkSifLoadModuleBuffer(const void* image, int argLength, const char* args)
{ (void)image; (void)argLength; (void)args; return -9; }
HOST_BOUND int hvkSdRemoteInit(void) { return -9; }
HOST_BOUND int hvkSdRemote(int arg, int command, int a, int b) { (void)arg; (void)command; (void)a; (void)b; return -9; }

enum
{
	FRAMES = 120, /* unless the disc's DEMO.CFG gives another count */
	TEXTURE_SIZE = 64 * 64 * 4,
	MODULE_SID = 0xD3300001,
	/* VIF codes */
	VIF_NOP = 0x00, VIF_STCYCL = 0x01, VIF_MSCAL = 0x14, VIF_FLUSH = 0x11, VIF_MPG = 0x4A, VIF_DIRECT = 0x50,
	VIF_UNPACK_V4_32 = 0x6C,
	/* VU1 data memory, in quadwords */
	VU_IN = 0, VU_OUT = 32, VERTICES = 4,
};

/* What the micro program reads: the output GIF tag, scale, offset, light,
   then colour and position of each vertex. The harness reads it too. */
float g_vu_input[(4 + 2 * VERTICES) * 4] __attribute__((aligned(16)));
/* Filled by the harness's identity table: never read by the program. */
unsigned int g_release_words[128] __attribute__((aligned(16)));

static unsigned int g_micro[128] __attribute__((aligned(16)));
static unsigned int g_chain[1024] __attribute__((aligned(16)));
static unsigned int g_words;
static unsigned char g_sector[2048] __attribute__((aligned(64)));
static unsigned char g_dir[2048] __attribute__((aligned(64)));
static unsigned char g_module[4096] __attribute__((aligned(64)));
/* The texture's load is sent from here: a GIF tag then the image. */
static unsigned long long g_upload[2 * 8 + TEXTURE_SIZE / 8] __attribute__((aligned(64)));
static unsigned char g_ring[16 * 2048] __attribute__((aligned(64)));
static unsigned char g_stream[8 * 2048] __attribute__((aligned(64)));
static unsigned char g_mode[4] __attribute__((aligned(4)));
static unsigned int g_client[10] __attribute__((aligned(16)));
static unsigned int g_send[4] __attribute__((aligned(64)));
static unsigned int g_recv[4] __attribute__((aligned(64)));
static unsigned char g_pad[256] __attribute__((aligned(64)));
static unsigned char g_vag[16384] __attribute__((aligned(64)));
static unsigned int g_chunk[(16 + 2048) / 4] __attribute__((aligned(64)));
/* The large saves the harness kills the program in the middle of: generation
   g is its number, then words only it has. */
enum { BIG_SAVE_WORDS = 8192, BIG_SAVE_PIECE = 512 };
static unsigned int g_big[BIG_SAVE_WORDS] __attribute__((aligned(64)));
/* The save as the program writes it; the harness compares the card's file. */
char g_save[32] __attribute__((aligned(16))) = "demo save: 120 frames";
static char g_back[32] __attribute__((aligned(16)));

static struct CdFile g_file __attribute__((aligned(16)));

static unsigned int le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | (unsigned int)p[3] << 24; }

static unsigned int fnv(const unsigned char* p, unsigned int n)
{
	unsigned int h = 2166136261u;
	while (n--)
		h = (h ^ *p++) * 16777619u;
	return h;
}

/* A file of the disc's root directory, found as the console's own CD
   library would: the primary volume descriptor, then the directory. */
static int findOnDisc(const char* name, unsigned int* lbn, unsigned int* size)
{
	if (hvkCdRead(16, 1, g_sector, g_mode) != 1 || g_sector[1] != 'C')
		return 0;
	const unsigned int rootLbn = le32(g_sector + 156 + 2);
	if (hvkCdRead(rootLbn, 1, g_dir, g_mode) != 1)
		return 0;
	for (unsigned int at = 0; at < 2048 && g_dir[at];)
	{
		const unsigned char* r = g_dir + at;
		const unsigned int length = r[32];
		unsigned int i = 0;
		while (i < length && name[i] && r[33 + i] == (unsigned char)name[i])
			i++;
		if (i == length && !name[i])
		{
			*lbn = le32(r + 2);
			*size = le32(r + 10);
			return 1;
		}
		at += r[0];
	}
	return 0;
}

static unsigned int readFile(const char* name, void* buffer, unsigned int room)
{
	unsigned int lbn = 0, size = 0;
	if (!findOnDisc(name, &lbn, &size) || ((size + 2047) & ~2047u) > room)
		return 0;
	if (hvkCdRead(lbn, (size + 2047) / 2048, buffer, g_mode) != 1)
		return 0;
	return size;
}

/* Saves generation after generation, each written piece by piece over the
   last: the disc's DEMO.CFG asks for them. */
static void saveGenerations(unsigned int count)
{
	for (unsigned int g = 1; g <= count; g++)
	{
		unsigned int x = g * 2654435761u ^ 0x9E3779B9u;
		g_big[0] = g;
		for (unsigned int i = 1; i < BIG_SAVE_WORDS; i++)
		{
			x ^= x << 13;
			x ^= x >> 17;
			x ^= x << 5;
			g_big[i] = x;
		}
		hvkMcOpen(0, 0, "/DEMO.SAV", 0x602);
		const int fd = mcSync();
		for (unsigned int at = 0; at < BIG_SAVE_WORDS * 4; at += BIG_SAVE_PIECE)
		{
			hvkMcWrite(fd, (const unsigned char*)g_big + at, BIG_SAVE_PIECE);
			mcSync();
		}
		hvkMcClose(fd);
		mcSync();
	}
}

static void word(unsigned int w) { g_chain[g_words++] = w; }
static void vifCode(unsigned int cmd, unsigned int num, unsigned int imm) { word(cmd << 24 | num << 16 | imm); }
/* Pads with VIF NOPs until the next code sits at word `phase` of a quadword. */
static void alignTo(unsigned int phase)
{
	while ((g_words & 3) != phase)
		word(VIF_NOP);
}

/* Opens the chain with a CNT tag whose quadword count is filled by endChain. */
static void beginChain(void)
{
	g_words = 0;
	word(0);
	word(0);
	word(VIF_NOP);
	word(VIF_NOP);
}

static void endChain(void)
{
	alignTo(0);
	const unsigned int qwc = g_words / 4 - 1;
	g_chain[0] = qwc | (1u << 28); /* CNT */
	word(7u << 28);                /* END, no data */
	word(0);
	word(VIF_NOP);
	word(VIF_NOP);
}

/* Sent and waited for, the paths' output included, before the buffers swap. */
static void sendChain(void)
{
	REG32(0x10009000) = 0x40; /* VIF1 CHCR: transfer the tags' VIF codes */
	hvkDmaSend(1, g_chain);
	hvkDmaSync(1, 0);
	hvkGsSyncPath(0, 0);
}

static unsigned int g_microWords;
static void vu(unsigned int upper, unsigned int lower)
{
	g_micro[g_microWords++] = lower;
	g_micro[g_microWords++] = upper;
}

/* Transforms each vertex by scale and offset into 12.4 fixed point, lights
   its colour, and kicks the GIF tag and the results to the GS. */
static void buildMicroProgram(void)
{
	g_microWords = 0;
	vu(VU_UPPER_NOP, vuLower(VU_LQ, VU_DEST_XYZW, 1, 0, 1));
	vu(VU_UPPER_NOP, vuLower(VU_LQ, VU_DEST_XYZW, 2, 0, 2));
	vu(VU_UPPER_NOP, vuLower(VU_LQ, VU_DEST_XYZW, 3, 0, 3));
	vu(VU_UPPER_NOP, vuLower(VU_LQ, VU_DEST_XYZW, 4, 0, 0));
	vu(VU_UPPER_NOP, vuLower(VU_SQ, VU_DEST_XYZW, 0, 4, VU_OUT));
	for (int i = 0; i < VERTICES; i++)
	{
		vu(VU_UPPER_NOP, vuLower(VU_LQ, VU_DEST_XYZW, 5, 0, 4 + 2 * i));
		vu(VU_UPPER_NOP, vuLower(VU_LQ, VU_DEST_XYZW, 6, 0, 5 + 2 * i));
		vu(vuUpper(VU_MUL, VU_DEST_XYZW, 3, 5, 7), VU_LOWER_NOP);
		vu(vuUpper(VU_MUL, VU_DEST_XYZW, 1, 6, 8), VU_LOWER_NOP);
		vu(vuUpper(VU_ADD, VU_DEST_XYZW, 2, 8, 8), VU_LOWER_NOP);
		vu(vuUpperSpecial(VU_S_FTOI0, VU_DEST_XYZW, 7, 7), VU_LOWER_NOP);
		vu(vuUpperSpecial(VU_S_FTOI0 + 1, VU_DEST_XYZW, 8, 8), VU_LOWER_NOP); /* FTOI4 */
		vu(VU_UPPER_NOP, vuLower(VU_SQ, VU_DEST_XYZW, 0, 7, VU_OUT + 1 + 2 * i));
		vu(VU_UPPER_NOP, vuLower(VU_SQ, VU_DEST_XYZW, 0, 8, VU_OUT + 2 + 2 * i));
	}
	vu(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 1, 0, VU_OUT));
	vu(VU_UPPER_NOP, vuLowerExt(VU_X_XGKICK, 0, 0, 1));
	vu(VU_UPPER_NOP | VU_E_BIT, VU_LOWER_NOP);
	vu(VU_UPPER_NOP, VU_LOWER_NOP);
}

static void setVertex(int i, const float colour[4], float x, float y)
{
	float* c = g_vu_input + (4 + 2 * i) * 4;
	for (int k = 0; k < 4; k++)
		c[k] = colour[k];
	c[4] = x;
	c[5] = y;
	c[6] = 0.0f;
	c[7] = 1.0f;
}

static void setVuInput(void)
{
	unsigned int* tag = (unsigned int*)g_vu_input;
	/* PACKED, 4 loops of RGBAQ and XYZ2, EOP, PRIM sprite */
	tag[0] = VERTICES | 1u << 15;
	tag[1] = (1u << 14) | (6u << 15) | (2u << 28);
	tag[2] = RGBAQ | XYZ2 << 4;
	tag[3] = 0;
	float* v = g_vu_input + 4;
	v[0] = 2.0f, v[1] = 2.0f, v[2] = 1.0f, v[3] = 1.0f;                                   /* scale */
	v[4] = ORIGIN_X + 200.0f, v[5] = ORIGIN_Y + 40.0f, v[6] = 0.0f, v[7] = 0.0f;          /* offset */
	v[8] = 0.75f, v[9] = 0.75f, v[10] = 0.75f, v[11] = 1.0f;                              /* light */
	static const float warm[4] = {200.0f, 100.0f, 50.0f, 128.0f};
	static const float cool[4] = {40.0f, 200.0f, 240.0f, 128.0f};
	setVertex(0, warm, 10.0f, 20.0f);
	setVertex(1, warm, 60.0f, 50.0f);
	setVertex(2, cool, 0.0f, 80.0f);
	setVertex(3, cool, 40.0f, 120.0f);
}

static void gsAd(unsigned int* at, unsigned int reg, unsigned long long value)
{
	at[0] = (unsigned int)value;
	at[1] = (unsigned int)(value >> 32);
	at[2] = reg;
	at[3] = 0;
}

/* One frame: a clear as DIRECT data, the vertices into VU1 memory, the
   micro program, then the textured sprite as DIRECT data once VU1 and PATH1
   are done. */
static void buildFrameChain(void)
{
	beginChain();
	alignTo(3);
	vifCode(VIF_DIRECT, 0, 5); /* the clear */
	unsigned int* c = g_chain + g_words;
	c[0] = 4 | 1u << 15;
	c[1] = 1u << 28;
	c[2] = 0xE;
	c[3] = 0;
	gsAd(c + 4, PRIM, 6);
	gsAd(c + 8, RGBAQ, 0x80000000u);
	gsAd(c + 12, XYZ2, xy(0, 0));
	gsAd(c + 16, XYZ2, xy(640, 448));
	g_words += 20;
	vifCode(VIF_STCYCL, 0, 0x0101);
	vifCode(VIF_UNPACK_V4_32, 4 + 2 * VERTICES, VU_IN);
	const unsigned int* in = (const unsigned int*)g_vu_input;
	for (unsigned int i = 0; i < (4 + 2 * VERTICES) * 4; i++)
		word(in[i]);
	vifCode(VIF_MSCAL, 0, 0);
	vifCode(VIF_FLUSH, 0, 0);
	alignTo(3);
	vifCode(VIF_DIRECT, 0, 7);
	unsigned int* q = g_chain + g_words;
	q[0] = 6 | 1u << 15; /* PACKED A+D, 6 loops, EOP */
	q[1] = 1u << 28;
	q[2] = 0xE;
	q[3] = 0;
	gsAd(q + 4, TEX0_1, TEXTURE_BP | (1ull << 14) | (6ull << 26) | (6ull << 30) | (1ull << 34) | (1ull << 35));
	gsAd(q + 8, PRIM, 6 | (1 << 4) | (1 << 8)); /* sprite, TME, FST */
	gsAd(q + 12, UV, 0);
	gsAd(q + 16, XYZ2, xy(32, 32));
	gsAd(q + 20, UV, (64 << 4) | ((64 << 4) << 16));
	gsAd(q + 24, XYZ2, xy(96, 96));
	g_words += 28;
	endChain();
}

static void uploadMicroProgram(void)
{
	buildMicroProgram();
	beginChain();
	alignTo(1);
	vifCode(VIF_MPG, g_microWords / 2, 0);
	for (unsigned int i = 0; i < g_microWords; i++)
		word(g_micro[i]);
	endChain();
	sendChain();
}

/* A GIF packet that loads a w x h PSMCT32 image at bp: the transfer
   registers by A+D, then the IMAGE tag for the qwords from p + 12 on. */
static void imageLoad(unsigned long long* p, unsigned long long bp, unsigned int w, unsigned int h, unsigned int qwords)
{
	p[0] = 4 | (1ull << 60);
	p[1] = 0xE;
	p[2] = (bp << 32) | (1ull << 48), p[3] = BITBLTBUF;
	p[4] = 0, p[5] = TRXPOS;
	p[6] = w | ((unsigned long long)h << 32), p[7] = TRXREG;
	p[8] = 0, p[9] = TRXDIR;
	p[10] = qwords | (2ull << 58) | (1ull << 15); /* IMAGE, EOP */
	p[11] = 0;
}

/* PATH3: the packet through the GIF channel, from memory. */
static void gifSend(const void* packet, unsigned int qwc)
{
	REG32(0x1000A010) = (unsigned int)packet;
	REG32(0x1000A020) = qwc;
	REG32(0x1000A000) = 0x101;
	while (REG32(0x1000A000) & 0x100)
		;
}

static void uploadTexture(unsigned int bytes)
{
	imageLoad(g_upload, TEXTURE_BP, 64, 64, bytes / 16);
	gifSend(g_upload, 6 + bytes / 16);
}

/* The movie: an all-intra MPEG-2 elementary stream, each picture decoded by
   the IPU with BDEC into the samples the harness compares, then converted
   and shown. */
enum
{
	MOVIE_PICTURES = 8,
	MOVIE_MBS = 6, /* 48x32 */
};
#define MOVIE_BP 0x3D00ull

static const unsigned char kZigzag[64] = {0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5, 12, 19, 26, 33, 40, 48,
	41, 34, 27, 20, 13, 6, 7, 14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52, 45, 38,
	31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
static const unsigned char kAlternate[64] = {0, 8, 16, 24, 1, 9, 2, 10, 17, 25, 32, 40, 48, 56, 57, 49, 41, 33, 26,
	18, 3, 11, 4, 12, 19, 27, 34, 42, 50, 58, 35, 43, 51, 59, 20, 28, 5, 13, 6, 14, 21, 29, 36, 44, 52, 60, 37, 45, 53, 61,
	22, 30, 7, 15, 23, 31, 38, 46, 54, 62, 39, 47, 55, 63};
/* The standard's default intra matrix, in raster order. */
static const unsigned char kDefaultIntra[64] = {8, 16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26,
	27, 29, 34, 34, 38, 22, 22, 26, 27, 29, 34, 37, 40, 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32, 35, 40, 48, 58, 26,
	27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};

static unsigned char g_movie[0x8000] __attribute__((aligned(64)));
static unsigned char g_es[0x2000] __attribute__((aligned(64)));
/* The intra matrix in zigzag order, as streams carry it; SETIQ takes it in
   the order of the scan in force. */
static unsigned char g_matrix[64];
static unsigned char g_scan_matrix[64] __attribute__((aligned(16)));
/* Each picture's BDEC output: 384 samples a macroblock. */
short g_movie_samples[MOVIE_PICTURES][MOVIE_MBS * 384] __attribute__((aligned(64)));
unsigned int g_movie_pictures;
static unsigned int g_frame_pred_frame_dct;
static unsigned int g_ipu_failed;
static unsigned long long g_movie_upload[2 * 6 + 48 * 32 / 2] __attribute__((aligned(64)));

static void ipuWait(void)
{
	for (int spins = 0; spins < 1000000; spins++)
		if (!(REG32(IPU_CTRL) & IPU_CTRL_BUSY))
			return;
	g_ipu_failed = 1;
}

static unsigned int ipuCommand(unsigned int w)
{
	REG32(IPU_CMD) = w;
	ipuWait();
	return REG32(IPU_CMD);
}

static void decodeSlice(short* out, unsigned int mbx, unsigned int mby, unsigned int qcode)
{
	int first = 1;
	for (int guard = 0; guard < 64 && !g_ipu_failed; guard++)
	{
		const unsigned int mode = ipuCommand(0x30000000u | (1u << 26)) & 0xFFFF; /* VDEC macroblock type */
		unsigned int fb = 0, dt = 0;
		if ((mode & 0x10) || !g_frame_pred_frame_dct)
		{
			/* dct_type, then quantiser_scale_code. */
			const unsigned int w = ipuCommand(0x40000000u);
			if (!g_frame_pred_frame_dct)
			{
				dt = w >> 31;
				fb = 1;
			}
			if (mode & 0x10)
			{
				qcode = (w >> (27 - fb)) & 31;
				fb += 5;
			}
		}
		REG32(IPU0_MADR) = (unsigned int)(out + 384 * (mby * 3 + mbx));
		REG32(IPU0_QWC) = 48;
		REG32(IPU0_CHCR) = 0x100;
		ipuCommand(0x28000000u | (first ? 1u << 26 : 0) | (dt << 25) | (qcode << 16) | fb);
		first = 0;
		const unsigned int ctrl = REG32(IPU_CTRL);
		if (ctrl & IPU_CTRL_SCD)
			return;
		if (ctrl & IPU_CTRL_ECD)
		{
			g_ipu_failed = 1;
			return;
		}
		mbx += ipuCommand(0x30000000u) & 0xFFFF; /* VDEC address increment */
	}
}

/* One picture whose slices are in g_es from its start, ended by a start code. */
static void decodePicture(short* out, unsigned int ctrl, unsigned int bytes)
{
	REG32(IPU_CTRL) = 1u << 30; /* reset: nothing left of the last picture */
	REG32(IPU_CTRL) = ctrl;
	ipuCommand(0x00000000u);
	unsigned char raster[64];
	for (int i = 0; i < 64; i++)
		raster[kZigzag[i]] = g_matrix[i];
	for (int i = 0; i < 64; i++)
		g_scan_matrix[i] = raster[(ctrl >> 20 & 1) ? kAlternate[i] : kZigzag[i]];
	for (int i = 0; i < 4; i++)
		ipuFifoWrite(g_scan_matrix + 16 * i);
	ipuCommand(0x50000000u); /* SETIQ, intra */
	ipuCommand(0x00000000u); /* BCLR at the first slice */
	REG32(IPU1_MADR) = (unsigned int)g_es;
	REG32(IPU1_QWC) = bytes / 16;
	REG32(IPU1_CHCR) = 0x100;
	for (int slices = 0; slices < 16 && !g_ipu_failed; slices++)
	{
		const unsigned int sc = ipuCommand(0x40000000u);
		if ((sc >> 8) != 1 || (sc & 0xFF) == 0 || (sc & 0xFF) > 0xAF)
			break;
		const unsigned int qcode = ipuCommand(0x40000000u | 32) >> 27;
		const unsigned int mbx = (ipuCommand(0x30000000u | 6) & 0xFFFF) - 1;
		decodeSlice(out, mbx, (sc & 0xFF) - 1, qcode);
	}
	REG32(IPU1_CHCR) = 0;
}

static int clamp255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

/* BT.601 in integers: enough to show the picture. */
static void showPicture(const short* samples, int frame)
{
	unsigned long long* p = g_movie_upload;
	imageLoad(p, MOVIE_BP, 48, 32, 48 * 32 * 4 / 16);
	unsigned char* rgba = (unsigned char*)(p + 12);
	for (int y = 0; y < 32; y++)
		for (int x = 0; x < 48; x++)
		{
			const short* mb = samples + 384 * ((y / 16) * 3 + x / 16);
			const int Y = mb[(y % 16) * 16 + x % 16] - 16;
			const int cb = mb[256 + (y % 16 / 2) * 8 + x % 16 / 2] - 128;
			const int cr = mb[320 + (y % 16 / 2) * 8 + x % 16 / 2] - 128;
			unsigned char* o = rgba + (y * 48 + x) * 4;
			o[0] = (unsigned char)clamp255((298 * Y + 409 * cr + 128) >> 8);
			o[1] = (unsigned char)clamp255((298 * Y - 100 * cb - 208 * cr + 128) >> 8);
			o[2] = (unsigned char)clamp255((298 * Y + 516 * cb + 128) >> 8);
			o[3] = 0x80;
		}
	gifSend(g_movie_upload, 6 + 48 * 32 * 4 / 16);
	beginChain();
	alignTo(3);
	vifCode(VIF_DIRECT, 0, 8);
	unsigned int* q = g_chain + g_words;
	q[0] = 7 | 1u << 15; /* PACKED A+D, 7 loops, EOP */
	q[1] = 1u << 28;
	q[2] = 0xE;
	q[3] = 0;
	/* Each picture goes where the last one was: the GS's texture buffer
	   still holds that one until it is flushed. */
	gsAd(q + 4, TEXFLUSH, 0);
	gsAd(q + 8, TEX0_1, MOVIE_BP | (1ull << 14) | (6ull << 26) | (5ull << 30) | (1ull << 34) | (1ull << 35));
	gsAd(q + 12, PRIM, 6 | (1 << 4) | (1 << 8));
	gsAd(q + 16, UV, 0);
	gsAd(q + 20, XYZ2, xy(296, 208));
	gsAd(q + 24, UV, (48 << 4) | ((32 << 4) << 16));
	gsAd(q + 28, XYZ2, xy(344, 240));
	g_words += 32;
	endChain();
	sendChain();
	hvkGsSwapDBuff(g_dbuff, (frame & 1) ? 0 : 1);
	hvkGsSyncV(0);
}

static unsigned int startCode(unsigned int at, unsigned int end)
{
	while (at + 3 < end && !(g_movie[at] == 0 && g_movie[at + 1] == 0 && g_movie[at + 2] == 1))
		at++;
	return at + 3 < end ? at : end;
}

/* Walks the stream: each picture's coding extension gives the IPU's flags,
   and its slices, up to the next non-slice start code, are decoded. */
static unsigned int playMovie(unsigned int bytes)
{
	for (int i = 0; i < 64; i++)
		g_matrix[i] = kDefaultIntra[kZigzag[i]];
	unsigned int ctrl = 1u << 24, shown = 0;
	for (unsigned int at = startCode(0, bytes); at < bytes; at = startCode(at + 4, bytes))
	{
		const unsigned char code = g_movie[at + 3];
		const unsigned char* h = g_movie + at + 4;
		if (code == 0xB3 && (h[7] & 2))
		{
			/* A matrix of the stream's own, in zigzag order. */
			for (int i = 0; i < 64; i++)
				g_matrix[i] = (unsigned char)(h[7 + i] << 7 | h[8 + i] >> 1);
		}
		else if (code == 0xB5 && (h[0] >> 4) == 8)
		{
			g_frame_pred_frame_dct = (h[3] >> 6) & 1;
			ctrl = (1u << 24) | ((unsigned int)(h[2] >> 2 & 3) << 16) | ((unsigned int)(h[3] >> 2 & 1) << 20) |
				((unsigned int)(h[3] >> 3 & 1) << 21) | ((unsigned int)(h[3] >> 4 & 1) << 22);
		}
		else if (code == 1 && g_movie_pictures < MOVIE_PICTURES)
		{
			unsigned int end = at;
			while (end < bytes && g_movie[end + 3] >= 1 && g_movie[end + 3] <= 0xAF)
				end = startCode(end + 4, bytes);
			const unsigned int length = end - at;
			if (length + 48 > sizeof g_es)
				break;
			memcpy(g_es, g_movie + at, length);
			/* The sequence's end closes the last slice. */
			memset(g_es + length, 0, 32 + 16);
			g_es[length + 2] = 1;
			g_es[length + 3] = 0xB7;
			decodePicture(g_movie_samples[g_movie_pictures], ctrl, (length + 4 + 31) & ~15u);
			showPicture(g_movie_samples[g_movie_pictures], (int)shown++);
			g_movie_pictures++;
			at = end - 4;
		}
	}
	return shown;
}

/* The sound driver's commands (the program's own IOP module serves them). */
enum
{
	SD_WRITE_REGISTER = 0x8010,
	SD_VOICE_TRANSFER = 0x80d0,
	SOUND_ADDRESS = 0x4000, /* in halfwords, past the reserved areas */
};

static int sd(int command, int a, int b) { return hvkSdRemote(1, command, a, b); }

static unsigned int be32(const unsigned char* p) { return (unsigned int)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

/* The VAG's blocks go to the module by RPC, into sound memory by the remote
   transfer, and voice 0 of core 0 plays them at the sample's own rate. */
static void playSample(unsigned int vagBytes)
{
	if (vagBytes < 64 || be32(g_vag) != 0x56414770u)
	{
		RESULT(0xBAD);
		return;
	}
	unsigned int bytes = be32(g_vag + 12);
	if (bytes > vagBytes - 48)
		bytes = vagBytes - 48;
	const unsigned int rate = be32(g_vag + 16);
	for (unsigned int at = 0; at < bytes; at += 2048)
	{
		const unsigned int n = bytes - at < 2048 ? bytes - at : 2048;
		g_chunk[0] = at;
		memcpy(g_chunk + 4, g_vag + 48 + at, n);
		sifCallRpc(g_client, 3, 0, g_chunk, 16 + n, g_recv, 8);
	}
	RESULT(hvkSdRemoteInit());
	RESULT(sd(SD_VOICE_TRANSFER, SOUND_ADDRESS, bytes));
	static const unsigned short setup[][2] = {
		{0x198, 0x0FF0}, {0x598, 0x0FFC},                                   /* voices to core 0's out, it to core 1's */
		{0x760, 0x3FFF}, {0x762, 0x3FFF}, {0x788, 0x3FFF}, {0x78A, 0x3FFF}, /* master volumes */
		{0x000, 0x3FFF}, {0x002, 0x3FFF},                                   /* voice 0 volumes */
		{0x006, 0x00FF}, {0x008, 0x0000},                                   /* at once to full, held */
		{0x1C0, SOUND_ADDRESS >> 16}, {0x1C2, SOUND_ADDRESS & 0xFFFF},       /* start address */
	};
	for (unsigned int i = 0; i < sizeof setup / sizeof setup[0]; i++)
		sd(SD_WRITE_REGISTER, setup[i][0], setup[i][1]);
	sd(SD_WRITE_REGISTER, 0x004, (int)(rate * 4096u / 48000u)); /* pitch */
	sd(SD_WRITE_REGISTER, 0x1A0, 1);                            /* key on */
}

#include "demo_scene.h"

void guest_main(void)
{
	/* The display, and the texture read from the disc. */
	hvkGsResetGraph(0, 0, 2, 1);
	setDefDBuff(0, 640, 448, 1, 1, 1);
	hvkGsSwapDBuff(g_dbuff, 0);
	hvkCdInit(0);
	unsigned char* texture = (unsigned char*)(g_upload + 12);
	const unsigned int textureBytes = readFile("TEXTURE.RAW;1", texture, TEXTURE_SIZE);
	RESULT(textureBytes);
	RESULT(fnv(texture, textureBytes));
	uploadTexture(textureBytes);

	/* A loose file the shell extracted, through the search. */
	RESULT(hvkCdSearchFile(&g_file, "cdrom0:\\SYSTEM.CNF;1"));
	RESULT(g_file.size);
	RESULT(hvkCdRead(g_file.lsn, 1, g_sector, g_mode));
	RESULT(fnv(g_sector, g_file.size));

	/* The IOP module, read from the disc and loaded through SIF. */
	RESULT(SifInitRpc(0));
	const unsigned int moduleBytes = readFile("DEMO.IRX;1", g_module, sizeof g_module);
	RESULT(moduleBytes != 0);
	RESULT(hvkSifLoadModuleBuffer(g_module, 0, 0) >= 0);
	int bindTries = 0;
	while (bindTries < 100)
	{
		SifBindRpc(g_client, MODULE_SID, 0);
		if (g_client[9])
			break;
		bindTries++;
		hvkGsSyncV(0);
	}
	RESULT(g_client[9] != 0);
	g_send[0] = 5;
	RESULT(sifCallRpc(g_client, 1, 0, g_send, 8, g_recv, 8));
	RESULT(g_recv[0]);
	RESULT(g_recv[1]);
	g_send[0] = 0x1234;
	g_recv[0] = 0;
	RESULT(sifCallRpc(g_client, 2, 1, g_send, 8, g_recv, 8));
	/* The answer comes while the program waits for vblanks. */
	int polls = 0;
	while (SifCheckStatRpc(g_client) && polls++ < 120)
		hvkGsSyncV(0);
	RESULT(SifCheckStatRpc(g_client));
	RESULT(g_recv[0]);

	/* The VAG, through the sound library's remote calls. */
	playSample(readFile("DEMO.VAG;1", g_vag, sizeof g_vag));

	/* A file streamed from the disc. */
	unsigned int streamLbn = 0, streamSize = 0;
	RESULT(findOnDisc("STREAM.BIN;1", &streamLbn, &streamSize));
	RESULT(streamSize);
	const unsigned int sectors = (streamSize + 2047) / 2048;
	RESULT(hvkCdStInit(16, 4, g_ring));
	RESULT(hvkCdStStart(streamLbn, g_mode));
	unsigned int err = 1, got = 0;
	while (got < sectors && sectors <= 8)
	{
		const int n = hvkCdStRead(sectors - got, g_stream + got * 2048, 1, &err);
		if (n <= 0)
			break;
		got += (unsigned int)n;
	}
	RESULT(got);
	RESULT(err);
	RESULT(hvkCdStStop());
	RESULT(fnv(g_stream, streamSize));

	/* The movie, before the scene. */
	const unsigned int movieBytes = readFile("MOVIE.M2V;1", g_movie, sizeof g_movie);
	RESULT(movieBytes != 0);
	RESULT(playMovie(movieBytes));
	RESULT(g_ipu_failed);

	/* The pad, driven by the harness's input script. */
	RESULT(hvkPadInit(0));
	RESULT(hvkPadPortOpen(0, 0, g_pad));

	unsigned int frameCount = FRAMES, saves = 0;
	const unsigned int configBytes = readFile("DEMO.CFG;1", g_sector, sizeof g_sector);
	if (configBytes >= 4 && le32(g_sector) - 1 < 100000)
		frameCount = le32(g_sector);
	if (configBytes >= 8)
		saves = le32(g_sector + 4);

	/* SCENE.CFG on the disc chooses the second scene. */
	const unsigned int sceneBytes = readFile("SCENE.CFG;1", g_sector, sizeof g_sector);
	if (sceneBytes)
		sceneInit(g_sector, sceneBytes);
	else
	{
		setVuInput();
		uploadMicroProgram();
	}
	unsigned int frames = 0, pressed = 0, reads = 0;
	for (unsigned int f = 0; f < frameCount; f++)
	{
		if (hvkPadRead(0, 0, g_pad) == 1)
		{
			pressed |= ~(g_pad[2] | g_pad[3] << 8) & 0xffff;
			reads++;
		}
		if (sceneBytes)
			sceneFrame(f);
		else
		{
			buildFrameChain();
			sendChain();
		}
		hvkGsSwapDBuff(g_dbuff, (f & 1) ? 0 : 1);
		hvkGsSyncV(0);
		frames++;
	}
	RESULT(reads);
	RESULT(pressed);
	saveGenerations(saves);

	/* The save, then read back after a re-init of the card library. */
	mcSaveAndReadBack("/DEMO.SAV", g_save, 22, g_back, 32);
	RESULT(fnv((const unsigned char*)g_back, 22) == fnv((const unsigned char*)g_save, 22));

	RESULT(frames);
	RESULT(0x600d0000u | frames);
}
