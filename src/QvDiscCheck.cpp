/*
 * Decides whether a disc image is one of two supported releases and copies its boot files into a
 * work folder. qvCheckDiscImage reads SYSTEM.CNF, takes the region from it, then compares the
 * checksum of that region's boot ELF; the first step that fails sets the message and returns.
 * qvExtractDiscFiles runs that check before it copies, and uses a stamp beside the folder to tell
 * whether files from an earlier run can stay. qvIdentifyElf applies the same checksum to an ELF
 * outside an image.
 */
#include "src/QvDiscCheck.h"

#include "common/TextUtil.h"
#include "src/QvIsoImage.h"
#include "src/QvText.h"

#include "common/FailureSeams.h"
#include "common/FileUtil.h"
#include "common/HashCombine.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
	// Paths inside the image, used unchanged as relative targets under the work folder. Extraction
	// skips a name the image does not have.
	const std::vector<const char*> kIopFiles = {
		"IOP/IOPRP300.IMG", "IOP/DEV9.IRX", "IOP/EZNETCNF.IRX", "IOP/EZNETCTL.IRX", "IOP/INET.IRX",
		"IOP/INETCTL.IRX", "IOP/LGAUD.IRX", "IOP/LGKBM.IRX", "IOP/LIBNETB.IRX", "IOP/LIBSD.IRX",
		"IOP/MCMAN.IRX", "IOP/MCSERV.IRX", "IOP/MSIFRPC.IRX", "IOP/NETCNF.IRX", "IOP/NTPWROFF.IRX",
		"IOP/PADMAN.IRX", "IOP/PFILE_R.IRX", "IOP/PINPUT_R.IRX", "IOP/POWEROFF.IRX", "IOP/PPP.IRX",
		"IOP/PPPOE.IRX", "IOP/PSOUND_R.IRX", "IOP/PWROFFN9.IRX", "IOP/SDRDRV.IRX", "IOP/SIO2MAN.IRX",
		"IOP/SMAP.IRX", "IOP/USBD.IRX",
	};

	// An identity value of 0 stands for one this build does not know.
	bool checksumMatches(uint32_t checksum, uint8_t region)
	{
		// An empty or unreadable ELF has the checksum 0 as well, so without the test for 0 it
		// would match an identity that is not known.
		const uint32_t expected = qvExpectedElfChecksum(region);
		return expected != 0 && checksum == expected;
	}

	// A file that can't be opened gives the same empty result as an empty file; callers can't tell
	// the two apart.
	std::vector<uint8_t> readWholeFile(const std::filesystem::path& path)
	{
		std::ifstream in(path, std::ios::binary);
		if (!in)
			return {};
		return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
	}

	// Targets are fixed relative names; anything that would leave the work folder,
	// or write through a link planted in it, is refused.
	bool targetInsideFolder(const std::filesystem::path& relative)
	{
		if (relative.empty() || relative.is_absolute())
			return false;
		// Normalising first resolves inner steps: "IOP/../x" becomes "x" and is accepted,
		// "IOP/../../x" becomes "../x" and is refused, and "IOP/.." becomes "." and is refused.
		for (const auto& part : relative.lexically_normal())
		{
			if (part == ".." || part == ".")
				return false;
		}
		return true;
	}

	bool isSymlink(const std::filesystem::path& p)
	{
		struct stat st{};
		// lstat looks at the link itself where stat would follow it. A path that does not exist
		// counts as no link.
		return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
	}

	// Why an image cannot be opened, in the system's words, with its path.
	std::string whyUnreadable(const std::filesystem::path& path)
	{
		const std::string name = "disc image " + path.string() + ": ";
		struct stat st{};
		if (::stat(path.c_str(), &st) != 0)
			return name + std::strerror(errno);
		if (S_ISDIR(st.st_mode))
			return name + "a folder, not a file";
		if (!S_ISREG(st.st_mode))
			return name + "not a regular file";
		if (st.st_size == 0)
			return name + "the file is empty";
		if (::access(path.c_str(), R_OK) != 0)
			return name + std::strerror(errno);
		// The primary volume descriptor lies at 32 KiB.
		if (static_cast<uint64_t>(st.st_size) < 0x8000 + kQvIsoBlockSize)
			return name + "the image is cut short: it ends at byte " + std::to_string(st.st_size)
				+ ", before its volume descriptor";
		// Reached when none of the tests above explains the failure, for example when the image
		// can be read but its contents were not accepted.
		return name + "the file cannot be read";
	}

	// A file's entry is in the image but its data runs past the image's end.
	bool cutShort(const QvIsoImage& image, const QvIsoExtent& extent)
	{
		// The block number is widened before the multiplication, since a 32-bit product would wrap
		// for data beyond 4 GiB. Data that ends exactly at the file's end is not cut short.
		return static_cast<uint64_t>(extent.block) * kQvIsoBlockSize + extent.size > image.fileSize;
	}

	std::string cutShortDetail(const QvIsoImage& image, const char* name, const QvIsoExtent& extent)
	{
		return "disc image " + image.path.string() + ": the image is cut short: " + name + "'s data runs to byte "
			+ std::to_string(static_cast<uint64_t>(extent.block) * kQvIsoBlockSize + extent.size)
			+ " but the file ends at byte " + std::to_string(image.fileSize);
	}

	constexpr const char* kCutShort = "Can't use this file: the disc image is cut short.";

	// The file is written beside its place and renamed over it once complete,
	// so a write that fails midway leaves the old file (or none) and never a
	// cut-short one that a later run could take for the real thing.
	bool replaceFileWith(const std::filesystem::path& target, const std::vector<uint8_t>& bytes)
	{
		return FileUtil::ReplaceFileContents(target.string(), ".part", bytes.data(), bytes.size(), 1 << 20);
	}

	// Beside the work folder (whose every file the guest's disc shows) a stamp
	// records which image its files came from, so a folder extracted from
	// another image is never taken for this one's because its sizes match.
	std::filesystem::path imageStampPath(const std::filesystem::path& work)
	{
		std::filesystem::path folder = work.lexically_normal();
		// A trailing slash survives normalising and leaves an empty file name, so it is dropped
		// first: "/data/work" and "/data/work/" both give "/data/work.stamp".
		if (!folder.has_filename())
			folder = folder.parent_path();
		return folder.parent_path() / (folder.filename().string() + ".stamp");
	}

	// The image's path, size, modification time and primary volume descriptor.
	std::string imageStamp(const QvIsoImage& image)
	{
		struct stat st{};
		uint8_t pvd[kQvIsoBlockSize];
		// An empty stamp means the image could not be described. qvExtractDiscFiles then copies
		// every file it finds and records no stamp.
		if (::stat(image.path.c_str(), &st) != 0 || !qvIsoReadRange(image.path, 0x8000, pvd, sizeof(pvd)))
			return {};
		std::error_code ec;
		// Made absolute and normalised so that "game.iso" and "./game.iso", given from the same
		// folder, produce the same stamp.
		const std::filesystem::path absolute = std::filesystem::absolute(image.path, ec).lexically_normal();
		char numbers[128];
		// The stamp is compared byte for byte, so changing this layout makes existing stamps
		// mismatch and their files get extracted again.
		std::snprintf(numbers, sizeof(numbers), "size %llu\nmtime %lld.%09ld\nvolume %016llx\n",
			static_cast<unsigned long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
			static_cast<long>(st.st_mtim.tv_nsec),
			static_cast<unsigned long long>(HashCombine::Fnv1a(pvd, sizeof(pvd))));
		return "image " + (ec ? image.path : absolute).string() + "\n" + numbers;
	}
} // namespace

const std::vector<const char*>& qvDiscIopFiles()
{
	return kIopFiles;
}

// XORs the file's little-endian 32-bit words. The bytes 01 02 03 04 05 are padded to the words
// 0x04030201 and 0x00000005, which give 0x04030204. Empty input gives 0.
uint32_t qvElfChecksum(std::vector<uint8_t> bytes)
{
	// The zero padding keeps the reads up to i + 3 inside the vector; bytes is taken by value
	// because it grows here.
	while (bytes.size() % 4 != 0)
		bytes.push_back(0);
	uint32_t sum = 0;
	for (size_t i = 0; i < bytes.size(); i += 4)
	{
		sum ^= static_cast<uint32_t>(bytes[i]) | (static_cast<uint32_t>(bytes[i + 1]) << 8) |
			   (static_cast<uint32_t>(bytes[i + 2]) << 16) | (static_cast<uint32_t>(bytes[i + 3]) << 24);
	}
	return sum;
}

QvDiscCheck qvCheckDiscImage(const std::filesystem::path& path)
{
	QvDiscCheck check;
	if (path.empty())
	{
		check.message = "No disc image selected.";
		return check;
	}
	QvIsoImage image;
	std::string error;
	if (!qvIsoOpen(image, path, &error))
	{
		check.message = "Can't use this file: " + error + ".";
		// This depends on qvIsoOpen's exact wording: if that text changes, the cause found by
		// whyUnreadable is no longer shown.
		check.detail = error == "cannot read the file" ? whyUnreadable(path) : "disc image " + path.string() + ": " + error;
		return check;
	}

	std::vector<uint8_t> cnf;
	auto cnfExtent = qvIsoFindFile(image, "SYSTEM.CNF", &error);
	// Text in error means the search itself failed; an empty result without text means the file is
	// not on the disc. The two get different messages.
	if (!error.empty())
	{
		check.message = "Can't use this file: " + error + ".";
		return check;
	}
	// Tested before reading, so a truncated image is reported as such and not as a disc without
	// SYSTEM.CNF.
	if (cnfExtent && cutShort(image, *cnfExtent))
	{
		check.message = kCutShort;
		check.detail = cutShortDetail(image, "SYSTEM.CNF", *cnfExtent);
		return check;
	}
	if (!cnfExtent || !qvIsoReadFile(image, *cnfExtent, cnf))
	{
		check.message = "Not a Norvane 2 disc (no SYSTEM.CNF).";
		return check;
	}

	uint8_t region = 0;
	if (!qvRegionFromSystemCnf(std::string(cnf.begin(), cnf.end()), region))
	{
		check.message =
			"This is a different game or release. Brontal USA (TQRA-20517) or Europe (TQRE-31640) is required.";
		return check;
	}
	// Stored before the ELF is examined, so a check that fails from here on still tells which
	// release was found.
	check.region = static_cast<QvGameRegion>(region);

	error.clear();
	std::vector<uint8_t> elf;
	auto elfExtent = qvIsoFindFile(image, qvBootElfName(region), &error);
	if (!error.empty())
	{
		check.message = "Can't use this file: " + error + ".";
		return check;
	}
	if (elfExtent && cutShort(image, *elfExtent))
	{
		check.message = kCutShort;
		check.detail = cutShortDetail(image, qvBootElfName(region), *elfExtent);
		return check;
	}
	if (!elfExtent || !qvIsoReadFile(image, *elfExtent, elf))
	{
		check.message = "The game executable could not be read from the disc image.";
		return check;
	}
	// elf is not needed again, so its bytes are moved into the checksum's by-value parameter
	// instead of copied.
	if (!checksumMatches(qvElfChecksum(std::move(elf)), region))
	{
		check.message = region == 0
							? "Brontal (USA) found, but a different revision than v1.00; it is not supported."
							: "Brontal (Europe) found, but a different revision of TQRE-31640; it is not supported.";
		return check;
	}
	check.usable = true;
	check.message = region == 0 ? "Disc: Brontal (USA) v1.00 - TQRA-20517 - OK" : "Disc: Brontal (Europe) - TQRE-31640 - OK";
	return check;
}

// The file name decides first: a file named like a boot ELF is judged against that region alone,
// so the other region's content under that name is refused. Under another name the checksum is
// tried against both regions. If nothing fits, region stays 0 and the result is false.
bool qvIdentifyElf(const std::filesystem::path& path, uint8_t& region, std::string* message)
{
	region = 0;
	const uint32_t sum = qvElfChecksum(readWholeFile(path));
	const std::string fileName = path.filename().string();
	const std::string upper = TextUtil::ToUpperAscii(fileName);
	for (uint8_t r : {uint8_t{0}, uint8_t{1}})
	{
		if (upper == qvBootElfName(r))
		{
			// Set before the checksum is compared, so on a mismatch the caller still gets the
			// region the name stands for.
			region = r;
			if (checksumMatches(sum, r))
				return true;
			if (message)
				*message = std::string(qvBootElfName(r)) + " has an unexpected CRC (a different revision?)";
			return false;
		}
	}
	for (uint8_t r : {uint8_t{0}, uint8_t{1}})
	{
		if (checksumMatches(sum, r))
		{
			region = r;
			return true;
		}
	}
	if (message)
		*message = fileName + " is neither boot ELF (TQRA_205.17, TQRE_316.40); treated as US";
	return false;
}

std::filesystem::path qvExtractDiscFiles(const std::filesystem::path& imagePath, const std::filesystem::path& work,
	std::string* error)
{
	// Stores the text if the caller asked for it and returns an empty path, so each failure below
	// is a single return statement.
	auto setError = [&](const std::string& text) {
		if (error)
			*error = text;
		return std::filesystem::path();
	};

	const QvDiscCheck check = qvCheckDiscImage(imagePath);
	if (!check.usable)
		return setError(check.message);
	// The check hands back none of the image it opened, so the image is opened a second time here.
	QvIsoImage image;
	std::string openError;
	if (!qvIsoOpen(image, imagePath, &openError))
		return setError(openError);

	std::error_code ec;
	std::filesystem::create_directories(work / "IOP", ec);

	const std::string stamp = imageStamp(image);
	const std::filesystem::path stampPath = imageStampPath(work);
	if (isSymlink(stampPath))
		return setError("refusing to write " + stampPath.string() + " through a link");
	const std::vector<uint8_t> recorded =
		std::filesystem::is_regular_file(stampPath, ec) ? readWholeFile(stampPath) : std::vector<uint8_t>();
	// The test for an empty stamp matters: a failed imageStamp and an absent record are both empty
	// and would otherwise count as the same image.
	const bool sameImage = !stamp.empty() && std::string(recorded.begin(), recorded.end()) == stamp;
	// Until every file is this image's, the folder claims no image.
	if (!sameImage)
		std::filesystem::remove(stampPath, ec);

	std::vector<std::string> files = {"SYSTEM.CNF", qvBootElfName(check.region)};
	files.insert(files.end(), kIopFiles.begin(), kIopFiles.end());
	for (const std::string& name : files)
	{
		std::string findError;
		auto extent = qvIsoFindFile(image, name, &findError);
		if (!findError.empty())
			return setError("could not read " + name + " from the disc image (" + findError + ")");
		const std::filesystem::path relative(name);
		const std::filesystem::path target = work / relative;
		// The folder is tested too, because a link at IOP would redirect the files under it. For
		// the files at the top the parent is the work folder itself, so a work folder that is a
		// link is refused.
		const bool linked = isSymlink(target) || isSymlink(target.parent_path());
		if (!extent)
		{
			// Another image's copy of a file this image lacks must not stay behind.
			if (!sameImage && !linked && targetInsideFolder(relative))
				std::filesystem::remove(target, ec);
			// Not an error: the check above has already required SYSTEM.CNF and the boot ELF, so
			// this concerns the IOP files.
			continue;
		}
		if (!targetInsideFolder(relative))
			return setError("refusing to write " + name + " outside " + work.string());
		if (linked)
			return setError("refusing to write " + target.string() + " through a link");

		std::error_code sizeError;
		const auto existing = std::filesystem::file_size(target, sizeError);
		// Equal size is enough here because the stamp ties the folder to this image and
		// replaceFileWith leaves no half-written file. Where there is no file, file_size sets
		// sizeError and the file is extracted; for another image every file found is written
		// again.
		if (sameImage && !sizeError && existing == extent->size)
			continue;

		std::vector<uint8_t> bytes;
		bool read = false;
		// Running out of memory for a file's bytes is turned into an ordinary failed read, so the
		// caller gets a message and not an exception. FailureSeams can raise the same exception to
		// take this path.
		try
		{
			if (FailureSeams::shouldFail(FailureSeams::Kind::Allocation))
				throw std::bad_alloc();
			read = qvIsoReadFile(image, *extent, bytes);
		}
		catch (const std::bad_alloc&)
		{
			read = false;
		}
		if (!read)
			return setError("could not read " + name + " from the disc image");
		if (!replaceFileWith(target, bytes))
			return setError("could not write " + target.string());
	}
	// Written last: after a change of image, a run that returned early above leaves no stamp, so
	// the next run copies the files again instead of going by their sizes.
	if (!sameImage && !stamp.empty() && !replaceFileWith(stampPath, std::vector<uint8_t>(stamp.begin(), stamp.end())))
		return setError("could not write " + stampPath.string());
	// A non-empty path means success, since setError returns an empty one.
	return work / qvBootElfName(check.region);
}
