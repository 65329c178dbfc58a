// Cached mode, through cached_probe_app.exe (the probe, packed with
// CACHED and the template {TEMP}\cache): the first start fills the cache,
// later ones run from it as it is, concurrent first starts leave one copy,
// a cache changed between runs is never used as it is, and a first start
// killed at any moment leaves nothing a later start would use.

#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <set>
#include <thread>

#include "cache/cache_record.h"
#include "whole_run.h"

namespace onefile_test {
namespace {

constexpr size_t hash_digits = 32;

class CachedRunTest : public WholeRunTest {
protected:
    CachedRunTest() { app = program_path(L"cached_probe_app.exe"); }

    // Where the template puts this test's caches.
    std::wstring cache_root() const { return temp / L"cache"; }

    // A run that must succeed; returns the directory it ran from.
    std::wstring run_ok(const std::vector<std::wstring>& arguments = {},
                        std::vector<std::pair<std::wstring, std::wstring>> env = {}) {
        const process_result result = run(arguments, options(std::move(env)));
        EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
        EXPECT_EQ(result.err, "");
        report seen = parse_report(result.out);
        last_report = seen;
        last_files.clear();
        for (const auto& [key, value] : seen) {
            if (key.rfind("file[", 0) == 0) last_files[key] = value;
        }
        return directory_of(widen(seen["dll"]));
    }

    // The cache directory's name is the template's directory, "\" and the
    // hash digits; nothing else may be left beside it but its lock file.
    void expect_only_the_cache(const std::wstring& directory) {
        ASSERT_EQ(directory_of(directory), cache_root());
        const std::wstring name = directory.substr(directory.find_last_of(L'\\') + 1);
        EXPECT_EQ(name.size(), hash_digits);
        EXPECT_EQ(name.find_first_not_of(L"0123456789abcdef"), std::wstring::npos) << narrow(name);
        EXPECT_EQ(names_in(cache_root()), (std::vector<std::wstring>{name, name + L".lock"}));
    }

    std::map<std::string, std::string> last_files;
    report last_report;
};

FILETIME last_write_time(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    EXPECT_TRUE(GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) << narrow(path);
    return data.ftLastWriteTime;
}

bool same_time(const FILETIME& a, const FILETIME& b) {
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

void set_last_write_time(const std::wstring& path, const FILETIME& time) {
    const HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << narrow(path);
    EXPECT_TRUE(SetFileTime(file, nullptr, nullptr, &time));
    CloseHandle(file);
}

// A file of outside with the size and the last-write time of the cache's
// data.txt but other bytes, for a link to point to.
std::wstring outside_copy_of_data(const std::wstring& cache, const std::wstring& outside) {
    CreateDirectoryW(outside.c_str(), nullptr);
    const std::wstring copy = outside + L"\\copy.txt";
    write_file(copy, std::string(read_file(cache + L"\\data.txt").size(), 'y'));
    set_last_write_time(copy, last_write_time(cache + L"\\data.txt"));
    return copy;
}

// Rewrites the record with one change made by edit.
void edit_record(const std::wstring& cache, const std::function<void(std::string&)>& edit) {
    std::string record = read_file(cache + L"\\.onefile-complete");
    edit(record);
    write_file(cache + L"\\.onefile-complete", record);
}

// The record's own checksum made right again after an edit: only the
// check of what was edited can catch it.
// The checksum is FNV-1a over little-endian 64-bit words, then the bytes
// left over (cache/cache_record.h).
void reseal_record(std::string& record) {
    uint64_t hash = 0xCBF29CE484222325u;
    size_t i = cache_record_checksummed_offset;
    for (; record.size() - i >= 8; i += 8) {
        uint64_t word = 0;
        for (size_t k = 8; k > 0; --k) word = (word << 8) | static_cast<unsigned char>(record[i + k - 1]);
        hash = (hash ^ word) * 0x100000001B3u;
    }
    for (; i < record.size(); ++i) hash = (hash ^ static_cast<unsigned char>(record[i])) * 0x100000001B3u;
    for (size_t i = 0; i < 8; ++i) record[cache_record_checksum_offset + i] = static_cast<char>(hash >> (8 * i));
}

// The record's main DLL name, the units of text (as many as it had), resealed.
void rename_records_main_dll(const std::wstring& cache, const std::wstring& text) {
    edit_record(cache, [&](std::string& record) {
        const size_t units = static_cast<unsigned char>(record[cache_record_main_dll_length_offset]) |
                             static_cast<unsigned char>(record[cache_record_main_dll_length_offset + 1]) << 8;
        ASSERT_EQ(units, text.size());
        memcpy(&record[cache_record_main_dll_offset], text.data(), units * sizeof(wchar_t));
        reseal_record(record);
    });
}

TEST_F(CachedRunTest, SecondStartRunsFromTheCacheAsItIsAndNothingIsDeleted) {
    const std::wstring first = run_ok({L"one"});
    expect_only_the_cache(first);
    const auto first_files = last_files;
    EXPECT_FALSE(first_files.at("file[data.txt]").empty());
    EXPECT_TRUE(path_exists(first + L"\\.onefile-complete"));
    const FILETIME dll_time = last_write_time(first + L"\\probe.dll");
    const FILETIME record_time = last_write_time(first + L"\\.onefile-complete");

    // Nothing of the run is in the temporary directory but the cache.
    EXPECT_EQ(names_in(temp.path()), std::vector<std::wstring>{L"cache"});

    Sleep(20);    // a rewrite would show as a later time
    const std::wstring second = run_ok({L"two"});
    EXPECT_EQ(second, first);
    EXPECT_EQ(last_files, first_files);
    EXPECT_TRUE(same_time(last_write_time(first + L"\\probe.dll"), dll_time)) << "not unpacked again";
    EXPECT_TRUE(same_time(last_write_time(first + L"\\.onefile-complete"), record_time));
    expect_only_the_cache(second);
}

// Twenty starts at once, with no cache yet and then with a damaged one
// (its record removed) in the way: all succeed, and one copy is left.
TEST_F(CachedRunTest, TwentyConcurrentFirstStartsAllSucceedAndLeaveOneCopy) {
    constexpr int runs = 20;
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "a damaged cache in the way" : "no cache yet");
        const std::vector<process_result> results = run_concurrently(runs);
        std::set<std::wstring> directories;
        for (int i = 0; i < runs; ++i) {
            EXPECT_EQ(results[i].exit_code, static_cast<DWORD>(100 + i)) << results[i].out << results[i].err;
            report seen = parse_report(results[i].out);
            EXPECT_EQ(seen["argv[1]"], hex(std::to_wstring(i)));
            EXPECT_EQ(seen["file[data.txt]"], parse_report(results[0].out)["file[data.txt]"]);
            directories.insert(directory_of(widen(seen["dll"])));
        }
        // A start that lost the race ran from the winner's copy.
        ASSERT_EQ(directories.size(), 1u);
        const std::wstring cache = *directories.begin();
        expect_only_the_cache(cache);
        DeleteFileW((cache + L"\\.onefile-complete").c_str());
    }
}

// A change made to the cache between two runs, and what must hold after
// the next run besides the cache being whole again.
struct tampering {
    const char* label;
    std::function<void(const std::wstring& cache, const std::wstring& outside)> change;
    std::function<void(const std::wstring& outside)> check_outside;
    // What was changed may stay where it is: a link that the system cannot
    // remove without acting on its target (Wine). Runs then use a fill
    // directory of their own, which goes at their end.
    bool may_stay = false;
};

TEST_F(CachedRunTest, ChangedCacheIsNeverUsedAsItIs) {
    const auto no_check = [](const std::wstring&) {};
    const tampering cases[] = {
        {"file removed", [](const std::wstring& cache, const std::wstring&) { DeleteFileW((cache + L"\\data.txt").c_str()); },
         no_check},
        {"file truncated",
         [](const std::wstring& cache, const std::wstring&) {
             const std::string text = read_file(cache + L"\\data.txt");
             write_file(cache + L"\\data.txt", text.substr(0, text.size() / 2));
         },
         no_check},
        {"file rewritten with as many bytes",
         [](const std::wstring& cache, const std::wstring&) {
             Sleep(20);
             write_file(cache + L"\\data.txt", std::string(read_file(cache + L"\\data.txt").size(), 'x'));
         },
         no_check},
        {"file replaced by a link to a copy",
         [](const std::wstring& cache, const std::wstring& outside) {
             CreateDirectoryW(outside.c_str(), nullptr);
             Sleep(20);
             write_file(outside + L"\\copy.txt", std::string(read_file(cache + L"\\data.txt").size(), 'y'));
             DeleteFileW((cache + L"\\data.txt").c_str());
             ASSERT_TRUE(make_symbolic_link(cache + L"\\data.txt", outside + L"\\copy.txt", false));
         },
         [](const std::wstring& outside) {
             EXPECT_EQ(read_file(outside + L"\\copy.txt").find_first_not_of('y'), std::string::npos);
         }},
        {"file rewritten with as many bytes, its last-write time restored",
         [](const std::wstring& cache, const std::wstring&) {
             const std::wstring data = cache + L"\\data.txt";
             const FILETIME time = last_write_time(data);
             Sleep(20);
             write_file(data, std::string(read_file(data).size(), 'x'));
             set_last_write_time(data, time);
             ASSERT_TRUE(same_time(last_write_time(data), time));
         },
         no_check},
        {"file replaced by a hard link to a file outside of the same size and time",
         [](const std::wstring& cache, const std::wstring& outside) {
             const std::wstring copy = outside_copy_of_data(cache, outside);
             ASSERT_TRUE(DeleteFileW((cache + L"\\data.txt").c_str()));
             ASSERT_TRUE(CreateHardLinkW((cache + L"\\data.txt").c_str(), copy.c_str(), nullptr));
         },
         [](const std::wstring& outside) {
             EXPECT_EQ(read_file(outside + L"\\copy.txt").find_first_not_of('y'), std::string::npos);
         }},
        {"file replaced by a symbolic link to a file of the same size and time",
         [](const std::wstring& cache, const std::wstring& outside) {
             const std::wstring copy = outside_copy_of_data(cache, outside);
             ASSERT_TRUE(DeleteFileW((cache + L"\\data.txt").c_str()));
             ASSERT_TRUE(make_symbolic_link(cache + L"\\data.txt", copy, false));
         },
         [](const std::wstring& outside) {
             EXPECT_EQ(read_file(outside + L"\\copy.txt").find_first_not_of('y'), std::string::npos);
         }},
        {"directory deeper in the tree replaced by a link to it, moved outside",
         [](const std::wstring& cache, const std::wstring& outside) {
             CreateDirectoryW(outside.c_str(), nullptr);
             ASSERT_TRUE(MoveFileW((cache + L"\\assets").c_str(), (outside + L"\\assets").c_str()));
             ASSERT_TRUE(make_symbolic_link(cache + L"\\assets", outside + L"\\assets", true));
         },
         [](const std::wstring& outside) { EXPECT_TRUE(path_exists(outside + L"\\assets\\nested.txt")); }},
        {"file added", [](const std::wstring& cache, const std::wstring&) { write_file(cache + L"\\extra.dll", "x"); },
         no_check},
        {"file added deeper in the tree",
         [](const std::wstring& cache, const std::wstring&) { write_file(cache + L"\\assets\\extra.txt", ""); },
         no_check},
        {"directory added",
         [](const std::wstring& cache, const std::wstring&) {
             ASSERT_TRUE(CreateDirectoryW((cache + L"\\plugins").c_str(), nullptr));
         },
         no_check},
        {"completion record's file count cut to 0",
         [](const std::wstring& cache, const std::wstring&) {
             edit_record(cache, [](std::string& record) {
                 for (size_t i = 0; i < 4; ++i) record[cache_record_file_count_offset + i] = 0;
             });
         },
         no_check},
        {"completion record's last entry cut off",
         [](const std::wstring& cache, const std::wstring&) {
             edit_record(cache, [](std::string& record) { record.resize(record.size() - 1); });
         },
         no_check},
        {"completion record removed",
         [](const std::wstring& cache, const std::wstring&) { DeleteFileW((cache + L"\\.onefile-complete").c_str()); },
         no_check},
        {"completion record of another build",
         [](const std::wstring& cache, const std::wstring&) {
             edit_record(cache, [](std::string& record) { record[cache_record_hash_offset] ^= 1; });
         },
         no_check},
        // A crafted record, its checksum right: the main DLL it names must
        // be one of its files, never a path out of the cache.
        {"completion record naming a main DLL outside the cache",
         [](const std::wstring& cache, const std::wstring&) { rename_records_main_dll(cache, L"..\\pr.dll"); },
         no_check},
        {"completion record naming a main DLL it does not list",
         [](const std::wstring& cache, const std::wstring&) { rename_records_main_dll(cache, L"probe.exe"); },
         no_check},
        {"completion record naming a main DLL past its end",
         [](const std::wstring& cache, const std::wstring&) {
             edit_record(cache, [](std::string& record) {
                 record[cache_record_main_dll_length_offset] = static_cast<char>(0xFF);
                 record[cache_record_main_dll_length_offset + 1] = static_cast<char>(0x03);
                 reseal_record(record);
             });
         },
         no_check},
        {"directory replaced by a link",
         [](const std::wstring& cache, const std::wstring& outside) {
             ASSERT_TRUE(MoveFileW(cache.c_str(), outside.c_str()));
             ASSERT_TRUE(make_symbolic_link(cache, outside, true));
         },
         [](const std::wstring& outside) {
             // Never changed through the link.
             EXPECT_TRUE(path_exists(outside + L"\\probe.dll"));
             EXPECT_TRUE(path_exists(outside + L"\\data.txt"));
         },
         running_under_wine()},
        {"directory of another owner",
         [](const std::wstring& cache, const std::wstring&) { ASSERT_TRUE(run_host_command(L"chown -R nobody", cache)); },
         no_check},
        {"directory others may read",
         [](const std::wstring& cache, const std::wstring&) { ASSERT_TRUE(run_host_command(L"chmod 0755", cache)); },
         no_check},
    };
    int index = 0;
    for (const tampering& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case in a temporary directory of its own.
        const std::wstring case_temp = temp / std::to_wstring(index++);
        CreateDirectoryW(case_temp.c_str(), nullptr);
        process_options o = options();
        o.set_env.push_back({L"TEMP", case_temp});
        o.set_env.push_back({L"TMP", case_temp});
        std::string err;
        const auto run_here = [&] {
            const process_result result = run({}, o);
            EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
            err = result.err;
            return parse_report(result.out);
        };
        report before = run_here();
        const std::wstring cache = directory_of(widen(before["dll"]));
        ASSERT_EQ(directory_of(cache), case_temp + L"\\cache");
        const std::wstring outside = case_temp + L"\\outside";
        c.change(cache, outside);

        report after = run_here();
        for (const auto& [key, value] : before) {
            if (key.rfind("file[", 0) == 0) EXPECT_EQ(after[key], value) << key;
        }
        c.check_outside(outside);
        // A start that cannot cache says so in one line; else nothing.
        if (c.may_stay) {
            EXPECT_EQ(err, "onefile: cache not used: " + narrow(cache) + " is a link; remove it to cache again.\n");
        } else {
            EXPECT_EQ(err, "");
        }
        if (c.may_stay) {
            const std::wstring used = directory_of(widen(after["dll"]));
            EXPECT_NE(used, cache);
            EXPECT_EQ(directory_of(used), directory_of(cache));
            EXPECT_FALSE(path_exists(used)) << "a fill that is no cache goes at the end";
            continue;
        }
        EXPECT_EQ(directory_of(widen(after["dll"])), cache);
        // What is in place now is a cache the next start uses as it is.
        const FILETIME record_time = last_write_time(cache + L"\\.onefile-complete");
        report again = run_here();
        EXPECT_EQ(directory_of(widen(again["dll"])), cache);
        EXPECT_TRUE(same_time(last_write_time(cache + L"\\.onefile-complete"), record_time));
    }
}

// A change made to a large cache between two runs.
struct large_tree_change {
    const char* label;
    std::function<void(const std::wstring& cache, const std::wstring& outside)> change;
};

// The file the content cases damage, below the first level of the tree.
constexpr wchar_t deep_file[] = L"bulk\\d03\\f005.txt";

// Rewrites a file through its handle with bytes of its own size and gives
// it its last-write time back: its name, size and times (but the change
// time, which only the native API sets) are as before.
void rewrite_keeping_times(const std::wstring& path, const std::function<void(HANDLE, LONGLONG)>& write) {
    const FILETIME time = last_write_time(path);
    Sleep(20);
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << narrow(path);
    LARGE_INTEGER size{};
    ASSERT_TRUE(GetFileSizeEx(file, &size));
    write(file, size.QuadPart);
    CloseHandle(file);
    set_last_write_time(path, time);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    ASSERT_TRUE(GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data));
    ASSERT_EQ(data.nFileSizeLow, static_cast<DWORD>(size.QuadPart));
    ASSERT_TRUE(same_time(data.ftLastWriteTime, time));
}

// A tree of more files than a start checks one by one before the run
// (cached_big_tree_app: 1,100 files in bulk\dNN). Before the run a start
// checks the cache directory's own entries and the times of every
// directory: every change of a name anywhere in the tree is caught there,
// and the same start unpacks afresh. A file changed in place, its name,
// size and last-write time as before, is found beside the application,
// which runs with it this once: the record goes, and the next start
// unpacks afresh.
TEST_F(CachedRunTest, LargeTreeIsCheckedByItsDirectoriesBeforeTheRunAndEntryByEntryBesideIt) {
    app = program_path(L"cached_big_tree_app.exe");
    int index = 0;
    struct case_run {
        report seen;
        std::wstring cache;
    };
    const auto start_case = [&] {
        const std::wstring case_temp = temp / std::to_wstring(index++);
        CreateDirectoryW(case_temp.c_str(), nullptr);
        return case_temp;
    };
    const auto run_in = [&](const std::wstring& case_temp, std::vector<std::pair<std::wstring, std::wstring>> env = {}) {
        env.push_back({L"TEMP", case_temp});
        env.push_back({L"TMP", case_temp});
        const process_result result = run({}, options(env));
        EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
        EXPECT_EQ(result.err, "");
        case_run seen{parse_report(result.out), L""};
        seen.cache = directory_of(widen(seen.seen["dll"]));
        return seen;
    };
    const auto files_of = [](const report& seen) {
        std::map<std::string, std::string> files;
        for (const auto& [key, value] : seen) {
            if (key.rfind("file[", 0) == 0) files[key] = value;
        }
        return files;
    };
    const std::string deep_key = "file[" + narrow(deep_file) + "]";
    // Waits, while the application runs, until the record is gone.
    const auto record_gone = [](const std::wstring& cache) {
        return std::vector<std::pair<std::wstring, std::wstring>>{
            {L"ONEFILE_PROBE_ACTION", L"gone:60000"}, {L"ONEFILE_PROBE_GONE", cache + L"\\.onefile-complete"}};
    };

    {
        SCOPED_TRACE("unchanged");
        const std::wstring case_temp = start_case();
        case_run first = run_in(case_temp);
        // 1,100 in bulk, data.txt, the DLL and the record.
        ASSERT_EQ(files_of(first.seen).size(), 1103u);
        EXPECT_EQ(first.seen[deep_key], "d03/f005");
        const FILETIME record_time = last_write_time(first.cache + L"\\.onefile-complete");
        Sleep(20);    // a new fill would show as a later time
        // The check beside the application finds nothing to remove.
        case_run second = run_in(case_temp, {{L"ONEFILE_PROBE_ACTION", L"gone:3000"},
                                                   {L"ONEFILE_PROBE_GONE", first.cache + L"\\.onefile-complete"}});
        EXPECT_EQ(second.cache, first.cache);
        EXPECT_EQ(second.seen["gone"], "0");
        EXPECT_TRUE(same_time(last_write_time(first.cache + L"\\.onefile-complete"), record_time)) << "filled again";
        // The record the check beside the application read is freed once
        // that check is done: it is not held for the rest of the run.
        case_run third = run_in(case_temp, {{L"ONEFILE_PROBE_ACTION", L"record-freed:20000"}});
        EXPECT_EQ(third.cache, first.cache);
        EXPECT_EQ(third.seen["record_freed"], "1");
    }

    const large_tree_change caught_before[] = {
        {"file removed below the first level",
         [](const std::wstring& cache, const std::wstring&) {
             ASSERT_TRUE(DeleteFileW((cache + L"\\" + deep_file).c_str()));
         }},
        {"file added below the first level",
         [](const std::wstring& cache, const std::wstring&) { write_file(cache + L"\\bulk\\d03\\extra.txt", "x"); }},
        {"file renamed in from outside, over one of the tree's",
         [](const std::wstring& cache, const std::wstring& outside) {
             CreateDirectoryW(outside.c_str(), nullptr);
             write_file(outside + L"\\moved.txt", "outside");
             ASSERT_TRUE(MoveFileExW((outside + L"\\moved.txt").c_str(), (cache + L"\\" + deep_file).c_str(),
                                     MOVEFILE_REPLACE_EXISTING));
         }},
        {"file replaced by a hard link to a file outside",
         [](const std::wstring& cache, const std::wstring& outside) {
             CreateDirectoryW(outside.c_str(), nullptr);
             write_file(outside + L"\\copy.txt", "d03/f00X\n");
             ASSERT_TRUE(DeleteFileW((cache + L"\\" + deep_file).c_str()));
             ASSERT_TRUE(CreateHardLinkW((cache + L"\\" + deep_file).c_str(), (outside + L"\\copy.txt").c_str(), nullptr));
         }},
        {"file replaced by a symbolic link made from the Linux side",
         [](const std::wstring& cache, const std::wstring& outside) {
             CreateDirectoryW(outside.c_str(), nullptr);
             write_file(outside + L"\\copy.txt", "d03/f00X\n");
             ASSERT_TRUE(DeleteFileW((cache + L"\\" + deep_file).c_str()));
             ASSERT_TRUE(make_symbolic_link(cache + L"\\" + deep_file, outside + L"\\copy.txt", false));
         }},
        {"directory below the first level renamed away and back",
         [](const std::wstring& cache, const std::wstring& outside) {
             CreateDirectoryW(outside.c_str(), nullptr);
             ASSERT_TRUE(MoveFileW((cache + L"\\bulk\\d03").c_str(), (outside + L"\\d03").c_str()));
             ASSERT_TRUE(MoveFileW((outside + L"\\d03").c_str(), (cache + L"\\bulk\\d03").c_str()));
         }},
        {"file added in a first-level directory",
         [](const std::wstring& cache, const std::wstring&) { write_file(cache + L"\\bulk\\extra.txt", "x"); }},
        {"file removed from the cache directory itself",
         [](const std::wstring& cache, const std::wstring&) {
             ASSERT_TRUE(DeleteFileW((cache + L"\\data.txt").c_str()));
         }},
    };
    for (const large_tree_change& c : caught_before) {
        SCOPED_TRACE(c.label);
        const std::wstring case_temp = start_case();
        case_run first = run_in(case_temp);
        c.change(first.cache, case_temp + L"\\outside");
        // The same start finds it, unpacks afresh and runs the sound files.
        case_run second = run_in(case_temp);
        EXPECT_EQ(second.cache, first.cache);
        EXPECT_EQ(files_of(second.seen), files_of(first.seen));
    }

    const large_tree_change caught_beside[] = {
        {"file rewritten in place, its size and last-write time restored",
         [](const std::wstring& cache, const std::wstring&) {
             rewrite_keeping_times(cache + L"\\" + deep_file, [](HANDLE file, LONGLONG size) {
                 const std::string bytes(static_cast<size_t>(size), 'x');
                 DWORD written = 0;
                 ASSERT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
             });
         }},
        {"file truncated and regrown to its size, its last-write time restored",
         [](const std::wstring& cache, const std::wstring&) {
             rewrite_keeping_times(cache + L"\\" + deep_file, [](HANDLE file, LONGLONG size) {
                 ASSERT_TRUE(SetEndOfFile(file));
                 LARGE_INTEGER end{};
                 end.QuadPart = size;
                 ASSERT_TRUE(SetFilePointerEx(file, end, nullptr, FILE_BEGIN));
                 ASSERT_TRUE(SetEndOfFile(file));
             });
         }},
    };
    for (const large_tree_change& c : caught_beside) {
        SCOPED_TRACE(c.label);
        const std::wstring case_temp = start_case();
        case_run first = run_in(case_temp);
        c.change(first.cache, case_temp + L"\\outside");
        // This start runs with the changed file, and the check beside it
        // removes the record.
        case_run second = run_in(case_temp, record_gone(first.cache));
        EXPECT_EQ(second.cache, first.cache);
        EXPECT_NE(second.seen[deep_key], "d03/f005");
        EXPECT_EQ(second.seen["gone"], "1");
        // The next start unpacks afresh.
        case_run third = run_in(case_temp);
        EXPECT_EQ(third.cache, first.cache);
        EXPECT_EQ(files_of(third.seen), files_of(first.seen));
        EXPECT_TRUE(path_exists(first.cache + L"\\.onefile-complete"));
    }
}

// A directory above the cache directory may be a link (a redirected
// profile folder, a junction for AppData): the second start runs from the
// cache as the first left it, decoding nothing.
TEST_F(CachedRunTest, LinkAboveTheCacheDirectoryIsFollowed) {
    const std::wstring real = temp / L"real";
    const std::wstring linked = temp / L"linked";
    ASSERT_TRUE(CreateDirectoryW(real.c_str(), nullptr));
    ASSERT_TRUE(make_symbolic_link(linked, real, true));
    const process_options o = options({{L"TEMP", linked}, {L"TMP", linked}});
    const auto run_here = [&] {
        const process_result result = run({}, o);
        EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
        EXPECT_EQ(result.err, "");
        return directory_of(widen(parse_report(result.out)["dll"]));
    };
    const std::wstring cache = run_here();
    ASSERT_EQ(directory_of(cache), linked + L"\\cache");
    const FILETIME record_time = last_write_time(cache + L"\\.onefile-complete");
    const FILETIME dll_time = last_write_time(cache + L"\\probe.dll");
    Sleep(20);    // a new fill would show as a later time
    EXPECT_EQ(run_here(), cache);
    EXPECT_TRUE(same_time(last_write_time(cache + L"\\.onefile-complete"), record_time)) << "filled again";
    EXPECT_TRUE(same_time(last_write_time(cache + L"\\probe.dll"), dll_time)) << "unpacked again";
    remove_symbolic_link(linked, true);
}

// Where no fill can even be made (here a file in the place of the cache's
// folder; a read-only disk, a folder the user may not write), the start
// runs as a fresh run does, says why in one line, and leaves nothing.
TEST_F(CachedRunTest, StartThatCannotMakeAFillRunsFreshAndSaysWhy) {
    write_file(cache_root(), "not a folder");
    const process_result result = run({}, options());
    EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
    const std::wstring used = directory_of(widen(parse_report(result.out)["dll"]));
    EXPECT_EQ(directory_of(used), temp.path()) << narrow(used);
    EXPECT_EQ(used.substr(temp.path().size() + 1, 8), L"onefile_");
    const std::string prefix = "onefile: cache not used: " + narrow(cache_root()) + "\\";
    EXPECT_EQ(result.err.substr(0, prefix.size()), prefix) << result.err;
    EXPECT_NE(result.err.find(" couldn't be created ([Error "), std::string::npos) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(names_in(temp.path()), std::vector<std::wstring>{L"cache"});
}

// A directory only the current user (and the system) may use, as a run
// makes its own.
void make_private_directory(const std::wstring& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;OW)(A;OICI;FA;;;SY)",
                                                                     SDDL_REVISION_1, &descriptor, nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    EXPECT_TRUE(CreateDirectoryW(path.c_str(), &attributes)) << narrow(path);
    LocalFree(descriptor);
}

// What a start that held the install lock leaves when the system goes down
// (or Wine's server dies): the lock file and its fill, with the name of a
// process that is gone. The next start neither waits for the lock nor runs
// from a fill of its own: it installs the cache, and the fill goes.
TEST_F(CachedRunTest, StaleLockFileBesideAnAbandonedFillBlocksNothing) {
    const std::wstring cache = run_ok();
    remove_tree(cache);
    const std::wstring name = cache.substr(cache.find_last_of(L'\\') + 1);
    write_file(cache + L".lock", "");
    // A process id no process has: the largest a DWORD holds, a multiple
    // of four as Windows gives them.
    const std::wstring fill = cache + L".fill-4294967292-Ab1cD2eF3gA";
    make_private_directory(fill);
    write_file(fill + L"\\probe.dll", "half");

    EXPECT_EQ(run_ok(), cache) << "ran from a fill of its own";
    EXPECT_TRUE(path_exists(cache + L"\\.onefile-complete"));
    EXPECT_EQ(names_in(cache_root()), (std::vector<std::wstring>{name, name + L".lock"}));
}

// What a cached start removes beside its cache directory, and what it
// leaves: another build's directory stays while a copy of that build runs
// from it, and goes with the next start after that copy has ended. The
// removal goes on beside the application, which waits until nothing is
// left under the names that go (their directories, what they were moved
// aside to, their lock files).
TEST_F(CachedRunTest, OldDirectoriesGoUnlessACopyRunsFromThemOrTheyAreNotTheUsers) {
    const std::wstring cache = run_ok();
    const std::wstring root = cache_root();
    const std::wstring own = cache.substr(root.size() + 1);
    const std::wstring outside = temp / L"outside";
    ASSERT_TRUE(CreateDirectoryW(outside.c_str(), nullptr));
    write_file(outside + L"\\kept.txt", "kept");
    const auto private_with_file = [](const std::wstring& path) {
        make_private_directory(path);
        write_file(path + L"\\probe.dll", "old");
    };
    const auto wide = [&](const std::wstring& path) {
        private_with_file(path);
        ASSERT_TRUE(run_host_command(L"chmod -R 0755", path));
    };
    const auto another_users = [&](const std::wstring& path) {
        private_with_file(path);
        ASSERT_TRUE(run_host_command(L"chown -R nobody", path));
    };
    struct planted {
        const char* label;
        std::wstring name;
        std::function<void(const std::wstring& path)> make;
        bool stays;
    };
    const std::wstring token = L"Ab1cD2eF3gA";
    const planted cases[] = {
        {"another build's directory", L"11111111111111111111111111111111", private_with_file, false},
        {"another build's directory others may read", L"22222222222222222222222222222222", wide, false},
        {"another user's directory of a build's name", L"33333333333333333333333333333333", another_users, true},
        {"a link of a build's name",
         L"44444444444444444444444444444444",
         [&](const std::wstring& path) { ASSERT_TRUE(make_symbolic_link(path, outside, true)); },
         true},
        {"a directory moved aside, others may read", own + L".bad-" + token, wide, false},
        {"another build's directory moved aside", L"55555555555555555555555555555555.bad-" + token,
         private_with_file, false},
        {"another user's directory moved aside", L"66666666666666666666666666666666.bad-" + token, another_users,
         true},
        {"a fill of another build whose start is gone", L"77777777777777777777777777777777.fill-4294967292-" + token,
         private_with_file, false},
        {"a name of no build", L"notes", private_with_file, true},
        {"a name of upper-case digits", L"8888888888888888888888888888888A", private_with_file, true},
        {"a name of too few digits", L"9999999999999999999999999999999", private_with_file, true},
    };
    for (const planted& c : cases) c.make(root + L"\\" + c.name);
    write_file(root + L"\\11111111111111111111111111111111.lock", "");

    // A copy of another build that runs while the start removes: its
    // directory is marked from the fill on.
    const std::wstring other_app = program_path(L"cached_probe_app_v2.exe");
    HANDLE other_copy = nullptr;
    std::thread other_run([&] {
        process_options o = options({{L"ONEFILE_PROBE_ACTION", L"sleep:120000"}});
        o.while_suspended = [&](const PROCESS_INFORMATION& process) {
            DuplicateHandle(GetCurrentProcess(), process.hProcess, GetCurrentProcess(), &other_copy, 0, FALSE,
                            DUPLICATE_SAME_ACCESS);
            ResumeThread(process.hThread);
        };
        run_process(other_app, make_command_line(other_app, {}), o);
    });
    std::wstring other_cache;
    for (int waited = 0; waited < 30000 && other_cache.empty(); waited += 10) {
        for (const std::wstring& name : names_in(root)) {
            if (name.size() == hash_digits && name != own && path_exists(root + L"\\" + name + L"\\.onefile-complete")) {
                other_cache = name;
            }
        }
        if (other_cache.empty()) Sleep(10);
    }
    EXPECT_FALSE(other_cache.empty()) << "the other build's copy installed no cache";

    std::wstring going;
    for (const planted& c : cases) {
        if (!c.stays) going += (going.empty() ? L"" : L"|") + root + L"\\" + c.name;
    }
    EXPECT_EQ(run_ok({}, {{L"ONEFILE_PROBE_ACTION", L"cleared:120000"}, {L"ONEFILE_PROBE_GONE", going}}), cache);
    EXPECT_EQ(last_report["cleared"], "1");
    std::vector<std::wstring> expected{own, own + L".lock"};
    if (!other_cache.empty()) {
        expected.push_back(other_cache);
        expected.push_back(other_cache + L".lock");
    }
    for (const planted& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(path_exists(root + L"\\" + c.name), c.stays);
        if (c.stays) expected.push_back(c.name);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(root), expected);
    EXPECT_EQ(read_file(outside + L"\\kept.txt"), "kept") << "nothing removed through the link";

    if (other_copy != nullptr) {
        TerminateProcess(other_copy, 9);
        WaitForSingleObject(other_copy, INFINITE);
        CloseHandle(other_copy);
    }
    other_run.join();
    // The copy has ended: its directory goes with the next start.
    EXPECT_EQ(run_ok({}, {{L"ONEFILE_PROBE_ACTION", L"cleared:120000"},
                          {L"ONEFILE_PROBE_GONE", root + L"\\" + other_cache}}),
              cache);
    EXPECT_EQ(last_report["cleared"], "1");
    EXPECT_FALSE(path_exists(root + L"\\" + other_cache));
    EXPECT_FALSE(path_exists(root + L"\\" + other_cache + L".lock"));
    remove_symbolic_link(root + L"\\44444444444444444444444444444444", true);
}

// Whether a fill is under way in the cache root.
bool fill_in(const std::wstring& root) {
    if (!path_exists(root)) return false;
    for (const std::wstring& name : names_in(root)) {
        if (name.find(L".fill-") != std::wstring::npos) return true;
    }
    return false;
}

// A parent killed while it fills (kill -9, End task): whenever that
// happens, the next start finds no cache or a complete one, runs, and
// removes the fill the killed one left. cached_bulk_app.exe (a 128 MB file)
// fills long enough to be hit; the delays grow until three kills have
// left a fill behind. On a busy machine the fill may fall between two
// delays, so the last case kills as soon as a fill shows.
TEST_F(CachedRunTest, FirstStartKilledAtAnyMomentLeavesNothingALaterStartUses) {
    const std::wstring bulk = program_path(L"cached_bulk_app.exe");
    if (!path_exists(bulk)) GTEST_SKIP() << "no cached_bulk_app.exe in this build";
    app = bulk;
    // 0: once a fill shows.
    const DWORD delays_ms[] = {20, 50, 100, 150, 200, 250, 300, 400, 500, 700, 1000, 1500, 2000, 0};
    int index = 0;
    int fills_hit = 0;
    for (const DWORD delay : delays_ms) {
        if (fills_hit == 3) break;
        SCOPED_TRACE(delay != 0 ? "killed after " + std::to_string(delay) + " ms" : "killed once a fill showed");
        const std::wstring case_temp = temp / std::to_wstring(index++);
        CreateDirectoryW(case_temp.c_str(), nullptr);
        const std::wstring root = case_temp + L"\\cache";
        process_options o = options({{L"TEMP", case_temp}, {L"TMP", case_temp}});
        o.while_suspended = [delay, root](const PROCESS_INFORMATION& process) {
            ResumeThread(process.hThread);
            if (delay != 0) {
                Sleep(delay);
            } else {
                for (int waited = 0; waited < 30000 && !fill_in(root); ++waited) Sleep(1);
            }
            TerminateProcess(process.hProcess, 9);
        };
        run({}, o);
        for (const std::wstring& name : path_exists(root) ? names_in(root) : std::vector<std::wstring>{}) {
            if (name.find(L".fill-") != std::wstring::npos) {
                ++fills_hit;
                continue;
            }
            // The install lock's file, which stays.
            if (name.size() == hash_digits + 5 && name.compare(hash_digits, 5, L".lock") == 0) continue;
            // Anything under the cache's name is complete.
            EXPECT_TRUE(path_exists(root + L"\\" + name + L"\\.onefile-complete")) << narrow(name);
        }
        o.while_suspended = nullptr;
        const process_result later = run({}, o);
        EXPECT_EQ(later.exit_code, 0u) << later.out << later.err;
        report seen = parse_report(later.out);
        EXPECT_EQ(seen["file[bulk.bin]"], "onefile");
        const std::wstring cache = directory_of(widen(seen["dll"]));
        EXPECT_EQ(directory_of(cache), root);
        const std::wstring name = cache.substr(root.size() + 1);
        EXPECT_EQ(names_in(root), (std::vector<std::wstring>{name, name + L".lock"}))
            << "the killed start's fill is gone";
        remove_tree(case_temp);
    }
    EXPECT_GE(fills_hit, 1) << "no kill came while a fill was under way";
}

}    // namespace
}    // namespace onefile_test
