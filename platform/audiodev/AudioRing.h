#pragma once
// Single-producer single-consumer ring of samples. The capture callback of a real device and the
// engine's audio clock live on different threads and must never block each other, so the ring
// uses two atomics and no lock.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv::audiodev {

template <typename T>
class AudioRing {
  public:
    explicit AudioRing(size_t capacity) : buf_(capacity + 1) {}

    // Producer side. Returns how many items were stored; the rest did not fit.
    size_t write(const T* data, size_t count) {
        const size_t w = write_.load(std::memory_order_relaxed);
        const size_t r = read_.load(std::memory_order_acquire);
        const size_t n = buf_.size();
        const size_t space = (r + n - w - 1) % n;
        const size_t todo = count < space ? count : space;
        for (size_t i = 0; i < todo; ++i) {
            buf_[(w + i) % n] = data[i];
        }
        write_.store((w + todo) % n, std::memory_order_release);
        return todo;
    }

    // Consumer side. Returns how many items were taken.
    size_t read(T* out, size_t count) {
        const size_t r = read_.load(std::memory_order_relaxed);
        const size_t w = write_.load(std::memory_order_acquire);
        const size_t n = buf_.size();
        const size_t avail = (w + n - r) % n;
        const size_t todo = count < avail ? count : avail;
        for (size_t i = 0; i < todo; ++i) {
            out[i] = buf_[(r + i) % n];
        }
        read_.store((r + todo) % n, std::memory_order_release);
        return todo;
    }

    size_t available() const {
        const size_t n = buf_.size();
        return (write_.load(std::memory_order_acquire) + n - read_.load(std::memory_order_acquire)) % n;
    }
    size_t capacity() const { return buf_.size() - 1; }

  private:
    std::vector<T> buf_;
    alignas(64) std::atomic<size_t> write_{0};
    alignas(64) std::atomic<size_t> read_{0};
};

}  // namespace kv::audiodev
