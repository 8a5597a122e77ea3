// What requests with large header sections cost the server while their answers wait: the
// memory follows the header bytes, whatever the number of fields they are cut into.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fault_server.h"
#include "large_body.h"
#include "large_header.h"

namespace {

using namespace std::chrono_literals;

constexpr int kRequests = 8;

// The growth of the server's resident memory per request, in KiB, while kRequests such
// requests are in progress: each answer (a file larger than the socket buffers) is read only
// up to its head, so the server is still sending it.
long growthPerRequest(std::size_t fieldBytes) {
  testsupport::TempDir dir;
  dir.write("frontend/dist/big", std::string(fault::largerThanSocketBuffers(), 'b'));
  fault::Sunny sunny(dir);
  if (!sunny.serving()) return -1;
  const long before = sunny.residentKiB();
  const std::string request = testsupport::largeHeaderRequest(fieldBytes);
  fault::ClientSet clients;
  for (int i = 0; i < kRequests; ++i) {
    const int fd = testsupport::connectTo(sunny.port());
    if (fd < 0) return -1;
    clients.add(fd);
    fault::setReceiveTimeout(fd, 60s);
    if (!testsupport::sendAll(fd, request) || !fault::readChunkedHead(fd)) return -1;
  }
  return (sunny.residentKiB() - before) / kRequests;
}

TEST(FaultHeaderMemory, TinyFieldsCostAboutWhatTheSameBytesCostInLargeOnes) {
  const long kilo = growthPerRequest(1024);
  const long tiny = growthPerRequest(4);  // 263,156 fields "a:"
  ASSERT_GT(kilo, 0);
  ASSERT_GT(tiny, 0);
  // Memory by the field rather than by the byte costs tiny fields about ten times more.
  EXPECT_LE(tiny, 4 * kilo) << "KiB per request: 1 KiB fields " << kilo << ", tiny fields " << tiny;
}

}  // namespace
