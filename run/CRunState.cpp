// CRunState.cpp - the stages of a run in their fixed order
#include "CRunState.h"

#include "CException.h"
#include "CPassEngine.h"
#include "CRandomStream.h"
#include "ResultWriters.h"
#include "RunLog.h"
#include "VariableAlignment.h"

CRunState::~CRunState() { SetRunLog(nullptr); }

void CRunState::OpenLog(const Qor::CString& fileName)
{
    log.Open(settings.OutputPath(fileName).GetText(), Qor::CTextFile::modeWrite);
    SetRunLog(&log);
}

void CRunState::ReadData()
{
    dataSet.Read(settings);
    ReadCoefficients(settings.coefficientFile, coefficientStore, model.betaYX.coefficients);
    AlignVariables(dataSet, coefficientStore);
}

void CRunState::ReadInputs(const Qor::CString& controlFile)
{
    settings.Read(controlFile);
    OpenLog(settings.logFile);
    ReadData();
}

void CRunState::Run(const Qor::CString& controlFile, CRandomStream& random)
{
    ReadInputs(controlFile);
    // The record stage continues the stream where the hospital stage left it.
    const CPredictionInput input{dataSet, coefficientStore, model.betaYX.coefficients, random};
    // The record results need the keys again; they are read while the rates
    // are computed.
    std::future<CKeyList> keys = CKeyList::ReadAhead(settings.dataFile, dataSet.nRecords);
    ComputeRates(input, settings.nDraws, hospitalRates, recordRates);
    WriteHospitalResults(settings.OutputPath(settings.hospitalResultsFile), hospitalRates);
    WriteRecordResults(settings.OutputPath(settings.recordResultsFile), keys, dataSet, recordRates);
    SetRunLog(nullptr);
    log.Close();
}

const char* ErrorText(const Qor::CException& error) noexcept
{
    if (error.GetMessage() != nullptr) return error.GetMessage();
    if (dynamic_cast<const Qor::CFileException*>(&error)) return "File cannot be opened or is not well-formed";
    if (dynamic_cast<const Qor::CMemoryException*>(&error)) return "Out of memory";
    if (dynamic_cast<const Qor::CArgumentException*>(&error)) return "Invalid argument";
    return "Unexpected error";
}
