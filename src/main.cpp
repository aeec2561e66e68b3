#include <cstdio>

int main(int argc, char** argv)
{
	(void)argc;
	(void)argv;
	std::fprintf(stderr, "[qv] brontal: the application shell is not available in this build\n");
	return 1;
}
