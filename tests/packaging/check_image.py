#!/usr/bin/python3
"""Checks a onefile executable with an independent PE reader (pefile):
a valid image (checksum, size of image, file alignment), the application
manifest as resource 1 of type 24, and, when asked for, the icon, the
version information, and the attached data in a ".onefile" section.

  check_image.py EXE --manifest FILE [--section] [--signed] [--icon ICO]
                 [--version A.B.C.D] [--company T] [--product T] [--description T]

Prints one line per failed check and exits with 1 if there is any."""
import argparse
import struct
import sys

import pefile

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def resources_of(pe):
    """{(type, id): [(language, bytes)]} from the resource directory."""
    found = {}
    if not hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        return found
    for type_entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for name_entry in type_entry.directory.entries:
            for language_entry in name_entry.directory.entries:
                data = language_entry.data.struct
                found.setdefault((type_entry.id, name_entry.id), []).append(
                    (language_entry.id, pe.get_data(data.OffsetToData, data.Size)))
    return found


def icon_images(path):
    """The (12-byte directory entry, image bytes) pairs of an .ico file."""
    data = open(path, "rb").read()
    count = struct.unpack_from("<H", data, 4)[0]
    images = []
    for i in range(count):
        entry = data[6 + 16 * i:6 + 16 * i + 16]
        size, offset = struct.unpack_from("<II", entry, 8)
        images.append((entry[:12], data[offset:offset + size]))
    return images


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("exe")
    parser.add_argument("--manifest", required=True)
    parser.add_argument("--section", action="store_true")
    parser.add_argument("--signed", action="store_true")
    parser.add_argument("--icon")
    parser.add_argument("--version")
    parser.add_argument("--company")
    parser.add_argument("--product")
    parser.add_argument("--description")
    args = parser.parse_args()

    pe = pefile.PE(args.exe)
    check(not pe.get_warnings(), "pefile warnings: %s" % pe.get_warnings())
    optional = pe.OPTIONAL_HEADER
    check(optional.CheckSum == pe.generate_checksum(),
          "checksum 0x%x, computed 0x%x" % (optional.CheckSum, pe.generate_checksum()))
    file_alignment, section_alignment = optional.FileAlignment, optional.SectionAlignment
    check(file_alignment == 4096, "file alignment %d" % file_alignment)
    end = 0
    for section in pe.sections:
        name = section.Name.rstrip(b"\0").decode()
        check(section.PointerToRawData % file_alignment == 0, "%s starts off the file alignment" % name)
        check(section.SizeOfRawData % file_alignment == 0, "%s raw size off the file alignment" % name)
        check(section.VirtualAddress == end or end == 0, "%s does not follow the previous section" % name)
        size = section.Misc_VirtualSize or section.SizeOfRawData
        end = section.VirtualAddress + (size + section_alignment - 1) // section_alignment * section_alignment
    check(optional.SizeOfImage == end, "size of image 0x%x, sections end at 0x%x" % (optional.SizeOfImage, end))
    security = optional.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
    check((security.Size != 0) == args.signed, "certificate table of %d bytes" % security.Size)

    if args.section:
        last = pe.sections[-1]
        check(last.Name == b".onefile", "last section is %r, not .onefile" % last.Name)
        # Initialized data, readable, neither writable nor executable.
        check(last.Characteristics == 0x40000040, ".onefile characteristics 0x%x" % last.Characteristics)
        block = last.get_data()[:last.Misc_VirtualSize]
        check(block[:7] == b"ZOQ\x28\xb5\x2f\xfd", ".onefile does not start with a block")
        trailer = struct.unpack_from("<Q", block, len(block) - 8)[0]
        check(trailer == len(block) - 8, "the block's trailer does not end the section's virtual size")

    resources = resources_of(pe)
    manifest = resources.get((24, 1), [])
    check([language for language, _ in manifest] == [1033], "manifest languages %s" % manifest[:1])
    check(manifest and manifest[0][1] == open(args.manifest, "rb").read(), "manifest differs from the file")

    expected_types = {24}
    if args.icon:
        expected_types |= {3, 14}
        group = resources.get((14, 1), [(0, b"")])[0][1]
        images = icon_images(args.icon)
        check(len(group) == 6 + 14 * len(images), "icon group of %d bytes" % len(group))
        for i, (entry, image) in enumerate(images):
            group_entry = group[6 + 14 * i:6 + 14 * i + 14]
            icon_id = struct.unpack_from("<H", group_entry, 12)[0] if len(group_entry) == 14 else -1
            check(group_entry[:12] == entry, "icon group entry %d differs" % i)
            check(resources.get((3, icon_id), [(0, b"")])[0][1] == image, "icon image %d differs" % i)
    if args.version:
        expected_types |= {16}
        numbers = [int(part) for part in args.version.split(".")]
        fixed = pe.VS_FIXEDFILEINFO[0]
        check((fixed.FileVersionMS, fixed.FileVersionLS) == ((numbers[0] << 16) | numbers[1], (numbers[2] << 16) | numbers[3]),
              "file version 0x%x 0x%x" % (fixed.FileVersionMS, fixed.FileVersionLS))
        check(fixed.ProductVersionMS == fixed.FileVersionMS and fixed.ProductVersionLS == fixed.FileVersionLS,
              "product version differs from file version")
        strings = {}
        for info in pe.FileInfo[0]:
            if info.Key == b"StringFileInfo":
                for table in info.StringTable:
                    check(table.LangID == b"040904B0", "string table %r" % table.LangID)
                    strings.update({key.decode(): value.decode("utf-8") for key, value in table.entries.items()})
        wanted = {"FileVersion": args.version, "ProductVersion": args.version}
        for key, value in (("CompanyName", args.company), ("ProductName", args.product),
                           ("FileDescription", args.description)):
            if value:
                wanted[key] = value
        check(strings == wanted, "version strings %s, wanted %s" % (strings, wanted))
    check({key[0] for key in resources} == expected_types, "resource types %s" % sorted({key[0] for key in resources}))

    for failure in failures:
        print("FAIL: %s: %s" % (args.exe, failure))
    sys.exit(1 if failures else 0)


main()
