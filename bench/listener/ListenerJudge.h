// What the end-to-end loss bench reads in the plug-ins' descriptions and hears in a recording.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

namespace kvlistener {

// Where the audio's address lies in a description, in either plug-in's form: the element that says
// media="audio" holds ip="HOST:PORT" or ip="[HOST]:PORT", before or after it. The port's first and
// end index; npos when there is none.
inline std::pair<size_t, size_t> AudioPortAt(std::string const& xml) {
    auto const media = xml.find("media=\"audio\"");
    if (media == std::string::npos) return {std::string::npos, std::string::npos};
    auto const open = xml.rfind('<', media);
    auto const close = xml.find('>', media);
    auto const ip = xml.find(" ip=\"", open);
    if (open == std::string::npos || ip == std::string::npos || ip > close)
        return {std::string::npos, std::string::npos};
    auto const end = xml.find('"', ip + 5);
    auto const colon = xml.rfind(':', end);
    return {colon + 1, end};
}

inline int AudioPort(std::string const& xml) {
    auto const [begin, end] = AudioPortAt(xml);
    return begin == std::string::npos ? -1 : std::atoi(xml.c_str() + begin);
}

inline std::string WithAudioPort(std::string xml, int port) {
    auto const [begin, end] = AudioPortAt(xml);
    if (begin == std::string::npos) throw std::runtime_error("no audio address in " + xml);
    return xml.replace(begin, end - begin, std::to_string(port));
}

// Keeps one codec (and the telephone events) in a description.
inline std::string OnlyCodec(std::string xml, std::string const& codec) {
    for (size_t at = xml.find("<codec"); at != std::string::npos;) {
        size_t const end = xml.find("/>", at);
        if (end == std::string::npos) break;
        std::string const element = xml.substr(at, end + 2 - at);
        if (element.find("name=\"" + codec) == std::string::npos &&
            element.find("telephone-event") == std::string::npos) {
            xml.erase(at, end + 2 - at);
            at = xml.find("<codec", at);
        } else {
            at = xml.find("<codec", end);
        }
    }
    return xml;
}

// Runs of at least 10 ms at digital silence in `played` where `clean` sounds.
inline unsigned HolesIn(int16_t const* played, int16_t const* clean, size_t n, unsigned rate) {
    size_t const ten = rate / 100;
    unsigned holes = 0;
    size_t run = 0;
    int loudest = 0;
    for (size_t i = 0; i <= n; ++i) {
        if (i < n && std::abs(played[i]) <= 8) {
            ++run;
            loudest = std::max(loudest, std::abs(int(clean[i])));
            continue;
        }
        if (run >= ten && loudest > 64) ++holes;
        run = 0;
        loudest = 0;
    }
    return holes;
}

}  // namespace kvlistener
