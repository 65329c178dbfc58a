#include "paths/expand.h"

#include <ctype.h>
#include <shlobj.h>
#include <stdlib.h>
#include <wchar.h>
#include <windows.h>

#include "errors/fatal.h"
#include "paths/bounded_string.h"
#include "paths/decimal_number.h"
#include "paths/environment.h"
#include "paths/local_app_data.h"
#include "paths/random_token.h"
#include "paths/shell32.h"

// A placeholder name: at most 1023 characters and the NUL.
static constexpr size_t placeholder_name_capacity = 1024;

static wchar_t ascii_upper(wchar_t unit) { return unit >= L'a' && unit <= L'z' ? unit - (L'a' - L'A') : unit; }

// Compares without regard to the case of ASCII letters only: a non-ASCII
// letter never matches an ASCII one, whatever the locale's case rules say.
static bool equals_ignoring_ascii_case(const wchar_t* text, const wchar_t* name) {
    for (; *text != L'\0' && *name != L'\0'; ++text, ++name) {
        if (ascii_upper(*text) != ascii_upper(*name)) return false;
    }
    return *text == *name;
}

// A remembered value, or null when its variable is absent or empty. The
// variable is read once to see whether it is there and again to take the
// value; one that vanishes in between is something nothing in the program
// does, so it stops the process.
static wchar_t* read_remembered_value(const char* variable) {
    wchar_t* const presence = get_environment_variable(variable);
    if (presence == nullptr) return nullptr;
    free(presence);
    wchar_t* const value = get_environment_variable(variable);
    if (value == nullptr) stop_immediately();
    return value;
}

// Writes value at end, which has room for remaining units with the NUL;
// false, writing nothing, when it does not fit.
static bool append_value(wchar_t* end, const wchar_t* value, size_t remaining) {
    if (wcslen(value) >= remaining) return false;
    copy_string_bounded(end, value, remaining);
    return true;
}

static bool append_owned_value(wchar_t* end, wchar_t* value, size_t remaining) {
    const bool fits = append_value(end, value, remaining);
    free(value);
    return fits;
}

static int64_t current_system_time() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
}

void format_time_us(int64_t system_time, wchar_t text[time_text_capacity]) {
    char digits[time_text_capacity];
    format_narrow_bounded(digits, sizeof digits, "%06ld", static_cast<long>((system_time / 10) % 1000000));
    widen_ascii_bounded(text, digits, time_text_capacity);
}

void format_time(int64_t system_time, wchar_t text[time_text_capacity]) {
    char digits[time_text_capacity];
    format_narrow_bounded(digits, sizeof digits, "%lld", static_cast<long long>(system_time));
    widen_ascii_bounded(text, digits, time_text_capacity);
}

// What the first expansion of {TIME_US} writes: exactly six ASCII digits;
// of {TIME}: the decimal digits of a count that fits a signed 64-bit value.
static bool is_time_text(const wchar_t* text, bool microseconds) {
    if (!microseconds) {
        uint64_t count = 0;
        return read_decimal(text, INT64_MAX, &count);
    }
    // Six digits with their leading zeros: a digit string, not a number.
    size_t length = 0;
    for (; text[length] != L'\0'; ++length) {
        if (text[length] < L'0' || text[length] > L'9') return false;
    }
    return length == 6;
}

// {TIME_US} and {TIME}: the first expansion in a process fixes the value and
// stores it, so every later expansion, and a child's, gives the same text. A
// stored value that is not of the form written here was not written by a
// parent (it could hold "\..\"): it counts as absent and is replaced.
static bool append_remembered_time(wchar_t* end, size_t remaining, const char* variable, bool microseconds) {
    wchar_t* const remembered = read_remembered_value(variable);
    if (remembered != nullptr && is_time_text(remembered, microseconds)) {
        return append_owned_value(end, remembered, remaining);
    }
    free(remembered);
    wchar_t text[time_text_capacity];
    if (microseconds) format_time_us(current_system_time(), text);
    else format_time(current_system_time(), text);
    set_environment_variable(variable, text);
    return append_value(end, text, remaining);
}

void format_own_process_id(wchar_t* text, unsigned capacity) {
    // A 32-bit id has at most 10 digits.
    char digits[process_id_text_capacity];
    format_narrow_bounded(digits, sizeof digits, "%ld", static_cast<long>(GetCurrentProcessId()));
    widen_ascii_bounded(text, digits, capacity);
}

// {PID}: the parent-mode process publishes its id before expanding, so the
// parent and its child both name the parent's process.
static bool append_process_id(wchar_t* end, size_t remaining) {
    wchar_t* const inherited = read_remembered_value("PELORA_ONEFILE_PARENT");
    if (inherited != nullptr) {
        uint64_t process_id = 0;
        if (!read_decimal(inherited, max_process_id, &process_id)) stop_immediately();
        return append_owned_value(end, inherited, remaining);
    }
    wchar_t text[process_id_text_capacity];
    format_own_process_id(text, process_id_text_capacity);
    return append_value(end, text, remaining);
}

// {RANDOM}: made once per process and published, so a child reuses it. The
// variable is set before the append, even if the append then stops. A
// stored value that is not a token as made here counts as absent.
static bool append_random_token(wchar_t* end, size_t remaining) {
    wchar_t* const inherited = read_remembered_value("PELORA_ONEFILE_RANDOM");
    if (inherited != nullptr && is_random_token(inherited)) {
        return append_owned_value(end, inherited, remaining);
    }
    free(inherited);
    wchar_t token[random_token_capacity];
    make_random_token(token);
    set_environment_variable("PELORA_ONEFILE_RANDOM", token);
    return append_value(end, token, remaining);
}

// {PROGRAM}: the first argument as the run time split the command line, not
// the module's path.
static bool append_program_name(wchar_t* end, size_t remaining) {
    if (__wargv == nullptr || __argc < 1 || __wargv[0] == nullptr) stop_immediately();
    return append_value(end, __wargv[0], remaining);
}

static void cut_exe_extension(wchar_t* text) {
    const size_t length = wcslen(text);
    if (length >= 4 && equals_ignoring_ascii_case(text + length - 4, L".exe")) text[length - 4] = L'\0';
}

// The directory part of a program name: everything before its last
// backslash. A name without one was found in the current directory or on the
// search path; "." names the first, the usual reading of a bare name.
static bool cut_to_directory(wchar_t* text, size_t capacity) {
    wchar_t* const last_backslash = wcsrchr(text, L'\\');
    if (last_backslash != nullptr) *last_backslash = L'\0';
    else return append_value(text, L".", capacity);
    return true;
}

// A shell folder's path (a CSIDL value) at end; the folder's HRESULT when
// the shell has none, as the system code it carries where it has one.
static expand_fault append_shell_folder(int folder_id, wchar_t* end, size_t remaining, uint32_t* error_code) {
    wchar_t folder[MAX_PATH];
    const HRESULT result = get_shell_folder_path(folder_id, folder);
    // S_FALSE (a folder that does not exist) is a failure as well.
    if (result != S_OK) {
        *error_code = HRESULT_FACILITY(result) == FACILITY_WIN32 ? HRESULT_CODE(result) : static_cast<uint32_t>(result);
        return expand_fault::no_value;
    }
    return append_value(end, folder, remaining) ? expand_fault::none : expand_fault::value_too_long;
}

// Appends the text of the placeholder name at end, which holds the output's
// NUL, or says why it cannot: the name is unknown, the system has no value
// for it (with its code, or 0), or the value does not fit. A failure
// writes nothing. trim_trailing_backslashes tells the caller to remove the
// backslashes at the end of the output afterwards: directories come with or
// without a final one depending on the system, and templates supply their
// own separators.
static expand_fault append_placeholder(const wchar_t* name, wchar_t* end, size_t remaining,
                                       bool* trim_trailing_backslashes, uint32_t* error_code) {
    constexpr expand_fault too_long = expand_fault::value_too_long;
    *trim_trailing_backslashes = false;
    if (equals_ignoring_ascii_case(name, L"TEMP")) {
        // Counts the NUL; a directory that does not fit comes back as the
        // room it needs, and nothing may stay of it. Under Wine a TMP or
        // TEMP longer than MAX_PATH fails with ERROR_FILENAME_EXCED_RANGE.
        const DWORD length = GetTempPathW(static_cast<DWORD>(remaining), end);
        if (length == 0) *error_code = GetLastError();
        if (length == 0 || length >= remaining) {
            *end = L'\0';
            return length == 0 ? expand_fault::no_value : too_long;
        }
        *trim_trailing_backslashes = true;
        return expand_fault::none;
    }
    if (equals_ignoring_ascii_case(name, L"PROGRAM")) {
        return append_program_name(end, remaining) ? expand_fault::none : too_long;
    }
    if (equals_ignoring_ascii_case(name, L"PROGRAM_BASE")) {
        if (!expand_template_path(end, L"{PROGRAM}", remaining)) return too_long;
        cut_exe_extension(end);
        return expand_fault::none;
    }
    if (equals_ignoring_ascii_case(name, L"PROGRAM_DIR")) {
        if (!expand_template_path(end, L"{PROGRAM}", remaining)) return too_long;
        if (cut_to_directory(end, remaining)) return expand_fault::none;
        *end = L'\0';
        return too_long;
    }
    if (equals_ignoring_ascii_case(name, L"PID")) {
        return append_process_id(end, remaining) ? expand_fault::none : too_long;
    }
    if (equals_ignoring_ascii_case(name, L"HOME")) {
        *trim_trailing_backslashes = true;
        return append_shell_folder(CSIDL_PROFILE, end, remaining, error_code);
    }
    if (equals_ignoring_ascii_case(name, L"CACHE_DIR")) {
        *trim_trailing_backslashes = true;
        wchar_t folder[local_folder_capacity];
        if (!find_local_app_data(folder)) {
            *error_code = 0;
            return expand_fault::no_value;
        }
        return append_value(end, folder, remaining) ? expand_fault::none : too_long;
    }
    if (equals_ignoring_ascii_case(name, L"RANDOM")) {
        return append_random_token(end, remaining) ? expand_fault::none : too_long;
    }
    if (equals_ignoring_ascii_case(name, L"TIME_US")) {
        return append_remembered_time(end, remaining, "PELORA_ONEFILE_TIME_US", true) ? expand_fault::none : too_long;
    }
    if (equals_ignoring_ascii_case(name, L"TIME")) {
        return append_remembered_time(end, remaining, "PELORA_ONEFILE_START", false) ? expand_fault::none : too_long;
    }
    return expand_fault::unknown_placeholder;
}

bool append_shell_folder_path(wchar_t* output, int folder_id, size_t capacity) {
    wchar_t folder[MAX_PATH];
    // S_FALSE (a folder that does not exist) is a failure as well.
    if (get_shell_folder_path(folder_id, folder) != S_OK) return false;
    append_string_bounded(output, folder, capacity);
    return true;
}

// The placeholder syntax, read one unit at a time: "{" opens a name (again,
// when one is open: a second opening brace restarts the name), "}" closes
// it, any other unit is part of the open name or else a literal (as is a
// "}" that closes nothing). A name too long for its buffer is none of the
// table's.
namespace {
struct placeholder_reader {
    wchar_t name[placeholder_name_capacity];
    size_t name_length = 0;
    bool name_too_long = false;
    bool open = false;
};
enum class template_unit { literal, name_part, name_closed };
}  // namespace

static template_unit read_template_unit(placeholder_reader* reader, wchar_t unit) {
    if (unit == L'{') {
        reader->open = true;
        reader->name_length = 0;
        reader->name_too_long = false;
        return template_unit::name_part;
    }
    if (!reader->open) return template_unit::literal;
    if (unit != L'}') {
        if (reader->name_length + 1 < placeholder_name_capacity) reader->name[reader->name_length++] = unit;
        else reader->name_too_long = true;
        return template_unit::name_part;
    }
    reader->open = false;
    reader->name[reader->name_length] = L'\0';
    return template_unit::name_closed;
}

bool template_needs_shell_folder(const wchar_t* path_template) {
    // The placeholders as expand_template_path reads them.
    placeholder_reader reader;
    for (const wchar_t* unit = path_template; *unit != L'\0'; ++unit) {
        if (read_template_unit(&reader, *unit) != template_unit::name_closed || reader.name_too_long) continue;
        if (equals_ignoring_ascii_case(reader.name, L"HOME")) return true;
    }
    return false;
}

bool expand_template_path(wchar_t* output, const wchar_t* path_template, size_t capacity, expand_failure* failure) {
    expand_failure ignored;
    if (failure == nullptr) failure = &ignored;
    *failure = expand_failure{};
    failure->capacity = capacity;
    // Without room for the NUL not even the empty text can be written.
    if (capacity == 0) return false;
    output[0] = L'\0';
    wchar_t* end = output;
    size_t remaining = capacity;

    placeholder_reader reader;
    const wchar_t* name_start = path_template;
    for (const wchar_t* unit = path_template; *unit != L'\0'; ++unit) {
        const template_unit kind = read_template_unit(&reader, *unit);
        if (kind == template_unit::name_part) {
            if (*unit == L'{') name_start = unit + 1;
            continue;
        }
        if (kind == template_unit::name_closed) {
            failure->placeholder = name_start;
            failure->placeholder_length = static_cast<size_t>(unit - name_start);
            // A name too long for the buffer is no name of the table.
            if (reader.name_too_long) {
                failure->fault = expand_fault::unknown_placeholder;
                return false;
            }
            bool trim_trailing_backslashes = false;
            const expand_fault fault =
                append_placeholder(reader.name, end, remaining, &trim_trailing_backslashes, &failure->error_code);
            if (fault != expand_fault::none) {
                failure->fault = fault;
                return false;
            }
            const size_t added = wcsnlen(end, remaining);
            // Every append ends in a NUL within its room.
            if (added >= remaining) stop_immediately();
            end += added;
            remaining -= added;
            if (trim_trailing_backslashes) {
                while (end > output && end[-1] == L'\\') {
                    --end;
                    *end = L'\0';
                    ++remaining;
                }
            }
            continue;
        }
        // A literal, including a "}" that closes nothing. It needs room for
        // itself and the NUL; without it the expansion fails rather than
        // stops, so the caller can name the template it could not expand.
        if (remaining < 2) {
            failure->placeholder = nullptr;
            failure->placeholder_length = 0;
            failure->fault = expand_fault::template_too_long;
            return false;
        }
        end[0] = *unit;
        end[1] = L'\0';
        ++end;
        --remaining;
    }
    // A placeholder still open here is dropped.
    return true;
}
