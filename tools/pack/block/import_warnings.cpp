#include "block/import_warnings.h"

#include <set>

#include "pe/dll_imports.h"
#include "pe/system_dlls.h"

namespace {

std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// A stored name without a directory part: the loader looks beside the main
// DLL only, not in its subdirectories.
bool stored_beside_main(const pack_entry& entry) { return entry.name_text.find_first_of("\\/") == std::string::npos; }

bool is_dll_name(const std::string& name) {
    const std::string lower = lower_ascii(name);
    return lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".dll") == 0;
}

}  // namespace

std::vector<std::string> unresolved_import_warnings(const std::vector<pack_entry>& entries) {
    std::vector<std::string> warnings;
    std::set<std::string> beside;
    for (const pack_entry& entry : entries) {
        if (stored_beside_main(entry)) beside.insert(lower_ascii(entry.name_text));
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        const pack_entry& entry = entries[i];
        // The main DLL, and what the loader may load beside it.
        if (i != 0 && !(stored_beside_main(entry) && is_dll_name(entry.name_text))) continue;
        for (const std::string& import : imported_dll_names(entry.source)) {
            if (beside.count(lower_ascii(import)) != 0 || is_system_dll(import)) continue;
            warnings.push_back("'" + entry.name_text + "' imports '" + import +
                               "', which is neither packed nor part of every 64-bit Windows: link " +
                               entry.name_text + " with -static, or pack the DLL with --add");
        }
    }
    return warnings;
}
