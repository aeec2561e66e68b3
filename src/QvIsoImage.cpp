/*
 * Reads files out of an ISO9660 image by path, without mounting it. Opening checks the volume
 * descriptor and keeps only the path, the file size and the root directory's extent; no descriptor
 * stays open between calls. A lookup walks the directories from that root and yields an extent,
 * which the file read then turns into bytes. Block numbers and sizes taken from the image are
 * checked against the file size recorded at opening before they are used, so an image must be
 * opened first.
 */
#include "src/QvIsoImage.h"
#include "common/ByteOrder.h"

#include "common/TextUtil.h"
#include "src/QvGameIdentity.h"
#include "src/QvText.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
	constexpr size_t kRecordFixed = 33; // fixed fields before the name

	// The constant false lets a caller report and fail in one return statement.
	bool setError(std::string* error, const char* text)
	{
		if (error)
			*error = text;
		return false;
	}

	// An extent must lie inside the image file.
	bool extentInImage(const QvIsoImage& image, uint32_t block, uint32_t size)
	{
		// The product needs 64 bits, since a 32-bit block number times 2048 overflows 32.
		// Comparing the size with what remains after start avoids a sum, and the first test keeps
		// that subtraction from wrapping.
		const uint64_t start = static_cast<uint64_t>(block) * kQvIsoBlockSize;
		return start <= image.fileSize && size <= image.fileSize - start;
	}
} // namespace

bool qvIsoReadRange(const std::filesystem::path& path, uint64_t offset, void* buffer, size_t length)
{
	// Every read opens the path afresh, so what was checked as a file may since
	// have become a pipe or device: open without waiting for a writer, and read
	// only from a regular file.
	const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return false;
	struct stat st{};
	bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
	auto* out = static_cast<uint8_t*>(buffer);
	for (size_t done = 0; ok && done < length;)
	{
		const ssize_t n = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
		if (n < 0 && errno == EINTR)
			continue;
		// Zero means the file ended early, which counts as failure: success promises that the
		// whole length was filled, though pread may deliver it in pieces.
		ok = n > 0;
		if (ok)
			done += static_cast<size_t>(n);
	}
	::close(fd);
	return ok;
}

bool qvIsoOpen(QvIsoImage& image, const std::filesystem::path& path, std::string* error)
{
	struct stat st{};
	uint8_t pvd[kQvIsoBlockSize];
	if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !qvIsoReadRange(path, 0x8000, pvd, sizeof(pvd)))
		return setError(error, "cannot read the file");
	// The descriptor sits at 0x8000, which is block 16 of 2048 bytes; type 1 marks the primary
	// one.
	if (pvd[0] != 1 || std::memcmp(pvd + 1, "CD001", 5) != 0)
		return setError(error, "not an ISO9660 disc image");

	const uint8_t* root = pvd + 156;
	QvIsoImage opened;
	opened.path = path;
	opened.fileSize = static_cast<uint64_t>(st.st_size);
	opened.rootExtent = ByteOrder::ReadLE32(root + 2);
	opened.rootSize = ByteOrder::ReadLE32(root + 10);
	// 34 is the 33 fixed bytes plus a one-byte name; bit 2 of the flags marks a directory.
	if (root[0] < 34 || (root[25] & 2) == 0)
		return setError(error, "the root directory record is malformed");
	if (opened.rootSize > kQvIsoMaxDirectorySize || !extentInImage(opened, opened.rootExtent, opened.rootSize))
		return setError(error, "the root directory lies outside the image");
	// Assigned only after every check, so a failed open leaves the caller's image as it was.
	image = opened;
	return true;
}

std::optional<QvIsoExtent> qvIsoFindFile(const QvIsoImage& image, const std::string& rawPath, std::string* error)
{
	std::string path = TextUtil::ToUpperAscii(rawPath);
	for (char& c : path)
	{
		if (c == '\\')
			c = '/';
	}

	uint32_t dirBlock = image.rootExtent;
	uint32_t dirSize = image.rootSize;
	size_t pos = 0;
	std::vector<uint8_t> dir;
	// Each pass resolves one path component. For "IOP/A.IRX" the first pass must find a directory,
	// whose extent the second pass searches.
	while (true)
	{
		const size_t slash = path.find('/', pos);
		const bool last = slash == std::string::npos;
		const std::string component = path.substr(pos, last ? std::string::npos : slash - pos);

		if (dirSize == 0)
			return std::nullopt;
		if (dirSize > kQvIsoMaxDirectorySize || !extentInImage(image, dirBlock, dirSize))
		{
			setError(error, "a directory lies outside the image");
			return std::nullopt;
		}
		dir.resize(dirSize);
		if (!qvIsoReadRange(image.path, static_cast<uint64_t>(dirBlock) * kQvIsoBlockSize, dir.data(), dirSize))
			return std::nullopt;

		std::optional<QvIsoExtent> found;
		bool foundIsDir = false;
		size_t off = 0;
		while (off < dirSize)
		{
			const size_t len = dir[off];
			if (len == 0)
			{
				// Records do not cross blocks, so a zero length means padding up to the next one:
				// from offset 2000 the scan resumes at 2048.
				off = (off / kQvIsoBlockSize + 1) * kQvIsoBlockSize;
				continue;
			}
			// A record covers its fixed fields and its name, and does not run past
			// the directory or into the next block.
			const size_t blockEnd = std::min<size_t>((off / kQvIsoBlockSize + 1) * kQvIsoBlockSize, dirSize);
			if (len < kRecordFixed + 1 || off + len > blockEnd)
			{
				setError(error, "a directory record is malformed");
				return std::nullopt;
			}
			const uint8_t* rec = dir.data() + off;
			const size_t nameLen = rec[32];
			if (nameLen == 0 || kRecordFixed + nameLen > len)
			{
				setError(error, "a directory record's name does not fit in its record");
				return std::nullopt;
			}
			std::string name(reinterpret_cast<const char*>(rec + kRecordFixed), nameLen);
			// Drops the version suffix, so "SYSTEM.CNF;1" matches a request for "SYSTEM.CNF".
			const size_t semi = name.find(';');
			if (semi != std::string::npos)
				name.resize(semi);
			// One-byte names 0 and 1 are the directory's entries for itself and its parent, not
			// real names.
			if (TextUtil::ToUpperAscii(name) == component && !(nameLen == 1 && (rec[33] == 0 || rec[33] == 1)))
			{
				found = QvIsoExtent{ByteOrder::ReadLE32(rec + 2), ByteOrder::ReadLE32(rec + 10)};
				foundIsDir = (rec[25] & 2) != 0;
				break;
			}
			off += len;
		}
		if (!found)
			return std::nullopt;
		if (last)
		{
			if (foundIsDir)
				return std::nullopt;
			return found;
		}
		if (!foundIsDir)
			return std::nullopt;
		dirBlock = found->block;
		dirSize = found->size;
		pos = slash + 1;
	}
}

bool qvIsoReadFile(const QvIsoImage& image, const QvIsoExtent& extent, std::vector<uint8_t>& bytes, std::string* error)
{
	if (extent.size > kQvIsoMaxFileSize || !extentInImage(image, extent.block, extent.size))
		return setError(error, "a file lies outside the image");
	bytes.resize(extent.size);
	// An empty file succeeds with empty bytes and needs no read.
	if (extent.size == 0)
		return true;
	if (!qvIsoReadRange(image.path, static_cast<uint64_t>(extent.block) * kQvIsoBlockSize, bytes.data(), extent.size))
		return setError(error, "cannot read the file");
	return true;
}

bool qvRegionFromSystemCnf(const std::string& text, uint8_t& region)
{
	std::string upper = TextUtil::ToUpperAscii(text);
	if (upper.size() > 4)
	{
		// Narrows the search to the text from BOOT2 to the line's end, so a boot name elsewhere
		// cannot decide the region. Without BOOT2 the whole text is searched.
		const size_t boot = upper.find("BOOT2");
		if (boot != std::string::npos)
		{
			const size_t end = upper.find_first_of("\r\n", boot);
			upper = upper.substr(boot, end == std::string::npos ? std::string::npos : end - boot);
		}
	}
	for (uint8_t r : {uint8_t{0}, uint8_t{1}})
	{
		if (upper.find(qvBootElfName(r)) != std::string::npos)
		{
			region = r;
			return true;
		}
	}
	// The region argument is left untouched when neither boot name occurs.
	return false;
}
