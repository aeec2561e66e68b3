/*
 * Hands the process arguments to qvShellMain and returns its result as the exit code.
 */
#include "src/QvMain.h"

int main(int argc, char** argv)
{
	return qvShellMain(argc, argv);
}
