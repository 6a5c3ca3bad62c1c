// CException.h - the exception family through which every failure is reported
//
// A message is a pointer to fixed text that outlives the run (a literal at the
// throw site); it is never owned, composed or copied, and may be absent.
#pragma once

namespace Qor {

class CException {
public:
    explicit CException(const char* message = nullptr) noexcept : m_message(message) {}
    CException(const CException&) noexcept = default;
    CException& operator=(const CException&) noexcept = default;
    virtual ~CException() { m_message = nullptr; }

    // Null when the thrower gave no message.
    const char* GetMessage() const noexcept { return m_message; }

private:
    const char* m_message;
};

// A growable array or string was asked to grow past its limit.
class CMemoryException : public CException {
public:
    using CException::CException;
};

// A file cannot be opened, written, or a comma-separated file is malformed.
class CFileException : public CException {
public:
    using CException::CException;
};

// Sizes or counts given to an operation do not fit together.
class CArgumentException : public CException {
public:
    using CException::CException;
};

// A numerical method cannot proceed.
class CMathException : public CException {
public:
    using CException::CException;
};

}  // namespace Qor
