/*
 * Routes 16-bit register accesses to the fields of the two SPU2 cores and the S/PDIF block.
 * InitRegisterTable has to run first: it fills two parallel arrays indexed by halfword, field
 * pointers and write handlers. A read follows the pointer, while a write looks up its handler and
 * either stores through the pointer or also refreshes derived state such as gates, slides and play
 * mode. The IOP-mapped functions decode their own addresses onto the same core 0 fields and hand
 * some writes to the same dispatcher, so a change made through one layout shows in the other.
 */
#include "spu2/SPU2.h"

#include <array>
#include <cstring>

// The register window of the two cores (0x000-0x7FF) and the older
// IOP-mapped layout at 0x1F801C00 that drives core 0.

namespace
{
	using namespace SPU2;

	// Aliases the 32-bit field and takes its first halfword in memory as the low one, which holds
	// on a little-endian host only. hi16 depends on the same layout.
	uint16_t* lo16(uint32_t& v)
	{
		return reinterpret_cast<uint16_t*>(&v);
	}
	uint16_t* hi16(uint32_t& v)
	{
		return reinterpret_cast<uint16_t*>(&v) + 1;
	}
	uint16_t* lo16(int32_t& v)
	{
		return reinterpret_cast<uint16_t*>(&v);
	}
	uint16_t* u16(int16_t& v)
	{
		return reinterpret_cast<uint16_t*>(&v);
	}

	// ---- write families ----

	enum class Family : uint8_t
	{
		Image,      // store through the table
		Volume,     // volume slide register
		Pitch,
		Envelope,   // ADSR1/ADSR2
		EnvelopeLevel,
		// The write is dropped but reads still go through the table, as for a voice's current
		// volume at offset 0xC.
		Ignored,
		PitchMod,
		Noise,
		VoiceMask,
		Gates,
		Attributes,
		DataPort,
		AutoDma,
		AddressHi,
		AddressLo,
		EndFlags,
		// Needs its own family because a store through the table would change only the low half of
		// the 32-bit field and lose the sign.
		SignExtended,
		SpdifMode,
	};

	struct WriteHandler
	{
		Family family;
		uint8_t core;
		uint8_t voice;  // or the half (0 low, 1 high) for the flag and mask families
		// PitchMod, Noise and EndFlags carry the half here, 0 low and 1 high. VoiceMask packs two
		// values: the half in the upper nibble and the mask index in the lower one.
		uint8_t which;  // field selector within the family
	};

	// Entry k covers byte offset 2k of the window, so core 1's VMIXL at 0x400 + 0x188 = 0x588 is
	// entry 0x2C4.
	std::array<WriteHandler, 1024> g_writeHandlers;

	// Address-half fields of a voice: SSA, LSAX, NAX.
	uint32_t& voiceAddress(SPU2Voice& v, uint8_t which)
	{
		return which == 0 ? v.startAddress : (which == 1 ? v.loopStartAddress : v.nextAddress);
	}

	SPU2VolumeSlide& volumeField(SPU2Core& c, uint8_t voice, uint8_t which)
	{
		// 0xFF cannot be a voice number, as those run from 0 to 23, so it marks the core's master
		// volume.
		if (voice == 0xFF)
			return which == 0 ? c.masterVolumeLeft : c.masterVolumeRight;
		return which == 0 ? c.voices[voice].volumeLeft : c.voices[voice].volumeRight;
	}

	int32_t& signedVolume(SPU2Core& c, uint8_t which)
	{
		// The order has to match the selectors 0 to 5 in the SignExtended rows of kVolumeBlock.
		// The index is not range-checked.
		int32_t* const fields[6] = {&c.reverbReturnVolumeLeft, &c.reverbReturnVolumeRight, &c.externalVolumeLeft,
			&c.externalVolumeRight, &c.inputVolumeLeft, &c.inputVolumeRight};
		return *fields[which];
	}

	// The four mask registers, in the order VMIXL, VMIXEL, VMIXR, VMIXER.
	uint32_t& maskRegister(SPU2Core& c, uint8_t which)
	{
		uint32_t* const regs[4] = {&c.dryLeftRegister, &c.wetLeftRegister, &c.dryRightRegister, &c.wetRightRegister};
		return *regs[which];
	}
	int32_t& voiceMask(SPU2VoiceGates& g, uint8_t which)
	{
		// Same order as maskRegister, because writeVoiceMask uses one selector for both the
		// register and the gates.
		int32_t* const masks[4] = {&g.dryLeft, &g.wetLeft, &g.dryRight, &g.wetRight};
		return *masks[which];
	}

	void writeVoiceMask(SPU2Core& c, uint8_t half, uint8_t which, uint16_t value)
	{
		uint32_t& reg = maskRegister(c, which);
		const uint32_t old = reg;
		// Replaces one half and keeps the other: with reg 0x00120034, a high write of 0x0056 gives
		// 0x00560034.
		reg = half ? (reg & 0xFFFF) | (static_cast<uint32_t>(value) << 16) : (reg & 0xFFFF0000) | value;
		// The gates are derived from this register alone, so an unchanged value needs no work.
		// This relies on the gates already matching the register.
		if (reg == old)
			return;
		// There are 24 voices, so the high half has only eight useful bits. A high write of 0x0081
		// opens voices 16 and 23 and closes 17 to 22.
		const uint32_t first = half ? 16 : 0, count = half ? 8 : 16;
		for (uint32_t i = 0; i < count; ++i)
			voiceMask(c.voiceGates[first + i], which) = (value >> i) & 1 ? -1 : 0;
	}

	void writeGates(SPU2Core& c, uint16_t value)
	{
		c.mixRegister = value;
		// Turns a bit into 0 or -1. Since -1 has all bits set, a gate can be ANDed with a value to
		// pass or silence it without a branch.
		auto m = [&](int bit) { return (value >> bit) & 1 ? -1 : 0; };
		c.wetGates.externalRight = m(0);
		c.wetGates.externalLeft = m(1);
		c.dryGates.externalRight = m(2);
		c.dryGates.externalLeft = m(3);
		c.wetGates.inputRight = m(4);
		c.wetGates.inputLeft = m(5);
		c.dryGates.inputRight = m(6);
		c.dryGates.inputLeft = m(7);
		c.wetGates.voicesRight = m(8);
		c.wetGates.voicesLeft = m(9);
		c.dryGates.voicesRight = m(10);
		c.dryGates.voicesLeft = m(11);
		// Core 0 keeps its external gates shut whatever bits 0 to 3 say. This has to follow the
		// assignments above, and mixRegister still reads back the bits as written.
		if (c.index == 0)
			c.wetGates.externalRight = c.wetGates.externalLeft = c.dryGates.externalRight = c.dryGates.externalLeft = 0;
	}

	void writeVoiceFlags(SPU2Core& c, bool noise, uint8_t half, uint16_t value)
	{
		// The raw half is kept for reads, and the per-voice flags below are unpacked from the same
		// value.
		if (noise)
			(half ? c.noiseHigh : c.noiseLow) = value;
		else
			(half ? c.pitchModHigh : c.pitchModLow) = value;
		const uint32_t first = half ? 16 : 0, count = half ? 8 : 16;
		for (uint32_t i = 0; i < count; ++i)
		{
			const uint32_t v = first + i;
			const uint8_t bit = (value >> i) & 1;
			// Voice 0 never takes the pitch modulation flag, as there is no voice before it to
			// modulate from. Its bit still reads back from pitchModLow.
			if (noise)
				c.voices[v].noise = bit;
			else if (v != 0)
				c.voices[v].pitchModulated = bit;
		}
	}

	void recomputePlayMode()
	{
		// The tests are in priority order: bit 0x4 wins over 0x100, which wins over 0x20. With out
		// = 0x120 and mode = 0x2 the result is 2, and with mode = 0 it is 4.
		if (spdif.out & 0x4)
			playMode = 8;
		else if (spdif.out & 0x100)
			playMode = (spdif.mode & 0x2) ? 2 : 4;
		else
			playMode = (spdif.out & 0x20) ? 1 : 0;
	}

	void mergeAddress(uint32_t& field, bool high, uint16_t value)
	{
		// Keeps the address to 20 bits and aligned to 8. From 0x12340, a high write of 0x0005
		// gives 0x52340, and a low write of 0x4567 then gives 0x54560.
		if (high)
			field = ((value & 0xFu) << 16) | (field & 0xFFF8);
		else
			field = (value & 0xFFF8u) | (field & 0xF0000);
	}

	// ---- the template: what each register halfword of the window reads ----

	struct NamedField
	{
		uint32_t offset;  // from the core's base
		// Null means that the row has no field of its own in the core. Voice rows are resolved by
		// voiceField instead, and the data port falls back to registerMemory.
		uint16_t* (*pointer)(SPU2Core& c);
		Family family;
		uint8_t which;
	};

// The lambdas capture nothing, so they convert to plain function pointers. Taking the core as an
// argument lets one row serve both cores.
#define SPU2_F(expr) [](SPU2Core& c) -> uint16_t* { return expr; }
	// Registers of one core outside the voice blocks, core 0 addresses.
	constexpr NamedField kCoreFields[] = {
		{0x180, SPU2_F(&c.pitchModLow), Family::PitchMod, 0},
		{0x182, SPU2_F(&c.pitchModHigh), Family::PitchMod, 1},
		{0x184, SPU2_F(&c.noiseLow), Family::Noise, 0},
		{0x186, SPU2_F(&c.noiseHigh), Family::Noise, 1},
		{0x188, SPU2_F(lo16(c.dryLeftRegister)), Family::VoiceMask, 0x00},
		{0x18A, SPU2_F(hi16(c.dryLeftRegister)), Family::VoiceMask, 0x10},
		{0x18C, SPU2_F(lo16(c.wetLeftRegister)), Family::VoiceMask, 0x01},
		{0x18E, SPU2_F(hi16(c.wetLeftRegister)), Family::VoiceMask, 0x11},
		{0x190, SPU2_F(lo16(c.dryRightRegister)), Family::VoiceMask, 0x02},
		{0x192, SPU2_F(hi16(c.dryRightRegister)), Family::VoiceMask, 0x12},
		{0x194, SPU2_F(lo16(c.wetRightRegister)), Family::VoiceMask, 0x03},
		{0x196, SPU2_F(hi16(c.wetRightRegister)), Family::VoiceMask, 0x13},
		{0x198, SPU2_F(&c.mixRegister), Family::Gates, 0},
		{0x19A, SPU2_F(&c.attrRegister), Family::Attributes, 0},
		{0x19C, SPU2_F(hi16(c.irqAddress)), Family::Image, 0},
		{0x19E, SPU2_F(lo16(c.irqAddress)), Family::Image, 0},
		{0x1A0, SPU2_F(lo16(c.keyOnMask)), Family::Image, 0},
		{0x1A2, SPU2_F(hi16(c.keyOnMask)), Family::Image, 0},
		{0x1A4, SPU2_F(lo16(c.keyOffMask)), Family::Image, 0},
		{0x1A6, SPU2_F(hi16(c.keyOffMask)), Family::Image, 0},
		{0x1A8, SPU2_F(hi16(c.transferAddress)), Family::Image, 0},
		{0x1AA, SPU2_F(lo16(c.transferAddress)), Family::Image, 0},
		{0x1AC, nullptr, Family::DataPort, 0},
		{0x1B0, SPU2_F(&c.autoDmaControl), Family::AutoDma, 0},
		{0x2E0, SPU2_F(hi16(c.reverbStart)), Family::Image, 0},
		{0x2E2, SPU2_F(lo16(c.reverbStart)), Family::Image, 0},
		{0x2E4, SPU2_F(hi16(c.reverbApf1Size)), Family::Image, 0},
		{0x2E8, SPU2_F(hi16(c.reverbApf2Size)), Family::Image, 0},
		{0x2EC, SPU2_F(hi16(c.reverbSameDest[0])), Family::Image, 0},
		{0x2F0, SPU2_F(hi16(c.reverbSameDest[1])), Family::Image, 0},
		{0x2F4, SPU2_F(hi16(c.reverbComb1[0])), Family::Image, 0},
		{0x2F8, SPU2_F(hi16(c.reverbComb1[1])), Family::Image, 0},
		{0x2FC, SPU2_F(hi16(c.reverbComb2[0])), Family::Image, 0},
		{0x300, SPU2_F(hi16(c.reverbComb2[1])), Family::Image, 0},
		{0x304, SPU2_F(hi16(c.reverbSameSource[0])), Family::Image, 0},
		{0x308, SPU2_F(hi16(c.reverbSameSource[1])), Family::Image, 0},
		{0x30C, SPU2_F(hi16(c.reverbDiffDest[0])), Family::Image, 0},
		{0x310, SPU2_F(hi16(c.reverbDiffDest[1])), Family::Image, 0},
		{0x314, SPU2_F(hi16(c.reverbComb3[0])), Family::Image, 0},
		{0x318, SPU2_F(hi16(c.reverbComb3[1])), Family::Image, 0},
		{0x31C, SPU2_F(hi16(c.reverbComb4[0])), Family::Image, 0},
		{0x320, SPU2_F(hi16(c.reverbComb4[1])), Family::Image, 0},
		{0x324, SPU2_F(hi16(c.reverbDiffSource[0])), Family::Image, 0},
		{0x328, SPU2_F(hi16(c.reverbDiffSource[1])), Family::Image, 0},
		{0x32C, SPU2_F(hi16(c.reverbApf1Dest[0])), Family::Image, 0},
		{0x330, SPU2_F(hi16(c.reverbApf1Dest[1])), Family::Image, 0},
		{0x334, SPU2_F(hi16(c.reverbApf2Dest[0])), Family::Image, 0},
		{0x338, SPU2_F(hi16(c.reverbApf2Dest[1])), Family::Image, 0},
		{0x33C, SPU2_F(hi16(c.reverbEnd)), Family::Image, 0},
		{0x33E, SPU2_F(lo16(c.reverbEnd)), Family::Ignored, 0},
		{0x340, SPU2_F(lo16(c.endFlags)), Family::EndFlags, 0},
		{0x342, SPU2_F(hi16(c.endFlags)), Family::EndFlags, 1},
		{0x344, SPU2_F(&c.status), Family::Image, 0},
	};

	// Offsets within a voice's 16-byte block at 0x000 + 16v.
	constexpr NamedField kVoiceFields[] = {
		{0x0, nullptr, Family::Volume, 0},
		{0x2, nullptr, Family::Volume, 1},
		{0x4, nullptr, Family::Pitch, 0},
		{0x6, nullptr, Family::Envelope, 0},
		{0x8, nullptr, Family::Envelope, 1},
		{0xA, nullptr, Family::EnvelopeLevel, 0},
		{0xC, nullptr, Family::Ignored, 0},
		{0xE, nullptr, Family::Ignored, 1},
	};

	// Core volume block, at 0x760 for core 0 and 0x788 for core 1.
	constexpr NamedField kVolumeBlock[] = {
		{0x00, SPU2_F(&c.masterVolumeLeft.reg), Family::Volume, 0},
		{0x02, SPU2_F(&c.masterVolumeRight.reg), Family::Volume, 1},
		{0x04, SPU2_F(lo16(c.reverbReturnVolumeLeft)), Family::SignExtended, 0},
		{0x06, SPU2_F(lo16(c.reverbReturnVolumeRight)), Family::SignExtended, 1},
		{0x08, SPU2_F(lo16(c.externalVolumeLeft)), Family::SignExtended, 2},
		{0x0A, SPU2_F(lo16(c.externalVolumeRight)), Family::SignExtended, 3},
		{0x0C, SPU2_F(lo16(c.inputVolumeLeft)), Family::SignExtended, 4},
		{0x0E, SPU2_F(lo16(c.inputVolumeRight)), Family::SignExtended, 5},
		{0x10, SPU2_F(lo16(c.masterVolumeLeft.value)), Family::Ignored, 0},
		{0x12, SPU2_F(lo16(c.masterVolumeRight.value)), Family::Ignored, 0},
		{0x14, SPU2_F(u16(c.reverbIirVolume)), Family::Image, 0},
		{0x16, SPU2_F(u16(c.reverbComb1Volume)), Family::Image, 0},
		{0x18, SPU2_F(u16(c.reverbComb2Volume)), Family::Image, 0},
		{0x1A, SPU2_F(u16(c.reverbComb3Volume)), Family::Image, 0},
		{0x1C, SPU2_F(u16(c.reverbComb4Volume)), Family::Image, 0},
		{0x1E, SPU2_F(u16(c.reverbWallVolume)), Family::Image, 0},
		{0x20, SPU2_F(u16(c.reverbApf1Volume)), Family::Image, 0},
		{0x22, SPU2_F(u16(c.reverbApf2Volume)), Family::Image, 0},
		{0x24, SPU2_F(u16(c.reverbInputCoefLeft)), Family::Image, 0},
		{0x26, SPU2_F(u16(c.reverbInputCoefRight)), Family::Image, 0},
	};
#undef SPU2_F

	uint16_t* voiceField(SPU2Voice& v, uint32_t offset)
	{
		switch (offset)
		{
		case 0x0: return &v.volumeLeft.reg;
		case 0x2: return &v.volumeRight.reg;
		case 0x4: return &v.pitch;
		case 0x6: return &v.envelope.adsr1;
		case 0x8: return &v.envelope.adsr2;
		case 0xA: return lo16(v.envelope.level);
		case 0xC: return lo16(v.volumeLeft.value);
		// Offset 0xE lands here. It and 0xC read the current volume, while 0x0 and 0x2 read back
		// the register as written.
		default: return lo16(v.volumeRight.value);
		}
	}

	// Pointers to the u16 fields of the S/PDIF block, and whether a write
	// recomputes the play mode.
	struct SpdifField
	{
		uint16_t SPU2Spdif::* field;
		bool mode;
	};
	constexpr SpdifField kSpdifFields[7] = {
		{&SPU2Spdif::out, true}, {&SPU2Spdif::irqInfo, true}, {&SPU2Spdif::info2, false}, {&SPU2Spdif::mode, true},
		{&SPU2Spdif::media, true}, {&SPU2Spdif::info5, false}, {&SPU2Spdif::protect, true}};

	void buildTables(uint16_t** table)
	{
		for (uint32_t i = 0; i < 1024; ++i)
		{
			table[i] = nullptr;
			g_writeHandlers[i] = {Family::Image, 0, 0, 0};
		}
		// One entry past the window is written, so the caller's array needs at least 1025
		// elements. InitRegisterTable leaves this last one null.
		table[1024] = nullptr;
		for (uint8_t core = 0; core < 2; ++core)
		{
			SPU2Core& c = cores[core];
			const uint32_t base = core * 0x400u;
			for (uint8_t v = 0; v < 24; ++v)
			{
				for (const NamedField& f : kVoiceFields)
				{
					// Dividing by 2 turns the byte offset into a halfword index: core 1, voice 2,
					// offset 0x4 is 0x424, entry 0x212.
					const uint32_t k = (base + 16u * v + f.offset) / 2;
					table[k] = voiceField(c.voices[v], f.offset);
					g_writeHandlers[k] = {f.family, core, v, f.which};
				}
				// SSA, LSAX, NAX hi and lo at 0x1C0 + 12v.
				for (uint8_t h = 0; h < 6; ++h)
				{
					// Even h is the high half and odd h the low one, with h / 2 choosing the
					// address. For voice 2, h = 3 gives 0x1DE in core 0, the low half of LSAX.
					const uint32_t k = (base + 0x1C0u + 12u * v + 2u * h) / 2;
					uint32_t& field = voiceAddress(c.voices[v], h / 2);
					table[k] = (h & 1) ? lo16(field) : hi16(field);
					g_writeHandlers[k] = {(h & 1) ? Family::AddressLo : Family::AddressHi, core, v, static_cast<uint8_t>(h / 2)};
				}
			}
			for (const NamedField& f : kCoreFields)
			{
				const uint32_t k = (base + f.offset) / 2;
				table[k] = f.pointer ? f.pointer(c) : nullptr;
				g_writeHandlers[k] = {f.family, core, 0, f.which};
			}
			// The low halves of the reverb address pairs, 0x2E6 .. 0x33A.
			for (const NamedField& f : kCoreFields)
				if (f.offset >= 0x2E4 && f.offset <= 0x338)
				{
					const uint32_t k = (base + f.offset + 2) / 2;
					// Rows in this range point at the high half of their field, so one halfword
					// back is the low half. A row added here with a low-half or null pointer would
					// break this.
					table[k] = f.pointer(c) - 1;
					g_writeHandlers[k] = {Family::Image, core, 0, 0};
				}
			// The volume blocks are 0x28 bytes apart rather than 0x400, so they cannot use the
			// core's base.
			const uint32_t volumeBase = core == 0 ? 0x760u : 0x788u;
			for (const NamedField& f : kVolumeBlock)
			{
				const uint32_t k = (volumeBase + f.offset) / 2;
				table[k] = f.pointer(c);
				g_writeHandlers[k] = {f.family, core, 0xFF, f.which};
			}
		}
		for (uint8_t i = 0; i < 7; ++i)
		{
			const uint32_t k = (0x7C0u + 2u * i) / 2;
			table[k] = &(spdif.*kSpdifFields[i].field);
			// The index is stored as the selector so that dispatchWrite can find the same member
			// again.
			g_writeHandlers[k] = {kSpdifFields[i].mode ? Family::SpdifMode : Family::Image, 0, 0, i};
		}
	}

	void dispatchWrite(uint32_t k, uint16_t value)
	{
		// k is a halfword index and must be below 1024. The IOP-mapped functions pass byte offsets
		// divided by 2.
		const WriteHandler& h = g_writeHandlers[k];
		SPU2Core& c = cores[h.core];
		switch (h.family)
		{
		case Family::Image: *registerTable[k] = value; return;
		case Family::Volume: volumeField(c, h.voice, h.which).SetRegister(value); return;
		case Family::Pitch: c.voices[h.voice].pitch = value; return;
		case Family::Envelope:
		{
			SPU2Envelope& e = c.voices[h.voice].envelope;
			(h.which ? e.adsr2 : e.adsr1) = value;
			// Runs after either half is stored, so the envelope is derived again from the current
			// pair.
			e.SetRegisters();
			return;
		}
		// Assigns the whole level rather than its low half, so no old upper bits survive.
		case Family::EnvelopeLevel: c.voices[h.voice].envelope.level = value; return;
		case Family::Ignored: return;
		case Family::PitchMod: writeVoiceFlags(c, false, h.which, value); return;
		case Family::Noise: writeVoiceFlags(c, true, h.which, value); return;
		// A selector of 0x12 splits into half 1 and mask 2, the high half of VMIXR.
		case Family::VoiceMask: writeVoiceMask(c, h.which >> 4, h.which & 3, value); return;
		case Family::Gates: writeGates(c, value); return;
		case Family::Attributes: WriteAttributes(c, value); return;
		case Family::DataPort: c.WriteDataPort(value); return;
		case Family::AutoDma: c.WriteAutoDmaControl(value); return;
		case Family::AddressHi:
		case Family::AddressLo:
		{
			SPU2Voice& v = c.voices[h.voice];
			uint32_t& field = voiceAddress(v, h.which);
			mergeAddress(field, h.family == Family::AddressHi, value);
			// Writing either half of LSAX marks the loop start as set by register. For NAX, the
			// merge has just cleared bits 0 to 2, so bit 0 is set again, leaving the address at
			// the second halfword of its group of eight.
			if (h.which == 1)
				v.loopSetByRegister = 1;
			else if (h.which == 2)
				field |= 1;
			return;
		}
		// The written value is not used: any write clears the addressed half and keeps the other.
		case Family::EndFlags: c.endFlags &= h.which ? 0xFFFFu : 0xFFFF0000u; return;
		case Family::SignExtended: signedVolume(c, h.which) = static_cast<int16_t>(value); return;
		case Family::SpdifMode:
			spdif.*kSpdifFields[h.which].field = value;
			// Has to follow the store, since the mode is worked out from the fields in spdif.
			recomputePlayMode();
			return;
		}
	}

	// ---- the IOP-mapped window ----

	uint32_t relocated(uint16_t value)
	{
		// Converts from units of eight bytes to halfwords. 0x1FF becomes 0x7FC, while 0x1000
		// becomes 0x4000 and moves up to 0xC4000.
		const uint32_t a = static_cast<uint32_t>(value) << 2;
		return value >= 0x200 ? a | 0xC0000 : a;
	}

	// Reverb registers of the IOP-mapped window from 0x1DC0, in order.
	struct LegacyReverb
	{
		// At most one of the two pointers is set.
		uint32_t* address;  // or null for a volume
		int16_t* volume;
	};
	LegacyReverb legacyReverb(SPU2Core& c, uint32_t i)
	{
		// Indexed by halfword from 0x1DC0 and parallel to the volumes below, so i must be under
		// 32. Slot 10, at 0x1DD4, is reverbSameDest[0].
		uint32_t* const addresses[32] = {&c.reverbApf1Size, &c.reverbApf2Size, nullptr, nullptr, nullptr, nullptr,
			nullptr, nullptr, nullptr, nullptr, &c.reverbSameDest[0], &c.reverbSameDest[1], &c.reverbComb1[0],
			&c.reverbComb1[1], &c.reverbComb2[0], &c.reverbComb2[1], &c.reverbSameSource[0], &c.reverbSameSource[1],
			&c.reverbDiffDest[0], &c.reverbDiffDest[1], &c.reverbComb3[0], &c.reverbComb3[1], &c.reverbComb4[0],
			&c.reverbComb4[1], &c.reverbDiffSource[0], &c.reverbDiffSource[1], &c.reverbApf1Dest[0],
			&c.reverbApf1Dest[1], &c.reverbApf2Dest[0], &c.reverbApf2Dest[1], nullptr, nullptr};
		int16_t* const volumes[32] = {nullptr, nullptr, &c.reverbIirVolume, &c.reverbComb1Volume,
			&c.reverbComb2Volume, &c.reverbComb3Volume, &c.reverbComb4Volume, &c.reverbWallVolume, &c.reverbApf1Volume,
			&c.reverbApf2Volume, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
			nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
			&c.reverbInputCoefLeft, &c.reverbInputCoefRight};
		return {addresses[i], volumes[i]};
	}

	uint16_t& image(uint32_t a)
	{
		// The mask keeps an 8 KB window, so 0x1DAA maps to element 0xED5.
		return registerMemory[(a & 0x1FFF) >> 1];
	}
} // namespace

void SPU2::InitRegisterTable(uint16_t** table)
{
	buildTables(table);
	// Offsets without a field get plain storage, so every entry below 1024 can be dereferenced
	// without a null check.
	for (uint32_t k = 0; k < 1024; ++k)
		if (!table[k])
			table[k] = &registerMemory[k];
}

void SPU2::WriteRegister(uint32_t address, uint16_t value)
{
	dispatchWrite((address >> 1) & 0x3FF, value);
}

uint16_t SPU2::ReadRegister(uint32_t address)
{
	// With any of address bits 11 to 15 set, the access is outside the table and reads the raw
	// image.
	if (address & 0xF800)
		return registerMemory[(address & 0x1FFF) >> 1];
	return *registerTable[(address & 0xFFFF) / 2];
}

void SPU2::WriteAttributes(SPU2Core& c, uint16_t value)
{
	// Both are saved before being overwritten, because the code below acts on the changes.
	const uint8_t oldIrq = c.irqEnable, oldMode = c.dmaMode;
	// For example, 0x1A50 gives DMA mode 1, IRQ on, reverb off and noise clock 0x1A.
	c.dmaMode = (value >> 4) & 3;
	c.irqEnable = (value >> 6) & 1;
	c.reverbEnable = (value >> 7) & 1;
	c.noiseClock = (value >> 8) & 0x3F;
	c.attrRegister = value;
	// Bit 0x80 is set only when the mode leaves 0. It is cleared when the mode is 0, unless bit
	// 0x400 is set; a change between two nonzero modes leaves it alone.
	if (c.dmaMode == 0 && !(c.status & 0x400))
		c.status &= ~0x80;
	else if (oldMode == 0 && c.dmaMode != 0)
		c.status |= 0x80;
	// Each write reloads the working address, even when the IRQ enable is unchanged, so this has
	// to stay above the early return.
	c.activeTransferAddress = c.transferAddress;
	if (c.irqEnable == oldIrq)
		return;
	// Disabling also withdraws the core's pending flag: bit 0x4 for core 0, 0x8 for core 1.
	if (!c.irqEnable)
		spdif.irqInfo &= static_cast<uint16_t>(~(4u << c.index));
	else if (c.irqAddress & 0xFFF00000)
		Log("SPU2: Core %d IRQA Outside of SPU2 memory, Addr %x", c.index, c.irqAddress);
}

uint16_t SPU2::ReadIopMappedRegister(uint32_t address)
{
	const uint32_t a = address & 0xFFFF;
	SPU2Core& c = cores[0];
	if (a >= 0x1C00 && a < 0x1D80)
	{
		// The range check above limits the index to 0 through 23.
		SPU2Voice& v = c.voices[(a - 0x1C00) >> 4];
		switch (a & 0xF)
		{
		case 0x0: return v.volumeLeft.reg;
		case 0x2: return v.volumeRight.reg;
		case 0x4: return v.pitch;
		// The cast drops the bits added by relocated: 0xC4000 >> 2 is 0x31000, which reads back as
		// the 0x1000 that was written.
		case 0x6: return static_cast<uint16_t>(v.startAddress >> 2);
		case 0x8: return v.envelope.adsr1;
		case 0xA: return v.envelope.adsr2;
		case 0xC: return static_cast<uint16_t>(v.envelope.level);
		case 0xE: return static_cast<uint16_t>(v.loopStartAddress >> 2);
		default: return image(a);
		}
	}
	switch (a)
	{
	// Master volume reads give the current value, while the voice volumes above give the register.
	case 0x1D80: return static_cast<uint16_t>(c.masterVolumeLeft.value);
	case 0x1D82: return static_cast<uint16_t>(c.masterVolumeRight.value);
	case 0x1D84: return static_cast<uint16_t>(c.reverbReturnVolumeLeft);
	case 0x1D86: return static_cast<uint16_t>(c.reverbReturnVolumeRight);
	case 0x1D88: case 0x1D8A: case 0x1D8C: case 0x1D8E: return 0;
	case 0x1D90: return c.pitchModLow;
	case 0x1D92: return c.pitchModHigh;
	case 0x1D94: return c.noiseLow;
	case 0x1D96: return c.noiseHigh;
	// Only the left mask is returned, as a write to this address sets left and right alike.
	case 0x1D98: return static_cast<uint16_t>(c.wetLeftRegister);
	case 0x1D9A: return static_cast<uint16_t>(c.wetLeftRegister >> 16);
	case 0x1D9C: return static_cast<uint16_t>(c.endFlags);
	case 0x1D9E: return static_cast<uint16_t>(c.endFlags >> 16);
	case 0x1DA2: return static_cast<uint16_t>(c.reverbStart >> 2);
	case 0x1DA4: return static_cast<uint16_t>(c.irqAddress >> 2);
	case 0x1DA6: return static_cast<uint16_t>(c.transferAddress >> 2);
	case 0x1DA8:
	{
		c.activeTransferAddress = c.transferAddress;
		const uint16_t v = soundRam[c.transferAddress & 0xFFFFF];
		// Reading has a side effect: both addresses step on by one halfword, wrapping from 0xFFFFF
		// to 0.
		c.activeTransferAddress = c.transferAddress = (c.transferAddress + 1) & 0xFFFFF;
		return v;
	}
	case 0x1DAA: return c.attrRegister;
	case 0x1DAC: return c.legacyRegister;
	case 0x1DAE: return c.status;
	default: return image(a);
	}
}

void SPU2::WriteIopMappedRegister(uint32_t address, uint16_t value)
{
	const uint32_t a = address & 0xFFFF;
	SPU2Core& c = cores[0];
	// Stored before decoding, so addresses with no case of their own still read back what was
	// written.
	image(a) = value;
	if (a >= 0x1C00 && a < 0x1D80)
	{
		SPU2Voice& v = c.voices[(a - 0x1C00) >> 4];
		switch (a & 0xF)
		{
		case 0x0: v.volumeLeft.SetRegister(value); return;
		case 0x2: v.volumeRight.SetRegister(value); return;
		case 0x4: v.pitch = value; return;
		case 0x6: v.startAddress = relocated(value); return;
		case 0x8: v.envelope.adsr1 = value; v.envelope.SetRegisters(); return;
		case 0xA: v.envelope.adsr2 = value; v.envelope.SetRegisters(); return;
		case 0xC: v.envelope.level = value; return;
		case 0xE: v.loopStartAddress = relocated(value); return;
		default: return;
		}
	}
	// Odd addresses are kept out, since the shift would otherwise map them onto the register
	// below.
	if (a >= 0x1DC0 && a <= 0x1DFE && !(a & 1))
	{
		const LegacyReverb r = legacyReverb(c, (a - 0x1DC0) >> 1);
		// These addresses are only shifted, without the 0xC0000 that relocated adds. Slots with
		// neither pointer keep just the image.
		if (r.address)
			*r.address = static_cast<uint32_t>(value) << 2;
		else if (r.volume)
			*r.volume = static_cast<int16_t>(value);
		return;
	}
	switch (a)
	{
	case 0x1D80: c.masterVolumeLeft.SetRegister(value); return;
	case 0x1D82: c.masterVolumeRight.SetRegister(value); return;
	case 0x1D84: c.reverbReturnVolumeLeft = static_cast<int16_t>(value); return;
	case 0x1D86: c.reverbReturnVolumeRight = static_cast<int16_t>(value); return;
	// Goes through the core 0 handlers so that per-voice flags and gates are updated just as in
	// the other window.
	case 0x1D88: dispatchWrite(0x1A0 / 2, value); return;
	case 0x1D8A: dispatchWrite(0x1A2 / 2, value); return;
	case 0x1D8C: dispatchWrite(0x1A4 / 2, value); return;
	case 0x1D8E: dispatchWrite(0x1A6 / 2, value); return;
	case 0x1D90: dispatchWrite(0x180 / 2, value); return;
	case 0x1D92: dispatchWrite(0x182 / 2, value); return;
	case 0x1D94: dispatchWrite(0x184 / 2, value); return;
	case 0x1D96: dispatchWrite(0x186 / 2, value); return;
	case 0x1D98:
		// This layout has one reverb mask for both sides, so each half goes to VMIXEL and VMIXER.
		dispatchWrite(0x18C / 2, value);
		dispatchWrite(0x194 / 2, value);
		return;
	case 0x1D9A:
		dispatchWrite(0x18E / 2, value);
		dispatchWrite(0x196 / 2, value);
		return;
	case 0x1DA2: c.reverbStart = relocated(value); return;
	case 0x1DA4: c.irqAddress = relocated(value); return;
	case 0x1DA6: c.transferAddress = relocated(value); return;
	case 0x1DA8:
	{
		c.activeTransferAddress = c.transferAddress;
		if (c.irqEnable && c.irqAddress <= c.activeTransferAddress)
		{
			RaiseCoreIrq(0);
			SignalIrq();
		}
		const uint32_t at = c.activeTransferAddress & 0xFFFFF;
		// Each cache entry covers eight halfwords, so the one holding this address is marked
		// invalid before its data changes. Addresses under kCachedAreaStart are skipped.
		if (at >= kCachedAreaStart)
			blockCache[at >> 3].valid = 0;
		soundRam[at] = value;
		c.activeTransferAddress = c.transferAddress = (at + 1) & 0xFFFFF;
		return;
	}
	case 0x1DAA: WriteAttributes(c, value); return;
	case 0x1DAC: c.legacyRegister = value; return;
	default: return;
	}
}
