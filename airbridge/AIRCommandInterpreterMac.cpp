// Hand-off of a request line from the reading thread to the main run loop.
#include <condition_variable>
#include <memory>
#include <mutex>

#include "AIRCommandInterpreter.h"
#include "MainRunLoop.h"

namespace quorvant::airplugin {
namespace {

// Shared by both threads: when the reader gives up waiting, the main thread may still be running
// the line and must have a live record to write into.
struct AIRCommandHandoff {
    std::string line;
    AIRCommandInterpreter* interpreter;
    std::list<std::string> replies;
    bool result = false;
    std::mutex lock;
    std::condition_variable doneSignal;
    bool done = false;
};

std::string tagOf(const std::string& line) {
    unsigned long pos = 0;
    try {
        return AIRCommand::parse(line, pos);
    } catch (const std::exception&) {
        return std::string();
    }
}

}  // namespace

bool AIRCommandInterpreter::sendCommand(const std::string& line, std::list<std::string>& replies,
                                        std::chrono::milliseconds limit) {
    auto handoff = std::make_shared<AIRCommandHandoff>();
    handoff->line = line;
    handoff->interpreter = this;
    kv::appkit::MainRunLoop::main().post([handoff] {
        std::list<std::string> out;
        bool result = handoff->interpreter->command(handoff->line, out);
        std::lock_guard<std::mutex> guard(handoff->lock);
        handoff->replies = std::move(out);
        handoff->result = result;
        handoff->done = true;
        handoff->doneSignal.notify_all();
    });
    std::unique_lock<std::mutex> lock(handoff->lock);
    if (!handoff->doneSignal.wait_for(lock, limit, [&] { return handoff->done; })) {
        std::string tag = tagOf(line);
        replies.push_back((tag.empty() ? std::string("unknown") : tag) + " 500 " +
                          AIRCommand::envelopment("Command was not finished in time"));
        return false;
    }
    replies.splice(replies.end(), handoff->replies);
    return handoff->result;
}

}  // namespace quorvant::airplugin
