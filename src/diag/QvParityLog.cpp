/*
 * Writes one CSV row per logged frame with clock values, a position and chosen memory words, and
 * saves whole RAM images at requested times. The first call of qvParityLogFrame reads the settings
 * through init; each enabled call then saves due images, rechecks two remembered object addresses,
 * advances the memory search by one slice and prints the row. g_parity carries the search
 * position, addresses and open file from frame to frame.
 */
#include "src/diag/QvDiagnostics.h"
#include "src/diag/QvDiagGuest.h"
#include "common/Log.h"

#include "common/EnvironmentSwitches.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <string>
#include <vector>

namespace
{
	using namespace qvdiag;

	// One extra column from QV_PARITY_WORDS, such as p:0x31c>0x50: the letter picks a base
	// address, the offsets form a pointer path, and the label is the setting's own text.
	struct WordColumn
	{
		char letter;
		std::vector<uint32_t> offsets;
		std::string label;
	};

	constexpr double kMaxDumpSeconds = 1e7;

	struct ParityState
	{
		bool initialised = false;
		bool enabled = false;
		FILE* file = nullptr;
		std::string path;
		double start = 0.0;
		std::vector<double> dumps;
		// Only moves forward, so each listed time is served once and in the listed order: with
		// 20,10 both images are written once 20 seconds have passed.
		size_t nextDump = 0;
		std::vector<WordColumn> columns;
		double t0 = 0.0; // debug-clock seconds when the header was written
		uint32_t rows = 0;
		uint32_t player = 0;
		uint32_t tracked = 0;
		uint32_t cursor = 0x40000;
		// Finds of the pass still running; they replace player and tracked only when the pass
		// ends.
		uint32_t candidatePlayer = 0;
		uint32_t candidateTracked = 0;
		uint32_t best = 0;
	};
	ParityState g_parity;

	std::vector<std::string> split(const std::string& text, char sep)
	{
		std::vector<std::string> out;
		size_t begin = 0;
		for (;;)
		{
			const size_t end = text.find(sep, begin);
			out.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
			if (end == std::string::npos)
				return out;
			begin = end + 1;
		}
	}

	void init(ParityState& s)
	{
		// Set before the early returns, so a missing path or a failed open is not tried again on
		// each frame.
		s.initialised = true;
		const auto path = envsw::value("QV_PARITY_LOG");
		if (!path || path->empty())
			return;
		s.file = std::fopen(path->c_str(), "w");
		if (!s.file)
			return;
		s.enabled = true;
		s.path = *path;
		if (auto v = envsw::value("QV_PARITY_START"))
			s.start = std::strtod(v->c_str(), nullptr);
		if (auto v = envsw::value("QV_PARITY_DUMP"); v && !v->empty())
			for (const std::string& item : split(*v, ','))
			{
				// A time becomes part of the file name: only those a run can reach.
				const double t = std::strtod(item.c_str(), nullptr);
				if (std::isfinite(t) && t >= 0.0 && t <= kMaxDumpSeconds)
					s.dumps.push_back(t);
				else
					Log::WarningPrintf("[qv] QV_PARITY_DUMP: ignoring time \"%s\" (0 to %.0f s)\n", item.c_str(),
						kMaxDumpSeconds);
			}
		if (auto v = envsw::value("QV_PARITY_WORDS"); v && !v->empty())
		{
			for (const std::string& item : split(*v, ','))
			{
				if (item.size() < 3 || item[1] != ':')
					continue;
				WordColumn c{item[0], {}, item};
				// split returns at least one item, so offsets is never empty, which columnValue
				// relies on. Base 0 lets strtoul take both 0x50 and 80.
				for (const std::string& off : split(item.substr(2), '>'))
					c.offsets.push_back(static_cast<uint32_t>(std::strtoul(off.c_str(), nullptr, 0)));
				s.columns.push_back(std::move(c));
			}
		}
		std::fputs("wall_s,vsync,now,elapsed,sec_per_tick,player,ctl,x,y,z,heading", s.file);
		for (const WordColumn& c : s.columns)
			std::fprintf(s.file, ",%s", c.label.c_str());
		std::fputs("\n", s.file);
		s.t0 = qvSecondsSinceStart();
	}

	void writeSnapshot(const ParityState& s, double when, const uint8_t* rdram)
	{
		char name[64];
		std::snprintf(name, sizeof name, ".%lld.ram", static_cast<long long>(when));
		FILE* f = std::fopen((s.path + name).c_str(), "wb");
		if (!f)
			return;
		std::fwrite(rdram, 1, kRamSize, f);
		std::fclose(f);
	}

	void scanStep(ParityState& s, const uint8_t* ram, uint32_t ctl)
	{
		constexpr uint32_t kEnd = 0x7ffd00;
		// Positions count 32-bit words, not bytes. Each call covers 0x20000 of them, so a full
		// pass takes 62 calls. The end lies 0x300 words below 0x800000, which keeps the look-ahead
		// reads, the longest 0xc7 words, under that bound.
		const uint32_t end = std::min<uint32_t>(s.cursor + 0x20000, kEnd);
		for (uint32_t i = s.cursor; i < end; ++i)
		{
			const uint32_t w = read32(ram, 4 * i);
			if (w == word(15) && s.candidatePlayer == 0)
			{
				const uint32_t q = read32(ram, 4 * i + 0x31c);
				if (plausible(q) && read32(ram, q) == word(16))
					s.candidatePlayer = 4 * i;
			}
			else if (w == word(17) && ctl != 0 && read32(ram, 4 * (i + 3)) == ctl)
			{
				const uint32_t v = read32(ram, 4 * (i + 0x61));
				// Ties go to the later match, and values of 100000 or more are not taken.
				if (s.best <= v && v < 100000)
				{
					s.best = v;
					s.candidateTracked = 4 * i;
				}
			}
		}
		s.cursor = end;
		if (s.cursor >= kEnd)
		{
			if (s.candidatePlayer)
				s.player = s.candidatePlayer;
			if (s.candidateTracked)
				s.tracked = s.candidateTracked;
			s.cursor = 0x40000;
			s.candidatePlayer = s.candidateTracked = s.best = 0;
		}
	}

	uint32_t columnValue(const ParityState& s, const WordColumn& c, const uint8_t* ram, uint32_t ctl, uint32_t clock)
	{
		uint32_t base = 0;
		switch (c.letter)
		{
			case 'p': base = s.player; break;
			case 'c': base = ctl; break;
			case 'g': base = clock; break;
			case 'w': base = s.tracked; break;
			default: break;
		}
		// For p:0x31c>0x50, read the pointer at player+0x31c, then the word at that pointer+0x50.
		// An implausible pointer on the way gives 0.
		uint32_t h = base + c.offsets[0];
		for (size_t k = 1; k < c.offsets.size(); ++k)
		{
			const uint32_t p = read32(ram, h);
			if (!plausible(p))
				return 0;
			h = p + c.offsets[k];
		}
		return h ? read32(ram, h) : 0;
	}
} // namespace

void qvParityLogFrame(uint8_t* rdram)
{
	ParityState& s = g_parity;
	if (!s.initialised)
		init(s);
	if (!s.enabled || !rdram)
		return;
	const double d = qvSecondsSinceStart() - s.t0;
	while (s.nextDump < s.dumps.size() && d >= s.dumps[s.nextDump])
		writeSnapshot(s, s.dumps[s.nextDump++], rdram);
	if (d < s.start)
		return;
	if (s.player && read32(rdram, s.player) != word(15))
		s.player = 0;
	if (s.tracked && read32(rdram, s.tracked) != word(17))
		s.tracked = 0;
	const uint32_t clock = read32(rdram, word(0));
	uint32_t ctl = 0;
	if (s.player)
	{
		ctl = read32(rdram, s.player + 0x31c);
		if (!plausible(ctl))
			ctl = 0;
	}
	// ctl was read before this step, so the frame that first finds a player still logs ctl as 0.
	// Finding tracked needs ctl, so it can follow only in a later pass.
	scanStep(s, rdram, ctl);
	uint32_t now = 0, elapsed = 0;
	float secPerTick = 0.0f;
	if (plausible(clock))
	{
		now = read32(rdram, clock + 0x68);
		elapsed = read32(rdram, clock + 0x64);
		secPerTick = readFloat(rdram, clock + 0x50);
	}
	float x = 0, y = 0, z = 0, heading = 0;
	if (ctl)
	{
		x = readFloat(rdram, ctl + 0x50);
		y = readFloat(rdram, ctl + 0x54);
		z = readFloat(rdram, ctl + 0x58);
		heading = readFloat(rdram, ctl + 0x78);
	}
	std::fprintf(s.file, "%.5f,%u,%u,%u,%.7f,%x,%x,%.4f,%.4f,%.4f,%.5f", d, read32(rdram, word(3)), now, elapsed,
		static_cast<double>(secPerTick), s.player, ctl, static_cast<double>(x), static_cast<double>(y),
		static_cast<double>(z), static_cast<double>(heading));
	for (const WordColumn& c : s.columns)
		std::fprintf(s.file, ",%x", columnValue(s, c, rdram, ctl, clock));
	std::fputs("\n", s.file);
	if ((++s.rows & 0xff) == 0)
		std::fflush(s.file);
}

namespace qvdiag
{
	void resetParityLog()
	{
		// Close before the assignment overwrites the pointer. As initialised is false again, the
		// next frame reads the settings anew and opens the log with w, which empties an existing
		// file.
		if (g_parity.file)
			std::fclose(g_parity.file);
		g_parity = ParityState{};
	}
} // namespace qvdiag
