#include "QvtVideoHelper.h"

#include <array>

namespace quorvant::avcore {

namespace {

struct SizeEntry {
    const char* name;
    int width;
    int height;
};

constexpr int kSlots = 29;

// Indexed by size value; slots 0 and 28 are "no size".
constexpr std::array<SizeEntry, kSlots> availableSizes{{
    {"", 0, 0},         {"SQCIF", 128, 96},   {"QQVGA", 160, 120},     {"QCIF", 176, 144},
    {"CGA", 320, 200},  {"QVGA", 320, 240},   {"SIF", 352, 240},       {"WQVGA", 400, 240},
    {"CIF", 352, 288},  {"W288P", 512, 288},  {"448P", 576, 448},      {"VGA", 640, 480},
    {"432P", 720, 432}, {"W432P", 768, 432},  {"4SIF", 704, 480},      {"W448P", 768, 448},
    {"NTSC", 720, 480}, {"FW448P", 800, 448}, {"WVGA", 800, 480},      {"CIF4", 704, 576},
    {"SVGA", 800, 600}, {"W544P", 960, 544},  {"W576P", 1024, 576},    {"HD", 960, 720},
    {"XGA", 1024, 768}, {"WHD", 1280, 720},   {"FULL_HD", 1440, 1080}, {"WFULL_HD", 1920, 1080},
    {"", 0, 0},
}};

constexpr int kFirstNamed = kViESQCIF;
constexpr int kLastNamed = kViEWFULL_HD;

}  // namespace

std::pair<int, int> GetSizeForResolution(GIPSVideoSize size) {
    if (size < 0 || size >= kSlots) return {0, 0};
    return {availableSizes[size].width, availableSizes[size].height};
}

GIPSVideoSize VideoSizeForDimensions(int width, int height) {
    int found = kViESizeNone;
    for (int i = 0; i <= kLastNamed; ++i) {
        if (availableSizes[i].width == width && availableSizes[i].height == height) found = i;
    }
    return static_cast<GIPSVideoSize>(found);
}

GIPSVideoSize StringToVideoSize(const std::string& text) {
    if (text.empty()) return kViESizeNone;
    for (int i = kFirstNamed; i <= kLastNamed; ++i) {
        if (text == availableSizes[i].name) return static_cast<GIPSVideoSize>(i);
    }
    return kViEVGA;
}

std::string VideoSizeToString(GIPSVideoSize size) {
    if (size < kFirstNamed || size > kLastNamed) return {};
    return availableSizes[size].name;
}

bool SplitToStrings(const std::string& text, std::list<std::string>& list, const std::string& delimiter,
                    bool escape, bool keepEmpty) {
    if (text.empty() || delimiter.empty()) return false;
    std::string::size_type pos = 0;
    while (pos < text.size()) {
        const auto found = text.find(delimiter, pos);
        std::string piece;
        if (found == std::string::npos || (escape && found > 0 && text[found - 1] == '\\')) {
            piece = text.substr(pos);
            pos = text.size();
        } else {
            piece = text.substr(pos, found - pos);
            pos = found + delimiter.size();
        }
        if (keepEmpty || !piece.empty()) list.push_back(std::move(piece));
    }
    return !list.empty();
}

}  // namespace quorvant::avcore
