// ResultWriters.h - the hospital results file and the record results file
#pragma once

#include <future>

#include "CKeyList.h"
#include "CString.h"

class CDataSet;
struct CHospitalRates;
struct CRecordRates;

// One line per hospital: its ID, the observed rate and the five model rates.
void WriteHospitalResults(const Qor::CString& path, const CHospitalRates& rates);

// One line per record: its key (read again from dataFile), hospital, outcome,
// the five model figures, the POA flag and the covariates as they were read.
void WriteRecordResults(const Qor::CString& path, const Qor::CString& dataFile, const CDataSet& data,
                        const CRecordRates& rates);

// The same, with the keys read ahead (see CKeyList::ReadAhead); a failure to
// read them surfaces here, after the output file is created.
void WriteRecordResults(const Qor::CString& path, std::future<CKeyList>& keys, const CDataSet& data,
                        const CRecordRates& rates);
