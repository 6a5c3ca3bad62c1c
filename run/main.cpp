// main.cpp - entry point of poarates: one control file in, one output directory out
#include "numerics/CRandomStream.h"
#include "run/CRun.h"
#include "run/ProgramEntry.h"

namespace {

constexpr const char* kUsage =
    "Usage: poarates CONTROL_FILE\n"
    "\n"
    "Compares, hospital by hospital, observed outcome rates with the rates that\n"
    "logistic risk models expect, over all patients and over those whose outcome\n"
    "was not present on admission.\n"
    "\n"
    "The control file holds eight fields separated by white space ('#' starts a\n"
    "comment, double quotes enclose a path with blanks):\n"
    "  1 data file          path of the comma-separated patient data\n"
    "  2 POA columns        number of POA indicator columns per data line\n"
    "  3 coefficient file   path of the comma-separated coefficient file\n"
    "  4 passes             number of imputation passes for missing values\n"
    "  5 output directory   created if missing; receives the three files below\n"
    "  6 hospital results   file name of the hospital results\n"
    "  7 record results     file name of the record results\n"
    "  8 log file           file name of the run log\n";

}  // namespace

int main(int argc, char** argv)
{
    GrowHeapsInLargeSteps();
    // Both live in main, not in the guarded body, so that a successful run
    // can end below without freeing the data piece by piece.
    CRun run;
    CRandomStream random;
    const int status = RunControlFileProgram(
        argc, argv, "poarates", kUsage, [&](const Qor::CString& controlFile) { run.Execute(controlFile, random); },
        [&](const char* errorText) { run.Fail(errorText); });
    return EndProgram(status);
}
