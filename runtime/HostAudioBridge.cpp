#include "runtime/HostAudioBridge.h"

#include <algorithm>
#include <cstring>

namespace
{
	constexpr uint32_t kSoundSid = 0x80000701;
	constexpr int kFilters[5][2] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}};

	uint32_t be32(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
	uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
	uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

	void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) { std::memcpy(v.data() + at, &x, 4); }
	void put16(std::vector<uint8_t>& v, size_t at, uint16_t x) { std::memcpy(v.data() + at, &x, 2); }
} // namespace

bool decodeVag(const uint8_t* bytes, size_t length, HostSample& out)
{
	out = HostSample{};
	if (!bytes || length < 48)
		return false;
	const uint32_t magic = be32(bytes);
	if (magic != 0x56414770u && magic != 0x70474156u)
		return false;
	const uint32_t rate = be32(bytes + 16);
	out.rate = rate ? rate : 44100;
	size_t end = length;
	if (const uint32_t dataSize = be32(bytes + 12); dataSize && 48 + static_cast<uint64_t>(dataSize) < end)
		end = 48 + dataSize;
	int32_t s1 = 0, s2 = 0;
	for (size_t at = 48; at + 16 <= end; at += 16)
	{
		const uint8_t* frame = bytes + at;
		const int shift = frame[0] & 0x0f;
		const int filter = std::min(frame[0] >> 4, 4);
		if (frame[1] == 7)
			break;
		for (int i = 0; i < 28; ++i)
		{
			const int nibble = (frame[2 + i / 2] >> ((i & 1) * 4)) & 0x0f;
			const int32_t raw = static_cast<int16_t>(static_cast<uint16_t>(nibble << 12)) >> shift;
			int32_t s = raw + ((s1 * kFilters[filter][0] + s2 * kFilters[filter][1] + 32) >> 6);
			s = std::clamp(s, -32768, 32767);
			out.pcm.push_back(static_cast<int16_t>(s));
			s2 = s1;
			s1 = s;
		}
	}
	return true;
}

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
	HostSample sample;
	if (!decodeVag(bytes, length, sample))
		return;
	std::lock_guard<std::mutex> lock(m_mutex);
	const uint32_t key = guestAddress & 0x1ffffff;
	m_samples[key] = sample;
	m_lastSampleAddress = key;
	m_recentSamples.push_back(std::move(sample));
	m_recentAddresses.push_back(key);
	if (m_recentSamples.size() > 32)
	{
		m_recentSamples.erase(m_recentSamples.begin());
		m_recentAddresses.erase(m_recentAddresses.begin());
	}
}

void HostAudioBridge::onSoundRpc(uint32_t sid, uint32_t function, const uint8_t* send, uint64_t sendSize, uint8_t*, uint64_t)
{
	if (sid != kSoundSid || !(function == 0x8010 || (function >> 8) == 0x81) || !send || sendSize < 20)
		return;
	int32_t voice = -1;
	if (le32(send + 4) < 24)
		voice = static_cast<int32_t>(le32(send + 4));
	else if (le32(send) < 24)
		voice = static_cast<int32_t>(le32(send));
	uint32_t address = 0;
	for (uint32_t offset : {12u, 16u, 20u, 24u})
	{
		if (offset + 4 > sendSize)
			break;
		const uint32_t w = le32(send + offset);
		if (w >= 0x1000 && w <= 0x1ffffff)
		{
			address = w;
			break;
		}
	}
	const uint16_t pitchWord = le16(send + 8);
	const float pitch = pitchWord ? 4096.0f / static_cast<float>(pitchWord) : 1.0f;

	std::lock_guard<std::mutex> lock(m_mutex);
	if (!address)
		address = m_lastSampleAddress;
	const HostSample* chosen = nullptr;
	uint32_t key = address & 0x1ffffff;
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
