/* Loads an IOP module, binds and calls its RPC server, and writes and reads a
   file through the fio calls. */
#include "sdk_sif.h"

HOST_BOUND int SifLoadModule(const char* path, int length, const char* args)
{
	(void)path; (void)length; (void)args;
	return -9;
}
HOST_BOUND int fioOpen(const char* path, int flags) { (void)path; (void)flags; return -9; }
HOST_BOUND int fioWrite(int fd, const void* buf, int n) { (void)fd; (void)buf; (void)n; return -9; }
HOST_BOUND int fioRead(int fd, void* buf, int n) { (void)fd; (void)buf; (void)n; return -9; }
HOST_BOUND int fioLseek(int fd, int offset, int whence) { (void)fd; (void)offset; (void)whence; return -9; }
HOST_BOUND int fioClose(int fd) { (void)fd; return -9; }
HOST_BOUND int fioRemove(const char* path) { (void)path; return -9; }

static unsigned int client[10] __attribute__((aligned(16)));
static unsigned int other[10] __attribute__((aligned(16)));
static unsigned int send_buf[4] __attribute__((aligned(64)));
static unsigned int recv_buf[4] __attribute__((aligned(64)));

void guest_main(void)
{
	RESULT(SifInitRpc(0));
	RESULT(SifLoadModule("host0:SIFIO.IRX", 0, 0));
	RESULT(SifBindRpc(client, 0x12345, 0));
	RESULT(client[9] != 0);
	send_buf[0] = 21;
	send_buf[1] = 0;
	RESULT(sifCallRpc(client, 3, 0, send_buf, 8, recv_buf, 16));
	RESULT(recv_buf[0]);
	RESULT(recv_buf[1]);
	RESULT(SifCheckStatRpc(client));

	/* Nobody serves 0x777: the bind finds no server and the call fails. */
	RESULT(SifBindRpc(other, 0x777, 0));
	RESULT(other[9]);
	recv_buf[0] = 0x1234;
	RESULT(sifCallRpc(other, 1, 0, send_buf, 8, recv_buf, 16));
	RESULT(recv_buf[0]);

	int fd = fioOpen("host0:sifio.txt", 0x0603); /* read-write, create, truncate */
	RESULT(fd);
	RESULT(fioWrite(fd, "hello fio", 9));
	RESULT(fioLseek(fd, 0, 0));
	char buf[16];
	memset(buf, 0, sizeof buf);
	RESULT(fioRead(fd, buf, 16));
	RESULT(buf[0] | buf[4] << 8 | buf[8] << 16);
	RESULT(fioLseek(fd, -100, 1)); /* fails, and the position stays */
	RESULT(fioLseek(fd, 0, 1));
	RESULT(fioClose(fd));
	RESULT(fioClose(fd));
	RESULT(fioOpen("host0:../escape.txt", 0x0602));
	RESULT(fioRemove("host0:sifio.txt"));
	RESULT(0x600d);
}
