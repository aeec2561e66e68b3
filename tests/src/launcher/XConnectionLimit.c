// Preloaded into a program under test: its first two connections to an X
// server go through, later ones are refused, as when a display goes away (or
// stops taking clients) between one start of the video and the next.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdatomic.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>

static atomic_int s_connections;

static int isXServerSocket(const struct sockaddr* address, socklen_t length)
{
	if (!address || address->sa_family != AF_UNIX || length <= (socklen_t)sizeof(sa_family_t))
		return 0;
	const struct sockaddr_un* un = (const struct sockaddr_un*)address;
	// The abstract name starts with a zero byte.
	const char* path = un->sun_path[0] ? un->sun_path : un->sun_path + 1;
	return strncmp(path, "/tmp/.X11-unix/X", 16) == 0;
}

int connect(int fd, const struct sockaddr* address, socklen_t length)
{
	static int (*real)(int, const struct sockaddr*, socklen_t);
	if (!real)
		real = (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "connect");
	if (isXServerSocket(address, length))
	{
		// A refused abstract name is tried again by its path: both count once.
		if (atomic_load(&s_connections) >= 2)
		{
			errno = ECONNREFUSED;
			return -1;
		}
		const int result = real(fd, address, length);
		if (result == 0)
			atomic_fetch_add(&s_connections, 1);
		return result;
	}
	return real(fd, address, length);
}
