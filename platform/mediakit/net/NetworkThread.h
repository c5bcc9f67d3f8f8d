#pragma once
// One thread per engine that waits on every registered socket (epoll). Shared by the voice
// engine and, later, the video engine: both only register file descriptors with a handler.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace kv::mediakit::net {

class NetworkThread {
  public:
    using Handler = std::function<void(int fd)>;

    NetworkThread();
    ~NetworkThread();
    NetworkThread(const NetworkThread&) = delete;
    NetworkThread& operator=(const NetworkThread&) = delete;

    void add(int fd, Handler handler);
    // After remove() returns the handler of `fd` is not running and will not run again (unless
    // called from the handler itself, which then simply finishes).
    void remove(int fd);
    bool onThisThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  private:
    void run();

    std::mutex mutex_;
    std::condition_variable idle_;
    std::unordered_map<int, std::shared_ptr<Handler>> handlers_;
    int inFlight_ = -1;
    bool stop_ = false;
    int epollFd_;
    int wakeFd_;
    std::thread thread_;
};

}  // namespace kv::mediakit::net
