/*
 * Puts a copy of the bridge and its configuration in a temporary folder, runs it as a child
 * process and exchanges text with it through pipes. The constructor only prepares the files. start
 * must come before readLine and wait, which need a child, while send throws and trySend returns
 * false without one. The destructor ends a child that is still running.
 */
#include "BridgeProcess.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace kvtest {

namespace fs = std::filesystem;

BridgeProcess::BridgeProcess(const std::map<std::string, std::string>& config) {
    if (m_folder.path().empty()) throw std::runtime_error("mkdtemp failed");
    fs::create_directories(binFolder());
    fs::copy_file(KV_BRIDGE_BINARY, binFolder() + "/KestrelvaneAIRPluginGIPS");
    // The bridge is copied as the product is: with the library it finds beside itself.
    const fs::path library = fs::path(KV_BRIDGE_BINARY).parent_path() / "libkv_appkit.so.1";
    fs::copy_file(library, binFolder() + "/libkv_appkit.so.1");
    std::ofstream properties(binFolder() + "/KestrelvaneAIRPluginGIPS.properties");
    for (const auto& [key, value] : config) properties << key << " = " << value << "\n";
}

BridgeProcess::~BridgeProcess() {
    if (m_child) {
        // Closing the input first lets the bridge see the end of its input; the wait of 0 then
        // only checks whether it has ended.
        m_child->closeInput();
        // A bridge that has not ended by itself is not asked twice.
        if (!wait(std::chrono::milliseconds(0))) m_child->stop(0);
    }
    m_child.reset();
}

void BridgeProcess::start(const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env) {
    std::vector<std::string> argv{binFolder() + "/KestrelvaneAIRPluginGIPS"};
    argv.insert(argv.end(), args.begin(), args.end());
    kvsupport::ChildProcess::Options options;
    // The program is given by its full path, so no search is wanted.
    options.searchPath = false;
    options.pipeInput = true;
    options.error = kvsupport::ChildProcess::Sink::File;
    // Error output goes to a file, which keeps it out of the lines that readLine returns.
    options.errorFile = m_folder.file("stderr");
    options.directory = m_folder.path();
    options.env = env;
    m_child = std::make_unique<kvsupport::ChildProcess>(argv, options);
}

void BridgeProcess::send(const std::string& text) {
    if (!m_child || !m_child->send(text)) throw std::runtime_error("write to bridge failed");
}

bool BridgeProcess::trySend(const std::string& text) {
    return m_child && m_child->send(text);
}

void BridgeProcess::closeInput() {
    if (m_child) m_child->closeInput();
}

std::optional<std::string> BridgeProcess::readLine(std::chrono::milliseconds limit) {
    return m_child->readLine(static_cast<int>(limit.count()));
}

std::optional<int> BridgeProcess::wait(std::chrono::milliseconds limit) {
    const int status = m_child->wait(static_cast<int>(limit.count()));
    // A negative status stands for no exit code; 0 is a real one and is returned.
    if (status < 0) return std::nullopt;
    return status;
}

}  // namespace kvtest
