#include "SRTPKeyGenerator.h"

#include <cryptopp/osrng.h>

namespace quorvant::avcore {

// Every byte is drawn uniformly so that the AES key carries its full 128 bits. Peers only
// Base64-decode the crypto attribute's key, so they accept any byte value.
std::string SRTPKeyGenerator::get_srtp_key() {
    CryptoPP::NonblockingRng random;
    std::string key(KEY_LENGTH, '\0');
    random.GenerateBlock(reinterpret_cast<CryptoPP::byte*>(key.data()), key.size());
    return key;
}

}  // namespace quorvant::avcore
