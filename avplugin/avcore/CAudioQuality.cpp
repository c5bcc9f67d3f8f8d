#include "CAudioQuality.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "GIPSAV.h"
#include "VoEInterface.h"

namespace quorvant::avcore {

namespace {

struct NamedValue {
    const char* name;
    int value;
};

constexpr NamedValue kModes[] = {
    {"EC_DEFAULT", 1}, {"EC_CONFERENCE", 2}, {"EC_AEC", 3}, {"EC_AES", 4}, {"EC_AECM", 5},
};
constexpr int kAesMode = 4;

constexpr NamedValue kAesModes[] = {
    {"AES_DEFAULT", 0},
    {"AES_NORMAL", 1},
    {"AES_HIGH", 2},
    {"AES_ATTENUATE", 3},
    {"AES_NORMAL_SOFT_TRANS", 4},
    {"AES_HIGH_SOFT_TRANS", 5},
    {"AES_ATTENUATE_SOFT_TRANS", 6},
};

template <size_t N>
const char* NameOf(const NamedValue (&table)[N], int value, const char* fallback) {
    for (const NamedValue& row : table) {
        if (row.value == value) return row.name;
    }
    return fallback;
}

template <size_t N>
const NamedValue* Find(const NamedValue (&table)[N], const std::string& name) {
    for (const NamedValue& row : table) {
        if (name == row.name) return &row;
    }
    return nullptr;
}

}  // namespace

CAudioQuality::CAudioQuality(GIPSAV* av) : m_av(av) {
    if (!av) throw std::runtime_error("Invalid GIPS owner object");
}

void CAudioQuality::GetEchoControlAsText(std::string& mode, std::string& aesMode, std::string& attenuation) {
    ve_interface_ptr<GIPSVEVQE> vqe(m_av->GetVoiceEngine());
    bool enabled = false;
    int engineMode = 0;
    int engineAesMode = 0;
    int engineAttenuation = 0;
    if (!vqe || vqe->GIPSVE_GetECStatus(enabled, engineMode, engineAesMode, engineAttenuation) != 0)
        throw std::runtime_error("Failed to get echo control status");
    mode += NameOf(kModes, engineMode, "EC_DEFAULT");
    if (engineMode == kAesMode) {
        aesMode += NameOf(kAesModes, engineAesMode, "AES_DEFAULT");
        attenuation += std::to_string(engineAttenuation);
    }
}

void CAudioQuality::SetEchoControlAsText(const std::string& mode, const std::string& aesMode,
                                         const std::string& attenuation) {
    if (mode.empty()) return;
    const NamedValue* known = Find(kModes, mode);
    if (!known) {
        // A misspelt mode is refused rather than taken for the AES mode.
        std::string names;
        for (const NamedValue& row : kModes) names += std::string(names.empty() ? "" : ", ") + row.name;
        throw std::invalid_argument("Unknown echo control mode " + mode + ", should be one of " + names);
    }
    int engineMode = known->value;
    int engineAesMode = 0;
    if (engineMode == kAesMode) {
        // "EC_AES" takes its AES mode from the second text, AES_DEFAULT when it names none.
        if (const NamedValue* aes = Find(kAesModes, aesMode)) engineAesMode = aes->value;
    }
    const int engineAttenuation =
        attenuation.empty() ? 28 : std::clamp(std::atoi(attenuation.c_str()), 0, 32);

    ve_interface_ptr<GIPSVEVQE> vqe(m_av->GetVoiceEngine());
    // Echo control stays as switched on or off as it is now, whatever its mode; a change of mode
    // alone never switches it off.
    bool enabled = false;
    int currentMode = 0, currentAes = 0, currentAttenuation = 0;
    if (!vqe || vqe->GIPSVE_GetECStatus(enabled, currentMode, currentAes, currentAttenuation) != 0 ||
        vqe->GIPSVE_SetECStatus(enabled, engineMode, engineAesMode, engineAttenuation) != 0) {
        throw std::runtime_error("Failed to update Echo Control parameters");
    }
}

}  // namespace quorvant::avcore
