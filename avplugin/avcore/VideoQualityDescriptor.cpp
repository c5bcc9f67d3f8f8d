/*
 * Reads and writes the format texts of H.263 and H.264 and works out which picture sizes, rates
 * and bit rates they allow. A text is split into parameters, ParseParams stores them, and the
 * descriptor then holds a frame list and a maximum bit rate. For H.264 everything follows from the
 * profile-level-id: limitsFor finds its row in the level table, FramesForLevel lists the named
 * sizes that row permits, and SendFrame fits the camera's shape into it. LevelFor goes the other
 * way, from a picture to the lowest sufficient level. The descriptor must have its final id before
 * the frames are computed.
 */
#include "VideoQualityDescriptor.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include "QvtVideoHelper.h"

namespace quorvant::avcore {

namespace {

constexpr double kPictureClock = 29.97;  // H.263 MPI unit is 1/29.97 s
constexpr int kDefaultFps = 15;
constexpr int kDefaultMaxBitrate = 384;

// Like atoi, but a peer's out-of-range number saturates instead of overflowing.
long long readNumber(const std::string& text) {
    // The bound is symmetric, so the result always fits an int and readInt's cast loses nothing.
    constexpr long long kLimit = std::numeric_limits<int>::max();
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    // strtoll gives 0 for text without leading digits, and itself saturates at the ends of long
    // long.
    return std::clamp(value, -kLimit, kLimit);
}

int readInt(const std::string& text) {
    return static_cast<int>(readNumber(text));
}

// Frames per second for an interval in picture clock units, truncated: 1 gives 29 and 2 gives 14.
// An interval of 30 or more gives 0 and a negative one a result of 0 or less, so callers must test
// for a positive rate.
int rateForInterval(int mpi) {
    return mpi == 0 ? kDefaultFps : static_cast<int>(kPictureClock / mpi);
}

// Tries each named size in turn; `size` is written only when the name matches exactly.
bool isSizeName(const std::string& name, GIPSVideoSize& size) {
    for (int candidate = kViESQCIF; candidate <= kViEWFULL_HD; ++candidate) {
        if (VideoSizeToString(static_cast<GIPSVideoSize>(candidate)) == name) {
            size = static_cast<GIPSVideoSize>(candidate);
            return true;
        }
    }
    return false;
}

// ITU-T H.264 Table A-1: frame size and rate in macroblocks, Baseline bit rate in kbit/s. Level
// 1b (level_idc 9, or 11 with constraint_set3_flag) has 1.0's picture limits.
struct LevelLimits {
    int idc;
    int maxFrame;
    int maxRate;
    int maxBitrate;
};
constexpr LevelLimits kLevels[] = {
    {10, 99, 1485, 64},           {11, 396, 3000, 192},        {12, 396, 6000, 384},
    {13, 396, 11880, 768},        {20, 396, 11880, 2000},      {21, 792, 19800, 4000},
    {22, 1620, 20250, 4000},      {30, 1620, 40500, 10000},    {31, 3600, 108000, 14000},
    {32, 5120, 216000, 20000},    {40, 8192, 245760, 20000},   {41, 8192, 245760, 50000},
    {42, 8704, 522240, 50000},    {50, 22080, 589824, 135000}, {51, 36864, 983040, 240000},
    {52, 36864, 2073600, 240000},
};
constexpr LevelLimits kLevel1b = {9, 99, 1485, 128};
constexpr int kMaxLevelFps = 30;

// Partial macroblocks count as whole ones: 1920x1080 is 120 by 68, or 8160, because 1080 is not a
// multiple of 16.
int macroblocks(int width, int height) {
    return ((width + 15) / 16) * ((height + 15) / 16);
}

constexpr int kConstraintSet3 = 0x10;

// Baseline, Main and Extended say level 1b with constraint_set3_flag (H.264 7.4.2.1.1).
bool flagsLevel1b(int profile) {
    return profile == 66 || profile == 77 || profile == 88;
}

bool isLevel1b(int profileLevelId) {
    const int profile = (profileLevelId >> 16) & 0xFF;
    const bool set3 = ((profileLevelId >> 8) & kConstraintSet3) != 0;
    const int idc = profileLevelId & 0xFF;
    // With level_idc 11 the flag alone separates the two levels: 42F00B is 1b and 42E00B is 1.1.
    // For High, 64100B remains 1.1, as the flag does not mean 1b there.
    return idc == 9 || (idc == 11 && set3 && flagsLevel1b(profile));
}

// The limits of a profile-level-id: those of the highest level not above its level_idc, so that
// an unknown value between two levels is held to the lower one.
const LevelLimits& limitsFor(int profileLevelId) {
    const int idc = profileLevelId & 0xFF;
    if (isLevel1b(profileLevelId)) return kLevel1b;
    // Starts at level 1.0 so that values below the table still get limits. The loop relies on the
    // rows being in ascending order: an unknown 14 ends at the row of 13.
    const LevelLimits* found = &kLevels[0];
    for (const LevelLimits& limits : kLevels) {
        if (limits.idc <= idc) found = &limits;
    }
    return *found;
}

// RFC 6184 8.1: 0, 1 or 2; anything else is a mode we cannot carry either.
int readPacketizationMode(const std::string& value) {
    // The whole text must match, so "01" or an empty value also counts as unknown.
    if (value == "0" || value == "1" || value == "2") return value[0] - '0';
    return CVideoH264QualityDescriptor::kUnknownPacketizationMode;
}

// Both dimensions even (the engine's pictures are I420), the shape the camera's within 1%.
std::optional<std::pair<int, int>> largestOfShape(int cameraWidth, int cameraHeight, int maxBlocks,
                                                  int maxSideBlocks) {
    // Two separate limits: the total of macroblocks, and the length of each side, which rules out
    // long, narrow pictures whose total would still pass.
    const auto fits = [&](int width, int height) {
        return macroblocks(width, height) <= maxBlocks && (width + 15) / 16 <= maxSideBlocks &&
               (height + 15) / 16 <= maxSideBlocks;
    };
    if (fits(cameraWidth, cameraHeight)) return std::make_pair(cameraWidth, cameraHeight);
    const long long w0 = cameraWidth, h0 = cameraHeight;
    // Tries even widths downwards from the camera's, so the first that passes is the largest and a
    // picture is never scaled up.
    for (long long width = w0 & ~1LL; width >= 2; width -= 2) {
        // The nearest even height for this width. For a 1280x720 camera and width 640, (460800 +
        // 1280) / 2560 is 180, which doubled gives 360.
        const long long height = (width * h0 + w0) / (2 * w0) * 2;
        // The height shrinks with the width, so no narrower candidate can do better.
        if (height < 2) break;
        // The 1% test cross-multiplied, to stay in integers. At small sizes rounding distorts the
        // shape: 18x10 from 1280x720 is 1.25% off and is skipped. The 64-bit operands keep the
        // products from overflowing.
        if (100 * std::llabs(width * h0 - height * w0) > height * w0) continue;
        if (fits(int(width), int(height))) return std::make_pair(int(width), int(height));
    }
    return std::nullopt;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Six hexadecimal digits, with or without "0x"; anything else is no value.
std::optional<int> readProfileLevelId(std::string text) {
    // The prefix is removed before the length check, so "0x42E01F" and "42E01F" read the same.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text = text.substr(2);
    if (text.size() != 6) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        value = value * 16 +
                (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
    }
    return value;
}

}  // namespace

// The rate must be positive because AsText divides by it; parsers therefore drop a rate of 0
// before they construct a frame.
CVideoFrameDescriptor::CVideoFrameDescriptor(GIPSVideoSize size, int fps) : m_fps(fps), m_size(size) {
    if (size == kViESizeNone) throw std::runtime_error("Invalid video size");
    if (fps <= 0) throw std::runtime_error("Invalid FPS value");
}

CVideoFrameDescriptor::CVideoFrameDescriptor(int width, int height, int fps)
    : m_fps(fps), m_width(width), m_height(height) {
    if (width <= 0 || height <= 0) throw std::runtime_error("Invalid video size");
    if (fps <= 0) throw std::runtime_error("Invalid FPS value");
}

// A named size takes precedence and is resolved at each call; the stored dimensions count only for
// a frame built from them.
std::pair<int, int> CVideoFrameDescriptor::GetPixelSize() const {
    if (m_size != kViESizeNone) return GetSizeForResolution(m_size);
    return {m_width, m_height};
}

void CVideoQualityDescriptor::ParseParams(const std::list<std::string>&) {}

// Replaces the caller's list and returns true when there is nothing in it, the reverse of what a
// success flag would say.
bool CVideoQualityDescriptor::GetAvailableFrameSize(std::list<CVideoFrameDescriptor>& frames) const {
    frames = m_frames;
    return frames.empty();
}

std::list<std::string> CVideoQualityDescriptor::SplitFormat(const std::string& format) {
    std::list<std::string> parameters;
    if (!SplitToStrings(format, parameters, ";", false, false) &&
        !SplitToStrings(format, parameters, " ", false, false) && !format.empty())
        parameters.push_back(format);
    return parameters;
}

void CVideoQualityDescriptor::SplitParamAndName(const std::string& text, std::string& name,
                                                std::string& value) {
    // Splits at the first '=', so a value may itself contain that sign. A bare word becomes a name
    // with an empty value.
    const auto equals = text.find('=');
    if (equals == std::string::npos) {
        name = text;
        value.clear();
        return;
    }
    name = text.substr(0, equals);
    value = text.substr(equals + 1);
}

CVideoH263QualityDescriptor::CVideoH263QualityDescriptor(GIPSVideoSize size, int maxBitrate)
    : CVideoQualityDescriptor("H263") {
    if (size == kViESizeNone) throw std::runtime_error("Invalid video size");
    std::list<GIPSVideoSize> sizes;
    // The list runs from the largest size down, which lets a first-fit search find the best one. A
    // size that meets none of the conditions leaves it empty, and the text then has only MaxBR.
    if (size >= kViECIF4)
        sizes = {kViECIF4, kViECIF, kViEQCIF, kViESQCIF};
    else if (size == kViECIF || size == kViEVGA)
        sizes = {kViECIF, kViEQCIF, kViESQCIF};
    else if (size == kViEQCIF)
        sizes = {kViEQCIF, kViESQCIF};
    else if (size == kViESQCIF)
        sizes = {kViESQCIF};
    for (GIPSVideoSize frameSize : sizes) m_frames.emplace_back(frameSize, kDefaultFps);
    m_maxBitrate = maxBitrate != 0 ? maxBitrate : kDefaultMaxBitrate;
}

CVideoH263QualityDescriptor::CVideoH263QualityDescriptor(const std::string& codecName,
                                                         const std::list<std::string>& parameters)
    : CVideoQualityDescriptor(codecName) {
    // Called from this constructor because a base class constructor could not reach this class's
    // version.
    ParseParams(parameters);
}

void CVideoH263QualityDescriptor::ParseParams(const std::list<std::string>& parameters) {
    std::string xmax, ymax, mpi;
    bool haveX = false, haveY = false, haveMpi = false;
    for (const auto& parameter : parameters) {
        std::string name, value;
        SplitParamAndName(parameter, name, value);
        GIPSVideoSize size = kViESizeNone;
        if (isSizeName(name, size)) {
            // A missing or zero interval means the default 15 a second; one that truncates to 0
            // drops the size.
            const int fps = rateForInterval(readInt(value));
            if (fps > 0) m_frames.emplace_back(size, fps);
        } else if (name == "XMAX") {
            xmax = value;
            haveX = true;
        } else if (name == "YMAX") {
            ymax = value;
            haveY = true;
        } else if (name == "MPI") {
            mpi = value;
            haveMpi = true;
        } else if (name == "MaxBR") {
            // MaxBR counts units of 100 bit/s and the member units of 1024 bit/s: 3840 becomes
            // 375. The product is formed in long long since a saturated number times 100 exceeds
            // an int.
            m_maxBitrate = static_cast<int>(readNumber(value) * 100 / 1024);
        }
    }
    // Evaluated after the loop because XMAX, YMAX and MPI may come in any order. Both dimensions
    // are required; one alone adds no frame.
    if (haveX && haveY) {
        const int width = readInt(xmax);
        const int height = readInt(ymax);
        const int fps = haveMpi ? rateForInterval(readInt(mpi)) : kDefaultFps;
        if (width > 0 && height > 0 && fps > 0) m_frames.emplace_back(width, height, fps);
    }
}

std::string CVideoH263QualityDescriptor::AsText() const {
    std::string text;
    for (const auto& frame : m_frames) {
        text += VideoSizeToString(frame.GetVideoSize()) + "=" +
                std::to_string(static_cast<int>(kPictureClock / frame.GetFPS())) + ";";
    }
    // The inverse conversion, widened before multiplying: 384 gives 3932.
    return text + "MaxBR=" + std::to_string(static_cast<long long>(m_maxBitrate) * 1024 / 100);
}

CVideoH264QualityDescriptor::CVideoH264QualityDescriptor(GIPSVideoSize size)
    : CVideoQualityDescriptor("H264") {
    int level;
    if (size >= kViESQCIF && size <= kViEWQVGA)
        level = 11;
    else if (size == kViECIF)
        level = 20;
    else if (size == kViEW288P)
        level = 21;
    else if (size >= kViE448P && size <= kViECIF4)
        level = 30;
    else if (size >= kViESVGA && size <= kViEWHD)
        level = 31;  // the lowest that carries each of them, 720p among them, at 30 a second
    else
        level = 51;
    // What we declare is also what the peer holds us to when we send: a level too low for the
    // camera's own size at its full rate would cut our pictures' rate (QVGA at 1.1: 10 a second).
    const auto [width, height] = GetSizeForResolution(size);
    // The level chosen above serves as the floor and is raised where the rate needs it. QVGA is
    // 300 macroblocks, 9000 a second at full rate, which 1.1 and 1.2 do not carry, so it gets 1.3.
    if (width > 0 && height > 0) level = LevelFor(width, height, kMaxLevelFps, level);
    // The level fills the low byte, so QVGA gives 42A00D. No frame list is built here: a
    // descriptor made from a size serves for its text, not for GetAvailableFrameSize.
    m_profileLevelId = 0x42A000 | level;
}

CVideoH264QualityDescriptor::CVideoH264QualityDescriptor(const std::string& codecName,
                                                         const std::list<std::string>& parameters)
    : CVideoQualityDescriptor(codecName), m_profileLevelId(kDefaultProfileLevelId) {
    ParseParams(parameters);
}

// Keeps only the 24 bits of an id, so AsText writes exactly six digits, and maps any mode outside
// 0 to 2 to the unknown one.
CVideoH264QualityDescriptor::CVideoH264QualityDescriptor(int profileLevelId, int packetizationMode)
    : CVideoQualityDescriptor("H264"),
      m_profileLevelId(profileLevelId & 0xFFFFFF),
      m_packetizationMode(packetizationMode >= 0 && packetizationMode <= 2 ? packetizationMode
                                                                           : kUnknownPacketizationMode) {
    FramesForLevel();
}

void CVideoH264QualityDescriptor::ParseParams(const std::list<std::string>& parameters) {
    for (const auto& parameter : parameters) {
        std::string name, value;
        SplitParamAndName(parameter, name, value);
        name = trimmed(name);
        value = trimmed(value);
        // Media type parameters are case-insensitive (RFC 6838 4.3).
        if (::strcasecmp(name.c_str(), "profile-level-id") == 0) {
            // An unreadable id is ignored and the previous value stays, whereas an unreadable
            // packetization mode below replaces the old one with the unknown mode.
            if (auto id = readProfileLevelId(value)) m_profileLevelId = *id;
        } else if (::strcasecmp(name.c_str(), "packetization-mode") == 0) {
            m_packetizationMode = readPacketizationMode(value);
        }
    }
    // Runs after the loop, even for an empty list, so that frames and bit rate match the final id.
    FramesForLevel();
}

void CVideoH264QualityDescriptor::FramesForLevel() {
    m_frames.clear();
    const LevelLimits& limits = limitsFor(m_profileLevelId);
    m_maxBitrate = limits.maxBitrate;
    std::vector<std::pair<int, GIPSVideoSize>> sizes;
    for (int candidate = kViESQCIF; candidate <= kViEWFULL_HD; ++candidate) {
        const auto size = static_cast<GIPSVideoSize>(candidate);
        const auto [width, height] = GetSizeForResolution(size);
        const int blocks = macroblocks(width, height);
        // Only the picture size is tested here; a size that fits but exceeds the macroblock rate
        // stays in the list at a lower frame rate.
        if (blocks > limits.maxFrame) continue;
        sizes.emplace_back(width * height, size);
    }
    // Largest first: the send size is the first frame within the camera's size.
    std::stable_sort(sizes.begin(), sizes.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [area, size] : sizes) {
        (void)area;
        const auto [width, height] = GetSizeForResolution(size);
        // At level 1.1 CIF has 396 macroblocks, so 3000 / 396 leaves 7 a second, while QCIF with
        // 99 reaches the cap of 30.
        const int fps = std::min(kMaxLevelFps, limits.maxRate / macroblocks(width, height));
        if (fps > 0) m_frames.emplace_back(size, fps);
    }
}

// Returns the first row that carries the picture at this rate, which is the lowest because the
// table ascends. 1280x720 at 30 needs 3600 macroblocks and 108000 a second, exactly level 3.1.
// Level 1b is not in the table and is never returned; 0 means that no level suffices.
int CVideoH264QualityDescriptor::LevelFor(int width, int height, int fps, int floor) {
    const int blocks = macroblocks(width, height);
    for (const LevelLimits& limits : kLevels) {
        if (limits.idc < floor) continue;
        if (blocks <= limits.maxFrame && static_cast<long long>(blocks) * fps <= limits.maxRate)
            return limits.idc;
    }
    return 0;
}

std::string CVideoH264QualityDescriptor::AsText() const {
    char text[80];
    std::snprintf(text, sizeof text, "profile-level-id=%06X;packetization-mode=%d;", m_profileLevelId,
                  m_packetizationMode);
    return text;
}

bool CVideoH264QualityDescriptor::IsProfileCarried() const {
    const int profile = (m_profileLevelId >> 16) & 0xFF;
    const bool set3 = ((m_profileLevelId >> 8) & kConstraintSet3) != 0;
    switch (profile) {
        case 66:   // Baseline
        case 77:   // Main
        case 88:   // Extended
        case 100:  // High
        case 83:   // Scalable Baseline and Scalable High: their base layer
        case 86:
        case 118:  // Multiview and Stereo High: their base view
        case 128:
            return true;
        case 110:  // High 10, High 4:2:2 and High 4:4:4 Predictive, but not their Intra profiles
        case 122:
        case 244:
            // For these profiles the flag marks the Intra variant: 6E0028 is accepted and 6E1028
            // is not.
            return !set3;
        default:
            return false;
    }
}

bool CVideoH264QualityDescriptor::IsLevel1b() const {
    return isLevel1b(m_profileLevelId);
}

std::optional<CVideoFrameDescriptor> CVideoH264QualityDescriptor::SendFrame(int cameraWidth,
                                                                            int cameraHeight) const {
    if (cameraWidth <= 0 || cameraHeight <= 0) return std::nullopt;
    const LevelLimits& limits = limitsFor(m_profileLevelId);
    // The macroblocks one picture may have at 30 a second, and in the next line at 15, both capped
    // by the level's frame size.
    const int atFullRate = std::min(limits.maxFrame, limits.maxRate / kMaxLevelFps);
    const int atHalfRate = std::min(limits.maxFrame, limits.maxRate / (kMaxLevelFps / 2));
    // Levels 1.0, 1b, 1.1 and 2.2 carry their largest pictures at 15 a second or less; there a
    // picture twice as large is worth half the rate, elsewhere motion is.
    const int maxBlocks = atHalfRate >= 2 * atFullRate ? atHalfRate : atFullRate;
    // Table A-1's frame size rule: neither side above sqrt(8 * MaxFS) macroblocks.
    const int maxSide = static_cast<int>(std::sqrt(8.0 * limits.maxFrame));
    const auto size = largestOfShape(cameraWidth, cameraHeight, maxBlocks, maxSide);
    if (!size) return std::nullopt;
    // Never below 15, since the size has at most maxRate / 15 macroblocks, so the frame's
    // constructor accepts the rate.
    const int fps = std::min(kMaxLevelFps, limits.maxRate / macroblocks(size->first, size->second));
    return CVideoFrameDescriptor(size->first, size->second, fps);
}

// Keeps the peer's profile and lowers its level to the one we send at, never raising it; a
// sentLevel of 0 leaves the level alone.
int CVideoH264QualityDescriptor::AnswerProfileLevelId(int sentLevel) const {
    const int profile = (m_profileLevelId >> 16) & 0xFF;
    int constraints = (m_profileLevelId >> 8) & 0xFF;
    int level = GetProfileLevel();
    if (IsLevel1b()) {
        // Whatever we send within 1b's pictures is 1b to this peer, and its bit rate is twice 1.0's.
        if (!flagsLevel1b(profile)) return m_profileLevelId;
        // Writes 1b in its flag form, whichever form the peer used: 42E009 becomes 42F00B.
        constraints |= kConstraintSet3;
        level = 11;
    } else {
        if (sentLevel > 0) level = std::min(level, sentLevel);
        // A flag left over from the peer would turn a lowered level 1.1 into 1b: 42F01E with a
        // sentLevel of 11 has to become 42E00B, not 42F00B.
        if (flagsLevel1b(profile)) constraints &= ~kConstraintSet3;
    }
    return (profile << 16) | (constraints << 8) | level;
}

void CVideoH264QualityDescriptor::UpdateConfigParameters(GIPSVideoCodec& codec) const {
    if (codec.codecType != kVideoCodecH264 && codec.codecType != kVideoCodecH264SVC)
        throw std::runtime_error("Bad codec type");
    GIPSVideoCodecH264& h264 = codec.codecSpecific.H264;
    // Ties the engine's array to the capacity of our own buffer, so a change to either size stops
    // the build instead of overrunning the copy.
    static_assert(sizeof h264.configParameters == kParameterSetCapacity);
    // Zeroed first, so no bytes of longer, earlier parameter sets remain behind the copied ones.
    std::memset(h264.configParameters, 0, sizeof h264.configParameters);
    std::memcpy(h264.configParameters, m_parameterSets, m_parameterSetsLength);
    h264.configParametersSize = m_parameterSetsLength;
}

bool IsCarriedVideoFormat(const std::string& name, const std::string& format) {
    std::string upper = name;
    // Upper-cased because the search below is case-sensitive while peers may write the name in
    // either case.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper.find("H264") == std::string::npos) return true;
    // An empty format is parsed too, so such an entry is judged by the default id and mode.
    const CVideoH264QualityDescriptor descriptor(upper, CVideoQualityDescriptor::SplitFormat(format));
    return descriptor.IsPacketizationSupported() && descriptor.IsProfileCarried();
}

}  // namespace quorvant::avcore
