// RunHarness.cpp - runs a built program in a private directory and reads what it wrote
#include "RunHarness.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace fs = std::filesystem;

namespace {

std::string Quote(const std::string& text)
{
    std::string quoted(1, '\'');
    for (char c : text) {
        if (c == '\'') quoted.append("'\\''");
        else quoted.push_back(c);
    }
    quoted.push_back('\'');
    return quoted;
}

}  // namespace

CScratchDir::CScratchDir()
{
    std::string pattern = (fs::temp_directory_path() / "poarates-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary directory");
    m_path = pattern;
}

CScratchDir::~CScratchDir()
{
    std::error_code ignored;
    fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(m_path, ignored);
}

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string("<missing ").append(path.string()).append(">");
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void WriteFile(const fs::path& path, const std::string& content)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << content;
    if (!out) throw std::runtime_error(std::string("cannot write ").append(path.string()));
}

void CopyTree(const fs::path& from, const fs::path& to)
{
    fs::create_directories(to);
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

std::string ListTree(const fs::path& root)
{
    std::vector<std::string> lines;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const char kind = entry.is_directory() ? 'd' : 'f';
        std::string line(1, kind);
        line.push_back(' ');
        line.append(fs::relative(entry.path(), root).string());
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    std::string listing;
    for (const auto& line : lines) listing.append(line).push_back('\n');
    return listing;
}

CRunResult RunProgram(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd,
                      const std::string& environment)
{
    CScratchDir capture;
    // GCC 12 warns wrongly (-Wrestrict) on chains of string additions, hence appends.
    std::string command("cd ");
    command.append(Quote(cwd.string())).append(" && ").append(environment).append(" ").append(Quote(program.string()));
    for (const auto& arg : args) command.append(" ").append(Quote(arg));
    command.append(" </dev/null >").append(Quote((capture / "out").string()));
    command.append(" 2>").append(Quote((capture / "err").string()));
    const int raw = std::system(command.c_str());
    CRunResult result;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 1000 + WTERMSIG(raw);
    result.out = ReadFile(capture / "out");
    result.err = ReadFile(capture / "err");
    return result;
}

fs::path BuiltProgram(const std::string& name) { return fs::path(POARATES_BINARY_DIR) / "run" / name; }

}  // namespace testsupport
