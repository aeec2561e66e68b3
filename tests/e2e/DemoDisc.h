#pragma once
// The demonstration's disc and what its runs are read with: the boot files,
// the scene's short VAG, the disc image, the loader pinned to lavapipe with
// the validation layer, and the words of its memory dump. Shared by the
// end-to-end tests and the benchmarks that run the demonstration.

#include "support/TestSupport.h"
#include "tools/kw2gen/ElfImage.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace demodisc
{
	namespace fs = std::filesystem;

	constexpr const char* kLavapipeIcd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
	constexpr const char* kValidationLayer = "/usr/share/vulkan/explicit_layer.d/VkLayer_khronos_validation.json";
	inline const std::string kSystemCnf = "BOOT2 = cdrom0:\\TQRA_205.17;1\r\nVER = 1.00\r\nVMODE = NTSC\r\n";

	inline std::string le32(uint32_t v)
	{
		std::string s(4, '\0');
		for (int k = 0; k < 4; ++k)
			s[k] = static_cast<char>(v >> (8 * k));
		return s;
	}

	inline std::string be32(uint32_t v)
	{
		std::string s(4, '\0');
		for (int k = 0; k < 4; ++k)
			s[k] = static_cast<char>(v >> (24 - 8 * k));
		return s;
	}

	// The scene's short VAG: a tone in ADPCM blocks without prediction, the
	// last one marked as the end.
	inline std::string sceneVag()
	{
		constexpr int kBlocks = 200;
		std::string data(16, '\0');
		for (int b = 0; b < kBlocks; ++b)
		{
			data += static_cast<char>(8); // shift 8, filter 0
			data += static_cast<char>(b + 1 == kBlocks ? 1 : 0);
			for (int i = 0; i < 14; ++i)
				data += static_cast<char>(i < 7 ? 0x55 : 0xBB);
		}
		std::string h(48, '\0');
		h.replace(0, 4, "VAGp");
		h.replace(4, 4, be32(0x20));
		h.replace(12, 4, be32(static_cast<uint32_t>(data.size())));
		h.replace(16, 4, be32(48000));
		return h + data;
	}

	// SYSTEM.CNF, the boot executable it names and the IOP module.
	inline void writeBootFiles(const fs::path& tree)
	{
		testsupport::writeFile(tree / "SYSTEM.CNF", kSystemCnf);
		testsupport::writeFile(tree / "TQRA_205.17", testsupport::readFile(DEMO_ELF));
		testsupport::writeFile(tree / "DEMO.IRX", testsupport::readFile(DEMO_IRX));
	}

	// The command that makes the disc image of a tree; the caller says where its output goes.
	inline std::string isoCommand(const fs::path& tree, const fs::path& iso)
	{
		return "xorriso -as mkisofs -quiet -o " + testsupport::shellQuote(iso.string()) + " " + testsupport::shellQuote(tree.string());
	}

	// The loader pinned to lavapipe with the validation layer on, which writes
	// whatever it finds into dir/validation.txt: the words for env, each with
	// a space before it.
	inline std::string validationEnvironment(const fs::path& dir)
	{
		const fs::path settings = dir / "vk_layer_settings.txt";
		testsupport::writeFile(settings, "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
										 "khronos_validation.report_flags = error,warn,perf\n"
										 "khronos_validation.log_filename = " +
											 (dir / "validation.txt").string() + "\n");
		return std::string(" VK_ICD_FILENAMES=") + kLavapipeIcd + " VK_DRIVER_FILES=" + kLavapipeIcd +
			" VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation VK_LAYER_SETTINGS_PATH=" + testsupport::shellQuote(settings.string());
	}

	inline std::optional<uint32_t> symbolAddress(const kw2gen::ElfImage& elf, const std::string& name)
	{
		for (const kw2gen::ElfSymbol& s : elf.symbols)
			if (s.name == name)
				return s.address;
		return std::nullopt;
	}

	// A word of the memory dump; 0 past its end.
	inline uint32_t ramWord(const std::vector<uint8_t>& ram, uint32_t address)
	{
		uint32_t v = 0;
		if (size_t{address} + 4 <= ram.size())
			std::memcpy(&v, ram.data() + address, 4);
		return v;
	}
} // namespace demodisc
