// CPopulationAssessment.h - per population: overdispersion, limits, adjusted bands, q-values, standardised rates
//
// Everything here is a judgement across hospitals, made after each hospital's
// own figures are known: the population's overdispersion from the z of every
// hospital with E above 0, each hospital's position against the adjusted funnel
// limits, Benjamini-Hochberg q-values of the exact p-values, and the
// risk-standardised rate, O/E times the population's observed rate (its events
// over its records, summed over the hospitals with E above 0).
#pragma once

#include <vector>

#include "report/CHospitalFigures.h"
#include "report/FunnelLimits.h"
#include "report/Overdispersion.h"

struct CHospitalAssessment {
    bool present = false;  // the hospital's E is above 0
    double z = 0.0;
    double adjustedZ = 0.0;
    EBand adjustedBand95 = EBand::kAsExpected;
    EBand adjustedBand998 = EBand::kAsExpected;
    double qValue = 1.0;
    double standardisedRate = 0.0;
    CInterval standardisedRate95;
};

struct CPopulationAssessment {
    EPopulation population = kYGivenZ;
    CFunnelLimits limits{COverdispersion{}};
    CLimitCurves curves;        // empty when no hospital has E above 0
    double observedRate = 0.0;  // events over records of the population
    std::vector<CHospitalAssessment> hospitals;  // in data order
};

// Benjamini-Hochberg q-values of the p-values, in their order.
std::vector<double> BenjaminiHochberg(const std::vector<double>& pValues);

CPopulationAssessment AssessPopulation(const std::vector<CHospitalFigures>& hospitals, EPopulation population,
                                       const COverdispersionSettings& settings);

// One assessment per population, in population order, the populations
// assessed on up to threads threads.
std::vector<CPopulationAssessment> AssessPopulations(const std::vector<CHospitalFigures>& hospitals,
                                                     const COverdispersionSettings& settings, int threads = 1);
