// SummaryWriter.h - hospital_summary.csv: counts, O/E, tests, intervals, spreads and adjusted judgements per hospital
//
// RFC 4180: a header line, one line per hospital in data order, CRLF line
// ends, fields quoted only when they hold a comma, a quote or a line end.  An
// absent figure is an empty field.  Each population's own figures come first,
// then each population's judgements across hospitals (z, adjusted z and bands,
// q-value, risk-standardised rate, combined imputation interval); the last six
// columns repeat the hospital results of the run, digit for digit.
#pragma once

#include <string>
#include <vector>

#include "report/CHospitalFigures.h"
#include "report/CPopulationAssessment.h"

// The header fields in order.
std::vector<std::string> SummaryHeader();

void WriteHospitalSummary(const std::string& path, const std::vector<CHospitalFigures>& hospitals,
                          const std::vector<CPopulationAssessment>& assessments);

// Each hospital's line up to its random-effects columns: all that the
// random-effects fits do not change, made while they still run.
std::vector<std::string> SummaryLineStarts(const std::vector<CHospitalFigures>& hospitals,
                                           const std::vector<CPopulationAssessment>& assessments);
// The file from those line starts and the hospitals' random-effects figures,
// the lines made on up to threads threads.
void WriteHospitalSummary(const std::string& path, const std::vector<CHospitalFigures>& hospitals,
                          const std::vector<std::string>& lineStarts, int threads);

// overdispersion.csv: Population, Method, Share, Hospitals, phi, tau2, one line per population.
std::string OverdispersionCsv(const std::vector<CPopulationAssessment>& assessments);
