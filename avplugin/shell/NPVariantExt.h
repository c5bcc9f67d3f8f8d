// An NPVariant with the typed reads every scripting method uses and the result setters.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "npruntime.h"

struct NPVariantExt : NPVariant {
    struct cast_exception_String : std::exception {
        const char* what() const noexcept override { return "String expected"; }
    };
    struct cast_exception_Number : std::exception {
        const char* what() const noexcept override { return "Number expected"; }
    };
    struct cast_exception_Bool : std::exception {
        const char* what() const noexcept override { return "Bool expected"; }
    };
    struct cast_exception_Object : std::exception {
        const char* what() const noexcept override { return "Object expected"; }
    };
    // The browser's allocator refused the memory of a text result.
    struct out_of_memory : std::exception {
        const char* what() const noexcept override { return "Out of memory"; }
    };

    NPVariantExt() { VOID_TO_NPVARIANT(*this); }

    // Arguments arrive as plain variants; the layout is the same.
    static const NPVariantExt* from(const NPVariant* args) { return static_cast<const NPVariantExt*>(args); }
    static NPVariantExt& from(NPVariant& result) { return static_cast<NPVariantExt&>(result); }

    // Typed reads; each throws its cast exception for any other variant type.
    std::string getString() const;
    // Int32 as it is; a Double truncated toward zero, saturated to the 32-bit range, NaN as 0.
    int32_t getNumber() const;
    bool getBool() const;
    NPObject* getObject() const;

    bool isNullOrVoid() const { return NPVARIANT_IS_NULL(*this) || NPVARIANT_IS_VOID(*this); }

    // Result setters. A text is copied into memory from NPN_MemAlloc without a terminating NUL; the
    // empty text is a zero-length allocation (which a browser may answer with null). A refused
    // allocation for a non-empty text throws out_of_memory and leaves the variant as it was.
    void setString(const std::string& text);
    void setInt(int32_t number) { INT32_TO_NPVARIANT(number, *this); }
    void setDouble(double number) { DOUBLE_TO_NPVARIANT(number, *this); }
    void setBool(bool flag) { BOOLEAN_TO_NPVARIANT(flag, *this); }
    void setNull() { NULL_TO_NPVARIANT(*this); }
    void setVoid() { VOID_TO_NPVARIANT(*this); }
    // Takes over one reference to the object.
    void setObject(NPObject* object) { OBJECT_TO_NPVARIANT(object, *this); }
};

static_assert(sizeof(NPVariantExt) == sizeof(NPVariant), "arguments are read in place");

// Double to Int32 the way the reads do it: toward zero, saturated, NaN as 0.
int32_t NPDoubleToInt32(double value);
