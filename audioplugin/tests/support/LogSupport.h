// The plug-in log pointed at files in a temporary folder of the test's own, so that test processes
// never share a log. The log is closed, its file names put back and the folder removed when it goes.
#pragma once

#include "VLog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace logtest {

class TempLogFiles {
  public:
    // `folderPattern` ends in XXXXXX (mkdtemp). Without the folder `dir` stays empty and the log's
    // file names are left alone: the fixture asserts on it before anything is written.
    TempLogFiles(char const* folderPattern, char const* logName, char const* oldName) {
        std::string pattern = folderPattern;
        if (!::mkdtemp(pattern.data())) {
            ADD_FAILURE() << "no temporary folder from " << folderPattern;
            return;
        }
        dir = pattern;
        logPath = dir + "/" + logName;
        oldPath = dir + "/" + oldName;
        VLog::tLogFile = logPath.c_str();
        VLog::tLogOldFile = oldPath.c_str();
    }
    ~TempLogFiles() {
        VLog::retireMain();
        VLog::tLogFile = savedLog;
        VLog::tLogOldFile = savedOld;
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
    TempLogFiles(TempLogFiles const&) = delete;
    TempLogFiles& operator=(TempLogFiles const&) = delete;

    // The log file as written so far.
    std::string text() const {
        std::ifstream in(logPath, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string dir, logPath, oldPath;

  private:
    char const* savedLog = VLog::tLogFile;
    char const* savedOld = VLog::tLogOldFile;
};

}  // namespace logtest
