#include "payload/own_attached_section.h"

#include <windows.h>

#include <string.h>

#include "errors/fatal.h"
#include "errors/messages.h"
#include "payload/attached_section.h"
#include "payload/block_format.h"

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
        *start = base + section->VirtualAddress;
        *size = section->Misc.VirtualSize;
        return;
    }
    fatal_error(missing_attached_data_message);
}
