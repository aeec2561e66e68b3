// The fixture streams drawn by the generated span routines and, with every key
// routed to the reference span through the usage file, by the reference: the
// local memories are equal bit for bit in every ISA copy.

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
		uint64_t h = 1469598103934665603ull;
		for (u8 b : bytes)
			h = (h ^ b) * 1099511628211ull;
		return h;
	}

	// Runs one disabled test of this program in a child with the given
	// environment assignment; its output lands in out.
	bool RunSelf(const std::string& assignment, const std::string& filter, std::string& out)
	{
		const testsupport::RunResult r = testsupport::runSelf(assignment, filter);
		out += r.output;
		return testsupport::passedOneTest(r);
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

TEST(SWReferenceSpan, GeneratedRoutinesDrawWhatTheReferenceDraws)
{
	const std::string path = "/tmp/swrenderer-usage-" + std::to_string(getpid()) + ".txt";
	std::remove(path.c_str());
	std::string generated, reference;
	// The first run lists every key it meets as generated ("N").
	ASSERT_TRUE(RunSelf("USE_C_DRAW_SCANLINE=" + path, "SWReferenceSpan.DISABLED_StreamHashes", generated)) << generated;
	std::string keys;
	{
		std::ifstream in(path);
		std::string l;
		while (std::getline(in, l))
		{
			if (l.size() > 2 && l.compare(l.size() - 2, 2, " N") == 0)
				l[l.size() - 1] = 'Y';
			keys += l + "\n";
		}
	}
	ASSERT_FALSE(keys.empty());
	{
		std::ofstream out(path, std::ios::trunc);
		out << keys;
	}
	ASSERT_TRUE(RunSelf("USE_C_DRAW_SCANLINE=" + path, "SWReferenceSpan.DISABLED_StreamHashes", reference)) << reference;
	std::remove(path.c_str());
	const std::vector<std::string> a = HashLines(generated), b = HashLines(reference);
	ASSERT_FALSE(a.empty());
	ASSERT_EQ(a.size(), b.size());
	for (size_t i = 0; i < a.size(); i++)
		EXPECT_EQ(a[i], b[i]);
}
