// The resources of an executable that build writes: the application
// manifest always, an icon, version information and a splash image when
// asked for. The
// same resources, with the same types, ids and language, as the CMake
// route's resource script gives the linker.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct resource {
    uint16_t type = 0;
    uint16_t id = 0;
    std::vector<unsigned char> data;
};

// The manifest every onefile executable carries, as resource 1 of type 24.
resource manifest_resource();

// "major.minor.patch.build", each a number from 0 to 65535.
using file_version = std::array<uint16_t, 4>;
std::optional<file_version> parse_file_version(const std::string& text);

// The text fields of the version information, as UTF-8; empty ones are
// left out.
struct version_texts {
    std::string company;
    std::string product;
    std::string description;
};

// The longest text of the version information, in UTF-16 units. Every node
// of the resource has a 16-bit length, the root's covering all of it: the
// three texts at this length, with the longest version number
// ("65535.65535.65535.65535", twice), make a root of 65,528 bytes; one
// unit more for each would pass 65,535.
constexpr size_t max_version_text_units = 10839;

// Version information (resource 1 of type 16): the fixed part with the
// version as file and product version, and the texts in one U.S. English,
// Unicode string table. Throws pack_error for a text that is not UTF-8 or
// longer than max_version_text_units.
resource version_resource(const file_version& version, const version_texts& texts);

// The most images an icon file may list: far more than one per size and
// colour depth that Windows picks from.
constexpr size_t max_icon_images = 256;

// The images of an .ico file as icon resources 1..n and the icon group
// that lists them as resource 1 of type 14, the icon Windows shows for the
// executable. Throws pack_error, naming the file and the fault, when the
// file is not a valid icon file: no header, no images or more than
// max_icon_images, an image outside the file, inside its header and image
// list or over another image, or one that is neither PNG nor bitmap.
std::vector<resource> icon_resources(const std::filesystem::path& icon_file);

// A BMP file as bitmap 1 (type 2), the windowed bootstrap's splash image:
// the file without its 14-byte file header, as resource compilers store
// it. Throws pack_error when the file is not a BMP the system can show
// (a BITMAPINFOHEADER or a later one, its pixels inside the file).
resource splash_resource(const std::filesystem::path& bmp_file);

// The bytes of a resource section holding the resources, in U.S. English,
// for a section that is loaded at section_rva.
std::vector<unsigned char> resource_section(std::vector<resource> resources, uint32_t section_rva);
