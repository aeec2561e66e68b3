/*
 * Drives a GSState with register writes and keeps its output as plain data that tests can compare.
 * GifPacket builds the qwords, which TransferAD sends through the GIF path, while WriteAD calls a
 * register's handler directly. When the state flushes a batch, RecordingRenderer::Draw copies it
 * out of the shared vertex and index buffers. Context registers and PRIM go in before the vertices
 * that use them. PrepareDraw bypasses this route and fills the current slot itself.
 */
#pragma once
// A renderer that records every draw, and a builder of GIF packets.

#include "GS/Util/GSDump.h"
#include "GS/Util/GSUtil.h"
#include "GS/Renderers/Common/GSRenderer.h"
#include "common/Log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The log lines written from `level` up while it lives.
struct LogCapture
{
	std::vector<std::string> lines;
	explicit LogCapture(LogLevel level = LOGLEVEL_INFO)
	{
		// The target is set before the callback is installed and cleared after it is removed, so
		// Capture has a vector to write to as long as it is installed.
		current() = &lines;
		Log::SetHostCallback(level, Capture);
	}
	~LogCapture()
	{
		Log::SetHostCallback(LOGLEVEL_NONE, nullptr);
		current() = nullptr;
	}
	// A copy would run the destructor twice and end the capture early.
	LogCapture(const LogCapture&) = delete;
	LogCapture& operator=(const LogCapture&) = delete;

private:
	// The callback carries no user pointer, so the target is one static for the program. Captures
	// must not nest: an inner one takes over the lines, and its end leaves the outer one with
	// none.
	static std::vector<std::string>*& current()
	{
		static std::vector<std::string>* target = nullptr;
		return target;
	}
	static void Capture(LogLevel, ConsoleColour, std::string_view line)
	{
		if (current())
			current()->emplace_back(line);
	}
};

struct RecordedDraw
{
	u32 reason;
	u32 prim;
	u32 fbp;
	u64 tex0;
	std::vector<GSVertex> vertices; // in index order
	u64 drawNumber;
	bool nextLive = false; // the flush says the live registers are the next draw's
	u64 liveTex0 = 0;      // TEX0 of the live context named by the live PRIM

	// Compares what is drawn, not why or when: reason, drawNumber and the live register fields are
	// left out. The size test comes first so that memcmp stays inside both vectors.
	bool operator==(const RecordedDraw& o) const
	{
		if (prim != o.prim || fbp != o.fbp || tex0 != o.tex0 || vertices.size() != o.vertices.size())
			return false;
		return std::memcmp(vertices.data(), o.vertices.data(), vertices.size() * sizeof(GSVertex)) == 0;
	}
};

struct RecordedInvalidate
{
	GIFRegBITBLTBUF blit;
	GSRect rect;
};

class RecordingRenderer final : public GSRenderer
{
public:
	std::vector<RecordedDraw> draws;
	std::vector<RecordedInvalidate> videoInvalidations;
	std::vector<RecordedInvalidate> localInvalidations;
	GSPrivRegSet regs = {};

	bool coverage = false;

	RecordingRenderer() { privRegs = &regs; }

	bool IsCoverageAlphaSupported() override { return coverage; }

	void Draw() override
	{
		RecordedDraw d;
		d.reason = flushReason;
		d.prim = static_cast<u32>(currentPrim->U64 & 0x7FF);
		d.fbp = static_cast<u32>(currentContext->FRAME.FBP);
		d.tex0 = currentContext->TEX0.U64;
		// Indices are resolved here, so indices 0 1 2 2 1 3 over four vertices record six. Draws
		// then compare equal however their vertices were shared.
		for (u32 i = 0; i < index->count; i++)
			d.vertices.push_back(vertex->buffer[index->buffer[i]]);
		d.drawNumber = gsDrawNumber;
		d.nextLive = NextDrawRegistersLive();
		d.liveTex0 = env.CTXT[env.PRIM.CTXT].TEX0.U64;
		draws.push_back(std::move(d));
	}

	void InvalidateVideoMem(const GIFRegBITBLTBUF& blit, const GSRect& r) override { videoInvalidations.push_back({blit, r}); }
	void InvalidateLocalMem(const GIFRegBITBLTBUF& blit, const GSRect& r, bool clut) override
	{
		// Calls without the clut flag are dropped, so localInvalidations holds CLUT reads alone.
		if (clut)
			localInvalidations.push_back({blit, r});
	}
};

// Appends qwords of a GIF packet.
class GifPacket
{
public:
	std::vector<u8> bytes;

	GifPacket& Tag(u32 nloop, bool eop, u32 flg, std::initializer_list<u8> regs, bool pre = false, u32 prim = 0)
	{
		// NREG has four bits, so 16 descriptors are stored as 0, which the GIF reads as 16; more
		// do not fit.
		u64 lo = (nloop & 0x7FFF) | (u64(eop) << 15) | (u64(pre) << 46) | (u64(prim & 0x7FF) << 47) | (u64(flg & 3) << 58) |
				 (u64(regs.size() & 15) << 60);
		u64 hi = 0;
		int k = 0;
		// The first descriptor takes the lowest four bits: 1, 5, 5 gives 0x551.
		for (u8 r : regs)
			hi |= u64(r & 15) << (4 * k++);
		return Q(lo, hi);
	}
	GifPacket& Q(u64 lo, u64 hi)
	{
		const size_t at = bytes.size();
		bytes.resize(at + 16);
		std::memcpy(bytes.data() + at, &lo, 8);
		std::memcpy(bytes.data() + at + 8, &hi, 8);
		return *this;
	}
	GifPacket& AD(u8 reg, u64 value) { return Q(value, reg); }
	// PACKED RGBA, STQ and XYZ2 qwords.
	GifPacket& RGBA(u32 r, u32 g, u32 b, u32 a) { return Q(r | (u64(g) << 32), b | (u64(a) << 32)); }
	GifPacket& STQ(float s, float t, float q)
	{
		// The float bits are copied unconverted; 1.0f goes out as 0x3F800000.
		u32 su, tu, qu;
		std::memcpy(&su, &s, 4);
		std::memcpy(&tu, &t, 4);
		std::memcpy(&qu, &q, 4);
		return Q(su | (u64(tu) << 32), qu);
	}
	GifPacket& XYZ2(u32 x, u32 y, u32 z) { return Q(x | (u64(y) << 32), z); }
	u32 Qwords() const { return static_cast<u32>(bytes.size() / 16); }
	// The pointer is valid until the next append, which may reallocate bytes.
	const u8* Data(u32 qword = 0) const { return bytes.data() + qword * 16; }
};

class RecordingDump final : public GSDumpBase
{
public:
	std::vector<u8> data;

protected:
	void AppendRawData(const void* p, size_t n) override
	{
		const u8* b = static_cast<const u8*>(p);
		data.insert(data.end(), b, b + n);
	}
};

// Sends the writes of an untagged A+D packet down PATH2 behind one PACKED tag.
inline void TransferAD(GSState& s, const GifPacket& writes)
{
	GifPacket t;
	// One descriptor per loop makes NLOOP the number of writes: the five of SetupContext go out as
	// six qwords, tag included. NLOOP holds 15 bits, so 32767 writes is the limit.
	t.Tag(writes.Qwords(), false, GIF_FLG_PACKED, {GIF_REG_A_D});
	t.bytes.insert(t.bytes.end(), writes.bytes.begin(), writes.bytes.end());
	s.Transfer<1>(t.Data(), t.Qwords());
}

// One A+D register write straight through its handler.
inline void WriteAD(GSState& s, u8 reg, u64 value)
{
	GIFReg r;
	r.U64 = value;
	const GSState::GSRegHandler h = s.RegHandlers[static_cast<u32>(reg)];
	(s.*h)(&r);
}

inline u64 Prim(u32 type, u32 ctxt = 0, bool tme = false, bool abe = false)
{
	return type | (u64(tme) << 4) | (u64(abe) << 6) | (u64(ctxt) << 9);
}
inline u64 Frame(u32 fbp, u32 fbw, u32 psm, u32 fbmsk = 0) { return fbp | (u64(fbw) << 16) | (u64(psm) << 24) | (u64(fbmsk) << 32); }
inline u64 Scissor(u32 x0, u32 x1, u32 y0, u32 y1) { return x0 | (u64(x1) << 16) | (u64(y0) << 32) | (u64(y1) << 48); }
inline u64 XYZ(u32 x, u32 y, u32 z = 0) { return x | (u64(y) << 16) | (u64(z) << 32); }

// A drawable context: 640x448 frame at fbp, full scissor, no offset.
inline void SetupContext(GifPacket& p, u32 fbp = 0, u32 ctxt = 0)
{
	// Adding ctxt works because each register of the second context directly follows its
	// counterpart in the first.
	p.AD(GIF_A_D_REG_FRAME_1 + ctxt, Frame(fbp, 10, PSMCT32));
	p.AD(GIF_A_D_REG_SCISSOR_1 + ctxt, Scissor(0, 639, 0, 447));
	p.AD(GIF_A_D_REG_XYOFFSET_1 + ctxt, 0);
	p.AD(GIF_A_D_REG_TEST_1 + ctxt, 0);
	p.AD(GIF_A_D_REG_PRMODECONT, 1); // PRIM writes take every field
}

// Puts a draw into the current slot as a flush would present it to the
// renderer, and updates the vertex trace.
inline void PrepareDraw(GSState& s, u64 prim, const std::vector<GSVertex>& vertices, const std::vector<u16>& indices)
{
	// PRIM is set first so that UpdateContext runs with the new value.
	s.env.PRIM.U64 = prim;
	s.UpdateContext();
	// Nothing grows the buffers here, so the vertices and indices must fit their present size.
	std::memcpy(s.vertex->buffer, vertices.data(), vertices.size() * sizeof(GSVertex));
	std::memcpy(s.index->buffer, indices.data(), indices.size() * sizeof(u16));
	s.vertex->head = s.vertex->tail = s.vertex->next = static_cast<u32>(vertices.size());
	s.index->count = static_cast<u32>(indices.size());
	// Results kept from an earlier batch must not be applied to these vertices.
	s.trianglesFormRectsValid[0] = s.trianglesFormRectsValid[1] = false;
	s.batchSizes.clear();
	s.batchRects.clear();
	// Comes last because it reads the buffers filled above; the low three bits of prim are the
	// primitive type.
	s.vertexTrace.Update(s.vertex->buffer, s.index->buffer, static_cast<int>(vertices.size()), static_cast<int>(indices.size()),
		GSUtil::GetPrimClass(static_cast<u32>(prim & 7)));
}

// x and y are in sixteenths of a pixel and cut to 16 bits, so pixel 640 is 10240.
inline GSVertex Vtx(u32 x, u32 y, u32 a = 128, float s = 0, float t = 0, float q = 1, u32 z = 0)
{
	GSVertex v = {};
	v.X = static_cast<u16>(x);
	v.Y = static_cast<u16>(y);
	v.RGBA[0] = v.RGBA[1] = v.RGBA[2] = 128;
	v.RGBA[3] = static_cast<u8>(a);
	v.ST[0] = s;
	v.ST[1] = t;
	v.Q = q;
	v.Z = z;
	return v;
}
