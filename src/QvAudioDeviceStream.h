#pragma once
// An audio stream bound to the default playback device, over SDL2's callback
// device: 48 kHz signed 16-bit little-endian stereo. Each device callback
// hands the stream callback a sink over SDL's buffer; what the callback puts
// is scaled by the stream's gain, and whatever it leaves unfilled (an odd
// tail) is silence, because SDL2 does not clear the buffer.

#include <cstdint>
#include <string>

// Frames the device asks for at a time.
constexpr int32_t kQvAudioDeviceFrames = 960;

struct QvAudioStreamSink
{
	uint8_t* data;
	int32_t size;
	int32_t written;
	// Gain as a percentage: 100 passes the bytes unchanged.
	int32_t volume;
};

// Appends bytes (whole frames) to the sink, scaled by its gain; what does not
// fit is dropped.
void qvAudioPutStreamData(QvAudioStreamSink* sink, const void* data, int32_t bytes);

using QvAudioStreamCallbackFunction = void (*)(void* userdata, QvAudioStreamSink* stream, int32_t additionalBytes,
	int32_t totalBytes);

struct QvAudioDeviceInfo
{
	std::string driver;
	std::string name; // empty when the device has none
	int32_t sampleRate = 0;
	int32_t channels = 0;
	int32_t bufferFrames = 0;
};

// Opens and starts the device; false with SDL's text in error. The device
// calls callback on SDL's audio thread.
bool qvAudioDeviceStreamOpen(QvAudioStreamCallbackFunction callback, int32_t volume, QvAudioDeviceInfo* info,
	std::string* error);
// Locks out the callback while the caller changes what it reads.
void qvAudioDeviceStreamLock();
void qvAudioDeviceStreamUnlock();
// Closes the device; SDL waits for a callback under way. Idempotent.
void qvAudioDeviceStreamClose();
bool qvAudioDeviceStreamIsOpen();
