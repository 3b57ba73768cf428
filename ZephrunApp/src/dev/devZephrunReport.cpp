/*
 * Turns a filled LinkReport into the text of a link or of a further unit behind it. The level is
 * cumulative: each threshold returns early with what has been built so far, so a higher level only
 * adds lines after those of the lower ones. The function reads nothing but its arguments and takes
 * no lock, so the caller can print the returned string whenever it likes.
 */
#include "devZephrunReport.h"

#include <stdarg.h>
#include <stdio.h>

namespace zephrunDev {

namespace {

// Declared apart from its definition because GCC does not accept the attribute on a definition in
// this position; with it the compiler checks the arguments against the format.
void append(std::string &text, const char *format, ...) __attribute__((format(__printf__, 2, 3)));

void append(std::string &text, const char *format, ...)
{
    // One call adds at most 255 characters, as vsnprintf cuts the rest; the histogram line below
    // is added directly and has no such limit.
    char line[256];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    text += line;
}

}  // namespace

std::string formatReport(const LinkReport &report, int level)
{
    std::string text;
    const char *in = report.unit ? "    " : "  ";
    if (report.unit)
        append(text, "  %s unit %u %s\n", report.name.c_str(), report.unitId,
               !report.connected ? "down"
               : report.paused   ? "paused"
               : report.answering ? "answering"
                                  : "not answering");
    else
        append(text, "%s %s %s%s\n", report.name.c_str(), report.endpoint.c_str(),
               report.connected ? "connected" : "down", report.line && report.connected && report.paused ? ", paused" : "");
    if (level < 1)
        return text;
    // This line is pieced together from several calls; only the last fault, which is always
    // printed, ends it.
    text += in;
    if (!report.unit)
        append(text, "connects %u, ", report.connects);
    append(text, "packets %u, remote errors %u, ", report.packets, report.remoteErrors);
    if (report.line)
        append(text, "%s errors %u, frame errors %u, no answer %u, ", report.ascii ? "LRC" : "CRC", report.checkErrors,
               report.frameErrors, report.noAnswers);
    append(text, "last error 0x%04X: %s\n", report.lastFault, report.lastFaultText.c_str());
    const RoundTripFigures &trips = report.roundTrips;
    if (trips.count > 0)
        append(text, "%sround trip p50 %.2f ms, p99 %.2f ms, of %u transactions\n", in, trips.p50, trips.p99,
               trips.count);
    if (level < 2)
        return text;
    // Periods and durations are kept in seconds and shown in milliseconds: 0.5 prints as 500 ms.
    for (const BlockReport &block : report.blocks) {
        append(text, "%spoll code %u offset %u count %u every %.0f ms: last %.1f ms, good %lu, failed %lu, skipped %lu; %s, %u records",
               in, block.fcode, block.offset, block.count, block.period * 1e3, block.lastDuration * 1e3,
               block.good, block.failed, block.skipped, block.planned ? "planned" : "configured", block.served);
        if (block.partsRead)
            append(text, ", read in %u requests", block.partsRead);
        text += "\n";
    }
    // Without a counted poll the line is left out, so no percentile is taken of an empty
    // histogram.
    unsigned long total = report.lateness.total();
    if (total > 0)
        append(text, "%spoll start lateness p50 %.2f ms, p99 %.2f ms, of %lu polls\n",
               in, report.lateness.percentileMs(50), report.lateness.percentileMs(99), total);
    if (level < 3)
        return text;
    // For tools that compare two reports.
    text += std::string(in) + "lateness us" + report.lateness.bucketsText() + "\n";
    return text;
}

}  // namespace zephrunDev
