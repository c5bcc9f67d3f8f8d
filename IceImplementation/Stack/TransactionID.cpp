/*
 * Makes 12-byte transaction ids, either from the system's random source or from received bytes,
 * and compares, orders and prints them. Each factory fills its id through SetBytes, which sets the
 * bytes and the hash together so that the two agree; an id from the bare constructor is all zeros
 * with hash 0.
 */
#include "TransactionID.h"

#include <sys/random.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

const char* const TransactionID::s_logger = "TransactionID";

namespace {

void FillRandom(unsigned char* out, size_t count) {
    size_t done = 0;
    while (done < count) {
        // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the
        // loop asks for the remainder until the buffer is full.
        const ssize_t got = getrandom(out + done, count - done, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("No random source for transaction ids");
        }
        done += static_cast<size_t>(got);
    }
}

}  // namespace

TransactionID::TransactionID() : m_bytes(LENGTH, 0) {}

void TransactionID::SetBytes(const unsigned char* bytes) {
    std::copy(bytes, bytes + LENGTH, m_bytes.begin());
    // Lowest byte first: 01 02 03 04 gives 0x04030201. The casts to unsigned keep a top byte of
    // 0x80 or more from being shifted into the sign bit of an int.
    const uint32_t hash = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
                          (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
    m_hash = static_cast<int32_t>(hash);
}

CQvtSmartPtr<TransactionID, false> TransactionID::CreateNewTransactionID() {
    CQvtSmartPtr<TransactionID, false> id = NewOwned<TransactionID>();
    unsigned char bytes[LENGTH];
    FillRandom(bytes, LENGTH);
    id->SetBytes(bytes);
    return id;
}

CQvtSmartPtr<TransactionID, false> TransactionID::CreateNewTransactionID(
    const std::function<bool(const TransactionID&)>& isLive) {
    CQvtSmartPtr<TransactionID, false> id = CreateNewTransactionID();
    // An empty function means no check, and the first draw is returned.
    while (isLive && isLive(*id)) {
        id = CreateNewTransactionID();
    }
    return id;
}

CQvtSmartPtr<TransactionID, false> TransactionID::CreateTransactionID(
    const std::vector<unsigned char>& bytes) {
    if (bytes.size() < LENGTH) {
        throw std::runtime_error("Invalid transaction id");
    }
    CQvtSmartPtr<TransactionID, false> id = NewOwned<TransactionID>();
    id->SetBytes(bytes.data());
    return id;
}

bool TransactionID::Equals(const std::vector<unsigned char>& bytes) const {
    // Longer input matches on its first 12 bytes; the size test comes first so that shorter input
    // is not read past its end.
    return bytes.size() >= LENGTH && std::equal(m_bytes.begin(), m_bytes.end(), bytes.begin());
}

bool TransactionID::operator<(const TransactionID& other) const {
    if (m_bytes.size() != other.m_bytes.size()) {
        return m_bytes.size() < other.m_bytes.size();
    }
    return m_bytes < other.m_bytes;
}

std::string TransactionID::ToString() const {
    return ToString(m_bytes, static_cast<int>(LENGTH));
}

std::string TransactionID::ToString(const std::vector<unsigned char>& bytes, int count) {
    std::string text = "0x";
    // A negative count yields just "0x", and a count beyond the end prints the bytes there are.
    const size_t n = std::min(bytes.size(), static_cast<size_t>(std::max(count, 0)));
    for (size_t i = 0; i < n; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", bytes[i]);
        text += hex;
    }
    return text;
}

int32_t TimeRandomize() {
    timeval now{};
    gettimeofday(&now, nullptr);
    // Unsigned arithmetic wraps at 32 bits where signed would overflow, so the result can be
    // negative and can jump backwards.
    return static_cast<int32_t>(static_cast<uint32_t>(now.tv_sec) * 1000u +
                                static_cast<uint32_t>(now.tv_usec) / 1000u);
}
