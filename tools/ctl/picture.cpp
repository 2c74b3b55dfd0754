/*
 * Encodes grey pictures as PNG through libpng's simplified write-to-memory interface, or as binary
 * PGM, and writes bytes to files. Both PNG encoders go through encode_png_pixels, which first asks
 * libpng for the size and then encodes into a buffer of that size. The plain PNG is 8-bit grey;
 * the version with holes is grey plus alpha built from a presence mask. Both write_file overloads
 * go through write_bytes, and kind_of picks a format from the file's extension.
 */
#include "picture.h"

#include <png.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "files.h"

namespace vorexctl {

namespace {

// libpng's simplified interface owns no memory past png_image_free, which
// this guard calls on every path.
struct png_image_guard {
    // The simplified API needs the zeroed struct with its version field set before any call.
    png_image image{};
    png_image_guard() { image.version = PNG_IMAGE_VERSION; }
    ~png_image_guard() { png_image_free(&image); }
};

bool write_bytes(const std::string& path, const void* data, std::size_t size, std::string* error) {
    // The unique_ptr closes the file on every early return.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(create_file(path), &std::fclose);
    if (!file) {
        *error = create_error(path);
        return false;
    }
    // A zero size skips fwrite and leaves an empty file.
    if (size > 0 && std::fwrite(data, 1, size, file.get()) != size) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    // Released before an explicit fclose so that a close error, such as a failed flush of buffered
    // data, is reported. The released pointer is not closed a second time.
    if (std::fclose(file.release()) != 0) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

void grey_image::set(int x, int y, std::uint8_t value) {
    // Out-of-range coordinates are ignored. The index is computed in size_t so that y * width
    // cannot overflow int.
    if (x >= 0 && y >= 0 && x < width && y < height) pixels[static_cast<std::size_t>(y) * width + x] = value;
}

namespace {

// `pixels` in `format` (libpng's simplified API) as a PNG file.
bool encode_png_pixels(int width, int height, png_uint_32 format, const std::uint8_t* pixels,
                       std::vector<std::uint8_t>* png, std::string* error) {
    png_image_guard g;
    g.image.width = static_cast<png_uint_32>(width);
    g.image.height = static_cast<png_uint_32>(height);
    g.image.format = format;
    png_alloc_size_t size = 0;
    // The first call only measures.
    if (!png_image_write_to_memory(&g.image, nullptr, &size, 0, pixels, 0, nullptr)) {
        *error = std::string("PNG encoding failed: ") + g.image.message;
        return false;
    }
    png->resize(size);
    if (!png_image_write_to_memory(&g.image, png->data(), &size, 0, pixels, 0, nullptr)) {
        *error = std::string("PNG encoding failed: ") + g.image.message;
        return false;
    }
    // Shrinks to the byte count the second call actually wrote.
    png->resize(size);
    return true;
}

}  // namespace

bool encode_png(const grey_image& picture, std::vector<std::uint8_t>* png, std::string* error) {
    return encode_png_pixels(picture.width, picture.height, PNG_FORMAT_GRAY, picture.pixels.data(), png, error);
}

bool encode_png_with_holes(const grey_image& picture, const std::vector<std::uint8_t>& present,
                           std::vector<std::uint8_t>* png, std::string* error) {
    // Two bytes per pixel, grey then alpha. Pixels past the end of `present` are transparent.
    std::vector<std::uint8_t> grey_alpha(2 * picture.pixels.size());
    for (std::size_t i = 0; i < picture.pixels.size(); ++i) {
        grey_alpha[2 * i] = picture.pixels[i];
        grey_alpha[2 * i + 1] = i < present.size() && present[i] ? 255 : 0;
    }
    return encode_png_pixels(picture.width, picture.height, PNG_FORMAT_GA, grey_alpha.data(), png, error);
}

std::vector<std::uint8_t> encode_pgm(const grey_image& picture) {
    // For a 648 x 488 picture the header is "P5\n648 488\n255\n", followed by the raw pixel bytes.
    const std::string head =
        "P5\n" + std::to_string(picture.width) + " " + std::to_string(picture.height) + "\n255\n";
    std::vector<std::uint8_t> out(head.begin(), head.end());
    out.insert(out.end(), picture.pixels.begin(), picture.pixels.end());
    return out;
}

file_kind kind_of(const std::string& path) {
    const std::size_t dot = path.rfind('.');
    const std::size_t slash = path.rfind('/');
    // Only a dot after the last slash counts, so "run.v2/scan" is other, as is a name with no dot.
    // A trailing dot leaves an empty extension, which is other too.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return file_kind::other;
    std::string ext = path.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == "png") return file_kind::png;
    if (ext == "pgm") return file_kind::pgm;
    if (ext == "svg") return file_kind::svg;
    return file_kind::other;
}

bool write_file(const std::string& path, const std::string& contents, std::string* error) {
    return write_bytes(path, contents.data(), contents.size(), error);
}

bool write_file(const std::string& path, const std::vector<std::uint8_t>& contents, std::string* error) {
    return write_bytes(path, contents.data(), contents.size(), error);
}

}  // namespace vorexctl
