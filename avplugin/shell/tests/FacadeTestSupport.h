#pragma once

// Small helpers the facade's tests share.

#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>

#include "TempFolder.h"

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
    explicit TemporaryHome(const char* prefix) : m_folder(prefix) {
        if (m_folder.path().empty()) throw std::runtime_error("mkdtemp failed");
        const char* home = std::getenv("HOME");
        m_hadHome = home != nullptr;
        m_savedHome = home ? home : "";
        setenv("HOME", m_folder.path().c_str(), 1);
    }
    ~TemporaryHome() {
        if (m_hadHome)
            setenv("HOME", m_savedHome.c_str(), 1);
        else
            unsetenv("HOME");
    }
    TemporaryHome(const TemporaryHome&) = delete;
    TemporaryHome& operator=(const TemporaryHome&) = delete;
    const std::string& path() const { return m_folder.path(); }

  private:
    kvsupport::TempFolder m_folder;
    std::string m_savedHome;
    bool m_hadHome = false;
};

}  // namespace facadetest
