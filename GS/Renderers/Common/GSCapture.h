#pragma once
// Video and audio capture of presented frames through FFmpeg loaded at run
// time, encoded on a thread of its own.

#include "GS/Renderers/Common/GSTexture.h"

#include <string>

namespace GSCapture
{
	bool BeginCapture(float fps, GSTexture::Size recommendedResolution, float aspect, std::string filename);
	bool DeliverVideoFrame(GSTexture* stex);
	// Appends interleaved stereo float frames to the audio ring; frames that
	// do not fit are dropped and counted.
	void DeliverAudioFrames(const float* frames, u32 count);
	u64 GetDroppedAudioFrames();
	void EndCapture();

	bool IsCapturing();
	bool IsCapturingVideo();
	bool IsCapturingAudio();
	GSTexture::Size GetSize();
	std::string GetNextCaptureFileName();
	// Where the FFmpeg libraries are looked for; empty uses the system's search path.
	void SetLibraryDirectory(std::string dir);
} // namespace GSCapture
