#pragma once

// A thin layer over TinyXML: errors become exceptions, elements are owned or borrowed handles.

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

class TiXmlDocument;
class TiXmlElement;

namespace ticpp {

class Exception : public std::runtime_error {
  public:
    explicit Exception(const std::string& text) : std::runtime_error(text) {}
};

// An element: either owned (made by the caller and not yet linked into a tree) or a view of an
// element inside a tree, valid while the tree lives.
class Element {
  public:
    explicit Element(const std::string& name);
    explicit Element(TiXmlElement* borrowed);
    ~Element();
    Element(const Element&) = delete;
    Element& operator=(const Element&) = delete;
    Element(Element&&) noexcept;

    std::string Value() const;

    // Throws Exception when there is no such child and `throwIfMissing`; else null.
    std::unique_ptr<Element> FirstChildElement(const std::string& name, bool throwIfMissing = true) const;
    // The children of that name, in document order.
    std::vector<std::unique_ptr<Element>> ChildElements(const std::string& name) const;

    bool HasAttribute(const std::string& name) const;
    // "" when missing.
    std::string GetAttribute(const std::string& name) const;
    std::string GetAttributeOrDefault(const std::string& name, const std::string& fallback) const;
    // Throws Exception when missing or not a number.
    int GetAttributeInt(const std::string& name) const;
    // Throws Exception when the element has no text and `throwIfMissing`; else "".
    std::string GetText(bool throwIfMissing = true) const;

    void SetAttribute(const std::string& name, const std::string& value);
    // Adds a text child even for "", so the element prints with an opening and a closing tag.
    void SetText(const std::string& text);
    // Moves an owned element to the end of this element's children.
    void LinkEndChild(std::unique_ptr<Element> child);

    TiXmlElement* raw() const { return m_element; }

  private:
    friend class Document;
    TiXmlElement* release();

    TiXmlElement* m_element;
    bool m_owned;
};

class Document {
  public:
    Document();
    ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    // The most a text may hold: TinyXML parses, copies and frees elements recursively, one stack
    // frame per level, and the text comes from a peer, so depth and bulk are bounded before
    // TinyXML sees it.
    static constexpr std::size_t kMaxTextSize = 64 * 1024;
    static constexpr std::size_t kMaxDepth = 30;
    // Every element level begins with a "<", so this bounds TinyXML's recursion whatever the
    // nesting count below makes of markup that is not well-formed.
    static constexpr std::size_t kMaxMarkup = 2048;

    // Throws Exception with TinyXML's description when the text is not well-formed, and before
    // parsing when it is longer than kMaxTextSize, nests elements deeper than kMaxDepth or holds
    // more than kMaxMarkup "<".
    void Parse(const std::string& text);
    std::unique_ptr<Element> FirstChildElement(const std::string& name, bool throwIfMissing = true) const;
    void LinkEndChild(std::unique_ptr<Element> child);
    // TinyXML's stream form: no declaration, no line breaks, no indentation.
    std::string Print() const;

  private:
    std::unique_ptr<TiXmlDocument> m_document;
};

}  // namespace ticpp
