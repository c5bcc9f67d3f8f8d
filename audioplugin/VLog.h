// The plug-in's own log file, written line by line from every thread of the plug-in and moved to a
// second name when it grows past 10 MiB. Each user of the machine logs into a folder of its own in
// the shared temporary folder, "/tmp/KestrelvaneMedia-<uid>/KestrelvaneMedia.log": a file at one
// name for everyone would belong to whoever made it first, and nobody else could write there.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>

// Lines of a level above this are not written; -1 writes nothing. Writers test it before they call.
extern std::atomic<int> globalLogLevel;

class VLog {
  public:
    // Starts a new, empty log file (whatever was at the path is removed first).
    static void initMain();
    // One line: time, level, writer name ("SYSTEM" for none), optional number and text, then the
    // message. The argument list starts with the format text, followed by its arguments.
    static void mainLog(char const* name, unsigned const* number, char const* text, int level,
                        va_list formatAndArguments);
    // The same line for writers that hold the format apart from its arguments, as a variadic
    // log(level, format, ...) does.
    static void mainLogV(char const* name, unsigned const* number, char const* text, int level,
                         char const* format, va_list arguments);
    // A line of a media channel or of one of its peers: written as "MEDIA-" with the channel id in
    // 6 digits and, for a peer other than 0, "-" and the peer id in 2.
    static void mediaLogV(unsigned channelId, unsigned peerId, int level, char const* format,
                          va_list arguments);
    static void retireMain();

    // The shared folder that holds each user's log folder, and the log's names in that folder. A
    // name with a '/' is a path used as it is: tests point the log into folders of their own.
    static char const* tLogDirectory;
    static char const* tLogFile;
    static char const* tLogOldFile;
    // The folder of this process's user (its effective user id) in tLogDirectory.
    static std::string userFolder();

    static constexpr unsigned kMaxLine = 500;  // bytes before the end-of-line byte
    static constexpr uint32_t kRotateAbove = 0x9FFFFF;
};
