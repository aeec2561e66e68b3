// VCALLMS and VCALLMSR: a VU0 micro program runs to completion between two
// guest instructions, through the installed VU backend or the interpreter.
#include "runtime/KW2Runtime.h"

#include <cstring>

// Fills the interpreter's registers from the guest context. It must run after vu.reset(), which
// would clear the D and T enables taken here from fbrst bits 2 and 3.
void copyContextToVu0(const R5900Context& ctx, VuMicroInterpreter& vu)
{
	VuState& s = vu.state;
	std::memset(&s, 0, sizeof(s));
	for (int i = 0; i < 32; i++)
		std::memcpy(s.vf[i], ctx.vf[i].f, 16);
	std::memcpy(s.acc, ctx.vuAcc.f, 16);
	for (int i = 0; i < 16; i++)
		s.vi[i] = static_cast<int16_t>(ctx.vi[i]);
	s.q = ctx.vuQ;
	s.p = ctx.vuP;
	s.i = ctx.vuI;
	// R keeps 23 mantissa bits under a fixed exponent, so it reads as a float in [1, 2); a zero
	// context value gives 0x3f800000.
	s.r = (ctx.vuR.u32[0] & 0x7fffffu) | 0x3f800000u;
	s.pc = ctx.vcallmsrStart;
	s.mac = ctx.vu0Mac;
	s.clip = ctx.vu0Clip;
	s.status = ctx.vu0Status;
	s.itop = ctx.vu0Top;
	vu.dBitEnable = (ctx.fbrst >> 2) & 1;
	vu.tBitEnable = (ctx.fbrst >> 3) & 1;
	s.vf[0][0] = s.vf[0][1] = s.vf[0][2] = 0.0f;
	s.vf[0][3] = 1.0f;
	s.vi[0] = 0;
}

void KW2Runtime::callVu0MicroprogramRegister(KW2Runtime* rt, uint8_t* rdram, R5900Context* ctx)
{
	// cmsar0 counts 8-byte pairs: the largest index, 0x1ff, gives 0xff8, the last pair in 4 KiB.
	const uint32_t start = (ctx->cmsar0 & 0x1ff) * 8;
	ctx->vcallmsrStart = start;
	callVu0Microprogram(rt, rdram, ctx, start);
}

void KW2Runtime::callVu0Microprogram(KW2Runtime* rt, uint8_t*, R5900Context* ctx, uint32_t start)
{
	KW2Memory& mem = rt->memory;
	const uint32_t a = start & ~7u;
	// Without both memories, or with a start such as 0x1000, nothing runs and the context gets
	// fixed flag, R and Q values.
	if (!mem.vu0MicroMemory() || !mem.vu0DataMemory() || static_cast<uint64_t>(a) + 8 > 4096)
	{
		ctx->vu0Clip = ctx->vu0Clip2 = 0;
		ctx->vu0Mac = 0;
		ctx->vu0Status = 0;
		for (float& lane : ctx->vuR.f)
			lane = 1.0f;
		ctx->vpuStat = 0;
		ctx->vu0CallScratch = 0;
		ctx->vuQ = 1.0f;
		return;
	}
	const Vu0ProgramHook hook = vu0ProgramHook();
	// The hook runs only if it was installed for these same two memory blocks; otherwise the
	// interpreter does the work.
	if (hook.run && hook.microMemory == mem.vu0MicroMemory() && hook.dataMemory == mem.vu0DataMemory())
	{
		hook.run(ctx, a, mem.vu0CodeGeneration.load(std::memory_order_relaxed));
		return;
	}
	VuMicroInterpreter& vu = rt->vu0;
	vu.reset();
	copyContextToVu0(*ctx, vu);
	vu.runMicroProgram(mem.vu0MicroMemory(), 4096, mem.vu0DataMemory(), 4096, &rt->gsFrontEnd, &mem, a, 0, ctx->vu0Top, 4096);
	const VuState& s = vu.state;
	for (int i = 0; i < 32; i++)
		std::memcpy(ctx->vf[i].f, s.vf[i], 16);
	std::memcpy(ctx->vuAcc.f, s.acc, 16);
	for (int i = 0; i < 16; i++)
		ctx->vi[i] = static_cast<uint16_t>(s.vi[i]);
	ctx->vuQ = s.q;
	ctx->vuP = s.p;
	ctx->vuI = s.i;
	for (uint32_t& lane : ctx->vuR.u32)
		lane = s.r;
	ctx->vu0Mac = s.mac;
	ctx->vu0Clip = ctx->vu0Clip2 = s.clip;
	ctx->vu0Status = static_cast<uint16_t>(s.status);
	ctx->vu0Top = s.itop;
	ctx->tpc = s.pc;
	ctx->vcallmsrStart = s.pc;
	// The high byte is kept; the low byte is rebuilt, with bit 1 for a D stop and bit 2 for a T
	// stop.
	ctx->vpuStat = (ctx->vpuStat & 0xff00u) | (vu.dBitStop ? 0x2u : 0u) | (vu.tBitStop ? 0x4u : 0u);
	ctx->vu0CallScratch = 0;
	ctx->vf[0] = GuestReg128{};
	ctx->vf[0].f[3] = 1.0f;
	ctx->vi[0] = 0;
}
