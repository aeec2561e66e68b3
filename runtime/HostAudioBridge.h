#pragma once
// The game's VAG sound files kept as host samples, played as host sounds
// when the IOP sound library is asked to start a voice. The sounds go to a
// host output a front end installs; without one (headless runs) samples are
// still registered and calls parsed, and nothing is heard.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

struct HostSample
{
	std::vector<int16_t> pcm;
	uint32_t rate = 44100;
};

// Where host sounds are played. Handles are the output's own.
class HostSoundOutput
{
public:
	virtual ~HostSoundOutput() = default;
	// A WAV image (RIFF, mono 16-bit PCM); 0 when it cannot be played.
	virtual uint64_t play(const std::vector<uint8_t>& wav, float pitch, float volume) = 0;
	virtual bool isPlaying(uint64_t handle) = 0;
	virtual void stop(uint64_t handle) = 0;
};

std::vector<uint8_t> makeWavImage(const HostSample& sample);

class HostAudioBridge
{
public:
	~HostAudioBridge() { shutdown(); }

	void registerVagSample(const uint8_t* bytes, size_t length, uint32_t guestAddress);
	void onSoundRpc(uint32_t sid, uint32_t function, const uint8_t* send, uint64_t sendSize, uint8_t* receive,
		uint64_t receiveSize);
	void playSample(uint32_t key, const HostSample& sample, float pitch, float volume, bool exclusive);
	void shutdown();

	void setOutput(std::shared_ptr<HostSoundOutput> output);
	size_t activeSoundCount();
	size_t sampleCount();
	uint32_t lastSampleAddress();

	// True while the runtime's audio device is ready.
	std::atomic<bool> deviceReady{false};

private:
	struct ActiveHostSound
	{
		uint64_t handle = 0;
		uint32_t key = 0;
	};
	void playLocked(uint32_t key, const HostSample& sample, float pitch, float volume, bool exclusive);

	std::mutex m_mutex;
	std::shared_ptr<HostSoundOutput> m_output;
	std::vector<ActiveHostSound> m_active;
	uint32_t m_lastSampleAddress = 0;
	std::vector<HostSample> m_recentSamples;
	std::vector<uint32_t> m_recentAddresses;
	std::unordered_map<uint32_t, HostSample> m_samples;
};
