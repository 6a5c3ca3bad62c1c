// ResultWriters.h - the hospital results file and the record results file
//
// The columns and their header texts follow the list of model figures
// (prediction/ModelFigures.h); the header texts are fixed byte for byte.  A
// figure is written with at most 6 significant digits, an absent one as an
// empty field; a text field that holds a comma, a double quote or a line end
// is quoted (RFC 4180).  Lines end in a line feed.  Every byte is the same
// whether the record lines are written after the passes or while they run,
// on any number of threads.
#pragma once

#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "input/CKeyList.h"
#include "prediction/CRecordSink.h"
#include "library/CString.h"
#include "library/CTextFile.h"

class CDataSet;
struct CHospitalRates;
struct CRecordRates;

// One line per hospital: its ID, then per population its observed rate and its figures.
void WriteHospitalResults(const Qor::CString& path, const CHospitalRates& rates);
// The same into a file the caller opened (and closes).
void WriteHospitalResults(Qor::CTextFile& file, const CHospitalRates& rates);

// One line per record: its key (read again from dataFile), hospital, outcome,
// the outcome figures, the POA flag, the POA figures and the covariates as
// they were read (missing entries empty).
void WriteRecordResults(const Qor::CString& path, const Qor::CString& dataFile, const CDataSet& data,
                        const CRecordRates& rates);

// The same with the keys at hand.
void WriteRecordResults(const Qor::CString& path, const CKeyList& keys, const CDataSet& data,
                        const CRecordRates& rates);

class CRecordFormatter;

// The record results file written while the rates are computed: each range
// of records is formatted on the thread that finished it and written in
// record order as soon as every record before it is written.  Failures are
// kept and reported by Finish, so that the files end as they would if the
// writing came after the hospital results.
class CRecordResultsStream : public CRecordSink {
public:
    // The file is created when the first records are ready to be written.
    // The rates give the figures of the records that no pass hands over.
    CRecordResultsStream(const Qor::CString& path, const CKeyList& keys, const CDataSet& data,
                         const CRecordRates& rates);
    ~CRecordResultsStream() override;

    void OnRecordsDone(int first, int end, const CRecordFigures& figures) noexcept override;
    void OnFailure(std::exception_ptr failure) noexcept override { Fail(failure); }
    bool TakesRecordsInOrder() const noexcept override { return true; }
    // Writes the records not yet written (all of them when no pass ran),
    // closes the file and throws the first failure.
    void Finish();

private:
    // Text of a range, in storage that is not cleared before it is written over.
    struct CTextBuffer {
        std::unique_ptr<char[]> data;
        std::size_t capacity = 0;
        std::size_t size = 0;

        void Reserve(std::size_t n);
    };

    struct CPending {
        int end;
        CTextBuffer text;
    };

    void Begin();
    void TakeSpare(std::size_t n, CTextBuffer& text) noexcept;
    void Fail(std::exception_ptr failure) noexcept;
    void WriteReady(std::unique_lock<std::mutex>& lock) noexcept;

    Qor::CString m_path;
    Qor::CTextFile m_file;
    const CDataSet& m_data;
    const CRecordRates& m_rates;  // the figures of records no pass wrote
    std::unique_ptr<CRecordFormatter> m_formatter;
    std::mutex m_lock;
    std::condition_variable m_drained;
    std::map<int, CPending> m_ready;  // formatted ranges by first record
    std::vector<std::map<int, CPending>::node_type> m_batch;  // the ranges being written
    // Buffers whose text is written.  They are kept for the run: handing
    // megabytes back to the system and taking them again, on many threads at
    // once, costs more than formatting them.
    std::vector<CTextBuffer> m_spare;
    std::size_t m_readyBytes = 0;
    int m_next = 0;                   // first record not yet written
    bool m_writing = false;
    bool m_headerWritten = false;
    std::exception_ptr m_failure;
};
