// bench_tool built plain: the reference for a onefile start.
#include "tool.h"

int wmain(int argc, wchar_t** argv) { return tool_main(argc, argv); }
