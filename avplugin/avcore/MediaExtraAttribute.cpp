/*
 * Builds name/value attributes from strings or from an "attr" element, and writes them back as an
 * element of the form the element constructor reads.
 */
#include "MediaExtraAttribute.h"

#include <stdexcept>

#include "TiXmlWrapper.h"
#include "consts.h"

namespace quorvant::avcore {

const char* const MediaExtraAttribute::CANDIDATE = "candidate";
const char* const MediaExtraAttribute::ICE_PWD = "ice-pwd";
const char* const MediaExtraAttribute::ICE_UFRAG = "ice-ufrag";
const char* const MediaExtraAttribute::SRTP_CRYPTO = "crypto";

MediaExtraAttribute::MediaExtraAttribute(const char* name, const char* value) {
    // Checked before the assignments, because assigning a null pointer to a std::string is
    // undefined behaviour.
    if (name == nullptr || value == nullptr) throw std::runtime_error(ERR_INVALID_EXTRA_NAME_VALUE);
    m_name = name;
    m_value = value;
}

MediaExtraAttribute::MediaExtraAttribute(std::string name, std::string value)
    : m_name(std::move(name)), m_value(std::move(value)) {}

MediaExtraAttribute::MediaExtraAttribute(const ticpp::Element* element) {
    if (element == nullptr || element->Value() != ATTRIBUTE_NAME_ATTR)
        throw std::runtime_error(ERR_INVALID_ELEMENT_EXTRA);
    m_name = element->GetAttribute(ATTRIBUTE_NAME_NAME);
    // An empty name is refused here, while the string constructors accept one.
    if (m_name.empty()) throw std::runtime_error(ERR_INVALID_EXTRA_NAME);
    // With false, an element without text gives an empty value instead of an exception, so only
    // the name is mandatory.
    m_value = element->GetText(false);
}

std::unique_ptr<ticpp::Element> MediaExtraAttribute::AsDOM() const {
    auto element = std::make_unique<ticpp::Element>(ATTRIBUTE_NAME_ATTR);
    element->SetAttribute(ATTRIBUTE_NAME_NAME, m_name);
    element->SetText(m_value);
    return element;
}

}  // namespace quorvant::avcore
