#pragma once
// One thread per engine that waits on every registered socket (epoll). Shared by the voice
// engine and, later, the video engine: both only register file descriptors with a handler.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kv::mediakit::net {

class NetworkThread {
  public:
    using Handler = std::function<void(int fd)>;

    NetworkThread();
    ~NetworkThread();
    NetworkThread(const NetworkThread&) = delete;
    NetworkThread& operator=(const NetworkThread&) = delete;

    // Registering a descriptor again replaces its handler, as a removal followed by an add would.
    void add(int fd, Handler handler);
    // After remove() returns the handler of `fd` is not running and will not run again (unless
    // called from the handler itself, which then simply finishes). An event that epoll_wait
    // returned for the old registration never reaches a socket registered later under the same
    // number.
    void remove(int fd);
    bool onThisThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  private:
    // What an epoll event carries, so that the loop looks nothing up per event.
    struct Registration {
        Registration(int f, Handler h) : fd(f), handler(std::move(h)) {}
        const int fd;
        const Handler handler;
        std::atomic<bool> removed{false};
    };

    void run();
    void serve(Registration* reg);
    void leaveHandler();
    void retireLocked(std::unique_ptr<Registration> reg);
    void waitUntilNotRunning(const Registration* reg);

    std::mutex mutex_;  // registered_, retired_ and the wait for a running handler
    std::condition_variable idle_;
    std::unordered_map<int, std::unique_ptr<Registration>> registered_;
    // Removed registrations that events of the batch being served may still point to: freed by
    // the network thread between two batches, when no event can name them any more.
    std::vector<std::unique_ptr<Registration>> retired_;
    // The registration whose handler runs now. Set before the handler's removed flag is read,
    // while a removal sets the flag before reading this: one of the two always sees the other.
    std::atomic<const Registration*> inFlight_{nullptr};
    std::atomic<int> waiters_{0};  // removals waiting for inFlight_ to change
    std::atomic<bool> stop_{false};
    int epollFd_;
    int wakeFd_;
    std::thread thread_;
};

}  // namespace kv::mediakit::net
