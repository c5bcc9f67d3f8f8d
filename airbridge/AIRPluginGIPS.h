// The bridge application: the main thread serves the run loop, a reading thread serves stdin.
#pragma once

#include <Poco/Thread.h>
#include <Poco/Util/Application.h>
#include <Poco/Util/OptionSet.h>

#include <chrono>
#include <iosfwd>
#include <memory>
#include <string>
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

    AIROutput m_output;
    std::unique_ptr<AIRCommandInterpreter> m_interpreter;  // outlives both threads' use of it
    Poco::Thread m_ioThread;
    std::chrono::milliseconds m_commandTimeout{60000};
    std::chrono::milliseconds m_shutdownTimeout{5000};
    std::size_t m_maxRequestBytes = AIRCommandInterpreter::kDefaultMaxBytes;
    bool m_helpAsked = false;
};

}  // namespace quorvant::airplugin
