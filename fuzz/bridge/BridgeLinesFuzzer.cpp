// The bridge's request lines and data blocks, as arbitrary bytes on its standard input: read by the
// line reader and run by the interpreter against a plug-in stand-in loaded through the real NPAPI
// host. Findings, besides memory errors and undefined behaviour: a reply that is not one line
// headed by an echoable tag and a code (a data reply's body excepted, which must have the length
// announced), and any plug-in call made by a line that leaves the interpreter inside a data block,
// which would be a block's data run as a request.
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <string>

#include "AIRCommandInterpreter.h"
#include "AIRLineReader.h"
#include "MediaPlugin.h"

using namespace quorvant;

namespace {

// Small, so that inputs of a few kilobytes reach the size limits.
constexpr std::size_t kMaxBytes = 512;

const char* const kBundle = KV_FUZZ_PLUGINS "/KVaneAVPluginGIPS.bundle/Contents/MacOS/KVaneAVPluginGIPS";

media::CMediaPlugin* host() {
    static media::CMediaPlugin* plugin = [] {
        auto* p = media::CMediaPlugin::Instance();
        p->setLibraryFolder(media::LibraryLoadingPlace_ExecutableFolder, KV_FUZZ_PLUGINS);
        p->setLibraryFolder(media::LibraryLoadingPlace_UserPlugins, "");
        p->setLibraryFolder(media::LibraryLoadingPlace_SystemPlugins, "");
        return p;
    }();
    // An input may have asked for the other plug-in or failed to load one.
    if (!plugin->isLoaded() || plugin->type() != media::LibraryType_GIPS) plugin->reinit("GIPS");
    return plugin;
}

unsigned long standInCalls() {
    void* handle = ::dlopen(kBundle, RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return 0;
    auto* calls = reinterpret_cast<unsigned long (*)()>(::dlsym(handle, "StandInCalls"));
    unsigned long n = calls ? calls() : 0;
    ::dlclose(handle);
    return n;
}

bool isCode(const std::string& reply, std::size_t at) {
    return reply.size() >= at + 4 && std::isdigit(static_cast<unsigned char>(reply[at])) &&
           std::isdigit(static_cast<unsigned char>(reply[at + 1])) &&
           std::isdigit(static_cast<unsigned char>(reply[at + 2])) && reply[at + 3] == ' ';
}

void check(const std::list<std::string>& replies) {
    for (auto it = replies.begin(); it != replies.end(); ++it) {
        const std::string& reply = *it;
        if (reply.find_first_of("\r\n") != std::string::npos) std::abort();
        const auto space = reply.find(' ');
        if (space == std::string::npos) std::abort();
        const std::string tag = reply.substr(0, space);
        if (tag != "unknown" && !airplugin::AIRCommand::isValidTag(tag)) std::abort();
        if (!isCode(reply, space + 1)) std::abort();
        if (reply.compare(space + 1, 4, "201 ") != 0) continue;
        const std::size_t length = std::strtoul(reply.c_str() + space + 5, nullptr, 10);
        if (++it == replies.end() || it->size() != length) std::abort();
        if (++it == replies.end() || *it != tag + " 200 OK") std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    media::CMediaPlugin* plugin = host();
    int fd = ::memfd_create("bridge-input", 0);
    if (fd < 0) return 0;
    if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
        ::close(fd);
        return 0;
    }
    ::lseek(fd, 0, SEEK_SET);
    airplugin::AIRLineReader reader(fd, kMaxBytes);
    airplugin::AIRCommandInterpreter interpreter(plugin, kMaxBytes);
    std::string line;
    for (;;) {
        const auto got = reader.next(line);
        if (got == airplugin::AIRLineReader::Result::End) break;
        const bool wasInside = interpreter.isInsideBlock();
        const unsigned long before = standInCalls();
        std::list<std::string> replies;
        if (got == airplugin::AIRLineReader::Result::TooLong) {
            interpreter.commandTooLong(line, replies);
        } else {
            interpreter.command(line, replies);
        }
        check(replies);
        if (wasInside && interpreter.isInsideBlock() && standInCalls() != before) std::abort();
    }
    ::close(fd);
    return 0;
}
