#pragma once
// GIF packets that open with a disabled tag (FLG 3) whose NLOOP quadwords,
// read as tags, would be a FINISH, a FRAME_2 write or a long PACKED packet.
// The GIF carries them as IMAGE data: every reader skips them alike.

#include <cstdint>
#include <cstring>
#include <vector>

namespace giftest
{
	struct QwordPacket
	{
		std::vector<uint8_t> bytes;
		QwordPacket& qw(uint64_t lo, uint64_t hi)
		{
			const size_t at = bytes.size();
			bytes.resize(at + 16);
			std::memcpy(bytes.data() + at, &lo, 8);
			std::memcpy(bytes.data() + at + 8, &hi, 8);
			return *this;
		}
		// One descriptor, A+D, for PACKED tags; none for the others.
		QwordPacket& tag(uint32_t nloop, uint32_t flg, bool eop = false)
		{
			const uint64_t lo = nloop | (eop ? 1ull << 15 : 0) | uint64_t{flg} << 58 | (flg == 0 ? 1ull << 60 : 0);
			return qw(lo, flg == 0 ? 0xE : 0);
		}
		QwordPacket& ad(uint32_t reg, uint64_t value) { return qw(value, reg); }
	};

	constexpr uint64_t kSignalId = 0x5678;

	struct DisabledTagCase
	{
		const char* name;
		std::vector<uint8_t> bytes; // one packet: its last tag has EOP
		bool signal;                // SIGNAL (ID kSignalId) is written
		uint32_t frame1Fbp;         // FRAME_1's FBP afterwards; FRAME_2 stays 0 in all
	};

	inline std::vector<DisabledTagCase> disabledTagCases()
	{
		const uint64_t signal = kSignalId | 0xFFFFFFFFull << 32;
		return {
			{"FINISH in the image data, SIGNAL behind it",
				QwordPacket().tag(2, 3).tag(1, 0).ad(0x61, 0).tag(1, 0, true).ad(0x60, signal).bytes, true, 0},
			{"FINISH in the image data and nothing behind it",
				QwordPacket().tag(2, 3, true).tag(1, 0).ad(0x61, 0).bytes, false, 0},
			{"FRAME_2 written in the image data, FRAME_1 behind it",
				QwordPacket().tag(2, 3).tag(1, 0).ad(0x4D, 0x55).tag(1, 0, true).ad(0x4C, 0x33).bytes, false, 0x33},
			{"a PACKED tag of 100 loops in the image data, SIGNAL behind it",
				QwordPacket().tag(1, 3).tag(100, 0).tag(1, 0, true).ad(0x60, signal).bytes, true, 0},
		};
	}
} // namespace giftest
