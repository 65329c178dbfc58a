// Names of what this run created below the target directory, relative to
// it: the proof that an existing name is the run's own (a directory made for
// an earlier entry, a file that a later entry of the same name replaces)
// and not something someone else put there.
#pragma once

#include <stddef.h>

// One growing block of units: for each name its length, then its units.
struct name_record {
    wchar_t* units;
    size_t used;
    size_t capacity;
};

// Appends a name of at most 1023 units. False when memory for it could not
// be had: the caller must end the run, since a record with a name missing
// would refuse the run's own entries.
bool record_name(name_record* record, const wchar_t* name, size_t length);

// Whether the record holds the name, compared as Windows compares file
// names (ignoring letter case).
bool is_name_recorded(const name_record& record, const wchar_t* name, size_t length);
