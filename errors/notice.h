// A line on standard error that tells the user why something did not work
// as it should, while the run goes on (the cache not used, see
// errors/messages.h for the texts).
#pragma once

#include <stdint.h>

// format holds one %ls, for path.
void print_notice(const char* format, const wchar_t* path);

// format holds %ls for path, then %ld and %s for the code and the
// system's text for it.
void print_notice_with_code(const char* format, const wchar_t* path, uint32_t error_code);
