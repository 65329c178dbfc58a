// Memory counters for the benchmarks, as the system reports them.
#pragma once

// When ONEFILE_BENCH_REPORT names a file, appends one line to it:
//   <label> <peak working set> <working set> <pagefile usage>
// in bytes, for the calling process. Pagefile usage is the process's private
// memory: committed bytes on Windows, resident anonymous memory under Wine
// (whose PeakPagefileUsage is no peak, so the current value is given).
void report_memory(const wchar_t* label);
