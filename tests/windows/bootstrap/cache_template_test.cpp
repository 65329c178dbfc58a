// Cache directory templates at run time. Every template of the rules' table
// (tests/shared/cache_template_cases.inc, which the packer's test runs too)
// is written into a copy of template_slot_app.exe, packed with the longest
// template there is, and run: a refused one stops with the decode error
// before anything is written; a taken one below the temporary directory
// runs from its cache there. And a placeholder without a value ends a run
// of either mode with a message that names it, before anything is made.

#include <windows.h>
#include <shlobj.h>

#include <set>

#include "payload/block_format.h"
#include "payload/cache_template_rules.h"
#include "whole_run.h"

namespace onefile_test {
namespace {

struct template_case {
    const char* stored;
    const char* reason;  // the packer's; null: taken
};

const template_case shared_cases[] = {
#include "../../shared/cache_template_cases.inc"
};

constexpr char decode_error[] = "Error, couldn't decode attached data.\n";

void store_le(std::string& image, size_t offset, uint32_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) image[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

uint32_t load_le32(const std::string& image, size_t offset) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value |= uint32_t(static_cast<unsigned char>(image[offset + i])) << (8 * i);
    return value;
}

// Where the template's length field lies in the executable: behind the
// block's magic, the settings frame's header and the settings' fixed fields.
size_t template_length_offset(const std::string& image) {
    std::string marker(reinterpret_cast<const char*>(block_magic), block_magic_size);
    marker.resize(block_magic_size + 4);
    store_le(marker, block_magic_size, settings_frame_magic, 4);
    const size_t block = image.find(marker);
    EXPECT_NE(block, std::string::npos) << "no cached block in the executable";
    const size_t content = block + block_magic_size + settings_frame_header_size;
    EXPECT_EQ(image.compare(content, sizeof settings_tag, reinterpret_cast<const char*>(settings_tag),
                            sizeof settings_tag),
              0);
    return content + settings_template_length_offset;
}

bool starts_with_temp(const std::wstring& units) {
    return units.size() >= 6 && CompareStringOrdinal(units.c_str(), 6, L"{TEMP}", 6, TRUE) == CSTR_EQUAL;
}

class CacheTemplateTest : public WholeRunTest {
protected:
    scratch_directory programs;  // the edited copies
    scratch_directory working;   // the runs' current directory

    // A copy of the slot executable that holds units as its template. The
    // settings keep their length: the slot's room stays behind the template.
    std::wstring with_template(const std::wstring& units, size_t number) {
        std::string image = read_file(program_path(L"template_slot_app.exe"));
        const size_t offset = template_length_offset(image);
        EXPECT_EQ(load_le32(image, offset), max_cache_template_units) << "the slot is the longest template";
        EXPECT_LE(units.size(), max_cache_template_units);
        store_le(image, offset, static_cast<uint32_t>(units.size()), 4);
        for (size_t i = 0; i < units.size(); ++i) store_le(image, offset + 4 + 2 * i, units[i], 2);
        const std::wstring path = programs / (L"template_" + std::to_wstring(number) + L".exe");
        write_file(path, image);
        return path;
    }

    process_result run_from_working(const std::wstring& executable, process_options o) {
        app = executable;
        o.current_directory = working.path();
        return run({}, o);
    }

    // What the root of the working directory's drive holds of the names a
    // placeholder that expanded to nothing would have put there: a run's
    // directory ("onefile_...") or cached_probe_app's "cache". Other names
    // are other tests' business.
    // Directories only: what an empty {TEMP} would make there is a run's
    // or a cache's directory, while other tests running beside this one
    // put files of their own in the root (a program started from C:\).
    // The tests that put directories there hold shared_place_lock
    // "drive-root", as the ones here do from their first look to the last.
    std::set<std::wstring> drive_root_names() {
        std::set<std::wstring> found;
        const std::wstring root = working.path().substr(0, 3);
        for (const std::wstring& name : names_in(root)) {
            const DWORD attributes = GetFileAttributesW((root + name).c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) continue;
            if (name.rfind(L"onefile_", 0) == 0 || name == L"cache" || name.rfind(L"onefile-template-test", 0) == 0) {
                found.insert(name);
            }
        }
        return found;
    }
};

TEST_F(CacheTemplateTest, RefusedTemplatesStopBeforeAnythingIsWritten) {
    size_t number = 0;
    for (const template_case& c : shared_cases) {
        if (c.reason == nullptr) continue;
        const std::wstring units = widen(c.stored);
        SCOPED_TRACE(c.stored);
        const process_result result = run_from_working(with_template(units, ++number), options());
        EXPECT_EQ(result.exit_code, 2u) << result.err;
        EXPECT_EQ(result.out, decode_error);
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(leftovers().empty());
        EXPECT_TRUE(names_in(working.path()).empty());
    }
    EXPECT_GT(number, 0u);
}

TEST_F(CacheTemplateTest, TakenTemplatesRunFromWhereTheyName) {
    size_t number = 100;
    for (const template_case& c : shared_cases) {
        if (c.reason != nullptr) continue;
        const std::wstring units = widen(c.stored);
        SCOPED_TRACE(c.stored);
        // The bootstrap's own reading of the rules, for the templates a test
        // cannot run without writing outside its directories.
        EXPECT_EQ(check_cache_template_units(units.c_str(), units.size()).fault, cache_template_fault::none);
        if (!starts_with_temp(units)) continue;
        const process_result result = run_from_working(with_template(units, ++number), options());
        ASSERT_EQ(result.exit_code, 0u) << result.out << result.err;
        const std::wstring dll = widen(parse_report(result.out)["dll"]);
        EXPECT_EQ(directory_of(directory_of(dll)), temp.path() + units.substr(6));
        EXPECT_TRUE(names_in(working.path()).empty());
        remove_tree(directory_of(dll));
    }
}

// A TMP and TEMP of 314 units, which Windows allows and GetTempPathW
// refuses. The run must neither fall back to the current drive's root nor
// make anything anywhere.
TEST_F(CacheTemplateTest, TemporaryDirectoryWithoutAValueEndsEitherModeNamingIt) {
    std::wstring long_directory = temp.path() + L"\\";
    long_directory += std::wstring(314 - long_directory.size(), L't');
    ASSERT_EQ(long_directory.size(), 314u);
    for (const wchar_t* program : {L"probe_app.exe", L"cached_probe_app.exe"}) {
        SCOPED_TRACE(narrow(program));
        process_options o = options();
        for (auto& [name, value] : o.set_env) {
            if (name == L"TEMP" || name == L"TMP") value = long_directory;
        }
        const shared_place_lock drive_root(L"drive-root");
        const std::set<std::wstring> root_before = drive_root_names();
        const process_result result = run_from_working(program_path(program), o);
        EXPECT_EQ(result.exit_code, 2u);
        EXPECT_EQ(result.out, "");
        const bool names_it = result.err.find("no value for {TEMP} ([Error ") != std::string::npos
                              || result.err.find("the value of {TEMP} does not fit") != std::string::npos;
        EXPECT_TRUE(names_it) << result.err;
        if (running_under_wine()) EXPECT_NE(result.err.find("[Error 206]"), std::string::npos) << result.err;
        EXPECT_TRUE(leftovers().empty());
        EXPECT_TRUE(names_in(working.path()).empty());
        EXPECT_EQ(drive_root_names(), root_before);
    }
}

// Without LOCALAPPDATA the cache still goes where the system keeps the
// user's local application data, never to a place made of the rest of
// the template.
TEST_F(CacheTemplateTest, CacheDirWithoutLocalAppDataIsTheSystemsFolder) {
    wchar_t folder[MAX_PATH];
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder), S_OK);
    const std::wstring name = L"onefile-template-test-" + std::to_wstring(GetCurrentProcessId());
    const std::wstring executable = with_template(L"{CACHE_DIR}\\" + name, 1);
    process_options o = options();
    o.unset_env.push_back(L"LOCALAPPDATA");
    const shared_place_lock drive_root(L"drive-root");
    const std::set<std::wstring> root_before = drive_root_names();
    const process_result result = run_from_working(executable, o);
    const std::wstring dll = widen(parse_report(result.out)["dll"]);
    remove_tree(std::wstring(folder) + L"\\" + name);
    ASSERT_EQ(result.exit_code, 0u) << result.out << result.err;
    EXPECT_EQ(directory_of(directory_of(dll)), std::wstring(folder) + L"\\" + name);
    EXPECT_TRUE(names_in(working.path()).empty());
    EXPECT_EQ(drive_root_names(), root_before);
}

}  // namespace
}  // namespace onefile_test
