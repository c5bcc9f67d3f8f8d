#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <utility>

#include "QvtVideoHelper.h"

namespace quorvant::avcore {

// One frame size and rate that a video codec may carry: a named size or explicit dimensions.
class CVideoFrameDescriptor {
  public:
    // Throw std::runtime_error "Invalid video size" or "Invalid FPS value".
    CVideoFrameDescriptor(GIPSVideoSize size, int fps);
    CVideoFrameDescriptor(int width, int height, int fps);
    virtual ~CVideoFrameDescriptor() = default;
    CVideoFrameDescriptor(const CVideoFrameDescriptor&) = default;
    CVideoFrameDescriptor& operator=(const CVideoFrameDescriptor&) = default;

    std::pair<int, int> GetPixelSize() const;
    int GetFPS() const { return m_fps; }
    GIPSVideoSize GetVideoSize() const { return m_size; }

  private:
    int m_fps;
    GIPSVideoSize m_size = kViESizeNone;
    int m_width = 0;
    int m_height = 0;
};

// The codec-specific parameters of a video codec in a description (its format text).
class CVideoQualityDescriptor {
  public:
    virtual void ParseParams(const std::list<std::string>& parameters);
    virtual ~CVideoQualityDescriptor() = default;
    virtual std::string GetCodecName() const { return m_codecName; }
    // Replaces `frames` by this descriptor's frames; true when there are none.
    virtual bool GetAvailableFrameSize(std::list<CVideoFrameDescriptor>& frames) const;
    virtual int GetMaxBitrate() const { return m_maxBitrate; }
    virtual std::string AsText() const = 0;

    // "name=value" into its parts; without "=" the value is empty.
    static void SplitParamAndName(const std::string& text, std::string& name, std::string& value);
    // A format text's parameters: ";"-separated, else " "-separated, else the whole text.
    static std::list<std::string> SplitFormat(const std::string& format);

  protected:
    explicit CVideoQualityDescriptor(std::string codecName) : m_codecName(std::move(codecName)) {}

    std::string m_codecName;
    int m_maxBitrate = 0;  // kbit/s
    std::list<CVideoFrameDescriptor> m_frames;
};

// H.263 (and H.261) after RFC 4629: picture sizes with their minimum picture interval, a custom
// size and a maximum bit rate.
class CVideoH263QualityDescriptor : public CVideoQualityDescriptor {
  public:
    CVideoH263QualityDescriptor(GIPSVideoSize size, int maxBitrate);
    CVideoH263QualityDescriptor(const std::string& codecName, const std::list<std::string>& parameters);
    void ParseParams(const std::list<std::string>& parameters) override;
    std::string AsText() const override;
};

// H.264 after RFC 6184: profile-level-id and packetization-mode. A description's level bounds what
// may be sent to its side: the frame size and the macroblocks a second of ITU-T H.264 Table A-1.
class CVideoH264QualityDescriptor : public CVideoQualityDescriptor {
  public:
    static constexpr size_t kParameterSetCapacity = 128;
    // RFC 6184 8.1: without profile-level-id, Baseline at level 1.0.
    static constexpr int kDefaultProfileLevelId = 0x42000A;

    explicit CVideoH264QualityDescriptor(GIPSVideoSize size);
    // Reads profile-level-id (hexadecimal, with or without "0x") and packetization-mode; the frames
    // are the named sizes the level carries, largest first, each at the highest rate the level
    // allows (at most 30 a second), and the maximum bit rate the level's.
    CVideoH264QualityDescriptor(const std::string& codecName, const std::list<std::string>& parameters);
    CVideoH264QualityDescriptor(int profileLevelId, int packetizationMode);
    void ParseParams(const std::list<std::string>& parameters) override;
    // profile-level-id as six hexadecimal digits, then packetization-mode.
    std::string AsText() const override;

    int GetProfileLevel() const { return m_profileLevelId & 0xFF; }
    // 0, 1 or 2 as read; kUnknownPacketizationMode for any other value.
    int GetPacketizationMode() const { return m_packetizationMode; }
    int GetProfileLevelId() const { return m_profileLevelId; }
    static constexpr int kUnknownPacketizationMode = -1;
    // Single NAL units and non-interleaved mode; interleaved (2) needs a decoding order the
    // engine does not keep.
    bool IsPacketizationSupported() const { return m_packetizationMode == 0 || m_packetizationMode == 1; }
    // Whether decoders of this profile take what the engine sends (Constrained Baseline): an answer
    // must name the offered profile or refuse the payload type (RFC 6184 8.2.2).
    bool IsProfileCarried() const;
    // Level 1b: level_idc 11 with constraint_set3_flag in Baseline, Main and Extended, 9 elsewhere.
    bool IsLevel1b() const;
    // The level_idc an encoder writes in its SPS: level 1b's pictures are level 1.0's, and 1.0 is
    // the level every profile's 1b decoder takes.
    int EncoderLevel() const { return IsLevel1b() ? 10 : GetProfileLevel(); }

    // The largest picture of the camera's shape (within 1%, even dimensions) that this level
    // carries: at 30 a second, or at the rate the level allows when halving the rate at least
    // doubles the picture; never larger than the camera. Nothing for a camera without a size.
    std::optional<CVideoFrameDescriptor> SendFrame(int cameraWidth, int cameraHeight) const;

    // This (the peer's) profile-level-id at the level we send, `sentLevel` (a level_idc of LevelFor,
    // 0 when unknown), never above the peer's: the peer's profile and constraint flags, with
    // constraint_set3_flag in Baseline, Main and Extended set exactly for level 1b, which a peer of
    // level 1b is answered with (H.264 7.4.2.1.1; RFC 6184 8.2.2).
    int AnswerProfileLevelId(int sentLevel) const;

    // The lowest level_idc that carries pictures of `width` x `height` at `fps` a second, not below
    // `floor`; 0 when no level does.
    static int LevelFor(int width, int height, int fps, int floor = 0);

    // Writes the stored parameter sets into an H.264 engine codec record's configuration
    // parameters (cleared when none are stored). Any other codec type throws std::runtime_error
    // "Bad codec type" and leaves the record alone.
    void UpdateConfigParameters(GIPSVideoCodec& codec) const;

  private:
    void FramesForLevel();

    int m_profileLevelId;
    int m_packetizationMode = 0;
    unsigned char m_parameterSets[kParameterSetCapacity]{};
    unsigned char m_parameterSetsLength = 0;
};

// False for an H.264 format text whose packetization mode the engine cannot carry, or whose profile's
// decoders do not take what it sends (RFC 6184 8.2.2: such a payload type is left out of an answer,
// not answered in another mode or profile); true for any other codec. `name` is compared without regard to
// case.
bool IsCarriedVideoFormat(const std::string& name, const std::string& format);

}  // namespace quorvant::avcore
