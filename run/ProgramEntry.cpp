// ProgramEntry.cpp - the entry points' shared shape: one handler that turns a failure into "Error: ..."
#include "run/ProgramEntry.h"

#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "library/CTextFile.h"
#include "library/RunSignals.h"

namespace {

const char* MessageText(const Qor::CException& error) noexcept
{
    if (error.GetMessage() != nullptr) return error.GetMessage();
    if (dynamic_cast<const Qor::CFileException*>(&error)) return "File cannot be opened or is not well-formed";
    if (dynamic_cast<const Qor::CMemoryException*>(&error)) return "Out of memory";
    if (dynamic_cast<const Qor::CArgumentException*>(&error)) return "Invalid argument";
    return "Unexpected error";
}

}  // namespace

std::string ErrorText(const Qor::CException& error)
{
    std::string text = MessageText(error);
    if (!error.GetDetail().empty()) text.append(": ").append(error.GetDetail());
    return text;
}

namespace {

int Fail(const char* text, const CFailureHook& onFailure) noexcept
{
    try {
        if (onFailure) onFailure(text);
    } catch (...) {
        // The log is past helping; the console still tells.
    }
    try {
        Qor::textOut << "Error: " << text << Qor::endr;
        Qor::textOut.Flush();
    } catch (...) {
        // The console is past helping; the status still tells.
    }
    return 255;
}

}  // namespace

namespace {

// Every thread that allocates gets a malloc arena of its own, which reserves
// 64 MB of address space however little it holds: with a dozen threads a
// small run asks for a gigabyte.  Under a limit on the address space (as
// cluster schedulers set one) the threads share one arena instead, which
// costs some speed on many cores but lets the run fit; without a limit the
// allocator keeps its default.
void FitAllocatorToAddressLimit() noexcept
{
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) mallopt(M_ARENA_MAX, 1);
}

}  // namespace

void GrowHeapsInLargeSteps() noexcept
{
    // Each thread's heap grows by changing the protection of its reserved
    // range, which holds the address space's lock that every page fault of
    // every thread waits on; in small steps (a few pages each, 480 times in
    // a run of 10^5 records) the threads touching their new buffers at the
    // start of the reading waited on one another for milliseconds.  A step
    // of some megabytes makes it a few dozen times; pages never touched cost
    // no memory.
    constexpr int kStep = 8 << 20;
    mallopt(M_TOP_PAD, kStep);
}

int EndProgram(int status) noexcept
{
#if !defined(__SANITIZE_ADDRESS__)
    if (status == 0) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
#endif
    return status;
}

int RunGuarded(const std::function<void()>& body, const CFailureHook& onFailure) noexcept
{
    Qor::InstallRunSignals();
    FitAllocatorToAddressLimit();
    try {
        body();
        Qor::textOut.Flush();
    } catch (const Qor::CException& error) {
        return Fail(ErrorText(error).c_str(), onFailure);
    } catch (const std::bad_alloc&) {
        return Fail("Out of memory", onFailure);
    } catch (...) {
        return Fail("Unexpected error", onFailure);
    }
    return 0;
}

int RunControlFileProgram(int argc, char** argv, const char* name, const char* usage,
                          const std::function<void(const Qor::CString&)>& run, const CFailureHook& onFailure) noexcept
{
    return RunGuarded([&] {
        if (argc != 2) throw Qor::CException("Wrong number of parameters in command line");
        if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
            Qor::textOut << usage;
        } else if (std::strcmp(argv[1], "--version") == 0) {
            Qor::textOut << name << " " POARATES_VERSION << Qor::endr;
        } else {
            run(Qor::CString(argv[1]));
        }
    }, onFailure);
}
