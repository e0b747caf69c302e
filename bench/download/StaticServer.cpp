// A static file server for the download benchmark: serves the files of one folder on
// 127.0.0.1 with their length, read in 1 MiB blocks. Prints "listening on 127.0.0.1:<port>".
#include <httplib.h>

#include <cstdio>
#include <string>

#include "tools/payloadserver/Faults.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    httplib::Server server;
    server.Get(R"(/([A-Za-z0-9._-]+))", [&](const httplib::Request& req, httplib::Response& res) {
        std::string error;
        auto payload = payloadserver::Payload::FromFile(folder + "/" + req.matches[1].str(), error);
        if (!payload) {
            res.status = 404;
            return;
        }
        payloadserver::ServeWhole(std::move(payload), req, res, 1 << 20);
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0)
        return 1;
    std::printf("listening on 127.0.0.1:%d\n", port);
    std::fflush(stdout);
    return server.listen_after_bind() ? 0 : 1;
}
