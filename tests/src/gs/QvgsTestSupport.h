#pragma once
// Pieces the GS thread's tests share: a runtime link whose runtime runs
// nothing, a renderer that shows one fixed picture, and a gate that holds
// the GS thread.

#include "src/QvRuntimeLink.h"
#include "src/gs/Qvgs.h"

#include "runtime/KW2Runtime.h"

#include "GS/Renderers/Common/GS.h"
#include "GS/Renderers/Common/GSRenderer.h"

#include <atomic>
#include <thread>
#include <vector>

namespace qvgstest
{
	// The runtime is only there to be attached to.
	class IdleRuntimeLink final : public QvRuntimeLink
	{
	public:
		KW2Runtime runtime;
		bool initialize(const char*) override { return true; }
		void applyPaths(const QvRuntimePaths&) override {}
		void setGuestMemoryLayout(uint32_t, uint32_t, uint32_t, uint32_t) override {}
		bool loadElf(const std::string&) override { return false; }
		void run() override {}
		void requestStop() override {}
		const uint8_t* guestRam() const override { return nullptr; }
		std::optional<uint64_t> vblankCount() const override { return std::nullopt; }
		void setVblankRate(int) override {}
		void closeGuestFiles() override {}
		KW2Runtime* kw2Runtime() override { return &runtime; }
	};

	// Its output is a w x h picture of pixel(x, y), uploaded on the first call.
	class PictureRenderer final : public GSRenderer
	{
	public:
		using PixelFunction = u32 (*)(int x, int y);
		PictureRenderer(int w, int h, PixelFunction pixel)
			: m_w(w)
			, m_h(h)
			, m_pixel(pixel)
		{
		}

		void Draw() override {}
		GSTexture* GetOutput(int, float& scale, int& y_offset) override
		{
			scale = 1.0f;
			y_offset = 0;
			if (!m_picture)
			{
				m_picture = g_gs_device->CreateTexture(m_w, m_h, 1, GSTexture::Format::Color);
				std::vector<u32> px(static_cast<size_t>(m_w) * m_h);
				for (int y = 0; y < m_h; y++)
					for (int x = 0; x < m_w; x++)
						px[static_cast<size_t>(y) * m_w + x] = m_pixel(x, y);
				if (m_picture)
					m_picture->Update(GSRect(0, 0, m_w, m_h), px.data(), m_w * 4, 0);
			}
			return m_picture;
		}
		void Destroy() override
		{
			if (m_picture && g_gs_device)
				g_gs_device->Recycle(m_picture);
			m_picture = nullptr;
			GSRenderer::Destroy();
		}

	private:
		int m_w, m_h;
		PixelFunction m_pixel;
		GSTexture* m_picture = nullptr;
	};

	class GsGate
	{
	public:
		std::atomic<bool> entered{false};
		std::atomic<bool> released{false};
		std::thread holder;

		// Holds the GS thread inside a run request until release().
		void hold()
		{
			holder = std::thread([this] {
				qvgsRunOnGsThread([this] {
					entered.store(true);
					entered.notify_all();
					released.wait(false);
				});
			});
			entered.wait(false);
		}
		void release()
		{
			released.store(true);
			released.notify_all();
			if (holder.joinable())
				holder.join();
		}
		~GsGate() { release(); }
	};
} // namespace qvgstest
