// What the tests of the binary under attack share: their scale, the build
// they measure, descriptors enough for their storms, and sockets from a source
// address of their choosing (loopback holds all of 127.0.0.0/8). For the test's
// own threads; every call stands alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace fernwick::test {

// FERNWICK_DOS_FULL=1: the full scale (tens of seconds, thousands of
// connections) instead of one that fits the suite.
bool dosFullScale();

// The server binary to run: FERNWICK_DOS_BINARY when given (an older build,
// to compare figures with), else this build's.
std::string dosServerBinary();

// Raises this process's open-file limit to its hard limit; the soft limit now.
uint64_t raiseOpenFileLimit();

// A blocking TCP connection from source (an IPv4 address) to 127.0.0.1:port,
// its reads and writes given up after patience (zero: never); -1 when the
// bind or the connect failed.
int connectFrom(const std::string& source, uint16_t port,
                std::chrono::seconds patience = std::chrono::seconds::zero());

}  // namespace fernwick::test
