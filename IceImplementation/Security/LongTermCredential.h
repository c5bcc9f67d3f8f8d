#pragma once

#include <string>
#include <vector>

// A user name and password for the long-term credential mechanism. Texts map to bytes one to one.
class LongTermCredential {
  public:
    LongTermCredential() = default;
    LongTermCredential(const std::vector<unsigned char>& username,
                       const std::vector<unsigned char>& password);
    LongTermCredential(const std::string& username, const std::string& password);

    std::vector<unsigned char> GetUsername() const { return m_username; }
    std::vector<unsigned char> GetPassword() const { return m_password; }

    static std::vector<unsigned char> GetBytes(const std::string& text);
    static std::string ToString(const std::vector<unsigned char>& bytes);

  private:
    std::vector<unsigned char> m_password;
    std::vector<unsigned char> m_username;
};
