#pragma once
// The GS thread: it owns the renderer and the device, and every other thread
// reaches them only through the command ring.

#include "src/gs/QvgsConfig.h"
#include "src/gs/QvgsRing.h"

#include "GS/State/GSRegisterImages.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using QvgsLogCallback = void (*)(int32_t severity, const char* text);
struct GSTransferSetup;

bool qvgsOpen(void* window, const QvgsConfig& config, GSPrivRegSet* privRegs, std::string* error);
bool qvgsClose();
bool qvgsIsOpen();
// True on the GS thread itself.
bool qvgsOnGsThread();

bool qvgsPushPacket(uint32_t kind, uint32_t argA, uint32_t argB, const void* payload, uint32_t length);
void qvgsSubmitGif(int32_t path, const void* qwords, int32_t qwordCount);
void qvgsVsync(uint32_t field, bool displayChanged, bool wideFrame);
bool qvgsVsyncNonBlocking(uint32_t field, bool displayChanged, bool wideFrame);
void qvgsResize(int32_t width, int32_t height);
void qvgsUpdateConfig(const QvgsConfig& config);
void qvgsRunOnGsThread(std::function<void()> function);

void qvgsSetLogCallback(QvgsLogCallback callback);
void qvgsSetEventCallback(QvgsEventCallback callback);
void qvgsSetFpsOverlay(bool on);
void qvgsSetAspectRatio(float aspect);
float qvgsAspectRatio();

// The back-pressure limit the GS thread runs with, and the vsync packets
// queued and not yet finished.
int32_t qvgsVsyncQueueDepth();
int32_t qvgsQueuedVsyncs();
// Vsync packets the GS thread has finished, over every open.
uint64_t qvgsDoneVsyncs();
uint32_t qvgsLastField();
// The present log (QVGS_PRESENT_LOG): a line for each frame drawn, the GS
// thread's and those of a window that shows frames without it, saying
// whether the frame reached a screen and how far the GS thread has read the
// command ring. Written as it goes, so that a long run
// holds no more of it than a buffer, and flushed when the GS thread closes
// and by whoever else presents.
void qvgsLogPresent(int64_t field, int64_t startNs, bool presented = true);
void qvgsWritePresentLog();
// Where the producers have got to in the ring (diagnostics).
uint64_t qvgsPublishedPosition();

// Burst capture and readback.
struct QvgsBurstFrame
{
	std::vector<uint8_t> pixels;
	uint32_t width = 0;
	uint32_t height = 0;
	int32_t field = 0;
	std::string targets;
	int32_t scanMaskCountdown = -1;
	int32_t fbTop1 = 0, fbBottom1 = 0, fbTop2 = 0, fbBottom2 = 0;
	int32_t displayTop1 = 0, displayBottom1 = 0, displayTop2 = 0, displayBottom2 = 0;
	bool fieldOffsetFlip = false;
	uint64_t frame = 0;
};

// A local-to-host transfer open on the GS thread: the renderer writes what it
// drew in the rectangle back to local memory, which is copied out with the
// transfer's registers; the transfer is then over there. False with none open.
bool qvgsLocalToHost(std::vector<uint8_t>& memory, GSTransferSetup& setup);
bool qvgsReadback(std::vector<uint8_t>* pixels, uint32_t* width, uint32_t* height, int32_t requestWidth, int32_t requestHeight);
void qvgsBurstArm(int32_t count, int32_t width, int32_t height);
bool qvgsBurstTake(std::vector<QvgsBurstFrame>& frames);
// Moves out the frames collected so far, even while the burst runs, and
// answers whether it is complete (then as qvgsBurstTake).
bool qvgsBurstTakeReady(std::vector<QvgsBurstFrame>& frames);
// Frames collected and not taken yet.
size_t qvgsBurstHeldFrames();
int32_t qvgsBurstPending();
// GS-thread side of the two capture modes.
void qvgsBurstCaptureFrame(int32_t field);
void qvgsBurstPresentFrame(const uint8_t* pixels, int32_t width, int32_t height);
bool qvgsReadCurrentOutput(std::vector<uint32_t>& pixels, uint32_t& width, uint32_t& height);

// The back-buffer capture of presented frames; false where the device has no
// hook for it.
using QvPresentCapture = void (*)(const uint8_t* pixels, int32_t width, int32_t height);
bool qvSetPresentCapture(QvPresentCapture callback);
// Hands over a capture the Vulkan swap chain recorded, once its present has
// been submitted; the GS thread calls it after each vsync's present.
void qvDeliverPresentCapture();
