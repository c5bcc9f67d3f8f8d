#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "CQvtSmartPtr.h"
#include "Object.h"

class CandidatePair;

// The 12-byte id of a STUN transaction, with the candidate pair whose check it belongs to.
class TransactionID : public Object {
  public:
    static constexpr size_t LENGTH = 12;
    static const char* const s_logger;

    TransactionID();
    ~TransactionID() override = default;

    // 96 bits from the system's random source. Collisions are left to the caller that knows which
    // transactions are live: the second form draws again while `isLive` answers true.
    static CQvtSmartPtr<TransactionID, false> CreateNewTransactionID();
    static CQvtSmartPtr<TransactionID, false> CreateNewTransactionID(
        const std::function<bool(const TransactionID&)>& isLive);
    // An id object for received bytes (the first 12 are kept).
    static CQvtSmartPtr<TransactionID, false> CreateTransactionID(const std::vector<unsigned char>& bytes);

    std::vector<unsigned char> GetBytes() const { return m_bytes; }
    int32_t HashCode() const { return m_hash; }
    CQvtSmartPtr<CandidatePair, false> GetApplicationData() const { return m_applicationData; }
    void SetApplicationData(const CQvtSmartPtr<CandidatePair, false>& pair) { m_applicationData = pair; }

    bool Equals(const std::vector<unsigned char>& bytes) const;
    bool Equals(const TransactionID& other) const { return m_bytes == other.m_bytes; }
    // Map-key order: shorter first, then the first differing byte as an unsigned number.
    bool operator<(const TransactionID& other) const;

    std::string ToString() const override;
    // "0x" and the first `count` bytes as upper-case hexadecimal.
    static std::string ToString(const std::vector<unsigned char>& bytes, int count);

  private:
    void SetBytes(const unsigned char* bytes);

    std::vector<unsigned char> m_bytes;
    CQvtSmartPtr<CandidatePair, false> m_applicationData;
    int32_t m_hash = 0;
};

// Wall clock in milliseconds, truncated to 32 bits.
int32_t TimeRandomize();
