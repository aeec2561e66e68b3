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

kw2x::iop::GuestDeviceRoots currentGuestDeviceRoots();
bool statGuestPath(std::string_view guestPath, const kw2x::iop::GuestDeviceRoots& roots, const Rom0Device& rom0,
	GuestPathStat& out);
void fioForgetVagCaptures();
