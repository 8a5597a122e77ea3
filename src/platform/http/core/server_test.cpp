// The server over real sockets on 127.0.0.1: its own answers, response completion, framing,
// persistence, pipelining, request bodies, the stop and per-connection faults.
#include "platform/http/core/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <iomanip>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "captured_fd.h"
#include "platform/fd/descriptor.h"
#include "platform/http/core/accept_gate.h"
#include "platform/http/core/test_client.h"
#include "platform/http/wire/request_reader.h"
#include "platform/http/wire/response.h"
#include "raw_http.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::FirstCpus;
using testing::maskDate;
using testing::OneCpu;
using testing::RunningServer;
using testsupport::readToTheEnd;

Handler bodyHandler(std::string body) {
  return [body](ResponseWriter& w, const Request&) { w.write(body); };
}

// Answers with the request's path, so that tests can tell requests apart.
Handler pathHandler() {
  return [](ResponseWriter& w, const Request& r) { w.write(r.path); };
}

// Counts the requests that reach it and answers "ok".
struct CountingHandler {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  Handler handler() const {
    return [calls = calls](ResponseWriter& w, const Request&) {
      ++*calls;
      w.write("ok");
    };
  }
};

std::string sendAndReadAll(int port, const std::string& request) {
  Client client(port);
  client.send(request);
  return client.readAll();
}

// --- Answers of the server itself ------------------------------------------------------

std::string plainAnswer(const std::string& statusLine, const std::string& body) {
  return "HTTP/1.1 " + statusLine +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: "
         "<date>\r\n\r\n" +
         body;
}

std::string badRequest(const std::string& reason) {
  std::string text = "400 Bad Request: " + reason;
  return plainAnswer(text, text);
}

struct MalformedCase {
  const char* name;
  std::string request;
  std::string answer;
};

TEST(HttpOwnAnswers, MalformedRequestsGetOneAnswerAndTheConnectionCloses) {
  const std::vector<MalformedCase> cases = {
      {"no Host in 1.1", "GET / HTTP/1.1\r\n\r\n", badRequest("missing required Host header")},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       badRequest("too many Host headers")},
      {"two Host fields in 1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n",
       badRequest("too many Host headers")},
      {"Host with a space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
       badRequest("malformed Host header")},
      {"line folding", "GET / HTTP/1.1\r\nHost: a\r\nX: b\r\n c\r\n\r\n",
       badRequest("obsolete line folding")},
      {"space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n",
       badRequest("invalid header name")},
      {"control byte in value", "GET / HTTP/1.1\r\nHost: a\r\nX: \x01\r\n\r\n",
       badRequest("invalid header value")},
      {"bare LF in the request line", "GET / HTTP/1.1\nHost: a\r\n\r\n",
       badRequest("bare LF line ending")},
      {"bare LF in a field", "GET / HTTP/1.1\r\nHost: a\nX: b\r\n\r\n",
       badRequest("bare LF line ending")},
      {"bare LF ending the header", "GET / HTTP/1.1\r\nHost: a\r\n\n",
       badRequest("bare LF line ending")},
      {"two spaces in the request line", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n",
       badRequest("malformed request line")},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", badRequest("malformed request line")},
      {"relative target", "GET foo HTTP/1.1\r\nHost: a\r\n\r\n",
       badRequest("invalid request target")},
      {"bad percent-escape", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n",
       badRequest("invalid request target")},
      {"Content-Length and Transfer-Encoding",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\nGET /next HTTP/1.1\r\nHost: a\r\n\r\n",
       badRequest("both Content-Length and Transfer-Encoding")},
      {"Transfer-Encoding and Content-Length",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
       "0\r\n\r\nGET /next HTTP/1.1\r\nHost: a\r\n\r\n",
       badRequest("both Content-Length and Transfer-Encoding")},
      {"differing Content-Length values",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       badRequest("conflicting Content-Length")},
      {"signed Content-Length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +3\r\n\r\nabc",
       badRequest("invalid Content-Length")},
      {"gzip coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
       plainAnswer("501 Not Implemented", "Unsupported transfer encoding")},
      {"gzip then chunked",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       plainAnswer("501 Not Implemented", "Unsupported transfer encoding")},
      {"chunked twice",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       plainAnswer("501 Not Implemented", "Unsupported transfer encoding")},
  };
  CountingHandler counting;
  RunningServer server(counting.handler());
  for (const auto& c : cases) {
    EXPECT_EQ(maskDate(sendAndReadAll(server.port(), c.request)), c.answer) << c.name;
  }
  EXPECT_EQ(*counting.calls, 0);
}

// A request with `size` bytes of request line and header section, the final CRLF included.
std::string requestOfSize(std::size_t size) {
  std::string start = "GET / HTTP/1.1\r\nHost: a\r\nX: ";
  std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'x') + end;
}

TEST(HttpOwnAnswers, HeaderSectionLimitIsExact) {
  RunningServer server(bodyHandler("ok"));
  {
    Client client(server.port());
    client.send(requestOfSize(kHeaderLimit));
    auto response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
  }
  std::string tooLarge = "431 Request Header Fields Too Large";
  EXPECT_EQ(maskDate(sendAndReadAll(server.port(), requestOfSize(kHeaderLimit + 1))),
            plainAnswer(tooLarge, tooLarge));
}

TEST(HttpOwnAnswers, UnmetExpectationGets417WithoutRouting) {
  CountingHandler counting;
  RunningServer server(counting.handler());
  std::string answer =
      sendAndReadAll(server.port(), "GET / HTTP/1.1\r\nHost: a\r\nExpect: something\r\n\r\n");
  EXPECT_EQ(maskDate(answer),
            "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\n"
            "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(*counting.calls, 0);
}

// A handler short of descriptors or memory leaves 503 with nothing written: the server
// answers for it, asking the client to retry, and closes, whatever the handler's headers.
TEST(HttpOwnAnswers, BodylessServiceUnavailableIsTheServersRetryAnswer) {
  RunningServer server([](ResponseWriter& w, const Request&) {
    w.header().set("X-Handler", "1");
    w.setStatus(503);
  });
  const std::string head =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\nRetry-After: 1\r\nDate: <date>\r\n\r\n";
  const struct {
    std::string request;
    std::string answer;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", head + "503 Service Unavailable"},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", head + "503 Service Unavailable"},
      {"HEAD / HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", head},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(maskDate(sendAndReadAll(server.port(), c.request)), c.answer) << c.request;
  }
  // A 503 with a body of the handler's own is the handler's answer.
  RunningServer own([](ResponseWriter& w, const Request&) {
    w.setStatus(503);
    w.write("busy");
  });
  EXPECT_EQ(maskDate(sendAndReadAll(own.port(),
                                    "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")),
            "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nDate: <date>\r\nContent-Length: 4\r\n\r\nbusy");
}

TEST(HttpOwnAnswers, OptionsAsteriskIsAnsweredAndTheConnectionStays) {
  CountingHandler counting;
  RunningServer server(counting.handler());
  Client client(server.port());
  client.send("OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n");
  auto options = client.readResponse();
  ASSERT_TRUE(options);
  EXPECT_EQ(maskDate(options->head),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(*counting.calls, 0);
  client.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  auto next = client.readResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "ok");
}

TEST(HttpOwnAnswers, ConnectionEndingMidRequestGetsNoAnswer) {
  RunningServer server(bodyHandler("ok"));
  Client client(server.port());
  client.send("GET / HTTP/1.1\r\nHost: a\r\nX-Half");
  client.finishSending();
  EXPECT_EQ(client.readAll(), "");
}

// --- Completion, framing and persistence -----------------------------------------------

struct FramingCase {
  const char* version;
  std::vector<std::size_t> writes;  // sizes of the handler's body writes
  const char* framing;              // "length", "chunked" or "close"
};

TEST(HttpFraming, BufferOf2048BytesDecidesTheFraming) {
  const std::vector<FramingCase> cases = {
      {"1.1", {}, "length"},
      {"1.1", {2048}, "length"},
      {"1.1", {2049}, "chunked"},
      {"1.1", {1000, 1048}, "length"},
      {"1.1", {1000, 1049}, "chunked"},
      {"1.1", {3000, 10, 5000}, "chunked"},
      {"1.0", {}, "length"},
      {"1.0", {2048}, "length"},
      {"1.0", {2049}, "close"},
      {"1.0", {1000, 1049, 7}, "close"},
  };
  for (const auto& c : cases) {
    std::string expected;
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
      expected += std::string(c.writes[i], static_cast<char>('a' + i));
    }
    auto writes = c.writes;
    RunningServer server([writes](ResponseWriter& w, const Request&) {
      for (std::size_t i = 0; i < writes.size(); ++i) {
        w.write(std::string(writes[i], static_cast<char>('a' + i)));
      }
    });
    Client client(server.port());
    client.send(std::string("GET / HTTP/") + c.version + "\r\nHost: a\r\n\r\n");
    auto response = client.readResponse();
    std::string label = std::string(c.version) + " " + std::to_string(expected.size());
    ASSERT_TRUE(response) << label;
    EXPECT_EQ(response->body, expected) << label;
    std::string framing = c.framing;
    EXPECT_EQ(response->headers.count("content-length"), framing == "length" ? 1u : 0u) << label;
    EXPECT_EQ(response->chunked, framing == "chunked") << label;
    EXPECT_EQ(response->headers.count("content-type"), expected.empty() ? 0u : 1u) << label;
    bool persists = framing != "close" && std::string(c.version) == "1.1";
    EXPECT_EQ(client.closedByServer(persists ? 200ms : 5000ms), !persists) << label;
  }
}

TEST(HttpFraming, HeadRunsTheHandlerAndSendsNoBody) {
  for (std::size_t size : {std::size_t{5}, std::size_t{5000}}) {
    CountingHandler counting;
    RunningServer server(
        [size](ResponseWriter& w, const Request&) { w.write(std::string(size, 'x')); });
    Client client(server.port());
    client.send("HEAD / HTTP/1.1\r\nHost: a\r\n\r\nGET /next HTTP/1.1\r\nHost: a\r\n\r\n");
    auto head = client.readResponse(true);
    ASSERT_TRUE(head);
    if (size <= 2048) {
      EXPECT_EQ(head->headers["content-length"], std::to_string(size));
    } else {
      EXPECT_EQ(head->headers["transfer-encoding"], "chunked");
    }
    EXPECT_EQ(head->headers["content-type"], "text/plain; charset=utf-8");
    // The next response follows the head at once: no body bytes came between.
    auto next = client.readResponse();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->body, std::string(size, 'x'));
  }
}

// --- Bodies from open files ---------------------------------------------------------------

// An open regular file in memory holding `content`; closed on destruction.
class MemoryFile {
 public:
  explicit MemoryFile(const std::string& content) : fd_(::memfd_create("body", MFD_CLOEXEC)) {
    EXPECT_EQ(::write(fd_.get(), content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
  }
  int fd() const { return fd_.get(); }

 private:
  platform::Descriptor fd_;
};

// The bytes after the header section of a raw response.
std::string afterHead(const std::string& raw) {
  std::size_t end = raw.find("\r\n\r\n");
  return end == std::string::npos ? "" : raw.substr(end + 4);
}

TEST(HttpFileBodies, FileBodiesGoOutAsOneWriteOfTheirBytesWould) {
  struct Case {
    const char* version;
    std::size_t buffered;  // bytes written before the file
    std::size_t fileSize;
    const char* framing;  // "length", "chunked" or "close"
  };
  const std::vector<Case> cases = {
      {"1.1", 0, 0, "length"},         {"1.1", 0, 2048, "length"},
      {"1.1", 0, 2049, "chunked"},     {"1.1", 0, 300000, "chunked"},
      {"1.1", 1000, 1048, "length"},   {"1.1", 1000, 1049, "chunked"},
      {"1.0", 0, 0, "length"},         {"1.0", 0, 2048, "length"},
      {"1.0", 0, 2049, "close"},       {"1.0", 700, 300000, "close"},
      {"1.1", 700, 100000, "chunked"}, {"1.0", 0, 100000, "close"},
  };
  for (const auto& c : cases) {
    std::string label = std::string(c.version) + " " + std::to_string(c.buffered) + "+" +
                        std::to_string(c.fileSize);
    std::string fileBytes(c.fileSize, 'f');
    for (std::size_t i = 0; i < fileBytes.size(); i += 1000) fileBytes[i] = '\n';
    auto file = std::make_shared<MemoryFile>(fileBytes);
    std::size_t buffered = c.buffered;
    RunningServer server([file, buffered](ResponseWriter& w, const Request&) {
      if (buffered > 0) w.write(std::string(buffered, 'b'));
      EXPECT_TRUE(w.writeFile(file->fd(), ::lseek(file->fd(), 0, SEEK_END)).ok());
    });
    std::string raw = sendAndReadAll(server.port(), std::string("GET / HTTP/") + c.version +
                                                        "\r\nHost: a\r\nConnection: close\r\n\r\n");
    std::string body = std::string(c.buffered, 'b') + fileBytes;
    std::string framing = c.framing;
    std::ostringstream chunk;
    chunk << std::hex << body.size() << "\r\n" << body << "\r\n0\r\n\r\n";
    EXPECT_EQ(afterHead(raw), framing == "chunked" ? chunk.str() : body) << label;
    EXPECT_EQ(
        raw.find("Content-Length: " + std::to_string(body.size()) + "\r\n") != std::string::npos,
        framing == "length")
        << label;
    EXPECT_EQ(raw.find("Transfer-Encoding: chunked\r\n") != std::string::npos, framing == "chunked")
        << label;
    EXPECT_EQ(raw.find("Content-Type: text/plain; charset=utf-8\r\n") != std::string::npos,
              !body.empty())
        << label;
  }
}

TEST(HttpFileBodies, BytesAlreadyReadGoOutAsTheFileWouldSendThem) {
  struct Case {
    const char* request;
    std::size_t buffered;  // bytes written before the file
    std::size_t fileSize;
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1", 0, 0},     {"GET / HTTP/1.1", 0, 2048},
      {"GET / HTTP/1.1", 0, 2049},  {"GET / HTTP/1.1", 1000, 100000},
      {"GET / HTTP/1.0", 0, 2049},  {"GET / HTTP/1.0", 700, kReadWhole},
      {"HEAD / HTTP/1.1", 0, 5000}, {"HEAD / HTTP/1.0", 0, 100},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.request) + " " + std::to_string(c.buffered) + "+" +
                              std::to_string(c.fileSize);
    std::string fileBytes(c.fileSize, 'f');
    for (std::size_t i = 0; i < fileBytes.size(); i += 1000) fileBytes[i] = '\n';
    auto file = std::make_shared<MemoryFile>(fileBytes);
    auto content = std::make_shared<const std::string>(fileBytes);
    const std::size_t buffered = c.buffered;
    std::atomic<bool> fromContent = false;
    RunningServer server([&](ResponseWriter& w, const Request&) {
      if (buffered > 0) w.write(std::string(buffered, 'b'));
      if (fromContent) return w.writeFileContent(content);
      EXPECT_TRUE(w.writeFile(file->fd(), fileBytes.size()).ok());
    });
    const std::string request = std::string(c.request) +
                                "\r\nHost: a\r\nConnection: keep-alive\r\n\r\n" + c.request +
                                "\r\nHost: a\r\nConnection: close\r\n\r\n";
    const std::string fromFile = maskDate(sendAndReadAll(server.port(), request));
    fromContent = true;
    EXPECT_EQ(maskDate(sendAndReadAll(server.port(), request)), fromFile) << label;
  }
}

TEST(HttpFileBodies, BytesWrittenAfterAFileFollowItAsTheirOwnChunk) {
  for (std::size_t size : {std::size_t{100000}, std::size_t{300000}}) {
    std::string fileBytes(size, 'f');
    auto file = std::make_shared<MemoryFile>(fileBytes);
    RunningServer server([file, size](ResponseWriter& w, const Request&) {
      EXPECT_TRUE(w.writeFile(file->fd(), size).ok());
      w.write("after");
    });
    std::string raw = sendAndReadAll(server.port(),
                                     "GET / HTTP/1.1\r\nHost: a\r\n\r\n"
                                     "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    std::ostringstream chunks;
    chunks << std::hex << size << "\r\n" << fileBytes << "\r\n5\r\nafter\r\n0\r\n\r\n";
    const std::size_t second = raw.find("HTTP/1.1 200", 1);
    ASSERT_NE(second, std::string::npos) << size;
    EXPECT_EQ(afterHead(raw.substr(0, second)), chunks.str()) << size;
    EXPECT_EQ(afterHead(raw.substr(second)), chunks.str()) << size;
  }
}

TEST(HttpFileBodies, HeadAndSniffingReadOnlyTheFilesFirstBytes) {
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  for (std::size_t size : {std::size_t{100}, std::size_t{5000}}) {
    auto file = std::make_shared<MemoryFile>(png + std::string(size - png.size(), '\0'));
    RunningServer server([file, size](ResponseWriter& w, const Request&) {
      EXPECT_TRUE(w.writeFile(file->fd(), size).ok());
    });
    Client client(server.port());
    client.send("HEAD / HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n");
    auto head = client.readResponse(true);
    ASSERT_TRUE(head) << size;
    EXPECT_EQ(head->headers["content-type"], "image/png") << size;
    auto next = client.readResponse();
    ASSERT_TRUE(next) << size;
    EXPECT_EQ(next->headers["content-type"], "image/png") << size;
    EXPECT_EQ(next->body.size(), size);
  }
}

TEST(HttpFileBodies, FileShorterThanPromisedEndsTheConnectionWithAReset) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"1.1", "1bb8\r\n" + std::string(3000, 'f')},
      {"1.0", std::string(3000, 'f')},
  };
  auto file = std::make_shared<MemoryFile>(std::string(3000, 'f'));
  RunningServer server([file](ResponseWriter& w, const Request&) {
    EXPECT_TRUE(w.writeFile(file->fd(), 3000 + 4096).ok());  // the file shrank since it was opened
  });
  for (const auto& [version, body] : cases) {
    Client client(server.port());
    std::string request = std::string("GET / HTTP/") + version + "\r\nHost: a\r\n\r\n";
    client.send(request + request);
    std::string raw;
    // A reset, not a clean end: no client can take the cut body for a whole one.
    EXPECT_EQ(readToTheEnd(client.fd(), raw), ECONNRESET) << version;
    EXPECT_EQ(afterHead(raw), body) << version;
    EXPECT_EQ(raw.find("HTTP/1.1", 1), std::string::npos);  // the second request is not served
  }
}

TEST(HttpFileBodies, TheWholeFileIsSentWhateverItsSizeWasAtOpening) {
  struct Case {
    const char* version;
    std::size_t sizeAtOpening;  // what the handler passes
    std::size_t size;           // what the file holds when it is sent
    const char* framing;
  };
  const std::vector<Case> cases = {
      {"1.1", 0, 300, "length"},      {"1.1", 100, 2048, "length"}, {"1.1", 100, 5000, "chunked"},
      {"1.1", 3000, 9000, "chunked"}, {"1.0", 3000, 9000, "close"}, {"1.0", 100, 5000, "close"},
  };
  for (const Case& c : cases) {
    std::string label = std::string(c.version) + " " + std::to_string(c.sizeAtOpening) + "->" +
                        std::to_string(c.size);
    std::string content(c.size, 'g');
    for (std::size_t i = 0; i < content.size(); i += 100)
      content[i] = static_cast<char>('a' + i % 26);
    auto file = std::make_shared<MemoryFile>(content);
    std::size_t hint = c.sizeAtOpening;
    RunningServer server([file, hint](ResponseWriter& w, const Request&) {
      EXPECT_TRUE(w.writeFile(file->fd(), hint).ok());
    });
    Client client(server.port());
    client.send(std::string("GET / HTTP/") + c.version + "\r\nHost: a\r\n\r\n");
    auto response = client.readResponse();
    ASSERT_TRUE(response) << label;
    EXPECT_EQ(response->body, content) << label;
    std::string framing = c.framing;
    EXPECT_EQ(response->headers.count("content-length"), framing == "length" ? 1u : 0u) << label;
    EXPECT_EQ(response->chunked, framing == "chunked") << label;
  }
}

// The mount table is a file of several KiB whose status says 0 bytes. Whatever mounts or
// unmounts beside the test changes it: an exchange during which it changed is tried again.
TEST(HttpFileBodies, AFileWhoseStatusTellsNoSizeIsReadToItsEnd) {
  const auto mountTable = [] {
    std::ifstream in("/proc/self/mountinfo");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  RunningServer server([](ResponseWriter& w, const Request&) {
    const platform::Descriptor file(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(w.writeFile(file.get(), 0).ok());  // its status says 0 bytes
  });
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::string before = mountTable();
    ASSERT_FALSE(before.empty());
    Client client(server.port());
    client.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    auto response = client.readResponse();
    ASSERT_TRUE(response);
    if (mountTable() != before) continue;
    EXPECT_EQ(response->body, before);
    return;
  }
  GTEST_SKIP() << "the mount table changed during every exchange";
}

TEST(HttpFileBodies, UnreadableFileWritesNothingAndLeavesTheStatusOpen) {
  RunningServer server([](ResponseWriter& w, const Request&) {
    const platform::Descriptor writeOnly(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    EXPECT_FALSE(w.writeFile(writeOnly.get(), 5000).ok());
    w.setStatus(404);
  });
  Client client(server.port());
  client.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  auto response = client.readResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->headers["content-length"], "0");
}

TEST(HttpPersistence, Http10KeepAliveIsEchoedWhenTheResponseHasALength) {
  RunningServer server(pathHandler());
  Client client(server.port());
  for (const char* path : {"/a", "/b"}) {
    client.send(std::string("GET ") + path + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(maskDate(response->head),
              "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Type: text/plain; "
              "charset=utf-8\r\nDate: <date>\r\nContent-Length: 2\r\n\r\n");
    EXPECT_EQ(response->body, path);
  }
  EXPECT_FALSE(client.closedByServer(200ms));
}

struct PersistenceCase {
  std::string request;
  bool connectionClose;  // the response carries "Connection: close"
  bool persists;
};

TEST(HttpPersistence, ConnectionsPersistExactlyAsTheRequestAllows) {
  const std::vector<PersistenceCase> cases = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", false, true},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", true, false},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: Keep-Alive, CLOSE\r\n\r\n", true, false},
      {"GET / HTTP/1.0\r\n\r\n", false, false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, true},
      {"GET / HTTP/1.0\r\nConnection: close, keep-alive\r\n\r\n", false, false},
      // A client waiting for "100 Continue" before its body cannot be kept waiting.
      {"POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", true,
       false},
      {"POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nabcde",
       false, true},
      // HTTP/1.0 framing with a transfer coding is not to be trusted for what follows.
      {"POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       false, false},
      // A malformed body is found after the response; the connection cannot go on.
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, false},
  };
  RunningServer server(bodyHandler("ok"));
  for (const auto& c : cases) {
    Client client(server.port());
    client.send(c.request);
    auto response = client.readResponse();
    ASSERT_TRUE(response) << c.request;
    EXPECT_EQ(response->headers["connection"] == "close", c.connectionClose) << c.request;
    EXPECT_EQ(client.closedByServer(c.persists ? 200ms : 5000ms), !c.persists) << c.request;
  }
}

TEST(HttpRequestBodies, BodiesAreDiscardedAndTheNextRequestParses) {
  const std::vector<std::string> posts = {
      "POST /post HTTP/1.1\r\nHost: a\r\nContent-Length: 31\r\n\r\n"
      "GET /smuggled HTTP/1.1\r\nHost: a",
      "POST /post HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5;ext=1\r\nGET /\r\n18\r\nsmuggled HTTP/1.1\r\nHost:\r\n0\r\nTrailer: x\r\n\r\n",
      // Bodies and chunk lines larger than a connection's share of a loop's turn.
      "POST /post HTTP/1.1\r\nHost: a\r\nContent-Length: 1048576\r\n\r\n" +
          std::string(1048576, 'x'),
      "POST /post HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5;" +
          std::string(300000, 'e') + "\r\nhello\r\n0\r\n\r\n",
  };
  RunningServer server(pathHandler());
  for (const auto& post : posts) {
    Client client(server.port());
    // The body arrives in two pieces, after the response to the header has been sent.
    std::size_t split = post.find("\r\n\r\n") + 10;
    client.send(post.substr(0, split));
    auto first = client.readResponse();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, "/post");
    client.send(post.substr(split) + "GET /next HTTP/1.1\r\nHost: a\r\n\r\n");
    auto next = client.readResponse();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "/next");
  }
}

TEST(HttpCompletion, StatusSniffingAndHeadersAreCompleted) {
  RunningServer server([](ResponseWriter& w, const Request& r) {
    if (r.path == "/missing") {
      w.setStatus(404);
      w.setStatus(500);
    } else if (r.path == "/page") {
      w.write("\n <!DOCTYPE html><title>x</title>");
      w.setStatus(500);
    } else if (r.path == "/png") {
      w.write(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    } else if (r.path == "/typed") {
      w.header().set("Content-Type", "text/css");
      w.header().set("Content-Length", "999");
      w.write("a{}");
    } else if (r.path == "/late-header") {
      w.header().set("X-Early", "1");
      w.write("x");
      w.header().set("X-Late", "1");
    } else if (r.path == "/empty") {
      w.setStatus(204);
      w.write("dropped");
    }
  });
  struct Case {
    std::string path;
    std::string head;
  };
  const std::vector<Case> cases = {
      {"/missing", "HTTP/1.1 404 Not Found\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
      {"/page",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nDate: <date>\r\n"
       "Content-Length: 33\r\n\r\n"},
      {"/png",
       "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nDate: <date>\r\n"
       "Content-Length: 16\r\n\r\n"},
      {"/typed",
       "HTTP/1.1 200 OK\r\nContent-Type: text/css\r\nDate: <date>\r\nContent-Length: 3\r\n\r\n"},
      {"/late-header",
       "HTTP/1.1 200 OK\r\nX-Early: 1\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Date: <date>\r\nContent-Length: 1\r\n\r\n"},
      {"/empty", "HTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n"},
  };
  Client client(server.port());
  for (const auto& c : cases) {
    client.send("GET " + c.path + " HTTP/1.1\r\nHost: a\r\n\r\n");
    auto response = client.readResponse();
    ASSERT_TRUE(response) << c.path;
    EXPECT_EQ(maskDate(response->head), c.head) << c.path;
  }
}

TEST(HttpCompletion, DateIsTheCurrentTimeAsImfFixdate) {
  RunningServer server(bodyHandler("ok"));
  Client client(server.port());
  client.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  auto response = client.readResponse();
  ASSERT_TRUE(response);
  std::string date = response->headers["date"];
  std::tm tm{};
  std::istringstream(date) >> std::get_time(&tm, "%a, %d %b %Y %H:%M:%S GMT");
  std::time_t sent = timegm(&tm);
  EXPECT_EQ(formatHttpDate(sent), date);
  EXPECT_LE(std::abs(sent - std::time(nullptr)), 5) << date;
}

TEST(HttpRequests, EveryMethodTokenAndTargetFormReachesTheHandler) {
  RunningServer server([](ResponseWriter& w, const Request& r) {
    w.write(r.method + "|" + r.path + "|" + r.host + "|" + r.scheme + "|" +
            (r.hasQuery ? "?" + r.rawQuery : "") + "|" + r.remoteAddr.substr(0, 10));
  });
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"BREW /pot%20a?x=%41 HTTP/1.1\r\nHost: a\r\n\r\n", "BREW|/pot a|||?x=%41|127.0.0.1:"},
      {"GET * HTTP/1.1\r\nHost: a\r\n\r\n", "GET|*||||127.0.0.1:"},
      {"CONNECT example.com:443 HTTP/1.1\r\nHost: a\r\n\r\n",
       "CONNECT||example.com:443|||127.0.0.1:"},
      {"GET http://h:8/p? HTTP/1.1\r\nHost: h:8\r\n\r\n", "GET|/p|h:8|http|?|127.0.0.1:"},
  };
  Client client(server.port());
  for (const auto& [request, seen] : cases) {
    client.send(request);
    auto response = client.readResponse();
    ASSERT_TRUE(response) << request;
    EXPECT_EQ(response->body, seen) << request;
  }
}

TEST(HttpRequests, PipelinedRequestsAreAnsweredInOrderWhateverTheirNumber) {
  RunningServer server(pathHandler());
  Client client(server.port());
  std::vector<std::string> paths;
  std::string pipelined;
  for (int i = 0; i < 200; ++i) {
    paths.push_back(std::string("/").append(std::to_string(i)));
    pipelined.append("GET ").append(paths.back()).append(" HTTP/1.1\r\nHost: a\r\n\r\n");
  }
  client.send(pipelined);
  for (const std::string& path : paths) {
    auto response = client.readResponse();
    ASSERT_TRUE(response) << path;
    EXPECT_EQ(response->body, path);
  }
}

TEST(HttpRequests, EmptyLinesBeforeARequestAreSkipped) {
  RunningServer server(pathHandler());
  Client client(server.port());
  client.send("\r\n\r\nGET /a HTTP/1.1\r\nHost: a\r\n\r\n");
  auto response = client.readResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "/a");
}

// --- The stop ---------------------------------------------------------------------------

// A stop time-out that no stop in these tests comes near unless it waits for its time-out:
// a stop that ends before it did not wait for it.
constexpr auto kLongStopTimeout = 120s;

// A handler that reports when it starts and answers once the test releases it.
struct HeldHandler {
  std::shared_ptr<std::promise<void>> started = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::promise<void>> release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  Handler handler() const {
    return [started = started, released = released](ResponseWriter& w, const Request&) {
      started->set_value();
      released.wait();
      w.write("late");
    };
  }
};

// A server whose handler holds one request from `client` until release().
struct BusyServer {
  explicit BusyServer(std::chrono::milliseconds stopTimeout)
      : server(held.handler(), stopTimeout), client(server.port()) {
    client.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    held.started->get_future().wait();
  }
  ~BusyServer() { release(); }
  void release() {
    if (!released) held.release->set_value();
    released = true;
  }
  HeldHandler held;
  RunningServer server;
  Client client;
  bool released = false;
};

TEST(HttpStop, WithNoConnectionTheStopEndsWithoutWaitingForItsTimeOut) {
  RunningServer server(bodyHandler("ok"), kLongStopTimeout);
  EXPECT_LT(server.stopAndWait(), kLongStopTimeout);
}

TEST(HttpStop, StopBeforeServingMakesServeReturnWithoutWaitingForItsTimeOut) {
  Server server({.stopTimeout = kLongStopTimeout, .watchSignals = false});
  ASSERT_TRUE(server.listen("127.0.0.1:0").ok());
  server.stop();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(server.serve(bodyHandler("ok")).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, kLongStopTimeout);
}

TEST(HttpStop, IdleAndHalfSentConnectionsCloseAtOnceWithoutAnswer) {
  RunningServer server(bodyHandler("ok"), kLongStopTimeout);
  Client idle(server.port());
  idle.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(idle.readResponse());
  Client half(server.port());
  half.send("GET / HTTP/1.1\r\nHo");
  Client silent(server.port());
  // Connections are accepted in the order they came: once a later one is answered, the
  // server has taken these in.
  Client later(server.port());
  later.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(later.readResponse());
  EXPECT_LT(server.stopAndWait(), kLongStopTimeout);
  EXPECT_EQ(idle.readAll(), "");
  EXPECT_EQ(half.readAll(), "");
  EXPECT_EQ(silent.readAll(), "");
  EXPECT_EQ(later.readAll(), "");
}

TEST(HttpStop, RequestInProgressFinishesWithConnectionClose) {
  BusyServer busy(kLongStopTimeout);
  auto stopped = std::async(std::launch::async, [&] { return busy.server.stopAndWait(); });
  bool refused = false;
  for (auto until = std::chrono::steady_clock::now() + 60s;
       !refused && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    refused = !Client(busy.server.port()).connected();
  }
  EXPECT_TRUE(refused) << "connection attempts are refused once the stop has begun";
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout)
      << "the stop waits for the request in progress";
  busy.release();
  auto response = busy.client.readResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->headers["connection"], "close");
  EXPECT_EQ(response->body, "late");
  EXPECT_TRUE(busy.client.closedByServer());
  EXPECT_LT(stopped.get(), kLongStopTimeout);
}

TEST(HttpStop, RequestOutlivingTheTimeOutHasItsConnectionClosed) {
  BusyServer busy(300ms);
  auto stopped = std::async(std::launch::async, [&] { return busy.server.stopAndWait(); });
  const bool endedWithTheHandlerHeld =
      stopped.wait_for(kLongStopTimeout) == std::future_status::ready;
  busy.release();
  EXPECT_TRUE(endedWithTheHandlerHeld) << "the stop waited for the handler past its time-out";
  EXPECT_EQ(busy.client.readAll(), "");
}

// An HTTP/1.0 body has no length: a clean end in the middle of it would pass for its end.
TEST(HttpStop, AtTheTimeOutAResponseUnderWayEndsWithAResetAndAnIdleOneCleanly) {
  struct Case {
    const char* version;
    bool loopBusy;  // the handler is still writing; otherwise the loop waits for the reader
  };
  for (const Case& c : {Case{"1.0", false}, {"1.1", false}, {"1.0", true}, {"1.1", true}}) {
    SCOPED_TRACE(std::string(c.version) + (c.loopBusy ? " busy" : " waiting"));
    auto written = std::make_shared<std::promise<void>>();
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    Handler handler = [c, written, released](ResponseWriter& w, const Request& r) {
      if (r.path == "/idle") {
        w.write("ok");
      } else if (!c.loopBusy) {
        w.write(std::string(8 << 20, 'b'));  // more than the socket takes
      } else {
        w.write(std::string(3000, 'b'));  // goes out at once, before the handler returns
        written->set_value();
        released.wait();
      }
    };
    std::optional<RunningServer> server;
    {
      OneCpu one;  // one loop: the idle connection waits on the busy one's loop
      server.emplace(handler, 300ms);
    }
    Client idle(server->port());
    idle.send("GET /idle HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(idle.readResponse());
    Client answered(server->port());
    answered.send(std::string("GET /big HTTP/") + c.version + "\r\nHost: a\r\n\r\n");
    if (c.loopBusy) {
      written->get_future().wait();
    } else {
      EXPECT_EQ(answered.readBytes(100).size(), 100u);
    }
    server->stopAndWait();
    std::string raw;
    EXPECT_EQ(readToTheEnd(answered.fd(), raw), ECONNRESET);
    EXPECT_EQ(readToTheEnd(idle.fd(), raw), 0);
    release->set_value();
  }
}

TEST(HttpStop, AnsweredConnectionWhoseBodyIsStillArrivingClosesAtOnce) {
  RunningServer server(bodyHandler("ok"), kLongStopTimeout);
  Client client(server.port());
  client.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1000000000\r\n\r\nabc");
  auto response = client.readResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "ok");
  EXPECT_LT(server.stopAndWait(), kLongStopTimeout);
  EXPECT_TRUE(client.closedByServer());
}

TEST(HttpStop, ASecondStopChangesNothing) {
  BusyServer busy(kLongStopTimeout);
  busy.server.server().stop();
  busy.server.server().stop();
  busy.release();
  auto response = busy.client.readResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "late");
  EXPECT_LT(busy.server.stopAndWait(), kLongStopTimeout);
}

// Runs in a child process of its own: signals are process-wide.
void serveUntilTwoSignals() {
  Server server({.stopTimeout = 3s, .watchSignals = true});
  if (!server.listen("127.0.0.1:0").ok()) std::_Exit(3);
  std::thread signaller([] {
    ::kill(::getpid(), SIGTERM);
    ::kill(::getpid(), SIGINT);
  });
  if (!server.serve(bodyHandler("ok")).ok()) std::_Exit(4);
  signaller.join();
  // The signal not taken is held back, not acted on: it would have ended the process.
  sigset_t pending;
  sigpending(&pending);
  std::_Exit(sigismember(&pending, SIGINT) + sigismember(&pending, SIGTERM) == 1 ? 0 : 5);
}

TEST(HttpStopDeathTest, FirstSignalStopsAndLaterOnesAreIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(serveUntilTwoSignals(), ::testing::ExitedWithCode(0), "");
}

// --- Faults -------------------------------------------------------------------------------

TEST(HttpFaults, ThrowingHandlerClosesOnlyItsConnection) {
  testsupport::CapturedFd capture(STDERR_FILENO);
  std::string peer;
  {
    RunningServer server([](ResponseWriter& w, const Request& r) {
      if (r.path == "/throw") throw std::runtime_error("handler failed");
      w.write("ok");
    });
    Client steady(server.port());
    Client failing(server.port());
    failing.send("GET /throw HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(failing.readAll(), "");
    steady.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    auto response = steady.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "ok");
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(failing.fd(), reinterpret_cast<sockaddr*>(&address), &length);
    peer = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  std::string logged = capture.text();
  // The time prefix "YYYY/MM/DD HH:MM:SS " comes first, then the message and a trace.
  std::string message = "http: panic serving " + peer + ": handler failed\n";
  ASSERT_GT(logged.size(), 20 + message.size()) << logged;
  EXPECT_EQ(logged.substr(20, message.size()), message) << logged;
  EXPECT_EQ(logged.back(), '\n');
}

TEST(HttpFaults, HandlerThrowingAfterItsWritesResetsOnlyWhenBytesWentOut) {
  struct Case {
    const char* path;  // what the handler writes before it throws
    bool reset;        // bytes of the response went out: the connection ends with a reset
  };
  const std::vector<Case> cases = {
      {"/write/100", false},       // buffered
      {"/write/3000", true},       // sent at once without a length
      {"/file/100", false},        // buffered
      {"/file/3000", false},       // read whole, kept to go out with the message's end
      {"/file/131072", false},     // read whole at the largest such size
      {"/file/1000000", true},     // sent from the file at once
      {"/file/3000/write", true},  // the write sends the file read whole before it
  };
  testsupport::CapturedFd capture(STDERR_FILENO);  // the panic lines
  auto files = std::make_shared<std::map<std::size_t, MemoryFile>>();
  for (std::size_t size : {100, 3000, 131072, 1000000}) {
    files->try_emplace(size, std::string(size, 'f'));
  }
  RunningServer server([files](ResponseWriter& w, const Request& r) {
    const std::size_t size = std::stoul(r.path.substr(r.path.find('/', 1) + 1));
    if (r.path.starts_with("/write/")) {
      w.write(std::string(size, 'w'));
    } else {
      EXPECT_TRUE(w.writeFile(files->at(size).fd(), size).ok());
      if (r.path.ends_with("/write")) w.write("more");
    }
    throw std::runtime_error("after writing");
  });
  for (const Case& c : cases) {
    Client client(server.port());
    client.send(std::string("GET ") + c.path + " HTTP/1.1\r\nHost: a\r\n\r\n");
    std::string raw;
    EXPECT_EQ(readToTheEnd(client.fd(), raw), c.reset ? ECONNRESET : 0) << c.path;
    if (!c.reset) {
      EXPECT_TRUE(raw.empty()) << c.path << ": " << raw.size() << " bytes";
    }
  }
}

// Answers made in one pass may go out together after it: a handler failing behind them must
// not take them with it.
TEST(HttpFaults, AHandlerFailingBehindPipelinedRequestsEndsTheConnectionAfterTheirAnswers) {
  testsupport::CapturedFd capture(STDERR_FILENO);  // the panic lines
  RunningServer server([](ResponseWriter& w, const Request& r) {
    if (r.path == "/throw") throw std::runtime_error("handler failed");
    w.write(r.path);
  });
  for (int before : {1, 2, 30}) {
    SCOPED_TRACE(::testing::Message() << before << " before");
    Client client(server.port());
    std::string pipelined;
    for (int i = 0; i < before; ++i) {
      pipelined += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n";
    }
    client.send(pipelined + "GET /throw HTTP/1.1\r\nHost: a\r\n\r\nGET /after HTTP/1.1\r\n\r\n");
    for (int i = 0; i < before; ++i) {
      auto response = client.readResponse();
      ASSERT_TRUE(response) << "answer " << i;
      EXPECT_EQ(response->body, "/" + std::to_string(i));
    }
    std::string rest;
    EXPECT_EQ(readToTheEnd(client.fd(), rest), 0);  // a clean end
    EXPECT_EQ(rest, "");
  }
}

TEST(HttpFaults, ClientResetMidResponseLeavesTheServerServing) {
  constexpr std::size_t size = std::size_t{8} << 20;
  auto file = std::make_shared<MemoryFile>(std::string(size, 'x'));
  const std::vector<std::pair<const char*, Handler>> bodies = {
      {"written", bodyHandler(std::string(size, 'x'))},
      {"from a file",
       [file](ResponseWriter& w, const Request&) { (void)w.writeFile(file->fd(), size); }}};
  for (const auto& [name, handler] : bodies) {
    SCOPED_TRACE(name);
    RunningServer server(handler);
    for (int i = 0; i < 3; ++i) {
      Client client(server.port());
      client.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
      client.readBytes(1000);
      linger reset{1, 0};
      ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    Client after(server.port());
    after.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    auto response = after.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, std::string(size, 'x'));
  }
}

TEST(HttpLoops, ConnectionsAreServedOnAFixedSetOfLoopThreads) {
  auto threads = std::make_shared<std::set<std::thread::id>>();
  auto mutex = std::make_shared<std::mutex>();
  RunningServer server([threads, mutex](ResponseWriter& w, const Request&) {
    std::lock_guard<std::mutex> lock(*mutex);
    threads->insert(std::this_thread::get_id());
    w.write("ok");
  });
  std::vector<std::unique_ptr<Client>> open;  // kept open, so that no thread could be reused
  for (int i = 0; i < 64; ++i) {
    open.push_back(std::make_unique<Client>(server.port()));
    open.back()->send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(open.back()->readResponse());
  }
  cpu_set_t cpus;
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  std::lock_guard<std::mutex> lock(*mutex);
  EXPECT_LE(threads->size(), static_cast<std::size_t>(CPU_COUNT(&cpus)));
  EXPECT_EQ(threads->count(std::this_thread::get_id()), 0u);
}

// Clients that come one at a time to an idle server spread over its loops: the kernel wakes
// the waiting loops in a fixed order, which would give every one of them to the same loop.
TEST(HttpLoops, ClientsThatComeOneAtATimeSpreadEvenlyOverTheLoops) {
  constexpr int kClients = 64;
  const FirstCpus two(2);
  if (two.count() < 2) GTEST_SKIP() << "one CPU: one loop";
  auto clientsOf = std::make_shared<std::map<std::thread::id, int>>();
  auto mutex = std::make_shared<std::mutex>();
  RunningServer server([clientsOf, mutex](ResponseWriter& w, const Request&) {
    std::lock_guard<std::mutex> lock(*mutex);
    ++(*clientsOf)[std::this_thread::get_id()];
    w.write("ok");
  });
  std::vector<std::unique_ptr<Client>> open;  // kept open: each counts in its loop's share
  for (int i = 0; i < kClients; ++i) {
    open.push_back(std::make_unique<Client>(server.port()));
    open.back()->send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(open.back()->readResponse());
  }
  std::lock_guard<std::mutex> lock(*mutex);
  ASSERT_EQ(clientsOf->size(), 2u) << "one loop took every client";
  for (const auto& [thread, clients] : *clientsOf) EXPECT_GE(clients, kClients / 4);
}

// Runs in a child process of its own: it lowers the descriptor limit for good.
void serveThroughDescriptorExhaustion() {
  Server server({.stopTimeout = 10s, .watchSignals = false});
  if (!server.listen("127.0.0.1:0").ok()) std::_Exit(3);
  // Standard error goes through a pipe until the second back-off line is out, so that the
  // test can wait for it; what comes through is passed on.
  int logPipe[2];
  if (::pipe2(logPipe, O_CLOEXEC) != 0) std::_Exit(5);
  const int realStderr = ::dup(STDERR_FILENO);
  ::dup2(platform::Descriptor(logPipe[1]).get(), STDERR_FILENO);
  rlimit limit{64, 64};
  ::setrlimit(RLIMIT_NOFILE, &limit);
  Client client(server.port());  // waits in the listen queue
  std::vector<platform::Descriptor> spare;
  for (int fd; (fd = ::dup(STDIN_FILENO)) >= 0;) spare.emplace_back(fd);
  std::thread serving([&] {
    if (!server.serve(bodyHandler("ok")).ok()) std::_Exit(7);
  });
  std::string logged;
  char buffer[512];
  while (logged.find("retrying in 10ms\n") == std::string::npos) {
    ssize_t n = ::read(logPipe[0], buffer, sizeof buffer);
    if (n <= 0) std::_Exit(6);
    logged.append(buffer, static_cast<std::size_t>(n));
  }
  (void)!::write(realStderr, logged.data(), logged.size());
  ::dup2(realStderr, STDERR_FILENO);
  // The lowest descriptors come free, below the reserve kept for opening files.
  spare.erase(spare.begin(), spare.begin() + 2);
  client.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  auto response = client.readResponse();
  server.stop();
  serving.join();
  std::_Exit(response && response->body == "ok" ? 0 : 4);
}

TEST(HttpAcceptBackOffDeathTest, DescriptorExhaustionBacksOffAndRecovers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(serveThroughDescriptorExhaustion(), ::testing::ExitedWithCode(0),
              "http: Accept error: Too many open files; retrying in 5ms\n"
              ".*http: Accept error: Too many open files; retrying in 10ms\n");
}

TEST(HttpAcceptBackOff, DelayDoublesFrom5msTo1s) {
  const std::vector<std::string> expected = {"5ms",   "10ms",  "20ms",  "40ms", "80ms",
                                             "160ms", "320ms", "640ms", "1s",   "1s"};
  std::chrono::milliseconds delay{0};
  std::vector<std::string> seen;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    delay = nextAcceptDelay(delay);
    seen.push_back(durationText(delay));
  }
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace http
