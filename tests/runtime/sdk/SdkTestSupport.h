#pragma once
// A runtime with guest memory, a reset context and small helpers to place
// arguments and bytes for the SDK handler tests.

#include "runtime/KW2Runtime.h"
#include "support/CardFolderScope.h"
#include "runtime/sdk/SdkHandlers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

// A handler with the name it is bound under, for tables made from the lists
// of handlers: {KW2_SDK_HANDLERS(KW2_NAMED_HANDLER)}.
struct NamedHandler
{
	const char* name;
	RecompiledFunction f;
};
#define KW2_NAMED_HANDLER(name) NamedHandler{#name, &kw2_stubs::name},

class SdkTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		rt = std::make_unique<KW2Runtime>();
		cards = std::make_unique<testsupport::CardFolderScope>(*rt);
		ASSERT_TRUE(rt->memory.initialize(0x2000000));
		ram = rt->memory.rdram();
		spr = rt->memory.scratchpad();
		ctx.reset();
		ctx.setGprWord(GPR_SP, 0x1f0000);
		ctx.setGprWord(GPR_RA, 0x150000);
	}

	void call(RecompiledFunction f) { f(ram, &ctx, rt.get()); }

	// a0, a1, ... t3 from the list.
	void args(std::initializer_list<uint32_t> values)
	{
		uint32_t reg = GPR_A0;
		for (uint32_t v : values)
			ctx.setGprWord(reg++, static_cast<int32_t>(v));
	}

	void putBytes(uint32_t offset, const void* data, size_t length) { std::memcpy(ram + offset, data, length); }
	void putString(uint32_t offset, const std::string& s) { std::memcpy(ram + offset, s.c_str(), s.size() + 1); }
	void putWord(uint32_t offset, uint32_t value) { std::memcpy(ram + offset, &value, 4); }
	void putFloats(uint32_t offset, std::initializer_list<float> values)
	{
		for (float f : values)
		{
			std::memcpy(ram + offset, &f, 4);
			offset += 4;
		}
	}
	uint32_t wordAt(uint32_t offset) const
	{
		uint32_t v;
		std::memcpy(&v, ram + offset, 4);
		return v;
	}
	float floatAt(uint32_t offset) const
	{
		float f;
		std::memcpy(&f, ram + offset, 4);
		return f;
	}
	std::string stringAt(uint32_t offset) const { return reinterpret_cast<const char*>(ram + offset); }

	int64_t v0() const { return ctx.r[GPR_V0].s64[0]; }
	uint64_t v0High() const { return ctx.r[GPR_V0].u64[1]; }

	std::unique_ptr<KW2Runtime> rt;
	std::unique_ptr<testsupport::CardFolderScope> cards; // goes before the runtime
	uint8_t* ram = nullptr;
	uint8_t* spr = nullptr;
	R5900Context ctx;
};
