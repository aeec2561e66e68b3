// Capture is not available in this build: nothing ever captures.

#include "GS/Renderers/Common/GSCapture.h"

// Refuses to start a capture, discards offered frames without reading them, and answers queries
// with false or an empty value. No capture state is kept between calls, so their order does not
// matter and a refused BeginCapture leaves nothing to end.
bool GSCapture::BeginCapture(float fps, GSTexture::Size recommendedResolution, float aspect, std::string filename)
{
	(void)fps, (void)recommendedResolution, (void)aspect, (void)filename;
	return false;
}

bool GSCapture::DeliverVideoFrame(GSTexture* stex)
{
	(void)stex;
	return false;
}

void GSCapture::DeliverAudioPacket(const s16* frames)
{
	(void)frames;
}

void GSCapture::EndCapture()
{
}

bool GSCapture::IsCapturing()
{
	return false;
}

bool GSCapture::IsCapturingVideo()
{
	return false;
}

bool GSCapture::IsCapturingAudio()
{
	return false;
}

GSTexture::Size GSCapture::GetSize()
{
	return {};
}

std::string GSCapture::GetNextCaptureFileName()
{
	return {};
}

const std::string& GSCapture::GetLastFileName()
{
	static const std::string empty;
	return empty;
}
