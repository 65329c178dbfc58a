// Ends the process the ways the bootstrap can, so tests can watch the exact
// bytes on each stream and the exit status:
//   errors_harness fatal MESSAGE
//   errors_harness with-code MESSAGE CODE
//   errors_harness expand FAULT TEMPLATE [NAME [CODE]]
//                           FAULT: template, unknown, no-value or too-long; the
//                           capacity is a path buffer's, 4096 units
//   errors_harness stop
#include <stdlib.h>
#include <wchar.h>

#include "errors/fatal.h"

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 90;
    char message[256] = "";
    if (argc > 2) wcstombs(message, argv[2], sizeof message - 1);
    const wchar_t* const kind = argv[1];
    if (wcscmp(kind, L"fatal") == 0) fatal_error(message);
    if (wcscmp(kind, L"with-code") == 0 && argc > 3) {
        fatal_error_with_code(message, static_cast<uint32_t>(wcstoul(argv[3], nullptr, 0)));
    }
    if (wcscmp(kind, L"expand") == 0 && argc > 3) {
        expand_failure failure;
        failure.capacity = 4096;
        const wchar_t* const fault = argv[2];
        if (wcscmp(fault, L"template") == 0) failure.fault = expand_fault::template_too_long;
        if (wcscmp(fault, L"unknown") == 0) failure.fault = expand_fault::unknown_placeholder;
        if (wcscmp(fault, L"no-value") == 0) failure.fault = expand_fault::no_value;
        if (wcscmp(fault, L"too-long") == 0) failure.fault = expand_fault::value_too_long;
        if (argc > 4) {
            failure.placeholder = argv[4];
            failure.placeholder_length = wcslen(argv[4]);
        }
        if (argc > 5) failure.error_code = static_cast<uint32_t>(wcstoul(argv[5], nullptr, 0));
        fatal_expand_error(argv[3], failure);
    }
    if (wcscmp(kind, L"stop") == 0) stop_immediately();
    return 91;
}
