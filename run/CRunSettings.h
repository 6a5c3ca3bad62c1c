// CRunSettings.h - everything a control file says
//
// The control file holds eight positional fields separated by white space;
// '#' starts a comment that runs to the end of its line, and double quotes
// enclose a path with blanks or '#'.  Fields after the eighth belong to the
// sampler program and are never read by a run.
#pragma once

#include "CSettings.h"
#include "CString.h"
#include "CTextFile.h"

struct CRunSettings : CSettings {
    // Reads the eight control fields and creates the output directory.
    void Read(const Qor::CString& controlFile);
    // Reads the eight fields from an open control file, leaving it after them.
    void ReadFields(Qor::CTextFile& file);
    // Creates the last component of the output directory; the result is ignored.
    void CreateOutputDirectory() const;
    // Path of a file inside the output directory.
    Qor::CString OutputPath(const Qor::CString& fileName) const;

    Qor::CString coefficientFile;
    int nDraws = 0;
    Qor::CString hospitalResultsFile;
    Qor::CString recordResultsFile;
};

// Reads one text field: white space and comments before it, then a token that
// ends at a blank, tab, line feed or '#' outside double quotes, then the white
// space and comments after it.
void ReadControlText(Qor::CTextFile& file, Qor::CString& target);
