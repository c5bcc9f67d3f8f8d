/*
 * Keeps one process-wide table of audio devices, merged from two built-in virtual devices, the
 * entries of KV_AUDIO_DEVICES and the PortAudio hardware, with a default id for each direction.
 * The first query builds the table from the environment and later queries reuse it until reload
 * builds it anew. Callers get copies made under tableMutex, so a reload does not disturb a list
 * they already hold. Ids come from a separate map that survives the rebuilding.
 */
#include "AudioHardware.h"
#include "PortAudioBackend.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>

namespace kv::audiodev {
namespace {

struct Table {
    std::vector<HardwareDevice> devices;
    AudioDeviceId defaultInput = kUnknownDevice;
    AudioDeviceId defaultOutput = kUnknownDevice;
};

// The helpers below touch the table and the id map without locking; the public methods take this
// mutex before they reach them. It is not recursive, so code that holds it must not call another
// locking method.
std::mutex tableMutex;
bool tableBuilt = false;                        // guarded by tableMutex
Table table;                                    // guarded by tableMutex
std::map<std::string, AudioDeviceId> knownIds;  // guarded by tableMutex; never shrinks
// Counting starts at 1, so a real id tests as true where build chooses the defaults.
AudioDeviceId nextId = 1;                       // guarded by tableMutex

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Ids outlive reloads: a device that is still there after a reload keeps its id, so a unit that
// holds one never ends up on another device.
AudioDeviceId idFor(const std::string& key) {
    auto it = knownIds.find(key);
    if (it != knownIds.end()) return it->second;
    const AudioDeviceId id = nextId++;
    knownIds.emplace(key, id);
    return id;
}

// Folds ASCII letters only, whatever the locale; bytes of other characters must match exactly.
bool equalNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    // getline yields no empty last field, so "Mic|48000|silence|" would give three parts. The
    // fourth is added here, which lets an entry leave its output empty.
    if (!text.empty() && text.back() == separator) parts.emplace_back();
    return parts;
}

std::string trimmed(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Whether a virtual device's locator is usable; files are opened only when a unit starts.
std::string checkLocator(const std::string& locator, Direction d, int rate) {
    // The prefix has five characters, so a longer locator names some file.
    if (locator.rfind("file:", 0) == 0) return locator.size() > 5 ? "" : "empty file name";
    if (locator.rfind("pa:", 0) == 0) return "sound cards are listed by themselves";
    // Opening is the test itself: the device is destroyed at once, and the text of a thrown
    // exception becomes the reason.
    try {
        if (d == Direction::Capture) {
            openCapture(locator, rate);
        } else {
            openPlayout(locator, rate);
        }
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Answers 0 for a refusal, which no accepted rate can equal. Trailing text as in "48000Hz" is
// refused, and a number too large for strtol is clamped and then fails the range test.
int parseRate(const std::string& text) {
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < 8000 || v > 192000) return 0;
    return int(v);
}

// An empty locator means that the device lacks that direction, recorded as 0 channels; a direction
// that exists has one channel. The id depends on the name alone, so a new rate or locator keeps
// it.
HardwareDevice virtualDevice(const std::string& name, int rate, const std::string& in,
                             const std::string& out) {
    HardwareDevice d;
    d.id = idFor("virtual:" + name);
    d.name = name;
    d.nominalSampleRate = rate;
    d.inputLocator = in;
    d.outputLocator = out;
    d.inputChannels = in.empty() ? 0 : 1;
    d.outputChannels = out.empty() ? 0 : 1;
    return d;
}

// Reads entries such as "Desk|48000|silence|null", separated by semicolons. A bad entry adds a
// problem and is skipped, while the others still count.
void addNamedDevices(std::vector<HardwareDevice>& list, std::vector<std::string>& problems) {
    for (const std::string& raw : split(env("KV_AUDIO_DEVICES"), ';')) {
        const std::string entry = trimmed(raw);
        if (entry.empty()) continue;
        const auto fields = split(entry, '|');
        const auto refuse = [&](const std::string& why) { problems.push_back("\"" + entry + "\": " + why); };
        if (fields.size() != 4) {
            refuse("expected NAME|RATE|INPUT|OUTPUT");
            continue;
        }
        const std::string name = trimmed(fields[0]);
        const int rate = parseRate(trimmed(fields[1]));
        const std::string in = trimmed(fields[2]);
        const std::string out = trimmed(fields[3]);
        std::string why;
        if (name.empty() || name.size() > AudioHardware::kMaxNameLength) {
            why = "name must have 1 to 199 bytes";
        } else if (rate == 0) {
            why = "rate must be 8000 to 192000";
        } else if (in.empty() && out.empty()) {
            why = "no input and no output";
        } else {
            if (!in.empty()) why = checkLocator(in, Direction::Capture, rate);
            if (why.empty() && !out.empty()) why = checkLocator(out, Direction::Playout, rate);
        }
        // The list already holds the built-in devices and the entries accepted so far, so of two
        // clashing entries the earlier one stays. A reason found above ends the loop before any
        // comparison.
        for (const auto& d : list) {
            if (!why.empty()) break;
            // One name may stand for an output-only and an input-only device, as sound cards do.
            const bool sharesDirection =
                (!in.empty() && d.inputChannels) || (!out.empty() && d.outputChannels);
            if (equalNoCase(d.name, name) && sharesDirection) why = "name already used";
            if (!out.empty() && out.rfind("file:", 0) == 0 && d.outputLocator == out) {
                why = "output file already used by \"" + d.name + "\"";
            }
        }
        if (!why.empty()) {
            refuse(why);
            continue;
        }
        list.push_back(virtualDevice(name, rate, in, out));
    }
}

// The first device in list order with this name and direction wins. An unset variable or a name
// without a match gives kUnknownDevice, and build then falls back.
AudioDeviceId namedDefault(const std::vector<HardwareDevice>& list, const char* variable, Direction d) {
    const std::string name = env(variable);
    for (const auto& dev : list) {
        if (!name.empty() && dev.hasDirection(d) && equalNoCase(dev.name, name)) return dev.id;
    }
    return kUnknownDevice;
}

Table build(std::vector<std::string>& problems) {
    Table t;
    int rate = 48000;
    if (!env("KV_AUDIO_DEFAULT_RATE").empty()) {
        rate = parseRate(env("KV_AUDIO_DEFAULT_RATE"));
        if (rate == 0) {
            problems.push_back("KV_AUDIO_DEFAULT_RATE must be 8000 to 192000");
            rate = 48000;
        }
    }
    const std::string in = env("KV_AUDIO_INPUT").empty() ? "silence" : env("KV_AUDIO_INPUT");
    const std::string out = env("KV_AUDIO_OUTPUT").empty() ? "null" : env("KV_AUDIO_OUTPUT");
    // These two must stay first and in this order: the fallback defaults at the end of build take
    // devices[0] for input and devices[1] for output.
    t.devices.push_back(virtualDevice("Default Input", rate, in, ""));
    t.devices.push_back(virtualDevice("Default Output", rate, "", out));
    addNamedDevices(t.devices, problems);

    int paIn = -1, paOut = -1;
    AudioDeviceId paDefaultIn = kUnknownDevice, paDefaultOut = kUnknownDevice;
    // The call runs once before the loop body, so paIn and paOut are settled by the time each
    // device is compared with them.
    for (const auto& pa : listPortAudioHardware(paIn, paOut)) {
        HardwareDevice d;
        d.name = pa.name.substr(0, AudioHardware::kMaxNameLength);
        // The index keeps two cards of the same name apart. A card whose index changes between
        // reloads therefore gets a new id.
        d.id = idFor("pa:" + std::to_string(pa.index) + ":" + d.name);
        // Negative counts become 0 before the conversion, since -1 as unsigned would look like a
        // huge number of channels.
        d.inputChannels = uint32_t(std::max(pa.inputChannels, 0));
        d.outputChannels = uint32_t(std::max(pa.outputChannels, 0));
        d.nominalSampleRate = pa.defaultSampleRate > 0 ? pa.defaultSampleRate : 48000;
        if (d.inputChannels) d.inputLocator = "pa:" + std::to_string(pa.index);
        if (d.outputChannels) d.outputLocator = "pa:" + std::to_string(pa.index);
        if (pa.index == paIn && d.inputChannels) paDefaultIn = d.id;
        if (pa.index == paOut && d.outputChannels) paDefaultOut = d.id;
        t.devices.push_back(std::move(d));
    }

    // A sound card's default wins over the built-in device unless the environment chose.
    t.defaultInput = namedDefault(t.devices, "KV_AUDIO_DEFAULT_INPUT", Direction::Capture);
    if (t.defaultInput == kUnknownDevice) {
        // With KV_AUDIO_INPUT=tone:440 the built-in input, which carries that locator, stays the
        // default even when a sound card is present.
        t.defaultInput = env("KV_AUDIO_INPUT").empty() && paDefaultIn ? paDefaultIn : t.devices[0].id;
    }
    t.defaultOutput = namedDefault(t.devices, "KV_AUDIO_DEFAULT_OUTPUT", Direction::Playout);
    if (t.defaultOutput == kUnknownDevice) {
        t.defaultOutput = env("KV_AUDIO_OUTPUT").empty() && paDefaultOut ? paDefaultOut : t.devices[1].id;
    }
    return t;
}

const Table& current() {
    if (!tableBuilt) {
        // Problems found by this first build are dropped; a caller that wants them has to use
        // reload.
        std::vector<std::string> ignored;
        table = build(ignored);
        tableBuilt = true;
    }
    return table;
}

}  // namespace

std::vector<HardwareDevice> AudioHardware::devices() {
    std::lock_guard<std::mutex> lock(tableMutex);
    return current().devices;
}

std::vector<HardwareDevice> AudioHardware::devices(Direction direction) {
    std::vector<HardwareDevice> out;
    // The lock is taken and released inside devices(), so it must not be held here. The loop owns
    // that copy, which is why its elements can be moved out.
    for (auto& d : devices()) {
        if (d.hasDirection(direction)) out.push_back(std::move(d));
    }
    return out;
}

// When the id is not in the table, out keeps its former value.
bool AudioHardware::device(AudioDeviceId id, HardwareDevice& out) {
    std::lock_guard<std::mutex> lock(tableMutex);
    for (const auto& d : current().devices) {
        if (d.id == id) {
            out = d;
            return true;
        }
    }
    return false;
}

AudioDeviceId AudioHardware::defaultDevice(Direction direction) {
    std::lock_guard<std::mutex> lock(tableMutex);
    return direction == Direction::Capture ? current().defaultInput : current().defaultOutput;
}

void AudioHardware::reload(std::vector<std::string>* problems) {
    std::vector<std::string> found;
    std::lock_guard<std::mutex> lock(tableMutex);
    // Built under the lock, so queries wait and then see the whole new table. Known ids stay in
    // their map, and a device that returns after being absent gets its old id back.
    table = build(found);
    tableBuilt = true;
    // Replaces the caller's list instead of appending to it, so an empty list means that this
    // build found no problem.
    if (problems) *problems = std::move(found);
}

}  // namespace kv::audiodev
