// COutputSet.cpp - the files a run writes into its output directory, published together once it has succeeded
#include "library/COutputSet.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>

#include "library/CException.h"
#include "library/ErrorDetail.h"
#include "library/KillPoint.h"

namespace Qor {

namespace {

namespace fs = std::filesystem;

constexpr const char* kDirectoryBusy = "Another run is writing into the output directory";
constexpr const char* kTemporaryMark = ".tmp-poarates-";

// What a signal handler needs to remove the temporaries of the begun set:
// plain storage, filled before the count that publishes it.
constexpr std::size_t kNameBytes = 256;
int g_directoryFd = -1;
char g_temporaries[COutputSet::kMaxOutputs][kNameBytes];
std::atomic<int> g_temporaryCount{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler reads the count");

void Register(int index, const std::string& name) noexcept
{
    std::memcpy(g_temporaries[index], name.c_str(), name.size() + 1);
    g_temporaryCount.store(index + 1, std::memory_order_release);
}

// Holds back the signals that end a run while the directory is changed, so
// that a run interrupted then ends with a whole set published or none.
class CSignalBlock {
public:
    CSignalBlock() noexcept
    {
        sigset_t set;
        sigemptyset(&set);
        for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, signal);
        pthread_sigmask(SIG_BLOCK, &set, &m_previous);
    }
    ~CSignalBlock() { pthread_sigmask(SIG_SETMASK, &m_previous, nullptr); }
    CSignalBlock(const CSignalBlock&) = delete;
    CSignalBlock& operator=(const CSignalBlock&) = delete;

private:
    sigset_t m_previous;
};

bool IsPlainName(const char* name) noexcept
{
    return name[0] != '\0' && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 &&
           std::strchr(name, '/') == nullptr;
}

fs::path Resolved(const std::string& path)
{
    std::error_code error;
    fs::path absolute = fs::absolute(fs::path(path), error);
    if (error) return fs::path(path).lexically_normal();
    fs::path resolved = fs::weakly_canonical(absolute, error);
    return error ? absolute.lexically_normal() : resolved;
}

// A link, symbolic or hard, is the file it leads to; a file that does not
// exist yet is known by the path it would have, resolved only when asked.
class CFileIdentity {
public:
    explicit CFileIdentity(const std::string& path) : m_path(path) { m_exists = stat(path.c_str(), &m_stat) == 0; }

    bool SameAs(CFileIdentity& other)
    {
        if (m_exists && other.m_exists) return m_stat.st_dev == other.m_stat.st_dev && m_stat.st_ino == other.m_stat.st_ino;
        return ResolvedPath() == other.ResolvedPath();
    }

private:
    const fs::path& ResolvedPath()
    {
        if (!m_resolved) m_resolvedPath = Resolved(m_path);
        m_resolved = true;
        return m_resolvedPath;
    }

    std::string m_path;
    struct stat m_stat {};
    bool m_exists = false;
    bool m_resolved = false;
    fs::path m_resolvedPath;
};

bool WriteAll(int fd, const char* errorText) noexcept
{
    static const char kPrefix[] = "Error: ";
    static const char kEnd[] = "\n";
    iovec parts[3] = {{const_cast<char*>(kPrefix), sizeof kPrefix - 1},
                      {const_cast<char*>(errorText), std::strlen(errorText)},
                      {const_cast<char*>(kEnd), sizeof kEnd - 1}};
    const std::size_t total = parts[0].iov_len + parts[1].iov_len + parts[2].iov_len;
    // A short write to a regular file means a full disk or a size limit.
    return writev(fd, parts, 3) == static_cast<ssize_t>(total);
}

}  // namespace

// Every output is compared with every input and every earlier output; each
// path is looked up once (a resolution walks the whole path).
class COutputSet::CFileLookup {
public:
    bool SameFile(const std::string& a, const std::string& b) { return Of(a).SameAs(Of(b)); }

private:
    CFileIdentity& Of(const std::string& path) { return m_files.try_emplace(path, path).first->second; }

    std::map<std::string, CFileIdentity> m_files;
};

void RemoveOutputTemporaries() noexcept
{
    const int count = g_temporaryCount.load(std::memory_order_acquire);
    for (int i = 0; i < count; ++i) unlinkat(g_directoryFd, g_temporaries[i], 0);
}

COutputSet::~COutputSet()
{
    if (!m_begun) return;
    const CSignalBlock block;
    for (const COutput& output : m_outputs) {
        if (output.fd >= 0) unlinkat(m_directoryFd, output.temporaryName.c_str(), 0);
    }
    Release();
}

int COutputSet::AddResult(const CString& name, const COutputRole& role)
{
    assert(m_log < 0 && "results are added before the log");
    return Add(name, role);
}

int COutputSet::AddLog(const CString& name, const COutputRole& role)
{
    assert(m_log < 0 && "one log per set");
    m_log = Add(name, role);
    return m_log;
}

int COutputSet::Add(const CString& name, const COutputRole& role)
{
    assert(!m_begun && "outputs are added before the set begins");
    if (m_outputs.size() == kMaxOutputs) throw CArgumentException();
    COutput output;
    output.name = name;
    output.role = &role;
    m_outputs.push_back(std::move(output));
    return static_cast<int>(m_outputs.size()) - 1;
}

void COutputSet::AddRetired(const CString& name, const COutputRole& role)
{
    m_outputs[static_cast<std::size_t>(Add(name, role))].retired = true;
}

std::string COutputSet::FinalPath(const COutput& output) const
{
    return std::string(m_directory.GetText()) + "/" + output.name.GetText();
}

void COutputSet::CheckName(const COutput& output) const
{
    if (!IsPlainName(output.name.GetText())) throw CException(output.role->badName);
}

void COutputSet::CheckAgainstInputs(const COutput& output, std::initializer_list<CString> inputs, CFileLookup& files) const
{
    assert(inputs.size() <= COutputRole::kMaxInputs && "a role names each input");
    const std::string path = FinalPath(output);
    int i = 0;
    for (const CString& input : inputs) {
        if (files.SameFile(path, input.GetText())) throw CException(output.role->replacesInput[i]);
        ++i;
    }
}

std::string COutputSet::EarlierShown(const COutput& earlier) const
{
    std::string shown;
    if (earlier.role->label != nullptr) {
        shown = earlier.role->label;
        if (!shown.empty()) shown[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(shown[0])));
        shown += ", ";
    }
    return shown + FinalPath(earlier);
}

void COutputSet::CheckAgainstEarlier(std::size_t k, CFileLookup& files) const
{
    const COutput& later = m_outputs[k];
    for (std::size_t i = 0; i < k; ++i) {
        const COutput& earlier = m_outputs[i];
        if (earlier.name == later.name || files.SameFile(FinalPath(earlier), FinalPath(later))) {
            throw CException(later.role->sameAsOther, EarlierShown(earlier));
        }
    }
}

void COutputSet::Check(const CString& directory, std::initializer_list<CString> inputs)
{
    assert(!m_begun && "the set is checked before it begins");
    m_directory = directory;
    CFileLookup files;
    for (std::size_t k = 0; k < m_outputs.size(); ++k) {
        CheckName(m_outputs[k]);
        CheckAgainstInputs(m_outputs[k], inputs, files);
        CheckAgainstEarlier(k, files);
    }
    m_checked = true;
}

void COutputSet::OpenDirectory()
{
    // An existing directory is used as it is; a missing parent fails the open.
    mkdir(m_directory.GetText(), 0777);
    m_directoryFd = open(m_directory.GetText(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_directoryFd < 0) throw CFileException(nullptr, "output directory " + std::string(m_directory.GetText()) + ": " + std::strerror(errno));
    if (flock(m_directoryFd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        close(m_directoryFd);
        m_directoryFd = -1;
        throw CException(kDirectoryBusy, "output directory " + std::string(m_directory.GetText()));
    }
}

void COutputSet::RemoveStaleTemporaries() const
{
    const int fd = dup(m_directoryFd);
    if (fd < 0) return;
    DIR* directory = fdopendir(fd);
    if (directory == nullptr) {
        close(fd);
        return;
    }
    rewinddir(directory);
    while (const dirent* entry = readdir(directory)) {
        for (const COutput& output : m_outputs) {
            const std::string stem = std::string(".") + output.name.GetText() + kTemporaryMark;
            const char* rest = entry->d_name + stem.size();
            if (std::strncmp(entry->d_name, stem.c_str(), stem.size()) != 0 || *rest == '\0') continue;
            if (std::strspn(rest, "0123456789") != std::strlen(rest)) continue;
            unlinkat(m_directoryFd, entry->d_name, 0);
        }
    }
    closedir(directory);
}

void COutputSet::CreateTemporary(COutput& output)
{
    struct stat existing;
    // A directory in the way would stop the rename only after all the work.
    if (fstatat(m_directoryFd, output.name.GetText(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(existing.st_mode)) {
        throw CFileException(nullptr, OutputFile(FinalPath(output).c_str()) + ": " + std::strerror(EISDIR));
    }
    output.temporaryName = std::string(".") + output.name.GetText() + kTemporaryMark + std::to_string(getpid());
    if (output.temporaryName.size() >= kNameBytes) throw CFileException();
    Register(g_temporaryCount.load(std::memory_order_relaxed), output.temporaryName);
    output.fd = openat(m_directoryFd, output.temporaryName.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0666);
    if (output.fd < 0) throw CFileException(nullptr, OutputFile(FinalPath(output).c_str()) + ": " + std::strerror(errno));
    output.writePath = m_directory + CString("/") + CString(output.temporaryName.c_str());
    PassKillPoint();
}

void COutputSet::Begin()
{
    assert(m_checked && !m_begun && "a checked set begins once");
    const CSignalBlock block;
    OpenDirectory();
    g_directoryFd = m_directoryFd;
    m_begun = true;
    RemoveStaleTemporaries();
    // The log first, so that a result that cannot be created still leaves a
    // log that tells why.
    if (m_log >= 0) CreateTemporary(m_outputs[static_cast<std::size_t>(m_log)]);
    for (std::size_t k = 0; k < m_outputs.size(); ++k) {
        if (static_cast<int>(k) != m_log && !m_outputs[k].retired) CreateTemporary(m_outputs[k]);
    }
}

const CString& COutputSet::WritePath(int index) const
{
    assert(m_begun && index >= 0 && index < static_cast<int>(m_outputs.size()) && "an output of the begun set");
    return m_outputs[static_cast<std::size_t>(index)].writePath;
}

void COutputSet::Rename(const COutput& output) const
{
    if (renameat(m_directoryFd, output.temporaryName.c_str(), m_directoryFd, output.name.GetText()) != 0) {
        throw CFileException(nullptr, OutputFile(FinalPath(output).c_str()) + ": " + std::strerror(errno));
    }
    PassKillPoint();
}

void COutputSet::Remove(const COutput& output) const
{
    if (unlinkat(m_directoryFd, output.name.GetText(), 0) != 0 && errno != ENOENT) {
        throw CFileException(nullptr, OutputFile(FinalPath(output).c_str()) + ": " + std::strerror(errno));
    }
}

void COutputSet::Publish()
{
    assert(m_begun && "only a begun set is published");
    const CSignalBlock block;
    // Every file is on the disk before the first name changes, so that the
    // renames follow one another as closely as they can.  The writeback of
    // every file is requested before the first sync waits: the disk then
    // takes all of them at once, and the later syncs find their pages written.
    for (const COutput& output : m_outputs) {
        if (!output.retired) sync_file_range(output.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    for (const COutput& output : m_outputs) {
        if (output.retired) continue;
        if (fsync(output.fd) != 0) {
            throw CFileException(nullptr, OutputFile(FinalPath(output).c_str()) + ": " + std::strerror(errno));
        }
        PassKillPoint();
    }
    for (std::size_t k = 0; k < m_outputs.size(); ++k) {
        if (static_cast<int>(k) == m_log) continue;
        if (m_outputs[k].retired) Remove(m_outputs[k]);
        else Rename(m_outputs[k]);
    }
    if (m_log >= 0) Rename(m_outputs[static_cast<std::size_t>(m_log)]);
    // Some file systems cannot sync a directory; the renames stand regardless.
    fsync(m_directoryFd);
    Release();
}

void COutputSet::Fail(const char* errorText) noexcept
{
    if (!m_begun) return;
    const CSignalBlock block;
    for (std::size_t k = 0; k < m_outputs.size(); ++k) {
        const COutput& output = m_outputs[k];
        if (static_cast<int>(k) != m_log && output.fd >= 0) unlinkat(m_directoryFd, output.temporaryName.c_str(), 0);
    }
    if (m_log >= 0 && m_outputs[static_cast<std::size_t>(m_log)].fd >= 0) {
        const COutput& log = m_outputs[static_cast<std::size_t>(m_log)];
        const bool published = WriteAll(log.fd, errorText) && fsync(log.fd) == 0 &&
                               renameat(m_directoryFd, log.temporaryName.c_str(), m_directoryFd, log.name.GetText()) == 0;
        if (published) fsync(m_directoryFd);
        else unlinkat(m_directoryFd, log.temporaryName.c_str(), 0);
    }
    Release();
}

void COutputSet::Release() noexcept
{
    g_temporaryCount.store(0, std::memory_order_release);
    for (COutput& output : m_outputs) {
        if (output.fd >= 0) close(output.fd);
        output.fd = -1;
    }
    // Closing the directory releases its lock.
    if (m_directoryFd >= 0) close(m_directoryFd);
    m_directoryFd = -1;
    g_directoryFd = -1;
    m_begun = false;
}

}  // namespace Qor
