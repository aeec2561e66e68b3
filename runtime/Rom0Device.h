#pragma once
// The rom0: device. Minimal stand-in until the IOP side is built: every
// executable gets the one default profile.

#include <cstdint>
#include <string>

class Rom0Device
{
public:
	struct ProfileRequest
	{
		std::string fileName;
		uint32_t entryPc = 0;
		uint32_t crc32 = 0;
	};

	bool selectProfile(const ProfileRequest& request, std::string& reason)
	{
		m_last = request;
		m_selected = true;
		reason.clear();
		return true;
	}
	bool hasProfile() const { return m_selected; }
	const ProfileRequest& lastRequest() const { return m_last; }

private:
	ProfileRequest m_last;
	bool m_selected = false;
};
