/*
 * Applies timed reads and writes of guest memory asked for by environment variables, driven by one
 * qvDebugTick per frame. The first tick reads the switches; once one is set and guest memory
 * exists, the lists are parsed into g_pokes, and ticks compare item times with the debug clock.
 * Player writes and kill-all take the player from a cache behind a mutex, while teleports search
 * memory again. Within a tick the order is player writes, kill-all, listings, teleports, pokes,
 * peeks, so a peek shows what the same tick wrote.
 */
#include "src/diag/QvDiagnostics.h"
#include "src/diag/QvDiagGuest.h"
#include "src/diag/QvListReader.h"
#include "common/Log.h"

#include "common/EnvironmentSwitches.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace
{
	using namespace qvdiag;

	struct Peek
	{
		double time;
		uint32_t address;
		int count;
		bool done = false;
	};
	// Without repeat the write happens once; with it, on each tick from time on.
	struct Poke
	{
		double time;
		bool repeat;
		uint32_t address;
		uint32_t value;
		int width;
		bool done = false;
	};
	// Has no done flag: while a player is found, the write is repeated on each tick from time on.
	struct PlayerPoke
	{
		double time;
		uint32_t offset;
		uint32_t value;
	};
	struct Teleport
	{
		double time;
		float x, y, z;
		bool done = false;
	};

	constexpr double kMinActorInterval = 0.5; // seconds

	struct PokeState
	{
		bool settingsRead = false;
		bool on = false;
		double actorInterval = 0.0;
		double nextActors = 0.0;
		bool listsRead = false;
		std::vector<Peek> peeks;
		std::vector<Poke> pokes;
		std::vector<PlayerPoke> playerPokes;
		std::vector<Teleport> teleports;
		bool killAllRead = false;
		double killPeriod = 2.0;
		double killNext = 0.0;
	};
	PokeState g_pokes;

	// The player cache is shared by the frame tick and the synchronous
	// kill-all hook.
	std::mutex g_playerMutex;
	uint32_t g_player = 0;
	double g_nextPlayerSearch = 0.0;

	// Splits a setting at semicolons and drops empty items: "a;;b;" gives a and b. A trailing
	// semicolon leaves begin equal to the size, where substr still returns an empty string.
	std::vector<std::string> items(const char* name)
	{
		std::vector<std::string> out;
		const auto v = envsw::value(name);
		if (!v)
			return out;
		size_t begin = 0;
		while (begin <= v->size())
		{
			const size_t end = v->find(';', begin);
			const std::string item = v->substr(begin, end == std::string::npos ? std::string::npos : end - begin);
			if (!item.empty())
				out.push_back(item);
			if (end == std::string::npos)
				break;
			begin = end + 1;
		}
		return out;
	}

	void parseLists(PokeState& s)
	{
		s.listsRead = true;
		for (const std::string& item : items("QV_PEEK"))
		{
			double t;
			uint32_t address;
			int count;
			QvListReader r(item);
			if (r.real(t) && r.separator(':') && r.hex(address) && r.separator(':') && r.decimal(count))
				s.peeks.push_back({t, address, count});
		}
		for (const std::string& item : items("QV_POKE"))
		{
			// "5+:200000=0x12/1" writes the byte 0x12 to 0x200000 on each tick from 5 s on. The
			// search for '=' starts at the colon, so an earlier one does not count.
			const size_t colon = item.find(':');
			const size_t eq = item.find('=', colon == std::string::npos ? 0 : colon);
			if (colon == std::string::npos || eq == std::string::npos)
				continue;
			std::string timeText = item.substr(0, colon);
			const bool repeat = !timeText.empty() && timeText.back() == '+';
			if (repeat)
				timeText.pop_back();
			const std::string rest = item.substr(eq + 1);
			const size_t slash = rest.find('/');
			int width = slash == std::string::npos ? 4 : std::atoi(rest.c_str() + slash + 1);
			// Only whole little-endian words or their low bytes.
			if (width < 1 || width > 4)
				continue;
			s.pokes.push_back({std::strtod(timeText.c_str(), nullptr), repeat,
				static_cast<uint32_t>(std::strtoul(item.c_str() + colon + 1, nullptr, 16)),
				static_cast<uint32_t>(std::strtoul(rest.substr(0, slash).c_str(), nullptr, 0)), width});
		}
		if (envsw::firstCharIs("QV_GOD", '1'))
		{
			// Stores the bit pattern of 100.0f, 0x42c80000, from time 0 in the field that
			// qvKillAll clears in other entities.
			uint32_t bits;
			const float hp = 100.0f;
			std::memcpy(&bits, &hp, 4);
			s.playerPokes.push_back({0.0, 0x30c, bits});
		}
		for (const std::string& item : items("QV_PLAYERPOKE"))
		{
			const size_t colon = item.find(':');
			const size_t eq = item.find('=');
			if (colon == std::string::npos || eq == std::string::npos || eq < colon)
				continue;
			const std::string valueText = item.substr(eq + 1);
			uint32_t value;
			// A trailing f selects the float reading: "10:30c=50f" stores the bits of 50.0 at
			// offset 0x30c from 10 s on.
			if (!valueText.empty() && valueText.back() == 'f')
			{
				const float f = std::strtof(valueText.c_str(), nullptr);
				std::memcpy(&value, &f, 4);
			}
			else
				value = static_cast<uint32_t>(std::strtoul(valueText.c_str(), nullptr, 0));
			s.playerPokes.push_back({std::strtod(item.c_str(), nullptr),
				static_cast<uint32_t>(std::strtoul(item.c_str() + colon + 1, nullptr, 16)), value});
		}
		for (const std::string& item : items("QV_TELEPORT"))
		{
			Teleport t{};
			QvListReader r(item);
			if (r.real(t.time) && r.separator(':') && r.real(t.x) && r.separator(',') && r.real(t.y) &&
				r.separator(',') && r.real(t.z))
				s.teleports.push_back(t);
		}
	}

	// Matches on two words: the object's own first word, and the first word of the object its
	// pointer at 0x31c leads to. The second makes a chance match less likely.
	bool isPlayer(const uint8_t* ram, uint32_t a)
	{
		if (read32(ram, a) != word(15))
			return false;
		const uint32_t ctl = read32(ram, a + 0x31c);
		return plausible(ctl) && read32(ram, ctl) == word(16);
	}

	uint32_t searchPlayer(const uint8_t* ram)
	{
		// The last field tested is the four bytes at 0x31c, so a candidate needs 0x320 = 800
		// bytes.
		for (uint32_t a = 0x100000; a + 800 < kRamSize; a += 4)
			if (isPlayer(ram, a))
				return a;
		return 0;
	}

	// Looser than isPlayer: the first word need only lie in a range, but the pointer at 0x31c must
	// pass the same test.
	bool isEntity(const uint8_t* ram, uint32_t a)
	{
		const uint32_t vt = read32(ram, a);
		if (vt < 0x500000 || vt > 0x57FFFF)
			return false;
		const uint32_t ctl = read32(ram, a + 0x31c);
		return plausible(ctl) && read32(ram, ctl) == word(16);
	}

	// "30,5" runs the first kill at 30 s and later ones 5 s after the tick that ran the last;
	// without a comma the period stays 2 s. With QV_KILLALL_SYNC set the tick leaves the work
	// alone.
	void tickKillAll(PokeState& s, uint8_t* ram, double t)
	{
		const auto v = envsw::value("QV_KILLALL");
		if (!v || envsw::present("QV_KILLALL_SYNC"))
			return;
		if (!s.killAllRead)
		{
			s.killAllRead = true;
			s.killNext = std::strtod(v->c_str(), nullptr);
			const size_t comma = v->find(',');
			if (comma != std::string::npos)
				s.killPeriod = std::strtod(v->c_str() + comma + 1, nullptr);
		}
		if (t >= s.killNext)
		{
			s.killNext = t + s.killPeriod;
			qvKillAll(ram);
		}
	}
} // namespace

uint32_t qvFindPlayerObject(uint8_t* rdram)
{
	std::lock_guard lock(g_playerMutex);
	// A cached address is trusted while its first word still matches, which spares a scan of RAM
	// per call.
	if (g_player && read32(rdram, g_player) == word(15))
		return g_player;
	g_player = 0;
	const double now = qvSecondsSinceStart();
	// After a miss, further calls within a second return 0 without scanning again.
	if (now < g_nextPlayerSearch)
		return 0;
	g_nextPlayerSearch = now + 1.0;
	g_player = searchPlayer(rdram);
	return g_player;
}

void qvKillAll(uint8_t* rdram)
{
	const uint32_t p = qvFindPlayerObject(rdram);
	int n = 0;
	for (uint32_t a = 0x100000; a + 800 < kRamSize; a += 4)
	{
		if (a == p || (a & 7) || !isEntity(rdram, a))
			continue;
		// Takes the word before the object as a heap header: the size with flags in the low three
		// bits. The size must cover the 800 bytes of fields plus 8, and the flags here and at the
		// block's end must agree, so that stale or chance matches are not written to.
		const uint32_t h = read32(rdram, a - 4);
		const uint32_t size = h & ~7u;
		if (size < 808 || size > 1048576 || a + size >= kRamSize)
			continue;
		if (!(read8(rdram, a + size - 4) & 1) || (h & 2))
			continue;
		if (readFloat(rdram, a + 0x30c) > 0.0f)
		{
			writeFloat(rdram, a + 0x30c, 0.0f);
			++n;
		}
	}
	if (n > 0)
		Log::WarningPrintf("[killall] t=%.1f killed %d\n", qvSecondsSinceStart(), n);
}

// Logs two lines of at most 64 entries. Actors are found by their own first word and hold their
// position themselves; an entity's position is read through its pointer at 0x31c.
void qvScanActors(uint8_t* rdram, double t)
{
	std::string line;
	char buf[128];
	std::snprintf(buf, sizeof buf, "[actors] t=%.1f", t);
	line = buf;
	int listed = 0;
	for (uint32_t a = 0x100000; a + 128 <= 0x1FFFFFF && listed < 64; a += 4)
	{
		if (read32(rdram, a) != word(16))
			continue;
		std::snprintf(buf, sizeof buf, " [%06x %.1f,%.1f,%.1f h%.2f]", a, static_cast<double>(readFloat(rdram, a + 0x50)),
			static_cast<double>(readFloat(rdram, a + 0x54)), static_cast<double>(readFloat(rdram, a + 0x58)),
			static_cast<double>(readFloat(rdram, a + 0x78)));
		line += buf;
		++listed;
	}
	Log::WarningPrintf("%s\n", line.c_str());
	std::snprintf(buf, sizeof buf, "[ents] t=%.1f", t);
	line = buf;
	listed = 0;
	for (uint32_t a = 0x100000; a + 800 <= 0x1FFFFFF && listed < 64; a += 4)
	{
		if (!isEntity(rdram, a))
			continue;
		const uint32_t ctl = read32(rdram, a + 0x31c);
		std::snprintf(buf, sizeof buf, " [%06x vt=%x hp=%.0f %.0f,%.0f,%.0f]", a, read32(rdram, a),
			static_cast<double>(readFloat(rdram, a + 0x30c)), static_cast<double>(readFloat(rdram, ctl + 0x50)),
			static_cast<double>(readFloat(rdram, ctl + 0x54)), static_cast<double>(readFloat(rdram, ctl + 0x58)));
		line += buf;
		++listed;
	}
	Log::WarningPrintf("%s\n", line.c_str());
}

void qvDebugTick(uint8_t* rdram)
{
	PokeState& s = g_pokes;
	if (!s.settingsRead)
	{
		s.settingsRead = true;
		for (const char* name :
			{"QV_GOD", "QV_PLAYERPOKE", "QV_POKE", "QV_PEEK", "QV_TELEPORT", "QV_ACTORS", "QV_KILLALL", "QV_VECWATCH"})
			s.on = s.on || envsw::present(name);
		// Each listing scans the whole of guest RAM twice: never more often
		// than kMinActorInterval, however small the setting.
		s.actorInterval = envsw::present("QV_ACTORS") ? envsw::real("QV_ACTORS", 0.0) : 0.0;
		if (s.actorInterval > 0.0)
			s.actorInterval = std::max(s.actorInterval, kMinActorInterval);
	}
	if (!s.on || !rdram)
		return;
	if (!s.listsRead)
		parseLists(s);
	const double t = qvSecondsSinceStart();
	qvVecWatchTick(rdram, t);
	if (!s.playerPokes.empty())
	{
		if (const uint32_t player = qvFindPlayerObject(rdram))
			for (const PlayerPoke& p : s.playerPokes)
				if (t >= p.time)
					write32(rdram, player + p.offset, p.value);
	}
	tickKillAll(s, rdram, t);
	if (s.actorInterval > 0.0 && t >= s.nextActors)
	{
		s.nextActors = t + s.actorInterval;
		qvScanActors(rdram, t);
	}
	for (Teleport& tp : s.teleports)
	{
		if (tp.done || t < tp.time)
			continue;
		// Unlike the cached lookup, the search has checked the pointer at 0x31c, which is followed
		// next. An item stays pending until a player is found, so one due too early waits, at the
		// cost of a full scan per tick.
		const uint32_t player = searchPlayer(rdram);
		if (!player)
			continue;
		tp.done = true;
		const uint32_t ctl = read32(rdram, player + 0x31c);
		writeFloat(rdram, ctl + 0x50, tp.x);
		writeFloat(rdram, ctl + 0x54, tp.y);
		writeFloat(rdram, ctl + 0x58, tp.z);
		Log::WarningPrintf("[teleport] t=%.2f ctl=%06x -> %.2f %.2f %.2f\n", t, ctl, static_cast<double>(tp.x),
			static_cast<double>(tp.y), static_cast<double>(tp.z));
	}
	for (Poke& p : s.pokes)
	{
		if (t < p.time || (p.done && !p.repeat))
			continue;
		p.done = true;
		// With width 2, the value 0x12345678 writes the bytes 78 56.
		writeBytes(rdram, p.address, p.value, p.width);
	}
	for (Peek& p : s.peeks)
	{
		if (p.done || t < p.time)
			continue;
		p.done = true;
		std::string line;
		char buf[32];
		std::snprintf(buf, sizeof buf, "[peek] t=%.2f %06x:", t, p.address);
		line = buf;
		// Stops at 4096 words whatever the item asks; a zero or negative count logs the heading
		// alone.
		for (int i = 0; i < p.count && i < 4096; ++i)
		{
			std::snprintf(buf, sizeof buf, " %08x", read32(rdram, p.address + 4u * static_cast<uint32_t>(i)));
			line += buf;
		}
		Log::WarningPrintf("%s\n", line.c_str());
	}
}

namespace qvdiag
{
	void resetPokes()
	{
		g_pokes = PokeState{};
		std::lock_guard lock(g_playerMutex);
		g_player = 0;
		g_nextPlayerSearch = 0.0;
	}
} // namespace qvdiag
