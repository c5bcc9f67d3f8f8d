#include "net/NetworkThread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace kv::mediakit::net {

NetworkThread::NetworkThread() : wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    thread_ = std::thread([this] { run(); });
}

NetworkThread::~NetworkThread()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake();
    thread_.join();
    ::close(wakeFd_);
}

void NetworkThread::wake()
{
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

void NetworkThread::add(int fd, Handler handler)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back({fd, std::move(handler)});
    }
    wake();
}

void NetworkThread::remove(int fd)
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->fd == fd) {
            entries_.erase(it);
            break;
        }
    }
    if (!onThisThread()) {
        idle_.wait(lock, [&] { return inFlight_ != fd; });
    }
    lock.unlock();
    wake();
}

void NetworkThread::run()
{
    std::vector<pollfd> fds;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) return;
            fds.assign(1, pollfd{wakeFd_, POLLIN, 0});
            for (const auto& e : entries_) fds.push_back(pollfd{e.fd, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
        if (fds[0].revents) {
            uint64_t v;
            [[maybe_unused]] auto n = ::read(wakeFd_, &v, sizeof v);
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            Handler h;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stop_) return;
                for (const auto& e : entries_) {
                    if (e.fd == fds[i].fd) h = e.handler;
                }
                if (!h) continue; // removed while we polled
                inFlight_ = fds[i].fd;
            }
            h(fds[i].fd);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                inFlight_ = -1;
            }
            idle_.notify_all();
        }
    }
}

} // namespace kv::mediakit::net
