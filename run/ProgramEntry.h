// ProgramEntry.h - the entry points' shared shape: one handler that turns a failure into "Error: ..."
//
// A program's body runs inside RunGuarded; the first exception that leaves it
// becomes the one console line "Error: " + its text and status 255 (the
// platform's form of -1).  Nothing else catches.  The run's signals are set
// up first (library/RunSignals.h): a signal that ends the run gives 128 + its
// number.
#pragma once

#include <functional>
#include <string>

#include "library/CException.h"
#include "library/CString.h"

// Text for the console's "Error: " line: the exception's message, or a text
// that names its kind when it carries none, then ": " and its detail when it
// has one.
std::string ErrorText(const Qor::CException& error);

// Told the text of the error line before the console shows it, so that the
// run's log can end with the same line.
using CFailureHook = std::function<void(const char* errorText)>;

// Runs a program's body and turns its first failure into the one console
// line "Error: ..." and status 255; status 0 when it returns.
int RunGuarded(const std::function<void()>& body, const CFailureHook& onFailure = {}) noexcept;

// The entry point of a program that takes one control file: --help or -h
// print usage, --version prints name and version, any other single argument
// is the control file handed to run.
int RunControlFileProgram(int argc, char** argv, const char* name, const char* usage,
                          const std::function<void(const Qor::CString&)>& run,
                          const CFailureHook& onFailure = {}) noexcept;

// Has the allocator take memory from the system a few megabytes at a time,
// for a program whose threads all allocate at once when a run starts.
void GrowHeapsInLargeSteps() noexcept;

// A program's last step, given RunGuarded's status: a successful run, whose
// files are all closed, ends at once with the console flushed, without
// handing its memory back piece by piece; a failed run returns its status,
// so that it ends normally and its open log is written out.  Sanitized builds
// always return, so that the leak check runs.
int EndProgram(int status) noexcept;
