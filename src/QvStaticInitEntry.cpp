// The executable's static initialisation, in the order qvRunStaticInitialisers gives.

#include "src/QvStaticInit.h"

namespace
{
	struct QvStaticInitialisation
	{
		QvStaticInitialisation() { qvRunStaticInitialisers(); }
	};
	// Ahead of every other initialiser of the program, so the function table is
	// filled before anything else runs.
	__attribute__((init_priority(101))) const QvStaticInitialisation kQvStaticInitialisation;
} // namespace
