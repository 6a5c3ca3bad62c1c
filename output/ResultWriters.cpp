// ResultWriters.cpp - the hospital results file and the record results file
#include "output/ResultWriters.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "input/CDataSet.h"
#include "library/CBitArray.h"
#include "input/CFieldScanner.h"
#include "prediction/CRates.h"
#include "library/CTextFile.h"
#include "library/CsvFieldWriter.h"
#include "library/ErrorDetail.h"
#include "library/FormatDouble.h"
#include "output/OrderedWriter.h"
#include "output/RowText.h"
#include "library/ThreadCount.h"

namespace {

// Records per chunk of formatted text: about a megabyte, big enough that the
// handover costs nothing, small enough that a chunk per thread fits in memory
// however many variables a line holds.
int ChunkRecords(const CDataSet& data) noexcept
{
    const int lineBytes = 4 * data.nVariables + 128;
    return std::max(1, std::min(4096, (1 << 20) / lineBytes));
}

// Writes the mean of an average, or nothing when it is absent.
void WriteFigure(Qor::CTextFile& file, const CAverage& average)
{
    if (average.IsPresent()) file << average.sum;
}

[[gnu::always_inline]] inline char* PutFigure(char* out, const CAverage& average) noexcept
{
    if (!average.IsPresent()) return out;
    return out + Qor::FormatSixDigits(out, average.sum);
}

}  // namespace

// Formats record lines; safe to use from several threads at once.
class CRecordFormatter {
public:
    CRecordFormatter(const CDataSet& data, const CKeyList& keys)
        : m_data(data), m_keys(keys), m_words(Qor::RowWords(data.nVariables)),
          m_cellBytes(std::min({data.Z.GetByteCount(), data.X.values.GetByteCount(), data.X.missing.GetByteCount()}))
    {
        m_hospitals.reserve(static_cast<std::size_t>(data.nHospitals));
        for (int h = 0; h < data.nHospitals; ++h) {
            std::string field;
            Qor::AppendCsvField(field, data.hospitalIds[h].GetView());
            m_hospitals.push_back(std::move(field));
        }
    }

    // The lines of records [first, end), whose figures start at entry 0.
    void Format(int first, int end, const CRecordFigures& figures, std::string& out) const
    {
        out.resize(Bound(first, end));
        out.resize(static_cast<std::size_t>(Format(first, end, figures, out.data()) - out.data()));
    }

    // No more than Bound (first, end) characters go to out; returns their end.
    // What the lines read is copied to locals first: a store of a character
    // may alias anything in memory, so members would be loaded again after
    // every one.
    // Where the processor finds many figures' texts at once, they are found
    // a block of records at a time, figure by figure, before the lines.
    char* Format(int first, int end, const CRecordFigures& figures, char* out) const
    {
        if (first >= end) return out;
        std::vector<std::uint64_t> rows(static_cast<std::size_t>(m_words) * 3 + 1);
        const CRecordFigures columns = figures;
        CKeyList::CCursor keys = m_keys.From(first);
        CHospitalCursor hospitals = HospitalsFrom(first);
        if (!Qor::SixDigits::FindsBlocks()) {
            for (int r = first; r < end; ++r) {
                out = FormatLine<false>(r, keys.Next(), hospitals.Of(r), columns, r - first, nullptr, 0, rows.data(), out);
            }
            return out;
        }
        static_assert(sizeof(CAverage) == 2 * sizeof(double) && offsetof(CAverage, sum) == 0, "the sums are every second double");
        CFigureBlocks blocks;
        for (int from = first; from < end; from += Qor::SixDigits::CFractionBlock::kSize) {
            const int count = std::min(Qor::SixDigits::CFractionBlock::kSize, end - from);
            for (int f = 0; f < kFigureCount; ++f) {
                Qor::SixDigits::FindBlock(&columns.figures[f][from - first].sum, 2, count, blocks[static_cast<std::size_t>(f)]);
            }
            for (int i = 0; i < count; ++i) {
                const int r = from + i;
                out = FormatLine<true>(r, keys.Next(), hospitals.Of(r), columns, r - first, blocks.data(), i, rows.data(), out);
            }
        }
        return out;
    }

    std::size_t Bound(int first, int end) const noexcept
    {
        std::size_t bound = 0;
        if (first >= end) return bound;
        CKeyList::CCursor keys = m_keys.From(first);
        CHospitalCursor hospitals = HospitalsFrom(first);
        for (int r = first; r < end; ++r) bound += LineBound(keys.Next().size(), hospitals.Of(r).size());
        return bound;
    }

private:
    // The hospital fields of records one after the other, from a record on:
    // one search for its hospital, then a step at each hospital's first record.
    class CHospitalCursor {
    public:
        CHospitalCursor(const std::string* fields, const int* nextStart) noexcept : m_field(fields), m_nextStart(nextStart) {}
        // The field of record r, at or after the record asked for before.
        const std::string& Of(int r) noexcept
        {
            while (r >= *m_nextStart) {
                ++m_field;
                ++m_nextStart;
            }
            return *m_field;
        }

    private:
        const std::string* m_field;
        const int* m_nextStart;  // the first record of the next hospital
    };

    CHospitalCursor HospitalsFrom(int r) const noexcept
    {
        const int h = m_data.HospitalOf(r);
        return CHospitalCursor(m_hospitals.data() + h, m_data.hospitalStart.GetData() + h + 1);
    }

    // No line is longer: a quoted key at most doubles, a figure takes at most
    // 32 characters, a bit and its comma two, plus room for whole bytes of bits.
    std::size_t LineBound(std::size_t keySize, std::size_t hospitalSize) const noexcept
    {
        return Qor::CsvFieldBound(keySize) + hospitalSize + kFigureCount * 32 + 16 + 4 * static_cast<std::size_t>(m_data.nVariables) + 32;
    }

    using CFigureBlocks = std::array<Qor::SixDigits::CFractionBlock, kFigureCount>;

    // The line of record r, figure entry k; with kBlocks, the figures' texts
    // found ahead are entry i of blocks.
    template <bool kBlocks>
    char* FormatLine(int r, std::string_view key, const std::string& hospital, const CRecordFigures& figures, int k,
                     const Qor::SixDigits::CFractionBlock* blocks, int i, std::uint64_t* rows, char* out) const
    {
        out = Qor::PutCsvField(out, key);
        *out++ = ',';
        Qor::CopyFieldText(out, hospital.data(), hospital.size());
        out += hospital.size();
        std::memcpy(out, m_data.Y.GetBit(r) ? ",1" : ",0", 2);
        out += 2;
        out = PutFigures<ESubject::Outcome, kBlocks>(figures, k, blocks, i, out);
        *out++ = ',';
        if (!m_data.P.missing.GetBit(r)) *out++ = m_data.P.values.GetBit(r) ? '1' : '0';
        out = PutFigures<ESubject::Poa, kBlocks>(figures, k, blocks, i, out);
        out = PutBits(r, rows, out);
        *out++ = '\n';
        return out;
    }

    // The figures of one subject, each after a comma; unrolled, so that no
    // figure waits on the look-up of the one before.
    template <ESubject kSubject, bool kBlocks>
    static char* PutFigures(const CRecordFigures& figures, int k, const Qor::SixDigits::CFractionBlock* blocks, int i,
                            char* out) noexcept
    {
        [&]<std::size_t... kFigures>(std::index_sequence<kFigures...>) {
            (PutFigureOf<kSubject, kFigures, kBlocks>(figures, k, blocks, i, out), ...);
        }(std::make_index_sequence<kFigureCount>{});
        return out;
    }

    template <ESubject kSubject, std::size_t kFigure, bool kBlocks>
    static void PutFigureOf(const CRecordFigures& figures, int k, const Qor::SixDigits::CFractionBlock* blocks, int i,
                            char*& out) noexcept
    {
        constexpr CModelFigure figure = kModelFigures[kFigure];
        if constexpr (figure.subject == kSubject) {
            *out++ = ',';
            const CAverage& average = figures.figures[figure.figure][k];
            if constexpr (kBlocks) {
                const Qor::SixDigits::CFractionBlock& block = blocks[figure.figure];
                if (average.IsPresent()) out += block.length[i] != 0 ? block.Put(out, i) : Qor::FormatSixDigits(out, average.sum);
            } else {
                out = PutFigure(out, average);
            }
        }
    }

    // The Z row, then the X row with missing entries empty; eight bits at a
    // time from a table where no entry of the eight is missing.
    char* PutBits(int r, std::uint64_t* rows, char* out) const
    {
        const int n = m_data.nVariables;
        std::uint64_t* z = rows;
        std::uint64_t* x = rows + m_words;
        std::uint64_t* missing = x + m_words;
        const CDataSet::Index first = m_data.Cell(r, 0);
        if (EndsBeforeLastWord(first, n)) {
            // The three rows share their offset: the words are found once.
            for (int w = 0; w < m_words; ++w) {
                const CDataSet::Index at = first + CDataSet::Index{64} * w;
                const auto byte = static_cast<std::size_t>(at >> 3);
                const int shift = static_cast<int>(at & 7);
                const std::uint64_t mask = LowBits(n - 64 * w);
                z[w] = WordAt(m_data.Z.GetBytes() + byte, shift) & mask;
                x[w] = WordAt(m_data.X.values.GetBytes() + byte, shift) & mask;
                missing[w] = WordAt(m_data.X.missing.GetBytes() + byte, shift) & mask;
            }
        } else {
            m_data.Z.CopyRow(first, n, z);
            m_data.X.values.CopyRow(first, n, x);
            m_data.X.missing.CopyRow(first, n, missing);
        }
        return RowText::PutRows(z, x, missing, n, out);
    }

    // Whether the row of n bits from first can be read a word and a byte at a
    // time, every read within the arrays' bytes.
    bool EndsBeforeLastWord(CDataSet::Index first, int n) const noexcept
    {
        const CDataSet::Index lastWord = first + CDataSet::Index{64} * (m_words - 1);
        return n > 0 && (lastWord >> 3) + 9 <= m_cellBytes;
    }

    // The bits of bits from a byte on at a shift of 0 to 7, as one word.
    static std::uint64_t WordAt(const unsigned char* bytes, int shift) noexcept
    {
        std::uint64_t word;
        std::memcpy(&word, bytes, sizeof word);
        // Two steps, so that a shift of 0 moves the ninth byte out entirely.
        return word >> shift | (std::uint64_t{bytes[8]} << 1) << (63 - shift);
    }

    // The low bits of a word that an entry count of a row's word covers.
    static std::uint64_t LowBits(int entries) noexcept
    {
        return entries >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << entries) - 1;
    }

    const CDataSet& m_data;
    const CKeyList& m_keys;
    int m_words;
    CDataSet::Index m_cellBytes;  // the bytes of each bit matrix of the rows
    std::vector<std::string> m_hospitals;
};

namespace {

// The header texts of the figures of one subject, each after a comma.
void WriteHeaders(Qor::CTextFile& file, ESubject subject)
{
    for (const CModelFigure& figure : kModelFigures) {
        if (figure.subject == subject) file << Qor::endf << figure.header;
    }
}

void WriteRecordHeader(Qor::CTextFile& file, const CDataSet& data)
{
    file << "Key,HospId,Y";
    WriteHeaders(file, ESubject::Outcome);
    file << Qor::endf << "P";
    WriteHeaders(file, ESubject::Poa);
    for (int j = 0; j < data.nVariables; ++j) {
        file << Qor::endf;
        Qor::WriteCsvField(file, data.zNames[j].GetView());
    }
    for (int j = 0; j < data.nVariables; ++j) {
        file << Qor::endf;
        Qor::WriteCsvField(file, data.xNames[j].GetView());
    }
    file << Qor::endr;
}

void WriteRecordLines(Qor::CTextFile& file, const CKeyList& keys, const CDataSet& data, const CRecordRates& rates)
{
    WriteRecordHeader(file, data);
    const CRecordFormatter formatter(data, keys);
    const int size = ChunkRecords(data);
    const int chunks = (data.nRecords + size - 1) / size;
    WriteInOrder(chunks, Qor::AvailableThreads(), [&](int chunk, std::string& text) {
        const int first = chunk * size;
        formatter.Format(first, std::min(first + size, data.nRecords), FiguresOf(rates, first), text);
    }, file);
}

}  // namespace

void WriteHospitalResults(const Qor::CString& path, const CHospitalRates& rates)
{
    Qor::CTextFile file;
    file.Open(path.GetText(), Qor::CTextFile::modeWrite);
    WriteHospitalResults(file, rates);
    file.Close();
}

void WriteHospitalResults(Qor::CTextFile& file, const CHospitalRates& rates)
{
    file << "HospitalID";
    for (const char* header : HospitalHeaders()) file << Qor::endf << header;
    file << Qor::endr;
    const auto columns = HospitalColumns(rates);
    for (int h = 0; h < rates.hospitalIds.GetCount(); ++h) {
        Qor::WriteCsvField(file, rates.hospitalIds[h].GetView());
        for (const Qor::CArray<CAverage>* column : columns) {
            file << Qor::endf;
            WriteFigure(file, (*column)[h]);
        }
        file << Qor::endr;
    }
}

void WriteRecordResults(const Qor::CString& path, const Qor::CString& dataFile, const CDataSet& data,
                        const CRecordRates& rates)
{
    Qor::CTextFile file;
    file.Open(path.GetText(), Qor::CTextFile::modeWrite);
    CKeyList keys;
    Qor::OnFile("data file " + std::string(dataFile.GetText()), [&] { keys.Read(dataFile, data.nRecords); });
    WriteRecordLines(file, keys, data, rates);
    file.Close();
}

void WriteRecordResults(const Qor::CString& path, const CKeyList& keys, const CDataSet& data,
                        const CRecordRates& rates)
{
    Qor::CTextFile file;
    file.Open(path.GetText(), Qor::CTextFile::modeWrite);
    WriteRecordLines(file, keys, data, rates);
    file.Close();
}

namespace {

// Formatted ranges waiting for their turn hold at most this much text before
// the threads that finished later ranges wait for the earlier ones.
constexpr std::size_t kReadyLimit = std::size_t{64} << 20;

}  // namespace

CRecordResultsStream::CRecordResultsStream(const Qor::CString& path, const CKeyList& keys, const CDataSet& data,
                                           const CRecordRates& rates)
    : m_path(path), m_data(data), m_rates(rates), m_formatter(std::make_unique<CRecordFormatter>(data, keys))
{
}

CRecordResultsStream::~CRecordResultsStream() = default;

// Creates the file and writes the header: the writing thread does it before
// the first records, so that a file that cannot be created fails as late as
// it would when written after the hospital results.
void CRecordResultsStream::Begin()
{
    if (m_headerWritten) return;
    m_file.Open(m_path.GetText(), Qor::CTextFile::modeWrite);
    WriteRecordHeader(m_file, m_data);
    m_headerWritten = true;
}

void CRecordResultsStream::Fail(std::exception_ptr failure) noexcept
{
    const std::lock_guard<std::mutex> lock(m_lock);
    if (!m_failure) m_failure = failure;
    m_drained.notify_all();
}

// A range is formatted a few megabytes at a time, each piece only once the
// queue has room for it or it is next: the memory held stays bounded however
// big a hospital is.  The piece that is next never waits, and the pieces are
// started in record order, so the queue always drains.
void CRecordResultsStream::OnRecordsDone(int first, int end, const CRecordFigures& figures) noexcept
{
    const int step = ChunkRecords(m_data);
    for (int from = first; from < end; from += step) {
        const int to = std::min(from + step, end);
        CTextBuffer text;
        const std::size_t bound = m_formatter->Bound(from, to);
        {
            std::unique_lock<std::mutex> lock(m_lock);
            m_drained.wait(lock, [&] { return m_failure || from == m_next || m_readyBytes <= kReadyLimit; });
            if (m_failure) return;
            TakeSpare(bound, text);
        }
        try {
            text.Reserve(bound);
            const CRecordFigures piece = figures.From(from - first);
            text.size = static_cast<std::size_t>(m_formatter->Format(from, to, piece, text.data.get()) - text.data.get());
        } catch (...) {
            Fail(std::current_exception());
            return;
        }
        std::unique_lock<std::mutex> lock(m_lock);
        if (m_failure) return;
        m_readyBytes += text.size;
        m_ready.emplace(from, CPending{to, std::move(text)});
        if (!m_writing) WriteReady(lock);
    }
}

// Writes the ranges that are next in record order; the one thread that
// writes at a time releases the lock while it writes.  The ranges that are
// next one after another go out together, their room on the disk reserved
// at once: a writer that has fallen behind catches up with fewer requests.
void CRecordResultsStream::WriteReady(std::unique_lock<std::mutex>& lock) noexcept
{
    m_writing = true;
    while (!m_failure && !m_ready.empty() && m_ready.begin()->first == m_next) {
        m_batch.clear();
        std::size_t bytes = 0;
        int end = m_next;
        try {
            while (!m_ready.empty() && m_ready.begin()->first == end) {
                m_batch.push_back(m_ready.extract(m_ready.begin()));
                end = m_batch.back().mapped().end;
                bytes += m_batch.back().mapped().text.size;
            }
        } catch (...) {
            // No room for the list: the run fails, as when a range cannot be formatted.
            if (!m_failure) m_failure = std::current_exception();
            break;
        }
        lock.unlock();
        try {
            Begin();
            m_file.ReserveNext(bytes);
            for (const auto& node : m_batch) m_file.Write(node.mapped().text.data.get(), node.mapped().text.size);
        } catch (...) {
            lock.lock();
            if (!m_failure) m_failure = std::current_exception();
            break;
        }
        lock.lock();
        m_readyBytes -= bytes;
        m_next = end;
        try {
            for (auto& node : m_batch) m_spare.push_back(std::move(node.mapped().text));
        } catch (...) {
            // A buffer that cannot be kept is handed back; later ranges take new ones.
        }
        m_drained.notify_all();
    }
    m_writing = false;
    m_drained.notify_all();
}

// A buffer that held written text and holds n bytes, if there is one, or
// else the last one kept, which then grows.  The pages of a new buffer cost
// the system a fault each when first written, which the formatting felt as
// much as the text itself; a reused buffer has its pages.
void CRecordResultsStream::TakeSpare(std::size_t n, CTextBuffer& text) noexcept
{
    if (m_spare.empty()) return;
    auto fits = std::find_if(m_spare.begin(), m_spare.end(), [n](const CTextBuffer& spare) { return spare.capacity >= n; });
    if (fits == m_spare.end()) fits = m_spare.end() - 1;
    text = std::move(*fits);
    *fits = std::move(m_spare.back());
    m_spare.pop_back();
}

// Capacities are whole steps of a megabyte, so that ranges of different
// sizes take each other's buffers; pages never written cost no memory.
void CRecordResultsStream::CTextBuffer::Reserve(std::size_t n)
{
    if (n <= capacity) return;
    constexpr std::size_t kStep = std::size_t{1} << 20;
    const std::size_t rounded = (n + kStep - 1) / kStep * kStep;
    data = std::make_unique_for_overwrite<char[]>(rounded);
    capacity = rounded;
}

void CRecordResultsStream::Finish()
{
    if (m_failure) std::rethrow_exception(m_failure);
    Begin();
    const int first = m_next;
    const int size = ChunkRecords(m_data);
    const int chunks = (m_data.nRecords - first + size - 1) / size;
    WriteInOrder(chunks, Qor::AvailableThreads(), [&](int chunk, std::string& text) {
        const int from = first + chunk * size;
        m_formatter->Format(from, std::min(from + size, m_data.nRecords), FiguresOf(m_rates, from), text);
    }, m_file);
    m_next = m_data.nRecords;
    m_file.Close();
}
