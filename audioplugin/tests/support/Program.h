// Outside programs that judge the leg's output (tshark, sox): the shared child processes, with their
// standard output and error read into a text, every wait bounded.
#pragma once

#include <string>
#include <vector>

#include "ChildProcess.h"

namespace legtest {

// Runs a program to its end and answers what it wrote.
inline std::string runProgram(std::vector<std::string> const& args, int ms = 60000) {
    kvsupport::ChildProcess p(args);
    p.wait(ms);
    return p.output();
}

}  // namespace legtest
