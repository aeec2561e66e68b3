#pragma once
// The one host signature of translated functions, hooks and SDK handlers.

#include <cstdint>

struct R5900Context;
class KW2Runtime;

using RecompiledFunction = void (*)(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime);
