// What the behaviours' answers share inside the library: the body's type, the Range handling
// the HTTP library would otherwise apply on its own, and the read buffer.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <string>

namespace payloadserver {

inline constexpr const char* kOctets = "application/octet-stream";

// The library cuts the body to the request's Range after the handler; a request whose If-Range
// no longer matches, or a behaviour that ignores ranges, must get the whole body.
void IgnoreRange(const httplib::Request& request);

// One read buffer per serving thread: a piece is written out before the next is read.
std::string& Scratch();

std::string Decimal(std::uint64_t n);

// A Range none of whose parts lies within `size` bytes gets a 416 naming the size: left to the
// library, such a range would be answered as a 206 with a negative length.
bool RefusedRange(const httplib::Request& request, httplib::Response& response, std::uint64_t size);

}  // namespace payloadserver
