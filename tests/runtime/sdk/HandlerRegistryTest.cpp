/*
 * Checks the registry that turns a guest function's name into the handler that runs for it. The
 * first tests look only at names: table sizes, the leading underscore rule, aliases, and which
 * table wins when both hold a name. The fixture tests then call handlers, to show that report-only
 * ones name themselves and that trivial ones leave the right registers behind.
 */
#include "runtime/sdk/HandlerRegistry.h"

#include "SdkTestSupport.h"
#include "runtime/sdk/UnimplementedStub.h"
#include "support/LogSink.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace
{
// Turns an unresolved name into a null pointer, so found and missing names can be compared in the
// same way.
RecompiledFunction handlerOf(std::string_view name)
{
	const ResolvedHandler h = resolveHandlerByName(name);
	return h ? *h : nullptr;
}
} // namespace

TEST(HandlerRegistry, TablesHaveTheirShape)
{
	EXPECT_EQ(kSyscallNames.front(), "FlushCache");
	EXPECT_EQ(kStubNames.front(), "ret0");
	std::set<std::string_view> stubNames(kStubNames.begin(), kStubNames.end());
	// Sets drop duplicates, so these sizes also prove the names within each table unique. 542 +
	// 121 is 663, and the union holds 658, so five names are in both tables.
	EXPECT_EQ(stubNames.size(), 542u);
	std::set<std::string_view> all(kSyscallNames.begin(), kSyscallNames.end());
	EXPECT_EQ(all.size(), 121u);
	all.insert(stubNames.begin(), stubNames.end());
	EXPECT_EQ(all.size(), 658u);
	EXPECT_EQ(boundSyscallNameCount(), 121u);
	EXPECT_EQ(boundStubNameCount(), 542u);

	// Every name resolves, to 508 distinct handlers in all.
	std::set<RecompiledFunction> handlers;
	for (std::string_view name : all)
	{
		const RecompiledFunction h = handlerOf(name);
		ASSERT_NE(h, nullptr) << name;
		handlers.insert(h);
	}
	// 658 names on 508 handlers: the difference of 150 is names that share a handler with another.
	EXPECT_EQ(handlers.size(), 508u);
}

TEST(HandlerRegistry, UnderscoreRule)
{
	struct Case
	{
		const char* name;
		RecompiledFunction expected;
	};
	// A name is looked up as it stands or with one leading underscore removed. "_FlushCache"
	// therefore resolves and "__FlushCache" does not. "__divdi3" is itself a table name, so a
	// third underscore is allowed, while "_divdi3" fails because none is ever added. Case counts.
	const Case cases[] = {
		{"", nullptr},
		{"_", nullptr},
		{"FlushCache", &kw2_stubs::stubReturnZero},
		{"_FlushCache", &kw2_stubs::stubReturnZero},
		{"__FlushCache", nullptr},
		{"iFlushCache", &kw2_stubs::stubReturnZero},
		{"flushcache", nullptr},
		{"__divdi3", &kw2_stubs::__divdi3},
		{"___divdi3", &kw2_stubs::__divdi3},
		{"_divdi3", nullptr},
		{"divdi3", nullptr},
		{"__malloc_lock", &kw2_stubs::stubNoOp},
		{"___malloc_lock", &kw2_stubs::stubNoOp},
		{"_malloc_lock", nullptr},
		{"_hvkWrite", &kw2_syscalls::fioWrite},
		{"memcpy_", nullptr},
	};
	for (const Case& c : cases)
		EXPECT_EQ(handlerOf(c.name), c.expected) << '"' << c.name << '"';
	// Comparing addresses shows that the result is the table's own text, not a slice of the
	// argument, so it stays valid after the argument is gone.
	EXPECT_EQ(canonicalSyscallName("_FlushCache").data(), kSyscallNames[0].data());
	EXPECT_TRUE(canonicalStubName("FlushCache").empty());
}

TEST(HandlerRegistry, AliasesShareOneHandler)
{
	const std::vector<std::vector<const char*>> groups = {
		{"CancelAlarm", "iCancelAlarm", "ReleaseAlarm", "iReleaseAlarm"},
		{"hvkPadInit", "hvkPadInit2", "hvkPadEnd"},
		{"fioWrite", "write", "hvkWrite"},
		{"fioOpen", "open", "hvkOpen"},
		{"SifCallRpc", "hvkSifCallRpc"},
		{"SifLoadModule", "hvkSifLoadModule"},
		{"hvkRpcGetPacket", "DmaAddr", "hvkSifGetIopAddr"},
		{"fstat", "stat"},
		{"GsSetCrt", "SetGsCrt"},
		{"hvkCdSeek", "hvkCdStSeek", "hvkCdStSeekF"},
	};
	for (const auto& group : groups)
	{
		const RecompiledFunction first = handlerOf(group[0]);
		ASSERT_NE(first, nullptr) << group[0];
		for (const char* name : group)
			EXPECT_EQ(handlerOf(name), first) << name;
	}
	EXPECT_EQ(handlerOf("hvkCdDiskReady"), &kw2_stubs::stubReturnTwo);
	EXPECT_EQ(handlerOf("getpid"), &kw2_stubs::stubReturnOne);
	// Similar names are not always aliases; these two pairs must stay apart.
	EXPECT_NE(handlerOf("hvkMpegDemuxNvs"), handlerOf("hvkMpegDemuxNvsRing"));
	EXPECT_NE(handlerOf("iSignalSema"), handlerOf("SignalSema"));
}

TEST(HandlerRegistry, NamesInBothTablesTakeTheKernelHandler)
{
	// The SDK-side handler of these names is never what the registry gives.
	for (const char* name : {"hvkSifSendCmd", "hvkSifLoadElf", "hvkSifLoadModuleBuffer"})
	{
		const RecompiledFunction h = handlerOf(name);
		ASSERT_NE(h, nullptr);
		EXPECT_EQ(h, handlerOf(std::string("_") + name)) << name;
	}
	EXPECT_EQ(handlerOf("hvkSifLoadElfPart"), handlerOf("SifLoadElfPart"));
}

class ReportOnlyNames : public SdkTest
{
};

TEST_F(ReportOnlyNames, EachReportsItsOwnName)
{
	// The 128 report-only names each bind to a handler of their own that
	// reports exactly that name.
	const NamedHandler reportOnly[] = {KW2_REPORT_ONLY_HANDLERS(KW2_NAMED_HANDLER)};
	ASSERT_EQ(std::size(reportOnly), 128u);
	std::set<RecompiledFunction> seen;
	for (const NamedHandler& n : reportOnly)
	{
		EXPECT_EQ(handlerOf(n.name), n.f) << n.name;
		// The insertion fails if two names share a handler, in which case one of them would report
		// the other's name.
		EXPECT_TRUE(seen.insert(n.f).second) << n.name;
		const testsupport::LogSink logSink;
		call(n.f);
		const std::string err = logSink.warnings();
		// Finding the text at position 0 makes this a prefix check; the register values after
		// "PC=" are not compared.
		EXPECT_EQ(err.rfind(std::string("Warning: Unimplemented KW2 stub called. name=") + n.name + " PC=", 0), 0u) << err;
		EXPECT_EQ(v0(), -1);
	}
}

TEST_F(ReportOnlyNames, TrivialHandlersReturnToTheCaller)
{
	// The upper half is filled with other bits to show that reta0 returns the low word
	// sign-extended: 0x80000000 becomes 0xFFFFFFFF80000000.
	ctx.r[GPR_A0].u64[0] = 0x1234567880000000ull;
	ctx.r[GPR_A1].u64[0] = 77;
	const R5900Context before = ctx;
	struct Case
	{
		RecompiledFunction f;
		uint64_t low;
	};
	for (const Case& c : {Case{&kw2_stubs::ret0, 0}, Case{&kw2_stubs::ret1, 1},
			 Case{&kw2_stubs::reta0, 0xFFFFFFFF80000000ull}})
	{
		// Dirties the upper 64 bits of v0, so the zero checked below must come from the handler.
		ctx.r[GPR_V0].u64[1] = 0x55;
		call(c.f);
		EXPECT_EQ(ctx.r[GPR_V0].u64[0], c.low);
		EXPECT_EQ(v0High(), 0u);
		// 0x150000 is the return address the fixture put in ra: these handlers return to the
		// caller themselves.
		EXPECT_EQ(ctx.pc, 0x150000u);
		EXPECT_EQ(ctx.r[GPR_A0].u64[0], before.r[GPR_A0].u64[0]);
		EXPECT_EQ(ctx.r[GPR_A1].u64[0], 77u);
		EXPECT_EQ(ctx.r[GPR_RA].u64[0], before.r[GPR_RA].u64[0]);
	}
	// The shared constant handlers leave pc alone.
	ctx.pc = 0x1000;
	call(&kw2_stubs::stubReturnOne);
	EXPECT_EQ(v0(), 1);
	EXPECT_EQ(ctx.pc, 0x1000u);
	// A value no handler here returns, so finding it again shows that v0 was not written.
	ctx.r[GPR_V0].u64[0] = 99;
	call(&kw2_stubs::stubNoOp);
	EXPECT_EQ(v0(), 99);
}
