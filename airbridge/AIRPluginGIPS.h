// The bridge application: the main thread serves the run loop, a reading thread serves stdin.
#pragma once

#include <Poco/Thread.h>
#include <Poco/Util/Application.h>
#include <Poco/Util/OptionSet.h>

#include <atomic>
#include <chrono>
#include <iosfwd>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AIRCommandInterpreter.h"
#include "AIROutput.h"

namespace quorvant::airplugin {

class AIRPluginGIPS : public Poco::Util::Application {
  public:
    AIRPluginGIPS();
    ~AIRPluginGIPS() override;

    bool IsStdoutLocked() const;

    // Library type chosen on the command line: 0 audio-only ("KVS"), 1 audio/video ("GIPS").
    static int m_libraryType;

    static void pluginThreadStart(void* app);
    // Ends the main loop after the plug-in has been torn down on the main thread; answers whether
    // that was done within the limit.
    static bool sendQuitEvent(std::chrono::milliseconds limit);
    // Blocks the signals that ask the bridge to end (SIGTERM, SIGINT, and SIGHUP unless the process
    // was started with it ignored, as by nohup) in the calling thread, and so in every thread it
    // starts afterwards: called first thing in the process, so that only the bridge's own watcher
    // takes them and ends the bridge as `exit` does.
    static void holdEndingSignals();

  protected:
    void initialize(Poco::Util::Application& self) override;
    void uninitialize() override;
    void reinitialize(Poco::Util::Application& self) override;
    int main(const std::vector<std::string>& args) override;
    void defineOptions(Poco::Util::OptionSet& options) override;
    void handleOption(const std::string& name, const std::string& value) override;

  private:
    void uiLoop();
    void ioLoop();
    void applyConfiguration();
    void shutdown();
    void printUsage() const;
    void startSignalWatcher();
    void stopSignalWatcher();

    AIROutput m_output;
    std::unique_ptr<AIRCommandInterpreter> m_interpreter;  // outlives both threads' use of it
    Poco::Thread m_ioThread;
    std::chrono::milliseconds m_commandTimeout{60000};
    std::chrono::milliseconds m_shutdownTimeout{5000};
    std::size_t m_maxRequestBytes = AIRCommandInterpreter::kDefaultMaxBytes;
    bool m_helpAsked = false;
    int m_stopFd = -1;  // owned: readable once a signal asked the bridge to end
    std::thread m_signalWatcher;
    std::atomic<bool> m_watcherStopping{false};
};

}  // namespace quorvant::airplugin
