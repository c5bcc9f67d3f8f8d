// The error conventions of the scripting methods, shared by the method families. A method's work
// runs inside one of these; what a failure becomes is the convention's business, not the method's.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

#include "NPVariantExt.h"

namespace gipsav_script {

// A std::exception's text, or the fixed text for anything else, becomes the method's result.
template <class Work>
bool TextOnFailure(NPVariantExt& result, const char* fixed, Work work) {
    try {
        work();
    } catch (const std::exception& e) {
        result.setString(e.what());
    } catch (...) {
        result.setString(fixed);
    }
    return true;
}

// An action: the empty text on success, the failure's text (T) otherwise.
template <class Work>
bool ActionOrText(NPVariantExt& result, const char* fixed, Work work) {
    return TextOnFailure(result, fixed, [&] {
        work();
        result.setString({});
    });
}

// Any failure becomes the fixed text.
template <class Work>
bool FixedOnFailure(NPVariantExt& result, const char* fixed, Work work) {
    try {
        work();
    } catch (...) {
        result.setString(fixed);
    }
    return true;
}

// A std::exception reaches the page as a script exception; anything else becomes the fixed text.
template <class Work>
bool ExceptionOrFixed(NPVariantExt& result, const char* fixed, Work work) {
    try {
        work();
    } catch (const std::exception&) {
        throw;
    } catch (...) {
        result.setString(fixed);
    }
    return true;
}

// A query whose answer is a text: a failure's text in its place would read as the answer (a menu
// item's id, a size), so every failure reaches the page as a script exception, a std::exception
// with its own text and anything else with the fixed one.
template <class Work>
bool ThrownOnFailure(const char* fixed, Work work) {
    try {
        work();
    } catch (const std::exception&) {
        throw;
    } catch (...) {
        throw std::runtime_error(fixed);
    }
    return true;
}

}  // namespace gipsav_script
