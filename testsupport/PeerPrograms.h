// The command lines of the Debian programs that tests and benchmarks use as independent peers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvsupport {

// coturn's turnserver as a plain STUN server on 127.0.0.1:`port`, writing no log and no files;
// `more` adds options (e.g. "-f" for fingerprints).
inline std::vector<std::string> CoturnStunServer(uint16_t port, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{"turnserver",
                                  "-n",
                                  "--stun-only",
                                  "--no-cli",
                                  "--listening-ip=127.0.0.1",
                                  "--listening-port=" + std::to_string(port),
                                  "--no-tls",
                                  "--no-dtls",
                                  "--log-file=/dev/null",
                                  "--no-stdout-log",
                                  "--pidfile=/dev/null"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

}  // namespace kvsupport
