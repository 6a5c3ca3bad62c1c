// FuzzInputFile.h - hands a fuzzer's bytes to a reader that opens files by path
//
// The readers take paths, so each input is written to one private temporary
// file, rewritten in place for every run.  The readers' progress lines go to the
// standard output, which is sent to /dev/null so that libFuzzer's own report on
// the standard error stays readable and the run is not slowed by a terminal.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace testsupport {

class CFuzzInputFile {
public:
    CFuzzInputFile()
    {
        // libFuzzer may end the process without running destructors, so the
        // caller chooses where a left-over file may stay (fuzz.sh: its work folder).
        const char* folder = std::getenv("TMPDIR");
        std::string pattern = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/poarates-fuzz-XXXXXX";
        const int fd = mkstemp(pattern.data());
        if (fd < 0) std::abort();
        close(fd);
        m_path = pattern;
        if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    }
    ~CFuzzInputFile() { unlink(m_path.c_str()); }
    CFuzzInputFile(const CFuzzInputFile&) = delete;
    CFuzzInputFile& operator=(const CFuzzInputFile&) = delete;

    // Replaces the file's content by the given bytes and returns its path.
    const char* Write(const std::uint8_t* data, std::size_t size)
    {
        std::FILE* file = std::fopen(m_path.c_str(), "wb");
        if (file == nullptr) std::abort();
        if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
        if (std::fclose(file) != 0) std::abort();
        return m_path.c_str();
    }

private:
    std::string m_path;
};

}  // namespace testsupport
