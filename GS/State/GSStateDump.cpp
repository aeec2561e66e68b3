// GSState: per-draw debug dumps of context, vertices and transfers.

#include "GS/State/GSState.h"
#include "GS/Util/GSUtil.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <memory>

namespace
{
	// Deleter for FilePtr. unique_ptr does not run it on a null pointer, so the result of a failed
	// fopen can be wrapped and then tested like a raw pointer.
	struct FileCloser
	{
		void operator()(FILE* f) const { std::fclose(f); }
	};
	using FilePtr = std::unique_ptr<FILE, FileCloser>;

	FilePtr OpenText(const std::string& path, const char* mode)
	{
		return FilePtr(std::fopen(path.c_str(), mode));
	}

	void Put(FILE* f, const std::string& s) { std::fwrite(s.data(), 1, s.size(), f); }

	// DumpVertices divides its running index by this result, so an unknown class gets a nonzero
	// 255 and the modulo stays defined.
	u32 VerticesPerPrimitive(u32 cls)
	{
		switch (cls)
		{
			case GS_POINT_CLASS: return 1;
			case GS_LINE_CLASS: return 2;
			case GS_TRIANGLE_CLASS: return 3;
			case GS_SPRITE_CLASS: return 2;
			default: return 255;
		}
	}

	const char* ClassName(u32 cls)
	{
		static constexpr const char* names[] = {"POINT", "LINE", "TRIANGLE", "SPRITE", "INVALID"};
		// Index 4 is the last name in the table; a larger class number gives an empty string
		// instead of a read past the array.
		return cls < 5 ? names[cls] : "";
	}

	std::string Fixed(float v, int w) { return fmt::format("{:>{}.4f}", v, w); }
	// With no precision given, fmt writes the shortest text that reads back as the same float,
	// whereas Fixed rounds to four decimals. Very small S, T and Q values therefore keep their
	// digits.
	std::string General(float v, int w) { return fmt::format("{:>{}}", v, w); }
	std::string Hex(u32 v) { return v ? fmt::format("{:#x}", v) : std::string("0"); }
} // namespace

// The formatted name is cut to 511 characters plus the terminator, then joined to the directory of
// the renderer in use. The arguments are variadic and unchecked, so each must match its specifier;
// the callers cast draw numbers to long long for %lld.
std::string GSState::GetDrawDumpPath(const char* format, ...) const
{
	va_list ap;
	va_start(ap, format);
	char buf[512];
	std::vsnprintf(buf, sizeof(buf), format, ap);
	va_end(ap);
	const std::string& dir = GSIsHardwareRenderer() ? GSConfig.DrawDumpDirectoryHw : GSConfig.DrawDumpDirectorySw;
	return (std::filesystem::path(dir) / buf).string();
}

void GSState::DumpDrawInfo(bool context, bool vertices, bool transfersDump)
{
	const long long n = static_cast<long long>(gsDrawNumber);
	if (context)
	{
		const std::string path = GetDrawDumpPath("%05lld_context.txt", n);
		currentEnv->Dump(path);
		currentContext->Dump(path);
	}
	if (vertices)
		DumpVertices(GetDrawDumpPath("%05lld_vertex.txt", n));
	if (transfersDump)
		DumpTransfers(GetDrawDumpPath("%05lld_transfers.txt", n));
}

// In a dump made from SubmitDraw, S, T and Q have already been through the truncation there, so
// the text shows the adjusted values and not the ones first queued. If the file can't be opened,
// nothing is written and the draw goes on.
void GSState::DumpVertices(const std::string& path) const
{
	FilePtr fp = OpenText(path, "w");
	if (!fp)
		return;
	FILE* f = fp.get();
	const GIFRegPRIM& prim = *currentPrim;
	const GSDrawingContext& ctx = *currentContext;
	const u32 cls = GSUtil::GetPrimClass(prim.PRIM);
	const u32 n = VerticesPerPrimitive(cls);
	const float ofx = static_cast<float>(ctx.XYOFFSET.OFX), ofy = static_cast<float>(ctx.XYOFFSET.OFY);
	const float tw = static_cast<float>(1 << ctx.TEX0.TW), th = static_cast<float>(1 << ctx.TEX0.TH);

	std::string reason = GetFlushReasonText(flushReason);
	if (flushReason != CONTEXTCHANGE && dirtyRegs)
		reason += " AND POSSIBLE CONTEXT CHANGE";
	Put(f, fmt::format("flush_reason: \"{}\"\n\n", reason));

	Put(f, fmt::format("vertex: # {}\n", ClassName(cls)));
	for (u32 i = 0; i < index->count; i++)
	{
		// Puts a blank line between primitives: for triangles, before entries 3, 6, 9 and so on.
		// Points are excluded because each entry would be a group of its own.
		if (n > 1 && i > 0 && i % n == 0)
			Put(f, "\n");
		const GSVertex& v = vertex->buffer[index->buffer[i]];
		// Positions and the offset are in sixteenths of a pixel. X 32800 with OFX 32768 leaves 32,
		// printed as 2.0000.
		std::string line = "  - {X: " + Fixed((v.X - ofx) / 16, 10) + ", Y: " + Fixed((v.Y - ofy) / 16, 10) + ", Z: " + fmt::format("{:>10}", v.Z);
		if (prim.TME)
		{
			// U and V carry four fraction bits, so 40 prints as 2.5. S and T must be divided by Q
			// and scaled by the texture size: S 0.5 with Q 1 and TW 8 gives 256 * 0.5 = 128
			// texels.
			if (prim.FST)
				line += ", U: " + Fixed(v.U / 16.0f, 10) + ", V: " + Fixed(v.V / 16.0f, 10);
			else
				line += ", U: " + General(tw * v.ST[0] / v.Q, 15) + ", V: " + General(th * v.ST[1] / v.Q, 15);
		}
		line += fmt::format(", R: {:>3}, G: {:>3}, B: {:>3}, A: {:>3}", v.RGBA[0], v.RGBA[1], v.RGBA[2], v.RGBA[3]);
		if (prim.FGE)
			line += fmt::format(", F: {:>3}", v.FOG);
		line += fmt::format("}} # {}\n", i);
		Put(f, line);
	}
	Put(f, "\n");

	// The list above shows S and T only after division by Q, from which the inputs can't be
	// recovered, so this second list gives the three values themselves.
	if (prim.TME && !prim.FST)
	{
		Put(f, fmt::format("vertex_stq: # {}\n", ClassName(cls)));
		for (u32 i = 0; i < index->count; i++)
		{
			if (n > 1 && i > 0 && i % n == 0)
				Put(f, "\n");
			const GSVertex& v = vertex->buffer[index->buffer[i]];
			// Copies the bits instead of converting the number, so 1.0 prints as 0x3f800000 and
			// values that look alike in decimal can still be told apart.
			auto raw = [](float x) { u32 b; std::memcpy(&b, &x, 4); return fmt::format("{:#010x}", b); };
			Put(f, "  - {S: " + General(v.ST[0], 15) + ", T: " + General(v.ST[1], 15) + ", Q: " + General(v.Q, 15) +
					   ", Si: " + raw(v.ST[0]) + ", Ti: " + raw(v.ST[1]) + ", Qi: " + raw(v.Q) + fmt::format("}} # {}\n", i));
		}
		Put(f, "\n");
	}

	const GSVertexTrace& t = vertexTrace;
	auto label = [](const char* l) { return fmt::format("  {:<10}{{", l); };
	Put(f, "vertex_trace:\n");
	for (int m = 0; m < 2; m++)
	{
		const GSVertexTrace::Range& r = m ? t.max : t.min;
		Put(f, label(m ? "max_xyz: " : "min_xyz: ") + "X: " + Fixed(r.p.x, 10) + ", Y: " + Fixed(r.p.y, 10) + ", Z: " +
				   fmt::format("{:>10}", static_cast<u32>(r.p.z)) + "}\n");
	}
	if (prim.TME)
	{
		for (int m = 0; m < 2; m++)
		{
			const GSVertexTrace::Range& r = m ? t.max : t.min;
			if (prim.FST)
				Put(f, label(m ? "max_uv: " : "min_uv: ") + "U: " + Fixed(r.t.x, 10) + ", V: " + Fixed(r.t.y, 10) + "}\n");
			else
				Put(f, label(m ? "max_uvq: " : "min_uvq: ") + "U: " + General(r.t.x, 15) + ", V: " + General(r.t.y, 15) +
						   ", Q: " + General(r.t.z, 15) + "}\n");
		}
	}
	for (int m = 0; m < 2; m++)
	{
		const GSVertexTrace::Range& r = m ? t.max : t.min;
		Put(f, label(m ? "max_rgba: " : "min_rgba: ") + fmt::format("R: {:>3}, G: {:>3}, B: {:>3}, A: {:>3}}}\n", r.c.r, r.c.g, r.c.b, r.c.a));
	}
	if (prim.FGE)
	{
		for (int m = 0; m < 2; m++)
		{
			const GSVertexTrace::Range& r = m ? t.max : t.min;
			// Fog shares the position range: it is stored in the fourth component, next to X, Y
			// and Z.
			Put(f, label(m ? "max_f: " : "min_f: ") + fmt::format("F: {:>3}}}\n", static_cast<u32>(r.p.w)));
		}
	}

	Put(f, "\n");
	// Layout of the eq mask: R, G, B and A at bits 0, 4, 8 and 12, X, Y and Z at 16 to 18, fog at
	// 19, and the texture coordinates from 20 up. RewriteLargeST rebuilds that last group, so the
	// two must agree.
	auto bit = [&](int b) { return (t.eq >> b) & 1; };
	Put(f, label("eq_xyz: ") + fmt::format("X: {}, Y: {}, Z: {}}}\n", bit(16), bit(17), bit(18)));
	if (prim.TME)
	{
		if (prim.FST)
			Put(f, label("eq_uv: ") + fmt::format("U: {}, V: {}}}\n", bit(20), bit(21)));
		else
			Put(f, label("eq_uvq: ") + fmt::format("U: {}, V: {}, Q: {}}}\n", bit(20), bit(21), bit(22)));
	}
	Put(f, label("eq_rgba: ") + fmt::format("R: {}, G: {}, B: {}, A: {}}}\n", bit(0), bit(4), bit(8), bit(12)));
	if (prim.FGE)
		Put(f, label("eq_f: ") + fmt::format("F: {}}}\n", bit(19)));
}

void GSState::DumpTransfers(const std::string& path) const
{
	FilePtr fp;
	bool first = true;
	for (const GSUploadRect& u : transfers)
	{
		// SubmitDraw raises gsDrawNumber before it dumps, so a transfer stamped 41 is listed with
		// draw 42.
		if (u.drawNumber + 1 != gsDrawNumber)
			continue;
		// The file is opened at the first matching transfer, so a draw without transfers leaves no
		// empty file behind.
		if (!fp)
		{
			fp = OpenText(path, "w");
			if (!fp)
				return;
		}
		FILE* f = fp.get();
		if (!first)
			Put(f, "\n");
		first = false;
		const char* type = u.type == 3 ? "clear" : (u.type == 1 || u.type == 2) ? "GS_to_GS" : "EE_to_GS";
		Put(f, fmt::format("- type: {}\n", type));
		std::string b = "  BITBLTBUF: {";
		if (u.type == 1)
			b += fmt::format("SBP: {}, SBW: {}, SPSM: {}, ", Hex(static_cast<u32>(u.blit.SBP)), static_cast<u32>(u.blit.SBW), Hex(static_cast<u32>(u.blit.SPSM)));
		b += fmt::format("DBP: {}, DBW: {}, DPSM: {}}} # ", Hex(static_cast<u32>(u.blit.DBP)), static_cast<u32>(u.blit.DBW), Hex(static_cast<u32>(u.blit.DPSM)));
		if (u.type == 1)
			b += std::string(GSUtil::GetPSMName(u.blit.SPSM)) + " -> ";
		b += GSUtil::GetPSMName(u.blit.DPSM);
		Put(f, b + "\n");
		Put(f, fmt::format("  rect: [{}, {}, {}, {}]\n", u.rect.left, u.rect.top, u.rect.right, u.rect.bottom));
	}
}

// SubmitDraw calls this before Draw, so the pictures show the destination rectangles before the
// draw itself can change them.
void GSState::DumpTransferImages()
{
	int k = 0;
	const long long n = static_cast<long long>(gsDrawNumber);
	for (const GSUploadRect& u : transfers)
	{
		if (u.drawNumber + 1 != gsDrawNumber)
			continue;
		std::string name;
		if (u.type == 1 || u.type == 2)
		{
			name = GetDrawDumpPath("%05lld_transfer%02d_GS_to_GS_%04x_%d_%s_%04x_%d_%s_%d_%d_%d_%d.bmp", n, k,
				static_cast<u32>(u.blit.SBP), static_cast<int>(u.blit.SBW), GSUtil::GetPSMName(u.blit.SPSM),
				static_cast<u32>(u.blit.DBP), static_cast<int>(u.blit.DBW), GSUtil::GetPSMName(u.blit.DPSM),
				u.rect.left, u.rect.top, u.rect.right, u.rect.bottom);
		}
		else
		{
			name = GetDrawDumpPath("%05lld_transfer%02d_%s_%04x_%d_%s_%d_%d_%d_%d.png", n, k, u.type == 3 ? "clear" : "EE_to_GS",
				static_cast<u32>(u.blit.DBP), static_cast<int>(u.blit.DBW), GSUtil::GetPSMName(u.blit.DPSM),
				u.rect.left, u.rect.top, u.rect.right, u.rect.bottom);
		}
		if (!u.noPicture)
			mem.SaveToImage(name, u.blit.DBP, u.blit.DBW, u.blit.DPSM, u.rect.width(), u.rect.height(), u.rect.left, u.rect.top);
		// Counts matching transfers even when no picture was saved, so the number in a file name
		// is the zero-based position of that entry in the DumpTransfers list.
		k++;
	}
}
