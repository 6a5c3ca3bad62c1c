// CaterpillarPlot.cpp - the random-effects section of the page: caterpillar plots and raw against shrunken ratios
#include "report/CaterpillarPlot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "library/CWorkerPool.h"
#include "report/ReportText.h"

namespace {

constexpr double kLeft = 64.0;
constexpr double kRight = 700.0;
constexpr double kTop = 18.0;
constexpr double kBottom = 380.0;
constexpr double kSmallest = 1.0 / 16.0;  // the log axes stop at 1/16 and 16
constexpr std::size_t kMaxLabelled = 400;

const char* const kAbove = "#d7263d";
const char* const kBelow = "#1b998b";
const char* const kInside = "#6b7484";

struct CLogAxis {
    double low = 0.5;
    double high = 2.0;
    double from = kBottom;  // pixel of low
    double to = kTop;       // pixel of high

    double At(double value) const noexcept
    {
        const double v = std::clamp(value, low, high);
        return from + (std::log(v) - std::log(low)) / (std::log(high) - std::log(low)) * (to - from);
    }
};

// A range that holds every value given, widened to whole steps of the ticks.
CLogAxis AxisFor(double low, double high, double from, double to)
{
    CLogAxis axis;
    axis.low = std::clamp(std::min(low, 0.8), kSmallest, 1.0);
    axis.high = std::clamp(std::max(high, 1.25), 1.0, 1.0 / kSmallest);
    axis.from = from;
    axis.to = to;
    return axis;
}

void Append(std::string& svg, double value)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
    svg.append(buffer);
}

const double kTicks[] = {1.0 / 16, 0.125, 0.25, 0.5, 0.8, 1.0, 1.25, 2.0, 4.0, 8.0, 16.0};

void AppendYAxis(std::string& svg, const CLogAxis& axis, const char* title)
{
    for (double tick : kTicks) {
        if (tick < axis.low || tick > axis.high) continue;
        const double y = axis.At(tick);
        svg.append("<line class=\"grid\" x1=\"64\" x2=\"700\" y1=\"");
        Append(svg, y);
        svg.append("\" y2=\"");
        Append(svg, y);
        svg.append("\"/><text class=\"yt\" x=\"58\" y=\"");
        Append(svg, y + 4.0);
        svg.append("\">");
        AppendNumber(svg, tick);
        svg.append("</text>");
    }
    svg.append("<text class=\"axis-title\" transform=\"translate(16 199) rotate(-90)\">").append(title).append("</text>");
}

void AppendOpen(std::string& svg, const char* kind, const char* label)
{
    svg.append("<svg class=\"").append(kind).append("\" style=\"width:100%;height:auto;font-size:11px\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 720 430\" role=\"img\" "
               "aria-label=\"");
    AppendHtmlEscaped(svg, label);
    svg.append("\"><rect class=\"frame\" x=\"64\" y=\"18\" width=\"636\" height=\"362\"/>");
}

void AppendEmpty(std::string& svg)
{
    svg.append("<text class=\"empty\" x=\"382\" y=\"200\">no hospital has a shrunken ratio</text></svg>");
}

// The hospitals with a shrunken ratio, ranked by it (then by data order).
std::vector<const CHospitalFigures*> Ranked(const std::vector<CHospitalFigures>& hospitals, EPopulation population)
{
    std::vector<const CHospitalFigures*> ranked;
    for (const CHospitalFigures& h : hospitals) {
        if (h.shrunken[population].ratioPresent) ranked.push_back(&h);
    }
    std::stable_sort(ranked.begin(), ranked.end(), [population](const CHospitalFigures* a, const CHospitalFigures* b) {
        return a->shrunken[population].ratio < b->shrunken[population].ratio;
    });
    return ranked;
}

const char* ColourOf(const CShrunkenFigures& f) noexcept
{
    if (f.low > 1.0) return kAbove;
    if (f.high < 1.0) return kBelow;
    return kInside;
}

void AppendLabel(std::string& svg, const CHospitalFigures& h, EPopulation population, double x, double y)
{
    const CShrunkenFigures& f = h.shrunken[population];
    svg.append("<circle cx=\"");
    Append(svg, x);
    svg.append("\" cy=\"");
    Append(svg, y);
    svg.append("\" r=\"3\" fill=\"").append(ColourOf(f)).append("\" fill-opacity=\"0.01\"><title>");
    AppendHtmlEscaped(svg, h.id);
    svg.append(": shrunken ratio ");
    AppendNumber(svg, f.ratio);
    svg.append(" (");
    AppendNumber(svg, f.low);
    svg.append(" to ");
    AppendNumber(svg, f.high);
    svg.append("), O/E ");
    AppendNumber(svg, h.population[population].ratio);
    svg.append(", reliability ");
    AppendNumber(svg, f.reliability);
    svg.append("</title></circle>");
}

}  // namespace

std::string CaterpillarSvg(const std::vector<CHospitalFigures>& hospitals, EPopulation population)
{
    const std::vector<const CHospitalFigures*> ranked = Ranked(hospitals, population);
    std::string svg;
    AppendOpen(svg, "caterpillar", "caterpillar plot of the shrunken ratios");
    if (ranked.empty()) {
        AppendEmpty(svg);
        return svg;
    }
    double low = 1.0;
    double high = 1.0;
    for (const CHospitalFigures* h : ranked) {
        low = std::min(low, h->shrunken[population].low);
        high = std::max(high, h->shrunken[population].high);
    }
    const CLogAxis axis = AxisFor(low, high, kBottom, kTop);
    AppendYAxis(svg, axis, "shrunken ratio (log scale)");
    const double step = (kRight - kLeft) / static_cast<double>(ranked.size());
    // Strokes at most 3 px wide and at least half a pixel, so that thousands blend into a band.
    const double width = std::clamp(step * 0.7, 0.5, 3.0);
    std::string paths[3];
    std::string marks;
    std::size_t labelled = 0;
    for (std::size_t i = 0; i < ranked.size(); ++i) {
        const CShrunkenFigures& f = ranked[i]->shrunken[population];
        const double x = kLeft + (static_cast<double>(i) + 0.5) * step;
        const char* colour = ColourOf(f);
        std::string& path = paths[colour == kAbove ? 0 : colour == kBelow ? 1 : 2];
        path.append("M");
        Append(path, x);
        path.push_back(' ');
        Append(path, axis.At(f.low));
        path.append("V");
        Append(path, axis.At(f.high));
        marks.append("M");
        Append(marks, x - width);
        marks.push_back(' ');
        Append(marks, axis.At(f.ratio));
        marks.append("h");
        Append(marks, 2.0 * width);
        if (colour != kInside && labelled < kMaxLabelled) {
            AppendLabel(svg, *ranked[i], population, x, axis.At(f.ratio));
            ++labelled;
        }
    }
    const char* colours[3] = {kAbove, kBelow, kInside};
    for (int k = 2; k >= 0; --k) {
        if (paths[k].empty()) continue;
        svg.append("<path fill=\"none\" stroke=\"").append(colours[k]).append("\" stroke-opacity=\"0.55\" stroke-width=\"");
        Append(svg, width);
        svg.append("\" d=\"").append(paths[k]).append("\"/>");
    }
    svg.append("<path fill=\"none\" stroke=\"#1d2330\" stroke-width=\"1.2\" d=\"").append(marks).append("\"/>");
    svg.append("<line class=\"target\" x1=\"64\" x2=\"700\" y1=\"");
    Append(svg, axis.At(1.0));
    svg.append("\" y2=\"");
    Append(svg, axis.At(1.0));
    svg.append("\"/><text class=\"axis-title\" x=\"382\" y=\"420\">hospitals ranked by shrunken ratio (");
    svg.append(std::to_string(ranked.size())).append(")</text></svg>");
    return svg;
}

std::string ShrinkageSvg(const std::vector<CHospitalFigures>& hospitals, EPopulation population)
{
    std::string svg;
    AppendOpen(svg, "shrinkage", "raw O/E against the shrunken ratio");
    double low = 1.0;
    double high = 1.0;
    std::size_t shown = 0;
    for (const CHospitalFigures& h : hospitals) {
        const CShrunkenFigures& f = h.shrunken[population];
        const CRatioFigures& raw = h.population[population];
        if (!f.ratioPresent || !raw.present) continue;
        ++shown;
        low = std::min({low, f.ratio, raw.ratio > 0.0 ? raw.ratio : 1.0});
        high = std::max({high, f.ratio, raw.ratio});
    }
    if (shown == 0) {
        AppendEmpty(svg);
        return svg;
    }
    const CLogAxis y = AxisFor(low, high, kBottom, kTop);
    const CLogAxis x = AxisFor(low, high, kLeft, kRight);
    AppendYAxis(svg, y, "shrunken ratio (log scale)");
    for (double tick : kTicks) {
        if (tick < x.low || tick > x.high) continue;
        svg.append("<text class=\"xt\" x=\"");
        Append(svg, x.At(tick));
        svg.append("\" y=\"399\">");
        AppendNumber(svg, tick);
        svg.append("</text>");
    }
    // The diagonal (no shrinkage) and the line of 1 (complete shrinkage).
    svg.append("<line stroke=\"#9aa3b2\" stroke-dasharray=\"4 3\" x1=\"");
    Append(svg, x.At(x.low));
    svg.append("\" y1=\"");
    Append(svg, y.At(x.low));
    svg.append("\" x2=\"");
    Append(svg, x.At(x.high));
    svg.append("\" y2=\"");
    Append(svg, y.At(x.high));
    svg.append("\"/><line class=\"target\" x1=\"64\" x2=\"700\" y1=\"");
    Append(svg, y.At(1.0));
    svg.append("\" y2=\"");
    Append(svg, y.At(1.0));
    svg.append("\"/>");
    std::string large;
    std::string small;
    for (const CHospitalFigures& h : hospitals) {
        const CShrunkenFigures& f = h.shrunken[population];
        const CRatioFigures& raw = h.population[population];
        if (!f.ratioPresent || !raw.present) continue;
        std::string& path = h.small ? small : large;
        path.append("M");
        Append(path, x.At(raw.ratio > 0.0 ? raw.ratio : x.low));
        path.push_back(' ');
        Append(path, y.At(f.ratio));
        path.append("h0");
    }
    svg.append("<path fill=\"none\" stroke=\"#4d7cc7\" stroke-opacity=\"0.6\" stroke-width=\"4\" stroke-linecap=\"round\" d=\"")
        .append(large)
        .append("\"/><path fill=\"none\" stroke=\"#f2a541\" stroke-opacity=\"0.6\" stroke-width=\"4\" "
                "stroke-linecap=\"round\" d=\"")
        .append(small)
        .append("\"/><text class=\"axis-title\" x=\"382\" y=\"420\">raw O/E (log scale; 0 drawn at the left edge)</text></svg>");
    return svg;
}

namespace {

// One population's caption and its two plots.
std::string PopulationFigure(const CRandomEffects& effects, EPopulation population, const std::string& caterpillar,
                             const std::string& shrinkage)
{
    const CPopulationFit& fit = effects.fits[population];
    std::string html = "<figure><figcaption>";
    AppendHtmlEscaped(html, PopulationName(population));
    html.append(" <span>&mdash; ");
    if (fit.present) {
        html.append("&mu; = ");
        AppendNumber(html, fit.mu);
        html.append(", &sigma; = ");
        AppendNumber(html, fit.sigma);
        html.append(fit.converged ? "" : " (not converged)");
    } else {
        html.append("not fitted");
    }
    html.append("</span></figcaption>");
    html.append(caterpillar);
    html.append(shrinkage);
    html.append("</figure>\n");
    return html;
}

}  // namespace

std::string RandomEffectsSection(const std::vector<CHospitalFigures>& hospitals, const CRandomEffects& effects,
                                 int threads)
{
    std::string html = "<h2>Random-effects model</h2><p>Each population's hospitals share a shift &mu; of the model's "
                       "logit and differ by a normal effect with standard deviation &sigma;; a hospital's shrunken "
                       "ratio is its predicted over its expected count, its effect pulled toward 0 by how little its "
                       "records say (reliability).  Strokes: 95&nbsp;% intervals, <span style=\"color:#d7263d\">above "
                       "1</span>, <span style=\"color:#1b998b\">below 1</span>; blue points: hospitals, orange: small "
                       "ones; dashed: no shrinkage.</p><div class=\"plots\">\n";
    // Each plot on a thread of its own: they come right after the fits, and
    // the page waits for the slowest.
    std::vector<std::string> plots(2 * kPopulations);
    Qor::PoolFor(plots.size(), threads, [&](std::size_t k, int) {
        const auto population = static_cast<EPopulation>(k / 2);
        plots[k] = k % 2 == 0 ? CaterpillarSvg(hospitals, population) : ShrinkageSvg(hospitals, population);
    });
    for (int k = 0; k < kPopulations; ++k) {
        const auto at = static_cast<std::size_t>(2 * k);
        html.append(PopulationFigure(effects, static_cast<EPopulation>(k), plots[at], plots[at + 1]));
    }
    html.append("</div>\n");
    return html;
}
