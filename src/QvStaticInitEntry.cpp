// The executable's static initialisation, in the order qvRunStaticInitialisers gives.

#include "src/QvStaticInit.h"

namespace
{
	struct QvStaticInitialisation
	{
		QvStaticInitialisation() { qvRunStaticInitialisers(); }
	};
	const QvStaticInitialisation kQvStaticInitialisation;
} // namespace
