#include "src/QvAudioDeviceStream.h"

#include "common/Threading.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace
{
	struct DeviceStream
	{
		std::atomic<SDL_AudioDeviceID> device{0};
		QvAudioStreamCallbackFunction callback = nullptr;
		std::atomic<int32_t> volume{100};
	};
	DeviceStream g_stream;

	void SDLCALL deviceCallback(void*, Uint8* buffer, int len)
	{
		// SDL's own thread: it gets what the program's threads get on its first call.
		static thread_local const bool s_started = (Threading::RunThreadStartHook(), true);
		(void)s_started;
		QvAudioStreamSink sink{buffer, std::max(len, 0), 0, g_stream.volume.load(std::memory_order_relaxed)};
		if (g_stream.callback)
			g_stream.callback(nullptr, &sink, len, len);
		if (sink.written < sink.size)
			std::memset(buffer + sink.written, 0, static_cast<size_t>(sink.size - sink.written));
	}
} // namespace

void qvAudioPutStreamData(QvAudioStreamSink* sink, const void* data, int32_t bytes)
{
	const int32_t n = std::min(std::max(bytes, 0), sink->size - sink->written) & ~1;
	uint8_t* out = sink->data + sink->written;
	if (sink->volume == 100)
		std::memcpy(out, data, static_cast<size_t>(n));
	else
	{
		const auto* in = static_cast<const uint8_t*>(data);
		for (int32_t i = 0; i < n; i += 2)
		{
			int16_t s;
			std::memcpy(&s, in + i, 2);
			const int16_t scaled = static_cast<int16_t>(s * sink->volume / 100);
			std::memcpy(out + i, &scaled, 2);
		}
	}
	sink->written += n;
}

bool qvAudioDeviceStreamOpen(QvAudioStreamCallbackFunction callback, int32_t volume, QvAudioDeviceInfo* info,
	std::string* error)
{
	g_stream.callback = callback;
	g_stream.volume.store(volume, std::memory_order_relaxed);
	SDL_AudioSpec want{};
	want.freq = 48000;
	want.format = AUDIO_S16LSB;
	want.channels = 2;
	// SDL2 would pick 4096 frames (85 ms) at this rate, more than the ring
	// keeps ahead of the device; 20 ms is near what an SDL3 stream asks for,
	// and a whole number of milliseconds keeps drivers that sleep by the
	// millisecond (the disk writer) at the stream's rate.
	want.samples = kQvAudioDeviceFrames;
	want.callback = &deviceCallback;
	SDL_AudioSpec have{};
	const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
	if (device == 0)
	{
		*error = SDL_GetError();
		return false;
	}
	g_stream.device.store(device);
	SDL_PauseAudioDevice(device, 0);

	info->driver = SDL_GetCurrentAudioDriver() ? SDL_GetCurrentAudioDriver() : "";
	char* name = nullptr;
	SDL_AudioSpec defaultSpec{};
	if (SDL_GetDefaultAudioInfo(&name, &defaultSpec, 0) == 0 && name)
	{
		info->name = name;
		SDL_free(name);
	}
	info->sampleRate = have.freq;
	info->channels = have.channels;
	info->bufferFrames = have.samples;
	return true;
}

void qvAudioDeviceStreamLock()
{
	if (const SDL_AudioDeviceID d = g_stream.device.load())
		SDL_LockAudioDevice(d);
}

void qvAudioDeviceStreamUnlock()
{
	if (const SDL_AudioDeviceID d = g_stream.device.load())
		SDL_UnlockAudioDevice(d);
}

void qvAudioDeviceStreamClose()
{
	if (const SDL_AudioDeviceID d = g_stream.device.exchange(0))
		SDL_CloseAudioDevice(d);
}

bool qvAudioDeviceStreamIsOpen()
{
	return g_stream.device.load() != 0;
}
