#pragma once
// What the interop tests share: the independent peer as a child process spoken to over pipes, and the
// test for the end of our agent's run.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ChildProcess.h"
#include "IceTestSupport.h"

namespace icetest {

// An independent ICE peer program speaking lines on its standard input and output.
class PeerProcess {
  public:
    explicit PeerProcess(const std::vector<std::string>& argv) : m_child(argv, Options()) {}
    // One line, or "" when none came within the limit.
    std::string ReadLine(int milliseconds) { return m_child.readLine(milliseconds).value_or(std::string()); }
    void WriteLine(const std::string& line) {
        if (!m_child.send(line + "\n")) ADD_FAILURE() << "peer gone";
    }

  private:
    static kvsupport::ChildProcess::Options Options() {
        kvsupport::ChildProcess::Options o;
        o.searchPath = false;
        o.pipeInput = true;
        o.error = kvsupport::ChildProcess::Sink::Inherit;
        return o;
    }

    kvsupport::ChildProcess m_child;
};

// By the announcements, not the state: the state is stored before its announcement goes out.
inline bool Ended(const CQvtSmartPtr<RecordingListener>& listener) {
    for (const auto& event : listener->Named("IceProcessingState"))
        if (event.newValue == IceProcessingState::TERMINATED || event.newValue == IceProcessingState::FAILED)
            return true;
    return false;
}

}  // namespace icetest
