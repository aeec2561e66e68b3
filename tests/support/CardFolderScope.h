#pragma once
// Every IOP reset opens the memory cards, which makes their folders: this
// points the runtime's card folder into a private temporary folder while it
// lives and puts the previous paths back after, so a test leaves no mc0/ and
// mc1/ in the working or the temporary folder. Declare it after the runtime
// it is given.

#include "runtime/KW2Runtime.h"
#include "support/TestSupport.h"

namespace testsupport
{
	class CardFolderScope
	{
	public:
		explicit CardFolderScope(KW2Runtime& runtime) : m_runtime(runtime), m_saved(runtimePaths())
		{
			RuntimePaths p = m_saved;
			p.memoryCardRoot = m_dir / "mc0";
			m_runtime.applyPaths(p);
		}
		~CardFolderScope() { m_runtime.applyPaths(m_saved); }
		CardFolderScope(const CardFolderScope&) = delete;
		CardFolderScope& operator=(const CardFolderScope&) = delete;

	private:
		KW2Runtime& m_runtime;
		RuntimePaths m_saved;
		TempDir m_dir;
	};
} // namespace testsupport
