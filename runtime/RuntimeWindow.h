#pragma once
// The runtime's own window for the windowed (not headless) run loop. No
// backend is built in; a front end may install one. Without one the run loop
// behaves as if headless.

#include <cstdint>
#include <memory>

class RuntimeWindow
{
public:
	virtual ~RuntimeWindow() = default;
	virtual bool open(int width, int height, const char* title) = 0;
	virtual bool isReady() const = 0;
	virtual void close() = 0;
	virtual bool closeRequested() = 0;
	// Draws a width x height RGBA image (rows of stride bytes) scaled into the window.
	virtual void present(const uint8_t* rgba, int width, int height, int stride) = 0;
	virtual bool openAudio() = 0;
	virtual void closeAudio() = 0;
};

using RuntimeWindowFactory = std::unique_ptr<RuntimeWindow> (*)();
void setRuntimeWindowFactory(RuntimeWindowFactory factory);
RuntimeWindowFactory runtimeWindowFactory();
