// FunnelPlot.h - an SVG funnel plot of O/E against E for one population
//
// The horizontal axis is logarithmic, so that hospitals of every size can be
// told apart; both axes span the data's range.  The bold lines are the
// adjusted 95 % and 99.8 % limits, the thin ones the exact Poisson limits
// (drawn only when they differ).  A point's colour is its position against the
// bold lines, so no point inside them is coloured and none outside is grey.
// Points above the plotted range (small hospitals only) sit on its top edge as
// triangles.  Outliers at 99.8 % are labelled, the most extreme first, where a
// label fits without overlapping another; the plot says how many are not.
// Above kDensePoints points the marks are smaller and semi-transparent.
#pragma once

#include <string>
#include <vector>

#include "report/CHospitalFigures.h"
#include "report/CPopulationAssessment.h"

inline constexpr std::size_t kDensePoints = 300;

// The style rules of the plots, for the page and for the standalone files.
extern const char* const kFunnelPlotStyle;

// The SVG element for the population; standalone adds the XML declaration and
// the style rules, for a file of its own.
std::string FunnelPlotSvg(const std::vector<CHospitalFigures>& hospitals, const CPopulationAssessment& assessment,
                          bool standalone);

// Both forms at once, the plot itself drawn once.
struct CFunnelPlotSvgs {
    std::string embedded;    // for the page
    std::string standalone;  // for a file of its own
};
CFunnelPlotSvgs FunnelPlotSvgs(const std::vector<CHospitalFigures>& hospitals, const CPopulationAssessment& assessment);

// "funnel-Y-Z.svg", "funnel-Y-X.svg", "funnel-Y-X-P0.svg", "funnel-Y-X-P0-MCMC.svg".
const char* FunnelPlotFileName(EPopulation population) noexcept;
