#include "download/Download.h"

#include <optional>

#include "download/DownloadContext.h"
#include "download/ProxyGate.h"
#include "download/SegmentedDownload.h"
#include "download/SingleConnection.h"

namespace download {

namespace {

// The whole file from byte 0: one request first, and several ranged ones when its answer allows;
// when no range works, or the file turns out wrong or changed, one plain request again.
void RunWhole(DownloadContext& context)
{
    std::optional<SingleConnection::Split> split;
    {
        SingleConnection single(context, true, false);
        single.Run();
        split = single.SplitFound();
    }
    if (!split)
        return;
    const SegmentedDownload::End end =
        SegmentedDownload(context, split->size, split->validator).Run();
    switch (end) {
        case SegmentedDownload::End::Complete:
            context.result.outcome = Result::Outcome::Complete;
            return;
        case SegmentedDownload::End::Abandoned:
            context.result.outcome = Result::Outcome::Abandoned;
            return;
        case SegmentedDownload::End::Failed:
            return;
        case SegmentedDownload::End::Fresh:
        case SegmentedDownload::End::Single:
            // Today's download on one connection, from byte 0, with a budget of its own; after
            // a wrong digest or a changed file its one fresh request is spent.
            SingleConnection(context, false, end == SegmentedDownload::End::Fresh).Run();
            return;
    }
}

}  // namespace

std::string Result::FailureLine() const
{
    return "download failed: " + cause + "; host: " + host +
           "; bytes received: " + std::to_string(bytesReceived) +
           "; attempts: " + std::to_string(attempts) +
           "; connections: " + std::to_string(connections);
}

Result Run(const Request& request, ProgressSink& progress, CancelToken& cancel)
{
    Result result;
    result.host = HostOf(request.payload.url);
    if (cancel.IsCancelled()) {
        result.outcome = Result::Outcome::Abandoned;
        return result;
    }
    // Nothing to fetch is nothing to install: an empty file would be started and fail.
    if (request.payload.size == 0u) {
        result.cause = "the payload's size is 0 bytes";
        return result;
    }
    // Through a proxy that asks for credentials, the user is asked before any transfer starts.
    ProxyGate gate(request.payload.url, cancel, request.tuning.connectTimeout);
    if (auto refused = gate.Pass()) {
        result.cause = *refused;
        result.attempts = 1;
        return result;
    }
    // Where a proxy sees the request, one plain GET runs to its end: a caching proxy keeps only
    // a whole answer (it drops a GET closed after its head, and keeps no ranges), and the next
    // machine behind it is then served from its cache. Through a tunnel nothing can be kept, and
    // the ranges go on as without a proxy.
    Request routed = request;
    if (gate.ProxyMayCache())
        routed.tuning.connections = 1;
    DownloadContext context(routed, progress, cancel, result);
    if (gate.ThroughProxy())
        context.Note("through the proxy " + gate.Route().proxy + " (" + gate.Route().source + ")" +
                     (gate.ProxyMayCache() ? ", on one connection, which it may cache" : ""));
    if (!context.OpenFile())
        return result;

    // An earlier run's bytes first: only the missing ones are asked for. A server that no longer
    // serves them as ranges of the same file means starting again from byte 0.
    bool finished = false;
    if (const auto& kept = context.keeper.Found()) {
        const SegmentedDownload::End end = SegmentedDownload(context, *kept).Run();
        finished = end == SegmentedDownload::End::Complete ||
                   end == SegmentedDownload::End::Abandoned ||
                   end == SegmentedDownload::End::Failed;
        if (end == SegmentedDownload::End::Complete)
            result.outcome = Result::Outcome::Complete;
        else if (end == SegmentedDownload::End::Abandoned)
            result.outcome = Result::Outcome::Abandoned;
    }
    if (!finished)
        RunWhole(context);
    if (result.outcome == Result::Outcome::Failed && cancel.IsCancelled())
        result.outcome = Result::Outcome::Abandoned;
    context.keeper.Finish(result.outcome == Result::Outcome::Complete);
    return result;
}

}  // namespace download
