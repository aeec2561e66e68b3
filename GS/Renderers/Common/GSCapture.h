#pragma once
// Video and audio capture of presented frames through FFmpeg loaded at run
// time, encoded on a thread of its own.

#include "GS/Renderers/Common/GSTexture.h"

#include <string>

namespace GSCapture
{
	bool BeginCapture(float fps, GSTexture::Size recommendedResolution, float aspect, std::string filename);
	bool DeliverVideoFrame(GSTexture* stex);
	void DeliverAudioPacket(const s16* frames);
	void EndCapture();

	bool IsCapturing();
	bool IsCapturingVideo();
	bool IsCapturingAudio();
	GSTexture::Size GetSize();
	std::string GetNextCaptureFileName();
	const std::string& GetLastFileName();
} // namespace GSCapture
