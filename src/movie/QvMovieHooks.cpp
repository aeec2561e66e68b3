// The movie player's hooks: the picture step asks the movie clock whether a
// picture is due; the first empty read of a stream is forgiven, the second in
// a row ends the movie's input.

#include "src/movie/QvMovieHooks.h"

#include "common/Log.h"

#include "common/EnvironmentSwitches.h"
#include "runtime/FunctionTable.h"
#include "runtime/KW2Runtime.h"
#include "runtime/kernel/EeScheduler.h"
#include "runtime/mpeg/MpegService.h"
#include "src/QvGameIdentity.h"
#include "src/QvRuntimeLink.h"
#include "src/patches/QvPatchHooks.h"

#include <cstdio>

namespace
{
	constexpr int kWordCurrentStream = 8;
	constexpr int kWordReaderTag = 18;
	constexpr int kWordStreamRead = 37;
	constexpr int kWordInputEnd = 38;
	// The picture step lies this far before the input-end function in both releases.
	constexpr uint32_t kPictureStepBefore = 0x780;
	constexpr uint32_t kInputEndedFlag = 352;

	RecompiledFunction g_pictureStep = nullptr;
	RecompiledFunction g_streamRead = nullptr;
	RecompiledFunction g_inputEnd = nullptr;
	uint32_t g_lastStalledStream = 0;
	int32_t g_stallCount = 0;
	bool g_enabledForTesting = false;

	// Sets a full 128-bit guest register: the value goes in the low half and the high half is
	// cleared, so no stale bits remain above it.
	void setWhole(R5900Context* ctx, int reg, uint64_t low)
	{
		ctx->r[reg].u64[0] = low;
		ctx->r[reg].u64[1] = 0;
	}
} // namespace

void qvMoviePaceHook(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	EeScheduler* s = runtime ? runtime->scheduler() : nullptr;
	// Without a scheduler the clock is asked with a vblank count of 0.
	const bool due = mpegPictureDue(qvLow(ctx, GPR_A0) + 40, s ? s->vblankCount() : 0);
	// The picture step receives its answer in A2: 0 when a picture is due, 1 when it is not. The
	// step itself is called either way.
	setWhole(ctx, GPR_A2, due ? 0 : 1);
	g_pictureStep(rdram, ctx, runtime);
}

void qvMovieStreamStallHook(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	// Reader and return address are taken before the call, which may overwrite both registers.
	const uint32_t reader = qvLow(ctx, GPR_A2);
	const uint32_t ra = qvLow(ctx, GPR_RA);
	g_streamRead(rdram, ctx, runtime);
	// A pc other than the return address means the function has not returned yet, so V0 is no
	// result and must not be counted.
	if (ctx->pc != ra)
		return;
	const uint32_t cur = qvGuestRead32(rdram, qvWord(kWordCurrentStream));
	// A read with a nonzero result breaks the row, but only for the stream that had stalled;
	// another stream's data leaves the count alone.
	if (qvLow(ctx, GPR_V0) != 0)
	{
		if (cur == g_lastStalledStream)
			g_stallCount = 0;
		return;
	}
	if (qvGuestRead32(rdram, reader + 4) != qvWord(kWordReaderTag) || qvGuestRead32(rdram, reader + 32) != 0)
		return;
	// Counts empty reads in a row. For one stream the first sets the count to 1 and the second
	// makes it 2; a different stream starts again at 1.
	if (cur != g_lastStalledStream)
	{
		g_lastStalledStream = cur;
		g_stallCount = 1;
	}
	else
		++g_stallCount;
	// The caller gets -1 in place of 0 for the empty read.
	setWhole(ctx, GPR_V0, ~0ull);
}

void qvMovieInputEndHook(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	const uint32_t cur = qvGuestRead32(rdram, qvWord(kWordCurrentStream));
	// At a count of 1 the ended flag is cleared before the game's function looks at it; at 2 the
	// flag stands and the input ends. Stream 0 is excluded because 0 is also the initial value of
	// g_lastStalledStream.
	if (cur != 0 && cur == g_lastStalledStream && g_stallCount == 1)
		qvGuestWrite32(rdram, cur + kInputEndedFlag, 0);
	g_inputEnd(rdram, ctx, runtime);
}

void qvMovieHooksInstallFor(KW2Runtime* rt)
{
	qvIpuSetRuntime(rt);
	// The MPEG handlers write the release's fixed library words.
	const QvMpegLibraryWords& release = qvMpegLibraryWords();
	// These words are copied even when the IPU is disabled.
	MpegLibraryWords& words = mpegLibraryWords();
	words.currentHandle = release.currentHandle;
	words.recordTable = release.recordTable;
	for (size_t i = 0; i < release.records.size(); ++i)
		words.records[i] = release.records[i];
	words.resetWord = release.resetWord;
	words.ipuTables = release.ipuTables;
	if (qvIpuEnabled() || g_enabledForTesting)
	{
		if (envsw::firstCharIs("QV_MOVIE_PACE", '0'))
			Log::InfoPrintf("[qv] movie pacing: the game's own (QV_MOVIE_PACE=0)\n");
		else if (!qvInstallHook(rt, qvWord(kWordInputEnd) - kPictureStepBefore, &qvMoviePaceHook, g_pictureStep))
			Log::ErrorPrintf("[qv] movie pacing hook FAILED\n");
		// Both or neither: the stall hook does the counting and the input-end hook acts on the
		// count, so one alone would change the game's behaviour halfway.
		if (hasRecompiledFunction(rt, qvWord(kWordStreamRead)) && hasRecompiledFunction(rt, qvWord(kWordInputEnd)))
		{
			qvInstallHook(rt, qvWord(kWordStreamRead), &qvMovieStreamStallHook, g_streamRead);
			qvInstallHook(rt, qvWord(kWordInputEnd), &qvMovieInputEndHook, g_inputEnd);
		}
	}
	// Runs last, so that the tracer looks up its functions after the hooks are in place; the
	// input-end function, word 38, is on both lists.
	qvIpuTraceInstall(rt);
}

void qvMovieHooksInstall(QvRuntimeLink* runtime) { qvMovieHooksInstallFor(runtime ? runtime->kw2Runtime() : nullptr); }

uint32_t qvMovieLastStalledStream() { return g_lastStalledStream; }
int32_t qvMovieStallCount() { return g_stallCount; }
void qvMovieResetForTesting()
{
	g_pictureStep = g_streamRead = g_inputEnd = nullptr;
	g_lastStalledStream = 0;
	g_stallCount = 0;
}
void qvIpuSetEnabledForTesting(bool enabled) { g_enabledForTesting = enabled; }
