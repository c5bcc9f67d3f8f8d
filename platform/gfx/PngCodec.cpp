/*
 * Reads PNG data into premultiplied images and writes them back, using libpng with memory buffers
 * on both sides. load reads a file and passes it to decode, and write saves what encode returns.
 * libpng reports errors by longjmp, so decodeInto and encodeInto hold the calls that can jump,
 * while their callers own the vectors and the image. Failures are logged and come back as an empty
 * optional, an empty vector or false.
 */
#include "PngCodec.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "GfxLog.h"

namespace kv::gfx {
namespace {

// Borrows the bytes. `offset` never passes their size, so the subtraction in readBytes cannot
// wrap.
struct ReadSource {
    std::span<const std::uint8_t> bytes;
    std::size_t offset = 0;
};

// A plain array, since a longjmp would skip a destructor. An empty message means that libpng
// reported nothing, which the callers word as "out of memory".
struct ErrorState {
    char message[256] = "";
};

// Must not return, as libpng does not expect to go on after an error. The text is copied first,
// cut to 255 characters, then control jumps to the setjmp in decodeInto or encodeInto.
void onError(png_structp png, png_const_charp message) {
    auto* state = static_cast<ErrorState*>(png_get_error_ptr(png));
    std::snprintf(state->message, sizeof state->message, "%s", message);
    png_longjmp(png, 1);
}

// Warnings are dropped, and the work goes on.
void onWarning(png_structp, png_const_charp) {}

void readBytes(png_structp png, png_bytep out, png_size_t count) {
    auto* src = static_cast<ReadSource*>(png_get_io_ptr(png));
    // libpng expects exactly `count` bytes, so a short source has to end in an error and not in a
    // partial copy.
    if (src->bytes.size() - src->offset < count) png_error(png, "truncated data");
    std::memcpy(out, src->bytes.data() + src->offset, count);
    src->offset += count;
}

void writeBytes(png_structp png, png_bytep data, png_size_t count) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + count);
}

// writeBytes appends straight to the vector, so there is nothing to flush.
void flushNothing(png_structp) {}

// RGBA rows from libpng into premultiplied B, G, R, A.
void premultiplyRow(const std::uint8_t* rgba, std::uint8_t* bgra, int width) {
    // R, G, B, A of 255, 128, 0, 128 becomes B, G, R, A of 0, 64, 128, 128. The rows must not
    // overlap: the first byte written would replace the red that is read later.
    for (int x = 0; x < width; ++x, rgba += 4, bgra += 4) {
        unsigned a = rgba[3];
        bgra[0] = static_cast<std::uint8_t>((rgba[2] * a + 127) / 255);
        bgra[1] = static_cast<std::uint8_t>((rgba[1] * a + 127) / 255);
        bgra[2] = static_cast<std::uint8_t>((rgba[0] * a + 127) / 255);
        bgra[3] = static_cast<std::uint8_t>(a);
    }
}

// Reads into `image`; answers an error text, empty on success. Every object with a destructor
// lives in the caller, so that libpng's longjmp skips none.
std::string decodeInto(ReadSource& src, const ImageLimits& limits, Image& image,
                       std::vector<std::uint8_t>& row, std::vector<std::uint8_t>& copy) {
    ErrorState errors;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &errors, onError, onWarning);
    if (!png) return "out of memory";
    png_infop info = png_create_info_struct(png);
    // setjmp answers 0 at first; any later png_error comes back here with 1, so this one branch
    // frees the structs for every failure below.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        return errors.message[0] ? std::string(errors.message) : std::string("out of memory");
    }
    png_set_read_fn(png, &src, readBytes);
    // Bounds the memory libpng takes for a single chunk, which the check on the picture's size
    // does not cover.
    png_set_chunk_malloc_max(png, limits.maxBytes);
    png_read_info(png, info);
    png_uint_32 width = png_get_image_width(png, info);
    png_uint_32 height = png_get_image_height(png, info);
    // Checked before any pixel memory is taken.
    if (width > png_uint_32(std::max(limits.maxWidth, 0)) ||
        height > png_uint_32(std::max(limits.maxHeight, 0)))
        png_error(png, "image dimensions beyond the limit");
    // Multiplied in 64 bits, because 40000 x 40000 x 4 is 6.4 billion and would wrap in 32.
    if (std::uint64_t(width) * height * 4 > limits.maxBytes) png_error(png, "image larger than allowed");
    // Brings every colour type to 8-bit RGBA: palettes, low-depth greys and transparency chunks
    // are expanded, 16 bits are cut to 8, grey becomes RGB, and pictures without alpha get 255.
    // The row buffers of width x 4 bytes depend on this, and png_read_update_info has to follow
    // the last of these settings.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    image = Image(static_cast<int>(width), static_cast<int>(height));
    // One pass means no interlacing, so a single row buffer is enough.
    if (passes == 1) {
        row.resize(std::size_t(width) * 4);
        for (png_uint_32 y = 0; y < height; ++y) {
            png_read_row(png, row.data(), nullptr);
            premultiplyRow(row.data(), image.data() + std::size_t(y) * image.stride(), int(width));
        }
    } else {
        // Interlaced: libpng needs the whole picture; read RGBA into the image, then convert in place.
        for (int pass = 0; pass < passes; ++pass)
            for (png_uint_32 y = 0; y < height; ++y)
                png_read_row(png, image.data() + std::size_t(y) * image.stride(), nullptr);
        for (png_uint_32 y = 0; y < height; ++y) {
            std::uint8_t* line = image.data() + std::size_t(y) * image.stride();
            // premultiplyRow cannot work in place, so each row is copied out first.
            copy.assign(line, line + image.stride());
            premultiplyRow(copy.data(), line, int(width));
        }
    }
    // Reads the chunks after the pixels too, so data cut off behind the last row still fails.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return {};
}

}  // namespace

std::optional<Image> PngCodec::decode(std::span<const std::uint8_t> bytes, const ImageLimits& limits,
                                      const std::string& what) {
    // The length comes first because the signature check reads 8 bytes. It does not advance the
    // source, so libpng sees the signature again from offset 0.
    if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) {
        GfxLog::error("cannot read " + what + ": not a PNG image");
        return std::nullopt;
    }
    ReadSource src{bytes, 0};
    Image image;
    std::vector<std::uint8_t> row, copy;
    std::string error = decodeInto(src, limits, image, row, copy);
    if (!error.empty()) {
        GfxLog::error("cannot read " + what + ": " + error);
        return std::nullopt;
    }
    return image;
}

std::optional<Image> PngCodec::load(const std::string& path, const ImageLimits& limits) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        GfxLog::error("cannot open image " + path);
        return std::nullopt;
    }
    in.seekg(0, std::ios::end);
    // A failed tellg gives -1, which the cast turns into a huge size that the check below refuses.
    auto size = static_cast<std::uint64_t>(in.tellg());
    in.seekg(0);
    // A compressed file is never larger than its pixels by much; this bound keeps a huge file out.
    if (size > limits.maxBytes + (1u << 20)) {
        GfxLog::error("cannot read image " + path + ": file larger than allowed");
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(size);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(size))) {
        GfxLog::error("cannot read image " + path);
        return std::nullopt;
    }
    return decode(bytes, limits, "image " + path);
}

namespace {

// As decodeInto: the caller owns every object with a destructor.
bool encodeInto(const Image& image, std::vector<std::uint8_t>& out, std::vector<std::uint8_t>& row,
                ErrorState& errors) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &errors, onError, onWarning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    // Errors from any write call below land here. `out` may then hold part of a file, which encode
    // clears.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return false;
    }
    png_set_write_fn(png, &out, writeBytes, flushNothing);
    png_set_IHDR(png, info, png_uint_32(image.width()), png_uint_32(image.height()), 8, PNG_COLOR_TYPE_RGBA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    row.resize(std::size_t(image.width()) * 4);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // PNG stores colours not multiplied by alpha, so the pixels are read through
            // pixelFromTop and not copied from the buffer.
            Rgba8 p = image.pixelFromTop(x, y);
            std::uint8_t* o = row.data() + std::size_t(x) * 4;
            o[0] = p.r;
            o[1] = p.g;
            o[2] = p.b;
            o[3] = p.a;
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

std::vector<std::uint8_t> PngCodec::encode(const Image& image) {
    std::vector<std::uint8_t> out, row;
    if (image.isEmpty()) {
        GfxLog::error("cannot write an empty image as PNG");
        return out;
    }
    ErrorState errors;
    if (!encodeInto(image, out, row, errors)) {
        GfxLog::error(std::string("cannot write PNG: ") +
                      (errors.message[0] ? errors.message : "out of memory"));
        // Callers recognise failure by an empty result, so a partial file must not be returned.
        out.clear();
    }
    return out;
}

bool PngCodec::write(const Image& image, const std::string& path) {
    std::vector<std::uint8_t> bytes = encode(image);
    if (bytes.empty()) return false;
    // Written beside the target and renamed once complete, so a failed write leaves an existing
    // picture at `path` as it was.
    std::string temp = path + ".part";
    {
        // The enclosing block closes the stream before the rename. The explicit flush brings out
        // write errors that would otherwise go unnoticed in the destructor.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out || !out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size())) ||
            !out.flush()) {
            GfxLog::error("cannot write image " + path);
            std::remove(temp.c_str());
            return false;
        }
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        GfxLog::error("cannot write image " + path + ": " + std::strerror(errno));
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace kv::gfx
