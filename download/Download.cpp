#include "download/Download.h"

#include <optional>

#include "download/DownloadContext.h"
#include "download/PieceDownload.h"
#include "download/ProxyGate.h"
#include "download/RangePlan.h"
#include "download/SegmentedDownload.h"
#include "download/SingleConnection.h"

namespace download {

namespace {

// The whole file from byte 0 at the current address: one request first, and several ranged ones
// when its answer allows; when no range works, one plain request again. A wrong digest or a file
// changed on the server starts this path again, with as many connections as the first time, once:
// a server that always serves other bytes cannot hold the download in a loop.
void RunWhole(DownloadContext& context)
{
    const Tuning& tuning = context.request.tuning;
    const std::optional<std::uint64_t>& size = context.request.payload.size;
    // The whole answer kept for a caching proxy needs the size the reply gave to plan by.
    const bool keepWhole =
        tuning.keepWhole && size && RangePlan(*size, tuning.connections).Parts() > 1;
    bool freshUsed = false;
    for (;;) {
        std::optional<SegmentedDownload::End> end;
        if (keepWhole) {
            end = SegmentedDownload(context, *size, SegmentedDownload::KeepWhole{}).Run();
        } else {
            std::optional<SingleConnection::Split> split;
            {
                SingleConnection single(context, true, freshUsed);
                single.Run();
                split = single.SplitFound();
                freshUsed = single.FreshUsed();
            }
            if (!split)
                return;
            end = SegmentedDownload(context, split->size, split->validator).Run();
        }
        switch (*end) {
            case SegmentedDownload::End::Complete:
                context.result.outcome = Result::Outcome::Complete;
                return;
            case SegmentedDownload::End::Abandoned:
                context.result.outcome = Result::Outcome::Abandoned;
                return;
            case SegmentedDownload::End::Failed:
                return;
            case SegmentedDownload::End::Fresh:
                // The bytes in the file are not the payload's: nothing of them is gone on from,
                // here or at another address.
                context.DropHeld();
                context.keeper.Restarted();
                if (freshUsed)
                    return;  // the result's cause says why
                freshUsed = true;
                continue;
            case SegmentedDownload::End::Single:
                // Today's download on one connection, from byte 0, with a budget of its own.
                SingleConnection(context, false, freshUsed).Run();
                return;
        }
    }
}

// Everything the current address may do for the download: go on from the bytes already held
// (an earlier run's, or another address's under the same validator), else fetch the whole file.
void RunAddress(DownloadContext& context)
{
    if (const std::optional<KeptDownload> held = context.Held()) {
        SegmentedDownload resume(context, *held);
        const SegmentedDownload::End end = resume.Run();
        switch (end) {
            case SegmentedDownload::End::Complete:
                context.result.outcome = Result::Outcome::Complete;
                return;
            case SegmentedDownload::End::Abandoned:
                context.result.outcome = Result::Outcome::Abandoned;
                return;
            case SegmentedDownload::End::Failed:
                return;
            case SegmentedDownload::End::Single:
                // An address that refuses the file itself (a 404) would refuse a plain request
                // too: the bytes held are kept for the next one.
                if (resume.RefusedByStatus() && context.HasNextAddress())
                    return;
                break;  // this address serves no ranges of those bytes: from byte 0
            case SegmentedDownload::End::Fresh:
                // Another version here, or bytes that together are not the payload's (nothing
                // says which server's were wrong): from byte 0.
                break;
        }
    }
    RunWhole(context);
}

// One address at a time: bytes from two servers meet in one file only under the same strong
// validator, as ranges of the same file. The next address is asked only when the current one
// has failed for good; a failure of this machine's own (the disk, a cancel) ends it all.
void RunAddresses(DownloadContext& context)
{
    Result& result = context.result;
    for (;;) {
        RunAddress(context);
        const std::string failedHost = result.host;
        if (result.outcome != Result::Outcome::Failed || context.cancel.IsCancelled() ||
            context.FailedLocally() || !context.NextAddress())
            return;
        context.Note(result.cause + " at " + failedHost + "; going on at " + result.host);
        // A date names a version only on the server that gave it; a strong ETag is what another
        // server must show before its ranges join the bytes held.
        if (const auto& held = context.Held(); held && held->validator.front() != '"')
            context.DropHeld();
    }
}

}  // namespace

std::string Result::FailureLine() const
{
    std::string line = "download failed: " + cause + "; host: " + host +
                       "; bytes received: " + std::to_string(bytesReceived) +
                       "; attempts: " + std::to_string(attempts) +
                       "; connections: " + std::to_string(connections);
    if (addresses > 1)
        line += addressesTried >= addresses
                    ? "; addresses: every one of " + std::to_string(addresses) + " tried"
                    : "; addresses: " + std::to_string(addressesTried) + " of " +
                          std::to_string(addresses) + " tried";
    return line;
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
    // Where a proxy sees the request, one plain GET is kept running to its end unless more
    // connections prove faster: a caching proxy keeps only a whole answer (it drops a GET closed
    // after its head, and keeps no ranges), and the next machine behind it is then served from
    // its cache. Through a tunnel nothing can be kept, and the ranges go on as without a proxy.
    Request routed = request;
    routed.tuning.keepWhole = routed.tuning.keepWhole || gate.ProxyMayCache();
    DownloadContext context(routed, progress, cancel, result);
    if (gate.ThroughProxy())
        context.Note("through the proxy " + gate.Route().proxy + " (" + gate.Route().source + ")" +
                     (gate.ProxyMayCache() ? ", which may keep the whole answer" : ""));
    if (!context.OpenFile())
        return result;

    if (request.payload.pieces) {
        // Pieces from every mirror at once, each proven on arrival; kept pieces are proven
        // again by their hashes. Only a first address that serves no ranges leaves the
        // download to the addresses one at a time, from byte 0.
        switch (PieceDownload(context).Run()) {
            case PieceDownload::End::Complete:
                result.outcome = Result::Outcome::Complete;
                break;
            case PieceDownload::End::Abandoned:
                result.outcome = Result::Outcome::Abandoned;
                break;
            case PieceDownload::End::Failed:
                break;
            case PieceDownload::End::Whole:
                RunAddresses(context);
                break;
        }
    } else {
        // An earlier run's bytes first: only the missing ones are asked for. A server that no
        // longer serves them as ranges of the same file means starting again from byte 0.
        if (const auto& kept = context.keeper.Found())
            context.Hold(kept->validator, kept->size, kept->ranges);
        RunAddresses(context);
    }
    if (result.outcome == Result::Outcome::Failed && cancel.IsCancelled())
        result.outcome = Result::Outcome::Abandoned;
    context.keeper.Finish(result.outcome == Result::Outcome::Complete);
    return result;
}

}  // namespace download
