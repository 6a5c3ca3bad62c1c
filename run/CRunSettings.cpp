// CRunSettings.cpp - the control file reader
#include "CRunSettings.h"

#include <filesystem>
#include <system_error>

#include "CTokenizer.h"

void ReadControlText(Qor::CTextFile& file, Qor::CString& target)
{
    Qor::CTokenizer tokenizer(" \t\n#");
    file >> Qor::eat >> tokenizer.Bind(target) >> Qor::eat;
}

void CRunSettings::ReadFields(Qor::CTextFile& file)
{
    ReadControlText(file, dataFile);
    file >> nPoa;
    ReadControlText(file, coefficientFile);
    file >> nDraws;
    ReadControlText(file, outputDirectory);
    ReadControlText(file, hospitalResultsFile);
    ReadControlText(file, recordResultsFile);
    ReadControlText(file, logFile);
}

void CRunSettings::Read(const Qor::CString& controlFile)
{
    Qor::CTextFile file;
    file.Open(controlFile.GetText(), Qor::CTextFile::modeRead);
    ReadFields(file);
    CreateOutputDirectory();
}

void CRunSettings::CreateOutputDirectory() const
{
    // An existing directory is used as it is; a missing parent surfaces when
    // the log cannot be opened.
    std::error_code ignored;
    std::filesystem::create_directory(std::filesystem::path(outputDirectory.GetText()), ignored);
}

Qor::CString CRunSettings::OutputPath(const Qor::CString& fileName) const
{
    return outputDirectory + Qor::CString("/") + fileName;
}
