#include "AIRPluginGIPS.h"

#include <Poco/Logger.h>
#include <Poco/Util/Option.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <iostream>
#include <optional>

#include "AIRLineReader.h"
#include "AIRPluginGIPSMac.h"
#include "MainRunLoop.h"
#include "MediaPlugin.h"

namespace quorvant::airplugin {

int AIRPluginGIPS::m_libraryType = 1;

namespace {

const char* const kIoThreadName = "AIRPluginGIPS:uiThread";
// Linux keeps 15 characters of a thread name.
const char* const kIoThreadSystemName = "AIRPluginGIPS:u";

// The loading places in the order they are tried, each with the setting that names its folder.
const struct {
    const char* key;
    media::LibraryLoadingPlace place;
} kFolders[] = {{"airbridge.libraryFolder.executable", media::LibraryLoadingPlace_ExecutableFolder},
                {"airbridge.libraryFolder.user", media::LibraryLoadingPlace_UserPlugins},
                {"airbridge.libraryFolder.system", media::LibraryLoadingPlace_SystemPlugins}};

// Whether SIGHUP asks the bridge to end: set once, before any thread exists.
bool g_hangUpEnds = true;

sigset_t endingSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // A closed terminal or session: the client is gone, and the call's recordings must still be
    // closed. Blocked, an ignored signal would still be taken by sigwait, so one the starter chose
    // to ignore stays out.
    if (g_hangUpEnds) sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void AIRPluginGIPS::holdEndingSignals() {
    struct sigaction hangUp {};
    g_hangUpEnds = ::sigaction(SIGHUP, nullptr, &hangUp) != 0 || hangUp.sa_handler != SIG_IGN;
    const sigset_t set = endingSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void AIRPluginGIPS::startSignalWatcher() {
    m_stopFd = ::eventfd(0, EFD_CLOEXEC);
    if (m_stopFd < 0) return;  // the signals then stay held: ending needs `exit` or end of input
    m_signalWatcher = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "AIRPlugin:signal");
        const sigset_t set = endingSignals();
        for (;;) {
            int signal = 0;
            if (::sigwait(&set, &signal) != 0) continue;
            if (m_watcherStopping.load()) return;
            // The reading thread takes it as the end of input: the request under way finishes and no
            // other starts, whatever was read in already; then the plug-in is torn down on the main
            // thread, its recordings closed, and the bridge ends with 0, as after `exit`. Standard
            // output takes nothing more, so that a client that stopped reading holds up nobody.
            logger().information("Asked to end by signal " + std::to_string(signal));
            const std::uint64_t one = 1;
            if (::write(m_stopFd, &one, sizeof(one)) < 0) logger().error("Could not end on the signal");
        }
    });
}

void AIRPluginGIPS::stopSignalWatcher() {
    if (!m_signalWatcher.joinable()) return;
    m_watcherStopping.store(true);
    ::pthread_kill(m_signalWatcher.native_handle(), SIGTERM);
    m_signalWatcher.join();
    m_output.writeTo(-1, -1);
    ::close(m_stopFd);
    m_stopFd = -1;
}

AIRPluginGIPS::AIRPluginGIPS() : m_output(std::cout), m_ioThread(kIoThreadName) {}

AIRPluginGIPS::~AIRPluginGIPS() = default;

bool AIRPluginGIPS::IsStdoutLocked() const {
    return m_output.isStdoutLocked();
}

void AIRPluginGIPS::initialize(Poco::Util::Application& self) {
    Poco::Logger::root().setLevel(Poco::Message::PRIO_CRITICAL);
    Poco::Logger::get("Application").setLevel(Poco::Message::PRIO_CRITICAL);
    Poco::Logger::get("ApplicationStartup").setLevel(Poco::Message::PRIO_CRITICAL);
    loadConfiguration(PRIO_DEFAULT);
    Poco::Util::Application::initialize(self);
}

void AIRPluginGIPS::uninitialize() {
    Poco::Util::Application::uninitialize();
}

void AIRPluginGIPS::reinitialize(Poco::Util::Application& self) {
    Poco::Util::Application::reinitialize(self);
}

void AIRPluginGIPS::applyConfiguration() {
    auto* plugin = media::CMediaPlugin::Instance();
    // Tests point the loading places elsewhere so that they never depend on what is installed.
    for (const auto& f : kFolders) {
        if (config().hasProperty(f.key)) plugin->setLibraryFolder(f.place, config().getString(f.key));
    }
    m_commandTimeout = std::chrono::milliseconds(config().getInt("airbridge.commandTimeout", 60000));
    m_shutdownTimeout = std::chrono::milliseconds(config().getInt("airbridge.shutdownTimeout", 5000));
    m_maxRequestBytes = static_cast<std::size_t>(config().getUInt64(
        "airbridge.maxRequestBytes", static_cast<Poco::UInt64>(AIRCommandInterpreter::kDefaultMaxBytes)));
}

void AIRPluginGIPS::defineOptions(Poco::Util::OptionSet& options) {
    Poco::Util::Application::defineOptions(options);
    // The only option: any other word that looks like one is still refused by the framework (78).
    options.addOption(
        Poco::Util::Option("help", "h", "prints the usage and exits").required(false).repeatable(true));
}

void AIRPluginGIPS::handleOption(const std::string& name, const std::string& value) {
    Poco::Util::Application::handleOption(name, value);
    if (name == "help") {
        m_helpAsked = true;
        stopOptionsProcessing();
    }
}

void AIRPluginGIPS::printUsage() const {
    auto* plugin = media::CMediaPlugin::Instance();
    std::string places;
    for (const auto& f : kFolders) {
        const std::string folder = plugin->libraryFolder(f.place);
        places += "  " + (folder.empty() ? std::string("(skipped)") : folder) + "   (" + f.key + ")\n";
    }
    std::cout << "usage: " << commandName() << " [KVS|GIPS]\n"
              << "Loads a media plug-in and serves its methods through a line protocol: requests on\n"
                 "standard input, replies and events on standard output, logs on standard error. It\n"
                 "writes READY first, then answers each \"<tag> <Command> [parameters...]\" line; \"exit\"\n"
                 "or \"quit\" ends it. Exit codes: 0 after exit, quit or the end of input; 70 when the\n"
                 "shutdown does not finish in time; 78 for an option or plug-in name it does not know.\n\n"
              << "  GIPS        the audio/video plug-in, "
              << media::CMediaPlugin::bundlePath(media::LibraryType_GIPS) << " (the default)\n"
              << "  KVS         the audio-only plug-in, "
              << media::CMediaPlugin::bundlePath(media::LibraryType_KVS) << "\n"
              << "  --help, -h  this text\n\n"
              << "The plug-in is looked for in these folders, in this order:\n"
              << places << "Settings: " << commandName()
              << ".properties beside the program (airbridge.commandTimeout, airbridge.shutdownTimeout,\n"
                 "airbridge.maxRequestBytes, the folders above, logging.*).\n\n"
                 "Every command, its parameters and its answer: the README's \"Command reference\". Names\n"
                 "are case-sensitive; a name the bridge does not know is answered 501.\n";
    std::cout.flush();
}

int AIRPluginGIPS::main(const std::vector<std::string>& args) {
    auto* plugin = media::CMediaPlugin::Instance();
    applyConfiguration();
    if (m_helpAsked) {
        printUsage();
        return EXIT_OK;
    }
    bool kvs = false;
    bool gips = false;
    for (const auto& arg : args) {
        const std::optional<media::LibraryType> named = media::CMediaPlugin::libraryTypeNamed(arg);
        // A misspelt name is refused as an unknown option is, before READY: loading some plug-in
        // for it would answer the page with the wrong one.
        if (!named) {
            logger().critical(media::CMediaPlugin::unknownLibraryText(arg));
            return EXIT_CONFIG;
        }
        if (*named == media::LibraryType_KVS) kvs = true;
        if (*named == media::LibraryType_GIPS) gips = true;
    }
    if (kvs) {
        m_libraryType = media::LibraryType_KVS;
    } else if (gips) {
        m_libraryType = media::LibraryType_GIPS;
    }
    plugin->setApplication(this);
    plugin->setOutput(&m_output);
    m_interpreter = std::make_unique<AIRCommandInterpreter>(plugin, m_maxRequestBytes);
    m_interpreter->setCallLimit(m_commandTimeout);
    startSignalWatcher();
    std::cout.flush();
    m_output.writeTo(STDOUT_FILENO, m_stopFd);
    // Written before the reading thread exists, so that not even the echo of an early "exit" can
    // come ahead of it; the plug-in loads meanwhile on that thread.
    m_output.writeReady();
    logger().debug("Wrapper said \"READY\"");
    m_ioThread.start(pluginThreadStart, this);
    uiLoop();
    m_ioThread.join();
    stopSignalWatcher();
    // The host outlives this object; it must not reach back into it.
    plugin->setOutput(nullptr);
    plugin->setApplication(nullptr);
    logger().information("AIRPluginGIPS application finished");
    return 0;
}

void AIRPluginGIPS::pluginThreadStart(void* app) {
    auto* self = static_cast<AIRPluginGIPS*>(app);
    ::pthread_setname_np(::pthread_self(), kIoThreadSystemName);
    try {
        media::CMediaPlugin::Instance()->LoadPlugin(static_cast<media::LibraryType>(m_libraryType));
    } catch (const std::exception& e) {
        // Keep serving: every request gets an error reply and Reinit can try again.
        self->logger().error(e.what());
    }
    self->ioLoop();
}

void AIRPluginGIPS::ioLoop() {
    AIRLineReader reader(STDIN_FILENO, m_interpreter->maxBytes(), m_stopFd);
    std::string line;
    for (;;) {
        const auto got = reader.next(line);
        if (got == AIRLineReader::Result::End) break;
        m_output.lockStdout();
        std::list<std::string> replies;
        bool taken = false;
        if (got == AIRLineReader::Result::TooLong) {
            taken = m_interpreter->commandTooLong(line, replies);
        } else {
            // Inside a data block these words are a peer's data like any other line.
            if ((line == "exit" || line == "quit") && !m_interpreter->isInsideBlock()) {
                m_output.writeReplies({line});
                break;
            }
            logger().debug(line);
            taken = m_interpreter->command(line, replies);
        }
        if (!taken) logger().error("bad command");
        m_output.writeReplies(replies);
    }
    shutdown();
}

void AIRPluginGIPS::shutdown() {
    // End of input is a quit too: the plug-in is torn down either way.
    media::CMediaPlugin::Instance()->setQuit();
    if (sendQuitEvent(m_shutdownTimeout)) return;
    // The main thread is stuck, most likely in a plug-in call that does not return; waiting for it
    // would keep the process forever. Nothing more can be torn down cleanly from here.
    std::string running = m_interpreter->runningCommand();
    logger().critical(
        "Shutdown not finished within " + std::to_string(m_shutdownTimeout.count()) + " ms; still running: " +
        (running.empty() ? std::string("the plug-in's shutdown or its own work") : running) + "; exiting");
    std::cout.flush();
    std::cerr.flush();
    std::clog.flush();
    ::_exit(EXIT_SOFTWARE);
}

bool AIRPluginGIPS::sendQuitEvent(std::chrono::milliseconds limit) {
    auto& loop = kv::appkit::MainRunLoop::main();
    return loop.postAndWait(
        [&loop] {
            // Torn down on the main thread before the process ends, so that recordings are closed
            // and plug-in threads stopped rather than cut off during exit.
            try {
                media::CMediaPlugin::Instance()->Clear();
            } catch (const std::exception& e) {
                Poco::Logger::get("Application").error(e.what());
            }
            loop.stop();
        },
        nullptr, limit);
}

void AIRPluginGIPS::uiLoop() {
    auto& loop = kv::appkit::MainRunLoop::main();
    int monitor = loop.addEventMonitor([](const kv::appkit::WindowMouseEvent& event) {
        if (!event.windowId) return;
        NPCocoaEvent cocoa;
        if (MouseEventToCocoa(event, cocoa)) media::CMediaPlugin::Instance()->SendCocoaEvent(&cocoa);
    });
    loop.run();
    loop.removeEventMonitor(monitor);
}

}  // namespace quorvant::airplugin
