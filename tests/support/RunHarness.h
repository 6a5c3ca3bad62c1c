// RunHarness.h - runs a built program in a private directory and reads what it wrote
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

struct CRunResult {
    int status = -1;
    std::string out;  // standard output
    std::string err;  // standard error
};

// A temporary directory that is removed with the object.
class CScratchDir {
public:
    CScratchDir();
    ~CScratchDir();
    CScratchDir(const CScratchDir&) = delete;
    CScratchDir& operator=(const CScratchDir&) = delete;

    const std::filesystem::path& Path() const noexcept { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& content);
// Copies every file below from into to, keeping the relative layout.
void CopyTree(const std::filesystem::path& from, const std::filesystem::path& to);
// "f name" / "d name" lines of everything below root, sorted bytewise as whole lines.
std::string ListTree(const std::filesystem::path& root);

// Runs program with args in directory cwd, standard input closed.
CRunResult RunProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::filesystem::path& cwd, const std::string& environment = "");

// A built program of this project, by target name.
std::filesystem::path BuiltProgram(const std::string& name);

}  // namespace testsupport
