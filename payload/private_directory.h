// The run's unpack directory, created so that it is the run's alone: only
// the current user (and the system itself) may use it, and whatever is
// created inside inherits that.
#pragma once

#include <stdint.h>

// Creates the directory, which must not exist yet. 0 on success, else the
// system's error code: ERROR_ALREADY_EXISTS when anything of that name is
// there already (a directory someone else made is never taken over).
uint32_t create_private_directory(const wchar_t* path);
