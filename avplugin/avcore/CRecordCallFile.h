#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <string>

#include "GIPSVoiceEngine.h"

namespace quorvant::avcore {

// A recording file that could not be created; carries its message like the facade's exceptions.
class PluginFileNameException : public std::exception {
  public:
    explicit PluginFileNameException(std::string message) : m_message(std::move(message)) {}
    const char* what() const noexcept override { return m_message.c_str(); }

  private:
    std::string m_message;
};

// The stream the voice engine records a call into: a 16-bit PCM WAV file, optionally cut off
// after a byte limit. The engine writes a 44-byte header area first; Close() overwrites it with
// the real header once the byte count is known.
//
// Threads: Write runs on the engine's audio thread; the constructor, Close and the destructor
// run on the main thread, and Close only after the engine has stopped recording, so the two
// never overlap and no lock is needed.
class CRecordCallFile : public OutStream {
  public:
    static constexpr int kHeaderSize = 44;

    // `limit` is the most bytes to take, header area included; -1 means none. The codec record
    // gives the channel count and the sample rate. Throws PluginFileNameException
    // "Can't create file" when the file cannot be opened.
    CRecordCallFile(const GIPS_CodecInst& codec, const std::string& fileName, int32_t limit);
    // Writes through `fd`, an open descriptor of a fresh file that the object owns from now on (a
    // file the caller created exclusively is written through that very creation, never reopened by
    // its name).
    CRecordCallFile(const GIPS_CodecInst& codec, int fd, int32_t limit);
    // Closes quietly: an error while completing the header is only logged here; callers that
    // need to know use Close() first.
    ~CRecordCallFile() override;
    CRecordCallFile(const CRecordCallFile&) = delete;
    CRecordCallFile& operator=(const CRecordCallFile&) = delete;

    // False once the limit has been reached (nothing is written then) or when not every byte
    // reached the file. The write that crosses the limit is written whole.
    bool Write(const void* data, int length) override;

    // Completes the header and closes the file. Throws std::runtime_error "Can't write header"
    // when the header could not be written whole (the file is closed all the same). Later calls
    // do nothing.
    void Close();

    // Safe to read on any thread while the engine writes.
    int64_t BytesWritten() const { return m_written.load(std::memory_order_relaxed); }

  private:
    void PrepareHeader(const GIPS_CodecInst& codec);
    void WriteHeader();

    int32_t m_limit;
    // 64-bit: a recording without a limit passes 2 GiB after some 18 hours at 16 kHz.
    std::atomic<int64_t> m_written{0};
    int m_fd = -1;
    int64_t m_headerPos = 0;
    std::array<uint8_t, kHeaderSize> m_header{};
};

}  // namespace quorvant::avcore
