#include "SharedPlayout.h"

#include <algorithm>
#include <vector>

namespace kv::audiodev {
namespace {

std::mutex registryMutex;
std::map<std::string, std::weak_ptr<SharedPlayout>> registry;  // guarded by registryMutex

}  // namespace

std::shared_ptr<SharedPlayout> SharedPlayout::acquire(const std::string& locator, int rate) {
    std::lock_guard<std::mutex> lock(registryMutex);
    if (auto existing = registry[locator].lock()) return existing;
    auto sink = std::make_shared<SharedPlayout>(openPlayout(locator, rate), rate);
    registry[locator] = sink;
    return sink;
}

SharedPlayout::~SharedPlayout() {
    std::lock_guard<std::mutex> lock(mutex_);
    flushLocked(true);
}

void SharedPlayout::join(const void* writer) {
    std::lock_guard<std::mutex> lock(mutex_);
    queues_[writer];
}

void SharedPlayout::leave(const void* writer) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = queues_.find(writer);
    if (it == queues_.end()) return;
    if (queues_.size() == 1) {
        flushLocked(true);
        queues_.clear();
        return;
    }
    // What it wrote ahead of the others still mixes with what they write next: it stays as a
    // queue nobody writes to, dropped once it has been played.
    std::deque<int16_t> rest = std::move(it->second);
    queues_.erase(it);
    auto& orphan = queues_[this];
    if (orphan.size() < rest.size()) orphan.resize(rest.size(), 0);
    for (size_t i = 0; i < rest.size(); ++i)
        orphan[i] = int16_t(std::clamp(orphan[i] + rest[i], -32768, 32767));
    flushLocked(false);
}

void SharedPlayout::write(const void* writer, const int16_t* samples, size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A writer that has left (its unit stopped while this period was being made) is not re-added.
    auto it = queues_.find(writer);
    if (it == queues_.end()) return;
    auto& q = it->second;
    q.insert(q.end(), samples, samples + count);
    flushLocked(false);
}

// Writes what every writer has; a writer that is a second ahead of a silent one does not wait
// for it any longer (the silent one's share is silence).
void SharedPlayout::flushLocked(bool all) {
    if (queues_.empty()) return;
    size_t least = SIZE_MAX, most = 0;
    for (const auto& [w, q] : queues_) {
        least = std::min(least, q.size());
        most = std::max(most, q.size());
    }
    size_t n = all ? most : least;
    if (most - least > size_t(rate_)) n = most - size_t(rate_) / 2;
    if (n == 0) return;
    std::vector<int32_t> sum(n, 0);
    for (auto& [w, q] : queues_) {
        const size_t take = std::min(n, q.size());
        for (size_t i = 0; i < take; ++i) sum[i] += q[i];
        q.erase(q.begin(), q.begin() + std::ptrdiff_t(take));
    }
    const auto orphan = queues_.find(this);
    if (orphan != queues_.end() && orphan->second.empty()) queues_.erase(orphan);
    std::vector<int16_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = int16_t(std::clamp(sum[i], -32768, 32767));
    device_->write(out.data(), n);
}

}  // namespace kv::audiodev
