// Call recording into a WAV file in the user's home folder.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <stdexcept>

#include "CRecordCallFile.h"
#include "GIPSAV.h"
#include "GIPSAVInternal.h"
#include "VoEInterface.h"

using gipsav_detail::Log;
using quorvant::avcore::CRecordCallFile;
using quorvant::avcore::PluginFileNameException;
using quorvant::avcore::ve_interface_ptr;

namespace {

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The page names the file, so it may only name one inside the recordings folder: a plain name
// without folders and without "..", always a ".wav". An empty name gets one from the clock; the
// answer is then the name without its ".wav".
std::string RecordingPath(const std::string& name, bool& generated) {
    const std::string folder = GIPSAV::RecordingFolder();
    generated = name.empty();
    if (generated) {
        char stamp[64];
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
        return folder + "/rec-" + stamp;
    }
    if (name.find('/') != std::string::npos || name.find("..") != std::string::npos ||
        name.find('\0') != std::string::npos) {
        throw PluginFileNameException("Invalid file name");
    }
    return folder + "/" + (EndsWith(name, ".wav") ? name : name + ".wav");
}

// Made here, exclusively and never through a link, so a recording can neither empty an existing
// file nor write where a planted link points; the recording writes through this descriptor. A
// generated name that is taken (a second recording within the same second) gets a suffix.
int CreateExclusively(const std::string& name, std::string& path) {
    bool generated = false;
    const std::string base = RecordingPath(name, generated);
    for (int suffix = 0; suffix < 100; ++suffix) {
        path = !generated ? base : base + (suffix ? "-" + std::to_string(suffix) : std::string()) + ".wav";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) return fd;
        const int error = errno;
        Log("StartRecording: can't create " + path + ": " + std::strerror(error));
        if (!generated || error != EEXIST) break;
    }
    throw PluginFileNameException("Can't create file");
}

}  // namespace

void GIPSAV::StartRecording(const std::string& fileName, const std::string& limit) {
    if (!IsActiveCalls()) throw PluginInvalidStateException("Plugin don't has active calls");
    // 16-bit mono at 16 kHz: the rate is bytes per second, which the time limits count in.
    GIPS_CodecInst codec{};
    codec.pltype = 0;
    std::strncpy(codec.plname, "L16", sizeof codec.plname - 1);
    codec.plfreq = 16000;
    codec.pacsize = 0;
    codec.channels = 1;
    codec.rate = 32000;
    const int32_t byteLimit = ParseRecordingLimit(limit, codec.rate);
    // The new file exists before the running recording stops: a name that is refused leaves the
    // running recording running.
    std::string path;
    const int fd = CreateExclusively(fileName, path);
    std::shared_ptr<CRecordCallFile> next;
    try {
        next = std::make_shared<CRecordCallFile>(codec, fd, byteLimit);
    } catch (...) {
        ::close(fd);
        ::unlink(path.c_str());
        throw;
    }
    StopRecording();
    m_recording = std::move(next);
    ve_interface_ptr<GIPSVEFile> file(m_voiceEngine);
    if (!file || file->GIPSVE_StartRecordingCall(m_recording.get(), &codec) != 0)
        throw PluginEngineException("Recorder not initialized");
    Log("StartRecording: " + path);
}

void GIPSAV::StopRecording() {
    {
        ve_interface_ptr<GIPSVEFile> file(m_voiceEngine);
        if (file) file->GIPSVE_StopRecordingCall();
    }
    // The engine no longer writes to it: completing the header now lets its failure be reported.
    std::shared_ptr<CRecordCallFile> recording = std::move(m_recording);
    m_recording.reset();
    if (recording) recording->Close();
}
