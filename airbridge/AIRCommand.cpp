/*
 * The code splits a request line into tag, name and parameters, and formats the reply lines that
 * go back under the same tag. A line goes through parse, which also notes how long a data block
 * must follow; the block is then appended until isWaitData turns false, and the assembling methods
 * write the answer. Names and codes are tied together by one macro list, so a code doubles as an
 * index into the name table. Quoting works in both directions: parse takes quoted tokens apart,
 * and envelopment quotes whatever is not a plain word.
 */
#include "AIRCommand.h"

#include <algorithm>
#include <stdexcept>

#include "AIRNumbers.h"

namespace quorvant::airplugin {

const std::string TRUE_STR = "true";
const std::string FALSE_STR = "false";

#define KV_AIR_NAME_DEF(name) const std::string AIRCommand::name = #name;
KV_AIR_COMMANDS(KV_AIR_NAME_DEF)
#undef KV_AIR_NAME_DEF

namespace {

const std::string kEndName = "End";
const std::string kUnknownTag = "unknown";
// The first word of event lines: a reply must never read as one.
const std::string kEventTag = "ASYNC";

// The position in this table is the command's code, so the list must run in the same order as the
// enumeration. Holding addresses and not copies makes the table independent of when the strings
// are constructed.
const std::string* const kNames[] = {
#define KV_AIR_NAME_PTR(name) &AIRCommand::name,
    KV_AIR_COMMANDS(KV_AIR_NAME_PTR)
#undef KV_AIR_NAME_PTR
};

// The commands that both plug-ins serve; every other one needs the audio/video plug-in.
const int kSharedCodes[] = {
    AIRCommandCode_CreateLeg,       AIRCommandCode_DestroyLeg,     AIRCommandCode_Activate,
    AIRCommandCode_Deactivate,      AIRCommandCode_GetLocalSDP,    AIRCommandCode_SetRemoteSDP,
    AIRCommandCode_SetOutputVolume, AIRCommandCode_SetInputVolume, AIRCommandCode_SendDTMF,
    AIRCommandCode_PlayToLocal,     AIRCommandCode_PlayToRemote,   AIRCommandCode_SetHold,
    AIRCommandCode_GetInputLevel,   AIRCommandCode_SetLocalIP,     AIRCommandCode_SetLocalPorts,
    AIRCommandCode_ListDevices,     AIRCommandCode_SetLogLevel,    AIRCommandCode_GetVersion,
    AIRCommandCode_Reinit};

// Compares ASCII ranges directly, so the locale has no say. An empty text is not a word and ends
// up as a pair of quotes in a reply.
bool isPlainWord(const std::string& text) {
    if (text.empty()) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

}  // namespace

// The list is derived by exclusion: a command newly added to the macro list counts as needing the
// audio/video plug-in until it is entered in kSharedCodes.
AIRCommand::AIRCommand() {
    for (int code = 0; code < AIRCommandCode_Count; ++code) {
        if (std::find(std::begin(kSharedCodes), std::end(kSharedCodes), code) == std::end(kSharedCodes)) {
            m_gipsOnlyCodes.push_back(code);
        }
    }
}

std::string AIRCommand::parse(const std::string& text, unsigned long& pos) {
    // A token is expected here: the end of the line (after a trailing space) is a fault.
    if (pos >= text.size()) throw std::invalid_argument("missing token");
    if (text[pos] != '"') {
        // Exactly one space separates tokens, so two in a row yield an empty token between them.
        // For "7 SetHold a", reading at 0 gives "7" and leaves pos at 2.
        auto space = text.find(' ', pos);
        std::string token = text.substr(pos, space == std::string::npos ? std::string::npos : space - pos);
        pos = space == std::string::npos ? std::string::npos : space + 1;
        return token;
    }
    if (pos + 1 == text.size()) throw std::invalid_argument("quote at end of line");
    std::string token;
    std::size_t cur = pos + 1;
    for (;;) {
        auto at = text.find_first_of("\"\\", cur);
        if (at == std::string::npos) throw std::invalid_argument("unterminated quoted token");
        if (text[at] == '\\') {
            // A backslash needs a character to escape and at least one more for the closing quote,
            // hence the two places checked.
            if (at + 2 >= text.size()) throw std::invalid_argument("dangling backslash");
            token.append(text, cur, at - cur);
            token.push_back(text[at + 1]);
            cur = at + 2;
            continue;
        }
        token.append(text, cur, at - cur);
        if (at + 1 == text.size()) {
            pos = std::string::npos;
        } else if (text[at + 1] != ' ') {
            // Text glued to a closing quote, as in "a"b, is refused and not joined to the token.
            throw std::invalid_argument("closing quote not followed by a space");
        } else {
            pos = at + 2;
        }
        return token;
    }
}

bool AIRCommand::parse(const std::string& line) {
    clear();
    unsigned long pos = 0;
    int index = 0;
    try {
        while (pos != std::string::npos) {
            std::string token = parse(line, pos);
            if (index == 0) {
                m_tag = std::move(token);
            } else if (index == 1) {
                m_name = std::move(token);
            } else {
                m_params.push_back(std::move(token));
            }
            ++index;
        }
    } catch (const std::invalid_argument&) {
        // A fault later in the line still leaves a usable tag, so that the refusal can be
        // addressed; a tag unfit for echoing is dropped and the reply goes out as "unknown".
        if (!isValidTag(m_tag)) m_tag.clear();
        return false;
    }
    if (!isValidTag(m_tag)) {
        m_tag.clear();
        return false;
    }
    if (m_name.empty()) return false;
    // For these commands the last parameter is the block's length. In "7 SetRemoteSDP leg1 120" it
    // sets m_dataLength to 120, and it also stays in the parameter list. Zero is refused, because
    // isWaitData could not tell it from a command without data.
    if (isNeedData()) {
        if (m_params.empty()) return false;
        unsigned long value = 0;
        if (!ParseCount(m_params.back(), value) || value == 0) return false;
        m_dataLength = value;
    }
    return true;
}

bool AIRCommand::isValidTag(const std::string& tag) {
    if (tag.empty() || tag == kEventTag) return false;
    return std::none_of(tag.begin(), tag.end(), [](char c) {
        // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would
        // otherwise be negative and count as control characters.
        auto byte = static_cast<unsigned char>(c);
        return byte <= ' ' || byte == 0x7F;
    });
}

void AIRCommand::getParameters(std::list<std::string>& params) const {
    params = m_params;
}

bool AIRCommand::empty() const {
    return m_tag.empty() || m_name.empty();
}

void AIRCommand::clear() {
    m_tag.clear();
    m_name.clear();
    m_params.clear();
    m_data.clear();
    m_dataLength = 0;
}

bool AIRCommand::isNeedData(int code) {
    return code == AIRCommandCode_SetRemoteSDP || code == AIRCommandCode_PlayToLocal ||
           code == AIRCommandCode_PlayToRemote;
}

bool AIRCommand::isNeedData() const {
    return isNeedData(commandToInt(m_name));
}

// Turns false as soon as the collected bytes reach the announced length; more than that is not
// reported here.
bool AIRCommand::isWaitData() const {
    return !empty() && m_dataLength != 0 && static_cast<unsigned long>(m_data.size()) < m_dataLength;
}

bool AIRCommand::isEnd() const {
    return m_name == kEndName;
}

bool AIRCommand::isGipsOnly() const {
    return isGipsOnly(commandToInt(m_name));
}

bool AIRCommand::isGipsOnly(int code) const {
    return std::find(m_gipsOnlyCodes.begin(), m_gipsOnlyCodes.end(), code) != m_gipsOnlyCodes.end();
}

// The comparison is case-sensitive, and a name that is not in the table gives
// AIRCommandCode_Unknown.
int AIRCommand::commandToInt(const std::string& name) {
    for (int code = 0; code < AIRCommandCode_Count; ++code) {
        if (*kNames[code] == name) return code;
    }
    return AIRCommandCode_Unknown;
}

std::string AIRCommand::intToCommand(int code) {
    if (code < 0 || code >= AIRCommandCode_Count) return std::string();
    return *kNames[code];
}

std::string AIRCommand::defaultTextForCode(int code) {
    switch (code) {
        case 200:
            return "OK";
        case 400:
            return "bad request";
        case 404:
            return "method is not found";
        case 500:
            return "internal server error";
        case 501:
            return "method is not implemented";
        default:
            return std::string();
    }
}

// true stays true, while 1.5 becomes "1.5" in quotes because of the dot, and an empty text becomes
// "".
std::string AIRCommand::envelopment(const std::string& text) {
    if (isPlainWord(text)) return text;
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

void AIRCommand::assemblingResponse(int code, const std::string& text,
                                    std::list<std::string>& replies) const {
    // The reference keeps the temporary string alive to the end of the method. With tag 7, code
    // 501 and no text, the line reads 7 501 "method is not implemented"; a code without a standard
    // text gives an empty pair of quotes.
    const std::string& shown = text.empty() ? defaultTextForCode(code) : text;
    replies.push_back((m_tag.empty() ? kUnknownTag : m_tag) + " " + std::to_string(code) + " " +
                      envelopment(shown));
}

void AIRCommand::assemblingResponse(int code, std::list<std::string>& replies) const {
    assemblingResponse(code, std::string(), replies);
}

void AIRCommand::assemblingOkResponse(std::list<std::string>& replies) const {
    assemblingResponse(200, replies);
}

// Line breaks at both ends are cut before the size is counted, so the announced length matches the
// body. With tag 7, "v=0\r\n" gives "7 201 3", then "v=0", then "7 200 OK". A text of line breaks
// alone announces 0 and sends an empty body; an empty text sends the OK line only.
void AIRCommand::assemblingDataResponse(const std::string& text, std::list<std::string>& replies) const {
    if (!text.empty()) {
        auto first = text.find_first_not_of("\r\n");
        std::string body;
        if (first != std::string::npos) {
            auto last = text.find_last_not_of("\r\n");
            body = text.substr(first, last - first + 1);
        }
        replies.push_back((m_tag.empty() ? kUnknownTag : m_tag) + " 201 " + std::to_string(body.size()));
        replies.push_back(body);
    }
    assemblingOkResponse(replies);
}

bool IsEnd(const std::string& line, const std::string& tag) {
    unsigned long pos = 0;
    try {
        // A line holding nothing but the tag is no end mark. Tokens after "End" are not looked at,
        // and a data line that cannot be read as tokens counts as data.
        if (AIRCommand::parse(line, pos) != tag || pos == std::string::npos) return false;
        return AIRCommand::parse(line, pos) == "End";
    } catch (const std::invalid_argument&) {
        return false;
    }
}

}  // namespace quorvant::airplugin
