/*
 * Writes UTF-8 text to the standard streams and draws a one-line progress display on standard
 * error. Both print functions go through write_text, which picks between the Windows console call
 * and plain stdio. The progress meter prints its line with print_stderr and erases it in finish,
 * which its destructor also calls.
 */
#include "base/console.h"

#include <cstdio>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "base/utf.h"

namespace {

void write_text(std::FILE* stream, std::string_view text) {
#if defined(_WIN32)
    // A console shows UTF-8 bytes in its own code page, so text for it goes
    // through WriteConsoleW; redirected output stays UTF-8.
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    if (handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
        const std::optional<std::u16string> wide = utf8_to_utf16(text);
        if (wide) {
            // WriteConsoleW bypasses the stdio buffer, so text still waiting there must go out
            // first to keep its order.
            std::fflush(stream);
            DWORD written = 0;
            WriteConsoleW(handle, wide->data(), static_cast<DWORD>(wide->size()), &written, nullptr);
            return;
        }
    }
#endif
    std::fwrite(text.data(), 1, text.size(), stream);
}

}  // namespace

bool stderr_is_terminal() {
#if defined(_WIN32)
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(fileno(stderr)) != 0;
#endif
}

void print_stdout(std::string_view utf8_text) { write_text(stdout, utf8_text); }

void print_stderr(std::string_view utf8_text) {
    write_text(stderr, utf8_text);
    std::fflush(stderr);
}

std::string human_size(uint64_t bytes) {
    char text[32];
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    } else if (bytes < 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024.0);
    } else if (bytes < uint64_t(1024) * 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024));
    } else {
        std::snprintf(text, sizeof text, "%.2f GiB", bytes / (1024.0 * 1024 * 1024));
    }
    return text;
}

progress_meter::progress_meter(std::string label, uint64_t total, bool enabled)
    : label_(std::move(label)), total_(total), enabled_(enabled) {}

progress_meter::~progress_meter() { finish(); }

void progress_meter::update(uint64_t done) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    if (drawn_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
    last_draw_ = now;
    drawn_ = true;
    // A zero total counts as complete, which avoids dividing by zero, and done beyond total stays
    // at 100; 50 of 200 gives 25.
    const unsigned percent = total_ == 0 ? 100 : static_cast<unsigned>(done >= total_ ? 100 : done * 100 / total_);
    char line[160];
    // The trailing spaces cover what a longer previous line leaves behind: going from "1023.9 KiB"
    // to "1.0 MiB" drops three characters.
    std::snprintf(line, sizeof line, "\r%s %3u%% (%s of %s)   ", label_.c_str(), percent, human_size(done).c_str(),
                  human_size(total_).c_str());
    print_stderr(line);
}

// Does nothing when no line is on screen, so an explicit call followed by the destructor's clears
// only once.
void progress_meter::finish() {
    if (!drawn_) return;
    drawn_ = false;
    // Overwrite with spaces: not every Windows console understands escapes.
    print_stderr("\r" + std::string(label_.size() + 40, ' ') + "\r");
}
