#pragma once
// The file-status query shared by the guest's file calls, and the device
// roots those calls read from the runtime's path set on every call.

#include "runtime/iop/GuestPath.h"

#include <cstdint>
#include <string_view>

class Rom0Device;

struct GuestPathStat
{
	bool isDirectory = false;
	bool readOnly = false;
	int64_t size = 0;
	int64_t createTime = 0;
	int64_t accessTime = 0;
	int64_t modifyTime = 0;
};

// A time as the guest's file and memory-card records carry it: the host's
// local time, all zero when the seconds cannot be converted.
struct FioTime
{
	uint8_t zero = 0;
	uint8_t second = 0;
	uint8_t minute = 0;
	uint8_t hour = 0;
	uint8_t day = 0;   // of the month, 1 to 31
	uint8_t month = 0; // 1 to 12
	uint16_t year = 0; // four digits

	static FioTime fromSeconds(int64_t secondsSince1970);
};
static_assert(sizeof(FioTime) == 8);

// What fioGetstat writes to guest memory.
struct FioStat
{
	uint32_t mode = 0;
	uint32_t attributes = 0;
	uint32_t size = 0; // low 32 bits
	FioTime createTime;
	FioTime accessTime;
	FioTime modifyTime;
	uint32_t sizeHigh = 0;
};
static_assert(sizeof(FioStat) == 40);

kw2x::iop::GuestDeviceRoots currentGuestDeviceRoots();
bool statGuestPath(std::string_view guestPath, const kw2x::iop::GuestDeviceRoots& roots, const Rom0Device& rom0,
	GuestPathStat& out);
void fioForgetVagCaptures();
