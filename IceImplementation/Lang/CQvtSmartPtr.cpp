/*
 * Keeps a process-wide tally of counter blocks in per-thread slots. A thread's first count claims
 * a free slot or adds one under the registry lock; later counts bypass the lock. A slot handed
 * back keeps its count, so the sum still covers ended threads.
 */
#include "CQvtSmartPtr.h"

#include <vector>

namespace qvt_detail {

namespace {

struct Registry {
    std::mutex lock;
    std::vector<BlockTally::Slot*> slots;
    // Blocks made or freed by a thread after its slot went back (its thread-local objects being destroyed).
    std::atomic<int64_t> late{0};
};

// Never destroyed: blocks are still freed while static objects are destroyed at exit.
Registry& TheRegistry() {
    static Registry* registry = new Registry();
    return *registry;
}

thread_local bool t_exited = false;

}  // namespace

struct BlockTally::ThreadEnd {
    Slot* slot = nullptr;
    ~ThreadEnd() {
        Registry& registry = TheRegistry();
        std::lock_guard<std::mutex> hold(registry.lock);
        slot->taken = false;
        // Sends this thread's later counts back to AddFirst, which then uses `late`; the slot may
        // already belong to another thread.
        t_slot = nullptr;
        t_exited = true;
    }
};

void BlockTally::AddFirst(int64_t delta) noexcept {
    Registry& registry = TheRegistry();
    if (t_exited) {
        registry.late.fetch_add(delta, std::memory_order_relaxed);
        return;
    }
    Slot* slot = nullptr;
    {
        std::lock_guard<std::mutex> hold(registry.lock);
        for (Slot* candidate : registry.slots) {
            if (!candidate->taken) {
                slot = candidate;
                break;
            }
        }
        if (slot == nullptr) {
            slot = new Slot();
            registry.slots.push_back(slot);
        }
        slot->taken = true;
    }
    // Constructed on the first pass, so its destructor runs when this thread ends.
    thread_local ThreadEnd handBack;
    handBack.slot = slot;
    t_slot = slot;
    slot->count.store(slot->count.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

int64_t BlockTally::Sum() {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> hold(registry.lock);
    int64_t sum = registry.late.load(std::memory_order_relaxed);
    for (const Slot* slot : registry.slots) {
        // One slot may be negative: 3 blocks made here and 2 freed elsewhere give 3 + -2 = 1.
        sum += slot->count.load(std::memory_order_relaxed);
    }
    return sum;
}

}  // namespace qvt_detail
