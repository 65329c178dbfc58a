// What the tests of whole onefile runs share: the fixture that runs an
// executable with a temporary directory of its own, and readers of the
// probe DLL's report.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <sddl.h>

#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.h"

namespace onefile_test {

using report = std::map<std::string, std::string>;

// The probe's "key=value" lines; "KEY!absent" lines become absent keys.
inline report parse_report(const std::string& out) {
    report lines;
    size_t start = 0;
    while (start < out.size()) {
        const size_t end = out.find('\n', start);
        const std::string line = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const size_t eq = line.find('=');
        if (eq != std::string::npos) lines.emplace(line.substr(0, eq), line.substr(eq + 1));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// Runs of a onefile executable (probe_app.exe unless a test picks another)
// with a temporary directory of their own and none of the variables an
// outer run or an earlier test might have left.
class WholeRunTest : public ::testing::Test {
protected:
    // The run's temporary directory: every target directory lands here.
    scratch_directory temp;
    std::wstring app = program_path(L"probe_app.exe");

    process_options options(std::vector<std::pair<std::wstring, std::wstring>> env = {}) {
        process_options o;
        o.set_env = {{L"TEMP", temp.path()}, {L"TMP", temp.path()}};
        o.set_env.insert(o.set_env.end(), env.begin(), env.end());
        o.unset_env = {L"PELORA_ONEFILE_PARENT", L"PELORA_ONEFILE_TIME_US", L"PELORA_ONEFILE_RANDOM",
                       L"PELORA_ONEFILE_START", L"PELORA_ONEFILE_CHILD", L"PELORA_ONEFILE_UNPACKED", L"ONEFILE_PROBE_ACTION",
                       L"ONEFILE_PROBE_EXIT", L"ONEFILE_PLANTED_MARKER"};
        return o;
    }

    process_result run(const std::vector<std::wstring>& arguments, const process_options& o) {
        return run_process(app, make_command_line(app, arguments), o);
    }

    std::vector<std::pair<std::wstring, std::string>> leftovers() { return list_tree(temp.path()); }

    // Runs at once, each from its own thread: run i gets the argument "i"
    // and ends with status 100 + i.
    std::vector<process_result> run_concurrently(int runs) {
        std::vector<process_result> results(runs);
        std::vector<std::thread> threads;
        for (int i = 0; i < runs; ++i) {
            threads.emplace_back([&, i] {
                results[i] = run({std::to_wstring(i)}, options({{L"ONEFILE_PROBE_EXIT", std::to_wstring(100 + i)}}));
            });
        }
        for (auto& thread : threads) thread.join();
        return results;
    }
};

// Lowercase hex digits of the bytes, as the probe reports arguments.
inline std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

inline std::string hex(const std::wstring& text) { return hex(narrow(text)); }

inline std::wstring directory_of(const std::wstring& path) { return path.substr(0, path.find_last_of(L'\\')); }

// A directory as a run makes it: full access for this user and the
// system, nobody else, inherited by everything inside.
inline void make_private_directory(const std::wstring& path) {
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    alignas(8) unsigned char user[256];
    DWORD size = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof user, &size));
    CloseHandle(token);
    wchar_t* sid = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &sid));
    const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")(A;OICI;FA;;;SY)";
    LocalFree(sid);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                                     nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    const BOOL made = CreateDirectoryW(path.c_str(), &attributes);
    LocalFree(descriptor);
    ASSERT_TRUE(made) << narrow(path);
}

}    // namespace onefile_test
