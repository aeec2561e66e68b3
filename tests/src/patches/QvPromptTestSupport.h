/*
 * Builds the guest memory that the prompt code reads in a test: a font, an atlas texture with its
 * palette, and a string, linked by guest addresses. SetUp points the address records, region,
 * settings and picture folder at test values, then draws the atlas, registers its checksums and
 * plants it; the later steps read buffers that the earlier ones fill, so the order matters. Tests
 * write a text and call through the function table, where a counting stub can stand at the
 * text-draw address. TearDown undoes process-wide state that would otherwise leak into the next
 * test.
 */
#pragma once
// The button prompts' tests: a 32 MiB guest image with a planted font, its
// button atlas texture and texts, bindings from a private settings file and
// key pictures drawn at test time.

#include "common/EnvironmentSwitches.h"
#include "runtime/FunctionTable.h"
#include "src/QvGameIdentity.h"
#include "src/QvSettings.h"
#include "src/patches/QvPatchHooks.h"
#include "src/patches/QvPrompts.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace qvprompttest
{
	// Must match word 61 of the address record that SetUp fills: 0x200000 + 0x100 * 61 = 0x203D00.
	constexpr uint32_t kTextDraw = 0x200000u + 0x100u * 61u;
	// Guest layout of the planted objects.
	constexpr uint32_t kFont = 0x400000, kPages = 0x400100, kPage = 0x401000, kInfo = 0x402000;
	constexpr uint32_t kTexture = 0x410000, kList = 0x410100, kRes = 0x410200, kData = 0x420000;
	constexpr uint32_t kStyle = 0x430000, kTextRef = 0x430100, kString = 0x430200;

	inline int g_forwarded = 0;
	inline void forwarded(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		// Counting here lets a test see how many draws got this far. Setting pc from RA ends the
		// call as a guest return would.
		++g_forwarded;
		ctx->pc = ctx->r[GPR_RA].u32[0];
	}

	// A solid key picture with a transparent margin.
	inline QvRgbaImage keyPicture(uint8_t r, uint8_t g, uint8_t b)
	{
		QvRgbaImage p(32, 32);
		for (int y = 4; y < 28; ++y)
			for (int x = 4; x < 28; ++x)
			{
				uint8_t* px = p.at(x, y);
				px[0] = r, px[1] = g, px[2] = b, px[3] = 255;
			}
		return p;
	}

	struct PromptFixture : ::testing::Test
	{
		// The trailing () zeroes the image, so words that a test does not plant read as 0.
		std::unique_ptr<uint8_t[]> block{new uint8_t[0x2000000]()};
		// Must stay declared after block: members are initialised in declaration order, and this
		// one takes its address from it.
		uint8_t* ram = block.get();
		R5900Context ctx{};
		testsupport::TempDir dir;
		std::vector<uint8_t> gameTexels = std::vector<uint8_t>(kQvAtlasDataBytes);
		std::vector<uint8_t> gameData = std::vector<uint8_t>(kQvAtlasDataBytes);
		std::vector<uint8_t> gamePalette = std::vector<uint8_t>(kQvAtlasPaletteBytes);

		void SetUp() override
		{
			QvAddrs addrs{};
			for (int i = 0; i <= 68; ++i)
				addrs.words[static_cast<size_t>(i)] = 0x200000u + 0x100u * static_cast<uint32_t>(i);
			// Both regions get the same record, so the addresses do not depend on the region
			// chosen below.
			qvSetAddrRecordsForTesting(addrs, addrs);
			qvResetRegionChoiceForTesting();
			ASSERT_TRUE(qvChooseGameRegion(0));
			qvResetPromptsForTesting();
			// Switches left in the shell that runs the tests must not change their results.
			for (const char* v : {"QV_PROMPT_LOG", "QV_PROMPTS", "QV_PROMPT_MODE", "QV_PROMPT_SCHEDULE", "QV_PROMPT_DUMP"})
				envsw::unset(v);
			const std::string pictures = (dir.path() / "prompts").string() + "/";
			std::filesystem::create_directories(pictures);
			qvSetPromptPicturePathForTesting(pictures);
			ASSERT_TRUE(qvWritePngRgba(pictures + "keyboard_space_icon.png", keyPicture(250, 250, 250)));
			ASSERT_TRUE(qvWritePngRgba(pictures + "mouse_left.png", keyPicture(240, 40, 40)));
			ASSERT_TRUE(qvWritePngRgba(pictures + "keyboard_x.png", keyPicture(40, 200, 40)));
			bindings("Space=Cross\nMouse1=R1\nX=Square\nW=MoveForward\nA=StrafeLeft\nS=MoveBack\nD=StrafeRight\n");
			makeGameAtlas();
			// Taken over the swizzled texels and the palette, the same bytes that plantTexture
			// copies to the guest, so makeGameAtlas has to run first.
			qvSetButtonAtlasChecksumsForTesting(true, qvCrc32(gameData.data(), gameData.size()),
				qvCrc32(gamePalette.data(), gamePalette.size()));
			plantFont(kFont, kTexture, 8);
			plantTexture(kTexture, kList, kData, kRes);
			g_forwarded = 0;
			testing::internal::CaptureStdout();
		}
		void TearDown() override
		{
			testing::internal::GetCapturedStdout();
			// The function table outlives the fixture, so the entry is cleared for the next test.
			replaceRecompiledFunction(nullptr, kTextDraw, nullptr);
			qvSetButtonAtlasChecksumsForTesting(false);
			qvSetSettingsPathForTesting({});
			qvResetPromptsForTesting();
			qvResetRegionChoiceForTesting();
		}

		void bindings(const std::string& lines)
		{
			testsupport::writeFile(dir.path() / "brontal.ini", "[Bindings]\nVersion=4\n" + lines);
			qvSetSettingsPathForTesting(dir.path() / "brontal.ini");
		}
		std::string output()
		{
			// Reading a capture also ends it. A new one starts at once, because TearDown reads a
			// running capture; a second call therefore returns what was printed since the first.
			const std::string s = testing::internal::GetCapturedStdout();
			testing::internal::CaptureStdout();
			return s;
		}

		void put32(uint32_t a, uint32_t v) { std::memcpy(ram + a, &v, 4); }
		void put16(uint32_t a, uint16_t v) { std::memcpy(ram + a, &v, 2); }
		uint32_t get32(uint32_t a) const
		{
			uint32_t v;
			std::memcpy(&v, ram + a, 4);
			return v;
		}
		// The copy includes the terminating 0, which text() needs to find the end. Bytes of a
		// longer earlier text stay behind it.
		void putText(uint32_t a, const std::string& s) { std::memcpy(ram + a, s.c_str(), s.size() + 1); }
		std::string text(uint32_t a) const { return reinterpret_cast<const char*>(ram + a); }

		// Glyph i of the 20 button icons sits in cell (24 (i % 10) + 2, 32 (i / 10) + 4), 22 x 24;
		// the rest of the atlas is transparent texel 0.
		static QvPromptCell cellOf(int i) { return {24 * (i % 10) + 2, 32 * (i / 10) + 4, 22, 24}; }
		void makeGameAtlas()
		{
			// The fixed seed gives the same palette, and so the same checksum, on every run. Entry
			// 0 is skipped and stays all zero, which makes texel 0 transparent.
			std::mt19937 rng(5);
			for (int j = 1; j < 256; ++j)
			{
				const uint32_t colour = (rng() & 0x00FFFFFFu) | 0xFF000000u;
				std::memcpy(gamePalette.data() + 4 * qvPaletteSlot(static_cast<uint32_t>(j)), &colour, 4);
			}
			for (int i = 0; i < 20; ++i)
			{
				// Icon 13, for example, starts at x = 24 * 3 + 2 = 74 and y = 32 * 1 + 4 = 36. Its
				// twelve texel values are 157 to 168; icon 19 ends at 240, so the values fit a
				// byte, no two icons share one and none is the transparent 0.
				const QvPromptCell c = cellOf(i);
				for (int y = c.y; y < c.y + c.height; ++y)
					for (int x = c.x; x < c.x + c.width; ++x)
						gameTexels[static_cast<size_t>(256 * y + x)] = static_cast<uint8_t>(1 + i * 12 + (x + y) % 12);
			}
			qvSwizzleAtlas(gameTexels.data(), gameData.data());
		}
		void plantTexture(uint32_t T, uint32_t L, uint32_t D, uint32_t R)
		{
			// The texture links to the resource and the list, and the list links to the texel
			// data. The palette lies 16 bytes into the resource.
			put32(T + 16, R);
			put32(T + 32, 1);
			put32(T + 40, L);
			put32(T + 44, 0x10);
			put32(T + 48, 0x20080);
			put32(L, D);
			put32(L + 4, 1024);
			ram[R + 4] = 0x40;
			put32(R + 12, 0x12);
			std::memcpy(ram + D, gameData.data(), gameData.size());
			std::memcpy(ram + R + 16, gamePalette.data(), gamePalette.size());
		}
		// Codes 0 to 19 are atlas glyphs in their cells; every code advances by
		// (code % 7 + 4) pixels, kept in the low 16 bits as 1/256 units.
		void plantFont(uint32_t F, uint32_t T, uint32_t shift)
		{
			// The low bits of a code index into a page and the bits above pick the page. With a
			// shift of 8, the 224 codes planted here all land in page 0.
			put32(F + 20, (1u << shift) - 1);
			put32(F + 24, shift);
			put32(F + 36, kPages);
			put32(F + 48, kInfo);
			put32(F + 68, T);
			for (uint32_t p = 0; p < 8; ++p)
				put32(kPages + 4 * p, kPage + 0x400 * p);
			for (uint32_t k = 0; k < 224; ++k)
			{
				const uint32_t page = kPage + 0x400 * (k >> shift);
				const uint32_t advance = (k % 7 + 4) * 256;
				// Code 3 becomes (1 << 28) | (3 << 16) | 0x700, an icon with number 3 and an
				// advance of 7 pixels. Code 20 holds just its advance, 10 * 256.
				put32(page + 4 * (k & ((1u << shift) - 1)), k < 20 ? (1u << 28) | (k << 16) | advance : advance);
			}
			for (int i = 0; i < 20; ++i)
			{
				const QvPromptCell c = cellOf(i);
				const uint32_t e = kInfo + 12 * static_cast<uint32_t>(i);
				put16(e + 4, static_cast<uint16_t>(c.x));
				put16(e + 6, static_cast<uint16_t>(c.y));
				ram[e + 8] = static_cast<uint8_t>(c.width);
				ram[e + 9] = static_cast<uint8_t>(c.height);
			}
		}

		// One call of the text-draw function through the function table.
		void draw(const std::string& s, float x = 100.0f, uint32_t font = kFont)
		{
			// The reference holds the string object's address, and the characters begin 16 bytes
			// into that object.
			put32(kTextRef, kString);
			putText(kString + 16, s);
			std::memcpy(ram + kStyle, "\0\0\0\x40", 4); // scale 2.0
			ctx.r[GPR_A0].u64[0] = kStyle;
			ctx.r[GPR_A1].u64[0] = kTextRef;
			ctx.r[GPR_A2].u64[0] = font;
			ctx.f[12] = x;
			ctx.r[GPR_RA].u64[0] = 0x150000;
			ctx.pc = kTextDraw;
			// Looked up at call time, so the call goes to whatever function the table holds at
			// that moment.
			lookupRecompiledFunction(nullptr, kTextDraw)(ram, &ctx, nullptr);
		}
		void install()
		{
			// The stub goes in before the hooks, so the table already holds a function at this
			// address when they are installed.
			ASSERT_TRUE(replaceRecompiledFunction(nullptr, kTextDraw, forwarded));
			qvInstallPromptHooks(nullptr);
		}
		bool atlasIs(const std::vector<uint8_t>& data, const std::vector<uint8_t>& palette, uint32_t D = kData,
			uint32_t R = kRes) const
		{
			// Without the size checks a shorter vector could match by its beginning alone, and an
			// empty one would match anything.
			return data.size() == kQvAtlasDataBytes && palette.size() == kQvAtlasPaletteBytes &&
				   std::memcmp(ram + D, data.data(), data.size()) == 0 &&
				   std::memcmp(ram + R + 16, palette.data(), palette.size()) == 0;
		}
	};
} // namespace qvprompttest
