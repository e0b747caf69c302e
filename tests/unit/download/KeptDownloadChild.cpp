// A download in a process of its own, for a test that kills it halfway:
// kept_download_child <url> <target> <size> <sha256> <kept folder>. The ranges are written down
// every 50 ms, so that what the kill loses is small and the test need not wait long.
#include <cstdio>
#include <string>

#include "download/Download.h"

using namespace download;

namespace {

class Quiet : public download::ProgressSink
{
public:
    bool Progress(std::uint64_t, std::uint64_t) override { return true; }
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s <url> <target> <size> <sha256> <kept folder>\n", argv[0]);
        return 2;
    }
    download::Library library;
    download::Request request;
    request.payload.url = argv[1];
    request.targetPath = argv[2];
    request.payload.size = std::stoull(argv[3]);
    request.payload.sha256 = argv[4];
    request.keptFolder = argv[5];
    request.tuning.keepEvery = std::chrono::milliseconds(50);
    Quiet progress;
    CancelToken cancel;
    const download::Result result = download::Run(request, progress, cancel);
    std::printf("%s\n", result.outcome == download::Result::Outcome::Complete
                            ? "complete"
                            : result.FailureLine().c_str());
    return result.outcome == download::Result::Outcome::Complete ? 0 : 1;
}
