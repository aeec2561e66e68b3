/* Guest threads with semaphores and an event flag, through SYSCALL stubs under
   names the handler registry does not bind. */
#include "guest.h"

/* Drives two worker threads of equal priority through three rounds of a semaphore handshake, with
   results reported from both sides. In each round the main thread signals sem_go twice and waits
   on sem_done twice, so a round closes only after two worker passes. Each worker finally sets its
   own bit in the event flag, and the main thread waits on those bits before it deletes a
   semaphore. */
#define SYSCALL_STUB(name, number)                                                                       \
	__asm__(".text\n.globl " #name "\n.type " #name ", @function\n" #name ":\n\tli $v1, " #number "\n" \
			"\tsyscall\n\tjr $ra\n\tnop\n.size " #name ", .-" #name "\n");
/* A stub loads only $v1 with the call number, leaving the arguments in the registers where the C
   caller put them. */
SYSCALL_STUB(k_CreateThread, 32)
SYSCALL_STUB(k_StartThread, 34)
SYSCALL_STUB(k_ExitThread, 35)
SYSCALL_STUB(k_GetThreadId, 47)
SYSCALL_STUB(k_ChangeThreadPriority, 41)
SYSCALL_STUB(k_CreateSema, 64)
SYSCALL_STUB(k_DeleteSema, 65)
SYSCALL_STUB(k_SignalSema, 66)
SYSCALL_STUB(k_WaitSema, 68)
SYSCALL_STUB(k_PollSema, 69)
SYSCALL_STUB(k_CreateEventFlag, 80)
SYSCALL_STUB(k_SetEventFlag, 82)
SYSCALL_STUB(k_WaitEventFlag, 86)

int k_CreateThread(const void* param);
int k_StartThread(int id, void* arg);
void k_ExitThread(void);
int k_GetThreadId(void);
int k_ChangeThreadPriority(int id, int priority);
int k_CreateSema(const void* param);
int k_DeleteSema(int id);
int k_SignalSema(int id);
int k_WaitSema(int id);
int k_PollSema(int id);
int k_CreateEventFlag(const void* param);
int k_SetEventFlag(int id, unsigned bits);
int k_WaitEventFlag(int id, unsigned pattern, int mode, unsigned* result);

struct thread_param
{
	int status;
	void (*entry)(void*);
	void* stack;
	int stack_size;
	void* gp;
	int initial_priority;
	int current_priority;
	unsigned attribute;
	unsigned option;
};
struct sema_param
{
	int count, max_count, init_count, wait_threads;
	unsigned attribute, option;
};
struct flag_param
{
	unsigned attribute, option, init_bits;
};

/* The workers read these ids, so they must be set before any thread starts. */
static int sem_go, sem_done, flag;
static unsigned char stacks[2][0x2000] __attribute__((aligned(16)));

static void worker(void* arg)
{
	const int n = (int)arg;
	for (int i = 0; i < 3; ++i)
	{
		k_WaitSema(sem_go);
		RESULT(0x100 * n + i);
		k_SignalSema(sem_done);
	}
	/* Worker 1 sets 2 and worker 2 sets 4, which together make the pattern 6 the main thread waits
	   on. */
	k_SetEventFlag(flag, 1u << n);
	k_ExitThread();
}

void guest_main(void)
{
	/* The main thread outranks the workers (64), so they run only while it waits. */
	k_ChangeThreadPriority(k_GetThreadId(), 32);
	struct sema_param sp = {0, 8, 0, 0, 0, 0};
	sem_go = k_CreateSema(&sp);
	sem_done = k_CreateSema(&sp);
	struct flag_param fp = {2, 0, 0};
	flag = k_CreateEventFlag(&fp);
	RESULT(sem_go > 0 && sem_done > 0 && sem_go != sem_done);
	RESULT(flag > 0);
	/* The semaphore starts at count 0, so polling it must fail rather than block. */
	RESULT(k_PollSema(sem_go) < 0);

	int ids[2];
	for (int t = 0; t < 2; ++t)
	{
		struct thread_param tp = {0, worker, stacks[t], sizeof(stacks[t]), 0, 64, 0, 0, 0};
		ids[t] = k_CreateThread(&tp);
		RESULT(ids[t] > 0 && ids[t] != k_GetThreadId());
		k_StartThread(ids[t], (void*)(t + 1));
	}
	for (int round = 0; round < 3; ++round)
	{
		k_SignalSema(sem_go);
		k_SignalSema(sem_go);
		k_WaitSema(sem_done);
		k_WaitSema(sem_done);
		RESULT(0xaa00 + round);
	}
	unsigned got = 0;
	k_WaitEventFlag(flag, 6, 0, &got);
	RESULT(got & 6);
	RESULT(k_DeleteSema(sem_go) >= 0);
	/* The id is already gone, so a second delete must return an error. */
	RESULT(k_DeleteSema(sem_go) < 0);
}
