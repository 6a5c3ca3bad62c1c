// COutputSet.h - the files a run writes into its output directory, published together once it has succeeded
//
// A run never writes its results in place.  Each output is written under a
// temporary name in the output directory (".NAME.tmp-poarates-PID", created
// exclusively, never through a symbolic link); when the whole run has
// succeeded every temporary is flushed to the disk and renamed over its final
// name, the results in the order they were added and the log last, so that a
// complete-looking log always stands beside complete results.  A failed run
// removes its result temporaries, leaving the previous results byte for byte,
// and publishes its log alone, ending with the run's error line.  A run killed
// outright leaves at most temporaries, which the next run into the directory
// removes.  One run at a time writes into a directory: the set holds an
// advisory lock on the directory itself from before the first temporary is
// created to after the last rename.
//
// Use, in this order:
//
//     Qor::COutputSet outputs;
//     const int results = outputs.AddResult(name, role);   // every output first,
//     const int log = outputs.AddLog(logName, logRole);     // before anything is created
//     outputs.Check(directory, {controlFile, dataFile, coefficientFile});  // refusals only
//     outputs.Begin();                // directory, lock, stale temporaries, temporaries
//     ... write each output to outputs.WritePath(index) (open, write, close) ...
//     outputs.Publish();              // on success; or, on failure:
//     outputs.Fail("the text of the console's Error line");
//
// A set destroyed before Publish or Fail removes all its temporaries, the log
// included.  While a set is begun and not yet published or failed, the signal
// handlers of RunSignals.h remove its temporaries before the process ends;
// they know of one set, so a process begins one set at a time.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "library/CString.h"

namespace Qor {

// The fixed messages that refuse one output; each names the output as the
// user gave it (for example its field of the control file).
struct COutputRole {
    static constexpr int kMaxInputs = 3;

    const char* badName;      // empty, ".", "..", or holding a "/"
    const char* sameAsOther;  // resolves to the same file as an output added before it
    // Resolves to the input at the same position of the list given to Check.
    const char* replacesInput[kMaxInputs];
    // The output as the user knows it ("The run log (field 8)"): a later
    // output that is the same file names this one in its detail.
    const char* label = nullptr;
};

class COutputSet {
public:
    // Outputs of one set at most.
    static constexpr int kMaxOutputs = 32;

    COutputSet() = default;
    COutputSet(const COutputSet&) = delete;
    COutputSet& operator=(const COutputSet&) = delete;
    ~COutputSet();

    // Declares a result file by its name inside the output directory; returns
    // its index for WritePath.  Results are published in the order added.
    int AddResult(const CString& name, const COutputRole& role);
    // Declares the run log: published after the results, and alone on failure.
    int AddLog(const CString& name, const COutputRole& role);
    // Declares a file that an earlier run may have left and this run does not
    // write (a result turned off by a setting): checked like an output, so it
    // can never name an input, and removed when the run is published, so that
    // no stale file stands beside results it does not belong to.
    void AddRetired(const CString& name, const COutputRole& role);

    // Takes the output directory and throws CException with the role's fixed
    // text when a name is empty, ".", "..", or holds a "/"; when an output
    // would be an input (compared by device and inode where both exist, by the
    // resolved path otherwise, so a symbolic or hard link to an input counts);
    // and when two outputs would be one file.  Nothing is created, opened for
    // writing or changed.
    void Check(const CString& directory, std::initializer_list<CString> inputs);

    // Creates the checked directory when missing (its parent must exist),
    // locks it, removes temporaries of these names that a killed run left, and
    // creates every output's temporary.  Throws CException when another run
    // holds the directory and CFileException when it cannot be created or written.
    void Begin();
    // Where the output of that index is written until it is published.
    const CString& WritePath(int index) const;

    // Flushes every temporary to the disk and renames it over its final name,
    // the log last; then releases the directory.  Every writer must have
    // closed its file.  Throws CFileException when a step fails.
    void Publish();
    // Ends a failed run: removes the results' temporaries and publishes the
    // log with the line "Error: " errorText appended.  When that line cannot
    // be written, the log's temporary is removed too and the previous log
    // stays.  Does nothing unless the set is begun and not yet ended.
    void Fail(const char* errorText) noexcept;

private:
    struct COutput {
        CString name;
        const COutputRole* role = nullptr;
        std::string temporaryName;
        CString writePath;
        int fd = -1;
        bool retired = false;
    };

    int Add(const CString& name, const COutputRole& role);
    void CheckName(const COutput& output) const;
    // What each path compared so far leads to, found once per path.
    class CFileLookup;
    void CheckAgainstInputs(const COutput& output, std::initializer_list<CString> inputs, CFileLookup& files) const;
    void CheckAgainstEarlier(std::size_t k, CFileLookup& files) const;
    // The detail that names an earlier output: "the run log (field 8), out/run.log".
    std::string EarlierShown(const COutput& earlier) const;
    std::string FinalPath(const COutput& output) const;
    void OpenDirectory();
    void RemoveStaleTemporaries() const;
    void CreateTemporary(COutput& output);
    void Rename(const COutput& output) const;
    void Remove(const COutput& output) const;
    void Release() noexcept;

    std::vector<COutput> m_outputs;
    int m_log = -1;
    CString m_directory;
    int m_directoryFd = -1;
    bool m_checked = false;
    bool m_begun = false;
};

// Removes the temporaries of the set that is begun and not yet ended, if any.
// Safe in a signal handler: no allocation, no lock, only unlink calls.
void RemoveOutputTemporaries() noexcept;

}  // namespace Qor
