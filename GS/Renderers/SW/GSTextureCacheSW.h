#pragma once
// The software renderer's textures: linear texel buffers decoded block by block
// from GS local memory on demand, filed under every page they cover so that a
// write invalidates exactly the textures on its pages, and aged per frame.

#include "GS/Memory/GSLocalMemory.h"
#include "GS/State/GSRegisterImages.h"
#include "GS/Renderers/Common/GSFastList.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_set>

class GSTextureCacheSW
{
public:
	class Texture
	{
	public:
		// Textures larger than 1024 texels a side cannot be indexed by the
		// 128 x 128 valid bits of a wrapping texture.
		static constexpr uint32_t MaxSizeShift = 10;

		Texture(GSLocalMemory& mem, uint32_t rowShift, const GIFRegTEX0& TEX0, const GIFRegTEXA& TEXA);
		virtual ~Texture();
		Texture(const Texture&) = delete;
		Texture& operator=(const Texture&) = delete;

		void Reset(uint32_t rowShift, const GIFRegTEX0& TEX0, const GIFRegTEXA& TEXA);
		// Makes every block meeting r valid; false only when the buffer
		// cannot be allocated. r lies within the texture.
		bool Update(const GSRect& r);

		// Tests fill new and reset texel buffers with this byte so that a read
		// of a texel never decoded shows in the picture; -1 keeps zeros.
		static void SetUndecodedFill(int byte) { s_undecodedFill.store(byte, std::memory_order_relaxed); }

		uint32_t Width() const { return 1u << m_tw; }
		uint32_t Height() const { return 1u << m_th; }
		uint32_t Pitch() const { return (m_palette ? 1u : 4u) << m_rowShift; }
		size_t BufferSize() const { return m_bufferSize; }

		GSLocalMemory& m_mem;
		GSOffset m_offset;
		GSOffset::PageWalker m_pages;
		GIFRegTEX0 m_TEX0;
		GIFRegTEXA m_TEXA;
		uint8_t* m_buffer = nullptr;
		uint32_t m_rowShift = 0;
		uint32_t m_age = 0;
		bool m_complete = false;
		bool m_wraps = false;
		bool m_palette = false;
		const GSPageBlockMap* m_pageBlockMasks = nullptr;
		std::array<uint32_t, 512> m_validBlocks{};
		std::array<uint16_t, 512> m_listSlot{};
		uint64_t m_sharedBitsRow = 0;

	private:
		void FreeBuffer();
		void FillUndecoded();
		static inline std::atomic<int> s_undecodedFill{-1};
		uint32_t m_tw = 0, m_th = 0; // TW and TH, at most MaxSizeShift
		size_t m_bufferSize = 0;
	};

	explicit GSTextureCacheSW(GSLocalMemory& mem);
	virtual ~GSTextureCacheSW();
	GSTextureCacheSW(const GSTextureCacheSW&) = delete;
	GSTextureCacheSW& operator=(const GSTextureCacheSW&) = delete;

	// Never null. rowShift 0 lets the texture choose its row width.
	Texture* Lookup(const GIFRegTEX0& TEX0, const GIFRegTEXA& TEXA, uint32_t rowShift = 0);
	void InvalidatePages(const GSOffset::PageWalker& pages, uint32_t psm);
	// Once per frame, with no draw using a texture.
	void IncAge();
	void RemoveAll();

	size_t TextureCount() const { return m_textures.size(); }
	const FastList<Texture*>& PageList(uint32_t page) const { return *m_pageLists[page & 511]; }

private:
	void RemoveFromLists(Texture* t);

	GSLocalMemory& m_mem;
	std::unordered_set<Texture*> m_textures;
	std::array<std::unique_ptr<FastList<Texture*>>, 512> m_pageLists;
};
