/*
 * Checks how guest paths are split into device and remainder, how module names become lookup keys,
 * and how paths are mapped to host files without leaving a device's root. Parsing and keys are
 * plain string tables. The translation tests build real folders and symbolic links in a temporary
 * directory, since the outcome depends on what exists on disk.
 */
#include "runtime/iop/GuestPath.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace kw2x::iop;
namespace fs = std::filesystem;

namespace
{
	struct ParseCase
	{
		const char* guest;
		GuestDeviceClass deviceClass;
		const char* device;
		const char* path;
	};

	// A version suffix is dropped only when digits follow the semicolon: "B.DAT;12" loses it, "X;"
	// and "X;A" keep theirs. Without a colon the path belongs to cdrom0. A drive letter needs a
	// separator after it, so "C:x" is no device, and a native path keeps its backslashes. Parsing
	// leaves ".." alone; refusing it is left to translation.
	constexpr ParseCase kParseCases[] = {
		{"HOST0:Data\\Save.bin", GuestDeviceClass::Host, "host0", "Data/Save.bin"},
		{"cdrom0:\\SYSTEM.CNF;1", GuestDeviceClass::Cdrom, "cdrom0", "SYSTEM.CNF"},
		{"cdrom:\\A\\B.DAT;12", GuestDeviceClass::Cdrom, "cdrom", "A/B.DAT"},
		{"\\DATA\\X.BIN", GuestDeviceClass::Cdrom, "cdrom0", "DATA/X.BIN"},
		{"ab", GuestDeviceClass::Cdrom, "cdrom0", "ab"},
		{"mc1:/SAVE", GuestDeviceClass::None, "", ""},
		{"a:", GuestDeviceClass::None, "", ""},
		{"", GuestDeviceClass::None, "", ""},
		{"C:\\Games\\x.elf", GuestDeviceClass::Native, "native", "C:\\Games\\x.elf"},
		{"C:x", GuestDeviceClass::None, "", ""},
		{"host0:", GuestDeviceClass::Host, "host0", ""},
		{"host0://x//y", GuestDeviceClass::Host, "host0", "x//y"},
		{"cdrom0:X;", GuestDeviceClass::Cdrom, "cdrom0", "X;"},
		{"cdrom0:X;A", GuestDeviceClass::Cdrom, "cdrom0", "X;A"},
		{"host0:a/../b", GuestDeviceClass::Host, "host0", "a/../b"},
		{"mc0:BASLUS/save", GuestDeviceClass::MemoryCard, "mc0", "BASLUS/save"},
		{"rom0:ROMVER", GuestDeviceClass::Rom0, "rom0", "ROMVER"},
	};
} // namespace

TEST(GuestPath, ParsesDevicePrefixesAndNormalisesTheRest)
{
	for (const ParseCase& c : kParseCases)
	{
		const ParsedGuestPath p = parseGuestPath(c.guest);
		EXPECT_EQ(p.deviceClass, c.deviceClass) << c.guest;
		EXPECT_EQ(p.device, c.device) << c.guest;
		EXPECT_EQ(p.path, c.path) << c.guest;
	}
}

TEST(GuestPath, ModuleKeys)
{
	// The key is the last path element in lower case, without version or ".irx". A name that is
	// nothing but ".irx" stays whole, and an unrecognised device such as mc1 gives an empty key.
	const std::pair<const char*, const char*> cases[] = {
		{"cdrom0:\\IOP\\LIBSD.IRX;1", "libsd"},
		{"host0:modules/Sio2man.irx", "sio2man"},
		{"C:\\mods\\PADMAN.IRX", "padman"},
		{"mcserv", "mcserv"},
		{"rom0:SIO2MAN", "sio2man"},
		{"host0:.irx", ".irx"},
		{"mc1:x.irx", ""},
	};
	for (const auto& [path, key] : cases)
		EXPECT_EQ(moduleKeyFromGuestPath(path), key) << path;
}

TEST(GuestPath, TranslationStaysInsideItsRoot)
{
	testsupport::TempDir dir;
	const fs::path host = dir / "host", disc = dir / "disc", mc = dir / "mc";
	fs::create_directories(host / "Data");
	fs::create_directories(disc / "DATA");
	fs::create_directories(mc);
	fs::create_directories(dir / "outside");
	std::ofstream(disc / "DATA" / "X.BIN") << "x";
	std::ofstream(dir / "outside" / "secret") << "s";
	// One link leaves the root and the other stays in it, so the cases show that the destination
	// decides, not the mere presence of a link.
	fs::create_directory_symlink(dir / "outside", host / "escape");
	fs::create_directory_symlink(host / "Data", host / "inner");
	const GuestDeviceRoots roots{host, disc, mc};

	const std::pair<const char*, fs::path> accepted[] = {
		{"HOST0:Data\\Save.bin", host / "Data/Save.bin"},
		{"host0:", host},
		{"host0://x//y", host / "x/y"},
		{"host0:a/../b", host / "b"},
		{"host0:inner/f", host / "inner/f"}, // a link that stays inside is fine
		{"cdrom0:\\DATA\\X.BIN;1", disc / "DATA/X.BIN"},
		{"cdrom0:data/x.bin", disc / "DATA/X.BIN"}, // upper-case disc names match per component
		{"data\\X.bin;3", disc / "DATA/X.BIN"},
		{"cdrom0:data/new.bin", disc / "DATA/new.bin"}, // a missing name keeps the guest's case
		{"mc0:save", mc / "save"},
	};
	for (const auto& [guest, expected] : accepted)
	{
		fs::path out;
		EXPECT_TRUE(translateGuestPathToHost(guest, roots, out)) << guest;
		EXPECT_EQ(out, expected.lexically_normal()) << guest;
	}

	// "a/../../x" climbs one level above the root, unlike the accepted "a/../b". The link "escape"
	// is refused even when nothing follows it. Native and rom0 paths parse well but have no root
	// here, so recognising a device is not enough to translate it.
	const char* refused[] = {
		"host0:../x", "host0:a/../../x", "cdrom0:..", "host0:escape/secret", "host0:escape", "host0:C:x", "C:\\Windows\\x",
		"C:/x", "rom0:ROMVER", "mc1:/SAVE", "",
	};
	for (const char* guest : refused)
	{
		// Starts non-empty so the check below proves that a refusal clears the output.
		fs::path out = "untouched";
		EXPECT_FALSE(translateGuestPathToHost(guest, roots, out)) << guest;
		EXPECT_TRUE(out.empty()) << guest;
	}

	fs::path out;
	// A device whose root is empty refuses even a harmless name.
	EXPECT_FALSE(translateGuestPathToHost("host0:x", GuestDeviceRoots{{}, disc, mc}, out));
}

// Links that lead nowhere are refused whatever they name: inside the root or
// out of it, as the last element or on the way. Opening through one would
// create its target wherever that is.
TEST(GuestPath, LinksThatLeadNowhereAreRefused)
{
	testsupport::TempDir dir;
	const fs::path mc = dir / "mc";
	fs::create_directories(mc / "SAVE");
	fs::create_directories(dir / "outside");
	std::ofstream(mc / "SAVE" / "real.bin") << "r";
	// Link targets are relative to the folder holding the link, so this one names a missing file
	// in the existing "outside" folder, where opening for writing could create it.
	fs::create_symlink("../outside/planted.txt", mc / "dangling");
	fs::create_symlink("SAVE/not-yet.bin", mc / "inside-dangling");
	fs::create_directory_symlink("../outside/nodir", mc / "nodir");
	// Points at itself, so following it never arrives at a file.
	fs::create_symlink("loop", mc / "loop");
	fs::create_symlink("SAVE/real.bin", mc / "real");
	const GuestDeviceRoots roots{dir / "host", dir / "disc", mc};
	for (const char* guest : {"mc0:dangling", "mc0:DANGLING", "mc0:inside-dangling", "mc0:nodir", "mc0:nodir/x",
			 "mc0:dangling/x", "mc0:loop", "mc0:loop/x"})
	{
		fs::path out;
		EXPECT_FALSE(translateGuestPathToHost(guest, roots, out)) << guest;
		EXPECT_TRUE(out.empty()) << guest;
	}
	fs::path out;
	EXPECT_TRUE(translateGuestPathToHost("mc0:real", roots, out)) << "a link to a file inside is followed";
	// The result is the link's own path, not the file it leads to.
	EXPECT_EQ(out, mc / "real");
	// A file that does not exist yet is accepted when it is no link and its folder lies inside the
	// root; otherwise new saves could not be created.
	EXPECT_TRUE(staysBeneathRoot(mc, mc / "SAVE" / "new.bin"));
	EXPECT_FALSE(staysBeneathRoot(mc, mc / "dangling"));
	EXPECT_FALSE(staysBeneathRoot(mc, mc / ".." / "outside"));
}
