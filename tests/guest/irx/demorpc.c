/* The demonstration's IOP module: an RPC server with the program's own
   functions, and the sound driver behind the sound library's remote calls,
   which writes the sound processor's registers and moves the program's
   samples into its memory. The entry point comes first: the module starts at
   its first word. */
typedef unsigned int u32;
typedef unsigned short u16;

void *sceSifRegisterRpc(void *serveData, u32 sid, void *(*fn)(u32, void *, int), void *buffer, void *cfn, void *cbuf,
	void *queue);

#define SPU2_REG(offset) (*(volatile u16 *)(0xBF900000u + (offset)))
enum
{
	SPU2_TSA_HI = 0x1A8,
	SPU2_TSA_LO = 0x1AA,
	SPU2_DATA = 0x1AC,
	SAMPLE_BYTES = 16384,
	/* the sound driver's commands */
	SD_WRITE_REGISTER = 0x8010,
	SD_VOICE_TRANSFER = 0x80d0,
};

static unsigned char serve_data[64];
static u32 rpc_buffer[2048 / 4 + 8];
static unsigned char sound_serve_data[64];
static u32 sound_buffer[16];
static u16 samples[SAMPLE_BYTES / 2];
static void *server(u32 fn, void *buf, int size);
static void *sound(u32 fn, void *buf, int size);

int _start(int argc, char **argv)
{
	(void)argc;
	(void)argv;
	sceSifRegisterRpc(serve_data, 0xD3300001, server, rpc_buffer, 0, 0, 0);
	sceSifRegisterRpc(sound_serve_data, 0x80000701, sound, sound_buffer, 0, 0, 0);
	return 0;
}

static void *server(u32 fn, void *buf, int size)
{
	u32 *w = buf;
	if (fn == 1)
		w[0] = w[0] * 3 + 7;
	else if (fn == 3)
	{
		/* Samples for the sound driver: an offset, then the bytes. */
		const u32 offset = w[0];
		const u16 *from = (const u16 *)(w + 4);
		u32 n = (u32)size > 16 ? ((u32)size - 16) / 2 : 0;
		for (u32 i = 0; i < n && offset / 2 + i < SAMPLE_BYTES / 2; i++)
			samples[offset / 2 + i] = from[i];
		w[0] = n * 2;
	}
	else
		w[0] = ~w[0];
	w[1] = (u32)size;
	return buf;
}

/* The remote call's words: its block, then the command's arguments. */
static void *sound(u32 fn, void *buf, int size)
{
	u32 *w = buf;
	(void)size;
	u32 result = 0;
	if (fn == SD_WRITE_REGISTER)
		SPU2_REG(w[1] & 0x7FE) = (u16)w[2];
	else if (fn == SD_VOICE_TRANSFER)
	{
		/* w[1]: the sound memory's halfword address; w[2]: bytes. */
		SPU2_REG(SPU2_TSA_HI) = (u16)(w[1] >> 16);
		SPU2_REG(SPU2_TSA_LO) = (u16)w[1];
		const u32 n = w[2] < SAMPLE_BYTES ? w[2] / 2 : SAMPLE_BYTES / 2;
		for (u32 i = 0; i < n; i++)
			SPU2_REG(SPU2_DATA) = samples[i];
		result = n * 2;
	}
	w[0] = result;
	return buf;
}
