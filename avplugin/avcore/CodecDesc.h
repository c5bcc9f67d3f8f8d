#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "SdpTypes.h"

namespace quorvant::avcore {

// One codec of a media section.
class CodecDesc {
  public:
    CodecDesc(int32_t payloadType, std::string codecName, istring codecFormat, int32_t clockRate,
              int32_t engineIndex)
        : payload(payloadType),
          name(std::move(codecName)),
          format(std::move(codecFormat)),
          rate(clockRate),
          index(engineIndex) {}

    int32_t payload;   // RTP payload type; 96 and more are dynamic
    std::string name;  // engine name ("PCMU", "telephone-event"); upper-cased when read from XML
    istring format;    // format parameters; empty when not given
    int32_t rate;      // clock rate in Hz, 0 when not given
    int32_t index;     // position in the engine's codec list; 0 for codecs from a description
};

using CodecDescPtr = std::shared_ptr<CodecDesc>;

}  // namespace quorvant::avcore
