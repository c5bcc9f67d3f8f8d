#include "VideoQualityDescriptor.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace quorvant::avcore {

namespace {

constexpr double kPictureClock = 29.97;  // H.263 MPI unit is 1/29.97 s
constexpr int kDefaultFps = 15;
constexpr int kDefaultMaxBitrate = 384;

// Like atoi, but a peer's out-of-range number saturates instead of overflowing.
long long readNumber(const std::string& text) {
    constexpr long long kLimit = std::numeric_limits<int>::max();
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    return std::clamp(value, -kLimit, kLimit);
}

int readInt(const std::string& text) {
    return static_cast<int>(readNumber(text));
}

int rateForInterval(int mpi) {
    return mpi == 0 ? kDefaultFps : static_cast<int>(kPictureClock / mpi);
}

bool isSizeName(const std::string& name, GIPSVideoSize& size) {
    for (int candidate = kViESQCIF; candidate <= kViEWFULL_HD; ++candidate) {
        if (VideoSizeToString(static_cast<GIPSVideoSize>(candidate)) == name) {
            size = static_cast<GIPSVideoSize>(candidate);
            return true;
        }
    }
    return false;
}

}  // namespace

CVideoFrameDescriptor::CVideoFrameDescriptor(GIPSVideoSize size, int fps) : m_fps(fps), m_size(size) {
    if (size == kViESizeNone) throw std::runtime_error("Invalid video size");
    if (fps <= 0) throw std::runtime_error("Invalid FPS value");
}

CVideoFrameDescriptor::CVideoFrameDescriptor(int width, int height, int fps)
    : m_fps(fps), m_width(width), m_height(height) {
    if (width <= 0 || height <= 0) throw std::runtime_error("Invalid video size");
    if (fps <= 0) throw std::runtime_error("Invalid FPS value");
}

std::pair<int, int> CVideoFrameDescriptor::GetPixelSize() const {
    if (m_size != kViESizeNone) return GetSizeForResolution(m_size);
    return {m_width, m_height};
}

void CVideoQualityDescriptor::ParseParams(const std::list<std::string>&) {}

bool CVideoQualityDescriptor::GetAvailableFrameSize(std::list<CVideoFrameDescriptor>& frames) const {
    frames = m_frames;
    return frames.empty();
}

void CVideoQualityDescriptor::SplitParamAndName(const std::string& text, std::string& name,
                                                std::string& value) {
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
            m_maxBitrate = static_cast<int>(readNumber(value) * 100 / 1024);
        }
    }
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
        level = 32;
    else
        level = 51;
    m_profileLevelId = 0x42A000 | level;
}

CVideoH264QualityDescriptor::CVideoH264QualityDescriptor(const std::string& codecName,
                                                         const std::list<std::string>&)
    : CVideoQualityDescriptor(codecName), m_profileLevelId(0x42A033) {}

std::string CVideoH264QualityDescriptor::AsText() const {
    char text[80];
    std::snprintf(text, sizeof text, "profile-level-id=%X;packetization-mode=%d;", m_profileLevelId,
                  m_packetizationMode);
    return text;
}

void CVideoH264QualityDescriptor::UpdateConfigParameters(GIPSVideoCodec& codec) const {
    if (codec.codecType != kVideoCodecH264 && codec.codecType != kVideoCodecH264SVC)
        throw std::runtime_error("Bad codec type");
    GIPSVideoCodecH264& h264 = codec.codecSpecific.H264;
    static_assert(sizeof h264.configParameters == kParameterSetCapacity);
    std::memset(h264.configParameters, 0, sizeof h264.configParameters);
    std::memcpy(h264.configParameters, m_parameterSets, m_parameterSetsLength);
    h264.configParametersSize = m_parameterSetsLength;
}

}  // namespace quorvant::avcore
