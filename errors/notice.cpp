/*
 * Each function formats the caller's text, adds the newline it lacks and flushes before returning.
 */
#include "errors/notice.h"

#include <stdio.h>

#include "errors/system_text.h"

void print_notice(const char* format, const wchar_t* path) {
    fprintf(stderr, format, path);
    fputc('\n', stderr);
    fflush(stderr);
}

void print_notice_with_code(const char* format, const wchar_t* path, uint32_t error_code) {
    char text[system_error_text_capacity];
    system_error_text(error_code, text, sizeof text);
    // The cast matches %ld; codes from 0x80000000 up print as negative numbers.
    fprintf(stderr, format, path, static_cast<long>(error_code), text);
    fputc('\n', stderr);
    fflush(stderr);
}
