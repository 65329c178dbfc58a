// The parts of the PE/COFF image format that onefile-pack reads and writes:
// header offsets, the flags it checks, the section table and the resource
// directory, for checking main DLLs and for turning the prebuilt bootstrap
// into an executable. All integers are little-endian.
#pragma once

#include <cstdint>

// DOS header: "MZ", and the PE header's offset at 0x3C (e_lfanew).
constexpr uint32_t dos_pe_offset_field = 0x3C;
constexpr uint32_t dos_header_size = 64;

// "PE\0\0", then the COFF file header.
constexpr uint32_t pe_signature_size = 4;
constexpr uint32_t coff_header_size = 20;
constexpr uint32_t coff_machine = 0;
constexpr uint32_t coff_section_count = 2;
constexpr uint32_t coff_optional_header_size = 16;
constexpr uint32_t coff_characteristics = 18;

constexpr uint16_t machine_amd64 = 0x8664;
constexpr uint16_t file_executable_image = 0x0002;
constexpr uint16_t file_dll = 0x2000;

// The PE32+ optional header, from its start (PE32, for 32-bit images,
// differs from offset 24 on).
constexpr uint16_t optional_magic_pe32 = 0x10B;
constexpr uint16_t optional_magic_pe32_plus = 0x20B;
constexpr uint32_t optional_magic = 0;
constexpr uint32_t optional_size_of_initialized_data = 8;
constexpr uint32_t optional_section_alignment = 32;
constexpr uint32_t optional_file_alignment = 36;
constexpr uint32_t optional_size_of_image = 56;
constexpr uint32_t optional_size_of_headers = 60;
constexpr uint32_t optional_checksum = 64;
constexpr uint32_t optional_subsystem = 68;
constexpr uint32_t optional_rva_count = 108;
constexpr uint32_t optional_data_directories = 112;

constexpr uint16_t subsystem_windows_gui = 2;
constexpr uint16_t subsystem_windows_console = 3;

// Data directories: an RVA and a size each. The certificate table's "RVA"
// is a file offset: signatures are not loaded.
constexpr uint32_t data_directory_size = 8;
constexpr uint32_t directory_export = 0;
constexpr uint32_t directory_resource = 2;
constexpr uint32_t directory_certificate = 4;

// The export directory, and in it the number of names and the RVA of the
// table of name RVAs (4 bytes each).
constexpr uint32_t export_directory_size = 40;
constexpr uint32_t export_name_count = 24;
constexpr uint32_t export_name_pointers = 32;
constexpr uint32_t export_name_pointer_size = 4;

// Section headers follow the optional header.
constexpr uint32_t section_header_size = 40;
constexpr uint32_t section_name_size = 8;
constexpr uint32_t section_virtual_size = 8;
constexpr uint32_t section_virtual_address = 12;
constexpr uint32_t section_raw_size = 16;
constexpr uint32_t section_raw_offset = 20;
constexpr uint32_t section_characteristics = 36;

constexpr uint32_t section_initialized_data = 0x00000040;
constexpr uint32_t section_memory_read = 0x40000000;

// File alignment is a power of two from 512 to 64 KiB; sections are aligned
// in memory at least as strictly as in the file.
constexpr uint32_t min_file_alignment = 512;
constexpr uint32_t max_file_alignment = 65536;

// The resource directory: a tree of directory tables (type, name,
// language), each a 16-byte header and 8-byte entries, whose leaves are
// 16-byte data entries that hold the RVA and size of the data. Offsets in
// the tree are from the section's start; a set top bit marks a subtable.
constexpr uint32_t resource_table_header_size = 16;
constexpr uint32_t resource_table_id_count = 14;
constexpr uint32_t resource_entry_size = 8;
constexpr uint32_t resource_data_entry_size = 16;
constexpr uint32_t resource_subtable_flag = 0x80000000;

// Resource types, and the language that windres gives resources by default
// (U.S. English), which the packer uses too so both builds agree.
constexpr uint16_t resource_type_bitmap = 2;
constexpr uint16_t resource_type_icon = 3;
constexpr uint16_t resource_type_group_icon = 14;
constexpr uint16_t resource_type_version = 16;
constexpr uint16_t resource_type_manifest = 24;
constexpr uint16_t resource_language_en_us = 0x0409;

constexpr uint32_t align_up(uint32_t value, uint32_t alignment) { return (value + alignment - 1) / alignment * alignment; }
constexpr uint64_t align_up64(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }
