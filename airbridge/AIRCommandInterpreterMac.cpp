// Hand-off of a complete request from the reading thread to the main run loop.
#include <condition_variable>
#include <memory>
#include <mutex>

#include "AIRCommandInterpreter.h"
#include "MainRunLoop.h"

namespace quorvant::airplugin {

// What the main thread is running, for the log of a shutdown that cannot finish.
struct AIRCommandInterpreter::Running {
    mutable std::mutex lock;
    std::string what;
};

namespace {

// Shared by both threads: when the reader gives up waiting, the main thread may still be running
// the request and must have a live record to write into.
struct AIRCommandHandoff {
    enum class State { Queued, Started, Done, Abandoned };

    AIRCommand request;
    media::CMediaPlugin* plugin = nullptr;
    std::list<std::string> replies;
    bool result = false;
    std::mutex lock;
    std::condition_variable doneSignal;
    State state = State::Queued;
};

class RunningMark {
  public:
    RunningMark(AIRCommandInterpreter::Running& running, const AIRCommand& request) : m_running(running) {
        std::lock_guard<std::mutex> guard(m_running.lock);
        m_running.what = request.tag() + " " + request.name();
    }
    ~RunningMark() {
        std::lock_guard<std::mutex> guard(m_running.lock);
        m_running.what.clear();
    }

  private:
    AIRCommandInterpreter::Running& m_running;
};

}  // namespace

AIRCommandInterpreter::AIRCommandInterpreter(media::CMediaPlugin* plugin, std::size_t maxBytes)
    : m_plugin(plugin), m_maxBytes(maxBytes), m_running(std::make_shared<Running>()) {}

AIRCommandInterpreter::~AIRCommandInterpreter() = default;

std::string AIRCommandInterpreter::runningCommand() const {
    std::lock_guard<std::mutex> guard(m_running->lock);
    return m_running->what;
}

bool AIRCommandInterpreter::run(AIRCommand& request, std::list<std::string>& replies) {
    if (m_callLimit) return sendCommand(std::move(request), replies, *m_callLimit);
    RunningMark mark(*m_running, request);
    return request.call(m_plugin, replies);
}

bool AIRCommandInterpreter::sendCommand(AIRCommand request, std::list<std::string>& replies,
                                        std::chrono::milliseconds limit) {
    const std::string tag = request.tag();
    auto handoff = std::make_shared<AIRCommandHandoff>();
    handoff->request = std::move(request);
    handoff->plugin = m_plugin;
    kv::appkit::MainRunLoop::main().post([handoff, running = m_running] {
        {
            std::lock_guard<std::mutex> guard(handoff->lock);
            // Its client has been told it failed: running it now would change what it was told.
            if (handoff->state == AIRCommandHandoff::State::Abandoned) return;
            handoff->state = AIRCommandHandoff::State::Started;
        }
        std::list<std::string> out;
        bool result = false;
        {
            RunningMark mark(*running, handoff->request);
            result = handoff->request.call(handoff->plugin, out);
        }
        std::lock_guard<std::mutex> guard(handoff->lock);
        handoff->replies = std::move(out);
        handoff->result = result;
        handoff->state = AIRCommandHandoff::State::Done;
        handoff->doneSignal.notify_all();
    });
    std::unique_lock<std::mutex> lock(handoff->lock);
    if (handoff->doneSignal.wait_for(lock, limit,
                                     [&] { return handoff->state == AIRCommandHandoff::State::Done; })) {
        replies.splice(replies.end(), handoff->replies);
        return handoff->result;
    }
    const bool started = handoff->state == AIRCommandHandoff::State::Started;
    if (!started) handoff->state = AIRCommandHandoff::State::Abandoned;
    replies.push_back((tag.empty() ? std::string("unknown") : tag) + " 500 " +
                      AIRCommand::envelopment(started ? "Command was not finished in time"
                                                      : "Command was not started in time"));
    return false;
}

}  // namespace quorvant::airplugin
