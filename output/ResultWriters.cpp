// ResultWriters.cpp - the hospital results file and the record results file
#include "ResultWriters.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "CDataSet.h"
#include "CFieldScanner.h"
#include "CRates.h"
#include "CTextFile.h"
#include "CsvField.h"
#include "OrderedWriter.h"
#include "RowBits.h"
#include "ThreadCount.h"

namespace {

// Records per chunk of formatted text: big enough that the handover costs
// nothing, small enough that a few chunks per thread fit in memory.
constexpr int kChunkRecords = 4096;

// Every record's key, read again from the data file with the reader's quote
// rules, so a quoted line feed inside a field cannot pair a key with the wrong
// record.
class CKeyList {
public:
    void Read(const Qor::CString& dataFile, int records)
    {
        Qor::CTextFile input;
        input.Open(dataFile.GetText(), Qor::CTextFile::modeRead);
        CFieldScanner scanner(input);
        scanner.SkipRecord();
        m_start.reserve(static_cast<std::size_t>(records) + 1);
        m_start.push_back(0);
        std::string field;
        for (int r = 0; r < records; ++r) {
            if (scanner.ReadField(field) != '\n') scanner.SkipRecord();
            m_text.append(field);
            m_start.push_back(m_text.size());
        }
        input.Close();
    }

    std::string_view Key(int r) const noexcept
    {
        const auto at = static_cast<std::size_t>(r);
        return std::string_view(m_text).substr(m_start[at], m_start[at + 1] - m_start[at]);
    }

private:
    std::string m_text;
    std::vector<std::size_t> m_start;
};

void AppendFigure(std::string& out, const CAverage& average)
{
    if (!average.IsPresent()) return;
    char digits[32];
    out.append(digits, static_cast<std::size_t>(Qor::FormatDouble(digits, average.sum, 6)));
}

// Formats record lines; safe to use from several threads at once.
class CRecordFormatter {
public:
    CRecordFormatter(const CDataSet& data, const CRecordRates& rates, const CKeyList& keys)
        : m_data(data), m_rates(rates), m_keys(keys), m_words(RowWords(data.nVariables))
    {
        m_hospitals.reserve(static_cast<std::size_t>(data.nHospitals));
        for (int h = 0; h < data.nHospitals; ++h) {
            std::string field;
            AppendTextField(field, std::string_view(data.hospitalIds[h].GetText(),
                                                    static_cast<std::size_t>(data.hospitalIds[h].GetLength())));
            m_hospitals.push_back(std::move(field));
        }
    }

    void Format(int first, int end, std::string& out) const
    {
        std::vector<std::uint64_t> rows(static_cast<std::size_t>(m_words) * 3);
        out.reserve(out.size() + static_cast<std::size_t>(end - first) * (64 + 4 * static_cast<std::size_t>(m_data.nVariables)));
        for (int r = first; r < end; ++r) FormatLine(r, rows.data(), out);
    }

private:
    void FormatLine(int r, std::uint64_t* rows, std::string& out) const
    {
        AppendTextField(out, m_keys.Key(r));
        out.push_back(',');
        out.append(m_hospitals[static_cast<std::size_t>(m_data.recordHospital[r])]);
        out.append(m_data.Y.GetBit(r) ? ",1," : ",0,");
        AppendFigure(out, m_rates.rateYGivenZ[r]);
        out.push_back(',');
        AppendFigure(out, m_rates.rateYGivenX[r]);
        out.push_back(',');
        AppendFigure(out, m_rates.rateYGivenXP0[r]);
        out.push_back(',');
        AppendFigure(out, m_rates.rateYGivenXP0Mcmc[r]);
        out.push_back(',');
        if (!m_data.P.missing.GetBit(r)) out.push_back(m_data.P.values.GetBit(r) ? '1' : '0');
        out.push_back(',');
        AppendFigure(out, m_rates.ratePGivenX[r]);
        AppendBits(r, rows, out);
        out.push_back('\n');
    }

    // The Z row, then the X row with missing entries empty.
    void AppendBits(int r, std::uint64_t* rows, std::string& out) const
    {
        const int n = m_data.nVariables;
        std::uint64_t* z = rows;
        std::uint64_t* x = rows + m_words;
        std::uint64_t* missing = x + m_words;
        const CDataSet::Index first = m_data.Cell(r, 0);
        CopyRow(m_data.Z, first, n, z);
        CopyRow(m_data.X.values, first, n, x);
        CopyRow(m_data.X.missing, first, n, missing);
        for (int j = 0; j < n; ++j) {
            out.push_back(',');
            out.push_back(TestWordBit(z, j) ? '1' : '0');
        }
        for (int j = 0; j < n; ++j) {
            out.push_back(',');
            if (!TestWordBit(missing, j)) out.push_back(TestWordBit(x, j) ? '1' : '0');
        }
    }

    const CDataSet& m_data;
    const CRecordRates& m_rates;
    const CKeyList& m_keys;
    int m_words;
    std::vector<std::string> m_hospitals;
};

void WriteRecordHeader(Qor::CTextFile& file, const CDataSet& data)
{
    file << "Key,HospId,Y,Y|Z,Y|X,\"Y|X,P=0\",\"Y|X,P=0 MCMC\",P,P|X";
    for (int j = 0; j < data.nVariables; ++j) {
        file << Qor::endf;
        WriteTextField(file, data.zNames[j]);
    }
    for (int j = 0; j < data.nVariables; ++j) {
        file << Qor::endf;
        WriteTextField(file, data.xNames[j]);
    }
    file << Qor::endr;
}

}  // namespace

void WriteHospitalResults(const Qor::CString& path, const CHospitalRates& rates)
{
    Qor::CTextFile file;
    file.Open(path.GetText(), Qor::CTextFile::modeWrite);
    file << "HospitalID,Y,Y|Z,Y|X,\"Y,P=0\",\"Y|X,P=0\",\"Y|X,P=0 MCMC\"" << Qor::endr;
    for (int h = 0; h < rates.hospitalIds.GetCount(); ++h) {
        WriteTextField(file, rates.hospitalIds[h]);
        for (const auto* figure : {&rates.rateY, &rates.rateYGivenZ, &rates.rateYGivenX, &rates.rateYP0,
                                   &rates.rateYGivenXP0, &rates.rateYGivenXP0Mcmc}) {
            file << Qor::endf;
            WriteFigure(file, (*figure)[h]);
        }
        file << Qor::endr;
    }
    file.Close();
}

void WriteRecordResults(const Qor::CString& path, const Qor::CString& dataFile, const CDataSet& data,
                        const CRecordRates& rates)
{
    Qor::CTextFile file;
    file.Open(path.GetText(), Qor::CTextFile::modeWrite);
    CKeyList keys;
    keys.Read(dataFile, data.nRecords);
    WriteRecordHeader(file, data);
    const CRecordFormatter formatter(data, rates, keys);
    const int chunks = (data.nRecords + kChunkRecords - 1) / kChunkRecords;
    WriteInOrder(chunks, Qor::AvailableThreads(), [&](int chunk, std::string& text) {
        const int first = chunk * kChunkRecords;
        formatter.Format(first, std::min(first + kChunkRecords, data.nRecords), text);
    }, file);
    file.Close();
}
