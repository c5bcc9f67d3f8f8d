#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "IceLog.h"
#include "TempFolder.h"

namespace testsupport {

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Points the process log at a fresh file in a folder of its own for one test, and switches it off
// afterwards.
class LogCapture {
  public:
    explicit LogCapture(IceLogLevel level = IceLogLevel::Verbose) : m_file(m_folder.file("ice.log")) {
        IceLog::Instance().SetLevel(IceLogLevel::None);
        IceLog::Instance().SetFileName(m_file);
        IceLog::Instance().SetLevel(level);
    }
    ~LogCapture() {
        IceLog::Instance().SetLevel(IceLogLevel::None);
        IceLog::Instance().SetClock(nullptr);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::string& Folder() const { return m_folder.path(); }
    const std::string& File() const { return m_file; }
    std::string Text() const { return ReadFile(m_file); }
    bool Contains(const std::string& part) const { return Text().find(part) != std::string::npos; }

  private:
    kvsupport::TempFolder m_folder{"icelog"};
    std::string m_file;
};

}  // namespace testsupport
