// CTextFile.h - buffered text file with stream-style manipulators
//
// Reading goes through a buffer of our own, so a character costs an inline
// compare and load: no virtual call, no lock, no allocation.  In text mode a
// carriage return directly before a line feed is dropped as the buffer is
// filled; a lone carriage return is an ordinary character.  Output is written
// with bare line feeds.  Write errors are sticky: Flush and Close report them by
// throwing CFileException, so a full disk is never mistaken for success.  The
// standard streams are the exception: the console only shows progress, the
// files and the exit status are the record of a run, so a closed or full
// console never turns a good run into a failure.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "library/CString.h"
#include "library/FormatDouble.h"

namespace Qor {

class CTextFile {
public:
    enum : int {
        modeRead = 4,
        modeWrite = 8,
        typeText = 0x100,
        typeBinary = 0x200,
    };
    static constexpr int kEof = -1;

    // Writes or skips a separator when put into or taken out of a text file.
    class CManipulator {
    public:
        virtual ~CManipulator() = default;
        virtual void Write(CTextFile& file) = 0;
        virtual void Read(CTextFile& file) = 0;
    };

    CTextFile() noexcept;
    CTextFile(const char* path, int mode);
    explicit CTextFile(std::FILE* stream) noexcept;  // binds an open stream (console)
    CTextFile(const CTextFile&) = delete;
    CTextFile& operator=(const CTextFile&) = delete;
    virtual ~CTextFile();

    void OpenEx(const char* path, int flags);
    void Open(const char* path, int mode) { OpenEx(path, mode | typeText); }
    // Flushes and closes; throws CFileException when any write to the file failed
    // (never for a standard stream).
    void Close();
    // Hands buffered output to the runtime; throws CFileException on a write error
    // (never for a standard stream).
    void Flush();
    bool IsOpen() const noexcept { return m_stream != nullptr; }
    std::FILE* GetStream() const noexcept { return m_stream; }
    // True once a read has met the end of the file.
    bool IsEndOfFile() const noexcept { return m_eofSeen; }
    void Rewind();
    // Positions the next read at a byte offset of the file, which must be the
    // start of a line (never between a carriage return and its line feed).
    void Seek(std::int64_t offset);
    // Reading stops after the next n bytes of the file, as if it ended there,
    // so that a reader of one part of a file reads no more than that part; a
    // later Seek, Rewind or Open lifts the limit.
    void LimitReading(std::int64_t n) noexcept { m_readLeft = n; }

    int GetChar()
    {
        if (m_readPos < m_readEnd) return m_readBuffer[m_readPos++];
        return Refill();
    }
    // Pushes back the character just read; end of file is not pushed back.
    void UngetChar(int c) noexcept
    {
        if (c == kEof) return;
        assert(m_readPos > 0 && "only the character just read can be pushed back");
        m_readBuffer[--m_readPos] = static_cast<unsigned char>(c);
    }
    // Skips through the next occurrence of c (consumed) or to end of file.
    void SkipPast(int c);
    // The unread part of the buffer, refilled when empty; empty at end of file.
    // Consume (n) then takes n of those bytes.
    std::size_t Peek(const unsigned char*& begin)
    {
        if (m_readPos == m_readEnd) [[unlikely]] return PeekAfterRefill(begin);
        begin = m_readBuffer.get() + m_readPos;
        return m_readEnd - m_readPos;
    }
    void Consume(std::size_t n) noexcept
    {
        assert(m_readPos + n <= m_readEnd && "consuming past the buffer");
        m_readPos += n;
    }

    void PutChar(char c)
    {
        // The buffer is allocated on the first write, which may be a single character.
        if (m_writeLength == kWriteSize || !m_writeBuffer) [[unlikely]] MakeRoom();
        m_writeBuffer[m_writeLength++] = c;
    }
    void Write(const char* text, std::size_t n);
    // The next n bytes written are about to follow: their room on the disk
    // is reserved at once, as it would be piece by piece.
    void ReserveNext(std::size_t n) noexcept;
    void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void VPrintf(const char* format, std::va_list args);

    CTextFile& operator<<(const char* text);
    CTextFile& operator<<(const CString& text)
    {
        Write(text.GetText(), static_cast<std::size_t>(text.GetLength()));
        return *this;
    }
    CTextFile& operator<<(int value);
    CTextFile& operator<<(double value);
    CTextFile& operator<<(CManipulator& manipulator)
    {
        manipulator.Write(*this);
        return *this;
    }
    CTextFile& operator>>(int& value);
    CTextFile& operator>>(double& value);
    CTextFile& operator>>(CManipulator& manipulator)
    {
        manipulator.Read(*this);
        return *this;
    }

    int width = 0;      // minimum field width of written numbers
    int precision = 6;  // significant digits of written doubles

private:
    static constexpr std::size_t kReadSize = std::size_t{1} << 20;
    static constexpr std::size_t kWriteSize = std::size_t{1} << 16;
    // Bytes handed to the system between two requests to start writing them
    // to the disk: a big result is then mostly on the disk when its final
    // sync comes, instead of all of it waiting for that sync.  The disk
    // takes a file more slowly than the system takes its bytes, so it must
    // start early: the first steps are short, since the disk idles until the
    // first request and the last step waits whole for the sync (at 8 MiB a
    // result of 30 MB waited about 5 ms for its sync).  Once the disk has a
    // backlog, longer steps spare the writer requests that gain nothing.
    static constexpr long long kFirstWritebackStep = 2ll << 20;
    static constexpr long long kLongestWritebackStep = 8ll << 20;
    static long long WritebackStep(long long handedOver) noexcept
    {
        return std::clamp(handedOver / 16, kFirstWritebackStep, kLongestWritebackStep);
    }
    // Room on the disk is reserved for each large hand-over just before it:
    // writes into reserved blocks cost the system about a third less than
    // writes that make it find the blocks page by page.  Small hand-overs
    // would pay more for the request than they save.
    static constexpr std::size_t kReserveFrom = std::size_t{256} << 10;

    int Refill();
    std::size_t PeekAfterRefill(const unsigned char*& begin);
    std::size_t DropCarriageReturns(std::size_t n);
    void ResetReading() noexcept;
    void FlushBuffer();
    void MakeRoom();
    // Counts n bytes handed to the system and asks it to start writing a
    // step's worth to the disk once there is one; the console never asks.
    void HandedOver(std::size_t n) noexcept;
    // Reserves the room up to byte end of the file that is not reserved yet,
    // when that is a large piece; the bytes up to end are about to be handed
    // over, so no block is reserved past the file's end.  Only a request, as
    // the writes still report every failure.
    void ReserveTo(long long end) noexcept;
    void Detach() noexcept;
    void NoteWriteError() noexcept;
    bool IsStandardStream() const noexcept;
    void EnsureReadBuffer();
    void EnsureWriteBuffer();

    std::FILE* m_stream = nullptr;
    long long m_handedOver = 0;     // bytes given to fwrite since the file was opened
    long long m_writebackFrom = 0;  // where the next writeback request starts
    long long m_reservedTo = 0;     // end of the room reserved so far
    bool m_reserveRefused = false;  // the file cannot reserve room: no further requests
    bool m_text = true;
    bool m_eofSeen = false;
    bool m_streamEnded = false;
    bool m_heldCarriageReturn = false;
    bool m_writeError = false;
    int m_writeErrno = 0;  // the system's reason for the first write error
    std::unique_ptr<unsigned char[]> m_readBuffer;
    std::size_t m_readPos = 0;
    std::size_t m_readEnd = 0;
    std::int64_t m_readLeft = -1;  // bytes that reads may still take; -1: to the end

    std::unique_ptr<char[]> m_writeBuffer;
    std::size_t m_writeLength = 0;
};

// Where a part of a table's records begins: its first record and the file
// offset of that record's line; and whether a double quote may lie in the
// part's lines (when false, none does).
struct CCsvPart {
    int firstRecord;
    std::int64_t offset;
    bool quoted = true;
};

// Comma-separated table: opening checks the shape and counts the records.
class CCsvFile : public CTextFile {
public:
    CCsvFile() noexcept = default;
    explicit CCsvFile(const char* path) { Open(path); }

    // Scans the whole file once; the file is then at its start (before the header).
    void Open(const char* path);
    // Line ends in the file minus one (the header); -1 for an empty file.
    int GetRecordCount() const noexcept { return m_records; }
    int GetFieldCount() const noexcept { return m_fields; }
    // The line of the file, from 1, on which line number line (the header is
    // 0) of the table begins: lines of the table end at line feeds outside
    // quotes, those of the file at every line feed.  Reads the file from its
    // start, so it is for error messages.
    static long long PhysicalLine(const char* path, long long line);
    // Places where the records can be read independently, in file order:
    // the first at record 0 (when there are records), each at a multiple of 8.
    const std::vector<CCsvPart>& GetParts() const noexcept { return m_parts; }

private:
    int m_separator = ',';
    int m_records = 0;
    int m_fields = 0;
    std::vector<CCsvPart> m_parts;
};

class CDelimiterSet;

// Reads through the next byte of delimiters that stands outside quotes, or
// to the end of the file: the rest of a field or of a record, by the quote
// rules of comma-separated text.
void SkipPastUnquoted(CTextFile& file, const CDelimiterSet& delimiters);

// Writes the field character; reads through the next one or a line end outside quotes.
class CEndf : public CTextFile::CManipulator {
public:
    explicit CEndf(int fieldCharacter = ',') noexcept : m_fieldCharacter(fieldCharacter) {}
    void Write(CTextFile& file) override { file.PutChar(static_cast<char>(m_fieldCharacter)); }
    void Read(CTextFile& file) override;

private:
    int m_fieldCharacter;
};

// Writes a line feed; reads through the next line feed (quotes not tracked).
class CEndr : public CTextFile::CManipulator {
public:
    void Write(CTextFile& file) override { file.PutChar('\n'); }
    void Read(CTextFile& file) override { file.SkipPast('\n'); }
};

// Reads over characters of the skip set and whole comment lines.
class CEat : public CTextFile::CManipulator {
public:
    CEat(const char* skipSet, char commentCharacter) noexcept : m_skipSet(skipSet), m_commentCharacter(commentCharacter) {}
    void Write(CTextFile&) override {}
    void Read(CTextFile& file) override;

private:
    const char* m_skipSet;
    char m_commentCharacter;
};

extern CTextFile textOut;
extern CEndf endf;
extern CEndr endr;
extern CEat eat;

// Converts text by the rules of formatted input "%lg": leading white space,
// then the longest decimal number (sign, digits, fraction, exponent) or inf/nan.
// Returns false and leaves value unchanged when no number begins there.
// Independent of the locale.
bool ParseDouble(const char* text, double& value) noexcept;

}  // namespace Qor
