#pragma once
// The runtime's own GS raster back end: works on the bound GS local memory
// through the per-format pixel tables, one mutex around every operation.

#include "runtime/gs/GSRasterBackend.h"
#include "runtime/gs/GSCpuMemory.h"

#include <array>
#include <vector>

#include <emmintrin.h>
#include <mutex>

class alignas(64) GSCpuBackend final : public GSRasterBackend
{
public:
	GSCpuBackend();
	~GSCpuBackend() override;

	void bindVram(uint8_t* memory, uint32_t bytes) override;
	void reset() override;
	void draw(const GSDrawRecord& record) override;
	void loadClut(const GSContextRegs& tex0, const GSTexClutRegs& texclut) override;
	void beginTransfer(const GSTransferSetup& setup) override;
	void writeTransferData(const uint8_t* bytes, uint32_t length) override;
	void flush() override {}
	void invalidateReadCache() override;
	void sync(int32_t) override {}
	GSDisplayFrame readoutDisplay(const GSDisplayReadoutRequest& request) override;
	bool fillRect(const GSContextRegs& context, uint32_t colour) override;
	uint32_t readTransferData(uint8_t* destination, uint32_t capacity) override;
	uint32_t readPixel(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y) override;
	void writePixel(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t value) override;
	void copyVram(std::vector<uint8_t>& out) override;
	GSTransferStatus transferStatus() override;

	// The CLUT entries as loaded (tests and the texture sampler).
	uint16_t clutEntry(uint32_t index) const { return m_clut[index & 511]; }
	// Off: uploads and flat fills go pixel by pixel, as the fast paths must
	// match byte for byte (tests compare the two).
	void setFastPaths(bool on);

private:
	struct DrawState;

	void resetLocked();
	uint32_t rd(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y) const
	{
		return m_readTable[psm & 63](m_memory, bp, bw, x, y);
	}
	void wr(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t v)
	{
		m_writeTable[psm & 63](m_memory, bp, bw, x, y, v);
	}
	void loadClutEntries(const GSContextRegs& tex0, const GSTexClutRegs& texclut);
	void storeHostPixel(uint32_t value);
	void advanceTransfer(uint32_t pixels);
	// A read-back not yet read: memory still holds its rows from m_pendingRow on.
	GSTransferSetup pendingRows(uint32_t row, uint32_t count) const;
	uint64_t pendingBytes() const;
	// Stages the rows of a pending read-back; called before anything writes memory.
	void settleReadback();
	uint64_t unreadBytes() const;

	// Drawing.
	void drawPoint(const DrawState& s);
	void drawLine(const DrawState& s);
	void drawSprite(const DrawState& s);
	void drawTriangle(const DrawState& s);
	struct TriangleSetup;
	struct TriangleLanes;
	struct PixelAttributes;
	static bool stretchOutside(const TriangleSetup& t, const TriangleLanes& lanes, __m128d rowTerm, int64_t x0,
		int64_t x1, double clearOut);
	void fillFlatTriangle(const DrawState& s, const TriangleSetup& t, uint32_t flat);
	void storeFullBlocks(const DrawState& s, const TriangleSetup& t, int64_t ty, int64_t firstBlockX, uint32_t flat,
		std::vector<uint8_t>& full);
	static void markCovered(const TriangleSetup& t, int64_t py, int64_t blockStart, int64_t firstBlockX,
		const std::vector<uint8_t>& full, std::vector<uint8_t>& in);
	void fillRuns(const DrawState& s, int64_t bx0, int64_t py, const std::vector<uint8_t>& in, uint32_t flat);
	// TexPsm: the texture format read inline, or every format through the
	// draw's readers (all ones).
	template <class Target, uint32_t TexPsm>
	void shadeTriangle(const DrawState& s, const TriangleSetup& t);
	template <bool Packed>
	static bool interpolate(const DrawState& s, const TriangleSetup& t, const TriangleLanes& l, __m128d rowTerm,
		int64_t px, int64_t py, PixelAttributes& out);
	struct TexelAt;
	struct PreparedPixel;
	static void preparePixel(const DrawState& s, const PixelAttributes& m, int64_t px, PreparedPixel& out);
	template <uint32_t TexPsm>
	struct QuadRows;
	template <class Target, uint32_t TexPsm>
	void finishPixel(const DrawState& s, const Target& row, int64_t py, const PreparedPixel& p, QuadRows<TexPsm>* rows);
	bool flatFill(const DrawState& s, int32_t r, int32_t g, int32_t b, int32_t a, int32_t fog, uint32_t& value,
		bool& depth);
	bool apartFromDepth(const DrawState& s, int64_t x0, int64_t y0, int64_t x1, int64_t y1) const;
	bool textureApart(const DrawState& s, const TriangleSetup& t) const;
	template <uint32_t P>
	uint32_t readTexelApart(uint32_t a, bool high);
	void uploadColumnBands(const uint8_t* bytes, uint32_t length, uint32_t& i);
	void plot(const DrawState& s, int64_t x, int64_t y, uint32_t z, int32_t r, int32_t g, int32_t b, int32_t a,
		int32_t fog);
	// readsOnly: the texel reads alone, for their effect on the page cache.
	template <uint32_t TexPsm = 0xFFFFFFFFu>
	uint32_t sample(const DrawState& s, float sCoord, float tCoord, float q, uint32_t u, uint32_t v, bool readsOnly = false);
	static TexelAt texelAt(const DrawState& s, float sCoord, float tCoord, float q, uint32_t u, uint32_t v);
	template <uint32_t TexPsm>
	uint32_t sampleAt(const DrawState& s, const TexelAt& p, bool readsOnly, QuadRows<TexPsm>* rows = nullptr);
	uint32_t fetchTexel(const DrawState& s, int32_t iu, int32_t iv);
	// fetchTexel for one texture format, its reader and conversion inline.
	template <uint32_t TexPsm>
	uint32_t fetchTexelOf(const DrawState& s, int32_t iu, int32_t iv);
	using TexelFetch = uint32_t (GSCpuBackend::*)(const DrawState&, int32_t, int32_t);
	TexelFetch texelFetch(uint32_t texPsm) const;
	template <uint32_t TexPsm>
	uint32_t convertTexel(const DrawState& s, uint32_t raw) const;
	// The four texels of a bilinear footprint at once.
	template <uint32_t TexPsm>
	void fetchQuadOf(const DrawState& s, int32_t iu, int32_t iv, uint32_t* out);
	template <uint32_t TexPsm>
	void fetchQuadAt(const DrawState& s, int32_t iu, int32_t iv, uint32_t* out, QuadRows<TexPsm>& rows);
	void fetchQuad(const DrawState& s, int32_t iu, int32_t iv, uint32_t* out);
	using TexelQuad = void (GSCpuBackend::*)(const DrawState&, int32_t, int32_t, uint32_t*);
	TexelQuad texelQuad(uint32_t texPsm) const;
	void preparePalette(const DrawState& s);
	uint32_t clutLookup(const DrawState& s, uint32_t texel) const;
	uint32_t applyTexa(const DrawState& s, uint32_t rgba, bool bit15Set, bool is16) const;

	// Display readout on the calling thread's copy of memory.
	bool readCircuit(const GSDisplayReadoutRequest& request, uint64_t dispfb, uint32_t w, uint32_t h,
		bool keepAlpha, bool overrideAllowed, std::vector<uint8_t>& picture, uint32_t& sourceBase,
		uint8_t& redirected) const;
	bool readRect(uint32_t bp, uint32_t bw, uint32_t psm, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h,
		bool keepAlpha, std::vector<uint8_t>& picture) const;

	mutable std::mutex m_lock;
	uint8_t* m_memory = nullptr;
	uint32_t m_size = 0;
	bool m_fastPaths = true;
	std::array<GSPixelReadFn, 64> m_readTable{};
	std::array<GSPixelWriteFn, 64> m_writeTable{};
	std::array<uint16_t, 512> m_clut{};
	// Bumped whenever m_clut changes.
	uint32_t m_clutGeneration = 0;
	// The CLUT state a palette was made for.
	struct PaletteKey
	{
		uint32_t generation = 0;
		uint8_t texPsm = 0, cpsm = 0, csa = 0, csm = 0, ta0 = 0, ta1 = 0, aem = 0;
		bool valid = false;
		bool operator==(const PaletteKey&) const = default;
	};
	PaletteKey m_paletteKey;
	// Each index's colour, for the draws of indexed textures.
	std::array<uint32_t, 256> m_palette{};
	uint32_t m_cbp0 = 0;
	uint32_t m_cbp1 = 0;
	// The page cache of texture and CLUT reads, and a second page a triangle
	// may keep beside it: while nothing the triangle writes lies in its
	// texture's pages, a page it copied earlier holds what a new copy would.
	GSPageCache m_pageCaches[2];
	GSPageCache* m_pageCache = &m_pageCaches[0];
	GSPageCache* m_sparePage = &m_pageCaches[1];
	// Each copied during the current triangle, its texture's pages unwritten.
	bool m_pageFresh = false, m_spareFresh = false;
	GSTransferSetup m_transfer;
	GSTransferStatus m_status;
	// Bytes of a pixel left over at the end of an upload call.
	uint8_t m_carry[4] = {};
	uint32_t m_carryCount = 0;
	std::vector<uint8_t> m_readback;
	uint64_t m_readPos = 0;
	bool m_readbackPending = false;
	uint32_t m_pendingRow = 0;
};
