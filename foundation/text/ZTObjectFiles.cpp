// Dictionary and array files (one entry per line, read back whole) and the readable multi-line forms
// that arrays and dictionaries give as their description.
#include "OSFile.h"
#include "ZBArray.h"
#include "ZBData.h"
#include "ZBDictionary.h"
#include "ZTString.h"
#include "ZTTextForm.h"

#include <cstring>

namespace {
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

void spaces(ZBMutableData& out, unsigned n) {
    for (unsigned i = 0; i < n; ++i) out.appendSymbol(' ');
}

ZTString const* store(ZBMutableData const& text, char const* path, ZTWriteMode mode) {
    return text.storeInFile(path, mode);
}

// Parses one object that must fill the file up to its end or a NUL.
ZTObject* parseFile(ZBMutableData& data, ZTString const*& error, bool (*reader)(ZTObject*)) {
    // The pointers lead into `data`, so the buffer must stay unchanged while the object is being
    // read.
    char const* p = data.chars();
    char const* end = p + data.length;
    // Content stops at the first NUL; bytes after it are not looked at.
    if (char const* nul = static_cast<char const*>(std::memchr(p, 0, data.length))) end = nul;
    ZBMutableData scratch(256);
    ZTObject* o = ZTObject::readFromText(p, end, true, error, &scratch);
    if (!o) return nullptr;
    while (p < end && isBlank(*p)) ++p;
    // `reader` parses nothing: it tests whether the object has the class the caller expects. Only
    // blanks may follow the object, so "(a,b) x" is refused.
    if (p < end || !reader(o)) {
        o->release();
        // Leftover text overrides an earlier error; a wrong class sets this one only if none was
        // reported.
        if (!error || p < end) error = ZTObject::ReadGarbageError;
        return nullptr;
    }
    return o;
}

ZTString const* toString(ZBMutableData& text) {
    if (!text.length) return ZTString::emptyString;
    return ZTString::newText(text);
}
}  // namespace

// Puts the prefix before every line, the first included: "a\nb" with two spaces gives "  a\n  b".
// Text that ends in a line feed is followed by one more bare prefix, and a null text yields the
// prefix alone.
void ZBMutableData::appendIndentedString(char const* text, char const* prefix) {
    if (!text) text = "";
    for (;;) {
        appendCString(prefix);
        char const* lf = std::strchr(text, '\n');
        if (!lf) {
            appendCString(text);
            return;
        }
        appendBytes(text, static_cast<unsigned long>(lf - text + 1));
        text = lf + 1;
    }
}

// --- one-line forms ---

void ZBGenericDictionary::dumpOneLine(ZBMutableData& out) const {
    // A semicolon closes every entry, the last one included: {a=1;b=2;}. Arrays differ, as their
    // commas only separate.
    out.appendSymbol('{');
    for (unsigned i = 0; i < nEntries; ++i) {
        dumpKey(out, i);
        out.appendSymbol('=');
        values[i]->dumpAsText(out);
        out.appendSymbol(';');
    }
    out.appendSymbol('}');
}

void ZBSDictionary::appendPairToText(ZBMutableData& out, char const* key, ZTObject const* value) {
    // A null value is written as a minus sign and the key, with no equals sign. The caller
    // supplies any separator after the pair.
    if (!value) {
        out.appendSymbol('-');
        out.appendDumpedCString(key);
        return;
    }
    out.appendDumpedCString(key);
    out.appendCString(" = ");
    value->dumpAsText(out);
}

// --- file layouts ---

void ZBArray::dumpOneLevel(ZBMutableData& out) const {
    out.appendSymbol('(');
    out.appendEOL();
    for (unsigned i = 0; i < nItems; ++i) {
        // Only the outer array is spread over lines; each element, however deep, stays in its own
        // one-line form.
        items[i]->dumpAsText(out);
        if (i + 1 < nItems) out.appendSymbol(',');
        out.appendEOL();
    }
    out.appendSymbol(')');
}

ZTString const* ZBArray::writeToFileOneLevel(char const* path, ZTWriteMode mode) const {
    ZBMutableData text(4096);
    dumpOneLevel(text);
    // The array layout stops at the closing parenthesis, so the last line end is added here. The
    // one-level dictionary layout writes its own.
    text.appendEOL();
    return store(text, path, mode);
}

void ZBSDictionary::dumpOneLevel(ZBMutableData& out, char const* lineEnd) const {
    out.appendSymbol('{');
    out.appendCString(lineEnd);
    for (unsigned i = 0; i < nEntries; ++i) {
        out.appendSymbol(' ');
        dumpKey(out, i);
        out.appendCString(" = ");
        values[i]->dumpAsText(out);
        out.appendSymbol(';');
        out.appendCString(lineEnd);
    }
    out.appendSymbol('}');
    out.appendCString(lineEnd);
}

// `levels` says how many layers of nested dictionaries are still to be spread out; at 0 the values
// are written in one-line form. The text ends at the closing brace with no line end, which lets a
// nested call be followed by a semicolon.
void ZBSDictionary::dumpNLevels(ZBMutableData& out, unsigned indent, unsigned levels) const {
    // The indent stops growing at 19 spaces: nested dictionaries start at 0, 2, 4 and so on up to
    // 18, and then stay at 19.
    unsigned n = indent < 19 ? indent : 19;
    spaces(out, n);
    out.appendSymbol('{');
    out.appendEOL();
    for (unsigned i = 0; i < nEntries; ++i) {
        spaces(out, n + 1);
        dumpKey(out, i);
        // No space follows the equals sign yet, because a nested dictionary begins on this same
        // line with its own indent.
        out.appendCString(" =");
        ZTObject const* v = values[i];
        // The class must match exactly, which is what makes the cast below valid. Arrays and other
        // values go to the one-line form.
        if (levels > 0 && v->classID() == ZTSDictionary::ID.get()) {
            static_cast<ZTSDictionary const*>(v)->dumpNLevels(out, n + 2, levels - 1);
        } else {
            out.appendSymbol(' ');
            v->dumpAsText(out);
        }
        out.appendSymbol(';');
        out.appendEOL();
    }
    spaces(out, n);
    out.appendSymbol('}');
}

ZTString const* ZBSDictionary::writeToFileOneLevel(char const* path, ZTWriteMode mode) const {
    ZBMutableData text(4096);
    dumpOneLevel(text, ZTSystemEOLString);
    return store(text, path, mode);
}

ZTString const* ZBSDictionary::writeToFileNLevels(char const* path, unsigned levels, ZTWriteMode mode) const {
    ZBMutableData text(4096);
    dumpNLevels(text, 0, levels);
    text.appendEOL();
    return store(text, path, mode);
}

// --- file reading ---

ZTArray* ZTArray::readFileContents(char const* path, ZTString const*& error) {
    ZBMutableData data;
    error = OSFile::readFileContents(data, path, false);
    if (error) return nullptr;
    // The class test passed here is what permits the cast below; a failed parse comes back as null
    // with `error` set.
    ZTObject* o = parseFile(data, error, [](ZTObject* x) { return x->classID() == ZTArray::ID.get(); });
    return static_cast<ZTArray*>(o);
}

ZTSDictionary* ZTSDictionary::readFileContents(char const* path, ZTString const*& error) {
    ZBMutableData data;
    error = OSFile::readFileContents(data, path, false);
    if (error) return nullptr;
    // The mark has to go before parsing, since the reader expects the object itself at the start.
    data.removeUTF8BOM();
    ZTObject* o = parseFile(data, error, [](ZTObject* x) { return x->classID() == ZTSDictionary::ID.get(); });
    return static_cast<ZTSDictionary*>(o);
}

ZTString const* ZTString::readFileContents(char const* path, ZTString const*& error) {
    ZBMutableData data;
    error = OSFile::readFileContents(data, path, false);
    if (error) return nullptr;
    // The contents are taken as they are, without parsing, and an empty file gives the shared
    // empty string, not null.
    return toString(data);
}

// --- readable forms ---

ZTString const* ZTArray::description() const {
    // Each description is made once and used twice, first to measure and then to print. The array
    // that holds them is released at the end.
    ZTArray* descriptions =
        convertArray([](ZTObject* o) -> ZTObject* { return const_cast<ZTString*>(o->description()); });
    unsigned long width = 0;
    bool oneLine = nItems <= 49;
    for (unsigned i = 0; i < descriptions->count() && oneLine; ++i) {
        auto const* d = static_cast<ZTString const*>(descriptions->objectAtIndex(i));
        // The 2 stands for the ", " separator. Three texts of 20 characters count 66 and share a
        // line; a fourth brings 88 and switches to one element per line.
        width += std::strlen(d->getText()) + 2;
        oneLine = width <= 69 && !d->isMultiLine();
    }
    ZBMutableData out;
    out.appendSymbol('(');
    for (unsigned i = 0; i < descriptions->count(); ++i) {
        char const* d = static_cast<ZTString const*>(descriptions->objectAtIndex(i))->getText();
        if (oneLine) {
            if (i) out.appendCString(", ");
            out.appendCString(d);
        } else {
            out.appendEOL();
            // Indenting the whole description moves the inner lines of a nested array or
            // dictionary along with its first.
            out.appendIndentedString(d, "  ");
            if (i + 1 < descriptions->count()) out.appendSymbol(',');
        }
    }
    if (!oneLine) out.appendEOL();
    out.appendSymbol(')');
    descriptions->release();
    return toString(out);
}

ZTString const* ZBGenericDictionary::dumpValue() const {
    if (!nEntries) return ZTString::newString("{}");
    ZTString const** descriptions = new ZTString const*[nEntries];
    unsigned long width = 0;
    bool oneLine = true;
    for (unsigned i = 0; i < nEntries; ++i) {
        // This loop has no early exit, unlike the one for arrays: every slot must be filled
        // because the second loop prints and releases them all.
        descriptions[i] = values[i]->description();
        // A flat 25 covers the key and punctuation; the key itself is not measured. Three entries
        // already count at least 75, so one-line output is possible for one or two entries only.
        width += std::strlen(descriptions[i]->getText()) + 25;
        if (width > 69 || descriptions[i]->isMultiLine()) oneLine = false;
    }
    ZBMutableData out;
    out.appendSymbol('{');
    for (unsigned i = 0; i < nEntries; ++i) {
        if (oneLine) {
            out.appendSymbol(' ');
            dumpKey(out, i);
            out.appendCString(" = ");
            out.appendCString(descriptions[i]->getText());
        } else {
            out.appendEOL();
            out.appendCString("  ");
            dumpKey(out, i);
            // The space after the equals sign comes from the indent prefix, which
            // appendIndentedString also puts before the first line.
            out.appendCString(" =");
            out.appendIndentedString(descriptions[i]->getText(), "  ");
        }
        out.appendSymbol(';');
        descriptions[i]->release();
    }
    delete[] descriptions;
    if (!oneLine) out.appendEOL();
    out.appendSymbol('}');
    return toString(out);
}
