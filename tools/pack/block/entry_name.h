// Names of entries in the block: relative Windows paths in UTF-16 with "\"
// separators, which the bootstrap joins to its unpack directory. A name that
// could leave that directory, that Windows cannot create, or that the
// bootstrap's name buffer cannot hold is refused here, at pack
// time, instead of failing on the user's machine.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "payload/block_format.h"

struct entry_name {
    std::u16string units;  // the stored form, without terminator
    std::string text;      // the same name as UTF-8, for messages and listings
    std::optional<std::string> problem;  // why the name is refused
};

// Converts a name as given (UTF-8, "/" or "\" as separators) to its stored
// form and checks it.
entry_name make_entry_name(std::string_view utf8_name);

// Why a stored name is refused, if it is; used when listing blocks written
// by anything else.
std::optional<std::string> check_entry_name(std::u16string_view units);
