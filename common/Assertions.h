#pragma once
// The assertion handler of the graphics, VU, IPU and SPU2 code: freezes the
// other threads, reports the failed check on standard error and in a message
// box, and lets the user abort (exit code 0xBAADC0DE), break into a debugger
// (when one is attached; otherwise Retry goes on as Ignore) or go on.

// The other threads are frozen with the signal SIGRTMIN + 3, which nothing
// else in the program may use. Returns only when the user chose Retry or Ignore.
void ReportAssertionFailure(const char* file, int line, const char* function, const char* message);

// The source names assertion reports carry, one per unit: the names the
// messages have always shown, wherever the unit's files sit now. A unit split
// over several files reports under the first one's name.
namespace AssertionSource
{
	inline constexpr char GS[] = "GS/GS";
	inline constexpr char GSClut[] = "GS/GSClut";
	inline constexpr char GSLocalMemory[] = "GS/GSLocalMemory";
	inline constexpr char GSState[] = "GS/GSState";
	inline constexpr char GSWrappedMemory[] = "GS/GSWrappedMemory";
	inline constexpr char GSDevice[] = "GS/Renderers/Common/GSDevice";
	inline constexpr char GSFastList[] = "GS/Renderers/Common/GSFastList";
	inline constexpr char GSRenderer[] = "GS/Renderers/Common/GSRenderer";
	inline constexpr char GSTexture[] = "GS/Renderers/Common/GSTexture";
	inline constexpr char GSDevice11[] = "GS/Renderers/DX11/GSDevice11";
	inline constexpr char GSTexture11[] = "GS/Renderers/DX11/GSTexture11";
	inline constexpr char D3D12DescriptorHeapManager[] = "GS/Renderers/DX12/D3D12DescriptorHeapManager";
	inline constexpr char D3D12StreamBuffer[] = "GS/Renderers/DX12/D3D12StreamBuffer";
	inline constexpr char GSDevice12[] = "GS/Renderers/DX12/GSDevice12";
	inline constexpr char GSTexture12[] = "GS/Renderers/DX12/GSTexture12";
	inline constexpr char GSRendererHW[] = "GS/Renderers/HW/GSRendererHW";
	inline constexpr char GSTextureCache[] = "GS/Renderers/HW/GSTextureCache";
	inline constexpr char GSNewCodeGenerator[] = "GS/Renderers/SW/GSNewCodeGenerator";
	inline constexpr char GSRasterizer[] = "GS/Renderers/SW/GSRasterizer";
	inline constexpr char GSDeviceVK[] = "GS/Renderers/Vulkan/GSDeviceVK";
	inline constexpr char GSTextureVK[] = "GS/Renderers/Vulkan/GSTextureVK";
	inline constexpr char VKLoader[] = "GS/Renderers/Vulkan/VKLoader";
	inline constexpr char VKStreamBuffer[] = "GS/Renderers/Vulkan/VKStreamBuffer";
	inline constexpr char VKSwapChain[] = "GS/Renderers/Vulkan/VKSwapChain";
	inline constexpr char HeapArray[] = "common/HeapArray";
	inline constexpr char SmallString[] = "common/SmallString";
	inline constexpr char WinThreads[] = "common/Windows/WinThreads";
} // namespace AssertionSource

enum class AssertionChoice
{
	Abort,
	Retry,
	Ignore,
};

// Answers the box in place of the user; the text is the box's text. A null
// prompt restores the message box. Returns the previous prompt.
using AssertionPromptFunction = AssertionChoice (*)(const char* text);
AssertionPromptFunction SetAssertionPrompt(AssertionPromptFunction prompt);

// Installs a prompt for a scope and puts the previous one back when the scope
// ends, however it ends (a failed test assertion included).
class ScopedAssertionPrompt
{
public:
	explicit ScopedAssertionPrompt(AssertionPromptFunction prompt)
		: m_previous(SetAssertionPrompt(prompt))
	{
	}
	~ScopedAssertionPrompt() { SetAssertionPrompt(m_previous); }
	ScopedAssertionPrompt(const ScopedAssertionPrompt&) = delete;
	ScopedAssertionPrompt& operator=(const ScopedAssertionPrompt&) = delete;

private:
	AssertionPromptFunction m_previous;
};

#define BRONTAL_ASSERT(cond, msg) \
	do \
	{ \
		if (!(cond)) [[unlikely]] \
			ReportAssertionFailure(__FILE__, __LINE__, __PRETTY_FUNCTION__, msg); \
	} while (0)

#define BRONTAL_FAIL(msg) ReportAssertionFailure(__FILE__, __LINE__, __PRETTY_FUNCTION__, msg)
