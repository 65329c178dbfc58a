// Stands in for a onefile executable whose child start Wine fails, for the
// tests of the test support's one rerun:
//   flaky_start COUNT_FILE FAILURES CODE
// The first FAILURES runs (counted in COUNT_FILE) leave a directory with a
// file where a real run leaves its unpack directory
// ("%TEMP%\onefile_<pid>_...") and end
// as the bootstrap does when the child's start fails with CODE; later runs
// print "ran" and succeed.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) return 90;
    int runs = 0;
    if (FILE* const count = _wfopen(argv[1], L"rb")) {
        if (fscanf(count, "%d", &runs) != 1) runs = 0;
        fclose(count);
    }
    FILE* const count = _wfopen(argv[1], L"wb");
    if (count == nullptr) return 91;
    fprintf(count, "%d\n", runs + 1);
    fclose(count);

    if (runs >= _wtoi(argv[2])) {
        puts("ran");
        return 0;
    }
    wchar_t directory[MAX_PATH + 64];
    const DWORD length = GetTempPathW(MAX_PATH + 1, directory);
    swprintf(directory + length, 64, L"onefile_%lu_000000_flaky", GetCurrentProcessId());
    CreateDirectoryW(directory, nullptr);
    wcscat(directory, L"\\left.txt");
    if (FILE* const left = _wfopen(directory, L"w")) fclose(left);
    fprintf(stderr, "Error, couldn't launch child ([Error %ls] Internal error.)\n", argv[3]);
    return 2;
}
