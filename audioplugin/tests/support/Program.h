// Outside programs that judge the leg's output (tshark, sox): the shared child processes, with their
// standard output and error read into a text, every wait bounded.
#pragma once

#include <string>
#include <vector>

#include "ChildProcess.h"

namespace legtest {

using Program = kvsupport::ChildProcess;
using kvsupport::HaveProgram;
// The earlier spelling, still used by tests written before the shared support.
inline constexpr auto haveProgram = &kvsupport::HaveProgram;

// Runs a program to its end and answers what it wrote.
inline std::string runProgram(std::vector<std::string> const& args, int ms = 60000) {
    Program p(args);
    p.wait(ms);
    return p.output();
}

}  // namespace legtest
