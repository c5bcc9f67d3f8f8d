// The plug-in log pointed at files in a temporary folder of the test's own, so that test processes
// never share a log. The log is closed, its file names put back and the folder removed when it goes.
#pragma once

#include "TempFolder.h"
#include "VLog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace logtest {

class TempLogFiles {
  public:
    // The folder is made under /tmp from `prefix` (kvsupport::TempFolder). Without it `dir` stays
    // empty and the log's file names are left alone: the fixture asserts on it before anything is
    // written.
    TempLogFiles(char const* prefix, char const* logName, char const* oldName) : folder(prefix) {
        if (folder.path().empty()) {
            ADD_FAILURE() << "no temporary folder for " << prefix;
            return;
        }
        dir = folder.path();
        logPath = folder.file(logName);
        oldPath = folder.file(oldName);
        VLog::tLogFile = logPath.c_str();
        VLog::tLogOldFile = oldPath.c_str();
    }
    // The log is closed before its folder goes with the members.
    ~TempLogFiles() {
        VLog::retireMain();
        VLog::tLogFile = savedLog;
        VLog::tLogOldFile = savedOld;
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
    kvsupport::TempFolder folder;
    char const* savedLog = VLog::tLogFile;
    char const* savedOld = VLog::tLogOldFile;
};

}  // namespace logtest
