// Readable sources (random access into a window buffer, line by line) and byte streams (one byte at a
// time, what the XML parser reads through).
#pragma once

#include "ZBData.h"

// Gives one interface to bytes held in memory, in a file, or in another source with a header added
// or a range cut out, so that sources can be stacked. A source is addressed by position and keeps
// no cursor, while a stream remembers its place and hands out single bytes; one stream class wraps
// a source to join the two. Errors travel as ZTString pointers. Wrappers ask the inner source for
// its size at the time of the call, so they follow it if it changes. Writable targets are the
// counterpart, written at explicit offsets.
class ZBReadableSource {
  public:
    ZBReadableSource() = default;
    // Copying is deleted for the whole hierarchy: a copied file source would share one retained
    // handle and give it up twice.
    ZBReadableSource(ZBReadableSource const&) = delete;
    ZBReadableSource& operator=(ZBReadableSource const&) = delete;
    virtual ~ZBReadableSource();
    virtual unsigned long size() const = 0;
    virtual char const* eolString() const = 0;
    virtual ZTString const* classID() const = 0;
    // Sets data's length to pos plus the bytes read and copies up to count bytes from offset to data+pos.
    virtual ZTString const* read(unsigned long pos, ZBMutableData& data, unsigned int offset,
                                 unsigned long count) const = 0;

    // Const and non-virtual: progress lives in the caller's cursor, window and position, so two
    // scans of one source need two sets of these variables.
    char const* readLine(char const** cursor, ZBMutableData& window, unsigned int* position, bool* gotEOL,
                         ZTString const** error) const;

    static ZTErrorConst const LineTooLongError;
    static ZTErrorConst const EOFReadError;
    static ZTStringConst const PortionID;
    uint32_t readSize = 32768;
};

// No destructor is declared, so nothing is freed here: the bytes and the eol string are raw
// pointers that must stay valid while the object is in use.
class ZBReadableMemory : public ZBReadableSource {
  public:
    ZBReadableMemory(void const* bytes, unsigned long length, char const* eol, unsigned readSize = 32768);
    unsigned long size() const override { return length; }
    char const* eolString() const override { return eol; }
    ZTString const* classID() const override { return ID; }
    ZTString const* read(unsigned long pos, ZBMutableData& data, unsigned int offset,
                         unsigned long count) const override;
    static ZTStringConst const ID;

  private:
    unsigned char const* bytes;
    unsigned long length;
    char const* eol;
};

class OSFileHandle;

class ZBReadableFileSource : public ZBReadableSource {
  public:
    // Retains the handle for its lifetime.
    explicit ZBReadableFileSource(OSFileHandle* file);
    ~ZBReadableFileSource() override;
    unsigned long size() const override;
    char const* eolString() const override;
    ZTString const* classID() const override { return ID; }
    ZTString const* read(unsigned long pos, ZBMutableData& data, unsigned int offset,
                         unsigned long count) const override;
    static ZTStringConst const ID;

  private:
    OSFileHandle* file;
};

// Presents header and inner source as one range: a 20-byte header on a 1000-byte source gives a
// size of 1020.
class ZBReadableWithHeader : public ZBReadableSource {
  public:
    // Borrows the inner source and the header bytes; both must outlive this object.
    ZBReadableWithHeader(ZBReadableSource* source, void const* header, unsigned long headerLength,
                         unsigned readSize = 32768);
    unsigned long size() const override { return source->size() + headerLength; }
    char const* eolString() const override { return source->eolString(); }
    ZTString const* classID() const override { return ID; }
    ZTString const* read(unsigned long pos, ZBMutableData& data, unsigned int offset,
                         unsigned long count) const override;
    static ZTStringConst const ID;

  private:
    ZBReadableSource* source;
    unsigned char const* header;
    unsigned long headerLength;
};

// A hole from 100 to 150 removes 50 bytes, so a 1000-byte source reports 950. holeEnd must not be
// below holeStart and the hole must fit in the source, because the subtractions are unsigned and
// would wrap to a huge size.
class ZBReadableWithHole : public ZBReadableSource {
  public:
    // Borrows the inner source.
    ZBReadableWithHole(ZBReadableSource* source, unsigned int holeStart, unsigned int holeEnd);
    unsigned long size() const override { return source->size() - (holeEnd - holeStart); }
    char const* eolString() const override { return source->eolString(); }
    ZTString const* classID() const override { return ID; }
    ZTString const* read(unsigned long pos, ZBMutableData& data, unsigned int offset,
                         unsigned long count) const override;
    static ZTStringConst const ID;

  private:
    ZBReadableSource* source;
    unsigned int holeStart;
    unsigned int holeEnd;
};

class ZBReadableStream {
  public:
    ZBReadableStream() = default;
    ZBReadableStream(ZBReadableStream const&) = delete;
    ZBReadableStream& operator=(ZBReadableStream const&) = delete;
    virtual ~ZBReadableStream();
    // The next byte 0..255, or -1 at the end.
    virtual int streamNextByte() = 0;
    virtual ZTString const* streamClassID() const = 0;
    // Keeps the result in lastByte so a reader can look at the current byte again without
    // consuming another. Calling streamNextByte directly leaves lastByte as it was.
    int next() { return lastByte = streamNextByte(); }
    // Holds -1 before the first next() as well as at the end, so the value alone does not tell the
    // two apart.
    int lastByte = -1;
};

class ZBStreamedMemory : public ZBReadableStream {
  public:
    ZBStreamedMemory(void const* data, unsigned long count)
        : bytes(static_cast<unsigned char const*>(data)), length(count) {}
    // The bytes are unsigned, so 0xFF comes out as 255 and cannot be confused with the -1 for the
    // end. position stops at length, so further calls keep returning -1.
    int streamNextByte() override { return position < length ? bytes[position++] : -1; }
    ZTString const* streamClassID() const override { return ID; }
    unsigned long getPosition() const { return position; }
    static ZTStringConst const ID;

  private:
    unsigned char const* bytes;
    unsigned long length;
    unsigned long position = 0;
};

class ZBReadableSourceStream : public ZBReadableStream {
  public:
    // Borrows the source.
    explicit ZBReadableSourceStream(ZBReadableSource* from) : source(from) {}
    int streamNextByte() override;
    ZTString const* streamClassID() const override { return ID; }
    static ZTStringConst const ID;

  private:
    ZBReadableSource* source;
    ZBMutableData window;
    unsigned long windowOffset = 0;
    unsigned long position = 0;
};

class ZBWritableTarget {
  public:
    ZBWritableTarget() = default;
    ZBWritableTarget(ZBWritableTarget const&) = delete;
    ZBWritableTarget& operator=(ZBWritableTarget const&) = delete;
    virtual ~ZBWritableTarget();
    // The offset is an unsigned int, as is the size given to endWrite, so where that type has 32
    // bits a target is limited to 4 GiB even if count is wider.
    virtual ZTString const* write(unsigned int offset, void const* bytes, unsigned long count) = 0;
    virtual ZTString const* endWrite(unsigned int size) = 0;
};

class ZBWritableFileTarget : public ZBWritableTarget {
  public:
    // Retains the handle for its lifetime.
    explicit ZBWritableFileTarget(OSFileHandle* file);
    ~ZBWritableFileTarget() override;
    ZTString const* write(unsigned int offset, void const* bytes, unsigned long count) override;
    ZTString const* endWrite(unsigned int size) override;

  private:
    OSFileHandle* file;
};
