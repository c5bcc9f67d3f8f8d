// One request line of the AIR line protocol: its tokens, its data block and its replies.
#pragma once

#include <list>
#include <string>

#include "AIRCommandNames.h"

namespace quorvant::media {
class CMediaPlugin;
}

namespace quorvant::airplugin {

extern const std::string TRUE_STR;   // "true"
extern const std::string FALSE_STR;  // "false"

class AIRCommand {
  public:
#define KV_AIR_NAME(name) static const std::string name;
    KV_AIR_COMMANDS(KV_AIR_NAME)
#undef KV_AIR_NAME

    AIRCommand();

    // Clears the command and fills it from the line; false when the line is malformed (tag and name
    // keep what was read before the fault; a tag that may not be echoed is not kept).
    bool parse(const std::string& line);
    // Reads one token at pos and moves pos past it and its separating space, or to npos at the end
    // of the line. Throws std::invalid_argument for a token that cannot be read.
    static std::string parse(const std::string& text, unsigned long& pos);

    // A tag that can be echoed at the head of a reply: one word of visible characters, so that the
    // reply stays one line whose first word is the tag, and not the word that starts event lines.
    static bool isValidTag(const std::string& tag);

    void getParameters(std::list<std::string>& params) const;
    const std::string& tag() const {
        return m_tag;
    }
    const std::string& name() const {
        return m_name;
    }
    const std::string& data() const {
        return m_data;
    }
    unsigned long dataLength() const {
        return m_dataLength;
    }
    void appendData(const std::string& data) {
        m_data += data;
    }
    // Gives the data's memory back; a dropped block may have held many megabytes.
    void dropData() {
        std::string().swap(m_data);
    }

    bool empty() const;
    void clear();
    bool isNeedData() const;
    static bool isNeedData(int code);
    bool isWaitData() const;
    bool isEnd() const;
    bool isGipsOnly() const;
    bool isGipsOnly(int code) const;

    static int commandToInt(const std::string& name);
    static std::string intToCommand(int code);

    static std::string defaultTextForCode(int code);
    // The reply envelope: bare for a plain word, else quoted with backslash, quote, CR and LF escaped
    // so that a reply always stays on one line.
    static std::string envelopment(const std::string& text);

    void assemblingResponse(int code, const std::string& text, std::list<std::string>& replies) const;
    void assemblingResponse(int code, std::list<std::string>& replies) const;
    void assemblingOkResponse(std::list<std::string>& replies) const;
    void assemblingDataResponse(const std::string& text, std::list<std::string>& replies) const;

    // Runs the command against the plug-in host and appends its replies; main thread only.
    bool call(media::CMediaPlugin* plugin, std::list<std::string>& replies);

  private:
    std::string m_tag;
    std::string m_name;
    std::list<std::string> m_params;
    unsigned long m_dataLength = 0;
    std::string m_data;
    std::list<int> m_gipsOnlyCodes;
};

// True when the line closes the data block of the request tagged `tag`: it reads as a request with
// that very tag and the name "End".
bool IsEnd(const std::string& line, const std::string& tag);

}  // namespace quorvant::airplugin
