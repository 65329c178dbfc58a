#include "bootstrap/command_line.h"

#include "errors/fatal.h"

// The rules, from Microsoft's documentation of CommandLineToArgvW
// (https://learn.microsoft.com/en-us/windows/win32/api/shellapi/nf-shellapi-commandlinetoargvw)
// and of the C runtime's parsing
// (https://learn.microsoft.com/en-us/cpp/cpp/main-function-command-line-args#parsing-c-command-line-arguments),
// with the undocumented handling of consecutive quotes as the system's
// function has it (described in David Deley's "How Command Line Parameters
// Are Parsed", https://daviddeley.com/autohotkey/parameters/parameters.htm,
// and checked against CommandLineToArgvW by
// tests/windows/bootstrap/command_line_test.cpp):
//  - The program name comes first. If the line starts with a quote it runs
//    to the next quote, which ends it even with more text right behind;
//    otherwise it runs to the first blank or tab, and quotes in it are
//    ordinary characters. Backslashes are ordinary characters in it.
//  - Blanks and tabs outside a quoted block separate arguments; a run of them
//    counts as one, and none at the end of the line adds an argument. Any
//    other character starts an argument, which then exists even if it comes
//    out empty ("" is an empty argument).
//  - 2n backslashes followed by a quote give n backslashes, and the quote
//    opens or closes a quoted block; 2n+1 backslashes followed by a quote
//    give n backslashes and a literal quote. Backslashes followed by
//    anything else are literal.
//  - A quote that closes a quoted block and is directly followed by another
//    quote makes that second quote a literal one, and the text goes on
//    outside a quoted block (the rules before Visual C++ 2008; the C
//    runtime has since kept the block open, the system's function has not).
//  - Inside a quoted block, blanks and tabs are ordinary characters.

static bool is_blank(wchar_t unit) { return unit == L' ' || unit == L'\t'; }

namespace {

// The argument being built, bounded by its buffer.
struct argument_writer {
    wchar_t* text;
    size_t capacity;
    size_t length;

    void put(wchar_t unit) {
        // Room for this unit and the NUL behind it.
        if (length + 2 > capacity) stop_immediately();
        text[length++] = unit;
    }
    void finish() {
        if (capacity == 0) stop_immediately();
        text[length] = L'\0';
    }
};

}  // namespace

static const wchar_t* read_program_name(const wchar_t* unit, argument_writer* out) {
    if (*unit == L'"') {
        for (++unit; *unit != L'\0'; ++unit) {
            if (*unit == L'"') return unit + 1;
            out->put(*unit);
        }
        return unit;
    }
    for (; *unit != L'\0' && !is_blank(*unit); ++unit) out->put(*unit);
    return unit;
}

static const wchar_t* read_argument(const wchar_t* unit, argument_writer* out) {
    bool quoted = false;
    while (*unit != L'\0' && (quoted || !is_blank(*unit))) {
        if (*unit == L'\\') {
            size_t backslashes = 0;
            while (*unit == L'\\') {
                ++backslashes;
                ++unit;
            }
            const size_t kept = *unit == L'"' ? backslashes / 2 : backslashes;
            for (size_t i = 0; i < kept; ++i) out->put(L'\\');
            if (*unit == L'"' && backslashes % 2 == 1) {
                out->put(L'"');
                ++unit;
            }
            continue;
        }
        if (*unit == L'"') {
            ++unit;
            if (!quoted) {
                quoted = true;
            } else {
                quoted = false;
                if (*unit == L'"') {
                    out->put(L'"');
                    ++unit;
                }
            }
            continue;
        }
        out->put(*unit);
        ++unit;
    }
    return unit;
}

bool next_command_line_argument(command_line_cursor* cursor, wchar_t* argument, size_t capacity) {
    argument_writer out{argument, capacity, 0};
    const wchar_t* unit = cursor->next;
    if (cursor->at_program_name) {
        cursor->at_program_name = false;
        unit = read_program_name(unit, &out);
    } else {
        if (*unit == L'\0') return false;
        unit = read_argument(unit, &out);
    }
    while (is_blank(*unit)) ++unit;
    cursor->next = unit;
    out.finish();
    return true;
}
