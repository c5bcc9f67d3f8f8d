#include "TiXmlWrapper.h"

#include <tinyxml.h>

#include <sstream>

namespace ticpp {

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
