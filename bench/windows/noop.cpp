// A Windows program that does nothing: the cost of one process start, and
// (with ONEFILE_BENCH_REPORT set) the memory of a process that does no work.
#include "report.h"

int wmain() {
    report_memory(L"noop");
    return 0;
}
