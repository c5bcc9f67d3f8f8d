#include "net/NetworkThread.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace kv::mediakit::net {

NetworkThread::NetworkThread()
    : epollFd_(::epoll_create1(EPOLL_CLOEXEC)), wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // the wake-up descriptor is the one without a registration
    ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
    thread_ = std::thread([this] { run(); });
}

NetworkThread::~NetworkThread() {
    stop_ = true;
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
    thread_.join();
    ::close(wakeFd_);
    ::close(epollFd_);
}

void NetworkThread::add(int fd, Handler handler) {
    remove(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    auto reg = std::make_unique<Registration>(fd, std::move(handler));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = reg.get();
    ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev);
    registered_[fd] = std::move(reg);
}

void NetworkThread::remove(int fd) {
    const Registration* reg = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = registered_.find(fd);
        if (it == registered_.end()) return;
        ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
        reg = it->second.get();
        retireLocked(std::move(it->second));
        registered_.erase(it);
    }
    if (!onThisThread()) waitUntilNotRunning(reg);
}

void NetworkThread::retireLocked(std::unique_ptr<Registration> reg) {
    reg->removed = true;
    retired_.push_back(std::move(reg));
}

void NetworkThread::waitUntilNotRunning(const Registration* reg) {
    // Only the address is compared: the registration may already be freed, and another one
    // at the same address only makes the wait last until that handler returns.
    ++waiters_;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [&] { return inFlight_.load() != reg; });
    }
    --waiters_;
}

void NetworkThread::serve(Registration* reg) {
    inFlight_ = reg;
    if (!reg->removed) reg->handler(reg->fd);
    leaveHandler();
}

void NetworkThread::leaveHandler() {
    inFlight_ = nullptr;
    if (waiters_.load() == 0) return;
    // Taking the lock orders this notification after a waiter's check of inFlight_.
    { std::lock_guard<std::mutex> lock(mutex_); }
    idle_.notify_all();
}

void NetworkThread::run() {
    epoll_event events[64];
    std::vector<std::unique_ptr<Registration>> dead;
    for (;;) {
        const int n = ::epoll_wait(epollFd_, events, 64, 500);
        for (int i = 0; i < n; ++i) {
            auto* reg = static_cast<Registration*>(events[i].data.ptr);
            if (!reg) {
                uint64_t v;
                [[maybe_unused]] auto r = ::read(wakeFd_, &v, sizeof v);
                continue;
            }
            if (stop_) return;
            serve(reg);
        }
        if (stop_) return;
        // Every registration retired so far was taken out of epoll before this batch ended, so
        // no later batch names it.
        {
            std::lock_guard<std::mutex> lock(mutex_);
            dead.swap(retired_);
        }
        dead.clear();
    }
}

}  // namespace kv::mediakit::net
