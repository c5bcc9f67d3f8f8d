/*
 * Keeps a process-wide table of string properties behind one lock, and wraps the wall clock,
 * byte-vector comparison and copying, and process exit. The property calls reach the table through
 * Table() and return copies, so a caller holds no reference into the map once the lock is gone.
 * Setting and clearing fetch the old value through GetProperty, then change the entry.
 */
#include "System.h"

#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "CQvtCriticalSection.h"

namespace {

// Built on first use: the table may be read from other translation units' static initialisers.
struct PropertyTable {
    std::map<std::string, std::string> properties;
    CQvtCriticalSection lock;
};

PropertyTable& Table() {
    static PropertyTable table;
    return table;
}

}  // namespace

std::string System::GetProperty(const std::string& key, const std::string& fallback) {
    PropertyTable& table = Table();
    std::lock_guard<CQvtCriticalSection> hold(table.lock);
    // Uses find because operator[] would add the missing key. A key stored with an empty value
    // yields that value, not the fallback.
    auto found = table.properties.find(key);
    return found == table.properties.end() ? fallback : found->second;
}

std::string System::GetProperty(const std::string& key) {
    return GetProperty(key, "");
}

std::string System::SetProperty(const std::string& key, const std::string& value) {
    std::string previous = GetProperty(key);
    PropertyTable& table = Table();
    {
        std::lock_guard<CQvtCriticalSection> hold(table.lock);
        table.properties[key] = value;
    }
    return previous;
}

std::string System::ClearProperty(const std::string& key) {
    std::string previous = GetProperty(key);
    PropertyTable& table = Table();
    {
        std::lock_guard<CQvtCriticalSection> hold(table.lock);
        table.properties.erase(key);
    }
    return previous;
}

int64_t System::CurrentTimeMillis() {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    // 12 s and 345678 us give 12000 + 345 = 12345; the rest of the microseconds is cut off.
    return static_cast<int64_t>(now.tv_sec) * 1000 + static_cast<int64_t>(now.tv_usec) / 1000;
}

bool System::ArrayEquals(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
    return a == b;
}

void System::ArrayCopy(const std::vector<unsigned char>& source, int sourcePos,
                       std::vector<unsigned char>& destination, int destinationPos, int length) {
    // Also keeps a negative length from becoming a huge size_t in the cast below.
    if (length <= 0) return;
    std::memmove(destination.data() + destinationPos, source.data() + sourcePos, static_cast<size_t>(length));
}

void System::Exit(int32_t status) {
    std::exit(status);
}
