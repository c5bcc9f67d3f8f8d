// A folder of a test's own for the files it writes, gone with everything in it when the test is.
#pragma once

#include <string>

namespace kvsupport {

// Made under /tmp as "<prefix>-XXXXXX" (mkdtemp), so that tests running side by side never share one,
// and removed with all it holds on destruction. Where it could not be made, path() is empty: the
// fixture asserts on that before anything is written.
class TempFolder {
  public:
    explicit TempFolder(char const* prefix);
    ~TempFolder();
    TempFolder(TempFolder const&) = delete;
    TempFolder& operator=(TempFolder const&) = delete;

    std::string const& path() const { return m_path; }
    // `name` inside the folder.
    std::string file(std::string const& name) const { return m_path + "/" + name; }

  private:
    std::string m_path;
};

}  // namespace kvsupport
