#pragma once

// The voice engine's echo-control setting as three texts (mode, AES mode, attenuation) and back,
// for the facade's GetAECMode and SetAECMode.
//
// Threads: main thread. Ownership: made and owned by the facade, which it borrows.

#include <string>

class GIPSAV;

namespace quorvant::avcore {

class CAudioQuality {
  public:
    // Throws std::runtime_error "Invalid GIPS owner object" for a null facade.
    explicit CAudioQuality(GIPSAV* av);

    // Appends the mode text to `mode`; only in AES mode also the AES mode text to `aesMode` and the
    // attenuation to `attenuation`. Throws std::runtime_error "Failed to get echo control status".
    void GetEchoControlAsText(std::string& mode, std::string& aesMode, std::string& attenuation);
    // An empty mode changes nothing. Throws std::runtime_error
    // "Failed to update Echo Control parameters".
    void SetEchoControlAsText(const std::string& mode, const std::string& aesMode,
                              const std::string& attenuation);

  private:
    GIPSAV* m_av;
};

}  // namespace quorvant::avcore
