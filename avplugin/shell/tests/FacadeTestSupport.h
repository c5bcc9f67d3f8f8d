#pragma once

// Small helpers the facade's tests share.

#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>

namespace facadetest {

// The message of what `call` throws; empty when it throws nothing.
template <class Call>
std::string MessageOf(Call&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

// HOME points at a fresh folder for the object's life; the folder goes with it.
class TemporaryHome {
  public:
    explicit TemporaryHome(const char* prefix) {
        std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
        const char* home = std::getenv("HOME");
        m_hadHome = home != nullptr;
        m_savedHome = home ? home : "";
        setenv("HOME", m_path.c_str(), 1);
    }
    ~TemporaryHome() {
        if (m_hadHome)
            setenv("HOME", m_savedHome.c_str(), 1);
        else
            unsetenv("HOME");
        std::string command = "rm -rf '" + m_path + "'";
        if (std::system(command.c_str()) != 0) {
            // Left behind in /tmp; nothing else depends on it.
        }
    }
    TemporaryHome(const TemporaryHome&) = delete;
    TemporaryHome& operator=(const TemporaryHome&) = delete;
    const std::string& path() const { return m_path; }

  private:
    std::string m_path;
    std::string m_savedHome;
    bool m_hadHome = false;
};

}  // namespace facadetest
