// The fixture streams drawn by the generated span routines and, with every key
// routed to the reference span through the usage file, by the reference: the
// local memories are equal bit for bit in every ISA copy.

#include "GS/Renderers/SW/GSScanlineKey.h"
#include "common/HashCombine.h"
#include "SWStreams.h"

#include "support/TestSupport.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

using namespace swr;

namespace
{
	uint64_t Hash(const std::vector<u8>& bytes)
	{
		// The pinned hashes were made from this basis.
		return HashCombine::Fnv1a(bytes.data(), bytes.size(), 1469598103934665603ull);
	}

	// One line of the usage file: key, answer, the key's description.
	struct UsageLine
	{
		uint64_t key = 0;
		char answer = 0;
		size_t answerAt = 0;
		std::string text;
	};

	std::vector<UsageLine> ReadUsage(const std::string& path)
	{
		std::vector<UsageLine> lines;
		std::ifstream in(path);
		std::string l;
		while (std::getline(in, l))
		{
			UsageLine u;
			u.text = l;
			const size_t space = l.find(' ');
			if (space == std::string::npos || space + 1 >= l.size())
			{
				ADD_FAILURE() << "usage line without an answer: " << l;
				continue;
			}
			u.key = std::stoull(l.substr(0, space), nullptr, 16);
			u.answerAt = space + 1;
			u.answer = l[u.answerAt];
			lines.push_back(u);
		}
		return lines;
	}

	// A run routed through the usage file says at its end how often the
	// reference span was entered.
	class ReferenceSpanReport : public ::testing::Environment
	{
	public:
		void TearDown() override
		{
			if (g_gsCountReferenceSpans.load())
				std::printf("REFERENCE SPANS %llu\n", static_cast<unsigned long long>(g_gsReferenceSpanEntries.load()));
		}
	};
	[[maybe_unused]] ::testing::Environment* const kReport = ::testing::AddGlobalTestEnvironment(new ReferenceSpanReport);

	// The count a child reported; -1 when it reported none.
	long long ReferenceSpans(const std::string& out)
	{
		const size_t at = out.rfind("REFERENCE SPANS ");
		return at == std::string::npos ? -1 : std::stoll(out.substr(at + 16));
	}

	std::vector<std::string> HashLines(const std::string& out)
	{
		std::vector<std::string> lines;
		std::istringstream in(out);
		std::string l;
		while (std::getline(in, l))
			if (l.rfind("HASH ", 0) == 0)
				lines.push_back(l);
		return lines;
	}
} // namespace

// Run by the next test, once with generated routines and once with the reference.
TEST(SWReferenceSpan, DISABLED_StreamHashes)
{
	for (const NamedStream& ns : AllStreams())
		for (Isa isa : kIsas)
			if (HostHas(isa))
				std::printf("HASH %s %s %016llx\n", ns.name.c_str(), IsaName(isa),
					static_cast<unsigned long long>(Hash(RunSW(ns.stream, isa, 2))));
}

namespace
{
	// A child run that passed every test it ran.
	bool Passed(const testsupport::RunResult& r)
	{
		return r.exitCode == 0 && r.output.find("[  PASSED  ]") != std::string::npos && r.output.find("[  FAILED  ]") == std::string::npos;
	}

	struct RoutedRuns
	{
		std::string generated, reference;
		std::vector<UsageLine> met;
	};

	// Runs the tests of filter in a child with generated routines, which lists
	// every key it meets as generated ("N"), marks them all Y and runs them
	// again, now on the reference span.
	void RunGeneratedThenReference(const std::string& filter, RoutedRuns& runs)
	{
		const std::string path = "/tmp/swrenderer-usage-" + std::to_string(getpid()) + ".txt";
		std::remove(path.c_str());
		const std::string env = "USE_C_DRAW_SCANLINE=" + path;
		const testsupport::RunResult first = testsupport::runSelf(env, filter);
		runs.generated = first.output;
		ASSERT_TRUE(Passed(first)) << first.output;
		runs.met = ReadUsage(path);
		ASSERT_FALSE(runs.met.empty());
		for (const UsageLine& u : runs.met)
			EXPECT_EQ(u.answer, 'N') << std::hex << u.key;
		{
			std::ofstream out(path, std::ios::trunc);
			for (const UsageLine& u : runs.met)
				out << u.text.substr(0, u.answerAt) << 'Y' << u.text.substr(u.answerAt + 1) << "\n";
		}
		const testsupport::RunResult second = testsupport::runSelf(env, filter);
		runs.reference = second.output;
		// Every key of the second run became a jump to the reference span:
		// none was met anew, and each still reads Y.
		const std::vector<UsageLine> routed = ReadUsage(path);
		std::remove(path.c_str());
		ASSERT_TRUE(Passed(second)) << second.output;
		ASSERT_EQ(routed.size(), runs.met.size());
		for (size_t i = 0; i < routed.size(); i++)
		{
			EXPECT_EQ(routed[i].key, runs.met[i].key);
			EXPECT_EQ(routed[i].answer, 'Y') << std::hex << routed[i].key;
		}
		// The file says Y; the spans drawn say whether the routines jumped.
		// Keys without generated code enter the reference in both runs.
		const long long before = ReferenceSpans(runs.generated), after = ReferenceSpans(runs.reference);
		ASSERT_GE(before, 0) << runs.generated;
		EXPECT_GT(after, before) << "the routed run drew no span on the reference";
	}
} // namespace

TEST(SWReferenceSpan, GeneratedRoutinesDrawWhatTheReferenceDraws)
{
	RoutedRuns runs;
	RunGeneratedThenReference("SWReferenceSpan.DISABLED_StreamHashes", runs);
	if (HasFatalFailure())
		return;
	// The antialiased stream has edge routines, whose keys differ from their draws'.
	bool edges = false;
	for (const UsageLine& u : runs.met)
		edges |= GSScanlineKey(u.key).edge != 0;
	EXPECT_TRUE(edges);
	const std::vector<std::string> a = HashLines(runs.generated), b = HashLines(runs.reference);
	ASSERT_FALSE(a.empty());
	ASSERT_EQ(a.size(), b.size());
	for (size_t i = 0; i < a.size(); i++)
		EXPECT_EQ(a[i], b[i]);
}

// The race detector cannot see into generated code: the build with it runs
// the threaded suites once more with every key on the reference span.
TEST(SWReferenceSpan, DISABLED_ThreadedSuitesOnTheReferenceSpan)
{
	RoutedRuns runs;
	RunGeneratedThenReference("SWFixtureStream*:SWRasterizerThreads.*:SWRenderer.*:SWRendererPages.*:SWRegionClamp.*", runs);
}
