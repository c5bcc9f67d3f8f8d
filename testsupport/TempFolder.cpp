#include "TempFolder.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace kvsupport {

TempFolder::TempFolder(char const* prefix) {
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data())) m_path = pattern;
}

TempFolder::~TempFolder() {
    if (m_path.empty()) return;
    // A test may leave files it made read-only or a folder it chmod'ed: removal is best effort, and
    // a failure here must not end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

}  // namespace kvsupport
