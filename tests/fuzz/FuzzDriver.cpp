// The fuzz targets' driver for builds without libFuzzer (g++): it runs each
// file named on the command line, then -runs=N deterministic mutations of the
// target's seeds. Every input is held to the bound of what its data can
// describe: the memory the run holds at once may grow by no more than 64 KiB
// per input byte over a fixed 16 MiB (a target may ask for more with
// FUZZ_FIXED_MIB), or the driver stops with the input
// written out. With clang the same targets link against -fsanitize=fuzzer
// instead of this file.

#include "fuzz/FuzzTarget.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#ifndef FUZZ_FIXED_MIB
#define FUZZ_FIXED_MIB 16
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FUZZ_HOOKS_MALLOC 0
#else
#define FUZZ_HOOKS_MALLOC 1
#endif

namespace
{
	std::atomic<int64_t> g_held{0};
	std::atomic<int64_t> g_peak{0};
	std::atomic<bool> g_counting{false};

#if FUZZ_HOOKS_MALLOC
	void added(void* p)
	{
		if (!p || !g_counting.load(std::memory_order_relaxed))
			return;
		const int64_t now = g_held.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) + static_cast<int64_t>(malloc_usable_size(p));
		int64_t peak = g_peak.load(std::memory_order_relaxed);
		while (now > peak && !g_peak.compare_exchange_weak(peak, now))
		{
		}
	}
	void removed(void* p)
	{
		if (p && g_counting.load(std::memory_order_relaxed))
			g_held.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
	}
#endif
} // namespace

#if FUZZ_HOOKS_MALLOC
// The C libraries (libpng, libjpeg, libwebp) allocate with malloc: counted
// too, through the C library's own entry points.
extern "C"
{
	void* __libc_malloc(size_t);
	void* __libc_calloc(size_t, size_t);
	void* __libc_realloc(void*, size_t);
	void __libc_free(void*);
	void* __libc_memalign(size_t, size_t);

	void* malloc(size_t n)
	{
		void* p = __libc_malloc(n);
		added(p);
		return p;
	}
	void* calloc(size_t n, size_t m)
	{
		void* p = __libc_calloc(n, m);
		added(p);
		return p;
	}
	void* realloc(void* old, size_t n)
	{
		const int64_t before = old ? static_cast<int64_t>(malloc_usable_size(old)) : 0;
		void* p = __libc_realloc(old, n);
		if ((p || n == 0) && old && g_counting.load(std::memory_order_relaxed))
			g_held.fetch_sub(before);
		if (p)
			added(p);
		return p;
	}
	void free(void* p)
	{
		removed(p);
		__libc_free(p);
	}
	void* memalign(size_t a, size_t n)
	{
		void* p = __libc_memalign(a, n);
		added(p);
		return p;
	}
	int posix_memalign(void** out, size_t a, size_t n)
	{
		void* p = __libc_memalign(a, n);
		if (!p)
			return ENOMEM;
		added(p);
		*out = p;
		return 0;
	}
	void* aligned_alloc(size_t a, size_t n)
	{
		void* p = __libc_memalign(a, n);
		added(p);
		return p;
	}
}
#else
// Under the sanitizers their allocator reports every allocation, C and C++.
extern "C"
{
	int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t), void (*)(const volatile void*));
	size_t __sanitizer_get_allocated_size(const volatile void*);
}

namespace
{
	void sanitizerMalloc(const volatile void*, size_t n)
	{
		if (!g_counting.load(std::memory_order_relaxed))
			return;
		const int64_t now = g_held.fetch_add(static_cast<int64_t>(n)) + static_cast<int64_t>(n);
		int64_t peak = g_peak.load(std::memory_order_relaxed);
		while (now > peak && !g_peak.compare_exchange_weak(peak, now))
		{
		}
	}
	void sanitizerFree(const volatile void* p)
	{
		if (p && g_counting.load(std::memory_order_relaxed))
			g_held.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(p)));
	}
	[[maybe_unused]] const bool s_hooked = __sanitizer_install_malloc_and_free_hooks(sanitizerMalloc, sanitizerFree) != 0;
} // namespace
#endif

namespace
{
	std::filesystem::path g_dir;

	uint64_t g_state = 0x9E3779B97F4A7C15ull;
	uint64_t next()
	{
		g_state ^= g_state << 13;
		g_state ^= g_state >> 7;
		g_state ^= g_state << 17;
		return g_state;
	}
	size_t below(size_t n) { return n ? static_cast<size_t>(next() % n) : 0; }

	// Words a header check has to get right.
	constexpr uint32_t kInteresting[] = {0, 1, 0x7F, 0x80, 0xFF, 0x100, 0x4000, 0x4001, 0x7FFF, 0x8000, 0xFFFF, 0x10000,
		0x7FFFFFF0, 0x7FFFFFFF, 0x80000000, 0xFFFFFFF0, 0xFFFFFFFF};

	void mutate(std::vector<uint8_t>& d)
	{
		const int steps = 1 + static_cast<int>(below(4));
		for (int s = 0; s < steps; s++)
		{
			switch (below(7))
			{
				case 0:
					if (!d.empty())
						d[below(d.size())] ^= static_cast<uint8_t>(1u << below(8));
					break;
				case 1:
					if (!d.empty())
						d[below(d.size())] = static_cast<uint8_t>(next());
					break;
				case 2:
					if (d.size() >= 4)
					{
						const uint32_t v = kInteresting[below(std::size(kInteresting))];
						const size_t at = below(d.size() - 3);
						if (next() & 1)
							std::memcpy(&d[at], &v, 4);
						else
							for (int i = 0; i < 4; i++)
								d[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
					}
					break;
				case 3:
					d.resize(below(d.size() + 1));
					break;
				case 4:
				{
					const size_t at = below(d.size() + 1), n = 1 + below(16);
					d.insert(d.begin() + static_cast<std::ptrdiff_t>(at), n, static_cast<uint8_t>(next()));
					break;
				}
				case 5:
					if (!d.empty())
					{
						const size_t at = below(d.size()), n = std::min(d.size() - at, 1 + below(32));
						d.erase(d.begin() + static_cast<std::ptrdiff_t>(at), d.begin() + static_cast<std::ptrdiff_t>(at + n));
					}
					break;
				default:
					if (d.size() >= 2)
					{
						const size_t from = below(d.size()), n = std::min(d.size() - from, 1 + below(64));
						const std::vector<uint8_t> piece(d.begin() + static_cast<std::ptrdiff_t>(from),
							d.begin() + static_cast<std::ptrdiff_t>(from + n));
						d.insert(d.begin() + static_cast<std::ptrdiff_t>(below(d.size() + 1)), piece.begin(), piece.end());
					}
					break;
			}
		}
	}

	// Each input is written here before it runs, so the one a sanitizer
	// stopped on is at hand afterwards.
	std::filesystem::path g_current;

	bool runOne(const std::vector<uint8_t>& input, uint64_t index)
	{
		std::ofstream(g_current, std::ios::binary | std::ios::trunc)
			.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
		// The input's own bytes are held before the count starts.
		const int64_t bound = (int64_t(FUZZ_FIXED_MIB) << 20) + static_cast<int64_t>(input.size()) * 65536;
		g_held.store(0);
		g_peak.store(0);
		g_counting.store(true);
		LLVMFuzzerTestOneInput(input.data(), input.size());
		g_counting.store(false);
		const int64_t peak = g_peak.load();
		if (peak <= bound)
			return true;
		const std::filesystem::path out = std::filesystem::current_path() / ("fuzz-over-bound-" + std::to_string(index));
		std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
		std::fprintf(stderr, "input %llu of %zu bytes held %lld bytes at once, beyond its bound of %lld; written to %s\n",
			static_cast<unsigned long long>(index), input.size(), static_cast<long long>(peak), static_cast<long long>(bound),
			out.c_str());
		return false;
	}
} // namespace

std::string fuzz::writeInput(const uint8_t* data, size_t size, const char* name)
{
	const std::filesystem::path p = g_dir / name;
	std::FILE* f = std::fopen(p.c_str(), "wb");
	if (f)
	{
		if (size)
			std::fwrite(data, 1, size, f);
		std::fclose(f);
	}
	return p.string();
}

int main(int argc, char** argv)
{
	long runs = 1000;
	std::vector<std::vector<uint8_t>> corpus;
	for (int i = 1; i < argc; i++)
	{
		if (std::strncmp(argv[i], "-runs=", 6) == 0)
			runs = std::strtol(argv[i] + 6, nullptr, 10);
		else if (std::strncmp(argv[i], "-seed=", 6) == 0)
			g_state = std::strtoull(argv[i] + 6, nullptr, 10) | 1;
		else
		{
			std::ifstream in(argv[i], std::ios::binary);
			corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
		}
	}
	g_dir = std::filesystem::temp_directory_path() / ("brontal_fuzz_" + std::to_string(::getpid()));
	std::filesystem::create_directories(g_dir);
	g_current = g_dir / "running-input";
	std::fprintf(stderr, "each input is written to %s while it runs\n", g_current.c_str());
	int status = 0;
	uint64_t index = 0;
	// Made first: making them pays the target's one-time start-up, which no
	// input is held to.
	const std::vector<std::vector<uint8_t>> seeds = fuzz::seeds();
	for (const std::vector<uint8_t>& c : corpus)
		if (!runOne(c, index++))
			status = 1;
	for (const std::vector<uint8_t>& s : seeds)
		if (!runOne(s, index++))
			status = 1;
	if (seeds.empty() && corpus.empty())
	{
		std::fprintf(stderr, "no seeds and no corpus\n");
		status = 1;
	}
	for (long r = 0; r < runs && status == 0 && !seeds.empty(); r++)
	{
		std::vector<uint8_t> d = seeds[below(seeds.size())];
		mutate(d);
		if (!runOne(d, index++))
			status = 1;
	}
	if (fuzz::finish)
		fuzz::finish();
	std::error_code ec;
	std::filesystem::remove_all(g_dir, ec);
	std::printf("%llu inputs run, %s\n", static_cast<unsigned long long>(index), status ? "FAILED" : "every one within its bound");
	return status;
}
