// HtmlReport.cpp - report.html: funnel plots, the sortable hospital table, the run's counts, how to read it
#include "report/HtmlReport.h"

#include <cassert>
#include <cstdio>

#include "library/CTextFile.h"
#include "report/FunnelPlot.h"
#include "report/ReportText.h"

namespace {

constexpr const char* kStyle = R"css(
body{font:14px/1.45 system-ui,sans-serif;margin:24px;color:#1d2330;max-width:1500px}
h1{font-size:22px;margin:0 0 4px}h2{font-size:17px;margin:28px 0 8px;border-bottom:1px solid #d5d9e0}
.facts{color:#4a5260;margin:0 0 12px}.facts b{color:#1d2330}
pre.log{background:#f4f6f9;padding:8px 12px;border:1px solid #dde2ea;max-height:220px;overflow:auto}
.plots{display:grid;grid-template-columns:repeat(auto-fill,minmax(560px,1fr));gap:18px}
figure{margin:0;border:1px solid #dde2ea;padding:8px}figcaption{font-weight:600;margin-bottom:4px}
figcaption span{font-weight:400;color:#4a5260}
svg.funnel{width:100%;height:auto}
.key span{display:inline-block;margin-right:14px}.key i{display:inline-block;width:10px;height:10px;border-radius:50%;margin-right:4px;vertical-align:-1px}
.table-wrap{overflow:auto;max-height:75vh;border:1px solid #dde2ea}
table{border-collapse:collapse;font-size:12px;white-space:nowrap}
th,td{padding:3px 7px;border-bottom:1px solid #eceff4;text-align:right}
th{background:#f4f6f9;position:sticky;top:0}thead tr.cols th{top:22px;cursor:pointer;user-select:none}
thead tr.cols th[aria-sort=ascending]::after{content:" \25b2"}thead tr.cols th[aria-sort=descending]::after{content:" \25bc"}
td:first-child,th:first-child{text-align:left}th.group{text-align:center;border-left:2px solid #d5d9e0}
td.first,th.first{border-left:2px solid #d5d9e0}
tr.hit td{background:#fff3b0}.find{margin:6px 0 10px}.find input{font:inherit;padding:3px 6px;width:18em}
td.higher{color:#b3001b;font-weight:600}td.lower{color:#0c6e62;font-weight:600}tr.small td:first-child::after{content:" (small)";color:#6b7484}
)css";

constexpr const char* kScript = R"js(
(function () {
  var table = document.getElementById('hospitals');
  var body = table.tBodies[0];
  var heads = table.querySelectorAll('thead tr.cols th');
  function key(cell) { var v = cell.getAttribute('data-v'); return v === null ? cell.textContent : v; }
  function compare(a, b) {
    var x = Number(a), y = Number(b);
    if (!isNaN(x) && !isNaN(y)) return x - y;
    return a.localeCompare(b, undefined, {numeric: true});
  }
  heads.forEach(function (th, column) {
    th.addEventListener('click', function () {
      var direction = th.getAttribute('aria-sort') === 'ascending' ? -1 : 1;
      heads.forEach(function (h) { h.removeAttribute('aria-sort'); });
      th.setAttribute('aria-sort', direction > 0 ? 'ascending' : 'descending');
      var rows = Array.prototype.slice.call(body.rows);
      rows.sort(function (r, s) {
        var a = key(r.cells[column]), b = key(s.cells[column]);
        if (a === '' || b === '') return (a === '') - (b === '');
        return direction * compare(a, b);
      });
      rows.forEach(function (row) { body.appendChild(row); });
    });
  });
  table.setAttribute('data-sortable', 'ready');
})();
(function () {
  var input = document.getElementById('find');
  var status = document.getElementById('find-status');
  var rows = document.getElementById('hospitals').tBodies[0].rows;
  var points = document.querySelectorAll('svg.funnel g.pt');
  function find() {
    var text = input.value.trim().toLowerCase();
    var exact = false;
    if (text !== '') {
      for (var i = 0; i < rows.length; ++i) {
        if (rows[i].getAttribute('data-id').toLowerCase() === text) { exact = true; break; }
      }
    }
    function hit(id) {
      if (text === '') return false;
      id = id.toLowerCase();
      return exact ? id === text : id.indexOf(text) >= 0;
    }
    var found = 0, first = null;
    Array.prototype.forEach.call(rows, function (row) {
      var on = hit(row.getAttribute('data-id'));
      row.classList.toggle('hit', on);
      if (on) { ++found; if (first === null) first = row; }
    });
    Array.prototype.forEach.call(points, function (point) {
      var on = hit(point.getAttribute('data-id'));
      point.classList.toggle('hit', on);
      if (on) point.parentNode.appendChild(point);
    });
    status.textContent = text === '' ? '' : found === 1 ? '1 hospital' : found + ' hospitals';
    if (first !== null) first.scrollIntoView({block: 'nearest'});
  }
  input.addEventListener('input', find);
  // A link may name the hospital: report.html#find=ID.
  if (location.hash.indexOf('#find=') === 0) {
    input.value = decodeURIComponent(location.hash.substring(6));
    find();
  }
  input.setAttribute('data-search', 'ready');
})();
)js";

void AppendEscaped(std::string& html, const std::string& text) { AppendHtmlEscaped(html, text); }

// A cell whose sort key is its number; empty when absent.
void AppendNumberCell(std::string& html, double value, bool present, const char* cssClass = nullptr)
{
    html.append("<td");
    if (cssClass != nullptr) html.append(" class=\"").append(cssClass).append("\"");
    if (!present) {
        html.append(" data-v=\"\"></td>");
        return;
    }
    char key[40];
    std::snprintf(key, sizeof key, "%.17g", value);
    html.append(" data-v=\"").append(key).append("\">");
    AppendNumber(html, value);
    html.append("</td>");
}

void AppendShareCell(std::string& html, double share)
{
    char text[96];
    std::snprintf(text, sizeof text, "<td data-v=\"%.17g\">%.1f%%</td>", share, share * 100.0);
    html.append(text);
}

void AppendBandCell(std::string& html, EBand band, bool present)
{
    if (!present) {
        html.append("<td data-v=\"\"></td>");
        return;
    }
    const char* name = BandName(band);
    html.append("<td class=\"").append(band == EBand::kAsExpected ? "expected" : name).append("\">");
    html.append(name).append("</td>");
}

int CountBand(const CPopulationAssessment& assessment, EBand band, bool at998)
{
    int count = 0;
    for (const CHospitalAssessment& a : assessment.hospitals) {
        if (a.present && (at998 ? a.adjustedBand998 : a.adjustedBand95) == band) ++count;
    }
    return count;
}

void AppendHead(std::string& html)
{
    html.append("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
                "style-src 'unsafe-inline'; script-src 'unsafe-inline'\">"
                "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                "<title>Hospital outcome report</title><style>");
    html.append(kStyle);
    html.append(kFunnelPlotStyle);
    html.append("</style></head><body>\n");
}

void AppendFacts(std::string& html, const CReportContext& context, std::size_t hospitals)
{
    html.append("<h1>Hospital outcome report</h1><p class=\"facts\">Control file <b>");
    AppendEscaped(html, context.controlFile);
    html.append("</b> &middot; data <b>");
    AppendEscaped(html, context.dataFile);
    html.append("</b> &middot; coefficients <b>");
    AppendEscaped(html, context.coefficientFile);
    html.append("</b><br><b>").append(std::to_string(context.records)).append("</b> records &middot; <b>");
    html.append(std::to_string(hospitals)).append("</b> hospitals &middot; <b>");
    html.append(std::to_string(context.passes)).append("</b> imputation passes &middot; hospitals with fewer than <b>");
    html.append(std::to_string(context.smallRecords)).append("</b> records are marked small</p>\n");
}

std::string Formatted(double value)
{
    std::string text;
    AppendNumber(text, value);
    return text;
}

// What the limits of the plot below are: the method, its figures, and whether they widened the limits.
void AppendOverdispersion(std::string& html, const CFunnelLimits& limits)
{
    const COverdispersion& od = limits.Overdispersion();
    html.append("<p class=\"od\">");
    if (od.settings.method == EOverdispersionMethod::kNone) {
        html.append("Limits: exact Poisson, no overdispersion adjustment (&phi; on the log scale ");
        html.append(Formatted(od.phi)).append(" from ").append(std::to_string(od.hospitals)).append(" hospitals).</p>");
        return;
    }
    html.append(IsSqrtScale(od.settings.method) ? "Square-root scale, winsorised " : "Log scale, truncated ");
    html.append(Formatted(od.settings.share * 100.0)).append("&nbsp;% at each end: ");
    html.append(std::to_string(od.hospitals)).append(" hospitals, &phi; ").append(Formatted(od.phi));
    html.append(", &tau;&sup2; ").append(Formatted(od.tau2));
    html.append(od.tau2 > 0.0 ? " &mdash; limits widened for overdispersion.</p>"
                              : " &mdash; no overdispersion beyond chance: limits not widened.</p>");
}

std::string Unlabelled(const std::string& svg)
{
    const std::size_t at = svg.find("data-unlabelled=\"");
    if (at == std::string::npos) return "0";
    const std::size_t from = at + 17;
    return svg.substr(from, svg.find('"', from) - from);
}

void AppendFigure(std::string& html, const std::string& svg, const CPopulationAssessment& assessment)
{
    html.append("<figure><figcaption>");
    AppendEscaped(html, PopulationName(assessment.population));
    html.append(" <span>&mdash; outside the bold 99.8&nbsp;% lines: ");
    html.append(std::to_string(CountBand(assessment, EBand::kHigher, true))).append(" higher, ");
    html.append(std::to_string(CountBand(assessment, EBand::kLower, true)));
    html.append(" lower; outside the 95&nbsp;% lines: ");
    html.append(std::to_string(CountBand(assessment, EBand::kHigher, false))).append(" higher, ");
    html.append(std::to_string(CountBand(assessment, EBand::kLower, false))).append(" lower");
    const std::string unlabelled = Unlabelled(svg);
    if (unlabelled != "0") html.append("; ").append(unlabelled).append(" of the 99.8&nbsp;% outliers not labelled");
    html.append(" &middot; <a href=\"").append(FunnelPlotFileName(assessment.population)).append("\">SVG</a></span>");
    html.append("</figcaption>");
    AppendOverdispersion(html, assessment.limits);
    html.append(svg);
    html.append("</figure>\n");
}

void AppendPlots(std::string& html, const std::vector<CPopulationAssessment>& assessments,
                 const std::vector<std::string>& plots)
{
    html.append("<h2>Funnel plots</h2><p class=\"key\">"
                "<span><i style=\"background:#d7263d\"></i>above the 99.8&nbsp;% limit</span>"
                "<span><i style=\"background:#f2a541\"></i>above the 95&nbsp;% limit</span>"
                "<span><i style=\"background:#9aa3b2\"></i>inside the limits</span>"
                "<span><i style=\"background:#7fc8a9\"></i>below the 95&nbsp;% limit</span>"
                "<span><i style=\"background:#1b998b\"></i>below the 99.8&nbsp;% limit</span>"
                "<span><i style=\"border:1.5px dashed #6b7484\"></i>small hospital</span>"
                "<span>bold lines: the limits the colours follow (dashed 95&nbsp;%, solid 99.8&nbsp;%); "
                "thin lines: exact Poisson limits without adjustment</span></p>"
                "<p class=\"find\"><label>Find a hospital <input id=\"find\" type=\"search\" "
                "placeholder=\"hospital ID\" autocomplete=\"off\"></label> <span id=\"find-status\"></span></p>"
                "<div class=\"plots\">\n");
    for (std::size_t k = 0; k < assessments.size(); ++k) AppendFigure(html, plots[k], assessments[k]);
    html.append("</div>\n");
}

// What one cell of a population's columns sees.
struct CCellInput {
    const CRatioFigures& figures;
    const CHospitalAssessment& assessment;
    int passes;
};

void PassSdCell(std::string& html, const CCellInput& in)
{
    const CRatioFigures& f = in.figures;
    if (f.present && !f.spreadPresent && f.nonEmptyPasses < in.passes) {
        html.append("<td class=\"empty-passes\" data-v=\"\">empty in ");
        html.append(std::to_string(in.passes - f.nonEmptyPasses)).append(" of ").append(std::to_string(in.passes));
        html.append(" passes</td>");
        return;
    }
    AppendNumberCell(html, f.betweenSd, f.spreadPresent);
}

struct CPageColumn {
    const char* title;
    bool imputedOnly;
    void (*append)(std::string& html, const CCellInput& in);
};

// The columns of each population in the table, in order; the first opens the group.
const CPageColumn kPageColumns[] = {
    {"O", false,
     [](std::string& h, const CCellInput& c) { AppendNumberCell(h, c.figures.observed, c.figures.present, "first"); }},
    {"E", false,
     [](std::string& h, const CCellInput& c) { AppendNumberCell(h, c.figures.expected, c.figures.present); }},
    {"O/E", false,
     [](std::string& h, const CCellInput& c) { AppendNumberCell(h, c.figures.ratio, c.figures.present); }},
    {"95% low", false,
     [](std::string& h, const CCellInput& c) { AppendNumberCell(h, c.figures.interval95.low, c.figures.present); }},
    {"95% high", false,
     [](std::string& h, const CCellInput& c) { AppendNumberCell(h, c.figures.interval95.high, c.figures.present); }},
    {"adjusted z", false,
     [](std::string& h, const CCellInput& c) { AppendNumberCell(h, c.assessment.adjustedZ, c.figures.present); }},
    {"adjusted 95%", false,
     [](std::string& h, const CCellInput& c) { AppendBandCell(h, c.assessment.adjustedBand95, c.figures.present); }},
    {"adjusted 99.8%", false,
     [](std::string& h, const CCellInput& c) { AppendBandCell(h, c.assessment.adjustedBand998, c.figures.present); }},
    {"exact p", false,
     [](std::string& h, const CCellInput& c) { AppendNumberCell(h, c.figures.pValue, c.figures.present); }},
    {"q", false,
     [](std::string& h, const CCellInput& c) { AppendNumberCell(h, c.assessment.qValue, c.figures.present); }},
    {"exact 95%", false,
     [](std::string& h, const CCellInput& c) { AppendBandCell(h, c.figures.band95, c.figures.present); }},
    {"exact 99.8%", false,
     [](std::string& h, const CCellInput& c) { AppendBandCell(h, c.figures.band998, c.figures.present); }},
    {"RS rate", false,
     [](std::string& h, const CCellInput& c) {
         AppendNumberCell(h, c.assessment.standardisedRate, c.figures.present);
     }},
    {"pass SD", true, PassSdCell},
};

bool Shows(const CPageColumn& column, EPopulation population) noexcept
{
    return !column.imputedOnly || IsImputed(population);
}

void AppendTableHead(std::string& html)
{
    html.append("<thead><tr><th colspan=\"6\"></th>");
    for (int k = 0; k < kPopulations; ++k) {
        const auto population = static_cast<EPopulation>(k);
        int span = 0;
        for (const CPageColumn& column : kPageColumns) span += Shows(column, population) ? 1 : 0;
        html.append("<th class=\"group\" colspan=\"").append(std::to_string(span)).append("\">");
        AppendEscaped(html, PopulationName(population));
        html.append("</th>");
    }
    html.append("</tr><tr class=\"cols\"><th>Hospital</th><th>Records</th><th>Small</th><th>P=0 records</th>"
                "<th>P missing</th><th>X missing</th>");
    for (int k = 0; k < kPopulations; ++k) {
        bool first = true;
        for (const CPageColumn& column : kPageColumns) {
            if (!Shows(column, static_cast<EPopulation>(k))) continue;
            html.append(first ? "<th class=\"first\">" : "<th>").append(column.title).append("</th>");
            first = false;
        }
    }
    html.append("</tr></thead>\n");
}

void AppendTable(std::string& html, const std::vector<CHospitalFigures>& hospitals,
                 const std::vector<CPopulationAssessment>& assessments, int passes)
{
    html.append("<h2>Hospitals</h2><p>Click a column title to sort by it; click again to reverse.</p>"
                "<div class=\"table-wrap\"><table id=\"hospitals\">");
    AppendTableHead(html);
    html.append("<tbody>\n");
    for (std::size_t i = 0; i < hospitals.size(); ++i) {
        const CHospitalFigures& h = hospitals[i];
        html.append(h.small ? "<tr class=\"small\" data-id=\"" : "<tr data-id=\"");
        AppendEscaped(html, h.id);
        html.append("\"><td>");
        AppendEscaped(html, h.id);
        html.append("</td>");
        AppendNumberCell(html, h.records, true);
        html.append(h.small ? "<td>yes</td>" : "<td>no</td>");
        AppendNumberCell(html, h.recordsP0, h.passesRan);
        AppendShareCell(html, h.pMissingShare);
        AppendShareCell(html, h.xMissingShare);
        for (const CPopulationAssessment& assessment : assessments) {
            const CCellInput in{h.population[assessment.population], assessment.hospitals[i], passes};
            for (const CPageColumn& column : kPageColumns) {
                if (Shows(column, assessment.population)) column.append(html, in);
            }
        }
        html.append("</tr>\n");
    }
    html.append("</tbody></table></div>\n");
}

constexpr const char* kHowToRead = R"html(<h2>How to read this report</h2>
<ul>
<li><b>O</b> is the number of events a hospital had, <b>E</b> the number the model expects for the same patients:
the sum of their predicted probabilities.  <b>O/E</b> above 1 means more events than expected.</li>
<li>Four views: <b>Y|Z</b> and <b>Y|X</b> use every record; <b>Y|X,P=0</b> and <b>Y|X,P=0 MCMC</b> use the records
whose outcome was not present on admission (P&nbsp;=&nbsp;0).  Where POA flags or X covariates are missing they were
drawn anew in every imputation pass: O, E and the P=0 record count are then means over the passes.</li>
<li><b>Funnel plots</b>: each point is a hospital (hover for its figures, or find it with the box above the plots);
the horizontal axis is E on a log scale, the vertical axis O/E.  The <b>bold lines</b> are the 95&nbsp;% (dashed)
and 99.8&nbsp;% (solid) limits adjusted for overdispersion; they narrow as E grows, so large hospitals are judged
more tightly.  A point's <b>colour is its position against the bold lines</b>: grey inside them, orange or light
green outside the 95&nbsp;% lines, red or dark green outside the 99.8&nbsp;% lines.  The thin lines are the exact
Poisson limits without adjustment.  Outliers at 99.8&nbsp;% are named where a name fits; the caption says how many
are not.  Triangles on the top edge are small hospitals above the plotted range.</li>
<li><b>Overdispersion</b>: real hospitals differ from each other more than chance allows, so that with the plain
Poisson limits far more than the expected 5&nbsp;% and 0.2&nbsp;% of hospitals fall outside.  The line above each
plot gives the method, &phi; (the mean squared z-score after trimming the most extreme hospitals; about 1 when
hospitals vary only by chance) and &tau;&sup2; (the variance between hospitals beyond chance, added to each
hospital's own variance); &tau;&sup2; is 0 when &phi; is within chance of 1.  <b>adjusted z</b> is the hospital's
distance from the target in units of its widened standard error; <b>adjusted 95%</b> and <b>adjusted
99.8%</b> are its position against the bold lines.</li>
<li><b>exact p</b> is an exact two-sided test of &ldquo;the model is right for this hospital&rdquo;, without any
allowance for variation between hospitals: twice the smaller tail of the law of the count under the model, a sum of
one Bernoulli variable per record (Poisson-binomial).  <b>exact 95%</b> and <b>exact 99.8%</b> are
<i>higher</i> or <i>lower</i> when p is below 5&nbsp;% or 0.2&nbsp;%.  With a thousand hospitals about 50 fall
outside the 95&nbsp;% band and about 2 outside the 99.8&nbsp;% band by chance alone, so <b>q</b>, the
Benjamini-Hochberg q-value, says the share of false alarms to expect among the hospitals with p up to this one's.
Exact bands and colours can differ either way: a hospital can be outside the exact band and inside the bold lines,
which allow for variation between hospitals; and at small E, where the bold lines rest on a normal approximation of
the log or square-root O/E, a point can be just outside them while its exact test is not below 5&nbsp;%.</li>
<li><b>95% low/high</b> is the exact Poisson interval of O divided by E: a range for the hospital's true ratio of
events to the model's expectation.  It is a little wider than the exact test, which uses each patient's own risk, so
an interval that just includes 1 can sit beside an exact band of <i>higher</i> or <i>lower</i>.  <b>RS rate</b>, the risk-standardised rate, is O/E times the population's
observed rate: the rate the hospital would have with an average case mix.</li>
<li><b>pass SD</b> is how much O/E moves between imputation passes, taken about the O/E shown; the summary file also
gives the combined variance by Rubin's rules and its interval.  &ldquo;empty in k of m passes&rdquo; means the
hospital had no P&nbsp;=&nbsp;0 records in k passes, which leaves no per-pass O/E to combine.</li>
<li><b>Small</b> hospitals (hollow points) have too few records for a firm verdict; they are shown, not
dropped, and their wide intervals say how little is known.</li>
</ul>
)html";

// The run log and the script.
std::string PageEnd(const CReportContext& context)
{
    std::string html = "<h2>Run log</h2><pre class=\"log\">";
    AppendEscaped(html, context.logText);
    html.append("</pre>\n<script>");
    html.append(kScript);
    html.append("</script>\n</body></html>\n");
    return html;
}

}  // namespace

std::string HtmlPageStart(const CReportContext& context, const std::vector<CHospitalFigures>& hospitals,
                          const std::vector<CPopulationAssessment>& assessments, const std::vector<std::string>& plots)
{
    assert(plots.size() == assessments.size() && "one plot per population");
    std::string html;
    AppendHead(html);
    AppendFacts(html, context, hospitals.size());
    AppendPlots(html, assessments, plots);
    return html;
}

std::string HtmlPageTable(const CReportContext& context, const std::vector<CHospitalFigures>& hospitals,
                          const std::vector<CPopulationAssessment>& assessments)
{
    std::string html;
    AppendTable(html, hospitals, assessments, context.passes);
    html.append(kHowToRead);
    return html;
}

CPageParts HtmlPageParts(const CReportContext& context, const std::vector<CHospitalFigures>& hospitals,
                         const std::vector<CPopulationAssessment>& assessments, const std::vector<std::string>& plots)
{
    return {HtmlPageStart(context, hospitals, assessments, plots), HtmlPageTable(context, hospitals, assessments)};
}

std::string HtmlReportText(const CReportContext& context, const std::vector<CHospitalFigures>& hospitals,
                           const std::vector<CPopulationAssessment>& assessments)
{
    std::vector<std::string> plots;
    for (const CPopulationAssessment& assessment : assessments) plots.push_back(FunnelPlotSvg(hospitals, assessment, false));
    const CPageParts parts = HtmlPageParts(context, hospitals, assessments, plots);
    std::string html = parts.beforeRandomEffects;
    html.append(context.randomEffectsHtml);
    html.append(parts.afterRandomEffects);
    html.append(PageEnd(context));
    return html;
}

void WriteHtmlReport(const std::string& path, const CReportContext& context, const CPageParts& parts)
{
    Qor::CTextFile file;
    file.OpenEx(path.c_str(), Qor::CTextFile::modeWrite | Qor::CTextFile::typeBinary);
    const std::string end = PageEnd(context);
    for (const std::string* text : {&parts.beforeRandomEffects, &context.randomEffectsHtml, &parts.afterRandomEffects, &end}) {
        file.Write(text->data(), text->size());
    }
    file.Close();
}
