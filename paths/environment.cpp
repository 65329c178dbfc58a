#include "paths/environment.h"

#include <stdlib.h>
#include <wchar.h>
#include <windows.h>

#include "errors/fatal.h"

// A widened name: at most 39 characters and the NUL. The longest name the
// bootstrap uses has 24.
static constexpr unsigned environment_name_capacity = 40;

// The system allows at most 32767 characters per value, so every value fits
// here with its NUL.
static constexpr DWORD environment_value_capacity = 32768;

void widen_ascii_bounded(wchar_t* destination, const char* text, unsigned capacity) {
    if (capacity == 0) stop_immediately();
    destination[0] = L'\0';
    unsigned length = 0;
    for (const char* byte = text; *byte != '\0'; ++byte) {
        // Each byte on its own, so a byte can never merge with the next into
        // one wide character, whatever the locale.
        const char single[2] = {*byte, '\0'};
        wchar_t wide[2];
        if (mbstowcs(wide, single, 2) != 1) stop_immediately();
        // Room for this unit and the NUL behind it.
        if (length + 2 > capacity) stop_immediately();
        destination[length] = wide[0];
        ++length;
        destination[length] = L'\0';
    }
}

wchar_t* get_environment_variable_wide(const wchar_t* name) {
    wchar_t value[environment_value_capacity];
    const DWORD length = GetEnvironmentVariableW(name, value, environment_value_capacity);
    // 0 is both "absent" and "empty"; a result as large as the buffer is the
    // size the system would need, so the buffer holds no complete value.
    if (length == 0 || length >= environment_value_capacity) return nullptr;
    return _wcsdup(value);
}

wchar_t* get_environment_variable(const char* name) {
    wchar_t wide_name[environment_name_capacity];
    widen_ascii_bounded(wide_name, name, environment_name_capacity);
    return get_environment_variable_wide(wide_name);
}

// A refused change is not reported: the next read shows what the
// environment holds.
bool set_environment_variable(const char* name, const wchar_t* value) {
    wchar_t wide_name[environment_name_capacity];
    widen_ascii_bounded(wide_name, name, environment_name_capacity);
    return SetEnvironmentVariableW(wide_name, value) != FALSE;
}

void unset_environment_variable(const char* name) {
    wchar_t wide_name[environment_name_capacity];
    widen_ascii_bounded(wide_name, name, environment_name_capacity);
    SetEnvironmentVariableW(wide_name, nullptr);
}
