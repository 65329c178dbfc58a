// The system's own English text for an error code, as the bootstrap's lines
// show it after "[Error <code>]".
#pragma once

#include <stddef.h>
#include <stdint.h>

// Writes the text without its trailing line break into buffer (capacity
// bytes, at least 1); empty when the system has no English text for it.
void system_error_text(uint32_t error_code, char* buffer, size_t capacity);

// Room for any system text the bootstrap prints.
constexpr size_t system_error_text_capacity = 512;
