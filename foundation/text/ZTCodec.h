// Sample formats and their conversion, the codec registry by SDP name and RTP payload type, codec
// objects, and G.711 (PCMU and PCMA).
#pragma once

#include "ZTObject.h"

#include <cstdint>

// Describes interleaved linear samples. The conversions treat 8-bit samples as unsigned around 128
// and 16-bit ones as signed, low byte first. ZTCodecPCM::process fills it by position, so the
// order of the fields matters.
struct ZTWaveDescr {
    uint16_t bitsPerSample;
    uint16_t channels;
    uint32_t sampleRate;
    // Bytes for one sample of every channel: 16-bit stereo gives 2 * 2 = 4. Fewer than 8 bits give
    // 0, which the encoders and convertFrom reject as an unusable format.
    unsigned frameSize() const { return unsigned(bitsPerSample / 8) * channels; }
    // Converts into this format; returns the input bytes consumed, outSpace leaves as the room left.
    unsigned long convertFrom(unsigned char const* in, unsigned long inLength, ZTWaveDescr const& inputFormat,
                              unsigned char* out, unsigned long& outSpace) const;
};

class ZTCodec : public ZTObject {
  public:
    ZTCodec(bool isDecoder, unsigned short bitsPerSample, unsigned sampleRate);
    ZTString const* classID() const override;
    // outSpace enters as the room in out. The PCM codec leaves the unused room there and returns
    // the input bytes consumed, which can be fewer than inLength when the output fills up, so the
    // caller has to offer the rest again.
    virtual unsigned long process(unsigned char const* in, unsigned long inLength, unsigned char* out,
                                  unsigned long& outSpace) = 0;
    virtual unsigned samplesToMilliseconds(unsigned samples) const;
    virtual unsigned millisecondsToSamples(unsigned ms) const;
    virtual unsigned fixedSamplesInBlock() const;
    static ZTStringConst const ID;

    bool isDecoder;
    uint16_t bitsPerSample;
    uint32_t sampleRate;
};

// Covers both laws and both directions: isDecoder and isALaw choose the routine on each call.
// Nothing is carried from one process call to the next.
class ZTCodecPCM : public ZTCodec {
  public:
    ZTCodecPCM(bool isDecoder, bool isALaw, unsigned short bitsPerSample, unsigned sampleRate);
    ZTString const* classID() const override;
    unsigned long process(unsigned char const* in, unsigned long inLength, unsigned char* out,
                          unsigned long& outSpace) override;
    static ZTCodec* generatePCMUEncoder(unsigned short bitsPerSample, unsigned sampleRate);
    static ZTCodec* generatePCMUDecoder(unsigned short bitsPerSample, unsigned sampleRate);
    static ZTCodec* generatePCMAEncoder(unsigned short bitsPerSample, unsigned sampleRate);
    static ZTCodec* generatePCMADecoder(unsigned short bitsPerSample, unsigned sampleRate);
    static ZTStringConst const ID;

    bool isALaw;
};

// A list entry that carries its own link, so an installed object must stay in place for as long as
// the list is used.
struct ZTCodecClass {
    typedef ZTCodec* (*Factory)(unsigned short bitsPerSample, unsigned sampleRate);
    ZTCodecClass* next;
    ZTString const* name;
    uint8_t payloadType;
    uint16_t fixedSamples;
    // Neither lookup calls this, so callers that care have to ask for themselves.
    bool (*isEnabled)();
    Factory newEncoder;
    Factory newDecoder;

    void install();
    static ZTCodecClass* findByName(char const* name, unsigned long length);
    static ZTCodecClass* findByIndex(unsigned n);
    static bool alwaysEnabled();

    static ZTCodecClass* codecList;
    static ZTCodecClass uLaw;
    static ZTCodecClass aLaw;
};

extern ZTStringConst const tPCMU;
extern ZTStringConst const tPCMA;

// Built once at library start; safe to call again.
void ZTG711Init();
// Indexed by the code byte; the values are 16-bit linear samples.
extern short decodeUTable[256];
extern short decodeATable[256];
extern unsigned char encodeUTable[16384];
extern unsigned char encodeATable[16384];

// In these routines rate belongs to the G.711 side, while the format describes the linear side
// with its own rate.
unsigned long ZTG711UEncode(unsigned char const* in, unsigned long inLength, unsigned char* out,
                            unsigned long& outSpace, unsigned rate, ZTWaveDescr const& inputFormat);
unsigned long ZTG711AEncode(unsigned char const* in, unsigned long inLength, unsigned char* out,
                            unsigned long& outSpace, unsigned rate, ZTWaveDescr const& inputFormat);
unsigned long ZTG711UDecode(unsigned char const* in, unsigned long inLength, unsigned char* out,
                            unsigned long& outSpace, unsigned rate, ZTWaveDescr const& outputFormat);
unsigned long ZTG711ADecode(unsigned char const* in, unsigned long inLength, unsigned char* out,
                            unsigned long& outSpace, unsigned rate, ZTWaveDescr const& outputFormat);
// Shared by both laws; the table passed in decides which one is decoded.
unsigned long ZTG711Decode(unsigned char const* in, unsigned long inLength, unsigned char* out,
                           unsigned long& outSpace, unsigned rate, ZTWaveDescr const& outputFormat,
                           short const* table);
