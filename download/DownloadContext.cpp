/*
 * Holds the state shared by one download's engines. The constructor fixes the keeper's save
 * interval and the address list, and names the first host in the caller's result. OpenFile picks
 * the kept file or a fresh private one before any engine runs. The other methods serve the
 * engines: free-space checks, starting the digest, note and log lines, wording of write failures,
 * stepping to the next address and the ranges held. Host, address counts and cause are written
 * straight into the caller's Result, so they are what download::Run returns.
 */
#include "download/DownloadContext.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/Platform.h"

namespace download {

DownloadContext::DownloadContext(const Request& request, ProgressSink& progress,
                                 CancelToken& cancel, Result& result)
    : request(request),
      progress(progress),
      cancel(cancel),
      result(result),
      keeper(request.keptFolder, request.payload,
             request.tuning.keepEvery.count() > 0 ? request.tuning.keepEvery
                                                  : std::chrono::milliseconds(2000)),
      m_addresses(request.payload.Addresses())
{
    // Set from the start, so a failure before any request still names the first address's host.
    result.host = HostOf(Address());
    result.addresses = static_cast<int>(m_addresses.size());
}

DownloadContext::~DownloadContext() = default;

bool DownloadContext::OpenFile()
{
    if (!keeper.Refusal().empty())
        Note("not keeping the download for a later run: " + keeper.Refusal());
    if (keeper.Active()) {
        m_file.emplace(request.targetPath, keeper.PartialFile());
        if (!m_file->Open()) {
            Note("not keeping the download for a later run: cannot open " +
                 keeper.PartialFile().folderPath + "/" + keeper.PartialFile().name);
            // Drop clears the store and makes the keeper inactive, so the next block opens a plain
            // private file instead.
            keeper.Drop();  // downloaded as if nothing were kept
            m_file.reset();
        }
    }
    if (!m_file) {
        m_file.emplace(request.targetPath);
        if (!m_file->Open()) {
            result.cause = "cannot create the file in " + m_file->Folder();
            return false;
        }
    }
    // A kept file shorter than its record says (cut by hand, say) is not gone on from; one
    // longer than the payload loses its tail before any of it counts.
    if (keeper.Found()) {
        // Example: a record ending at 5,000,000 with a 4,000,000-byte file restarts. A 12 MiB file
        // for a 10 MiB payload is cut to 10 MiB, and only a failed cut restarts.
        const std::uint64_t size = m_file->Size();
        if (size < keeper.Found()->ranges.back().end ||
            (size > keeper.Found()->size && !m_file->Truncate(keeper.Found()->size)))
            keeper.Restarted();
    }
    return true;
}

std::optional<std::string> DownloadContext::LackOfSpace(std::uint64_t missing,
                                                        std::uint64_t size) const
{
    const Tuning& tuning = request.tuning;
    const auto check = [&tuning](const std::string& folder,
                                 std::uint64_t needed) -> std::optional<std::string> {
        const auto free = tuning.freeSpace ? tuning.freeSpace(folder) : platform::FreeSpace(folder);
        if (tuning.log)
            tuning.log("free space in " + folder + ": " +
                       (free ? std::to_string(*free) + " bytes" : std::string("unknown")) + ", " +
                       std::to_string(needed) + " needed");
        // An unknown free-space figure never blocks the download; only a known one below `needed`
        // does.
        if (!free || *free >= needed)
            return std::nullopt;
        return "not enough free space in " + folder + ": " + std::to_string(*free) +
               " bytes free, " + std::to_string(needed) + " needed";
    };
    // The file's own folder needs only the bytes still missing. If that check fails, the target
    // folder is not checked.
    if (auto lack = check(m_file->Folder(), missing))
        return lack;
    // When the commit copies the file into the target's folder, the whole `size` must fit there,
    // not just the missing bytes.
    if (m_file->CommitCopies())
        return check(m_file->TargetFolder(), size);
    return std::nullopt;
}

bool DownloadContext::StartDigest()
{
    if (!request.payload.sha256)
        return true;
    // Any earlier digest is replaced; the new one starts again from byte 0.
    m_pDigest = std::make_unique<InOrderDigest>(*m_file);
    return m_pDigest->Reset();
}

void DownloadContext::Log(const std::string& line) const
{
    if (request.tuning.log)
        request.tuning.log(line);
}

std::string DownloadContext::WriteFailure() const
{
    const std::string folder = m_file->Folder();
    const int error = m_file->WriteError();
    // A quota error reads as a full disk too. Free space is asked again at this moment for the
    // message.
    if (error == ENOSPC || error == EDQUOT) {
        const Tuning& tuning = request.tuning;
        const auto free = tuning.freeSpace ? tuning.freeSpace(folder) : platform::FreeSpace(folder);
        return "the disk is full: cannot write the file in " + folder + " (" +
               (free ? std::to_string(*free) + " bytes free" : std::string("free space unknown")) +
               "; " + std::strerror(error) + ")";
    }
    return "cannot write the file in " + folder +
           (error ? ": " + std::string(std::strerror(error)) : "");
}

std::string AnswerText(const RangedTransfer::Outcome& outcome, const std::string& ending)
{
    std::string text;
    // A refused CONNECT of 400 or more is reported in place of the server's status.
    if (outcome.connectStatus >= 400)
        text = "the proxy answered CONNECT with HTTP " + std::to_string(outcome.connectStatus);
    else if (outcome.status != 0)
        text = "HTTP " + std::to_string(outcome.status);
    if (text.empty())
        text = outcome.peer.empty() ? "no answer" : "no answer from " + outcome.peer;
    else if (!outcome.peer.empty())
        text += (outcome.newConnection ? " over a new connection to "
                                       : " over a reused connection to ") +
                outcome.peer;
    // A given `ending` replaces libcurl's error rather than adding to it.
    if (!ending.empty())
        text += "; " + ending;
    else if (outcome.code != CURLE_OK)
        text += "; " + outcome.error + " (libcurl code " +
                std::to_string(static_cast<int>(outcome.code)) + ")";
    return text;
}

void DownloadContext::Note(const std::string& line) const
{
    if (request.tuning.note)
        request.tuning.note(line);
    else
        std::fprintf(stderr, "download: %s\n", line.c_str());
}

bool DownloadContext::NextAddress()
{
    // Example: with 3 addresses and index 2, 3 >= 3 gives false, and the index stays on the last
    // address.
    if (m_nAddress + 1 >= m_addresses.size())
        return false;
    ++m_nAddress;
    result.host = HostOf(Address());
    // One-based, and it counts the address now being asked.
    result.addressesTried = static_cast<int>(m_nAddress) + 1;
    return true;
}

void DownloadContext::Hold(std::string validator, std::uint64_t size, std::vector<ByteRange> ranges)
{
    // Bytes without a strong validator cannot be asked to be continued anywhere.
    if (validator.empty() || size == 0 || ranges.empty()) {
        m_held.reset();
        return;
    }
    KeptDownload held;
    held.url = Address();
    held.validator = std::move(validator);
    held.size = size;
    held.sha256 = request.payload.sha256.value_or("");
    held.ranges = std::move(ranges);
    m_held = std::move(held);
}

void DownloadContext::FailLocally(std::string cause)
{
    result.cause = std::move(cause);
    // RunAddresses checks this flag and stops instead of moving on to the next address.
    m_bFailedLocally = true;
}

std::string HostOf(const std::string& url)
{
    std::string host = "(none)";
    // If the handle cannot be made, the url does not parse, or it has no host, "(none)" stays.
    if (CURLU* parsed = curl_url()) {
        char* part = nullptr;
        if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK && part)
            host = part;
        curl_free(part);
        curl_url_cleanup(parsed);
    }
    return host;
}

}  // namespace download
