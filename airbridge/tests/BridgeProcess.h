// The bridge as a child process, driven through pipes the way the AIR application drives it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TempFolder.h"

namespace kvtest {

class BridgeProcess {
  public:
    // Copies the bridge into a fresh folder (its own executable folder) with the given configuration.
    explicit BridgeProcess(const std::map<std::string, std::string>& config);
    ~BridgeProcess();

    void start(const std::vector<std::string>& args = {}, const std::map<std::string, std::string>& env = {});
    void send(const std::string& text);  // raw bytes; add "\n" yourself
    // As send, for a bridge that may already have ended: false when it no longer reads.
    bool trySend(const std::string& text);
    void closeInput();
    // The next line of standard output, or nothing when none came within the limit.
    std::optional<std::string> readLine(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
    // The exit code, or nothing when the process did not end within the limit.
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

    const std::string& folder() const { return m_folder.path(); }
    pid_t pid() const { return m_child ? m_child->pid() : -1; }
    std::string binFolder() const { return m_folder.file("bin"); }

  private:
    kvsupport::TempFolder m_folder{"kv-bridge-proc"};
    std::unique_ptr<kvsupport::ChildProcess> m_child;
};

}  // namespace kvtest
