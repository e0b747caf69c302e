/*
 * Runs the service binary as a child process and sends HTTP requests to it for the tests. Start
 * spawns the child with its standard output on a pipe, reads the port from the first line, and
 * keeps the pid and the pipe's read end in the object. WaitForExit and Stop reap the child through
 * WaitForChild, and the destructor stops a child that is still running and closes the pipe. Fetch
 * runs one blocking libcurl transfer for each HttpRequest, which the builder methods fill in, and
 * collects the body, the lower-cased headers and one time per chunk into an HttpResult. The other
 * free functions spawn programs, handle scratch files and bytes, and build signed form bodies.
 */
#include "tests/tools/DevServiceProcess.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <utility>

// The process's own environment, handed to children unchanged by Start and after the test's extra
// entries by RunProgram.
extern char** environ;

namespace {

// Turns a waitpid status into one number: a normal exit gives its code, and a death by signal
// gives 128 plus the signal, so SIGTERM (15) gives 143 and SIGKILL (9) gives 137; any other status
// gives -1.
int ExitCodeOf(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// Percent-encodes byte by byte. Letters, digits and the bytes in `unreserved` pass unchanged, and
// every other byte becomes '%' and two upper-case hex digits: a space gives "%20" and the byte
// 0xE9 gives "%E9". A multi-byte UTF-8 character therefore gets one escape per byte.
std::string Encode(const std::string& bytes, const std::string& unreserved)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        const bool alnum =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (alnum || unreserved.find(static_cast<char>(c)) != std::string::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

// What the body callback needs: the result to fill and the request for its onData. Both point at
// objects that stay alive only while Fetch runs the transfer.
struct Transfer
{
    HttpResult* result;
    const HttpRequest* request;
};

// libcurl calls this once per chunk it delivers. It appends the chunk, stamps the time, and passes
// onData the total received so far, not the chunk's size. Returning size * count tells libcurl
// that every byte was taken; any other value makes libcurl end the transfer with a write error.
std::size_t CollectBody(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    transfer->result->body.append(data, size * count);
    transfer->result->chunkTimes.push_back(std::chrono::steady_clock::now());
    if (transfer->request->onData)
        transfer->request->onData(transfer->result->body.size());
    return size * count;
}

std::size_t CollectHeader(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* result = static_cast<HttpResult*>(user);
    const std::string line(data, size * count);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::string value = line.substr(colon + 1);
        // Strips only the spaces after the colon and the CR LF at the end, so "Content-Range:
        // bytes 10-19/400000\r\n" is stored as "bytes 10-19/400000".
        value.erase(0, value.find_first_not_of(' '));
        value.erase(value.find_last_not_of("\r\n") + 1);
        result->headers[name] = value;
    }
    return size * count;
}

// Waits for `pid` up to `limit` without polling in a loop: a pidfd becomes readable at its exit.
int WaitForChild(pid_t pid, std::chrono::milliseconds limit)
{
    // pidfd_open is reached through syscall. When it fails, the result is -1 and the child is left
    // unreaped.
    const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidFd < 0)
        return -1;
    pollfd watched{pidFd, POLLIN, 0};
    // A return of 0 means the limit passed. The child is then not reaped, so the caller can still
    // signal it.
    const int ready = poll(&watched, 1, static_cast<int>(limit.count()));
    close(pidFd);
    if (ready <= 0)
        return -1;
    int status = 0;
    // The pidfd only becomes readable once the child has exited, so this waitpid reaps it without
    // blocking.
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return ExitCodeOf(status);
}

}  // namespace

// Uses Stop's default 20 s limit for a child that was never stopped.
DevServiceProcess::~DevServiceProcess()
{
    if (m_pid > 0)
        Stop();
    if (m_hStdout >= 0)
        close(m_hStdout);
}

bool DevServiceProcess::Start(const std::vector<std::string>& arguments, std::string& error,
                              const std::string& stderrPath)
{
    // O_CLOEXEC keeps both pipe ends out of the child, except for the copy that adddup2 places on
    // standard output, because dup2 clears the flag on the copy.
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
        error = "pipe failed";
        return false;
    }
    // Port 0 lets the service pick a free port, which it reports on its first line. The test's
    // arguments come after these words.
    std::vector<std::string> words = {VANTORA_DEVSERVICE_BINARY, "--port", "0"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // argv points into `words`, which must outlive posix_spawn.
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    // The file is truncated on each start, so it only ever holds this child's standard error.
    if (!stderrPath.empty())
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // argv[0] is used as a path; posix_spawn does no PATH search.
    const int spawned = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its copy of the write end, so once the child exits, read returns 0 instead
    // of blocking. That is how a service that quits before listening is told apart from a slow
    // one.
    close(pipeEnds[1]);
    // The read end is kept even when the spawn failed, so the destructor closes it in every case.
    m_hStdout = pipeEnds[0];
    if (spawned != 0) {
        m_pid = -1;
        error = "cannot start " + words[0];
        return false;
    }

    // The first line names the port; a sanitizer build may take a while to get there.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Reads until a newline has arrived, adding partial reads to `line`. The time left is measured
    // again on each pass against the single 60 s deadline.
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd watched{m_hStdout, POLLIN, 0};
        // On a timeout m_pid stays set, so the destructor's Stop ends the child.
        if (left.count() <= 0 || poll(&watched, 1, static_cast<int>(left.count())) <= 0) {
            error = "no first line from the service";
            return false;
        }
        char buffer[256];
        const ssize_t got = read(m_hStdout, buffer, sizeof buffer);
        if (got <= 0) {
            // End of file or a read error: Stop reaps the child, and its exit code goes into the
            // message, which the tests match on "ended before it listened".
            error = "the service ended before it listened: exit " + std::to_string(Stop());
            return false;
        }
        line.append(buffer, static_cast<std::size_t>(got));
    }
    // Only the first line counts; any bytes read past its newline are dropped.
    line.erase(line.find('\n'));
    const std::string prefix = "listening on 127.0.0.1:";
    // A starts-with test: rfind from position 0 can only match at the start.
    if (line.rfind(prefix, 0) != 0) {
        error = "unexpected first line: " + line;
        return false;
    }
    m_nPort = std::atoi(line.c_str() + prefix.size());
    if (m_nPort <= 0) {
        error = "no port in: " + line;
        return false;
    }
    return true;
}

// m_pid is cleared only when the child was really reaped, so Stop can tell whether it still has to
// send SIGKILL.
int DevServiceProcess::WaitForExit(std::chrono::milliseconds limit)
{
    const int code = WaitForChild(m_pid, limit);
    if (code != -1)
        m_pid = -1;
    return code;
}

// With no child, returns -1 without sending any signal.
int DevServiceProcess::Stop(std::chrono::milliseconds limit)
{
    if (m_pid <= 0)
        return -1;
    kill(m_pid, SIGTERM);
    const int code = WaitForExit(limit);
    // The child outlived the limit: SIGKILL and a blocking waitpid leave no zombie behind, and the
    // -1 from WaitForExit is returned.
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
    return code;
}

std::string DevServiceProcess::Url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_nPort) + path;
}

int RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
               std::chrono::milliseconds limit)
{
    // Copies the arguments so that data() gives the mutable char* that posix_spawn's argv takes.
    std::vector<std::string> words = argv;
    std::vector<char*> args;
    for (auto& word : words)
        args.push_back(word.data());
    args.push_back(nullptr);
    // The test's entries go ahead of the inherited ones, so a lookup that scans from the front
    // finds the test's value first.
    std::vector<std::string> envWords = extraEnv;
    std::vector<char*> env;
    for (auto& entry : envWords)
        env.push_back(entry.data());
    for (char** entry = environ; *entry; ++entry)
        env.push_back(*entry);
    env.push_back(nullptr);

    pid_t pid = -1;
    // With no file actions, the child shares the test's standard output and error.
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), env.data()) != 0)
        return -1;
    const int code = WaitForChild(pid, limit);
    // It did not end in time, or it could not be watched: kill it and reap it, and report -1.
    if (code < 0) {
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
    }
    return code;
}

// Every field other than the URL keeps its default: a GET with no body, no range, no extra headers
// and a 30 s limit.
HttpRequest HttpRequest::Get(std::string url)
{
    HttpRequest request;
    request.url = std::move(url);
    return request;
}

HttpRequest HttpRequest::Post(std::string url, std::string body)
{
    HttpRequest request = Get(std::move(url));
    request.post = true;
    request.body = std::move(body);
    return request;
}

// A byte range such as "10-19" or "300000-". An empty string sends no Range header, because Fetch
// skips it.
HttpRequest& HttpRequest::Range(std::string bytes)
{
    range = std::move(bytes);
    return *this;
}

// One whole header line, "Name: value", sent as written.
HttpRequest& HttpRequest::Header(std::string line)
{
    headers.push_back(std::move(line));
    return *this;
}

HttpRequest& HttpRequest::FollowRedirects()
{
    followRedirects = true;
    return *this;
}

// Covers the whole transfer, body included, so a slow body can run into it (libcurl code 28).
HttpRequest& HttpRequest::Timeout(std::chrono::milliseconds limit)
{
    timeout = limit;
    return *this;
}

HttpRequest& HttpRequest::OnData(std::function<void(std::size_t)> callback)
{
    onData = std::move(callback);
    return *this;
}

// Blocks until the transfer ends. The result's curlCode is the libcurl code, and status is the
// last response's HTTP status, or 0 when none came.
HttpResult Fetch(const HttpRequest& request)
{
    HttpResult result;
    Transfer transfer{&result, &request};
    CURL* curl = curl_easy_init();
    // Without a handle the result keeps curlCode -1 and status 0.
    if (!curl)
        return result;
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    // Keeps libcurl from using signals for its timeouts, which the tests need because they run
    // Fetch on several threads at once.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CollectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &CollectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
    if (request.post) {
        // libcurl does not copy POSTFIELDS, so the body must stay alive through the transfer; it
        // does, because the caller holds the request. The explicit size means that bytes after a
        // NUL are still sent.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
    }
    if (!request.range.empty())
        curl_easy_setopt(curl, CURLOPT_RANGE, request.range.c_str());
    curl_slist* headers = nullptr;
    for (const std::string& line : request.headers)
        headers = curl_slist_append(headers, line.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    result.curlCode = curl_easy_perform(curl);
    // After followed redirects this is the final response's status.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    curl_easy_cleanup(curl);
    // The handle refers to the header list until it is cleaned up, so the list is freed
    // afterwards.
    curl_slist_free_all(headers);
    return result;
}

TempFolder::TempFolder()
{
    // mkdtemp replaces the XXXXXX in place. When it fails the path stays empty, and the destructor
    // then removes nothing.
    std::string pattern = (std::filesystem::temp_directory_path() / "devservice-test-XXXXXX");
    if (mkdtemp(pattern.data()))
        m_strPath = pattern;
}

TempFolder::~TempFolder()
{
    std::error_code ignored;
    if (!m_strPath.empty())
        std::filesystem::remove_all(m_strPath, ignored);
}

// Reads the file in binary; a file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// True only when the file was opened and every byte was written and flushed.
bool WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

// The same count and seed give the same bytes on every run, so a failing test sees the same data
// again. Each byte is the low 8 bits of one generator output.
std::string RandomBytes(std::size_t count, std::uint32_t seed)
{
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(generator() & 0xFF);
    return bytes;
}

// Builds the form body and its signature in two encoding passes, with the "sign" value computed
// over the first pass.
std::string SignedBody(const std::string& apiPath, const std::string& method,
                       std::map<std::string, std::string> params, const std::string& secret)
{
    // ASCII-only values here: the sign encoding then escapes every byte but letters, digits
    // and "!*()"; the body encoding all but letters, digits and "._-".
    std::string joined;
    // std::map walks its keys in byte order, so "B" comes before "a" and "a" before "ab". Keys are
    // not encoded, and a value "x y~" becomes "x%20y%7E".
    for (const auto& [key, value] : params)
        joined += (joined.empty() ? "" : "&") + key + "=" + Encode(value, "!*()");
    // The second pass also escapes '&', '=' and '%'. The pair "ab=x%20y%7E" becomes
    // "ab%3Dx%2520y%257E", and the path "v1/userop/add" becomes "v1%2Fuserop%2Fadd".
    const std::string toSign = method + "&" + Encode(apiPath, "._-") + "&" + Encode(joined, "._-");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(toSign.data()), toSign.size(), digest, &length);
    unsigned char base64[64];
    // HMAC-SHA1 gives 20 bytes, which base64 turns into 28 characters ending in one '='. The
    // 64-byte buffer holds these and the terminating NUL.
    const int written = EVP_EncodeBlock(base64, digest, static_cast<int>(length));
    // Added only after signing; the map then puts "sign" in its key order among the other
    // parameters.
    params["sign"] = std::string(reinterpret_cast<const char*>(base64), written);

    std::string body;
    // This pass escapes the '=', '+' and '/' of the signature, and every byte of the values other
    // than letters, digits and "._-".
    for (const auto& [key, value] : params)
        body += (body.empty() ? "" : "&") + key + "=" + Encode(value, "._-");
    return body;
}
