// FunnelPlot.cpp - an SVG funnel plot of O/E against E for one population
#include "report/FunnelPlot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "report/ReportText.h"

namespace {

constexpr double kLeft = 64.0;
constexpr double kRight = 700.0;
constexpr double kTop = 18.0;
constexpr double kBottom = 380.0;
constexpr double kCharWidth = 8.2;  // of the bold 11 px label font (digits measure 7.9 in Chromium)
// An 11 px label as browsers measure it: ascent above the baseline, descent below.
constexpr double kLabelAscent = 11.5;
constexpr double kLabelDescent = 3.5;

struct CScale {
    double logMin = 0.0;
    double logMax = 1.0;
    double yMax = 2.0;

    double X(double expected) const noexcept
    {
        return kLeft + (std::log10(expected) - logMin) / (logMax - logMin) * (kRight - kLeft);
    }
    // Unclamped beyond a few plot heights, where the clip path hides the curve anyway.
    double Y(double ratio) const noexcept { return kBottom - std::min(ratio, 4.0 * yMax) / yMax * (kBottom - kTop); }
};

struct CBox {
    double x0, y0, x1, y1;

    bool Overlaps(const CBox& o) const noexcept { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
    bool InFrame() const noexcept { return x0 >= kLeft + 2 && x1 <= kRight - 2 && y0 >= kTop + 2 && y1 <= kBottom - 2; }
};

void AppendCoordinate(std::string& svg, double value)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
    svg.append(buffer);
}

std::vector<const CHospitalFigures*> Present(const std::vector<CHospitalFigures>& hospitals, EPopulation population)
{
    std::vector<const CHospitalFigures*> points;
    for (const CHospitalFigures& h : hospitals) {
        if (h.population[population].present) points.push_back(&h);
    }
    return points;
}

// The largest O/E of a hospital that is not small sets the top (all hospitals
// when every one is small), so that one tiny hospital does not squash the rest.
double TopRatio(const std::vector<const CHospitalFigures*>& points, EPopulation population)
{
    double all = 0.0;
    double large = 0.0;
    for (const CHospitalFigures* h : points) {
        all = std::max(all, h->population[population].ratio);
        if (!h->small) large = std::max(large, h->population[population].ratio);
    }
    return large > 0.0 ? large : all;
}

double TickStep(double yMax) noexcept
{
    for (double step : {0.1, 0.2, 0.25, 0.5, 1.0, 2.0, 2.5, 5.0, 10.0, 20.0, 25.0, 50.0, 100.0}) {
        if (yMax / step <= 8.0) return step;
    }
    return std::pow(10.0, std::ceil(std::log10(yMax / 8.0)));
}

CScale ScaleFor(const std::vector<const CHospitalFigures*>& points, EPopulation population, const CLimitCurves& curves)
{
    CScale scale;
    scale.logMin = std::log10(curves.grid.front());
    scale.logMax = std::log10(curves.grid.back());
    const double top = std::max(1.5, TopRatio(points, population) * 1.08);
    const double step = TickStep(top);
    scale.yMax = std::ceil(top / step - 1e-9) * step;
    return scale;
}

void AppendXTicks(std::string& svg, const CScale& scale)
{
    for (int decade = static_cast<int>(std::floor(scale.logMin)); decade <= static_cast<int>(std::ceil(scale.logMax));
         ++decade) {
        for (int mantissa : {1, 2, 5}) {
            const double value = mantissa * std::pow(10.0, decade);
            if (std::log10(value) < scale.logMin || std::log10(value) > scale.logMax) continue;
            const double x = scale.X(value);
            svg.append("<line class=\"tick\" x1=\"");
            AppendCoordinate(svg, x);
            svg.append("\" x2=\"");
            AppendCoordinate(svg, x);
            svg.append("\" y1=\"380\" y2=\"386\"/><text class=\"xt\" x=\"");
            AppendCoordinate(svg, x);
            svg.append("\" y=\"399\">");
            AppendNumber(svg, value);
            svg.append("</text>");
        }
    }
}

void AppendAxes(std::string& svg, const CScale& scale)
{
    svg.append("<g class=\"axes\"><rect class=\"frame\" x=\"64\" y=\"18\" width=\"636\" height=\"362\"/>");
    AppendXTicks(svg, scale);
    const double step = TickStep(scale.yMax);
    for (int i = 0; i * step <= scale.yMax + 1e-9; ++i) {
        const double v = i * step;
        svg.append("<line class=\"grid\" x1=\"64\" x2=\"700\" y1=\"");
        AppendCoordinate(svg, scale.Y(v));
        svg.append("\" y2=\"");
        AppendCoordinate(svg, scale.Y(v));
        svg.append("\"/><text class=\"yt\" x=\"58\" y=\"");
        AppendCoordinate(svg, scale.Y(v) + 4.0);
        svg.append("\">");
        AppendNumber(svg, v);
        svg.append("</text>");
    }
    svg.append("<text class=\"axis-title\" x=\"382\" y=\"420\">expected events E (log scale)</text>"
               "<text class=\"axis-title\" transform=\"translate(16 199) rotate(-90)\">observed / expected</text></g>");
}

struct CVertex {
    double expected;
    double ratio;
};

void AppendPolyline(std::string& svg, const CScale& scale, const char* cssClass, const std::vector<CVertex>& curve)
{
    svg.append("<polyline class=\"");
    svg.append(cssClass);
    svg.append("\" points=\"");
    for (std::size_t i = 0; i < curve.size(); ++i) {
        if (i > 0) svg.push_back(' ');
        AppendCoordinate(svg, scale.X(curve[i].expected));
        svg.push_back(',');
        AppendCoordinate(svg, scale.Y(curve[i].ratio));
    }
    svg.append("\"/>");
}

// A limit on the grid; where it leaves 0 with a jump (the log scale's lower
// limits), the jump is found by bisection and drawn upright, so that no chord
// cuts the corner.
template <class Limit>
std::vector<CVertex> Curve(const std::vector<double>& grid, const std::vector<double>& values, bool jumps,
                           Limit refine)
{
    std::vector<CVertex> curve;
    for (std::size_t i = 0; i < grid.size(); ++i) {
        if (jumps && i > 0 && values[i - 1] == 0.0 && values[i] > 0.0) {
            double low = grid[i - 1];
            double high = grid[i];
            for (int k = 0; k < 60; ++k) {
                const double middle = std::sqrt(low * high);
                (refine(middle) > 0.0 ? high : low) = middle;
            }
            curve.push_back({high, 0.0});
            curve.push_back({high, refine(high)});
        }
        curve.push_back({grid[i], values[i]});
    }
    return curve;
}

double LimitOf(const CLimitSet& s, int line) noexcept
{
    const double byLine[4] = {s.low998, s.low95, s.high95, s.high998};
    return byLine[line];
}

// Four curves of one kind of limit, in the order low 99.8, low 95, high 95,
// high 99.8.  Only the adjusted ones can jump; the exact ones leave 0 smoothly.
void AppendLimitSet(std::string& svg, const CScale& scale, const CLimitCurves& curves, const CFunnelLimits& limits,
                    bool exact)
{
    static const char* const kClasses[2][4] = {
        {"limit l998 lo", "limit l95 lo", "limit l95 hi", "limit l998 hi"},
        {"limit raw l998 lo", "limit raw l95 lo", "limit raw l95 hi", "limit raw l998 hi"}};
    const std::vector<CLimitSet>& sets = exact ? curves.exact : curves.adjusted;
    for (int k = 0; k < 4; ++k) {
        std::vector<double> values;
        for (const CLimitSet& s : sets) values.push_back(LimitOf(s, k));
        const auto refine = [&limits, k](double e) { return LimitOf(limits.Adjusted(e), k); };
        const bool jumps = !exact && limits.HasAdjustment();
        AppendPolyline(svg, scale, kClasses[exact ? 1 : 0][k], Curve(curves.grid, values, jumps, refine));
    }
}

void AppendLimits(std::string& svg, const CScale& scale, const CPopulationAssessment& assessment, int plot)
{
    svg.append("<g class=\"limits\" clip-path=\"url(#clip");
    svg.append(std::to_string(plot));
    svg.append(")\"><line class=\"target\" x1=\"64\" x2=\"700\" y1=\"");
    AppendCoordinate(svg, scale.Y(1.0));
    svg.append("\" y2=\"");
    AppendCoordinate(svg, scale.Y(1.0));
    svg.append("\"/>");
    if (assessment.limits.HasAdjustment()) AppendLimitSet(svg, scale, assessment.curves, assessment.limits, true);
    AppendLimitSet(svg, scale, assessment.curves, assessment.limits, false);
    svg.append("</g>");
}

const char* BandClass(const CHospitalAssessment& a) noexcept
{
    if (a.adjustedBand998 == EBand::kHigher) return "higher998";
    if (a.adjustedBand998 == EBand::kLower) return "lower998";
    if (a.adjustedBand95 == EBand::kHigher) return "higher95";
    if (a.adjustedBand95 == EBand::kLower) return "lower95";
    return "expected";
}

void AppendTooltip(std::string& svg, const CHospitalFigures& h, const CRatioFigures& f, const CHospitalAssessment& a)
{
    svg.append("<title>");
    AppendHtmlEscaped(svg, h.id);
    svg.append(": O/E ");
    AppendNumber(svg, f.ratio);
    svg.append(" (95% ");
    AppendNumber(svg, f.interval95.low);
    svg.append("\u2013");
    AppendNumber(svg, f.interval95.high);
    svg.append("), O ");
    AppendNumber(svg, f.observed);
    svg.append(", E ");
    AppendNumber(svg, f.expected);
    svg.append(", adjusted z ");
    AppendNumber(svg, a.adjustedZ);
    svg.append(", exact p ");
    AppendNumber(svg, f.pValue);
    svg.append(", ");
    svg.append(std::to_string(h.records));
    svg.append(h.small ? " records (small)" : " records");
    svg.append("</title>");
}

void AppendPoint(std::string& svg, const CScale& scale, const CHospitalFigures& h, EPopulation population,
                 const CHospitalAssessment& a, bool dense)
{
    const CRatioFigures& f = h.population[population];
    const double x = scale.X(f.expected);
    const bool over = f.ratio > scale.yMax;
    const double y = over ? kTop : scale.Y(f.ratio);
    svg.append("<g class=\"pt ");
    svg.append(BandClass(a));
    if (h.small) svg.append(" small");
    svg.append("\" data-id=\"");
    AppendHtmlEscaped(svg, h.id);
    svg.append("\">");
    if (over) {
        svg.append("<path class=\"mark\" d=\"M");
        AppendCoordinate(svg, x);
        svg.push_back(',');
        AppendCoordinate(svg, y - 1.0);
        svg.append(dense ? " l-4,7 h8 z\"/>" : " l-5,9 h10 z\"/>");
    } else {
        svg.append("<circle class=\"mark\" cx=\"");
        AppendCoordinate(svg, x);
        svg.append("\" cy=\"");
        AppendCoordinate(svg, y);
        svg.append(dense ? "\" r=\"3\"/>" : "\" r=\"4.5\"/>");
    }
    AppendTooltip(svg, h, f, a);
    svg.append("</g>");
}

struct CLabelled {
    const CHospitalFigures* hospital;
    double x;
    double y;
    double extremity;
};

// Places each label at the first of its candidate spots that stays in the
// frame and clear of the labels placed before it; returns how many found none.
std::size_t AppendLabels(std::string& svg, std::vector<CLabelled> outliers)
{
    std::stable_sort(outliers.begin(), outliers.end(),
                     [](const CLabelled& a, const CLabelled& b) { return a.extremity > b.extremity; });
    std::vector<CBox> placed;
    std::size_t unlabelled = 0;
    for (const CLabelled& o : outliers) {
        const double width = kCharWidth * static_cast<double>(o.hospital->id.size()) + 2.0;
        const double spots[6][2] = {{o.x + 7.0, o.y + 4.0},          {o.x - 7.0 - width, o.y + 4.0},
                                    {o.x + 3.0, o.y - 8.0},          {o.x + 3.0, o.y + 18.0},
                                    {o.x - 3.0 - width, o.y - 8.0}, {o.x - 3.0 - width, o.y + 18.0}};
        bool done = false;
        for (const auto& spot : spots) {
            const CBox box{spot[0], spot[1] - kLabelAscent, spot[0] + width, spot[1] + kLabelDescent};
            if (!box.InFrame()) continue;
            if (std::any_of(placed.begin(), placed.end(), [&](const CBox& b) { return b.Overlaps(box); })) continue;
            placed.push_back(box);
            svg.append("<text class=\"label\" x=\"");
            AppendCoordinate(svg, spot[0]);
            svg.append("\" y=\"");
            AppendCoordinate(svg, spot[1]);
            svg.append("\">");
            AppendHtmlEscaped(svg, o.hospital->id);
            svg.append("</text>");
            done = true;
            break;
        }
        unlabelled += done ? 0 : 1;
    }
    return unlabelled;
}

std::vector<CLabelled> Outliers(const std::vector<CHospitalFigures>& hospitals, const CPopulationAssessment& assessment,
                                const CScale& scale)
{
    std::vector<CLabelled> outliers;
    for (std::size_t i = 0; i < hospitals.size(); ++i) {
        const CHospitalAssessment& a = assessment.hospitals[i];
        if (!a.present || a.adjustedBand998 == EBand::kAsExpected) continue;
        const CRatioFigures& f = hospitals[i].population[assessment.population];
        const double y = f.ratio > scale.yMax ? kTop + 8.0 : scale.Y(f.ratio);
        outliers.push_back({&hospitals[i], scale.X(f.expected), y, std::fabs(a.adjustedZ)});
    }
    return outliers;
}

void AppendUnlabelledNote(std::string& svg, std::size_t unlabelled)
{
    if (unlabelled == 0) return;
    svg.append("<text class=\"note\" x=\"696\" y=\"374\">");
    svg.append(std::to_string(unlabelled));
    svg.append(unlabelled == 1 ? " outlier at 99.8% not labelled: see the table</text>"
                               : " outliers at 99.8% not labelled: see the table</text>");
}

void AppendOpening(std::string& svg, EPopulation population, std::size_t points, bool standalone)
{
    if (standalone) svg.append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    svg.append("<svg class=\"funnel");
    if (points > kDensePoints) svg.append(" dense");
    svg.append("\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 720 430\"");
    if (standalone) svg.append(" width=\"720\" height=\"430\"");
    svg.append(" role=\"img\" data-population=\"");
    AppendHtmlEscaped(svg, PopulationName(population));
    svg.append("\" data-points=\"");
    svg.append(std::to_string(points));
    svg.append("\">");
    if (standalone) {
        svg.append("<style>");
        svg.append(kFunnelPlotStyle);
        svg.append("</style>");
    }
}

}  // namespace

const char* const kFunnelPlotStyle =
    "svg.funnel{font:11px system-ui,sans-serif}"
    ".frame{fill:#fff;stroke:#9aa3b2}.grid{stroke:#eceff4}.tick{stroke:#9aa3b2}"
    ".xt{text-anchor:middle;fill:#4a5260}.yt{text-anchor:end;fill:#4a5260}.axis-title{text-anchor:middle;fill:#1d2330}"
    ".target{stroke:#1d2330;stroke-width:1}.limit{fill:none;stroke-width:1.6}.limit.raw{stroke-width:0.7;opacity:.8}"
    ".l95{stroke:#4d7cc7;stroke-dasharray:5 4}.l998{stroke:#1f3d7a}"
    ".pt .mark{stroke-width:1.5}.pt:hover .mark{stroke:#000;stroke-width:2.5}"
    ".expected .mark{fill:#9aa3b2;stroke:#6b7484}.higher95 .mark{fill:#f2a541;stroke:#b86f00}"
    ".higher998 .mark{fill:#d7263d;stroke:#8c0f1f}.lower95 .mark{fill:#7fc8a9;stroke:#2f8a63}"
    ".lower998 .mark{fill:#1b998b;stroke:#0c5e55}.small .mark{fill:#fff;stroke-dasharray:2 1.5}"
    ".dense .mark{fill-opacity:.45;stroke-opacity:.55;stroke-width:1}"
    ".pt.hit .mark{stroke:#000;stroke-width:3;fill-opacity:1;stroke-opacity:1}"
    ".label{fill:#1d2330;font-weight:600}.note{text-anchor:end;fill:#4a5260}.empty{text-anchor:middle;fill:#6b7484}";

CFunnelPlotSvgs FunnelPlotSvgs(const std::vector<CHospitalFigures>& hospitals, const CPopulationAssessment& assessment)
{
    const EPopulation population = assessment.population;
    const std::vector<const CHospitalFigures*> points = Present(hospitals, population);
    std::string body;
    std::string unlabelledAttribute;
    if (points.empty()) {
        body.append("<text class=\"empty\" x=\"360\" y=\"215\">no hospital has expected events here</text></svg>");
    } else {
        const CScale scale = ScaleFor(points, population, assessment.curves);
        body.append("<defs><clipPath id=\"clip");
        body.append(std::to_string(static_cast<int>(population)));
        body.append("\"><rect x=\"64\" y=\"18\" width=\"636\" height=\"362\"/></clipPath></defs>");
        AppendAxes(body, scale);
        AppendLimits(body, scale, assessment, static_cast<int>(population));
        body.append("<g class=\"points\">");
        const bool dense = points.size() > kDensePoints;
        for (std::size_t i = 0; i < hospitals.size(); ++i) {
            const CHospitalAssessment& a = assessment.hospitals[i];
            if (a.present) AppendPoint(body, scale, hospitals[i], population, a, dense);
        }
        body.append("</g><g class=\"labels\">");
        const std::size_t unlabelled = AppendLabels(body, Outliers(hospitals, assessment, scale));
        body.append("</g>");
        AppendUnlabelledNote(body, unlabelled);
        body.append("</svg>");
        unlabelledAttribute = " data-unlabelled=\"" + std::to_string(unlabelled) + "\"";
    }
    CFunnelPlotSvgs svgs;
    for (const bool standalone : {false, true}) {
        std::string& svg = standalone ? svgs.standalone : svgs.embedded;
        AppendOpening(svg, population, points.size(), standalone);
        svg.insert(svg.find(" role="), unlabelledAttribute);
        svg.append(body);
    }
    return svgs;
}

std::string FunnelPlotSvg(const std::vector<CHospitalFigures>& hospitals, const CPopulationAssessment& assessment,
                          bool standalone)
{
    CFunnelPlotSvgs svgs = FunnelPlotSvgs(hospitals, assessment);
    return std::move(standalone ? svgs.standalone : svgs.embedded);
}

const char* FunnelPlotFileName(EPopulation population) noexcept
{
    static const char* const names[kPopulations] = {"funnel-Y-Z.svg", "funnel-Y-X.svg", "funnel-Y-X-P0.svg",
                                                    "funnel-Y-X-P0-MCMC.svg"};
    return names[population];
}
