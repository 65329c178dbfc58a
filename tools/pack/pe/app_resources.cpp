/*
 * Makes the resources of a Windows executable and lays them out as the contents of its resource
 * section. The manifest and the version information are built in memory, while the icon and the
 * splash image are read from files, which are checked and refused with a pack_error when
 * malformed. Each maker returns its bytes with a type and an id. resource_section takes a list of
 * such resources and the address the section will have, works out where every table and data block
 * goes, then writes them front to back in that same order.
 */
#include "pe/app_resources.h"

#include <algorithm>
#include <cstring>

#include "base/file_io.h"
#include "base/little_endian.h"
#include "base/pack_error.h"
#include "base/utf.h"
#include "pe/manifest_text.h"
#include "pe/pe_format.h"

namespace fs = std::filesystem;

namespace {

using byte_vector = std::vector<unsigned char>;

// Numbers go through the little-endian helpers, so the bytes come out the same whatever the host's
// byte order.
void append16(byte_vector& out, uint16_t value) {
    unsigned char bytes[2];
    store_le16(bytes, value);
    out.insert(out.end(), bytes, bytes + 2);
}

void append32(byte_vector& out, uint32_t value) {
    unsigned char bytes[4];
    store_le32(bytes, value);
    out.insert(out.end(), bytes, bytes + 4);
}

// Alignment counts from the start of the vector, so it holds in the executable only if the
// vector's own start is placed on such a boundary; resource_section puts data on multiples of 8.
void pad_to(byte_vector& out, size_t alignment) {
    while (out.size() % alignment != 0) out.push_back(0);
}

// The terminator is written even for an empty text, which therefore takes two bytes.
void append_text(byte_vector& out, const std::u16string& text) {
    for (const char16_t unit : text) append16(out, unit);
    append16(out, 0);
}

// Version information is a tree of nodes, each
//   wLength, wValueLength, wType (1: text, 0: binary), the key as UTF-16
//   with its terminator, padding to 32 bits, the value, padding, children;
// wLength covers the node with its children, wValueLength counts UTF-16
// units (terminator included) for text and bytes for binary values.
class version_node_writer {
public:
    // Starts a node and returns its offset, which close() needs; an offset stays good when the
    // vector grows and moves. Children are written between the two calls. The caller gives the
    // value's length because its unit depends on the type.
    size_t open(const std::u16string& key, uint16_t type, const byte_vector& value, uint16_t value_length) {
        // This padding lies before the node, so it counts in the parent's length but not in the
        // node's own.
        pad_to(out_, 4);
        const size_t start = out_.size();
        append16(out_, 0);  // wLength, set by close()
        append16(out_, value_length);
        append16(out_, type);
        append_text(out_, key);
        pad_to(out_, 4);
        out_.insert(out_.end(), value.begin(), value.end());
        return start;
    }

    void close(size_t start) {
        // The texts' limit keeps every node within its 16-bit length.
        if (out_.size() - start > 0xFFFF) throw pack_error("the version information is too large to write");
        store_le16(&out_[start], static_cast<uint16_t>(out_.size() - start));
    }

    void text_value(const std::u16string& key, const std::u16string& text) {
        byte_vector value;
        append_text(value, text);
        // The node has no children, so it is closed at once. The added 1 is the terminator.
        close(open(key, 1, value, static_cast<uint16_t>(text.size() + 1)));
    }

    // Moves the bytes out, so it is called once, after the root node is closed.
    byte_vector take() { return std::move(out_); }

private:
    byte_vector out_;
};

// Widens byte by byte, which is right for ASCII alone; texts from the user go through wide_text
// instead.
std::u16string ascii(const char* text) { return std::u16string(text, text + std::strlen(text)); }

// Writes all the parts, zeros included: 1, 2, 0, 0 becomes 1.2.0.0.
std::u16string version_text(const file_version& version) {
    std::string text;
    for (size_t i = 0; i < version.size(); ++i) text += (i == 0 ? "" : ".") + std::to_string(version[i]);
    return ascii(text.c_str());
}

// Converts a user's text or throws; what names the text in the message.
std::u16string wide_text(const std::string& utf8, const char* what) {
    const std::optional<std::u16string> text = utf8_to_utf16(utf8);
    if (!text) throw pack_error(std::string("the ") + what + " is not valid UTF-8 text");
    // The limit is on UTF-16 units, not on bytes: an accented letter such as é is two bytes of
    // UTF-8 but one unit.
    if (text->size() > max_version_text_units) {
        throw pack_error(std::string("the ") + what + " is " + std::to_string(text->size())
                         + " UTF-16 units long; version information holds at most "
                         + std::to_string(max_version_text_units) + " per text");
    }
    return *text;
}

// VS_FIXEDFILEINFO.
byte_vector fixed_file_info(const file_version& version) {
    constexpr uint32_t signature = 0xFEEF04BD;
    constexpr uint32_t structure_version = 0x00010000;
    constexpr uint32_t flags_mask = 0x3F;
    constexpr uint32_t os_nt_windows32 = 0x00040004;
    constexpr uint32_t type_application = 1;
    const uint32_t most = (uint32_t(version[0]) << 16) | version[1];
    const uint32_t least = (uint32_t(version[2]) << 16) | version[3];
    byte_vector info;
    // The pair of version words appears twice, first as the file's version and then as the
    // product's. The 13 fields make 52 bytes, and their order is fixed by the structure.
    for (const uint32_t field : {signature, structure_version, most, least, most, least, flags_mask, 0u,
                                 os_nt_windows32, type_application, 0u, 0u, 0u}) {
        append32(info, field);
    }
    return info;
}

// Never returns, so the code after a failed check can rely on the condition that was tested.
[[noreturn]] void bad_icon(const fs::path& path, const std::string& problem) {
    throw pack_error(path_to_utf8(path) + ": is not a valid icon file (" + problem + ")");
}

// What an icon image starts with: a PNG file's signature, or the size of
// a bitmap's header (BITMAPINFOHEADER, or its V4 and V5 forms).
bool is_icon_image(const unsigned char* image, uint32_t size) {
    static const unsigned char png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // The size is compared first, so that memcmp does not read past a very short image.
    if (size >= sizeof png_signature && std::memcmp(image, png_signature, sizeof png_signature) == 0) return true;
    // 40 bytes is the smallest header accepted, and it also guarantees the four bytes read next.
    if (size < 40) return false;
    const uint32_t header_size = load_le32(image);
    return header_size == 40 || header_size == 108 || header_size == 124;
}

}  // namespace

// Windows looks for an executable's own manifest under id 1.
resource manifest_resource() {
    return {resource_type_manifest, 1, byte_vector(onefile_manifest, onefile_manifest + onefile_manifest_size)};
}

// Accepts plain decimal parts joined by single dots, and nothing before, between or after them.
// Leading zeros are allowed, so 007 reads as 7.
std::optional<file_version> parse_file_version(const std::string& text) {
    file_version version{};
    size_t position = 0;
    for (size_t part = 0; part < version.size(); ++part) {
        if (part > 0) {
            // A missing part is caught here: 1.2.3 ends where the dot before the fourth part
            // should be.
            if (position >= text.size() || text[position] != '.') return std::nullopt;
            ++position;
        }
        const size_t digits_start = position;
        uint32_t value = 0;
        // Stopping once the value passes 65535 keeps it from overflowing however many digits
        // follow, as one more step gives at most 655359. For 700001 the loop ends at 70000, which
        // the test below refuses.
        while (position < text.size() && text[position] >= '0' && text[position] <= '9' && value <= 65535) {
            value = value * 10 + static_cast<uint32_t>(text[position] - '0');
            ++position;
        }
        if (position == digits_start || value > 65535) return std::nullopt;
        version[part] = static_cast<uint16_t>(value);
    }
    // Refuses whatever is left over, such as a fifth part or a trailing space.
    if (position != text.size()) return std::nullopt;
    return version;
}

// Writes the fixed numbers as the root's value, then two branches under it: the table of strings,
// and the translation that names the table's language and code page.
resource version_resource(const file_version& version, const version_texts& texts) {
    // U.S. English in Unicode (code page 1200), as the string table's key
    // and the one translation.
    constexpr uint16_t code_page_unicode = 1200;
    const std::u16string number = version_text(version);
    // The conversions throw on a bad text, so the texts are all checked before the first node is
    // written.
    const std::pair<const char*, std::u16string> strings[] = {
        {"CompanyName", wide_text(texts.company, "company")},
        {"FileDescription", wide_text(texts.description, "description")},
        {"FileVersion", number},
        {"ProductName", wide_text(texts.product, "product")},
        {"ProductVersion", number},
    };

    version_node_writer writer;
    const byte_vector fixed = fixed_file_info(version);
    // A binary value, so its length is given in bytes; the text nodes count UTF-16 units.
    const size_t root = writer.open(ascii("VS_VERSION_INFO"), 0, fixed, static_cast<uint16_t>(fixed.size()));
    const size_t string_info = writer.open(ascii("StringFileInfo"), 1, {}, 0);
    // The key spells the language and then the code page in hexadecimal, 04B0 being 1200. It must
    // agree with the Translation value below.
    const size_t table = writer.open(ascii("040904B0"), 1, {}, 0);
    for (const auto& [key, text] : strings) {
        // An empty text leaves its string out altogether instead of storing an empty value.
        if (!text.empty()) writer.text_value(ascii(key), text);
    }
    // Inner nodes close first, and each before its next sibling opens, because close() counts
    // everything up to the present end as part of the node.
    writer.close(table);
    writer.close(string_info);
    const size_t var_info = writer.open(ascii("VarFileInfo"), 1, {}, 0);
    byte_vector translation;
    append16(translation, resource_language_en_us);
    append16(translation, code_page_unicode);
    writer.close(writer.open(ascii("Translation"), 0, translation, static_cast<uint16_t>(translation.size())));
    writer.close(var_info);
    writer.close(root);
    return {resource_type_version, 1, writer.take()};
}

// Returns one icon resource per image, with ids from 1 in file order, and last the group that
// refers to them by those ids.
std::vector<resource> icon_resources(const fs::path& path) {
    // An .ico file: a 6-byte header (0, 1, count), count 16-byte entries
    // (width, height, colours, 0, planes, bits per pixel, size, offset),
    // then the images. The group resource keeps each entry's first 12
    // bytes and puts the icon resource's id where the offset was.
    constexpr size_t header_size = 6;
    constexpr size_t entry_size = 16;
    constexpr size_t group_entry_prefix = 12;
    std::error_code error;
    // The size is taken before the file is opened, so the 64 MiB limit applies before memory is
    // set aside.
    const uint64_t file_size = fs::file_size(path, error);
    if (error) throw pack_error(path_to_utf8(path) + ": cannot be read (" + error.message() + ")");
    if (file_size > (uint64_t(64) << 20)) bad_icon(path, "larger than 64 MiB");
    const file_ptr file = open_file(path, "rb");
    if (!file) throw pack_error(path_to_utf8(path) + ": cannot be read (" + errno_text() + ")");
    byte_vector bytes(static_cast<size_t>(file_size));
    // A short read is an error as well, as when the file shrank after its size was taken.
    if (read_file(file.get(), bytes.data(), bytes.size()) != bytes.size()) {
        throw pack_error(path_to_utf8(path) + ": cannot be read (" + errno_text() + ")");
    }

    // The length test comes first, so the header's fields are read only when they are there. The
    // second word is 1 for icons; cursor files have 2 in it.
    if (bytes.size() < header_size || load_le16(&bytes[0]) != 0 || load_le16(&bytes[2]) != 1) {
        bad_icon(path, "no icon file header");
    }
    const uint16_t count = load_le16(&bytes[4]);
    if (count == 0) bad_icon(path, "it holds no image");
    if (count > max_icon_images) {
        bad_icon(path, "it lists " + std::to_string(count) + " images; an icon holds at most "
                           + std::to_string(max_icon_images));
    }
    // For three images the list ends at 6 + 3 * 16 = 54, the earliest offset at which an image may
    // start.
    const size_t list_end = header_size + size_t(count) * entry_size;
    if (bytes.size() < list_end) bad_icon(path, "the image list is cut off");

    std::vector<resource> resources;
    // The group begins with the same three words as the file, so the header is copied unchanged.
    byte_vector group(bytes.begin(), bytes.begin() + header_size);
    for (uint16_t i = 0; i < count; ++i) {
        const unsigned char* const entry = &bytes[header_size + size_t(i) * entry_size];
        const uint32_t image_size = load_le32(entry + 8);
        const uint32_t image_offset = load_le32(entry + 12);
        const std::string image = "image " + std::to_string(i + 1);
        // The offset is tested before it is subtracted, since the difference would otherwise wrap
        // around. Comparing the size with what remains also avoids a sum of two 32-bit values that
        // could overflow.
        if (image_size == 0 || image_offset > bytes.size() || image_size > bytes.size() - image_offset) {
            bad_icon(path, image + " lies outside the file");
        }
        if (image_offset < list_end) {
            bad_icon(path, image + " lies inside the header and the image list (at offset "
                               + std::to_string(image_offset) + ")");
        }
        for (uint16_t earlier = 0; earlier < i; ++earlier) {
            const unsigned char* const other = &bytes[header_size + size_t(earlier) * entry_size];
            const uint64_t other_offset = load_le32(other + 12);
            const uint64_t other_end = other_offset + load_le32(other + 8);
            // Two ranges overlap when each starts before the other ends. Images that merely touch,
            // such as 54 to 100 and 100 to 200, are accepted. The ends are computed in 64 bits so
            // that they cannot wrap.
            if (image_offset < other_end && other_offset < uint64_t(image_offset) + image_size) {
                bad_icon(path, image + " overlaps image " + std::to_string(earlier + 1));
            }
        }
        if (!is_icon_image(&bytes[image_offset], image_size)) {
            bad_icon(path, image + " is neither a PNG image nor a bitmap");
        }
        const uint16_t id = static_cast<uint16_t>(i + 1);
        resources.push_back({resource_type_icon, id,
                             byte_vector(bytes.begin() + image_offset, bytes.begin() + image_offset + image_size)});
        // A group entry is 14 bytes: the 12 copied here and the two-byte id, in place of the
        // four-byte offset.
        group.insert(group.end(), entry, entry + group_entry_prefix);
        append16(group, id);
    }
    resources.push_back({resource_type_group_icon, 1, std::move(group)});
    return resources;
}

// A bitmap resource is a BMP file without its 14-byte file header, so the file is checked and
// everything after that header is returned.
resource splash_resource(const fs::path& path) {
    // BITMAPFILEHEADER: "BM", the file size, two reserved words, the offset
    // of the pixels; then the info header, whose first field is its size
    // (40 for BITMAPINFOHEADER, up to 124 for BITMAPV5HEADER).
    constexpr size_t file_header_size = 14;
    constexpr uint32_t smallest_info_header = 40;
    constexpr uint32_t largest_info_header = 124;
    // Throws on every call, so the checks below need no return of their own.
    const auto bad = [&path](const std::string& problem) {
        throw pack_error(path_to_utf8(path) + ": is not a BMP image (" + problem + ")");
    };
    std::error_code error;
    const uint64_t file_size = fs::file_size(path, error);
    if (error) throw pack_error(path_to_utf8(path) + ": cannot be read (" + error.message() + ")");
    if (file_size > (uint64_t(64) << 20)) bad("larger than 64 MiB");
    const file_ptr file = open_file(path, "rb");
    if (!file) throw pack_error(path_to_utf8(path) + ": cannot be read (" + errno_text() + ")");
    byte_vector bytes(static_cast<size_t>(file_size));
    if (read_file(file.get(), bytes.data(), bytes.size()) != bytes.size()) {
        throw pack_error(path_to_utf8(path) + ": cannot be read (" + errno_text() + ")");
    }
    // At least 54 bytes are needed: the file header and the smallest info header. This also covers
    // the two fixed fields read below.
    if (bytes.size() < file_header_size + smallest_info_header || bytes[0] != 'B' || bytes[1] != 'M') {
        bad("no BMP file header");
    }
    const uint32_t info_size = load_le32(&bytes[file_header_size]);
    if (info_size < smallest_info_header || info_size > largest_info_header
        || file_header_size + info_size > bytes.size()) {
        bad("an info header of " + std::to_string(info_size) + " bytes");
    }
    const uint32_t pixels_offset = load_le32(&bytes[10]);
    // In a file with a 40-byte info header the pixels can start at 54 at the earliest. The offset
    // is only checked here; it belongs to the file header and does not go into the resource.
    if (pixels_offset < file_header_size + info_size || pixels_offset >= bytes.size()) {
        bad("its pixels lie outside the file");
    }
    return {resource_type_bitmap, 1, byte_vector(bytes.begin() + file_header_size, bytes.end())};
}

// Works in two passes: the first computes every offset, the second writes the bytes. Both must
// follow the same order and sizes, or the tables would point at the wrong places.
std::vector<unsigned char> resource_section(std::vector<resource> resources, uint32_t section_rva) {
    // Entries of a table are sorted by id, and every resource has one
    // language, so the tree is: types, the ids of each type, one language
    // per id. The tables come first, then the data entries, then the data.
    std::sort(resources.begin(), resources.end(), [](const resource& a, const resource& b) {
        // The loops below rely on this order: resources of one type stand together, and a
        // resource's index stands for its language table, data entry and data alike.
        return a.type != b.type ? a.type < b.type : a.id < b.id;
    });
    std::vector<uint16_t> types;
    for (const resource& r : resources) {
        if (types.empty() || types.back() != r.type) types.push_back(r.type);
    }
    const auto table_size = [](size_t entries) {
        return resource_table_header_size + uint32_t(entries) * resource_entry_size;
    };

    // With one resource, a 16-byte table header and 8-byte entries, the root takes 0 to 24, the
    // type's table starts at 24, the language table at 48, the 16-byte data entry at 72 and the
    // data at 88.
    uint32_t offset = table_size(types.size());
    std::vector<uint32_t> type_tables;
    for (const uint16_t type : types) {
        type_tables.push_back(offset);
        offset += table_size(size_t(std::count_if(resources.begin(), resources.end(),
                                                  [type](const resource& r) { return r.type == type; })));
    }
    // There is one language table per resource, all of one size, so the table of resource i is
    // found by multiplication and needs no list of offsets.
    const uint32_t language_tables = offset;
    offset += uint32_t(resources.size()) * table_size(1);
    const uint32_t data_entries = offset;
    offset += uint32_t(resources.size()) * resource_data_entry_size;
    std::vector<uint32_t> data_offsets;
    for (const resource& r : resources) {
        // Each block of data starts on a multiple of 8: if one ends at 93, the next starts at 96.
        offset = align_up(offset, 8);
        data_offsets.push_back(offset);
        offset += uint32_t(r.data.size());
    }

    byte_vector section;
    // Appends a zeroed header and sets only the count of entries with ids; the count of named
    // entries stays 0, as none are used.
    const auto put_table = [&section](size_t id_entries) {
        section.resize(section.size() + resource_table_header_size, 0);
        store_le16(&section[section.size() - resource_table_header_size + resource_table_id_count],
                   static_cast<uint16_t>(id_entries));
    };
    // The target is an offset from the section's start. With the subtable flag it leads to another
    // table, without it to a data entry.
    const auto put_entry = [&section](uint32_t id, uint32_t target) {
        append32(section, id);
        append32(section, target);
    };
    put_table(types.size());
    for (size_t t = 0; t < types.size(); ++t) put_entry(types[t], resource_subtable_flag | type_tables[t]);
    size_t index = 0;
    for (const uint16_t type : types) {
        // The index runs on across the types, so i below is the resource's place in the whole
        // sorted list, as the language tables are numbered.
        const size_t first = index;
        while (index < resources.size() && resources[index].type == type) ++index;
        put_table(index - first);
        for (size_t i = first; i < index; ++i) {
            put_entry(resources[i].id, resource_subtable_flag | (language_tables + uint32_t(i) * table_size(1)));
        }
    }
    for (size_t i = 0; i < resources.size(); ++i) {
        put_table(1);
        // No subtable flag here: the language level is the last, and its entry leads to the data
        // entry.
        put_entry(resource_language_en_us, data_entries + uint32_t(i) * resource_data_entry_size);
    }
    for (size_t i = 0; i < resources.size(); ++i) {
        // Unlike the tables' offsets, this is an address in the loaded image: data at 88 in a
        // section at 0x1000 gives 0x1058. The section is therefore valid only at the address it
        // was built for.
        append32(section, section_rva + data_offsets[i]);
        // The resource's own length, without the padding that may follow it.
        append32(section, uint32_t(resources[i].data.size()));
        append32(section, 0);  // code page
        append32(section, 0);  // reserved
    }
    for (size_t i = 0; i < resources.size(); ++i) {
        // Fills the alignment gap with zeros. The offsets from the first pass are not below the
        // present size, so this does not cut anything off.
        section.resize(data_offsets[i], 0);
        section.insert(section.end(), resources[i].data.begin(), resources[i].data.end());
    }
    return section;
}
