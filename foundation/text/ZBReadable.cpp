/*
 * Gives one reading interface to memory, files and views that put a header before another source
 * or cut a hole out of it. Each read places up to count bytes at pos in the caller's buffer, keeps
 * what lies before pos, clips at the end of the source and returns null on success. Line reading
 * and the byte stream are built on that call and hold a window of the source in a caller's or own
 * buffer. The writable file target is the counterpart for output.
 */
#include "ZBReadable.h"

#include "OSFile.h"

#include "ZBText.h"
#include "ZTString.h"

#include <cstring>

ZTErrorConst const ZBReadableSource::LineTooLongError{"a data text line is too long"};
// Shared with the file layer's end-of-file read error text.
ZTErrorConst const ZBReadableSource::EOFReadError{"reading beyond the EOF mark"};
ZTStringConst const ZBReadableSource::PortionID{"ZBReadablePortion"};
ZTStringConst const ZBReadableMemory::ID{"ZBReadableMemory"};
ZTStringConst const ZBReadableFileSource::ID{"ZBReadableFileSource"};
ZTStringConst const ZBReadableWithHeader::ID{"ZBReadableWithHeader"};
ZTStringConst const ZBReadableWithHole::ID{"ZBReadableWithHole"};
ZTStringConst const ZBStreamedMemory::ID{"ZBStreamedMemory"};
ZTStringConst const ZBReadableSourceStream::ID{"ZBReadableSourceStream"};
static ZTErrorRegistrar const readableErrors{&ZBReadableSource::LineTooLongError,
                                             &ZBReadableSource::EOFReadError};
static ZTString const* const loadTimeReadableIDs[] = {
    ZBReadableSource::PortionID.get(), ZBReadableMemory::ID.get(),   ZBReadableFileSource::ID.get(),
    ZBReadableWithHeader::ID.get(),    ZBReadableWithHole::ID.get(), ZBStreamedMemory::ID.get(),
    ZBReadableSourceStream::ID.get()};

ZBReadableSource::~ZBReadableSource() = default;
ZBReadableStream::~ZBReadableStream() = default;

// Returns the start of the next line inside window and sets the cursor to the line's end, before
// its EOL. The text is not terminated, and it is valid until the window is refilled. With "ab\ncd"
// the first call returns offset 0 with the cursor at 2; the next skips the EOL and starts at 3.
// Begin with a null cursor and an empty window. Null without an error means the end of the data.
char const* ZBReadableSource::readLine(char const** cursor, ZBMutableData& window, unsigned int* position,
                                       bool* gotEOL, ZTString const** error) const {
    if (gotEOL) *gotEOL = false;
    if (error) *error = nullptr;
    char const* eol = eolString();
    unsigned long eolLen = std::strlen(eol);
    char const* lineStart = *cursor;
    if (lineStart) {
        char const* end = window.chars() + window.length;
        // The length is compared first so that a cursor near the window's end does not make memcmp
        // read beyond it.
        if (eolLen && static_cast<unsigned long>(end - lineStart) >= eolLen &&
            std::memcmp(lineStart, eol, eolLen) == 0)
            lineStart += eolLen;
    }
    for (;;) {
        if (!window.length) {
            ZTString const* e = read(0, window, *position, readSize);
            if (e) {
                if (error) *error = e;
                return nullptr;
            }
            if (!window.length) return nullptr;
            lineStart = window.chars();
        }
        char const* end = window.chars() + window.length;
        char const* found = ZBText::findEOL(lineStart, end, eol);
        if (found) {
            *cursor = found;
            if (gotEOL) *gotEOL = true;
            return lineStart;
        }
        // The window already reaches the end of the source, so the rest is a last line without an
        // EOL; gotEOL stays false for it.
        if (*position + (unsigned long)window.length >= size()) {
            if (lineStart >= end) return nullptr;
            *cursor = end;
            return lineStart;
        }
        // The line fills the window from its first byte, so reading again from the same position
        // would bring nothing new.
        if (lineStart == window.chars()) break;
        *position += unsigned(lineStart - window.chars());
        // Emptying the window makes the next pass read again from the line's start. If the line
        // began at byte 7 of the window, position moves on by 7 and the line gets a full window.
        window.setLength(0);
    }
    // A caller that passes no error pointer gets an overlong line in pieces instead of a failure.
    if (error) {
        *error = LineTooLongError;
        return nullptr;
    }
    // The last eolLen bytes are held back, as they may be the first part of an EOL split by the
    // window's edge. With a window of 10 and a 2-byte EOL, the piece has 8 bytes and the next call
    // resumes at the ninth. A window no longer than the EOL leaves nothing to return.
    if (window.length <= eolLen) return nullptr;
    *cursor = window.chars() + window.length - eolLen;
    return window.chars();
}

// The bytes are not copied, so the caller's memory must outlive this object. A read size of 0
// selects 32768.
ZBReadableMemory::ZBReadableMemory(void const* b, unsigned long len, char const* e, unsigned rs)
    : bytes(static_cast<unsigned char const*>(b)), length(len), eol(e) {
    readSize = rs ? rs : 32768;
}

ZTString const* ZBReadableMemory::read(unsigned long pos, ZBMutableData& data, unsigned int offset,
                                       unsigned long count) const {
    // An offset equal to the length is valid and reads nothing. The check also keeps the
    // subtraction below from wrapping.
    if (offset > length) return EOFReadError;
    unsigned long n = count < length - offset ? count : length - offset;
    data.setLength(pos + n);
    if (n) std::memcpy(data.bytes + pos, bytes + offset, n);
    return nullptr;
}

ZBReadableWithHeader::ZBReadableWithHeader(ZBReadableSource* s, void const* h, unsigned long hl, unsigned rs)
    : source(s), header(static_cast<unsigned char const*>(h)), headerLength(hl) {
    readSize = rs ? rs : 32768;
}

// A read may span both parts. With a 10-byte header, offset 6 and count 20, it takes 4 header
// bytes and then 16 bytes from the source's offset 0. Offset 15 skips the header and starts at 5
// in the source.
ZTString const* ZBReadableWithHeader::read(unsigned long pos, ZBMutableData& data, unsigned int offset,
                                           unsigned long count) const {
    data.setLength(pos);
    unsigned long innerOffset = 0;
    if (offset < headerLength) {
        unsigned long n = count < headerLength - offset ? count : headerLength - offset;
        data.appendBytes(header + offset, n);
        pos += n;
        count -= n;
        if (!count) return nullptr;
    } else {
        innerOffset = offset - headerLength;
    }
    return source->read(pos, data, unsigned(innerOffset), count);
}

ZBReadableWithHole::ZBReadableWithHole(ZBReadableSource* s, unsigned int start, unsigned int end)
    : source(s) {
    unsigned long sz = s->size();
    // The hole is clipped so that start <= end <= size holds, which read relies on when it
    // subtracts them. In a source of 100 bytes, 90 to 200 becomes 90 to 100, and 40 to 20 becomes
    // an empty hole at 40.
    holeStart = start < sz ? start : unsigned(sz);
    holeEnd = end < holeStart ? holeStart : (end > sz ? unsigned(sz) : end);
    readSize = 32768;
}

ZTString const* ZBReadableWithHole::read(unsigned long pos, ZBMutableData& data, unsigned int offset,
                                         unsigned long count) const {
    data.setLength(pos);
    if (offset < holeStart) {
        unsigned long n = count < holeStart - offset ? count : holeStart - offset;
        if (ZTString const* e = source->read(pos, data, offset, n)) return e;
        pos = data.length;
        count -= n;
        offset += unsigned(n);
        if (!count) return nullptr;
    }
    // Offsets behind the hole's start are shifted by its length. With a hole from 10 to 30, offset
    // 5 and count 20, the first read takes 5 bytes, and the other 15 come from 10 + 20 = 30.
    return source->read(pos, data, offset + (holeEnd - holeStart), count);
}

// Returns -1 at the end and on a read error alike. The window is left empty then, so another call
// tries the same offset again.
int ZBReadableSourceStream::streamNextByte() {
    if (position >= window.length) {
        windowOffset += window.length;
        position = 0;
        if (source->read(0, window, unsigned(windowOffset), 32768) || !window.length) {
            window.setLength(0);
            return -1;
        }
    }
    return window.bytes[position++];
}

ZBReadableFileSource::ZBReadableFileSource(OSFileHandle* f) : file(f) {
    // Holds its own reference, so the caller may release the handle while this source is in use.
    file->retain();
}
ZBReadableFileSource::~ZBReadableFileSource() {
    file->release();
}
char const* ZBReadableFileSource::eolString() const {
    return ZTSystemEOLString;
}

unsigned long ZBReadableFileSource::size() const {
    ZTString const* error = nullptr;
    unsigned n = file->size(error);
    // There is no way to report an error from here, so a failed query counts as an empty file.
    return error ? 0 : n;
}

ZTString const* ZBReadableFileSource::read(unsigned long pos, ZBMutableData& data, unsigned int offset,
                                           unsigned long count) const {
    ZTString const* error = nullptr;
    // The size is asked for on each read, so a change in the file's length is taken into account.
    unsigned total = file->size(error);
    if (error) return error;
    if (offset > total) return OSFileHandle::EOFReadError;
    unsigned long n = count < total - offset ? count : total - offset;
    data.setLength(pos + n);
    if (!n) return nullptr;
    if (ZTString const* e = file->readData(offset, data.bytes + pos, n)) {
        // The buffer was extended before the read, so it is cut back to keep unfilled bytes from
        // passing as data.
        data.setLength(pos);
        return e;
    }
    return nullptr;
}

ZBWritableTarget::~ZBWritableTarget() = default;
ZBWritableFileTarget::ZBWritableFileTarget(OSFileHandle* f) : file(f) {
    file->retain();
}
ZBWritableFileTarget::~ZBWritableFileTarget() {
    file->release();
}
ZTString const* ZBWritableFileTarget::write(unsigned int offset, void const* bytes, unsigned long count) {
    return file->writeData(offset, bytes, count);
}
// Cuts the file at the final size. When 60 bytes are written over an older 100-byte file, the last
// 40 old bytes would otherwise remain.
ZTString const* ZBWritableFileTarget::endWrite(unsigned int size) {
    return file->truncateAt(size);
}
