/*
 * Turns lists of handler names into function declarations that share one signature, grouped by
 * owning namespace. Each list takes a macro X and applies it to its names, so whoever expands a
 * list decides what a name becomes; at the end of the header that is a prototype. A handler gets
 * guest memory, the register context and the runtime, and returns void, so arguments and results
 * travel through the context. Sources define handlers by qualified name, which compiles only if
 * the name stands in a list of that same namespace. Changing a list therefore affects every place
 * that expands it.
 */
#pragma once
// Every host handler that the handler registry binds, as X-macro lists so
// that declarations, definitions and the binding table come from one place.
// A handler of a library whose emulation is not built yet lives in the
// namespace kw2_pending and reports itself as unimplemented; whoever builds
// it moves its name from KW2_PENDING_HANDLERS to the list of its namespace
// and declares it there.

#include "runtime/RecompiledFunction.h"

#include <cstdint>

// Makes one prototype: X(fopen) becomes void fopen(uint8_t* rdram, R5900Context* ctx, KW2Runtime*
// runtime); with the semicolon included, which is why the lists put no separator between entries.
// The signature has to stay one that RecompiledFunction can hold, since the registry hands
// handlers out as that type. In a list, each line but the last needs its trailing backslash, and a
// line comment inside would swallow the entries after it, because lines are joined before comments
// are removed.
#define KW2_DECLARE_HANDLER(name) void name(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime);

// kw2_stubs handlers built in runtime/sdk.
#define KW2_SDK_HANDLERS(X) \
	X(stubReturnZero) X(stubReturnOne) X(stubNoOp) X(ret0) \
	X(ret1) X(reta0) X(calloc_r) X(free_r) \
	X(realloc_r) X(memalign_r) X(malloc_r) X(mbtowc_r) \
	X(printf_r) X(abs) X(__ieee754_rem_pio2f) X(__kernel_cosf) \
	X(__kernel_sinf) X(atan) X(atan2) X(calloc) \
	X(ceil) X(cos) X(exit) X(exp) \
	X(fabs) X(fclose) X(fflush) X(floor) \
	X(fopen) X(fprintf) X(fread) X(free) \
	X(fseek) X(fstat) X(ftell) X(fwrite) \
	X(log) X(log10) X(malloc) X(memalign) \
	X(memclr) X(memchr) X(memcmp) X(memcpy) \
	X(memmove) X(memset) X(pow) X(printf) \
	X(puts) X(rand) X(realloc) X(sin) \
	X(snprintf) X(sprintf) X(sqrt) X(srand) \
	X(strcasecmp) X(strcat) X(strchr) X(strcmp) \
	X(strcpy) X(strlen) X(strncat) X(strncmp) \
	X(strncpy) X(strrchr) X(strstr) X(tan) \
	X(vfprintf) X(vsprintf) X(__divdi3) X(builtin_set_imask) \
	X(stubReturnTwo) X(hvkCdGetDiskType) X(hvkPadGetModVersion) X(hvkSdRemote) \
	X(hvkSdRemoteInit) X(hvkVu0ecossin) X(hvkVu0AddVector) X(hvkVu0ApplyMatrix) \
	X(hvkVu0CameraMatrix) X(hvkVu0ClampVector) X(hvkVu0ClipAll) X(hvkVu0ClipScreen) \
	X(hvkVu0ClipScreen3) X(hvkVu0CopyMatrix) X(hvkVu0CopyVector) X(hvkVu0CopyVectorXYZ) \
	X(hvkVu0DivVector) X(hvkVu0DivVectorXYZ) X(hvkVu0DropShadowMatrix) X(hvkVu0FTOI0Vector) \
	X(hvkVu0FTOI4Vector) X(hvkVu0ITOF0Vector) X(hvkVu0ITOF12Vector) X(hvkVu0ITOF4Vector) \
	X(hvkVu0InnerProduct) X(hvkVu0InterVector) X(hvkVu0InterVectorXYZ) X(hvkVu0InversMatrix) \
	X(hvkVu0LightColorMatrix) X(hvkVu0MulMatrix) X(hvkVu0MulVector) X(hvkVu0NormalLightMatrix) \
	X(hvkVu0Normalize) X(hvkVu0OuterProduct) X(hvkVu0RotMatrix) X(hvkVu0RotMatrixX) \
	X(hvkVu0RotMatrixY) X(hvkVu0RotMatrixZ) X(hvkVu0RotTransPers) X(hvkVu0RotTransPersN) \
	X(hvkVu0ScaleVector) X(hvkVu0ScaleVectorXYZ) X(hvkVu0SubVector) X(hvkVu0TransMatrix) \
	X(hvkVu0TransposeMatrix) X(hvkVu0UnitMatrix) X(hvkVu0ViewScreenMatrix) X(hvkeFontInit) \
	X(hvkeFontLoadFont) X(hvkeFontPrintfAt) X(hvkeFontPrintfAt2) X(hvkeFontGenerateString) \
	X(hvkeFontClose) X(hvkeFontSetColour) X(hvkeFontSetMode) X(hvkeFontSetFont) \
	X(hvkeFontSetScale) X(hvkIoctl) X(hvkPrintf)

// kw2_stubs handlers whose whole work is to report their own name.
#define KW2_REPORT_ONLY_HANDLERS(X) \
	X(hvkCdRI) X(hvkCdRM) X(hvkFsDbChk) X(hvkFsIntrSigSema) \
	X(hvkFsSemExit) X(hvkFsSemInit) X(hvkFsSigSema) X(hvkRpcFreePacket) \
	X(hvkRpcGetFPacket) X(hvkRpcGetFPacket2) X(hvkSifCmdIntrHdlr) X(hvkDmaCallback) \
	X(hvkDmaDebug) X(hvkDmaLastSyncTime) X(hvkDmaPause) X(hvkDmaRecv) \
	X(hvkDmaRecvI) X(hvkDmaRecvN) X(hvkDmaRestart) X(hvkDmaWatch) \
	X(hvkMpegGetPictureRAW8) X(hvkMpegGetPictureRAW8xy) X(hvkResetttyinit) X(hvkSdCallBack) \
	X(hvkSdTransToIOP) X(hvkSetBrokenLink) X(hvkSetPtm) X(hvkDeci2Close) \
	X(hvkDeci2ExLock) X(hvkDeci2ExRecv) X(hvkDeci2ExReqSend) X(hvkDeci2ExSend) \
	X(hvkDeci2ExUnLock) X(hvkDeci2Open) X(hvkDeci2Poll) X(hvkDeci2ReqSend) \
	X(hvkSSyn_BreakAtick) X(hvkSSyn_ClearBreakAtick) X(hvkSSyn_SendExcMsg) X(hvkSSyn_SendNrpnMsg) \
	X(hvkSSyn_SendRpnMsg) X(hvkSSyn_SendShortMsg) X(hvkSSyn_SetChPriority) X(hvkSSyn_SetMasterVolume) \
	X(hvkSSyn_SetOutPortVolume) X(hvkSSyn_SetOutputAssign) X(hvkSSyn_SetPortMaxPoly) X(hvkSSyn_SetPortVolume) \
	X(hvkSSyn_SetTvaEnvMode) X(hvkSynthSizerLfoTriangle) X(hvkSynthesizerAmpProcI) X(hvkSynthesizerAmpProcNI) \
	X(hvkSynthesizerAssignAllNoteOff) X(hvkSynthesizerAssignAllSoundOff) X(hvkSynthesizerAssignHoldChange) X(hvkSynthesizerAssignNoteOff) \
	X(hvkSynthesizerAssignNoteOn) X(hvkSynthesizerCalcEnv) X(hvkSynthesizerCalcPortamentPitch) X(hvkSynthesizerCalcTvfCoefAll) \
	X(hvkSynthesizerCalcTvfCoefF0) X(hvkSynthesizerCent2PhaseInc) X(hvkSynthesizerChangeEffectSend) X(hvkSynthesizerChangeHsPanpot) \
	X(hvkSynthesizerChangeNrpnCutOff) X(hvkSynthesizerChangeNrpnLfoDepth) X(hvkSynthesizerChangeNrpnLfoRate) X(hvkSynthesizerChangeOutAttrib) \
	X(hvkSynthesizerChangeOutVol) X(hvkSynthesizerChangePanpot) X(hvkSynthesizerChangePartBendSens) X(hvkSynthesizerChangePartExpression) \
	X(hvkSynthesizerChangePartHsExpression) X(hvkSynthesizerChangePartHsPitchBend) X(hvkSynthesizerChangePartModuration) X(hvkSynthesizerChangePartPitchBend) \
	X(hvkSynthesizerChangePartVolume) X(hvkSynthesizerChangePortamento) X(hvkSynthesizerChangePortamentoTime) X(hvkSynthesizerClearKeyMap) \
	X(hvkSynthesizerClearSpr) X(hvkSynthesizerCopyOutput) X(hvkSynthesizerDmaFromSPR) X(hvkSynthesizerDmaSpr) \
	X(hvkSynthesizerDmaToSPR) X(hvkSynthesizerGetPartOutLevel) X(hvkSynthesizerGetPartial) X(hvkSynthesizerGetSampleParam) \
	X(hvkSynthesizerHsMessage) X(hvkSynthesizerLfoNone) X(hvkSynthesizerLfoProc) X(hvkSynthesizerLfoSawDown) \
	X(hvkSynthesizerLfoSawUp) X(hvkSynthesizerLfoSquare) X(hvkSynthesizerReadNoise) X(hvkSynthesizerReadNoiseAdd) \
	X(hvkSynthesizerReadSample16) X(hvkSynthesizerReadSample16Add) X(hvkSynthesizerReadSample8) X(hvkSynthesizerReadSample8Add) \
	X(hvkSynthesizerResetPart) X(hvkSynthesizerRestorDma) X(hvkSynthesizerSelectPatch) X(hvkSynthesizerSendShortMessage) \
	X(hvkSynthesizerSetMasterVolume) X(hvkSynthesizerSetRVoice) X(hvkSynthesizerSetupDma) X(hvkSynthesizerSetupLfo) \
	X(hvkSynthesizerSetupMidiModuration) X(hvkSynthesizerSetupMidiPanpot) X(hvkSynthesizerSetupNewNoise) X(hvkSynthesizerSetupReleaseEnv) \
	X(hvkSynthesizerSetupTruncateTvaEnv) X(hvkSynthesizerSetupTruncateTvfPitchEnv) X(hvkSynthesizerSetuptEnv) X(hvkSynthesizerTonegenerator) \
	X(hvkSynthesizerTransposeMatrix) X(hvkSynthesizerTvfProcI) X(hvkSynthesizerTvfProcNI) X(hvkSynthesizerWaitDmaFromSPR) \
	X(hvkSynthesizerWaitDmaToSPR) X(hvkSynthsizerGetDrumPatch) X(hvkSynthsizerGetMeloPatch) X(hvkSynthsizerLfoNoise) \
	X(hvkTtyHandler) X(hvkTtyInit) X(hvkTtyRead) X(hvkTtyWrite)

// kw2_stubs handlers of the CD/DVD library, built in runtime/devices.
#define KW2_CD_HANDLERS(X) \
	X(hvkCdGetError) X(hvkCdGetReadPos) X(hvkCdGetToc) X(hvkCdInit) \
	X(hvkCdIntToPos) X(hvkCdMmode) X(hvkCdPosToInt) X(hvkCdRead) \
	X(hvkCdReadChain) X(hvkCdReadClock) X(hvkCdSearchFile) X(hvkCdSeek) \
	X(hvkCdStInit) X(hvkCdStPause) X(hvkCdStRead) X(hvkCdStResume) \
	X(hvkCdStStart) X(hvkCdStStat) X(hvkCdStStop) X(hvkCdStatus) \
	X(hvkCdTrayReq)

// kw2_stubs handlers of the memory-card library and the save screen, built in runtime/devices.
#define KW2_MC_HANDLERS(X) \
	X(hvkMcChdir) X(hvkMcClose) X(hvkMcDelete) X(hvkMcEnd) \
	X(hvkMcFlush) X(hvkMcFormat) X(hvkMcGetDir) X(hvkMcGetEntSpace) \
	X(hvkMcGetInfo) X(hvkMcInit) X(hvkMcMkdir) X(hvkMcOpen) \
	X(hvkMcRead) X(hvkMcRename) X(hvkMcSeek) X(hvkMcSetFileInfo) \
	X(hvkMcSync) X(hvkMcUnformat) X(hvkMcWrite) X(mcGetConfigCapacitySize) \
	X(mcGetFileSelectWindowCursol) X(mcGetFreeCapacitySize) X(mcGetIconCapacitySize) X(mcGetIconFileCapacitySize) \
	X(mcGetSaveFileCapacitySize) X(mcGetStringEnd) X(mcMoveFileSelectWindowCursor) X(mcSelectFileInfoInit) \
	X(mcSetFileSelectWindowCursol) X(mcSetFileSelectWindowCursolInit)

// kw2_stubs handlers of the pad library, built in runtime/devices.
#define KW2_PAD_HANDLERS(X) \
	X(hvkPadEnterPressMode) X(hvkPadExitPressMode) X(hvkPadGetButtonMask) X(hvkPadGetDmaStr) \
	X(hvkPadGetFrameCount) X(hvkPadGetReqState) X(hvkPadGetState) X(hvkPadInfoAct) \
	X(hvkPadInfoMode) X(hvkPadInfoPressMode) X(hvkPadInit) X(hvkPadPortClose) \
	X(hvkPadPortOpen) X(hvkPadRead) X(hvkPadReqIntToStr) X(hvkPadSetButtonInfo) \
	X(hvkPadSetMainMode) X(hvkPadSetReqState) X(hvkPadStateIntToStr)

// kw2_stubs handlers of the DMA, GS, GIF packet and VIF1 packet libraries, built in runtime/sdkgraphics.
#define KW2_GRAPHICS_HANDLERS(X) \
	X(hvkDmaGetChan) X(hvkDmaGetEnv) X(hvkDmaPutEnv) X(hvkDmaPutStallAddr) \
	X(hvkDmaReset) X(hvkDmaSend) X(hvkDmaSendN) X(hvkDmaSync) \
	X(hvkGifPkAddGsAD) X(hvkGifPkAddGsData) X(hvkGifPkCloseGifTag) X(hvkGifPkCnt) \
	X(hvkGifPkEnd) X(hvkGifPkInit) X(hvkGifPkOpenGifTag) X(hvkGifPkRef) \
	X(hvkGifPkRefLoadImage) X(hvkGifPkReserve) X(hvkGifPkReset) X(hvkGifPkTerminate) \
	X(hvkGsExecLoadImage) X(hvkGsExecStoreImage) X(hvkGsGetGParam) X(hvkGsPutDispEnv) \
	X(hvkGsPutDrawEnv) X(hvkGsResetGraph) X(hvkGsSetDefDBuff) X(hvkGsSetDefDBuffDc) \
	X(hvkGsSetDefDispEnv) X(hvkGsSetDefDrawEnv) X(hvkGsSetDefDrawEnv2) X(hvkGsSetDefLoadImage) \
	X(hvkGsSwapDBuff) X(hvkGsSwapDBuffDc) X(hvkGsSyncPath) X(hvkGsSyncV) \
	X(hvkGsSyncVCallback) X(hvkGszbufaddr) X(hvkVif1PkAddGsAD) X(hvkVif1PkAlign) \
	X(hvkVif1PkCall) X(hvkVif1PkCloseDirectCode) X(hvkVif1PkCloseGifTag) X(hvkVif1PkCnt) \
	X(hvkVif1PkEnd) X(hvkVif1PkInit) X(hvkVif1PkOpenDirectCode) X(hvkVif1PkOpenGifTag) \
	X(hvkVif1PkReserve) X(hvkVif1PkReset)

// kw2_stubs handlers of the MPEG library, built in runtime/mpeg.
#define KW2_MPEG_HANDLERS(X) \
	X(hvkMpegAddBs) X(hvkMpegAddCallback) X(hvkMpegAddStrCallback) X(hvkMpegClearRefBuff) \
	X(hvkMpegCreate) X(hvkMpegDelete) X(hvkMpegDemuxNvs) X(hvkMpegDemuxNvsRing) \
	X(hvkMpegDispHeight) X(hvkMpegDispWidth) X(hvkMpegFlush) X(hvkMpegGetDecodeMode) \
	X(hvkMpegGetPicture) X(hvkMpegInit) X(hvkMpegIsEnd) X(hvkMpegIsRefBuffEmpty) \
	X(hvkMpegReset) X(hvkMpegSetDecodeMode) X(hvkMpegSetImageBuff) X(hvkIpuInit)

// kw2_syscalls handlers the registry binds.
#define KW2_SYSCALL_HANDLERS(X) \
	X(fioWrite) X(AddDmacHandler) X(AddIntcHandler) X(CancelAlarm) \
	X(CancelWakeupThread) X(ChangeThreadPriority) X(ClearEventFlag) X(Copy) \
	X(CreateEventFlag) X(CreateSema) X(CreateThread) X(DeleteEventFlag) \
	X(DeleteSema) X(DeleteThread) X(DisableDmac) X(DisableIntc) \
	X(EnableDmac) X(EnableIntc) X(EndOfHeap) X(ExitDeleteThread) \
	X(ExitThread) X(GetEntryAddress) X(GetMemorySize) X(GetOsdConfigParam) \
	X(GetOsdConfigParam2) X(GetThreadId) X(GetThreadTLS) X(GsGetIMR) \
	X(GsPutIMR) X(GsSetCrt) X(GsSetVideoMode) X(InitTLB) \
	X(PollEventFlag) X(PollSema) X(QueryBootMode) X(ReferEventFlagStatus) \
	X(ReferSemaStatus) X(ReferThreadStatus) X(RegisterExitHandler) X(ReleaseWaitThread) \
	X(RemoveDmacHandler) X(RemoveIntcHandler) X(ResumeThread) X(RotateThreadReadyQueue) \
	X(SetAlarm) X(SetEventFlag) X(SetOsdConfigParam) X(SetOsdConfigParam2) \
	X(SetSyscall) X(SetVSyncFlag) X(SetupThread) X(SignalSema) \
	X(SleepThread) X(StartThread) X(SuspendThread) X(TerminateThread) \
	X(WaitEventFlag) X(WaitSema) X(WakeupThread) X(iCancelWakeupThread) \
	X(iChangeThreadPriority) X(iReleaseWaitThread) X(iRotateThreadReadyQueue) X(iSetEventFlag) \
	X(iSignalSema) X(iWakeupThread)

// Handlers of libraries not built yet.
#define KW2_PENDING_HANDLERS(X)

// kw2_syscalls handlers of the SIF and the file calls, built in runtime/sif
// and runtime/FileSystemCalls.cpp.
#define KW2_SIF_SYSCALL_HANDLERS(X) \
	X(SifBindRpc) X(SifCallRpc) X(SifCheckStatRpc) X(SifInitRpc) \
	X(SifLoadElfPart) X(SifLoadModule) X(SifRegisterRpc) X(SifRemoveRpc) \
	X(SifRemoveRpcQueue) X(SifSetRpcQueue) X(SifStopModule) X(fioChdir) \
	X(fioClose) X(fioGetstat) X(fioLseek) X(fioMkdir) \
	X(fioOpen) X(fioRead) X(fioRemove) X(fioRmdir) \
	X(hvkSifSendCmd)

// kw2_stubs handlers of the SIF, built in runtime/sif.
#define KW2_SIF_SDK_HANDLERS(X) \
	X(hvkRpcGetPacket) X(hvkSifAddCmdHandler) X(hvkSifAllocIopHeap) X(hvkSifAllocSysMemory) \
	X(hvkSifDmaStat) X(hvkSifExitCmd) X(hvkSifFreeIopHeap) X(hvkSifGetDataTable) \
	X(hvkSifGetOtherData) X(hvkSifGetReg) X(hvkSifGetSreg) X(hvkSifInitCmd) \
	X(hvkSifLoadElf) X(hvkSifLoadModuleBuffer) X(hvkSifRemoveCmdHandler) X(hvkSifResetIop) \
	X(hvkSifSetCmdBuffer) X(hvkSifSetDma) X(hvkSifSetIopAddr) X(hvkSifSetReg) \
	X(hvkSifSetSreg) X(hvkSifSetSysCmdBuffer)

namespace kw2_stubs
{
	// Many of these names are also C library functions, such as memcpy, strlen, exit and printf;
	// the namespace and the different parameters keep them apart. Inside a kw2_stubs function the
	// plain name finds the handler first, so code there must write std::memcpy to reach the host's
	// function. A name listed twice is a legal repeated declaration and raises no error here, but
	// any other expansion of the lists would see it twice. A listed name without a definition
	// shows up only at link time, once something refers to it.
	KW2_SDK_HANDLERS(KW2_DECLARE_HANDLER)
	KW2_REPORT_ONLY_HANDLERS(KW2_DECLARE_HANDLER)
	KW2_CD_HANDLERS(KW2_DECLARE_HANDLER)
	KW2_MC_HANDLERS(KW2_DECLARE_HANDLER)
	KW2_PAD_HANDLERS(KW2_DECLARE_HANDLER)
	KW2_SIF_SDK_HANDLERS(KW2_DECLARE_HANDLER)
	KW2_GRAPHICS_HANDLERS(KW2_DECLARE_HANDLER)
	KW2_MPEG_HANDLERS(KW2_DECLARE_HANDLER)
} // namespace kw2_stubs

namespace kw2_syscalls
{
	// The prefix of a name does not tell its namespace. hvkSifSendCmd is declared here, while
	// hvkSifInitCmd and hvkSifSetDma belong to kw2_stubs; fioWrite comes from the first list and
	// the other fio calls from the second. Defining one of them under the wrong namespace does not
	// compile. Both lists expand into the same namespace, so moving a name between them leaves its
	// declaration unchanged, while moving it to a kw2_stubs list changes its qualified name and
	// its definition must follow.
	KW2_SYSCALL_HANDLERS(KW2_DECLARE_HANDLER)
	KW2_SIF_SYSCALL_HANDLERS(KW2_DECLARE_HANDLER)
} // namespace kw2_syscalls

namespace kw2_pending
{
	// The list is empty at present, so this expands to nothing and the namespace has no members.
	// Keeping the expansion means that a name added to the list is declared at once, with the same
	// signature as the rest. Once such a name moves to another list, its kw2_pending declaration
	// disappears, so a definition or use still qualified with kw2_pending stops compiling and has
	// to move with it.
	KW2_PENDING_HANDLERS(KW2_DECLARE_HANDLER)
} // namespace kw2_pending
