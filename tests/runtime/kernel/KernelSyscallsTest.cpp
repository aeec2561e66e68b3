/*
 * Checks the kernel's system-call layer from three sides: which handler a number leads to, what a
 * handler does with the registers and guest memory it is given, and how calls behave inside a
 * complete guest run. Most tests bind the main thread with bootBound, lay parameter blocks into
 * guest RAM or the scratchpad, call a handler directly and read back v0, the output blocks and the
 * scheduler's state. A call that blocks shows up as a thrown EeDispatcherTransfer, which
 * transfers() catches; makeCurrent then picks the thread that makes the next call. The override
 * and exit-handler tests instead install guest functions, boot and let runLoop drive them,
 * comparing the order of the noted events.
 */
#include "KernelFixture.h"

#include "runtime/sdk/SdkHandlers.h"
#include "support/LogSink.h"

#include <algorithm>
#include <ctime>
#include <set>

using namespace kerneltest;
namespace ks = kw2_syscalls;

namespace
{
	// One handler with the numbers that lead to it. A negative number is the interrupt form of a
	// call; it may share the handler of the ordinary form, as 20 and -26 do, or have its own, as
	// 51 and -52 do.
	struct Row
	{
		std::vector<int32_t> numbers;
		ks::Handler handler;
	};

	// The number table as the kernel documents it.
	const std::vector<Row>& documentedTable()
	{
		// Sign alone does not pair two numbers: 90 is Copy while -90 is ReferEventFlagStatus, and
		// -38 belongs to 37. Handlers that the tests below call without a number, such as
		// QueryBootMode, GetThreadTLS and RegisterExitHandler, have no row, and the size check at
		// the end of the table test holds only while that stays so.
		static const std::vector<Row> rows = {
			{{1, 97, 98, 100, 120, 133, -104, -120}, kw2_stubs::stubReturnZero},
			{{2}, ks::GsSetCrt},
			{{4, 35}, ks::ExitThread},
			{{16}, ks::AddIntcHandler},
			{{17}, ks::RemoveIntcHandler},
			{{18}, ks::AddDmacHandler},
			{{19}, ks::RemoveDmacHandler},
			{{20, -26}, ks::EnableIntc},
			{{21, -27}, ks::DisableIntc},
			{{22, -28}, ks::EnableDmac},
			{{23, -29}, ks::DisableDmac},
			{{24, 252, -30, -253}, ks::SetAlarm},
			{{25, 254, -31, -255}, ks::CancelAlarm},
			{{32}, ks::CreateThread},
			{{33}, ks::DeleteThread},
			{{34}, ks::StartThread},
			{{36}, ks::ExitDeleteThread},
			{{37, -38}, ks::TerminateThread},
			{{41}, ks::ChangeThreadPriority},
			{{43}, ks::RotateThreadReadyQueue},
			{{45}, ks::ReleaseWaitThread},
			{{47, -47}, ks::GetThreadId},
			{{48}, ks::ReferThreadStatus},
			{{50}, ks::SleepThread},
			{{51}, ks::WakeupThread},
			{{53}, ks::CancelWakeupThread},
			{{55, -56}, ks::SuspendThread},
			{{57, -58}, ks::ResumeThread},
			{{60}, ks::SetupThread},
			{{61}, ks::SetupHeap},
			{{62}, ks::EndOfHeap},
			{{64}, ks::CreateSema},
			{{65}, ks::DeleteSema},
			{{66}, ks::SignalSema},
			{{68}, ks::WaitSema},
			{{69, -70}, ks::PollSema},
			{{71, -72}, ks::ReferSemaStatus},
			{{74}, ks::SetOsdConfigParam},
			{{75}, ks::GetOsdConfigParam},
			{{80}, ks::CreateEventFlag},
			{{81}, ks::DeleteEventFlag},
			{{82}, ks::SetEventFlag},
			{{84, -85}, ks::ClearEventFlag},
			{{86}, ks::WaitEventFlag},
			{{87, -88}, ks::PollEventFlag},
			{{89, -90}, ks::ReferEventFlagStatus},
			{{90}, ks::Copy},
			{{91}, ks::GetEntryAddress},
			{{92, -92}, ks::EnableIntcHandler},
			{{93, -93}, ks::DisableIntcHandler},
			{{94, -94}, ks::EnableDmacHandler},
			{{95, -95}, ks::DisableDmacHandler},
			{{110}, ks::SetOsdConfigParam2},
			{{111}, ks::GetOsdConfigParam2},
			{{112}, ks::GsGetIMR},
			{{113}, ks::GsPutIMR},
			{{115}, ks::SetVSyncFlag},
			{{116}, ks::SetSyscall},
			{{118, -118}, kw2_stubs::hvkSifDmaStat},
			{{119, -119}, kw2_stubs::hvkSifSetDma},
			{{124, -124}, kw2_stubs::stubNoOp},
			{{127}, ks::GetMemorySize},
			{{130}, ks::InitTLB},
			{{131}, ks::FindWordInRange},
			{{-42}, ks::iChangeThreadPriority},
			{{-44}, ks::iRotateThreadReadyQueue},
			{{-46}, ks::iReleaseWaitThread},
			{{-49}, ks::iReferThreadStatus},
			{{-52}, ks::iWakeupThread},
			{{-54}, ks::iCancelWakeupThread},
			{{-67}, ks::iSignalSema},
			{{-73}, ks::iDeleteSema},
			{{-83}, ks::iSetEventFlag},
			{{-112}, ks::iGsGetIMR},
			{{-113}, ks::iGsPutIMR},
		};
		return rows;
	}

	// Stores the words one after another in the host's byte order, through memcpy so that the host
	// pointer needs no alignment. The pointer is a copy, so the caller's own stays at the start of
	// the block.
	void writeWords(uint8_t* at, std::initializer_list<uint32_t> words)
	{
		for (uint32_t w : words)
		{
			std::memcpy(at, &w, 4);
			at += 4;
		}
	}

	uint32_t word(const uint8_t* at)
	{
		uint32_t w;
		std::memcpy(&w, at, 4);
		return w;
	}
} // namespace

class KernelSyscallsTest : public KernelTest
{
protected:
	// Calls a handler directly on the bound main thread.
	int32_t call(ks::Handler h, std::initializer_list<uint32_t> args = {})
	{
		// Fetched on each call rather than kept, so that after makeCurrent the handler works on
		// the registers of the thread that is current then.
		R5900Context* ctx = s->currentGuestContext();
		// Argument registers beyond the list keep what an earlier call or the test left in them,
		// so a handler that reads four arguments should be given four. In the same way a handler
		// that does not write v0 makes this return the previous value.
		uint32_t i = 0;
		for (uint32_t a : args)
			setReg(ctx, GPR_A0 + i++, a);
		h(ram, ctx, &rt);
		return v0(ctx);
	}
};

TEST(KernelSyscallTable, EveryDocumentedNumberAndNothingElse)
{
	// Collects the listed numbers so that the loop below can demand null for the rest of -400 to
	// 400. Comparing the sizes afterwards also catches a table entry outside that range, which the
	// loop would not reach.
	std::set<int32_t> listed;
	for (const Row& row : documentedTable())
	{
		for (int32_t n : row.numbers)
		{
			EXPECT_EQ(ks::findSyscallHandler(n), row.handler) << "number " << n;
			listed.insert(n);
		}
	}
	for (int32_t n = -400; n <= 400; ++n)
	{
		if (!listed.count(n))
		{
			EXPECT_EQ(ks::findSyscallHandler(n), nullptr) << "number " << n;
		}
	}
	// INT32_MIN has no positive counterpart in 32 bits, so a lookup that negates its number would
	// overflow here.
	EXPECT_EQ(ks::findSyscallHandler(INT32_MIN), nullptr);
	EXPECT_EQ(ks::syscallTable().size(), listed.size());
}

TEST_F(KernelSyscallsTest, NumbersFromV1AndNegatedForms)
{
	R5900Context& main = bootBound();
	// 0x3C is 60, SetupThread. With the stack at 0x1F00000 and a size of 0x4000 the top is
	// 0x1F04000, and the returned stack pointer lies 16 bytes below it: 0x1F03FF0.
	setReg(&main, GPR_V1, 0x3C);
	setReg(&main, GPR_A0, 0x1000);
	setReg(&main, GPR_A1, 0x1F00000);
	setReg(&main, GPR_A2, 0x4000);
	setReg(&main, GPR_RA, 0x140100);
	ASSERT_TRUE(ks::dispatchSyscall(main.r[GPR_V1].u32[0], ram, &main, &rt));
	EXPECT_EQ(static_cast<uint32_t>(v0(&main)), 0x1F03FF0u) << "SetupThread's stack pointer";
	EXPECT_EQ(main.pc, 0x140100u) << "a blocking call resumes after its stub";
	EXPECT_EQ(s->findThread(1)->stack, 0x1F00000u);

	// The cause is switched off first; otherwise the interrupt raised below could be queued even
	// if -26 had done nothing.
	s->setHandlerEnabled(EeHandlerKind::Intc, 9, false);
	setReg(&main, GPR_A0, 9);
	ASSERT_TRUE(ks::dispatchSyscall(static_cast<uint32_t>(-26), ram, &main, &rt));
	s->addHandler(EeHandlerKind::Intc, 9, 0x160000, true, 0, 0, 0);
	install({0x160000}, [](uint8_t*, R5900Context* ctx, KW2Runtime*) { ret(ctx); });
	s->raiseInterrupt(EeHandlerKind::Intc, 9);
	EXPECT_EQ(s->pendingGuestCalls().size(), 1u) << "-26 enabled the cause like 20";

	// The peer is ready at priority 10 and main is moved to the same priority, so there is another
	// thread to run once main suspends itself. Equal priority does not preempt, which is why
	// changePriority stands outside transfers(): a switch there would escape as an exception.
	const int32_t peer = thread(10);
	int32_t old = 0;
	s->changePriority(0, 10, false, old);
	setReg(&main, GPR_A0, 0);
	EXPECT_TRUE(transfers([&] { ks::dispatchSyscall(static_cast<uint32_t>(-56), ram, &main, &rt); }))
		<< "-56 is the ordinary SuspendThread and switches";
	EXPECT_EQ(s->findThread(1)->status, EeThreadStatus::Suspended);
	(void)peer;
}

TEST_F(KernelSyscallsTest, UnknownNumbersAreReportedAndCounted)
{
	R5900Context& main = bootBound();
	for (int32_t n : {3, 99, 300})
	{
		// v0 starts with a value that is neither 0 nor -1, so the -1 checked below must come from
		// the report.
		setReg(&main, GPR_V0, 0x55);
		setReg(&main, GPR_V1, static_cast<uint32_t>(n));
		const testsupport::LogSink logSink;
		EXPECT_FALSE(ks::dispatchSyscall(static_cast<uint32_t>(n), ram, &main, &rt));
		ks::reportUnimplementedSyscall(ram, &main, &rt, 0);
		const std::string err = logSink.warnings();
		EXPECT_EQ(v0(&main), -1) << "an unknown call did nothing and must not read as success";
		EXPECT_NE(err.find("[Syscall TODO] encoded=0x0 v1=0x"), std::string::npos);
		EXPECT_NE(err.find("Warning: Unimplemented KW2 syscall called. PC=0x"), std::string::npos);
		EXPECT_NE(err.find("  Args: $a0=0x"), std::string::npos);
		char expected[64];
		std::snprintf(expected, sizeof expected, "  -> Unknown syscallId=0x%x hits=1\n", n);
		EXPECT_NE(err.find(expected), std::string::npos) << err;
	}
	// The encoded number wins over v1; the report comes once, the count line
	// also every 5000th hit.
	const testsupport::LogSink logSink2;
	// v1 still holds 300 from the loop above, so a chosen number of 0x777 can only come from the
	// encoded argument. Hits are counted per number: this one starts again at 1, and its 5000
	// calls give two count lines, for hit 1 and hit 5000.
	for (int i = 1; i <= 5000; ++i)
		ks::reportUnimplementedSyscall(ram, &main, &rt, 0x777);
	const std::string err = logSink2.warnings();
	EXPECT_NE(err.find("Chosen=0x777"), std::string::npos);
	auto occurrences = [&err](const std::string& text) {
		size_t n = 0;
		for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1))
			++n;
		return n;
	};
	EXPECT_EQ(occurrences("[Syscall TODO]"), 1u);
	EXPECT_EQ(occurrences("Warning: Unimplemented"), 1u);
	EXPECT_EQ(occurrences("  -> Unknown"), 2u);
	EXPECT_NE(err.find("  -> Unknown syscallId=0x777 hits=1\n"), std::string::npos);
	EXPECT_NE(err.find("  -> Unknown syscallId=0x777 hits=5000\n"), std::string::npos);

	// The return value is compared over 64 bits, so a stub that wrote just the low or the high
	// half of v0 would be noticed too.
	setReg(&main, GPR_V0, 0x1234);
	ASSERT_TRUE(ks::dispatchSyscall(124, ram, &main, &rt));
	EXPECT_EQ(main.r[GPR_V0].u64[0], 0x1234u) << "124 leaves v0 alone";
}

TEST_F(KernelSyscallsTest, SetSyscallOverridesRunTheGuestHandlerOnce)
{
	// The override of 64 creates the semaphore through 64 itself and adds 100.
	install({0x170000, 0x170010}, [](uint8_t* ram, R5900Context* ctx, KW2Runtime* rt) {
		// The function is entered again at 0x170010 if the inner call goes through the dispatcher,
		// so the pc decides whether the call still has to be made. Without this test each entry
		// would create another semaphore.
		if (ctx->pc == 0x170000)
			sys(ram, ctx, rt, 64, 0x170010, {ctx->r[GPR_A0].u32[0]});
		note("override sees " + std::to_string(v0(ctx)));
		ctx->setResult(v0(ctx) + 100);
		ctx->pc = 0;
	});
	// A system call may return here normally or unwind this host function and have it entered
	// again at the resume address. The switch serves the second case and the fallthroughs the
	// first, so both run the same steps once.
	install({0x140000, 0x140010, 0x140020}, [](uint8_t* ram, R5900Context* ctx, KW2Runtime* rt) {
		switch (ctx->pc)
		{
		case 0x140000:
			writeWords(ram + 0x10000, {0, 1, 0, 0, 0, 0});
			sys(ram, ctx, rt, 116, 0x140010, {64, 0x170000});
			sys(ram, ctx, rt, 64, 0x140010, {0x10000});
			[[fallthrough]];
		case 0x140010:
			note("main got " + std::to_string(v0(ctx)));
			// Nothing is installed at 0x3ffff0, so this replaces the working override by one that
			// has no code. Call 64 must then fail with -1 instead of falling back to the built-in
			// handler.
			sys(ram, ctx, rt, 116, 0x140020, {64, 0x3ffff0});
			sys(ram, ctx, rt, 64, 0x140020, {0x10000});
			[[fallthrough]];
		case 0x140020:
			note("without code " + std::to_string(v0(ctx)));
			stopAll(rt);
			ctx->pc = 0;
		}
	});
	boot(0x140000);
	s->runLoop();
	// The inner call creates semaphore 1, the override adds 100, and main therefore sees 101.
	EXPECT_EQ(events(), (std::vector<std::string>{"override sees 1", "main got 101", "without code -1"}));
	EXPECT_NE(s->findSema(1), nullptr);
	EXPECT_EQ(s->findSema(2), nullptr) << "nothing created through an override without code";
}

TEST_F(KernelSyscallsTest, CreateThreadReadsItsBlockAndChecksTheStack)
{
	bootBound();
	uint8_t* spr = rt.memory.scratchpad();
	ASSERT_NE(spr, nullptr);
	// Builds the nine words, 36 bytes, that CreateThread reads: entry at word 1, stack and size at
	// 2 and 3, gp at 4, priority at 5, attribute and option at 7 and 8.
	auto block = [&](uint8_t* at, uint32_t stack, uint32_t size) {
		writeWords(at, {0, 0x150000, stack, size, 0x1234, 20, 0, 0xA, 0xB});
	};
	// The scratchpad is 0x4000 bytes long, so a 36-byte block placed here ends exactly on its last
	// byte. The first failing case below starts 4 bytes later and would run over the end.
	block(spr + 0x4000 - 36, 0x900000, 0x1000);
	const int32_t id = call(ks::CreateThread, {0x70000000 + 0x4000 - 36});
	ASSERT_GT(id, 1) << "a block ending at the scratchpad's end";
	const EeThread& t = *s->findThread(id);
	EXPECT_EQ(t.entry, 0x150000u);
	EXPECT_EQ(t.gp, 0x1234u);
	EXPECT_EQ(t.initialPriority, 20);
	EXPECT_EQ(t.attribute, 0xAu);
	EXPECT_EQ(t.option, 0xBu);

	struct Case
	{
		const char* what;
		uint32_t address;
		uint32_t stack;
		uint32_t size;
		int32_t expect;
	};
	// The cases run in order and depend on it: the two that succeed expect ids 3 and 4 in a row
	// after thread 2 above, so a refused call must not use up an id. The RAM case fails because
	// 0x1FFF000 + 0x2000 is 0x2001000, beyond the 0x2000000 bytes of RAM.
	const Case cases[] = {
		{"past the scratchpad's end", 0x70000000 + 0x4000 - 32, 0x900000, 0x1000, -1},
		{"address 0", 0, 0x900000, 0x1000, -1},
		{"unaligned", 0x10002, 0x900000, 0x1000, -1},
		{"negative stack size", 0x10000, 0x900000, 0xFFFFFFF0u, -1},
		{"no stack and no size", 0x10000, 0, 0, -1},
		{"stack past RAM", 0x10000, 0x1FFF000, 0x2000, -1},
		{"stack in no region", 0x10000, 0x40000000, 0x100, -1},
		{"kseg0 stack", 0x10000, 0x80900000, 0x1000, 3},
		{"stack left to StartThread", 0x10000, 0, 0x800, 4},
	};
	// For the unaligned case the block goes to the address rounded down, 0x10002 to 0x10000. The
	// refusal is then about the address, not about a block that was never written.
	for (const Case& c : cases)
	{
		// Past the scratchpad's end there is nothing to write.
		if (c.address && c.address < 0x70000000)
			block(ram + (c.address & ~3u), c.stack, c.size);
		EXPECT_EQ(call(ks::CreateThread, {c.address}), c.expect) << c.what;
	}

	// StartThread allocates the missing stack, and errors come before it.
	install({0x150000}, [](uint8_t*, R5900Context* ctx, KW2Runtime*) { ret(ctx); });
	EXPECT_EQ(call(ks::StartThread, {77, 0}), -407);
	EXPECT_EQ(call(ks::StartThread, {4, 9}), 0);
	const EeThread& started = *s->findThread(4);
	EXPECT_TRUE(started.ownsStack);
	EXPECT_GE(started.stack, 0x100000u);
	// The stack pointer starts at the top of the new stack, rounded down to 16 bytes, and the
	// second argument of StartThread arrives in a0.
	EXPECT_EQ(started.baseContext.r[GPR_SP].u32[0], (started.stack + 0x800) & ~15u);
	EXPECT_EQ(started.baseContext.r[GPR_A0].u32[0], 9u);
	// The thread has left the dormant state, so a second start is refused with -414.
	EXPECT_EQ(call(ks::StartThread, {4, 0}), -414);
	// A null function takes the entry's code away. Thread 3 has the same entry, so its start must
	// fail and leave it dormant, ready for a later attempt.
	eeRuntime::installFunction(0x150000, nullptr);
	EXPECT_EQ(call(ks::StartThread, {3, 0}), -1) << "an entry without translated code";
	EXPECT_EQ(s->findThread(3)->status, EeThreadStatus::Dormant);
}

TEST_F(KernelSyscallsTest, TerminatedThreadsGiveTheirStackBackAndGetANewOne)
{
	bootBound();
	install({0x150000}, [](uint8_t*, R5900Context* ctx, KW2Runtime*) { ret(ctx); });
	// Stack address 0 with a size of 0x800 leaves the allocation to StartThread, so the kernel
	// owns the stack and has to free it.
	writeWords(ram + 0x10000, {0, 0x150000, 0, 0x800, 0, 20, 0, 0, 0});
	const int32_t id = call(ks::CreateThread, {0x10000});
	ASSERT_EQ(call(ks::StartThread, {static_cast<uint32_t>(id), 0}), 0);
	const uint32_t first = s->findThread(id)->stack;
	EXPECT_EQ(call(ks::TerminateThread, {static_cast<uint32_t>(id)}), 0);
	EXPECT_FALSE(s->findThread(id)->ownsStack);
	// Asking for the same size and alignment gets the freed block back. It also keeps that block
	// occupied, so the restart below has to be given a different address.
	EXPECT_EQ(rt.guestMalloc(0x800, 16), first) << "the heap has the stack back";
	ASSERT_EQ(call(ks::StartThread, {static_cast<uint32_t>(id), 0}), 0);
	EXPECT_NE(s->findThread(id)->stack, first) << "a restart does not run on the freed stack";
	EXPECT_TRUE(s->findThread(id)->ownsStack);
}

TEST_F(KernelSyscallsTest, StatusBlocks)
{
	R5900Context& main = bootBound();
	// Filled with a pattern first, so the zeros read below must have been written by the call. The
	// block is 48 bytes, and offset 44 is its last word.
	std::memset(ram + 0x10000, 0xEE, 48);
	EXPECT_EQ(call(ks::ReferThreadStatus, {0, 0x10000}), 0);
	EXPECT_EQ(word(ram + 0x10000), 1u) << "the caller is running";
	EXPECT_EQ(word(ram + 0x10000 + 36), 0u);
	EXPECT_EQ(word(ram + 0x10000 + 44), 0u);
	EXPECT_EQ(call(ks::ReferThreadStatus, {0, 0x10002}), -1);
	// Both the id and the address are bad here; the error for the id shows which check comes
	// first.
	EXPECT_EQ(call(ks::ReferThreadStatus, {99, 0x3}), -407) << "the thread is looked up first";

	// Word 1 is the maximum count, 5, and word 2 the initial count, 2. Two waits therefore pass at
	// once and the third one blocks, which gives the status blocks below a waiting thread to
	// report.
	writeWords(ram + 0x10100, {0, 5, 2, 0, 0x33, 0x44});
	const int32_t sema = call(ks::CreateSema, {0x10100});
	ASSERT_GT(sema, 0);
	const int32_t waiter = thread(30);
	makeCurrent(waiter);
	ASSERT_FALSE(transfers([&] { call(ks::WaitSema, {static_cast<uint32_t>(sema)}); }));
	ASSERT_FALSE(transfers([&] { call(ks::WaitSema, {static_cast<uint32_t>(sema)}); }));
	ASSERT_TRUE(transfers([&] { call(ks::WaitSema, {static_cast<uint32_t>(sema)}); }));
	makeCurrent(1);
	EXPECT_EQ(call(ks::ReferThreadStatus, {static_cast<uint32_t>(waiter), 0x10040}), 0);
	// Status 4 is a waiting thread; offset 20 holds its priority, 36 the kind of wait and 40 the
	// id of the object it waits for.
	EXPECT_EQ(word(ram + 0x10040), 4u);
	EXPECT_EQ(word(ram + 0x10040 + 20), 30u);
	EXPECT_EQ(word(ram + 0x10040 + 36), 2u);
	EXPECT_EQ(word(ram + 0x10040 + 40), static_cast<uint32_t>(sema));

	EXPECT_EQ(call(ks::ReferSemaStatus, {static_cast<uint32_t>(sema), 0x10200}), 0);
	const uint8_t* st = ram + 0x10200;
	// In order: the current count, used up by the two waits that passed, the maximum, the initial
	// count, the number of waiting threads, then the two words taken from the creation block.
	EXPECT_EQ(word(st), 0u);
	EXPECT_EQ(word(st + 4), 5u);
	EXPECT_EQ(word(st + 8), 2u);
	EXPECT_EQ(word(st + 12), 1u);
	EXPECT_EQ(word(st + 16), 0x33u);
	EXPECT_EQ(word(st + 20), 0x44u);
	EXPECT_EQ(call(ks::ReferSemaStatus, {99, 0x1}), -408);
	EXPECT_EQ(call(ks::CreateSema, {0}), -1);

	writeWords(ram + 0x10300, {2, 0x77, 0x5});
	const int32_t flag = call(ks::CreateEventFlag, {0x10300});
	ASSERT_GT(flag, 0);
	std::memset(ram + 0x10400, 0xEE, 28);
	// 0x80010400 is the kernel-segment alias of 0x10400, so the block must appear at the plain RAM
	// offset read below.
	EXPECT_EQ(call(ks::ReferEventFlagStatus, {static_cast<uint32_t>(flag), 0x80010400}), 0);
	const uint8_t* fs = ram + 0x10400;
	EXPECT_EQ(word(fs), 2u);
	EXPECT_EQ(word(fs + 4), 0x77u);
	EXPECT_EQ(word(fs + 8), 5u);
	// The initial and the current bits are both 5 because nothing has set or cleared the flag yet.
	EXPECT_EQ(word(fs + 12), 5u);
	EXPECT_EQ(word(fs + 16), 0u);
	EXPECT_EQ(word(fs + 20), 0u);
	EXPECT_EQ(word(fs + 24), 0u);
	EXPECT_EQ(call(ks::ReferEventFlagStatus, {99, 0x10400}), -409);
	(void)main;
}

TEST_F(KernelSyscallsTest, EventFlagCallChecks)
{
	bootBound();
	writeWords(ram + 0x10300, {0, 0, 0x1});
	const int32_t single = call(ks::CreateEventFlag, {0x10300});
	const uint32_t id = static_cast<uint32_t>(single);
	// Each of these four polls breaks one rule: an unsupported mode, an empty bit pattern, an
	// unknown id and an unaligned result address. Each has its own error code except the address,
	// which gives the general -1.
	EXPECT_EQ(call(ks::PollEventFlag, {id, 1, 0x02, 0}), -405);
	EXPECT_EQ(call(ks::PollEventFlag, {id, 0, 0, 0}), -423);
	EXPECT_EQ(call(ks::PollEventFlag, {99, 1, 0, 0}), -409);
	EXPECT_EQ(call(ks::PollEventFlag, {id, 1, 0, 0x10002}), -1);
	// Marks guest address 0, so that a result stored through a null a3 would be seen.
	std::memset(ram, 0xAB, 4);
	EXPECT_EQ(call(ks::PollEventFlag, {id, 1, 0, 0}), 0);
	EXPECT_EQ(ram[0], 0xAB) << "success with a3 = 0 stores nothing";
	EXPECT_EQ(call(ks::PollEventFlag, {id, 1, 0, 0x10500}), 0);
	EXPECT_EQ(word(ram + 0x10500), 1u);

	const int32_t waiter = thread(30);
	makeCurrent(waiter);
	// Bit 2 is not set, so the thread blocks and stays the flag's one waiter. The calls below ask
	// for bit 1, which is set, and still get -422: the waiter limit is checked before the pattern.
	ASSERT_TRUE(transfers([&] { call(ks::WaitEventFlag, {id, 2, 0, 0}); }));
	makeCurrent(1);
	EXPECT_EQ(call(ks::PollEventFlag, {id, 1, 0, 0}), -422) << "one waiter at most without attribute bit 1";
	EXPECT_EQ(call(ks::WaitEventFlag, {id, 1, 0, 0}), -422);
}

TEST_F(KernelSyscallsTest, HandlerAndWakeupCallsTakeTheirArguments)
{
	bootBound();
	install({0x160000}, [](uint8_t*, R5900Context* ctx, KW2Runtime*) { ret(ctx); });
	const int32_t h = call(ks::AddDmacHandler, {4, 0x160000, 0, 0x99});
	ASSERT_GT(h, 0);
	EXPECT_EQ(call(ks::DisableDmacHandler, {12345, static_cast<uint32_t>(h)}), 0) << "a0 is not used";
	EXPECT_EQ(s->handlers(EeHandlerKind::Dmac).at(h).enabled, 0);
	EXPECT_EQ(call(ks::EnableDmacHandler, {0, static_cast<uint32_t>(h)}), 0);
	EXPECT_EQ(s->handlers(EeHandlerKind::Dmac).at(h).enabled, 1);
	EXPECT_EQ(call(ks::EnableIntcHandler, {0, 4242}), 0) << "an unknown handler id still gives 0";
	EXPECT_EQ(call(ks::RemoveDmacHandler, {4, static_cast<uint32_t>(h)}), 0);
	EXPECT_TRUE(s->handlers(EeHandlerKind::Dmac).empty());

	// The interrupt form does not accept 0 as the calling thread, while the ordinary form below
	// does and returns the count it cancelled.
	EXPECT_EQ(call(ks::iCancelWakeupThread, {0}), -406);
	s->findThread(1)->wakeupCount = 3;
	EXPECT_EQ(call(ks::CancelWakeupThread, {0}), 3) << "0 is the calling thread";
	EXPECT_EQ(call(ks::GetThreadId), 1);
	EXPECT_EQ(call(ks::SetVSyncFlag, {0x10002, 0}), -1);
	EXPECT_EQ(call(ks::SetVSyncFlag, {0x10000, 0x10004}), -1) << "the count word needs 8-byte alignment";
	EXPECT_EQ(call(ks::SetVSyncFlag, {0x10000, 0x10008}), 0);
	EXPECT_GT(call(ks::SetAlarm, {1, 0x160000, 0}), 0);
}

TEST_F(KernelSyscallsTest, ExitHandlersRunInOrderBeforeTheThreadEnds)
{
	install({0x160000, 0x160100}, [](uint8_t*, R5900Context* ctx, KW2Runtime* rt) {
		note("exit handler " + std::to_string(ctx->r[GPR_A0].u32[0]) + " thread=" +
			std::to_string(rt->scheduler()->currentThreadId()));
		ret(ctx);
	});
	install({0x150000}, [](uint8_t* ram, R5900Context* ctx, KW2Runtime* rt) {
		// The middle handler has no code installed. It must be passed over without stopping the
		// third one, hence the noted arguments 1 and 3.
		const std::pair<uint32_t, uint32_t> handlers[] = {{0x160000, 1}, {0x3ffff0, 2}, {0x160100, 3}};
		for (auto [fn, arg] : handlers)
		{
			setReg(ctx, GPR_A0, fn);
			setReg(ctx, GPR_A1, arg);
			ks::RegisterExitHandler(ram, ctx, rt);
		}
		sys(ram, ctx, rt, 35, 0x150010);
		note("not reached");
	});
	install({0x140000, 0x140010}, [](uint8_t* ram, R5900Context* ctx, KW2Runtime* rt) {
		if (ctx->pc == 0x140000)
		{
			writeWords(ram + 0x10000, {0, 0x150000, 0x900000, 0x1000, 0, 20, 0, 0, 0});
			// Main drops to priority 64 so that the new thread, at 20, takes over as soon as it is
			// started. Main continues at 0x140010 after that thread has ended, which is why it can
			// note it as dormant.
			sys(ram, ctx, rt, 41, 0x140000, {0, 64});
			sys(ram, ctx, rt, 32, 0x140000, {0x10000});
			sys(ram, ctx, rt, 34, 0x140010, {static_cast<uint32_t>(v0(ctx)), 0});
		}
		note(std::string("main: thread ") +
			(rt->scheduler()->findThread(2)->status == EeThreadStatus::Dormant ? "dormant" : "alive"));
		stopAll(rt);
		ctx->pc = 0;
	});
	boot(0x140000);
	s->runLoop();
	EXPECT_EQ(events(), (std::vector<std::string>{"exit handler 1 thread=2", "exit handler 3 thread=2",
							 "main: thread dormant"}));
	// The handlers were taken from the list when they ran, so a later thread with id 2 does not
	// inherit them.
	EXPECT_TRUE(rt.takeExitHandlers(2).empty());
}

TEST_F(KernelSyscallsTest, MemoryAndConfigurationCalls)
{
	bootBound();
	EXPECT_EQ(call(ks::GetMemorySize), 0x2000000);
	// The base is rounded up to 16 bytes, 0x200001 to 0x200010, and the end is counted from the
	// rounded base: 0x200010 + 0x100000 = 0x300010.
	EXPECT_EQ(call(ks::SetupHeap, {0x200001, 0x100000}), 0x200010);
	EXPECT_EQ(call(ks::EndOfHeap), 0x300010);
	call(ks::SetupHeap, {0x200000, 0xFFFFFFFF});
	EXPECT_EQ(rt.guestHeapEnd(), 0x1F00000u) << "an invalid size runs to the heap limit";

	const int32_t record = call(ks::QueryBootMode, {0x104});
	ASSERT_NE(record, 0);
	uint64_t first = 0;
	std::memcpy(&first, ram + record, 8);
	EXPECT_EQ(first, 0x40000u);
	EXPECT_EQ(call(ks::QueryBootMode, {2}), 0);

	const uint32_t config = ks::osdConfigWord();
	EXPECT_EQ(config & 0x1FFFFF, 0x12011u);
	std::time_t now = std::time(nullptr);
	std::tm local{};
	localtime_r(&now, &local);
	// The top 11 bits hold the offset from UTC in minutes as a signed number, so the word is made
	// signed before the shift to keep the sign. Two hours east gives 120; the clamp is the range
	// of 11 signed bits.
	EXPECT_EQ(static_cast<int32_t>(config) >> 21, std::clamp(static_cast<int32_t>(local.tm_gmtoff / 60), -1024, 1023));
	EXPECT_EQ(call(ks::GetOsdConfigParam, {0x10000}), 0);
	EXPECT_EQ(word(ram + 0x10000), config);
	// Not all written bits are kept: the low 0x6 is dropped and the 7 at bit 13 reads back as 1.
	writeWords(ram + 0x10000, {0x6 | (7u << 13)});
	EXPECT_EQ(call(ks::SetOsdConfigParam, {0x10000}), 0);
	EXPECT_EQ(ks::osdConfigWord(), 1u << 13);
	const testsupport::LogSink logSink3;
	EXPECT_EQ(call(ks::GetOsdConfigParam, {0x1FFFFFE}), -1) << "the word would cross the end of RAM";
	const std::string err = logSink3.warnings();
	EXPECT_NE(err.find("KW2 GetOsdConfigParam error: Invalid parameter address: 0x1fffffe"), std::string::npos);
	EXPECT_EQ(call(ks::GetOsdConfigParam2, {0x10000, 0}), 0);
	EXPECT_EQ(call(ks::GetOsdConfigParam2, {0x10000, 4}), 0);
	EXPECT_EQ(word(ram + 0x10000), 0x1010000u);

	writeWords(ram + 0x20000, {0x11, 0x80123450, 0x22});
	// The start 0x1FFFD is rounded up to the next word, 0x20000. The word at 0x20004 is
	// 0x80123450, which equals 0x00123450 once the segment bits are masked off.
	EXPECT_EQ(call(ks::FindWordInRange, {0x1FFFD, 0x2000C, 0x00123450}), 0x20004) << "kernel segments compare masked";
	EXPECT_EQ(call(ks::FindWordInRange, {0x20000, 0x20008, 0x22}), 0) << "the end is not scanned";
	EXPECT_EQ(call(ks::Copy, {0x30000, 0x80020000, 12}), 0);
	EXPECT_EQ(std::memcmp(ram + 0x30000, ram + 0x20000, 12), 0);
	// The entry table starts at 0x11f80 with four bytes for each number, so number 5 is read from
	// 0x11f94.
	writeWords(ram + 0x11f80 + 4 * 5, {0xABCD});
	EXPECT_EQ(call(ks::GetEntryAddress, {5}), 0xABCD);

	R5900Context* ctx = s->currentGuestContext();
	// Both registers get nonzero values so that the zeros below prove a write. Random ends at 47,
	// the highest index of the 48-entry TLB.
	ctx->cop0[COP0_Index] = 5;
	ctx->cop0[COP0_EntryHi] = 7;
	EXPECT_EQ(call(ks::InitTLB), 0);
	EXPECT_EQ(ctx->cop0[COP0_Index], 0u);
	EXPECT_EQ(ctx->cop0[COP0_EntryHi], 0u);
	EXPECT_EQ(ctx->cop0[COP0_Random], 47u);
}

TEST_F(KernelSyscallsTest, GsRegisterCalls)
{
	bootBound();
	const testsupport::LogSink logSink4;
	uint64_t* pmode = rt.memory.findGsPrivRegister(0x12000000);
	uint64_t* smode2 = rt.memory.findGsPrivRegister(0x12000020);
	ASSERT_TRUE(pmode && smode2);
	*pmode = 0;
	// The first argument becomes bit 0 of SMODE2 and the third bit 1, so 1 and 1 give 3. PMODE had
	// no read circuit on, so the call sets bit 0; in the second round it already holds 2 and must
	// stay as it is.
	EXPECT_EQ(call(ks::GsSetCrt, {1, 2, 1}), 0);
	EXPECT_EQ(*smode2, 3u);
	EXPECT_EQ(*pmode, 1u) << "a read circuit is switched on";
	*pmode = 2;
	call(ks::GsSetCrt, {0, 2, 0});
	EXPECT_EQ(*smode2, 0u);
	EXPECT_EQ(*pmode, 2u);

	R5900Context* ctx = s->currentGuestContext();
	// Written as a full 64-bit value because the handler is called without arguments and takes the
	// mask from a0 as it stands.
	ctx->r[GPR_A0].u64[0] = 0x7F00;
	const uint64_t old = *rt.memory.findGsPrivRegister(0x12001010);
	call(ks::GsPutIMR);
	EXPECT_EQ(ctx->r[GPR_V0].u64[0], old) << "the old mask";
	call(ks::GsGetIMR);
	EXPECT_EQ(ctx->r[GPR_V0].u64[0], 0x7F00u);
	setReg(ctx, GPR_V0, 0x55);
	call(ks::GsSetVideoMode, {2});
	EXPECT_EQ(v0(ctx), 0x55) << "GsSetVideoMode leaves v0 alone";
	const std::string out = logSink4.info();
	EXPECT_NE(out.find("KW2 GsSetCrt: interlaced=1"), std::string::npos);
	EXPECT_NE(out.find("KW2 GsPutIMR: "), std::string::npos);
	EXPECT_NE(out.find("KW2 GsGetIMR: Returning IMR=0x7f00"), std::string::npos);
	EXPECT_NE(out.find("KW2 GsSetVideoMode: mode=0x2"), std::string::npos);
}

// The words the kernel writes later (the vsync flag and count, an event
// flag's result) land wherever the call accepted them, scratchpad included.
TEST_F(KernelSyscallsTest, KernelWrittenWordsReachTheScratchpad)
{
	bootBound();
	uint8_t* spr = rt.memory.scratchpad();
	ASSERT_NE(spr, nullptr);
	// Two address ranges lead to the same scratchpad. The low 14 bits give the place in it, so
	// 0xF0000200 lands at offset 0x200.
	for (uint32_t flagAddress : {0x70000100u, 0xF0000200u})
	{
		SCOPED_TRACE(flagAddress);
		const uint32_t offset = flagAddress & 0x3FFF;
		std::memset(spr + offset, 0xFF, 16);
		ASSERT_EQ(call(ks::SetVSyncFlag, {flagAddress, flagAddress + 8}), 0);
		EXPECT_EQ(word(spr + offset), 0u) << "cleared at once";
		// The event is handed to the scheduler directly, so the vblank happens without running
		// guest code or moving the test clock.
		EeEvent vblank;
		vblank.kind = EeEventKind::VblankStart;
		s->handleEvent(vblank);
		uint64_t count = 0;
		std::memcpy(&count, spr + offset + 8, 8);
		EXPECT_EQ(word(spr + offset), 1u);
		EXPECT_EQ(count, s->vblankCount());
	}

	writeWords(ram + 0x10300, {0, 0, 0x5});
	const uint32_t flag = static_cast<uint32_t>(call(ks::CreateEventFlag, {0x10300}));
	std::memset(spr + 0x300, 0, 8);
	EXPECT_EQ(call(ks::WaitEventFlag, {flag, 0x4, 0, 0x70000300}), 0) << "satisfied at once";
	// The whole bit pattern of the flag, 5, is stored, not just the bit 4 that was waited for.
	EXPECT_EQ(word(spr + 0x300), 0x5u);

	const int32_t waiter = thread(30);
	makeCurrent(waiter);
	ASSERT_TRUE(transfers([&] { call(ks::WaitEventFlag, {flag, 0x8, 0, 0x70000304}); }));
	makeCurrent(1);
	EXPECT_EQ(call(ks::SetEventFlag, {flag, 0x8}), 0);
	// The flag held 5 and the call adds 8, giving 0xD. The word is written during main's
	// SetEventFlag, not when the waiter next runs.
	EXPECT_EQ(word(spr + 0x304), 0xDu) << "written when the waiter is released";
}

TEST_F(KernelSyscallsTest, ThreadLocalBlocksAreZeroedForEachNewThread)
{
	bootBound();
	const int32_t first = thread(20);
	makeCurrent(first);
	const int32_t block = call(ks::GetThreadTLS);
	ASSERT_NE(block, 0);
	std::memset(ram + block, 0x5C, 256);
	EXPECT_EQ(call(ks::GetThreadTLS), block) << "the same thread keeps its block and its data";
	EXPECT_EQ(ram[block + 255], 0x5C);

	// The thread ends and is deleted; the next one created gets its id back.
	makeCurrent(1);
	// Main is current again by now, so the thread being ended and deleted is not the running one.
	uint32_t stack = 0;
	ASSERT_EQ(s->terminateThread(first, stack), 0);
	ASSERT_EQ(s->deleteThread(first, stack), 0);
	int32_t reused = 0;
	// Ids are not reused at once, so threads are created and deleted until the first one's id
	// comes round again, with 254 tries as the limit. They are created without being started,
	// since a dormant thread can be deleted directly.
	for (int i = 0; i < 254 && reused != first; ++i)
	{
		reused = thread(20, 0x150000, false);
		if (reused != first)
		{
			ASSERT_EQ(s->deleteThread(reused, stack), 0);
		}
	}
	ASSERT_EQ(reused, first);
	R5900Context caller{};
	s->startThread(reused, 0, caller, false);
	makeCurrent(reused);
	// The id is the same as before but the thread is new, so the block must be cleared again,
	// although the 0x5C bytes were written under this very id.
	const int32_t again = call(ks::GetThreadTLS);
	ASSERT_NE(again, 0);
	for (int i = 0; i < 256; ++i)
		ASSERT_EQ(ram[again + i], 0) << "byte " << i << " left by the deleted thread";
}
