/*
 * Holds a payload's bytes either in a string or in an open file read on demand with pread, behind
 * shared const pointers from two factories. Read copies a range from whichever source is set, then
 * may invert bytes to mimic a spoiled copy or a replaced file. The destructor closes the
 * descriptor.
 */
#include "tools/payloadserver/Payload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace payloadserver {

std::shared_ptr<const Payload> Payload::FromBytes(std::string bytes)
{
    // The constructor is private, so make_shared cannot reach it.
    std::shared_ptr<Payload> payload(new Payload);
    payload->m_nSize = bytes.size();
    payload->m_bytes = std::move(bytes);
    return payload;
}

std::shared_ptr<const Payload> Payload::FromFile(const std::string& path, std::string& error,
                                                 std::optional<Spoil> spoil)
{
    std::shared_ptr<Payload> payload(new Payload);
    payload->m_spoil = spoil;
    payload->m_hFile = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info
    {
    };
    // On failure the payload is dropped here, and its destructor closes a descriptor that did
    // open.
    if (payload->m_hFile < 0 || fstat(payload->m_hFile, &info) != 0 || !S_ISREG(info.st_mode)) {
        error = "cannot open the payload " + path;
        return nullptr;
    }
    payload->m_nSize = static_cast<std::uint64_t>(info.st_size);
    payload->m_modified = info.st_mtime;
    return payload;
}

Payload::~Payload()
{
    if (m_hFile >= 0)
        close(m_hFile);
}

bool Payload::Read(std::uint64_t offset, std::size_t length, std::string& out, bool changed) const
{
    // Compared by subtraction so that offset plus length cannot overflow.
    if (offset > m_nSize || length > m_nSize - offset)
        return false;
    out.resize(length);
    if (m_hFile < 0) {
        std::memcpy(out.data(), m_bytes.data() + offset, length);
    } else {
        std::size_t done = 0;
        while (done < length) {
            const ssize_t got =
                pread(m_hFile, out.data() + done, length - done, static_cast<off_t>(offset + done));
            if (got <= 0)
                return false;  // the file shrank or cannot be read: end the transfer
            done += static_cast<std::size_t>(got);
        }
    }
    if (m_spoil && length > 0) {
        const std::uint64_t end = offset + length;
        std::uint64_t at = m_spoil->at;
        if (at < offset && m_spoil->every > 0)
            at += (offset - at + m_spoil->every - 1) / m_spoil->every * m_spoil->every;
        for (; at >= offset && at < end; at += m_spoil->every) {
            out[at - offset] = static_cast<char>(~out[at - offset]);
            if (m_spoil->every == 0)
                break;
        }
    }
    if (changed) {
        constexpr std::uint64_t kStep = 4096;
        // Offset 5000 with length 4000 starts at 8192 and inverts only out[3192].
        for (std::uint64_t at = (offset + kStep - 1) / kStep * kStep; at < offset + length;
             at += kStep)
            out[at - offset] = static_cast<char>(~out[at - offset]);
    }
    return true;
}

}  // namespace payloadserver
