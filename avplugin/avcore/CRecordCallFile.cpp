#include "CRecordCallFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "AvLog.h"

namespace quorvant::avcore {

namespace {

void put16(uint8_t* at, uint32_t value) {
    at[0] = uint8_t(value);
    at[1] = uint8_t(value >> 8);
}

void put32(uint8_t* at, uint32_t value) {
    put16(at, value & 0xFFFF);
    put16(at + 2, value >> 16);
}

// Sizes past what the 32-bit fields can hold are written as their largest value, which readers
// take as "to the end of the file" rather than as a wrapped, far too small size.
uint32_t sizeField(int64_t bytesWritten, int64_t minus) {
    if (bytesWritten < minus) return 0;
    return uint32_t(std::min<int64_t>(bytesWritten - minus, std::numeric_limits<uint32_t>::max()));
}

bool writeAll(int fd, const uint8_t* data, size_t length, std::atomic<int64_t>* done) {
    size_t sent = 0;
    while (sent < length) {
        const ssize_t n = ::write(fd, data + sent, length - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += size_t(n);
    }
    done->fetch_add(int64_t(sent), std::memory_order_relaxed);
    return sent == length;
}

bool pwriteAll(int fd, const uint8_t* data, size_t length, int64_t offset) {
    size_t sent = 0;
    while (sent < length) {
        const ssize_t n = ::pwrite(fd, data + sent, length - sent, off_t(offset + int64_t(sent)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += size_t(n);
    }
    return true;
}

}  // namespace

CRecordCallFile::CRecordCallFile(const GIPS_CodecInst& codec, const std::string& fileName, int32_t limit)
    // Never through a link: the name may be one that somebody else can plant.
    : CRecordCallFile(codec,
                      ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666),
                      limit) {}

CRecordCallFile::CRecordCallFile(const GIPS_CodecInst& codec, int fd, int32_t limit)
    : m_limit(limit), m_fd(fd) {
    if (m_fd < 0) throw PluginFileNameException("Can't create file");
    PrepareHeader(codec);
    m_headerPos = ::lseek(m_fd, 0, SEEK_CUR);
    if (m_headerPos < 0) m_headerPos = 0;
}

void CRecordCallFile::PrepareHeader(const GIPS_CodecInst& codec) {
    const uint32_t channels = uint32_t(codec.channels);
    const uint32_t rate = uint32_t(codec.plfreq);
    uint8_t* h = m_header.data();
    std::memcpy(h, "RIFF", 4);
    std::memcpy(h + 8, "WAVE", 4);
    std::memcpy(h + 12, "fmt ", 4);
    put32(h + 16, 16);
    put16(h + 20, 1);
    put16(h + 22, channels);
    put32(h + 24, rate);
    put32(h + 28, rate * channels * 2);
    put16(h + 32, channels * 2);
    put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
}

CRecordCallFile::~CRecordCallFile() {
    try {
        Close();
    } catch (const std::exception& e) {
        LogInfo(std::string("CRecordCallFile: ") + e.what());
    }
}

bool CRecordCallFile::Write(const void* data, int length) {
    if (m_fd < 0 || data == nullptr || length < 0) return false;
    if (m_limit >= 0 && m_written.load(std::memory_order_relaxed) >= m_limit) return false;
    return writeAll(m_fd, static_cast<const uint8_t*>(data), size_t(length), &m_written);
}

void CRecordCallFile::WriteHeader() {
    uint8_t* h = m_header.data();
    const int64_t written = m_written.load(std::memory_order_relaxed);
    put32(h + 4, sizeField(written, 8));
    const bool first = pwriteAll(m_fd, h, 36, m_headerPos);
    put32(h + 40, sizeField(written, kHeaderSize));
    const bool second = first && pwriteAll(m_fd, h + 36, 8, m_headerPos + 36);
    if (!second) throw std::runtime_error("Can't write header");
}

void CRecordCallFile::Close() {
    if (m_fd < 0) return;
    const int fd = m_fd;
    bool headerWritten = true;
    try {
        WriteHeader();
    } catch (const std::runtime_error&) {
        headerWritten = false;
    }
    m_fd = -1;
    // The samples were written straight to the file; a failing close means they may not all
    // have reached it, which the caller hears about as an incomplete file.
    const bool closed = ::close(fd) == 0;
    if (!headerWritten || !closed) throw std::runtime_error("Can't write header");
}

}  // namespace quorvant::avcore
