// SummaryWriter.cpp - hospital_summary.csv: counts, O/E, tests, intervals, spreads and adjusted judgements per hospital
#include "report/SummaryWriter.h"

#include <algorithm>
#include <cassert>

#include "library/CWorkerPool.h"
#include "library/CsvFieldWriter.h"
#include "report/ReportText.h"

namespace {

const char* const kRateColumns[6] = {"Y", "Y|Z", "Y|X", "Y,P=0", "Y|X,P=0", "Y|X,P=0 MCMC"};

void AddPopulationHeader(std::vector<std::string>& header, EPopulation population)
{
    const std::string name = PopulationName(population);
    for (const char* suffix : {" O", " E", " O/E", " p", " O/E 95% low", " O/E 95% high", " band 95%", " band 99.8%"}) {
        header.push_back(name + suffix);
    }
    if (!IsImputed(population)) return;
    header.push_back(name + " O/E between-pass SD");
    header.push_back(name + " O/E combined variance");
}

void AppendField(std::string& line, double value, bool present)
{
    line.push_back(',');
    if (present) AppendNumber(line, value);
}

void AppendBand(std::string& line, EBand band, bool present)
{
    line.push_back(',');
    if (present) line.append(BandName(band));
}

void AppendPopulation(std::string& line, const CRatioFigures& f, EPopulation population)
{
    for (double value : {f.observed, f.expected, f.ratio, f.pValue, f.interval95.low, f.interval95.high}) {
        AppendField(line, value, f.present);
    }
    AppendBand(line, f.band95, f.present);
    AppendBand(line, f.band998, f.present);
    if (!IsImputed(population)) return;
    AppendField(line, f.betweenSd, f.spreadPresent);
    AppendField(line, f.combinedVariance, f.spreadPresent);
}

struct CJudgementInput {
    const CRatioFigures& figures;
    const CHospitalAssessment& assessment;
};

struct CJudgementColumn {
    const char* suffix;
    bool imputedOnly;
    void (*append)(std::string& line, const CJudgementInput& in);
};

// The judgement columns of each population, in order: " z" gives "Y|X z".
using CIn = CJudgementInput;
const CJudgementColumn kJudgementColumns[] = {
    {" z", false,
     [](std::string& l, const CIn& j) { AppendField(l, j.assessment.z, j.assessment.present); }},
    {" adjusted z", false,
     [](std::string& l, const CIn& j) { AppendField(l, j.assessment.adjustedZ, j.assessment.present); }},
    {" adjusted band 95%", false,
     [](std::string& l, const CIn& j) { AppendBand(l, j.assessment.adjustedBand95, j.assessment.present); }},
    {" adjusted band 99.8%", false,
     [](std::string& l, const CIn& j) { AppendBand(l, j.assessment.adjustedBand998, j.assessment.present); }},
    {" q", false,
     [](std::string& l, const CIn& j) { AppendField(l, j.assessment.qValue, j.assessment.present); }},
    {" risk-standardised rate", false,
     [](std::string& l, const CIn& j) { AppendField(l, j.assessment.standardisedRate, j.assessment.present); }},
    {" risk-standardised rate 95% low", false,
     [](std::string& l, const CIn& j) { AppendField(l, j.assessment.standardisedRate95.low, j.assessment.present); }},
    {" risk-standardised rate 95% high", false,
     [](std::string& l, const CIn& j) { AppendField(l, j.assessment.standardisedRate95.high, j.assessment.present); }},
    {" O/E combined 95% low", true,
     [](std::string& l, const CIn& j) { AppendField(l, j.figures.combined95.low, j.figures.spreadPresent); }},
    {" O/E combined 95% high", true,
     [](std::string& l, const CIn& j) { AppendField(l, j.figures.combined95.high, j.figures.spreadPresent); }},
    {" O/E combined df", true,
     [](std::string& l, const CIn& j) { AppendField(l, j.figures.combinedDf, j.figures.spreadPresent); }},
    {" non-empty passes", true,
     [](std::string& l, const CIn& j) { AppendField(l, j.figures.nonEmptyPasses, j.figures.present); }},
};

void AddJudgementHeader(std::vector<std::string>& header, EPopulation population)
{
    for (const CJudgementColumn& column : kJudgementColumns) {
        if (!column.imputedOnly || IsImputed(population)) header.push_back(PopulationName(population) + std::string(column.suffix));
    }
}

void AppendJudgements(std::string& line, const CRatioFigures& figures, const CPopulationAssessment& assessment,
                      std::size_t hospital)
{
    const CJudgementInput in{figures, assessment.hospitals[hospital]};
    for (const CJudgementColumn& column : kJudgementColumns) {
        if (!column.imputedOnly || IsImputed(assessment.population)) column.append(line, in);
    }
}

const char* const kShrunkenColumns[8] = {" u mode",
                                         " u mean",
                                         " u SD",
                                         " shrunken ratio",
                                         " shrunken ratio 95% low",
                                         " shrunken ratio 95% high",
                                         " reliability",
                                         " smoothed rate"};

void AppendShrunken(std::string& line, const CShrunkenFigures& f)
{
    for (double value : {f.mode, f.mean, f.sd}) AppendField(line, value, f.present);
    for (double value : {f.ratio, f.low, f.high}) AppendField(line, value, f.ratioPresent);
    AppendField(line, f.reliability, f.present);
    AppendField(line, f.smoothedRate, f.ratioPresent);
}

// The line up to the random-effects columns.
std::string LineStart(const std::vector<CHospitalFigures>& hospitals,
                      const std::vector<CPopulationAssessment>& assessments, std::size_t i)
{
    const CHospitalFigures& h = hospitals[i];
    std::string line;
    Qor::AppendCsvField(line, h.id);
    AppendField(line, h.records, true);
    AppendField(line, h.small ? 1 : 0, true);
    AppendField(line, h.recordsP0, h.passesRan);
    AppendField(line, h.pMissingShare, true);
    AppendField(line, h.xMissingShare, true);
    for (int k = 0; k < kPopulations; ++k) AppendPopulation(line, h.population[k], static_cast<EPopulation>(k));
    for (const CPopulationAssessment& a : assessments) AppendJudgements(line, h.population[a.population], a, i);
    return line;
}

// The random-effects columns, the run's hospital results and the line end.
void AppendLineEnd(std::string& text, const CHospitalFigures& h)
{
    for (const CShrunkenFigures& shrunken : h.shrunken) AppendShrunken(text, shrunken);
    for (const CAverage& rate : h.rates) AppendField(text, rate.sum, rate.IsPresent());
    text.append("\r\n");
}

std::string HeaderLine()
{
    std::string text;
    const std::vector<std::string> header = SummaryHeader();
    for (std::size_t i = 0; i < header.size(); ++i) {
        if (i > 0) text.push_back(',');
        Qor::AppendCsvField(text, header[i]);
    }
    text.append("\r\n");
    return text;
}

}  // namespace

std::vector<std::string> SummaryHeader()
{
    std::vector<std::string> header = {"HospitalID",      "Records",         "Small",
                                       "Records P=0",     "P missing share", "X missing share"};
    for (int k = 0; k < kPopulations; ++k) AddPopulationHeader(header, static_cast<EPopulation>(k));
    for (int k = 0; k < kPopulations; ++k) AddJudgementHeader(header, static_cast<EPopulation>(k));
    for (int k = 0; k < kPopulations; ++k) {
        for (const char* suffix : kShrunkenColumns) header.push_back(PopulationName(static_cast<EPopulation>(k)) + std::string(suffix));
    }
    for (const char* rate : kRateColumns) header.push_back(rate);
    return header;
}

std::vector<std::string> SummaryLineStarts(const std::vector<CHospitalFigures>& hospitals,
                                           const std::vector<CPopulationAssessment>& assessments)
{
    std::vector<std::string> starts(hospitals.size());
    for (std::size_t i = 0; i < hospitals.size(); ++i) starts[i] = LineStart(hospitals, assessments, i);
    return starts;
}

void WriteHospitalSummary(const std::string& path, const std::vector<CHospitalFigures>& hospitals,
                          const std::vector<std::string>& lineStarts, int threads)
{
    assert(lineStarts.size() == hospitals.size() && "one line start per hospital");
    // Blocks of lines are made apart and joined in order.
    constexpr std::size_t kBlock = 64;
    std::vector<std::string> blocks((hospitals.size() + kBlock - 1) / kBlock);
    Qor::PoolFor(blocks.size(), threads, [&](std::size_t b, int) {
        const std::size_t end = std::min(hospitals.size(), (b + 1) * kBlock);
        for (std::size_t i = b * kBlock; i < end; ++i) {
            blocks[b].append(lineStarts[i]);
            AppendLineEnd(blocks[b], hospitals[i]);
        }
    });
    std::string text = HeaderLine();
    for (const std::string& block : blocks) text.append(block);
    WriteWholeFile(path, text);
}

void WriteHospitalSummary(const std::string& path, const std::vector<CHospitalFigures>& hospitals,
                          const std::vector<CPopulationAssessment>& assessments)
{
    WriteHospitalSummary(path, hospitals, SummaryLineStarts(hospitals, assessments), 1);
}

std::string OverdispersionCsv(const std::vector<CPopulationAssessment>& assessments)
{
    std::string text = "Population,Method,Share,Hospitals,phi,tau2\r\n";
    for (const CPopulationAssessment& a : assessments) {
        const COverdispersion& od = a.limits.Overdispersion();
        Qor::AppendCsvField(text, PopulationName(a.population));
        text.push_back(',');
        text.append(MethodName(od.settings.method));
        AppendField(text, od.settings.share, true);
        AppendField(text, od.hospitals, true);
        AppendField(text, od.phi, od.hospitals > 0);
        AppendField(text, od.tau2, od.hospitals > 0);
        text.append("\r\n");
    }
    return text;
}
