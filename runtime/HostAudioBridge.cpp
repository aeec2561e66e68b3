/*
 * Decodes VAG files to PCM keyed by guest address and turns voice-start RPCs into plays of those
 * samples. registerVagSample fills an address map and a list of the latest 32 samples; onSoundRpc
 * chooses from them and passes the choice to playLocked, which tracks the running sounds. One
 * mutex guards the maps, lists and output, and playLocked expects it to be held.
 */
#include "runtime/HostAudioBridge.h"
#include "common/ByteOrder.h"

#include "spu2/VagDecoder.h"

#include <algorithm>
#include <cstring>

namespace
{
	constexpr uint32_t kSoundSid = 0x80000701;


	void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) { std::memcpy(v.data() + at, &x, 4); }
	void put16(std::vector<uint8_t>& v, size_t at, uint16_t x) { std::memcpy(v.data() + at, &x, 2); }
} // namespace

// A 44-byte header and the samples: 100 samples give 200 data bytes, a RIFF size of 236 and 244
// bytes in all. The fields are copied in host byte order, so this relies on a little-endian host.
std::vector<uint8_t> makeWavImage(const HostSample& sample)
{
	const uint32_t dataSize = static_cast<uint32_t>(sample.pcm.size() * 2);
	std::vector<uint8_t> wav(44 + dataSize);
	std::memcpy(wav.data(), "RIFF", 4);
	put32(wav, 4, 36 + dataSize);
	std::memcpy(wav.data() + 8, "WAVEfmt ", 8);
	put32(wav, 16, 16);
	put16(wav, 20, 1);
	put16(wav, 22, 1);
	put32(wav, 24, sample.rate);
	put32(wav, 28, sample.rate * 2);
	put16(wav, 32, 2);
	put16(wav, 34, 16);
	std::memcpy(wav.data() + 36, "data", 4);
	put32(wav, 40, dataSize);
	if (dataSize)
		std::memcpy(wav.data() + 44, sample.pcm.data(), dataSize);
	return wav;
}

void HostAudioBridge::setOutput(std::shared_ptr<HostSoundOutput> output)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	m_output = std::move(output);
}

size_t HostAudioBridge::activeSoundCount()
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return m_active.size();
}

size_t HostAudioBridge::sampleCount()
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return m_samples.size();
}

uint32_t HostAudioBridge::lastSampleAddress()
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return m_lastSampleAddress;
}

void HostAudioBridge::registerVagSample(const uint8_t* bytes, size_t length, uint32_t guestAddress)
{
	if (!bytes || length < 48)
		return;
	// The one VAG decoder, with its shift and filter rules; a file larger than
	// its 32-bit size can name decodes as far as that.
	HostSample sample;
	const uint32_t size = static_cast<uint32_t>(std::min<size_t>(length, UINT32_MAX));
	if (!decodeVagAdpcm(bytes, size, sample.pcm, sample.rate))
		return;
	std::lock_guard<std::mutex> lock(m_mutex);
	// The mask folds mirrored addresses together: 0x20100000 and 0x100000 name the same sample.
	const uint32_t key = guestAddress & 0x1ffffff;
	// The map gets a copy first, because the list then takes the sample by move.
	m_samples[key] = sample;
	m_lastSampleAddress = key;
	m_recentSamples.push_back(std::move(sample));
	m_recentAddresses.push_back(key);
	if (m_recentSamples.size() > 32)
	{
		// Both lists drop their oldest entry together, so one index names a sample and its
		// address.
		m_recentSamples.erase(m_recentSamples.begin());
		m_recentAddresses.erase(m_recentAddresses.begin());
	}
}

void HostAudioBridge::onSoundRpc(uint32_t sid, uint32_t function, const uint8_t* send, uint64_t sendSize, uint8_t*, uint64_t)
{
	if (sid != kSoundSid || !(function == 0x8010 || (function >> 8) == 0x81) || !send || sendSize < 20)
		return;
	int32_t voice = -1;
	if (ByteOrder::ReadLE32(send + 4) < 24)
		voice = static_cast<int32_t>(ByteOrder::ReadLE32(send + 4));
	else if (ByteOrder::ReadLE32(send) < 24)
		voice = static_cast<int32_t>(ByteOrder::ReadLE32(send));
	uint32_t address = 0;
	// Takes the first word that looks like a RAM address, from 0x1000 to 0x1ffffff. A 20-byte send
	// offers only offsets 12 and 16.
	for (uint32_t offset : {12u, 16u, 20u, 24u})
	{
		if (offset + 4 > sendSize)
			break;
		const uint32_t w = ByteOrder::ReadLE32(send + offset);
		if (w >= 0x1000 && w <= 0x1ffffff)
		{
			address = w;
			break;
		}
	}
	const uint16_t pitchWord = ByteOrder::ReadLE16(send + 8);
	const float pitch = pitchWord ? 4096.0f / static_cast<float>(pitchWord) : 1.0f;

	std::lock_guard<std::mutex> lock(m_mutex);
	if (!address)
		address = m_lastSampleAddress;
	const HostSample* chosen = nullptr;
	uint32_t key = address & 0x1ffffff;
	// The exact address is tried first, then the recent sample at the voice's index, then the last
	// one registered. The key follows the choice, so playLocked's duplicate test sees what is
	// really played.
	if (auto it = m_samples.find(key); it != m_samples.end())
		chosen = &it->second;
	else if (voice >= 0 && m_recentSamples.size() > static_cast<size_t>(voice))
	{
		chosen = &m_recentSamples[static_cast<size_t>(voice)];
		key = m_recentAddresses[static_cast<size_t>(voice)];
	}
	else if (auto last = m_samples.find(m_lastSampleAddress); last != m_samples.end())
	{
		chosen = &last->second;
		key = m_lastSampleAddress;
	}
	if (!chosen || chosen->pcm.empty())
		return;
	// Samples longer than five seconds play alone: at 44100 Hz, more than 220500 samples.
	const bool exclusive = static_cast<uint64_t>(chosen->rate) * 5 < chosen->pcm.size();
	playLocked(key, *chosen, pitch, 1.0f, exclusive);
}

void HostAudioBridge::playSample(uint32_t key, const HostSample& sample, float pitch, float volume, bool exclusive)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	playLocked(key, sample, pitch, volume, exclusive);
}

void HostAudioBridge::playLocked(uint32_t key, const HostSample& sample, float pitch, float volume, bool exclusive)
{
	if (!deviceReady.load(std::memory_order_acquire) || !m_output || sample.pcm.empty())
		return;
	HostSoundOutput& out = *m_output;
	// Finished sounds go first, so the duplicate test below does not block a sample that has
	// ended.
	std::erase_if(m_active, [&](const ActiveHostSound& s) {
		if (out.isPlaying(s.handle))
			return false;
		out.stop(s.handle);
		return true;
	});
	for (const ActiveHostSound& s : m_active)
		if (s.key == key)
			return; // never restarted while it plays
	if (exclusive)
	{
		for (const ActiveHostSound& s : m_active)
			out.stop(s.handle);
		m_active.clear();
	}
	// Stops the oldest sounds until three remain, so at most four run after the new one starts.
	while (m_active.size() > 3)
	{
		out.stop(m_active.front().handle);
		m_active.erase(m_active.begin());
	}
	if (const uint64_t handle = out.play(makeWavImage(sample), pitch, volume))
		m_active.push_back({handle, key});
}

void HostAudioBridge::shutdown()
{
	std::lock_guard<std::mutex> lock(m_mutex);
	if (m_output)
		for (const ActiveHostSound& s : m_active)
			m_output->stop(s.handle);
	m_active.clear();
	m_samples.clear();
	m_recentAddresses.clear();
	m_recentSamples.clear();
}
