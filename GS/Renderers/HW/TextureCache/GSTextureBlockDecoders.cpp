// BC1 to BC3 as defined for Direct3D (DXT1 to DXT5), BC7 as BPTC.

#include "GS/Renderers/HW/TextureCache/GSTextureBlockDecoders.h"

#include <array>
#include <cstring>

namespace
{
	// Maps 0..31 onto 0..255 as v * 255 / 31 rounded to nearest, using shifts instead of a
	// division. For v = 16, t is 4096 and (4096 + 128) >> 5 gives 132; 31 gives exactly 255.
	u32 Widen5(u32 v)
	{
		const u32 t = v * 255 + 16;
		return (t + (t >> 5)) >> 5;
	}
	// Same rounding for six bits, dividing by 63: 32 gives (8192 + 128) >> 6 = 130, and 63 gives
	// 255.
	u32 Widen6(u32 v)
	{
		const u32 t = v * 255 + 32;
		return (t + (t >> 6)) >> 6;
	}

	struct RGB
	{
		u32 r, g, b;
	};

	RGB Unpack565(u16 c) { return {Widen5(c >> 11), Widen6((c >> 5) & 63), Widen5(c & 31)}; }

	// The four colours of a colour block; three_colour selects the mode with black.
	void ColourPalette(const u8* block, bool allow_three_colour, std::array<RGB, 4>& out, bool& three_colour)
	{
		const u16 c0 = static_cast<u16>(block[0] | (block[1] << 8));
		const u16 c1 = static_cast<u16>(block[2] | (block[3] << 8));
		const RGB a = Unpack565(c0), b = Unpack565(c1);
		out[0] = a;
		out[1] = b;
		// The raw 16-bit values are compared, not the widened colours, so the order in which the
		// two endpoints are stored picks the mode; equal values also select it. Callers passing
		// false get four blended colours whatever the order.
		three_colour = allow_three_colour && c0 <= c1;
		if (!three_colour)
		{
			// Divisions truncate: channels 255 and 0 yield 170 here and 85 in the next entry.
			out[2] = {(2 * a.r + b.r) / 3, (2 * a.g + b.g) / 3, (2 * a.b + b.b) / 3};
			out[3] = {(a.r + 2 * b.r) / 3, (a.g + 2 * b.g) / 3, (a.b + 2 * b.b) / 3};
		}
		else
		{
			out[2] = {(a.r + b.r) / 2, (a.g + b.g) / 2, (a.b + b.b) / 2};
			out[3] = {0, 0, 0};
		}
	}

	// Bytes 4 to 7 hold one row each, with the leftmost texel in the lowest two bits. Texel 6 is
	// read from byte 5, shifted right by 4.
	u32 Index2(const u8* colour_block, u32 texel) { return (colour_block[4 + texel / 4] >> ((texel % 4) * 2)) & 3; }

	// x and y count texels while pitch counts bytes. Texel 6 lands one row down and two texels
	// right of (x, y). Red goes in the lowest byte of the word and alpha in the highest; memcpy
	// keeps the write valid for an unaligned dst.
	void Store(u8* dst, u32 x, u32 y, u32 pitch, u32 texel, const RGB& c, u32 a)
	{
		const u32 v = c.r | (c.g << 8) | (c.b << 16) | (a << 24);
		std::memcpy(dst + (y + texel / 4) * pitch + (x + texel % 4) * 4, &v, 4);
	}

	// ---- BC7 ----

	struct BC7Mode
	{
		u8 subsets, partition_bits, rotation_bits, index_selection_bits, colour_bits, alpha_bits, endpoint_pbits,
			shared_pbits, index_bits, index2_bits;
	};
	// Indexed by mode number. In every row the mode prefix, partition, rotation, selection,
	// endpoint, p-bit and index fields add up to exactly 128 bits, less one index bit per anchor
	// texel. Mode 6, for example, is 7 + 42 + 14 + 2 + 63. A changed width shifts every later
	// field and can run the reader past the block.
	constexpr std::array<BC7Mode, 8> s_bc7_modes = {{
		{3, 4, 0, 0, 4, 0, 1, 0, 3, 0},
		{2, 6, 0, 0, 6, 0, 0, 1, 3, 0},
		{3, 6, 0, 0, 5, 0, 0, 0, 2, 0},
		{2, 6, 0, 0, 7, 0, 1, 0, 2, 0},
		{1, 0, 2, 1, 5, 6, 0, 0, 2, 3},
		{1, 0, 2, 0, 7, 8, 0, 0, 2, 2},
		{1, 0, 0, 0, 7, 7, 1, 0, 4, 0},
		{2, 6, 0, 0, 5, 5, 1, 0, 2, 0},
	}};

	// Two-subset partitions: bit t set puts texel t in subset 1.
	constexpr std::array<u16, 64> s_partitions2 = {
		0xCCCC, 0x8888, 0xEEEE, 0xECC8, 0xC880, 0xFEEC, 0xFEC8, 0xEC80, 0xC800, 0xFFEC, 0xFE80, 0xE800, 0xFFE8, 0xFF00, 0xFFF0, 0xF000,
		0xF710, 0x008E, 0x7100, 0x08CE, 0x008C, 0x7310, 0x3100, 0x8CCE, 0x088C, 0x3110, 0x6666, 0x366C, 0x17E8, 0x0FF0, 0x718E, 0x399C,
		0xAAAA, 0xF0F0, 0x5A5A, 0x33CC, 0x3C3C, 0x55AA, 0x9696, 0xA55A, 0x73CE, 0x13C8, 0x324C, 0x3BDC, 0x6996, 0xC33C, 0x9966, 0x0660,
		0x0272, 0x04E4, 0x4E40, 0x2720, 0xC936, 0x936C, 0x39C6, 0x639C, 0x9336, 0x9CC6, 0x817E, 0xE718, 0xCCF0, 0x0FCC, 0x7744, 0xEE22,
	};

	// Three-subset partitions, two bits per texel (texel 0 lowest).
	constexpr u32 P3(const char (&s)[17])
	{
		u32 v = 0;
		for (int i = 0; i < 16; i++)
			v |= u32(s[i] - '0') << (i * 2);
		return v;
	}
	constexpr std::array<u32, 64> s_partitions3 = {
		P3("0011001102212222"), P3("0001001122112221"), P3("0000200122112211"), P3("0222002200110111"),
		P3("0000000011221122"), P3("0011001100220022"), P3("0022002211111111"), P3("0011001122112211"),
		P3("0000000011112222"), P3("0000111111112222"), P3("0000111122222222"), P3("0012001200120012"),
		P3("0112011201120112"), P3("0122012201220122"), P3("0011011211221222"), P3("0011200122002220"),
		P3("0001001101121122"), P3("0111001120012200"), P3("0000112211221122"), P3("0022002200221111"),
		P3("0111011102220222"), P3("0001000122212221"), P3("0000001101220122"), P3("0000110022102210"),
		P3("0122012200110000"), P3("0012001211222222"), P3("0110122112210110"), P3("0000011012211221"),
		P3("0022110211020022"), P3("0110011020022222"), P3("0011012201220011"), P3("0000200022112221"),
		P3("0000000211221222"), P3("0222002200120011"), P3("0011001200220222"), P3("0120012001200120"),
		P3("0000111122220000"), P3("0120120120120120"), P3("0120201212010120"), P3("0011220011220011"),
		P3("0011112222000011"), P3("0101010122222222"), P3("0000000021212121"), P3("0022112200221122"),
		P3("0022001100220011"), P3("0220122102201221"), P3("0101222222220101"), P3("0000212121212121"),
		P3("0101010101012222"), P3("0222011102220111"), P3("0002111200021112"), P3("0000211221122112"),
		P3("0222011101110222"), P3("0002111211120002"), P3("0110011001102222"), P3("0000000021122112"),
		P3("0110011022222222"), P3("0022001100110022"), P3("0022112211220022"), P3("0000000000002112"),
		P3("0002000100020001"), P3("0222122202221222"), P3("0101222222222222"), P3("0111201122012220"),
	};

	constexpr std::array<u8, 64> s_anchor2 = {
		15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 2, 8, 2, 2, 8, 8, 15, 2, 8, 2, 2, 8, 8, 2, 2,
		15, 15, 6, 8, 2, 8, 15, 15, 2, 8, 2, 2, 2, 15, 15, 6, 6, 2, 6, 8, 15, 15, 2, 2, 15, 15, 15, 15, 15, 2, 2, 15,
	};
	constexpr std::array<u8, 64> s_anchor3a = {
		3, 3, 15, 15, 8, 3, 15, 15, 8, 8, 6, 6, 6, 5, 3, 3, 3, 3, 8, 15, 3, 3, 6, 10, 5, 8, 8, 6, 8, 5, 15, 15,
		8, 15, 3, 5, 6, 10, 8, 15, 15, 3, 15, 5, 15, 15, 15, 15, 3, 15, 5, 5, 5, 8, 5, 10, 5, 10, 8, 13, 15, 12, 3, 3,
	};
	constexpr std::array<u8, 64> s_anchor3b = {
		15, 8, 8, 3, 15, 15, 3, 8, 15, 15, 15, 15, 15, 15, 15, 8, 15, 8, 15, 3, 15, 8, 15, 8, 3, 15, 6, 10, 15, 15, 10, 8,
		15, 3, 15, 10, 10, 8, 9, 10, 6, 15, 8, 15, 3, 6, 6, 8, 15, 3, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 3, 15, 15, 8,
	};

	constexpr std::array<u8, 4> s_weights2 = {0, 21, 43, 64};
	constexpr std::array<u8, 8> s_weights3 = {0, 9, 18, 27, 37, 46, 55, 64};
	constexpr std::array<u8, 16> s_weights4 = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};

	// Reads fields from the lowest bit of byte 0 upwards, so the order of Take calls must follow
	// the block layout. Take(0) returns 0 without moving, which lets absent fields be read
	// unconditionally. There is no bounds check; the widths in s_bc7_modes keep reads within 16
	// bytes.
	class BitReader
	{
	public:
		explicit BitReader(const u8* block) { std::memcpy(m_bytes, block, 16); }
		u32 Take(u32 count)
		{
			u32 v = 0;
			for (u32 i = 0; i < count; i++, m_pos++)
				v |= u32((m_bytes[m_pos >> 3] >> (m_pos & 7)) & 1) << i;
			return v;
		}

	private:
		u8 m_bytes[16];
		u32 m_pos = 0;
	};

	// Weights are in 64ths, so index 0 returns e0 exactly and the highest index returns e1
	// exactly. With e0 = 0, e1 = 255, index 1 and 2 bits, (21 * 255 + 32) >> 6 gives 84. Any width
	// other than 2 or 3 uses the 4-bit table.
	u32 Interpolate(u32 e0, u32 e1, u32 index, u32 bits)
	{
		const u32 w = bits == 2 ? s_weights2[index] : bits == 3 ? s_weights3[index] : s_weights4[index];
		return ((64 - w) * e0 + w * e1 + 32) >> 6;
	}

	// An anchor texel's index is stored without its top bit, which is implied to be 0. There is
	// one anchor per subset, and texel 0 is the one for subset 0.
	bool IsAnchor(u32 subsets, u32 partition, u32 texel)
	{
		if (texel == 0)
			return true;
		if (subsets == 2)
			return texel == s_anchor2[partition];
		if (subsets == 3)
			return texel == s_anchor3a[partition] || texel == s_anchor3b[partition];
		return false;
	}

	u32 SubsetOf(u32 subsets, u32 partition, u32 texel)
	{
		if (subsets == 2)
			return (s_partitions2[partition] >> texel) & 1;
		if (subsets == 3)
			return (s_partitions3[partition] >> (texel * 2)) & 3;
		return 0;
	}
} // namespace

void DecompressBC1Block(u32 x, u32 y, u32 pitch, const u8* block, u8* dst, const u8 alpha_table[16])
{
	std::array<RGB, 4> colours;
	bool three_colour;
	ColourPalette(block, true, colours, three_colour);
	for (u32 t = 0; t < 16; t++)
	{
		const u32 i = Index2(block, t);
		// Index 3 in the three-colour mode is the transparent black entry, so it overrides the
		// caller's per-texel alpha.
		Store(dst, x, y, pitch, t, colours[i], (three_colour && i == 3) ? 0 : alpha_table[t]);
	}
}

void DecompressBC2Block(u32 x, u32 y, u32 pitch, const u8* block, u8* dst)
{
	std::array<RGB, 4> colours;
	bool three_colour;
	ColourPalette(block + 8, false, colours, three_colour);
	for (u32 t = 0; t < 16; t++)
	{
		// Alpha fills the first 8 bytes, two texels per byte with the low nibble first.
		// Multiplying by 17 repeats the nibble: 8 becomes 136 and 15 becomes 255.
		const u32 a = (block[t / 2] >> ((t & 1) * 4)) & 15;
		Store(dst, x, y, pitch, t, colours[Index2(block + 8, t)], a * 17);
	}
}

void DecompressBC3Block(u32 x, u32 y, u32 pitch, const u8* block, u8* dst)
{
	u32 alphas[8];
	alphas[0] = block[0];
	alphas[1] = block[1];
	// Endpoint order selects the ramp. 255 then 0 gives six blends, from 218 down to 36; 0 then
	// 255 gives four blends, 51 to 204, plus fixed 0 and 255. Equal endpoints take the second
	// form.
	if (alphas[0] > alphas[1])
	{
		for (u32 k = 2; k < 8; k++)
			alphas[k] = ((8 - k) * alphas[0] + (k - 1) * alphas[1]) / 7;
	}
	else
	{
		for (u32 k = 2; k < 6; k++)
			alphas[k] = ((6 - k) * alphas[0] + (k - 1) * alphas[1]) / 5;
		alphas[6] = 0;
		alphas[7] = 255;
	}
	// The sixteen 3-bit indices span 48 bits and cross byte boundaries, so they are gathered into
	// one 64-bit value first.
	u64 bits = 0;
	for (int i = 0; i < 6; i++)
		bits |= u64(block[2 + i]) << (i * 8);
	std::array<RGB, 4> colours;
	bool three_colour;
	ColourPalette(block + 8, false, colours, three_colour);
	for (u32 t = 0; t < 16; t++)
		Store(dst, x, y, pitch, t, colours[Index2(block + 8, t)], alphas[(bits >> (t * 3)) & 7]);
}

// Writes 16 consecutive words in row order, with no pitch, unlike the other decoders here.
bool DecompressBC7Block(const u8* block, u32* dst)
{
	u32 mode = 0;
	// The mode is the number of zero bits below the first set bit of byte 0. A zero byte has no
	// mode: the output is cleared and false returned.
	while (mode < 8 && !(block[0] & (1u << mode)))
		mode++;
	if (mode == 8)
	{
		std::memset(dst, 0, 64);
		return false;
	}
	const BC7Mode& m = s_bc7_modes[mode];
	BitReader bits(block);
	bits.Take(mode + 1);
	const u32 partition = bits.Take(m.partition_bits);
	const u32 rotation = bits.Take(m.rotation_bits);
	const u32 index_selection = bits.Take(m.index_selection_bits);

	// endpoints[subset * 2 + end][channel]
	u32 endpoints[6][4] = {};
	const u32 ends = m.subsets * 2u;
	// Channel is the outer loop because the block stores all reds, then all greens, then all
	// blues.
	for (u32 c = 0; c < 3; c++)
		for (u32 e = 0; e < ends; e++)
			endpoints[e][c] = bits.Take(m.colour_bits);
	for (u32 e = 0; e < ends; e++)
		endpoints[e][3] = m.alpha_bits ? bits.Take(m.alpha_bits) : 255;

	u32 pbits[6] = {};
	if (m.endpoint_pbits)
	{
		for (u32 e = 0; e < ends; e++)
			pbits[e] = bits.Take(1);
	}
	else if (m.shared_pbits)
	{
		for (u32 s = 0; s < m.subsets; s++)
			pbits[s * 2] = pbits[s * 2 + 1] = bits.Take(1);
	}
	const bool has_pbits = m.endpoint_pbits || m.shared_pbits;
	for (u32 e = 0; e < ends; e++)
	{
		for (u32 c = 0; c < 4; c++)
		{
			u32 prec = c < 3 ? m.colour_bits : m.alpha_bits;
			// Opaque 255 is already full width, and a precision of 0 would make the shifts below
			// invalid.
			if (c == 3 && !m.alpha_bits)
				continue;
			u32 v = endpoints[e][c];
			if (has_pbits)
			{
				v = (v << 1) | pbits[e];
				prec++;
			}
			// Fills the low bits with the value's own top bits so that the maximum reaches 255.
			// With prec 5, 16 becomes 128 | 4 = 132. The table gives precisions from 5 to 8 here,
			// so both shift counts stay valid.
			endpoints[e][c] = (v << (8 - prec)) | (v >> (2 * prec - 8));
		}
	}

	u32 index1[16], index2[16] = {};
	for (u32 t = 0; t < 16; t++)
		index1[t] = bits.Take(IsAnchor(m.subsets, partition, t) ? m.index_bits - 1u : m.index_bits);
	if (m.index2_bits)
	{
		// Only single-subset modes carry a second index set, so texel 0 is its sole anchor.
		for (u32 t = 0; t < 16; t++)
			index2[t] = bits.Take(t == 0 ? m.index2_bits - 1u : m.index2_bits);
	}

	for (u32 t = 0; t < 16; t++)
	{
		const u32 s = SubsetOf(m.subsets, partition, t);
		const u32* e0 = endpoints[s * 2];
		const u32* e1 = endpoints[s * 2 + 1];
		u32 rgba[4];
		u32 colour_index = index1[t], colour_bits = m.index_bits;
		u32 alpha_index = index1[t], alpha_bits = m.index_bits;
		if (m.index2_bits)
		{
			// The two sets can differ in width, so the bit count has to switch along with the
			// index. In mode 4 a set selection bit gives colour the 3-bit indices and leaves alpha
			// the 2-bit ones.
			if (index_selection)
			{
				colour_index = index2[t];
				colour_bits = m.index2_bits;
			}
			else
			{
				alpha_index = index2[t];
				alpha_bits = m.index2_bits;
			}
		}
		for (u32 c = 0; c < 3; c++)
			rgba[c] = Interpolate(e0[c], e1[c], colour_index, colour_bits);
		rgba[3] = m.alpha_bits ? Interpolate(e0[3], e1[3], alpha_index, alpha_bits) : 255;
		// Rotation 1, 2 or 3 exchanges alpha with red, green or blue. It must follow
		// interpolation, since the stored alpha slot may use its own indices and precision.
		if (rotation)
			std::swap(rgba[3], rgba[rotation - 1]);
		dst[t] = rgba[0] | (rgba[1] << 8) | (rgba[2] << 16) | (rgba[3] << 24);
	}
	return true;
}
