// A small command-line program for the start-overhead figure, built twice:
// as a plain executable (tool_exe.cpp) and as the main DLL of a onefile
// executable (tool_dll.cpp), so the two differ only in how they start.
#pragma once

// bench_tool -V       prints the program's and zstd's version
// bench_tool FILE     prints FILE's size and its size compressed at level 3
int tool_main(int argc, wchar_t** argv);
