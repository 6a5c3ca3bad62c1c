// HtmlReport.h - report.html: funnel plots, the sortable hospital table, the run's counts, how to read it
//
// One self-contained page: inline CSS, inline SVG and a small inline script
// for sorting and for finding a hospital; a content security policy forbids every load from elsewhere.
// The page reads the same without the script, only unsorted and without search.
#pragma once

#include <string>
#include <vector>

#include "report/CHospitalFigures.h"
#include "report/CPopulationAssessment.h"

struct CReportContext {
    std::string controlFile;
    std::string dataFile;
    std::string coefficientFile;
    int passes = 0;
    int records = 0;
    int smallRecords = 30;
    std::string logText;  // the counts the run logged while reading its inputs
    std::string randomEffectsHtml;  // the random-effects section, drawn by its own module
};

// The page around its random-effects section and run log: what the rest of
// the figures give, made while the random-effects fits still run.
struct CPageParts {
    std::string beforeRandomEffects;  // the head, the run's facts and the funnel plots
    std::string afterRandomEffects;   // the hospital table and how to read the page
};

// The context's log and random-effects section are not read; plots holds
// each assessment's funnel plot as FunnelPlotSvg draws it for the page.
CPageParts HtmlPageParts(const CReportContext& context, const std::vector<CHospitalFigures>& hospitals,
                         const std::vector<CPopulationAssessment>& assessments, const std::vector<std::string>& plots);
// The two parts alone, to be made at the same time.
std::string HtmlPageStart(const CReportContext& context, const std::vector<CHospitalFigures>& hospitals,
                          const std::vector<CPopulationAssessment>& assessments, const std::vector<std::string>& plots);
std::string HtmlPageTable(const CReportContext& context, const std::vector<CHospitalFigures>& hospitals,
                          const std::vector<CPopulationAssessment>& assessments);

std::string HtmlReportText(const CReportContext& context, const std::vector<CHospitalFigures>& hospitals,
                           const std::vector<CPopulationAssessment>& assessments);

// The whole page: the parts with the context's random-effects section and log.
void WriteHtmlReport(const std::string& path, const CReportContext& context, const CPageParts& parts);
