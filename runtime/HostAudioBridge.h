#pragma once
// Host sound player fed by the IOP sound service. Minimal stand-in until the
// IOP side is built: it records whether the host audio device is ready.

class HostAudioBridge
{
public:
	~HostAudioBridge() { shutdown(); }
	void shutdown() {}
	bool deviceReady = false;
};
