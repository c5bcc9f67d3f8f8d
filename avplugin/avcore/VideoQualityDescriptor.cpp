#include "VideoQualityDescriptor.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace quorvant::avcore {

namespace {

constexpr double kPictureClock = 29.97; // H.263 MPI unit is 1/29.97 s
constexpr int kDefaultFps = 15;
constexpr int kDefaultMaxBitrate = 384;
constexpr GIPSVideoSize SQCIF = 1, QCIF = 3, CIF = 8, W288P = 9, VGA = 11, CIF4 = 19;

int rateForInterval(int mpi)
{
    return mpi == 0 ? kDefaultFps : static_cast<int>(kPictureClock / mpi);
}

bool isSizeName(const std::string& name, GIPSVideoSize& size)
{
    for (GIPSVideoSize candidate = 1; candidate <= 27; ++candidate) {
        if (VideoSizeToString(candidate) == name) {
            size = candidate;
            return true;
        }
    }
    return false;
}

} // namespace

CVideoFrameDescriptor::CVideoFrameDescriptor(GIPSVideoSize size, int fps) : m_fps(fps), m_size(size)
{
    if (size == 0)
        throw std::runtime_error("Invalid video size");
    if (fps <= 0)
        throw std::runtime_error("Invalid FPS value");
}

CVideoFrameDescriptor::CVideoFrameDescriptor(int width, int height, int fps)
    : m_fps(fps), m_width(width), m_height(height)
{
    if (width <= 0 || height <= 0)
        throw std::runtime_error("Invalid video size");
    if (fps <= 0)
        throw std::runtime_error("Invalid FPS value");
}

std::pair<int, int> CVideoFrameDescriptor::GetPixelSize() const
{
    if (m_size != 0)
        return GetSizeForResolution(m_size);
    return {m_width, m_height};
}

void CVideoQualityDescriptor::ParseParams(const std::list<std::string>&) {}

bool CVideoQualityDescriptor::GetAvailableFrameSize(std::list<CVideoFrameDescriptor>& frames) const
{
    frames = m_frames;
    return frames.empty();
}

void CVideoQualityDescriptor::SplitParamAndName(const std::string& text, std::string& name,
                                                std::string& value)
{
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
    : CVideoQualityDescriptor("H263")
{
    if (size == 0)
        throw std::runtime_error("Invalid video size");
    std::list<GIPSVideoSize> sizes;
    if (size >= CIF4)
        sizes = {CIF4, CIF, QCIF, SQCIF};
    else if (size == CIF || size == VGA)
        sizes = {CIF, QCIF, SQCIF};
    else if (size == QCIF)
        sizes = {QCIF, SQCIF};
    else if (size == SQCIF)
        sizes = {SQCIF};
    for (GIPSVideoSize frameSize : sizes)
        m_frames.emplace_back(frameSize, kDefaultFps);
    m_maxBitrate = maxBitrate != 0 ? maxBitrate : kDefaultMaxBitrate;
}

CVideoH263QualityDescriptor::CVideoH263QualityDescriptor(const std::string& codecName,
                                                         const std::list<std::string>& parameters)
    : CVideoQualityDescriptor(codecName)
{
    ParseParams(parameters);
}

void CVideoH263QualityDescriptor::ParseParams(const std::list<std::string>& parameters)
{
    std::string xmax, ymax, mpi;
    bool haveX = false, haveY = false, haveMpi = false;
    for (const auto& parameter : parameters) {
        std::string name, value;
        SplitParamAndName(parameter, name, value);
        GIPSVideoSize size = 0;
        if (isSizeName(name, size)) {
            const int fps = rateForInterval(std::atoi(value.c_str()));
            if (fps > 0)
                m_frames.emplace_back(size, fps);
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
            m_maxBitrate = std::atoi(value.c_str()) * 100 / 1024;
        }
    }
    if (haveX && haveY) {
        const int width = std::atoi(xmax.c_str());
        const int height = std::atoi(ymax.c_str());
        const int fps = haveMpi ? rateForInterval(std::atoi(mpi.c_str())) : kDefaultFps;
        if (width > 0 && height > 0 && fps > 0)
            m_frames.emplace_back(width, height, fps);
    }
}

std::string CVideoH263QualityDescriptor::AsText() const
{
    std::string text;
    for (const auto& frame : m_frames) {
        text += VideoSizeToString(frame.GetVideoSize()) + "="
                + std::to_string(static_cast<int>(kPictureClock / frame.GetFPS())) + ";";
    }
    return text + "MaxBR=" + std::to_string(m_maxBitrate * 1024 / 100);
}

CVideoH264QualityDescriptor::CVideoH264QualityDescriptor(GIPSVideoSize size)
    : CVideoQualityDescriptor("H264")
{
    int level;
    if (size >= 1 && size <= 7)
        level = 11;
    else if (size == CIF)
        level = 20;
    else if (size == W288P)
        level = 21;
    else if (size >= 10 && size <= CIF4)
        level = 30;
    else if (size >= 20 && size <= 25)
        level = 32;
    else
        level = 51;
    m_profileLevelId = 0x42A000 | level;
}

CVideoH264QualityDescriptor::CVideoH264QualityDescriptor(const std::string& codecName,
                                                         const std::list<std::string>&)
    : CVideoQualityDescriptor(codecName), m_profileLevelId(0x42A033)
{
}

std::string CVideoH264QualityDescriptor::AsText() const
{
    char text[80];
    std::snprintf(text, sizeof text, "profile-level-id=%X;packetization-mode=%d;", m_profileLevelId,
                  m_packetizationMode);
    return text;
}

void CVideoH264QualityDescriptor::UpdateConfigParameters(int codecType, unsigned char* parameters,
                                                         unsigned char& length) const
{
    if (codecType != kCodecTypeH264 && codecType != 4)
        throw std::runtime_error("Bad codec type");
    std::memset(parameters, 0, kParameterSetCapacity);
    std::memcpy(parameters, m_parameterSets, m_parameterSetsLength);
    length = m_parameterSetsLength;
}

} // namespace quorvant::avcore
