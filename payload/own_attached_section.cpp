#include "payload/own_attached_section.h"

#include <windows.h>

#include <string.h>

#include "errors/fatal.h"
#include "errors/messages.h"
#include "payload/attached_section.h"
#include "payload/block_format.h"

// Whether the section can hold the block as the packer puts it there: read-
// only data the loader maps from the file, inside the image, clear of the
// headers and of every other section. The loader checks none of this: it
// maps a section without IMAGE_SCN_MEM_READ as no access (reading the block
// then faults), and one laid over .rsrc or .reloc as the later of the two,
// so the block would be another section's bytes. Sizes are 64-bit here, so
// no sum of 32-bit fields wraps.
static bool is_sound_attached_section(const IMAGE_NT_HEADERS64* nt_headers, const IMAGE_SECTION_HEADER* section) {
    if ((section->Characteristics & IMAGE_SCN_MEM_READ) == 0) return false;
    const uint64_t start = section->VirtualAddress;
    const uint64_t end = start + section->Misc.VirtualSize;
    // Beyond its raw data the loader fills a section with zeros.
    if (section->Misc.VirtualSize > section->SizeOfRawData) return false;
    if (start < nt_headers->OptionalHeader.SizeOfHeaders || end > nt_headers->OptionalHeader.SizeOfImage) return false;
    const IMAGE_SECTION_HEADER* other = IMAGE_FIRST_SECTION(nt_headers);
    for (WORD i = 0; i < nt_headers->FileHeader.NumberOfSections; ++i, ++other) {
        if (other == section) continue;
        // A section without a virtual size is mapped for its raw data.
        const uint32_t other_size = other->Misc.VirtualSize != 0 ? other->Misc.VirtualSize : other->SizeOfRawData;
        const uint64_t other_start = other->VirtualAddress;
        if (start < other_start + other_size && other_start < end) return false;
    }
    return true;
}

void find_attached_data_section(const unsigned char** start, uint64_t* size) {
    // The module handle of the executable is its image base: the loader has
    // mapped the headers there and checked them before the process ran.
    const unsigned char* const base = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
    const auto* const dos_header = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* const nt_headers = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos_header->e_lfanew);
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt_headers);
    for (WORD i = 0; i < nt_headers->FileHeader.NumberOfSections; ++i, ++section) {
        if (memcmp(section->Name, attached_data_section_name, sizeof section->Name) != 0) continue;
        // Too short for the magic: the header check must not read past it.
        if (section->Misc.VirtualSize < block_magic_size) break;
        // Only a damaged or crafted executable has such a section.
        if (!is_sound_attached_section(nt_headers, section)) fatal_error(bad_attached_data_message);
        *start = base + section->VirtualAddress;
        *size = section->Misc.VirtualSize;
        return;
    }
    fatal_error(missing_attached_data_message);
}
