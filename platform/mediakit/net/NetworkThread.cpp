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
    ev.data.fd = wakeFd_;
    ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
    thread_ = std::thread([this] { run(); });
}

NetworkThread::~NetworkThread() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
    thread_.join();
    ::close(wakeFd_);
    ::close(epollFd_);
}

void NetworkThread::add(int fd, Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_[fd] = std::make_shared<Handler>(std::move(handler));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev);
}

void NetworkThread::remove(int fd) {
    std::unique_lock<std::mutex> lock(mutex_);
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
    handlers_.erase(fd);
    if (!onThisThread()) {
        idle_.wait(lock, [&] { return inFlight_ != fd; });
    }
}

void NetworkThread::run() {
    epoll_event events[64];
    for (;;) {
        const int n = ::epoll_wait(epollFd_, events, 64, 500);
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == wakeFd_) {
                uint64_t v;
                [[maybe_unused]] auto r = ::read(wakeFd_, &v, sizeof v);
                continue;
            }
            std::shared_ptr<Handler> h;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stop_) return;
                auto it = handlers_.find(fd);
                if (it == handlers_.end()) continue;  // removed since epoll_wait returned
                h = it->second;
                inFlight_ = fd;
            }
            (*h)(fd);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                inFlight_ = -1;
            }
            idle_.notify_all();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return;
    }
}

}  // namespace kv::mediakit::net
