#include "block/inputs.h"

#include <algorithm>
#include <set>

#include "base/file_io.h"
#include "block/entry_name.h"
#include "payload/entry_name_rules.h"
#include "pe/pe_image.h"

namespace fs = std::filesystem;

namespace {

// The entries gathered so far, and where their problems go.
struct pack_inputs {
    std::vector<pack_entry> entries;
    problem_list& problems;
};

// Adds one file under name, or an error naming the file.
void add_file(pack_inputs& inputs, const fs::path& source, const std::string& name) {
    const std::string source_text = path_to_utf8(source);
    entry_name checked = make_entry_name(name);
    if (checked.problem) {
        inputs.problems.add(source_text + ": name '" + (checked.text.empty() ? name : checked.text) + "' "
                                + *checked.problem);
        return;
    }
    std::error_code error;
    const uint64_t size = fs::file_size(source, error);
    if (error) {
        inputs.problems.add(source_text + ": cannot be read (" + error.message() + ")");
        return;
    }
    // Open it now so an unreadable file stops the run before any output.
    if (!open_file(source, "rb")) {
        inputs.problems.add(source_text + ": cannot be read (" + errno_text() + ")");
        return;
    }
    inputs.entries.push_back({source, source_text, std::move(checked.units), std::move(checked.text), size});
}

// The relative path of a file below a directory as a stored name, below
// prefix when one is given; false (with an error) when a component has no
// faithful stored form.
bool relative_name(pack_inputs& inputs, const fs::path& file, const fs::path& relative, const std::string& prefix,
                   std::string* name) {
    *name = prefix;
    for (const fs::path& component : relative) {
        const std::optional<std::string> text = file_name_utf8(component);
        if (!text) {
            inputs.problems.add(path_to_utf8(file) + ": the file name has no UTF-8 form");
            return false;
        }
        // On hosts where "\" is an ordinary file name character it would
        // become a separator in the block and change where the file goes.
        if (text->find('\\') != std::string::npos) {
            inputs.problems.add(path_to_utf8(file) + ": the file name contains '\\', a separator in the block");
            return false;
        }
        if (!name->empty()) name->push_back('\\');
        name->append(*text);
    }
    return true;
}

// "dir/" as "dir", whose file name is the directory's own name.
fs::path without_trailing_separators(fs::path path) {
    while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    return path;
}

void add_directory(pack_inputs& inputs, const fs::path& directory, const std::string& prefix) {
    std::error_code error;
    // Names are relative to the directory itself, also when it is given
    // with a trailing separator ("dir/").
    const fs::path root = without_trailing_separators(directory);
    fs::recursive_directory_iterator it(root, error);
    const fs::recursive_directory_iterator end;
    for (; !error && it != end; it.increment(error)) {
        const fs::directory_entry& entry = *it;
        std::error_code status_error;
        const fs::file_status status = entry.status(status_error);
        if (fs::is_directory(status)) {
            // Directory links are not followed: a link back up would never end.
            if (entry.is_symlink(status_error)) {
                inputs.problems.add(path_to_utf8(entry.path())
                                        + ": is a link to a directory, which is not followed; add its target instead");
            }
            continue;
        }
        if (!fs::is_regular_file(status)) {
            inputs.problems.add(path_to_utf8(entry.path()) + ": is not a regular file");
            continue;
        }
        std::string name;
        if (relative_name(inputs, entry.path(), entry.path().lexically_relative(root), prefix, &name)) {
            add_file(inputs, entry.path(), name);
        }
    }
    if (error) inputs.problems.add(path_to_utf8(root) + ": cannot be read (" + error.message() + ")");
}

// The stored base name of a file given on the command line.
bool base_name(pack_inputs& inputs, const fs::path& path, std::string* name) {
    const fs::path file_name = path.filename();
    return relative_name(inputs, path, file_name, {}, name);
}

// An input given on the command line: its status, or an error.
bool input_status(pack_inputs& inputs, const fs::path& path, fs::file_status* status) {
    std::error_code error;
    *status = fs::status(path, error);
    if (!fs::exists(*status)) {
        inputs.problems.add(path_to_utf8(path) + ": does not exist");
        return false;
    }
    if (error) {
        inputs.problems.add(path_to_utf8(path) + ": cannot be read (" + error.message() + ")");
        return false;
    }
    return true;
}

void add_main_dll(pack_inputs& inputs, const fs::path& path) {
    fs::file_status status;
    if (!input_status(inputs, path, &status)) return;
    if (!fs::is_regular_file(status)) {
        inputs.problems.add(path_to_utf8(path) + ": is not a regular file; the main DLL must be one");
        return;
    }
    const size_t problem_count = inputs.problems.size();
    std::string name;
    if (base_name(inputs, path, &name)) add_file(inputs, path, name);
    if (inputs.problems.size() != problem_count) return;
    const std::optional<std::string> problem = check_main_dll(path);
    if (problem) inputs.problems.add(path_to_utf8(path) + ": " + *problem);
}

void add_path(pack_inputs& inputs, const add_argument& argument) {
    if (argument.empty_name) {
        inputs.problems.add(argument.path + ": the name after '=' is empty; give a name or leave out the '='");
        return;
    }
    const fs::path path = path_from_utf8(argument.path);
    fs::file_status status;
    if (!input_status(inputs, path, &status)) return;
    if (fs::is_directory(status)) {
        // Like tar and zip: the directory is stored with its contents,
        // under its own name unless another is given; "." puts its
        // contents at the top.
        std::string name = argument.name;
        if (name.empty()) {
            const fs::path directory = without_trailing_separators(path);
            const fs::path own_name = directory.filename();
            if (own_name.empty() || own_name == "." || own_name == "..") {
                inputs.problems.add(argument.path + ": the directory has no name of its own to be stored under; "
                                    "give one (" + argument.path + "=NAME), or " + argument.path
                                    + "=. for its contents at the top");
                return;
            }
            if (!base_name(inputs, directory, &name)) return;
        }
        std::string prefix;
        if (name != ".") {
            const entry_name checked = make_entry_name(name);
            if (checked.problem) {
                inputs.problems.add(argument.path + ": name '" + name + "' " + *checked.problem);
                return;
            }
            prefix = checked.text;
        }
        add_directory(inputs, path, prefix);
        return;
    }
    if (!fs::is_regular_file(status)) {
        inputs.problems.add(path_to_utf8(path) + ": is neither a regular file nor a directory");
        return;
    }
    std::string name = argument.name;
    if (name.empty() && !base_name(inputs, path, &name)) return;
    add_file(inputs, path, name);
}

using folded_names = std::vector<std::pair<std::u16string, const pack_entry*>>;

// A file name that is also the directory of another name ("data" and
// "data\x.txt", in any letter case) cannot be unpacked: one of the two
// would have to be created where the other already is. by_folded_name is
// sorted, so a directory's first file lies behind the file of that name.
void check_files_against_directories(pack_inputs& inputs, const folded_names& by_folded_name) {
    // One message per file, however many names lie below it.
    std::set<const pack_entry*> reported;
    for (const auto& [folded, entry] : by_folded_name) {
        for (size_t separator = folded.find(u'\\'); separator != std::u16string::npos;
             separator = folded.find(u'\\', separator + 1)) {
            const std::u16string_view directory(folded.data(), separator);
            const auto file = std::lower_bound(by_folded_name.begin(), by_folded_name.end(), directory,
                                               [](const auto& item, std::u16string_view key) { return item.first < key; });
            if (file == by_folded_name.end() || file->first != directory) continue;
            if (!reported.insert(file->second).second) break;
            inputs.problems.add("name '" + file->second->name_text + "' (" + file->second->source_text
                                    + ") is a file, but '" + entry->name_text + "' (" + entry->source_text
                                    + ") needs a directory of that name");
            break;
        }
    }
}

// Windows takes names with the same upper case for one file (see
// payload/entry_name_rules.h), so such names would overwrite each other
// when unpacked: refuse them, naming both inputs.
void check_collisions(pack_inputs& inputs) {
    folded_names by_folded_name;
    for (const pack_entry& entry : inputs.entries) {
        std::u16string folded = entry.name;
        for (char16_t& unit : folded) unit = entry_name_rules::upper_case(unit);
        by_folded_name.emplace_back(std::move(folded), &entry);
    }
    // Stable, so the inputs of a pair are named in command line order.
    std::stable_sort(by_folded_name.begin(), by_folded_name.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 1; i < by_folded_name.size(); ++i) {
        if (by_folded_name[i - 1].first != by_folded_name[i].first) continue;
        const pack_entry& first = *by_folded_name[i - 1].second;
        const pack_entry& second = *by_folded_name[i].second;
        if (first.name == second.name) {
            inputs.problems.add("name '" + first.name_text + "' is given twice: by " + first.source_text + " and by "
                                    + second.source_text);
        } else {
            inputs.problems.add("names '" + first.name_text + "' (" + first.source_text + ") and '"
                                    + second.name_text + "' (" + second.source_text
                                    + ") differ only in letter case, which Windows does not tell apart");
        }
    }
    check_files_against_directories(inputs, by_folded_name);
}

}  // namespace

add_argument parse_add_argument(const std::string& argument) {
    const size_t equals = argument.rfind('=');
    if (equals == std::string::npos) return {argument, {}, false};
    std::string path = argument.substr(0, equals);
    std::string name = argument.substr(equals + 1);
    const bool empty_name = name.empty() && path.find('=') == std::string::npos;
    return {std::move(path), std::move(name), empty_name};
}

std::vector<pack_entry> gather_inputs(const std::string& main_dll, const std::vector<std::string>& adds,
                                      problem_list& problems) {
    const size_t problems_before = problems.size();
    pack_inputs inputs{{}, problems};
    add_main_dll(inputs, path_from_utf8(main_dll));
    const bool have_main = !inputs.entries.empty();
    for (const std::string& add : adds) add_path(inputs, parse_add_argument(add));
    check_collisions(inputs);
    if (problems.size() != problems_before) return {};
    // The main DLL stays first, where the bootstrap expects it; the order of
    // the rest follows from the names alone, so a block does not depend on
    // the order of --add options or of directory listings.
    const auto rest = inputs.entries.begin() + (have_main ? 1 : 0);
    std::sort(rest, inputs.entries.end(),
              [](const pack_entry& a, const pack_entry& b) { return a.name < b.name; });
    return std::move(inputs.entries);
}
