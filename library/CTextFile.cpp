// CTextFile.cpp - buffered text file, manipulators and number formats
#include "library/CTextFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>

#include "library/CCsvLexer.h"
#include "library/CException.h"
#include "library/KillPoint.h"

namespace Qor {

namespace {

// A closed standard descriptor would be handed to the next file opened, and the
// console's text would then land in that file, the run log for one.  /dev/null
// takes its place, so the console swallows what it cannot show.
struct CStandardDescriptors {
    CStandardDescriptors() noexcept
    {
        for (int fd = 0; fd <= 2; ++fd) {
            if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
            const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (opened >= 0 && opened != fd) {
                dup2(opened, fd);
                close(opened);
            }
        }
    }
};

}  // namespace

// The console files and the shared manipulators exist before any other global
// of the program is constructed, and are destroyed after it.
__attribute__((init_priority(101))) CStandardDescriptors standardDescriptors;
__attribute__((init_priority(101))) CTextFile textOut(stdout);
__attribute__((init_priority(101))) CEndf endf(',');
__attribute__((init_priority(101))) CEndr endr;
__attribute__((init_priority(101))) CEat eat(" \t\r\n", '#');

namespace {

bool IsFormatSpace(int c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(int c) noexcept { return c >= '0' && c <= '9'; }

int LowerAscii(int c) noexcept { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// True when the n letters read so far followed by next begin "infinity" or "nan".
bool ContinuesNumberWord(const char* letters, std::size_t n, int next) noexcept
{
    for (const char* word : {"infinity", "nan"}) {
        if (n >= std::strlen(word) || LowerAscii(next) != word[n]) continue;
        std::size_t i = 0;
        while (i < n && LowerAscii(static_cast<unsigned char>(letters[i])) == word[i]) ++i;
        if (i == n) return true;
    }
    return false;
}

const char* RuntimeMode(int flags)
{
    switch (flags & 0xFF) {
    case CTextFile::modeRead: return "r";
    case CTextFile::modeWrite: return "w";
    default: throw CFileException();
    }
}

// A path that names a FIFO, a device or a directory is not an input file: it
// could block for ever or could not be read twice.  Returns why, or null.
const char* WhyNotInputFile(const char* path)
{
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(std::filesystem::path(path), error);
    if (error) return nullptr;  // the opening says why
    if (std::filesystem::is_directory(status)) return std::strerror(EISDIR);
    if (!std::filesystem::is_regular_file(status)) return "not a regular file";
    return nullptr;
}

[[noreturn]] void ThrowSystemError(int error) { throw CFileException(nullptr, std::strerror(error)); }

// Opens a file for writing, empty.  A file that is already empty is not
// truncated: on ext4 a truncated file is flushed to the disk when it is
// closed, which a run's temporaries (created empty just before) would pay
// for nothing, as they are synced before they are published anyway.
std::FILE* OpenForWriting(const char* path)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    struct stat status;
    if (fstat(fd, &status) != 0 || (status.st_size != 0 && ftruncate(fd, 0) != 0)) {
        const int error = errno;
        close(fd);
        errno = error;
        return nullptr;
    }
    std::FILE* stream = fdopen(fd, "w");
    if (stream == nullptr) {
        const int error = errno;
        close(fd);
        errno = error;
    }
    return stream;
}

}  // namespace

CTextFile::CTextFile() noexcept = default;

CTextFile::CTextFile(const char* path, int mode) { Open(path, mode); }

CTextFile::CTextFile(std::FILE* stream) noexcept : m_stream(stream) {}

CTextFile::~CTextFile()
{
    if (m_stream == nullptr) return;
    if (m_writeLength > 0) {
        std::fwrite(m_writeBuffer.get(), 1, m_writeLength, m_stream);
        m_writeLength = 0;
    }
    if (IsStandardStream()) {
        std::fflush(m_stream);
        m_stream = nullptr;
        return;
    }
    std::fclose(m_stream);
    m_stream = nullptr;
}

bool CTextFile::IsStandardStream() const noexcept
{
    return m_stream == stdin || m_stream == stdout || m_stream == stderr;
}

void CTextFile::NoteWriteError() noexcept
{
    // The first failure is the one worth telling; later ones follow from it.
    if (!m_writeError) m_writeErrno = errno != 0 ? errno : EIO;
    m_writeError = true;
}

void CTextFile::HandedOver(std::size_t n) noexcept
{
    m_handedOver += static_cast<long long>(n);
    if (m_handedOver - m_writebackFrom < WritebackStep(m_writebackFrom) || IsStandardStream()) return;
    if (std::fflush(m_stream) != 0) {
        NoteWriteError();
        return;
    }
    // Only a request: the final flush and sync still report every failure.
    sync_file_range(fileno(m_stream), m_writebackFrom, m_handedOver - m_writebackFrom, SYNC_FILE_RANGE_WRITE);
    m_writebackFrom = m_handedOver;
}

void CTextFile::ReserveTo(long long end) noexcept
{
    const long long from = std::max(m_reservedTo, m_handedOver);
    if (end - from < static_cast<long long>(kReserveFrom) || m_reserveRefused || m_stream == nullptr || IsStandardStream()) return;
    // A file opened for writing starts empty and is written in order, so the
    // bytes handed over so far are where the next ones begin.  A pipe, a file
    // system without reservations or a full disk refuses: the writes go on
    // unreserved and report what fails.
    if (fallocate(fileno(m_stream), FALLOC_FL_KEEP_SIZE, from, end - from) == 0) m_reservedTo = end;
    else m_reserveRefused = true;
}

void CTextFile::ReserveNext(std::size_t n) noexcept
{
    ReserveTo(m_handedOver + static_cast<long long>(m_writeLength + n));
}

void CTextFile::Detach() noexcept
{
    m_stream = nullptr;
    m_handedOver = 0;
    m_writebackFrom = 0;
    m_reservedTo = 0;
    m_reserveRefused = false;
    m_writeError = false;
    m_writeErrno = 0;
    m_writeLength = 0;
    ResetReading();
}

void CTextFile::ResetReading() noexcept
{
    m_eofSeen = false;
    m_streamEnded = false;
    m_heldCarriageReturn = false;
    m_readPos = 0;
    m_readEnd = 0;
    m_readLeft = -1;
}

void CTextFile::OpenEx(const char* path, int flags)
{
    if (m_stream != nullptr) {
        if (m_writeLength > 0) std::fwrite(m_writeBuffer.get(), 1, m_writeLength, m_stream);
        if (!IsStandardStream()) std::fclose(m_stream);
        Detach();
    }
    const char* mode = RuntimeMode(flags);
    const int kind = (flags >> 8) & 0xFF;
    if (kind != 1 && kind != 2) throw CFileException();
    if ((flags & 0xFF) == modeRead) {
        if (const char* why = WhyNotInputFile(path)) throw CFileException(nullptr, why);
    }
    std::FILE* stream = (flags & 0xFF) == modeWrite ? OpenForWriting(path) : std::fopen(path, mode);
    // The runtime's own buffer or file record may be what could not be had.
    if (stream == nullptr && errno == ENOMEM) throw CMemoryException();
    if (stream == nullptr) ThrowSystemError(errno);
    Detach();
    m_stream = stream;
    m_text = kind == 1;
}

void CTextFile::Close()
{
    if (m_stream == nullptr) return;
    if (m_writeLength > 0 && std::fwrite(m_writeBuffer.get(), 1, m_writeLength, m_stream) != m_writeLength) {
        NoteWriteError();
    }
    m_writeLength = 0;
    if (std::fflush(m_stream) != 0) NoteWriteError();
    const bool console = IsStandardStream();
    if (!console) PassKillPoint();
    if (!console && std::fclose(m_stream) != 0) NoteWriteError();
    const bool failed = m_writeError;
    const int error = m_writeErrno;
    Detach();
    if (failed && !console) ThrowSystemError(error);
}

void CTextFile::FlushBuffer()
{
    if (m_stream == nullptr) {
        m_writeLength = 0;  // a closed file swallows output, as the console may be closed
        return;
    }
    if (m_writeLength > 0) {
        ReserveTo(m_handedOver + static_cast<long long>(m_writeLength));
        if (std::fwrite(m_writeBuffer.get(), 1, m_writeLength, m_stream) != m_writeLength) NoteWriteError();
        else HandedOver(m_writeLength);
    }
    if (m_writeLength > 0 && !IsStandardStream()) PassKillPoint();
    m_writeLength = 0;
}

void CTextFile::MakeRoom()
{
    EnsureWriteBuffer();
    if (m_writeLength == kWriteSize) FlushBuffer();
}

void CTextFile::Flush()
{
    FlushBuffer();
    if (m_stream != nullptr && std::fflush(m_stream) != 0) NoteWriteError();
    if (m_writeError && !IsStandardStream()) ThrowSystemError(m_writeErrno);
}

void CTextFile::Rewind()
{
    if (m_stream == nullptr) return;
    FlushBuffer();
    std::rewind(m_stream);
    ResetReading();
}

void CTextFile::Seek(std::int64_t offset)
{
    if (m_stream == nullptr) throw CFileException();
    FlushBuffer();
    if (fseeko(m_stream, static_cast<off_t>(offset), SEEK_SET) != 0) throw CFileException();
    ResetReading();
}

void CTextFile::EnsureReadBuffer()
{
    if (!m_readBuffer) m_readBuffer = std::make_unique_for_overwrite<unsigned char[]>(kReadSize);
}

void CTextFile::EnsureWriteBuffer()
{
    if (!m_writeBuffer) m_writeBuffer = std::make_unique_for_overwrite<char[]>(kWriteSize);
}

// Drops each CR that directly precedes an LF in the first n bytes of the buffer.
// A CR at the very end is held back until the next fill shows what follows it.
std::size_t CTextFile::DropCarriageReturns(std::size_t n)
{
    unsigned char* buffer = m_readBuffer.get();
    unsigned char* cr = static_cast<unsigned char*>(std::memchr(buffer, '\r', n));
    if (cr == nullptr) return n;
    unsigned char* out = cr;
    const unsigned char* in = cr;
    const unsigned char* end = buffer + n;
    while (in < end) {
        const unsigned char c = *in++;
        if (c == '\r') {
            if (in == end) {
                if (!m_streamEnded) {
                    m_heldCarriageReturn = true;
                    break;
                }
            } else if (*in == '\n') {
                continue;
            }
        }
        *out++ = c;
    }
    return static_cast<std::size_t>(out - buffer);
}

int CTextFile::Refill()
{
    if (m_stream == nullptr) {
        m_eofSeen = true;
        return kEof;
    }
    EnsureReadBuffer();
    for (;;) {
        if (m_streamEnded && !m_heldCarriageReturn) {
            m_readPos = m_readEnd = 0;
            m_eofSeen = true;
            return kEof;
        }
        std::size_t start = 0;
        if (m_heldCarriageReturn) {
            m_readBuffer[0] = '\r';
            m_heldCarriageReturn = false;
            start = 1;
        }
        std::size_t got = 0;
        if (!m_streamEnded) {
            std::size_t want = kReadSize - start;
            if (m_readLeft >= 0 && static_cast<std::uint64_t>(m_readLeft) < want) want = static_cast<std::size_t>(m_readLeft);
            got = std::fread(m_readBuffer.get() + start, 1, want, m_stream);
            if (got < want) {
                if (std::ferror(m_stream)) ThrowSystemError(errno);
                m_streamEnded = true;
            }
            if (m_readLeft >= 0) {
                m_readLeft -= static_cast<std::int64_t>(got);
                if (m_readLeft == 0) m_streamEnded = true;
            }
        }
        std::size_t n = start + got;
        if (m_text) n = DropCarriageReturns(n);
        if (n == 0) continue;
        m_readPos = 1;
        m_readEnd = n;
        return m_readBuffer[0];
    }
}

std::size_t CTextFile::PeekAfterRefill(const unsigned char*& begin)
{
    if (Refill() == kEof) {
        begin = nullptr;
        return 0;
    }
    --m_readPos;
    begin = m_readBuffer.get() + m_readPos;
    return m_readEnd - m_readPos;
}

void CTextFile::SkipPast(int c)
{
    const unsigned char* begin = nullptr;
    while (std::size_t n = Peek(begin)) {
        const void* hit = std::memchr(begin, c, n);
        if (hit != nullptr) {
            Consume(static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - begin) + 1);
            return;
        }
        Consume(n);
    }
}

void CTextFile::Write(const char* text, std::size_t n)
{
    EnsureWriteBuffer();
    if (n <= kWriteSize - m_writeLength) {
        std::memcpy(m_writeBuffer.get() + m_writeLength, text, n);
        m_writeLength += n;
        return;
    }
    FlushBuffer();
    if (n < kWriteSize) {
        std::memcpy(m_writeBuffer.get(), text, n);
        m_writeLength = n;
        return;
    }
    if (m_stream != nullptr) {
        ReserveTo(m_handedOver + static_cast<long long>(n));
        if (std::fwrite(text, 1, n, m_stream) != n) NoteWriteError();
        else HandedOver(n);
    }
    if (m_stream != nullptr && !IsStandardStream()) PassKillPoint();
}

void CTextFile::VPrintf(const char* format, std::va_list args)
{
    char local[512];
    std::va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(local, sizeof local, format, copy);
    va_end(copy);
    if (needed < 0) return;
    if (static_cast<std::size_t>(needed) < sizeof local) {
        Write(local, static_cast<std::size_t>(needed));
        return;
    }
    auto large = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(needed) + 1);
    std::vsnprintf(large.get(), static_cast<std::size_t>(needed) + 1, format, args);
    Write(large.get(), static_cast<std::size_t>(needed));
}

void CTextFile::Printf(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    VPrintf(format, args);
    va_end(args);
}

CTextFile& CTextFile::operator<<(const char* text)
{
    if (text != nullptr) Write(text, std::strlen(text));
    return *this;
}

CTextFile& CTextFile::operator<<(int value)
{
    if (width != 0) {
        Printf("%*d", width, value);
        return *this;
    }
    char digits[16];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    Write(digits, static_cast<std::size_t>(result.ptr - digits));
    return *this;
}

CTextFile& CTextFile::operator<<(double value)
{
    if (width != 0 || precision < 0 || precision > 17) {
        Printf("%*.*g", width, precision, value);
        return *this;
    }
    char digits[32];
    Write(digits, static_cast<std::size_t>(FormatDouble(digits, value, precision)));
    return *this;
}

CTextFile& CTextFile::operator>>(int& value)
{
    int c = GetChar();
    while (IsFormatSpace(c)) c = GetChar();
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = GetChar();
    }
    if (!IsDigit(c)) {
        UngetChar(c);
        return *this;
    }
    // Out-of-range numbers saturate rather than wrap into an unrelated value.
    long long magnitude = 0;
    const long long limit = negative ? -static_cast<long long>(std::numeric_limits<int>::min())
                                     : std::numeric_limits<int>::max();
    while (IsDigit(c)) {
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > limit) magnitude = limit;
        c = GetChar();
    }
    UngetChar(c);
    value = static_cast<int>(negative ? -magnitude : magnitude);
    return *this;
}

CTextFile& CTextFile::operator>>(double& value)
{
    int c = GetChar();
    while (IsFormatSpace(c)) c = GetChar();
    std::string text;
    auto take = [&] {
        text.push_back(static_cast<char>(c));
        c = GetChar();
    };
    if (c == '+' || c == '-') take();
    while (IsDigit(c)) take();
    if (c == '.') {
        take();
        while (IsDigit(c)) take();
    }
    if (!text.empty() && (c == 'e' || c == 'E')) {
        take();
        if (c == '+' || c == '-') take();
        while (IsDigit(c)) take();
    }
    if (text.empty() || text == "+" || text == "-") {
        // Only letters that still spell inf, infinity or nan are taken, so a field
        // of other text stays in the stream.
        const std::size_t signLength = text.size();
        while (ContinuesNumberWord(text.c_str() + signLength, text.size() - signLength, c)) take();
    }
    UngetChar(c);
    ParseDouble(text.c_str(), value);
    return *this;
}

void CEndf::Read(CTextFile& file)
{
    SkipPastUnquoted(file, CDelimiterSet().Add(static_cast<unsigned char>(m_fieldCharacter)).Add('\n'));
}

void SkipPastUnquoted(CTextFile& file, const CDelimiterSet& delimiters)
{
    CCsvLexer lexer(delimiters);
    const unsigned char* bytes = nullptr;
    while (const std::size_t n = file.Peek(bytes)) {
        const std::size_t end = lexer.SkipField(bytes, n);
        if (end < n) {
            file.Consume(end + 1);
            return;
        }
        file.Consume(n);
    }
}

void CEat::Read(CTextFile& file)
{
    for (;;) {
        const int c = file.GetChar();
        if (c == CTextFile::kEof) return;
        if (c != 0 && std::strchr(m_skipSet, c) != nullptr) continue;
        if (c == m_commentCharacter) {
            file.SkipPast('\n');
            continue;
        }
        file.UngetChar(c);
        return;
    }
}

bool ParseDouble(const char* text, double& value) noexcept
{
    while (IsFormatSpace(static_cast<unsigned char>(*text))) ++text;
    const char* start = text;
    if (*start == '+') {
        ++start;
        if (*start == '-' || *start == '+') return false;
    }
    const char* end = start + std::strlen(start);
    double parsed = 0.0;
    const auto result = std::from_chars(start, end, parsed, std::chars_format::general);
    if (result.ec == std::errc::invalid_argument) return false;
    if (result.ec == std::errc::result_out_of_range) {
        // Overflow gives an infinity and underflow a zero or a subnormal, as strtod.
        parsed = std::strtod(start, nullptr);
    }
    value = parsed;
    return true;
}

}  // namespace Qor
