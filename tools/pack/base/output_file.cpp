/*
 * Writes an output through a temporary file beside the target, so the target is untouched until
 * commit renames the finished file over it. The constructor creates the temporary and registers it
 * for removal on SIGINT or SIGTERM; write, overwrite and read_back work on it until commit.
 * Without a successful commit, the destructor deletes it. The registered path and the signal
 * handlers are process-wide state.
 */
#include "base/output_file.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>

#if defined(_WIN32)
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

#include "base/pack_error.h"

namespace fs = std::filesystem;

namespace {

// The temporary file a signal handler must remove; one output is open at a
// time. A fixed buffer, since the handler may not allocate.
fs::path::value_type pending_path[4096];

extern "C" void remove_pending_and_exit(int signal_number) {
    if (pending_path[0] != 0) {
#if defined(_WIN32)
        _wremove(pending_path);
#else
        unlink(pending_path);
#endif
    }
    // With the default action restored, raising the signal again ends the process as if it had
    // never been caught.
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

void set_pending(const fs::path& path) {
    const fs::path::string_type& native = path.native();
    // The path must fit with its terminating zero; a longer one is not registered and no handlers
    // are installed.
    if (native.size() >= sizeof pending_path / sizeof pending_path[0]) return;
    std::copy(native.begin(), native.end(), pending_path);
    pending_path[native.size()] = 0;
    // Installed only after the path is complete, so the handler cannot see half of it.
    std::signal(SIGINT, remove_pending_and_exit);
    std::signal(SIGTERM, remove_pending_and_exit);
}

void clear_pending() {
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    pending_path[0] = 0;
}

// Creates the file only if it does not exist yet, so two runs never share a
// temporary file. Files get the usual permissions, not a private 0600.
file_ptr create_new_file(const fs::path& path) {
#if defined(_WIN32)
    const int descriptor = _wopen(path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (descriptor < 0) return nullptr;
    std::FILE* file = _fdopen(descriptor, "wb");
    if (file == nullptr) _close(descriptor);
#else
    const int descriptor = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
    if (descriptor < 0) return nullptr;
    std::FILE* file = fdopen(descriptor, "wb");
    // The stream takes over the descriptor only when fdopen succeeds; otherwise it would leak.
    if (file == nullptr) close(descriptor);
#endif
    return file_ptr(file);
}

}  // namespace

output_file::output_file(fs::path target) : target_(std::move(target)) {
    std::random_device random;
    for (int attempt = 0; attempt < 16 && !file_; ++attempt) {
        const unsigned tag = random();
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%08x.tmp", tag);
        temporary_ = target_;
        temporary_ += suffix;
        file_ = create_new_file(temporary_);
        // Only a name that is already taken is worth another random tag; other errors would just
        // repeat.
        if (!file_ && errno != EEXIST) break;
    }
    if (!file_) throw pack_error(path_to_utf8(target_) + ": cannot be written (" + errno_text() + ")");
    set_pending(temporary_);
}

output_file::~output_file() {
    if (committed_) return;
    // Closed before removal, since Windows does not delete a file that the CRT holds open. After a
    // failed commit the pointer is already null and this does nothing.
    file_.reset();
    std::error_code ignored;
    fs::remove(temporary_, ignored);
    clear_pending();
}

void output_file::write(const void* data, size_t size) {
    if (size != 0 && std::fwrite(data, 1, size, file_.get()) != size) {
        throw pack_error(path_to_utf8(target_) + ": cannot be written (" + errno_text() + ")");
    }
    size_ += size;
}

// Ends by seeking back to the end, so the next write appends again. size_ does not change, so the
// range should lie within what is already written.
void output_file::overwrite(uint64_t offset, const void* data, size_t size) {
    const bool done = seek_file(file_.get(), offset) && std::fwrite(data, 1, size, file_.get()) == size
                      && std::fseek(file_.get(), 0, SEEK_END) == 0;
    if (!done) throw pack_error(path_to_utf8(target_) + ": cannot be written (" + errno_text() + ")");
}

file_ptr output_file::read_back() {
    // Buffered bytes must reach the file first, or the second stream would miss them.
    if (std::fflush(file_.get()) != 0) throw pack_error(path_to_utf8(target_) + ": cannot be written (" + errno_text() + ")");
    file_ptr file = open_file(temporary_, "rb");
    if (!file) throw pack_error(path_to_utf8(target_) + ": cannot be read back (" + errno_text() + ")");
    return file;
}

void output_file::commit() {
    const bool flushed = std::fflush(file_.get()) == 0 && !std::ferror(file_.get());
    // release gives up ownership before fclose, so the destructor cannot close the stream twice.
    // It is closed even after a failed flush, and must be closed before the rename.
    const bool closed = std::fclose(file_.release()) == 0;
    if (!flushed || !closed) throw pack_error(path_to_utf8(target_) + ": cannot be written (" + errno_text() + ")");
    std::error_code error;
    fs::rename(temporary_, target_, error);
    if (error) throw pack_error(path_to_utf8(target_) + ": cannot be written (" + error.message() + ")");
    committed_ = true;
    clear_pending();
}
