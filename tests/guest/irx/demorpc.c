/* The demonstration's IOP module: an RPC server with two functions. The
   entry point comes first: the module starts at its first word. */
typedef unsigned int u32;

void *sceSifRegisterRpc(void *serveData, u32 sid, void *(*fn)(u32, void *, int), void *buffer, void *cfn, void *cbuf,
	void *queue);

static unsigned char serve_data[64];
static u32 rpc_buffer[16];
static void *server(u32 fn, void *buf, int size);

int _start(int argc, char **argv)
{
	(void)argc;
	(void)argv;
	sceSifRegisterRpc(serve_data, 0xD3300001, server, rpc_buffer, 0, 0, 0);
	return 0;
}

static void *server(u32 fn, void *buf, int size)
{
	u32 *w = buf;
	if (fn == 1)
		w[0] = w[0] * 3 + 7;
	else
		w[0] = ~w[0];
	w[1] = (u32)size;
	return buf;
}
