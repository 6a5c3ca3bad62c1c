// CaterpillarPlot.h - the random-effects section of the page: caterpillar plots and raw against shrunken ratios
//
// A caterpillar plot ranks the hospitals by their shrunken ratio and draws
// each one's 95 % interval as a vertical stroke, on a log axis; hospitals
// whose interval leaves 1 are coloured.  Beside it, each hospital's raw O/E
// against its shrunken ratio shows how far the model pulls small hospitals
// toward 1.  Both draw all hospitals as a few path elements, so that the page
// stays light and legible with thousands of hospitals; only the coloured ones
// carry a label on hover.
#pragma once

#include <string>
#include <vector>

#include "report/CHospitalFigures.h"
#include "report/ShrunkenRatios.h"

std::string CaterpillarSvg(const std::vector<CHospitalFigures>& hospitals, EPopulation population);
std::string ShrinkageSvg(const std::vector<CHospitalFigures>& hospitals, EPopulation population);
// The page's section: the fits of every population and both plots of each,
// the populations drawn on up to threads threads.
std::string RandomEffectsSection(const std::vector<CHospitalFigures>& hospitals, const CRandomEffects& effects,
                                 int threads = 1);
