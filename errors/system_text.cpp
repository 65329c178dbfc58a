#include "errors/system_text.h"

#include <windows.h>

void system_error_text(uint32_t error_code, char* buffer, size_t capacity) {
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error_code,
                       MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buffer, static_cast<DWORD>(capacity), nullptr);
    // Without an English text (FormatMessageA failed) the text is empty.
    DWORD end = length < capacity ? length : 0;
    // System texts end in "\r\n"; the line gets its own newline.
    while (end > 0 && (buffer[end - 1] == '\r' || buffer[end - 1] == '\n')) --end;
    buffer[end] = '\0';
}
