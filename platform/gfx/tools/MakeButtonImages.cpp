// Build step: writes the controls' pictures as PNG files into the folder given as the argument.
#include <cstdio>
#include <string>

#include "ButtonArtwork.h"
#include "PngCodec.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <resource folder>\n", argv[0]);
        return 2;
    }
    std::string folder = argv[1];
    for (const auto& name : kv::gfx::ButtonArtwork::names()) {
        auto image = kv::gfx::ButtonArtwork::draw(name);
        if (!image || !kv::gfx::PngCodec::write(*image, folder + "/" + name)) return 1;
    }
    return 0;
}
