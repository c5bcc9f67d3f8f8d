#include "TiXmlWrapper.h"

#include <tinyxml.h>

#include <algorithm>
#include <sstream>
#include <string_view>

namespace ticpp {

namespace {

// Where `end` ends in `text` from `from` on, past its end; npos when it never does.
std::size_t pastEnd(const std::string& text, std::size_t from, const char* end) {
    const std::size_t at = text.find(end, from);
    return at == std::string::npos ? at : at + std::char_traits<char>::length(end);
}

// The end of the start tag that begins at `from`: its ">" outside quoted attribute values, npos
// when it never closes.
std::size_t startTagEnd(const std::string& text, std::size_t from) {
    for (std::size_t i = from; i < text.size(); ++i) {
        if (text[i] == '"' || text[i] == '\'') {
            i = text.find(text[i], i + 1);
            if (i == std::string::npos) return i;
        } else if (text[i] == '>') {
            return i;
        }
    }
    return std::string::npos;
}

// Refuses a text whose elements nest deeper than the limit, counted the way TinyXML reads markup:
// comments, character data, declarations and end tags open nothing, an empty-element tag opens
// and closes at once. What is left unclosed at the end counts as open.
void checkBounds(const std::string& text) {
    if (text.size() > Document::kMaxTextSize) throw Exception("Text too long");
    if (std::count(text.begin(), text.end(), '<') > static_cast<std::ptrdiff_t>(Document::kMaxMarkup))
        throw Exception("Too much markup");
    std::size_t depth = 0;
    for (std::size_t at = text.find('<'); at != std::string::npos; at = text.find('<', at)) {
        const std::string_view rest = std::string_view(text).substr(at);
        if (rest.starts_with("<!--")) {
            at = pastEnd(text, at + 4, "-->");
        } else if (rest.starts_with("<![CDATA[")) {
            at = pastEnd(text, at + 9, "]]>");
        } else if (rest.starts_with("<!") || rest.starts_with("<?")) {
            at = pastEnd(text, at + 2, ">");
        } else if (rest.starts_with("</")) {
            if (depth > 0) --depth;
            at = pastEnd(text, at + 2, ">");
        } else {
            const std::size_t end = startTagEnd(text, at + 1);
            if (end == std::string::npos || text[end - 1] != '/') {
                if (++depth > Document::kMaxDepth) throw Exception("Elements nested too deep");
            }
            at = end == std::string::npos ? end : end + 1;
        }
    }
}

}  // namespace

Element::Element(const std::string& name) : m_element(new TiXmlElement(name)), m_owned(true) {}

Element::Element(TiXmlElement* borrowed) : m_element(borrowed), m_owned(false) {}

Element::Element(Element&& other) noexcept : m_element(other.m_element), m_owned(other.m_owned) {
    other.m_element = nullptr;
    other.m_owned = false;
}

Element::~Element() {
    if (m_owned) delete m_element;
}

TiXmlElement* Element::release() {
    if (!m_owned) throw Exception("Element is already linked into a document");
    m_owned = false;
    return m_element;
}

std::string Element::Value() const {
    return m_element->ValueStr();
}

std::unique_ptr<Element> Element::FirstChildElement(const std::string& name, bool throwIfMissing) const {
    TiXmlElement* child = m_element->FirstChildElement(name);
    if (child == nullptr) {
        if (throwIfMissing) throw Exception("Child element '" + name + "' not found in '" + Value() + "'");
        return nullptr;
    }
    return std::make_unique<Element>(child);
}

std::vector<std::unique_ptr<Element>> Element::ChildElements(const std::string& name) const {
    std::vector<std::unique_ptr<Element>> children;
    for (TiXmlElement* child = m_element->FirstChildElement(name); child != nullptr;
         child = child->NextSiblingElement(name))
        children.push_back(std::make_unique<Element>(child));
    return children;
}

bool Element::HasAttribute(const std::string& name) const {
    return m_element->Attribute(name) != nullptr;
}

std::string Element::GetAttribute(const std::string& name) const {
    return GetAttributeOrDefault(name, std::string());
}

std::string Element::GetAttributeOrDefault(const std::string& name, const std::string& fallback) const {
    const std::string* value = m_element->Attribute(name);
    return value != nullptr ? *value : fallback;
}

int Element::GetAttributeInt(const std::string& name) const {
    const std::string* value = m_element->Attribute(name);
    if (value == nullptr) throw Exception("Attribute '" + name + "' not found in '" + Value() + "'");
    std::istringstream in(*value);
    int number = 0;
    if (!(in >> number)) throw Exception("Attribute '" + name + "' of '" + Value() + "' is not a number");
    return number;
}

std::string Element::GetText(bool throwIfMissing) const {
    const char* text = m_element->GetText();
    if (text == nullptr) {
        if (throwIfMissing) throw Exception("Text of '" + Value() + "' not found");
        return {};
    }
    return text;
}

void Element::SetAttribute(const std::string& name, const std::string& value) {
    m_element->SetAttribute(name, value);
}

void Element::SetText(const std::string& text) {
    m_element->LinkEndChild(new TiXmlText(text));
}

void Element::LinkEndChild(std::unique_ptr<Element> child) {
    m_element->LinkEndChild(child->release());
}

Document::Document() : m_document(std::make_unique<TiXmlDocument>()) {}

Document::~Document() = default;

void Document::Parse(const std::string& text) {
    checkBounds(text);
    m_document->Parse(text.c_str());
    if (m_document->Error()) throw Exception(m_document->ErrorDesc());
}

std::unique_ptr<Element> Document::FirstChildElement(const std::string& name, bool throwIfMissing) const {
    TiXmlElement* child = m_document->FirstChildElement(name);
    if (child == nullptr) {
        if (throwIfMissing) throw Exception("Element '" + name + "' not found in the document");
        return nullptr;
    }
    return std::make_unique<Element>(child);
}

void Document::LinkEndChild(std::unique_ptr<Element> child) {
    m_document->LinkEndChild(child->release());
}

std::string Document::Print() const {
    std::ostringstream out;
    out << *m_document;
    return out.str();
}

}  // namespace ticpp
