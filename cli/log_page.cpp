// The log as one self-contained HTML page: totals, the failed calls per code as bars
// and per terminal and hour as a heat map, and a table of every terminal. The charts
// are SVG written here, so the page needs no library, no network and no script to
// show them, and their counts stand in the page as elements a reader (or a test)
// can find. A small script of the page's own, allowed by its hash and nothing else,
// filters the terminals and sorts the table. Every text from the log is escaped.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/log_views.h"
#include "kanvel_codes.h"

namespace kanvel::cli {

namespace {

// The length of a valid UTF-8 sequence at the start of `text`, or 0.
size_t Utf8Length(std::string_view text) {
    const auto at = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char c = at(0);
    size_t n;
    unsigned min;
    unsigned cp;
    if (c >= 0xC2 && c <= 0xDF) n = 2, min = 0x80, cp = c & 0x1Fu;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, min = 0x800, cp = c & 0x0Fu;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, min = 0x10000, cp = c & 0x07u;
    else return 0;
    if (text.size() < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((at(i) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (at(i) & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

// A text from the log as HTML: the markup characters as entities, a control byte in
// caret form (ESC as ^[, marked as a control byte where `in_text`), a byte that
// begins no valid UTF-8 character as the character of that number (the Latin-1 and,
// from 0x80 to 0x9F, the Windows reading), so that nothing in it can be markup.
std::string Html(std::string_view text, bool in_text = true) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        char ref[96];
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '"') out += "&quot;";
        else if (c == '\'') out += "&#39;";
        else if (c < 0x20 || c == 0x7F) {
            const char caret = static_cast<char>(c == 0x7F ? '?' : c + 0x40);
            if (in_text)
                std::snprintf(ref, sizeof ref,
                              "<span class=\"ctl\" title=\"control byte 0x%02X\">^%c</span>", c,
                              caret);
            else std::snprintf(ref, sizeof ref, "^%c", caret);
            out += ref;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (size_t n = Utf8Length(text.substr(i)); n > 0) {
            out.append(text.substr(i, n));
            i += n;
            continue;
        } else {
            std::snprintf(ref, sizeof ref, "&#x%X;", c);
            out += ref;
        }
        ++i;
    }
    return out;
}

// The same for an attribute's value.
std::string Attr(std::string_view text) { return Html(text, false); }

std::string Num(long long n) { return std::to_string(n); }

// 1,992,282
std::string Grouped(long long n) {
    std::string digits = std::to_string(n < 0 ? -n : n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return (n < 0 ? "-" : "") + out;
}

std::string Shown(const std::string& stamp) {
    const std::string time = StampTime(stamp);
    return time.empty() ? Html(stamp) : time;
}

// Five shades from light to dark for the failures of one cell, against the most
// failures of any cell.
constexpr const char* kShades[] = {"#fde4c8", "#fdb47c", "#f47e4f", "#d9412b", "#a50f15"};
constexpr const char* kNoFailure = "#edf0f4";

size_t ShadeOf(long count, long most) {
    const long step = (count * 5 + most - 1) / most;  // 1 to 5
    return static_cast<size_t>(std::clamp(step, 1L, 5L) - 1);
}

// The hours one column of the heat map covers: the smallest that keeps the map to
// 48 columns, whole days once it is more than 12 hours.
long long BucketHours(long long span) {
    for (long long step : {1, 2, 3, 4, 6, 8, 12, 24})
        if ((span + step - 1) / step <= 48) return step;
    const long long days = (span + 48 * 24 - 1) / (48 * 24);
    return days * 24;
}

// "hour", "3 hours", "day", "2 days": what one column of the heat map covers.
std::string BucketText(long long hours) {
    if (hours == 1) return "hour";
    if (hours < 24) return Num(hours) + " hours";
    if (hours == 24) return "day";
    return Num(hours / 24) + " days";
}

constexpr const char* kStyle = R"css(
:root { color-scheme: light; --ink: #1d2733; --soft: #5b6775; --line: #d9dee5; --bad: #b3261e;
  --good: #1e7b34; --panel: #ffffff; --page: #f3f5f8; }
* { box-sizing: border-box; }
body { margin: 0; background: var(--page); color: var(--ink);
  font: 14px/1.45 "DejaVu Sans", "Liberation Sans", Arial, sans-serif; }
header { background: #1d2733; color: #fff; padding: 18px 28px 16px; }
header h1 { margin: 0 0 4px; font-size: 21px; font-weight: 600; }
header p { margin: 2px 0; color: #c9d2dc; font-size: 13px; overflow-wrap: anywhere; }
main { padding: 18px 28px 28px; max-width: 1500px; }
.tiles { display: flex; flex-wrap: wrap; gap: 12px; margin-bottom: 18px; }
.tile { background: var(--panel); border: 1px solid var(--line); border-radius: 8px;
  padding: 10px 16px; min-width: 150px; }
.tile .value { font-size: 26px; font-weight: 600; }
.tile .label { color: var(--soft); font-size: 12px; text-transform: uppercase; letter-spacing: .04em; }
.tile.bad .value { color: var(--bad); }
.tile.good .value { color: var(--good); }
section { background: var(--panel); border: 1px solid var(--line); border-radius: 8px;
  padding: 14px 18px 16px; margin-bottom: 18px; }
section h2 { margin: 0 0 10px; font-size: 16px; }
section p.note { margin: 0 0 10px; color: var(--soft); font-size: 13px; }
.scroll { overflow-x: auto; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: 6px 10px; border-bottom: 1px solid var(--line); vertical-align: top; }
th { font-size: 12px; color: var(--soft); text-transform: uppercase; letter-spacing: .03em;
  white-space: nowrap; user-select: none; }
th[data-sort] { cursor: pointer; }
th[aria-sort=ascending]::after { content: " \25B2"; }
th[aria-sort=descending]::after { content: " \25BC"; }
td.num, th.num { text-align: right; font-variant-numeric: tabular-nums; }
td.name { font-family: "DejaVu Sans Mono", monospace; font-weight: 600; overflow-wrap: anywhere; }
td.time { white-space: nowrap; font-variant-numeric: tabular-nums; }
tbody tr:nth-child(even) { background: #f8f9fb; }
tr.failing td.name { box-shadow: inset 3px 0 0 var(--bad); }
td.failed { color: var(--bad); font-weight: 600; }
td.clean { color: var(--good); }
.chip { display: inline-block; margin: 1px 4px 1px 0; padding: 0 7px; border-radius: 10px;
  background: #fbe3e1; color: #7d1a14; font-size: 12px; white-space: nowrap; }
.chip b { margin-left: 3px; }
.dim { color: var(--soft); }
.ctl { padding: 0 2px; border-radius: 2px; background: #e4e7ec; color: var(--ink);
  font-family: "DejaVu Sans Mono", monospace; }
.call { font-family: "DejaVu Sans Mono", monospace; font-size: 12px; }
.params { color: var(--soft); font-size: 12px; max-width: 520px; white-space: nowrap;
  overflow: hidden; text-overflow: ellipsis; }
td.last { white-space: nowrap; }
.tools { display: flex; align-items: center; gap: 12px; margin: 0 0 14px; }
.tools[hidden] { display: none; }
.tools input { font: inherit; padding: 4px 8px; border: 1px solid var(--line); border-radius: 6px;
  width: 240px; }
svg text { font-family: "DejaVu Sans", Arial, sans-serif; font-size: 12px; fill: var(--ink); }
svg text.name { font-family: "DejaVu Sans Mono", monospace; font-weight: 600; }
svg text.axis { fill: var(--soft); font-size: 11px; }
svg text.day { fill: var(--ink); font-weight: 600; }
svg text.n { font-size: 11px; font-weight: 600; }
svg text.n.light { fill: #ffffff; }
svg text.total { fill: var(--bad); font-weight: 600; }
svg text.empty { fill: var(--soft); font-size: 14px; }
.legend { display: flex; align-items: center; gap: 4px; color: var(--soft); font-size: 12px;
  margin-top: 8px; }
.legend i { display: inline-block; width: 18px; height: 12px; border-radius: 2px; }
)css";

// Filters the terminals of the table and the heat map as one types (or as the link
// names them), sorts the table by the column clicked. It finds everything in the page: no text of
// the log is ever part of it. The page's policy allows this script by its SHA-256 hash alone.
constexpr const char* kScript = R"js(
(function () {
  "use strict";
  var filter = document.getElementById("terminal-filter");
  var table = document.getElementById("summary");
  var body = table.tBodies[0];
  var map = document.getElementById("heatmap");
  var top = Number(map.getAttribute("data-top"));
  var step = Number(map.getAttribute("data-row-height"));
  var bottom = Number(map.getAttribute("data-bottom"));
  var mapRows = Array.prototype.slice.call(map.querySelectorAll("g.row"));
  var rows = Array.prototype.slice.call(body.rows).filter(function (row) {
    return row.hasAttribute("data-terminal");
  });
  var shown = document.getElementById("shown");
  function matches(element, query) {
    return query === "" ||
      element.getAttribute("data-terminal").toLowerCase().indexOf(query) !== -1;
  }
  function apply() {
    var query = filter.value.trim().toLowerCase();
    var count = 0;
    rows.forEach(function (row) {
      row.hidden = !matches(row, query);
      if (!row.hidden) count++;
    });
    var y = top;
    mapRows.forEach(function (row) {
      var on = matches(row, query);
      row.setAttribute("display", on ? "inline" : "none");
      if (on) {
        row.setAttribute("transform", "translate(0," + y + ")");
        y += step;
      }
    });
    if (mapRows.length > 0) map.setAttribute("height", String(y + bottom));
    shown.textContent = count + " of " + rows.length + " terminals";
  }
  function sortBy(header, index, kind) {
    var down = header.getAttribute("aria-sort") !== "descending";
    Array.prototype.forEach.call(table.tHead.rows[0].cells, function (cell) {
      cell.removeAttribute("aria-sort");
    });
    rows.sort(function (a, b) {
      var x = a.cells[index].getAttribute("data-value");
      var z = b.cells[index].getAttribute("data-value");
      var order = kind === "number" ? Number(x) - Number(z) : (x < z ? -1 : (x > z ? 1 : 0));
      return down ? -order : order;
    });
    rows.forEach(function (row) { body.appendChild(row); });
    header.setAttribute("aria-sort", down ? "descending" : "ascending");
  }
  Array.prototype.forEach.call(table.tHead.rows[0].cells, function (header, index) {
    var kind = header.getAttribute("data-sort");
    if (!kind) return;
    header.tabIndex = 0;
    header.addEventListener("click", function () { sortBy(header, index, kind); });
    header.addEventListener("keydown", function (event) {
      if (event.key === "Enter") sortBy(header, index, kind);
    });
  });
  // A link can name the terminals to show: page.html#terminal=T1
  var named = /^#terminal=(.*)$/.exec(window.location.hash);
  if (named) {
    try {
      filter.value = decodeURIComponent(named[1]);
    } catch (malformed) {
      filter.value = named[1];
    }
  }
  filter.addEventListener("input", apply);
  document.getElementById("terminal-tools").hidden = false;
  apply();
  document.documentElement.setAttribute("data-script", "done");
}());
)js";
// The SHA-256 of kScript, base64: the only script the page's policy lets run, so
// that even text that got past the escaping could never run as one.
constexpr const char* kScriptHash = "sha256-2VxYqv0YEgH06cN3KyJZB38bSjuhtr3NA7NZ9x61NJU=";

// The terminals in the order the page shows them: most failures first, then by name.
std::vector<const TerminalCalls*> PageOrder(const LogSummary& summary) {
    std::vector<const TerminalCalls*> order;
    for (const auto& entry : summary.terminals) order.push_back(&entry.second);
    std::stable_sort(order.begin(), order.end(),
                     [](const TerminalCalls* a, const TerminalCalls* b) {
                         return a->failed > b->failed;
                     });
    return order;
}

std::string Tile(const std::string& value, const std::string& label, const char* kind = "") {
    return std::string("<div class=\"tile ") + kind + "\"><div class=\"value\">" + value +
           "</div><div class=\"label\">" + label + "</div></div>\n";
}

std::string SummaryTable(const std::vector<const TerminalCalls*>& order) {
    std::string out =
        "<div class=\"scroll\"><table id=\"summary\">\n<thead><tr>"
        "<th data-sort=\"text\">Terminal</th><th class=\"num\" data-sort=\"number\">Calls</th>"
        "<th class=\"num\" data-sort=\"number\">Failed</th>"
        "<th data-sort=\"number\">Failures by code</th>"
        "<th data-sort=\"text\">Last success</th><th data-sort=\"text\">Last failure</th>"
        "</tr></thead>\n<tbody>\n";
    if (order.empty())
        out += "<tr><td colspan=\"6\" class=\"dim\">No call records in the log.</td></tr>\n";
    for (const TerminalCalls* t : order) {
        const std::string name = Html(t->name);
        out += "<tr data-terminal=\"" + Attr(t->name) + "\" data-calls=\"" + Num(t->calls) +
               "\" data-failed=\"" + Num(t->failed) + "\"" +
               (t->failed > 0 ? " class=\"failing\"" : "") + ">";
        out += "<td class=\"name\" data-value=\"" + Attr(t->name) + "\">" + name + "</td>";
        out +=
            "<td class=\"num\" data-value=\"" + Num(t->calls) + "\">" + Grouped(t->calls) + "</td>";
        out += std::string("<td class=\"num ") + (t->failed > 0 ? "failed" : "clean") +
               "\" data-value=\"" + Num(t->failed) + "\">" + Grouped(t->failed) + "</td>";
        out += "<td data-value=\"" + Num(static_cast<long long>(t->failures.size())) + "\">";
        if (t->failures.empty()) out += "<span class=\"dim\">none</span>";
        for (const auto& [code, count] : t->failures) {
            out += "<span class=\"chip\" data-code=\"" + Num(code) + "\" data-count=\"" +
                   Num(count) + "\" title=\"" + Attr(kanvel_rc_describe(code).meaning) + "\">" +
                   Html(CodeLabel(code)) + "<b>" + Grouped(count) + "</b></span>";
        }
        out += "</td>";
        if (t->calls > t->failed)
            out += "<td class=\"time\" data-value=\"" + Attr(t->last_success) + "\">" +
                   Shown(t->last_success) + "</td>";
        else out += "<td class=\"time dim\" data-value=\"\">never</td>";
        if (t->failed > 0)
            out += "<td class=\"last\" data-value=\"" + Attr(t->last_failure) +
                   "\"><span class=\"time\">" + Shown(t->last_failure) +
                   "</span> <span class=\"chip\">" + Html(CodeLabel(t->last_failure_code)) +
                   "</span> <span class=\"call\">" + Html(t->last_failure_function) +
                   "</span><div class=\"params\" title=\"" + Attr(t->last_failure_params) + "\">" +
                   Html(t->last_failure_params) + "</div></td>";
        else out += "<td class=\"dim\" data-value=\"\">never</td>";
        out += "</tr>\n";
    }
    return out + "</tbody></table></div>\n";
}

// Terminals down, hours across; each cell's count in its shade and in its tooltip.
std::string HeatMap(const LogSummary& summary, const std::vector<const TerminalCalls*>& order) {
    constexpr int kCellWidth = 30, kRowHeight = 24, kTop = 104, kBottom = 12;
    size_t longest = 4;
    for (const TerminalCalls* t : order) longest = std::max(longest, t->name.size());
    const int label = 24 + static_cast<int>(longest) * 8;

    long long step = 1, base = 0, columns = 0;
    if (summary.first_hour) {
        step = BucketHours(*summary.last_hour - *summary.first_hour + 1);
        base = *summary.first_hour - ((*summary.first_hour % step) + step) % step;
        columns = (*summary.last_hour - base) / step + 1;
    }
    long most = 0;
    std::vector<std::vector<long>> counts;
    for (const TerminalCalls* t : order) {
        std::vector<long> row(static_cast<size_t>(columns), 0);
        for (const auto& [hour, count] : t->failed_hours)
            row[static_cast<size_t>((hour - base) / step)] += count;
        for (long c : row) most = std::max(most, c);
        counts.push_back(std::move(row));
    }

    const long long width = label + columns * kCellWidth + 56;
    const long long height = kTop + static_cast<long long>(order.size()) * kRowHeight + kBottom;
    std::string out;
    if (order.empty() || columns == 0) {
        const char* why =
            order.empty() ? "No call records in the log." : "No call record with a readable time.";
        return std::string(
                   "<svg id=\"heatmap\" width=\"600\" height=\"90\" role=\"img\" "
                   "data-top=\"0\" data-row-height=\"0\" data-bottom=\"0\">"
                   "<rect x=\"0.5\" y=\"0.5\" width=\"599\" height=\"89\" fill=\"none\" "
                   "stroke=\"#d9dee5\"/><text class=\"empty\" x=\"300\" y=\"50\" "
                   "text-anchor=\"middle\">") +
               why + "</text></svg>\n";
    }
    out += "<div class=\"scroll\"><svg id=\"heatmap\" width=\"" + Num(width) + "\" height=\"" +
           Num(height) + "\" role=\"img\" aria-label=\"Failed calls per terminal and " +
           BucketText(step) + "\" data-top=\"" + Num(kTop) + "\" data-row-height=\"" +
           Num(kRowHeight) + "\" data-bottom=\"" + Num(kBottom) + "\" data-hours=\"" + Num(step) +
           "\">\n<g class=\"columns\">";
    std::string previous_day;
    for (long long c = 0; c < columns; ++c) {
        const std::string start = HourText(base + c * step);  // "2001-05-22 07"
        const std::string day = start.substr(0, 10);
        const bool new_day = day != previous_day;
        previous_day = day;
        std::string text = step >= 24 ? day : (new_day ? start + ":00" : start.substr(11) + ":00");
        const long long x = label + c * kCellWidth + kCellWidth / 2;
        out += "<text class=\"axis" + std::string(new_day ? " day" : "") +
               "\" transform=\"translate(" + Num(x + 4) + "," + Num(kTop - 6) + ") rotate(-55)\">" +
               text + "</text>";
    }
    out += "<text class=\"axis\" x=\"" + Num(label + columns * kCellWidth + 8) + "\" y=\"" +
           Num(kTop - 6) + "\">total</text></g>\n";
    for (size_t r = 0; r < order.size(); ++r) {
        const TerminalCalls& t = *order[r];
        // Plain text in SVG: an HTML element there would end the SVG.
        const std::string name = Attr(t.name);
        out += "<g class=\"row\" data-terminal=\"" + name + "\" data-failed=\"" + Num(t.failed) +
               "\" transform=\"translate(0," + Num(kTop + static_cast<long long>(r) * kRowHeight) +
               ")\">";
        out += "<text class=\"name\" x=\"" + Num(label - 10) + "\" y=\"16\" text-anchor=\"end\">" +
               name + "</text>";
        for (long long c = 0; c < columns; ++c) {
            const long count = counts[r][static_cast<size_t>(c)];
            const long long x = label + c * kCellWidth;
            const std::string from = HourText(base + c * step);
            const std::string to = HourText(base + (c + 1) * step);
            out += "<rect class=\"cell\" x=\"" + Num(x) + "\" y=\"1\" width=\"" +
                   Num(kCellWidth - 2) + "\" height=\"" + Num(kRowHeight - 2) +
                   "\" rx=\"2\" fill=\"" +
                   (count > 0 ? kShades[ShadeOf(count, most)] : kNoFailure) + "\" data-hour=\"" +
                   from + "\" data-count=\"" + Num(count) + "\"><title>" + name + ", " + from +
                   ":00 to " + to + ":00: " + Num(count) + " failed</title></rect>";
            if (count > 0)
                out += std::string("<text class=\"n") +
                       (ShadeOf(count, most) >= 3 ? " light" : "") + "\" x=\"" +
                       Num(x + (kCellWidth - 2) / 2) + "\" y=\"16\" text-anchor=\"middle\">" +
                       Num(count) + "</text>";
        }
        out += "<text class=\"total\" x=\"" + Num(label + columns * kCellWidth + 8) +
               "\" y=\"16\">" + (t.failed > 0 ? Grouped(t.failed) : "") + "</text></g>\n";
    }
    out += "</svg></div>\n<div class=\"legend\">no failure <i style=\"background:" +
           std::string(kNoFailure) + "\"></i>&#160; 1";
    for (const char* shade : kShades)
        out += std::string("<i style=\"background:") + shade + "\"></i>";
    out += Num(std::max(most, 1L)) + " failed in one column</div>\n";
    return out;
}

// A bar per code with failures, its count beside it.
std::string CodeBars(const LogSummary& summary) {
    constexpr int kLabel = 250, kBar = 480, kRow = 26;
    if (summary.failures.empty())
        return "<svg id=\"codes\" width=\"" + Num(kLabel + kBar + 60) +
               "\" height=\"60\" role=\"img\" aria-label=\"Failed calls per code\">"
               "<line x1=\"" +
               Num(kLabel) + "\" y1=\"4\" x2=\"" + Num(kLabel) +
               "\" y2=\"56\" stroke=\"#9aa5b1\"/><text class=\"empty\" x=\"" + Num(kLabel + 12) +
               "\" y=\"35\">No failed calls.</text></svg>\n";
    long most = 0;
    for (const auto& entry : summary.failures) most = std::max(most, entry.second);
    const long long height = static_cast<long long>(summary.failures.size()) * kRow + 8;
    std::string out = "<svg id=\"codes\" width=\"" + Num(kLabel + kBar + 60) + "\" height=\"" +
                      Num(height) + "\" role=\"img\" aria-label=\"Failed calls per code\">\n";
    long long y = 4;
    for (const auto& [code, count] : summary.failures) {
        const long long w = std::max(2LL, static_cast<long long>(count) * kBar / most);
        out += "<g class=\"bar\" data-code=\"" + Num(code) + "\" data-count=\"" + Num(count) +
               "\"><title>" + Attr(CodeLabel(code)) + ": " +
               Attr(kanvel_rc_describe(code).meaning) + "</title><text x=\"" + Num(kLabel - 10) +
               "\" y=\"" + Num(y + 15) + "\" text-anchor=\"end\">" + Attr(CodeLabel(code)) +
               "</text><rect x=\"" + Num(kLabel) + "\" y=\"" + Num(y + 2) + "\" width=\"" + Num(w) +
               "\" height=\"" + Num(kRow - 8) + "\" rx=\"2\" fill=\"#d9412b\"/><text x=\"" +
               Num(kLabel + w + 6) + "\" y=\"" + Num(y + 15) + "\">" + Grouped(count) +
               "</text></g>\n";
        y += kRow;
    }
    out += "<line x1=\"" + Num(kLabel) + "\" y1=\"2\" x2=\"" + Num(kLabel) + "\" y2=\"" +
           Num(height - 2) + "\" stroke=\"#9aa5b1\"/></svg>\n";
    return out;
}

}  // namespace

std::string LogPage(const LogSummary& summary, const std::string& source,
                    const std::string& filters) {
    const std::vector<const TerminalCalls*> order = PageOrder(summary);
    long failing = 0;
    for (const TerminalCalls* t : order) failing += t->failed > 0;

    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
        "style-src 'unsafe-inline'; script-src '";
    page += kScriptHash;
    page +=
        "'\">\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>Call log: " +
        Attr(source) + "</title>\n<style>" + kStyle +
        "</style>\n"
        "</head>\n<body>\n<header><h1>Call log</h1><p>" +
        Html(source) + "</p><p>";
    page += filters.empty() ? std::string("All call records") : "Filters: " + Html(filters);
    if (summary.first_hour)
        page += " &#183; " + HourText(*summary.first_hour) + ":00 to " +
                HourText(*summary.last_hour + 1) + ":00";
    page += "</p></header>\n<main>\n<div class=\"tiles\">\n";
    page += Tile(Grouped(static_cast<long long>(order.size())), "terminals");
    page += Tile(Grouped(summary.calls), "calls");
    char rate[32] = "";
    if (summary.calls > 0)
        std::snprintf(rate, sizeof rate, " (%.1f%%)",
                      100.0 * static_cast<double>(summary.failed) /
                          static_cast<double>(summary.calls));
    page += Tile(Grouped(summary.failed) + "<span class=\"dim\" style=\"font-size:15px\">" + rate +
                     "</span>",
                 "failed calls", summary.failed > 0 ? "bad" : "good");
    page += Tile(Grouped(failing), "terminals with failures", failing > 0 ? "bad" : "good");
    page +=
        "</div>\n<div class=\"tools\" id=\"terminal-tools\" hidden><label>Terminal "
        "<input id=\"terminal-filter\" type=\"search\" placeholder=\"part of a name\" "
        "autocomplete=\"off\"></label><span id=\"shown\" class=\"dim\"></span></div>\n";
    page += "<section id=\"codes-section\"><h2>Failed calls per code</h2>\n";
    page += CodeBars(summary);
    page += "</section>\n<section id=\"hours\"><h2>Failed calls per terminal and ";
    page += BucketText(
        summary.first_hour ? BucketHours(*summary.last_hour - *summary.first_hour + 1) : 1);
    page += "</h2>\n";
    if (summary.calls > 0 && summary.failed == 0) page += "<p class=\"note\">No call failed.</p>\n";
    if (summary.untimed > 0)
        page += "<p class=\"note\">" + Grouped(summary.untimed) +
                " call records without a readable time are counted in the table, not here.</p>\n";
    page += HeatMap(summary, order);
    page += "</section>\n<section id=\"terminals\"><h2>Terminals</h2>\n";
    page += SummaryTable(order);
    page += "</section>\n</main>\n<script>";
    page += kScript;
    page += "</script>\n</body>\n</html>\n";
    return page;
}

}  // namespace kanvel::cli
