#include "payload/name_record.h"

#include <stdlib.h>
#include <wchar.h>
#include <windows.h>


// The first block holds about a hundred typical names; each further one
// doubles it, so a run makes a handful of allocations whatever its size.
static constexpr size_t first_record_capacity = 4096;

bool record_name(name_record* record, const wchar_t* name, size_t length) {
    const size_t needed = record->used + 1 + length;
    if (needed > record->capacity) {
        size_t capacity = record->capacity != 0 ? record->capacity : first_record_capacity;
        while (capacity < needed) capacity *= 2;
        wchar_t* const grown = static_cast<wchar_t*>(realloc(record->units, capacity * sizeof(wchar_t)));
        if (grown == nullptr) return false;
        record->units = grown;
        record->capacity = capacity;
    }
    record->units[record->used] = static_cast<wchar_t>(length);
    wmemcpy(record->units + record->used + 1, name, length);
    record->used = needed;
    return true;
}

bool is_name_recorded(const name_record& record, const wchar_t* name, size_t length) {
    for (size_t at = 0; at < record.used;) {
        const size_t recorded_length = record.units[at];
        const wchar_t* const recorded = record.units + at + 1;
        // The ordinal comparison with ignored case is the one the file
        // system uses for names.
        if (recorded_length == length &&
            CompareStringOrdinal(recorded, static_cast<int>(length), name, static_cast<int>(length), TRUE) ==
                CSTR_EQUAL) {
            return true;
        }
        at += 1 + recorded_length;
    }
    return false;
}
