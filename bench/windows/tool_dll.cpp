// bench_tool as the main DLL of a onefile executable.
#include "tool.h"

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t** argv, const wchar_t*) {
    return tool_main(argc, argv);
}
