#pragma once

// How the video channel chooses and configures its codec from the two descriptions: the local
// section's format texts from the capture size, the peer's preferred codec among ours, and the
// engine's send and receive records filled from a section's format text.
//
// Threads: the host's main thread (the channel's callers). Nothing here keeps state.

#include <list>
#include <memory>
#include <optional>
#include <string>

#include "GIPSVideoEngine.h"
#include "MediaDesc.h"
#include "VideoQualityDescriptor.h"

namespace quorvant::avcore {

// The peer's first codec (in its order) that `local` also has (same name ignoring case, same clock
// rate) goes to the front of `local`, swapping places with the old first. True when `local`
// changed. Without a peer section: false. No common codec: std::runtime_error "Cannot match
// available codec for remote SDP".
bool updateCodecsFromRemoteSDP(const MediaDesc* remote, CodecList& local);

// Copies of `codecs` whose H.263/H.261 and H.264 entries carry the format text of `target`
// (H.263 at 384 kbit/s); the originals, which the facade shares, stay as they were.
CodecList WithLocalVideoFormats(const CodecList& codecs, GIPSVideoSize target);

// The quality descriptor of a format text: ";"-separated parameters, else " "-separated, else the
// whole text. Null for a codec without descriptors, a text that cannot be read, or an empty text
// of any codec but H.264, whose empty text declares Baseline at level 1.0 (RFC 6184 8.1).
std::shared_ptr<CVideoQualityDescriptor> VideoDescFromFormat(const std::string& name,
                                                             const std::string& format);

// With `limit`, the first frame (in list order) within its dimensions; without, the largest frame
// (a later frame wins only when wider or taller). Nothing when no frame qualifies.
std::optional<CVideoFrameDescriptor> GetMaxPossibleSize(const std::list<CVideoFrameDescriptor>& frames,
                                                        std::optional<GIPSVideoSize> limit);

// Fills `record` (an engine record for one of `media`'s codecs, the entry of its payload type
// first) from that codec's format text: size and frame rate (with `limit`, the largest frame within
// `targetSize`, the render's video size; for H.264 the largest picture of its shape that the level
// carries), maximum bit rate, and for H.264 the level, packetization mode and parameter sets; an
// LSVX record takes `targetSize` itself. Returns the frame's size, 0 when it has none or its
// dimensions have no name.
GIPSVideoSize UpdateCodecInfo(const MediaDesc& media, GIPSVideoCodec& record, bool limit,
                              GIPSVideoSize targetSize);

// Our entry for the peer's `peer` entry, as an answer lists it and as we send it: a copy whose
// H.264 format text names the level of what we send (the largest picture of `target`'s shape that
// the peer's level carries) with the peer's profile and packetization mode (RFC 6184 8.2.2).
// Other codecs keep the peer's text.
CodecDescPtr NegotiatedEntry(const CodecDesc& peer, GIPSVideoSize target);

// The engine record (from `engine`) of the peer's first codec the engine has, by whole name
// ignoring case, with the peer's codec entry; nothing when the engine has none of them. Redundancy
// and FEC carry no pictures of their own and are never chosen, nor is H.264 in a packetization
// mode the engine cannot carry.
struct EngineCodecMatch {
    GIPSVideoCodec record;
    CodecDescPtr remote;
};
std::optional<EngineCodecMatch> MatchEngineCodec(const MediaDesc& remote,
                                                 const std::list<GIPSVideoCodec>& engine);

// The channel's send record for an engine codec: LSVX and H.264 take the capture size, LSVX also
// its fixed codec-specific words.
GIPSVideoCodec SendRecordFor(const GIPSVideoCodec& engine, GIPSVideoSize captureSize);

// The record's payload name, which need not be terminated within its 32 bytes.
std::string CodecName(const GIPSVideoCodec& record);

}  // namespace quorvant::avcore
