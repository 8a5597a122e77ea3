#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "asset_box/asset_box.h"
#include "captured_fd.h"
#include "console_log/console_log.h"
#include "platform/fd/descriptor.h"
#include "platform/http/api/handler.h"
#include "process.h"
#include "recording_writer.h"
#include "web/routes.h"

namespace web {
namespace {

namespace stdfs = std::filesystem;
using asset_box::AssetBox;
using testsupport::CapturedFd;

// An in-memory response: the first status set before the first write counts.
using FakeResponse = testsupport::RecordingWriter;

// The working directory tmp with the database file sunny.db and the root tmp/frontend/dist.
class HandlerTest : public ::testing::Test {
 protected:
  HandlerTest() : root_((tmp_.path() / "frontend/dist").string()) {
    console_log::ConsoleLog::Configure();
    tmp_.write("sunny.db", "SQLite format 3");
    write("index.html", "<!doctype html><p>home");
    write("app.js", "console.log(1)");
    write("empty.txt", "");
    write("empty.css", "");
    write("css/site.css", "body{}");
    write("docs/index.html", "<p>docs");
  }
  void write(const std::string& name, const std::string& content) const {
    tmp_.write("frontend/dist/" + name, content);
  }
  void useBox(std::shared_ptr<AssetBox> box) {
    web_.box = std::move(box);
    handler_ = web_.indexHandler("/index.html");
  }
  void useBox() { useBox(std::make_shared<AssetBox>("dist", "frontend/dist", root_)); }
  FakeResponse get(const std::string& path, const std::string& method = "GET",
                   http::Turn* turn = nullptr) const {
    http::Request request;
    request.method = method;
    request.path = path;
    request.target = path;
    request.turn = turn;
    FakeResponse response;
    handler_(response, request);
    return response;
  }

  testsupport::TempDir tmp_;
  const std::string root_;
  Web web_;
  http::Handler handler_;
};

struct Expected {
  int status;  // 0: none set (200)
  std::string body;
  std::string contentType;  // empty: none set
};

void expectAnswer(const FakeResponse& response, const Expected& expected) {
  EXPECT_EQ(response.status, expected.status);
  EXPECT_EQ(response.body, expected.body);
  // Content goes in one write; a 404 or a 503 writes nothing.
  EXPECT_EQ(response.writes, expected.status == 404 || expected.status == 503 ? 0 : 1);
  EXPECT_EQ(response.headers.get("Content-Type"), expected.contentType);
  EXPECT_EQ(response.headers.fields().size(), expected.contentType.empty() ? 0u : 1u);
}

TEST_F(HandlerTest, TypicalRequests) {
  useBox();
  const std::string html = "text/html; charset=utf-8";
  const Expected home{0, "<!doctype html><p>home", html};
  const Expected docs{0, "<p>docs", html};
  const Expected site{0, "body{}", "text/css; charset=utf-8"};
  const Expected notFound{404, "", ""};
  const struct {
    std::string path;
    Expected answer;
  } cases[] = {
      {"/", home},
      {"/index.html", home},
      {"/css/site.css", site},
      {"/css/", notFound},
      {"/css", notFound},
      {"/docs", docs},
      {"/docs/", docs},
      {"/docs/index.html", docs},
      {"/empty.txt", {0, "", ""}},  // an empty body is never typed
      {"/empty.css", {0, "", ""}},
      {"/nothing.png", notFound},
      {"/css\\site.css", site},
      {"/\\css\\site.css", site},
      {"/sunny.db", notFound},
      {"/../sunny.db", notFound},
      {"/..\\sunny.db", notFound},
      {"/\\..\\sunny.db", notFound},
      {"/docs/../../sunny.db", notFound},
      {"/%2e%2e/sunny.db", notFound},
      {"/" + (tmp_.path() / "sunny.db").string(), notFound},
      {std::string("/index.html\0/../../sunny.db", 27), notFound},
      {"/a/../../app.js", {0, "console.log(1)", "text/javascript; charset=utf-8"}},
      {"//docs//", docs},
      {"", notFound},
      {"/docs/nothing/..", docs},
  };
  CapturedFd err(STDERR_FILENO);
  for (const auto& c : cases) {
    SCOPED_TRACE("path: " + c.path);
    expectAnswer(get(c.path), c.answer);
  }
  EXPECT_EQ(err.text(), "");  // plain not-found answers log nothing
}

TEST_F(HandlerTest, MethodAndQueryPlayNoPart) {
  useBox();
  http::Request request;
  request.method = "POST";
  request.target = "/app.js?x=1";
  request.path = "/app.js";
  request.hasQuery = true;
  request.rawQuery = "x=1";
  request.headers.assign("Accept: text/html\r\n");
  FakeResponse response;
  handler_(response, request);
  expectAnswer(response, {0, "console.log(1)", "text/javascript; charset=utf-8"});
}

TEST_F(HandlerTest, ContentTypeFollowsTheExtensionWithoutRegardToCase) {
  const struct {
    const char* name;
    const char* type;  // empty: left to the server's sniffing
  } cases[] = {
      {"a.html", "text/html; charset=utf-8"},
      {"a.HTM", "text/html; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},
      {"a.js", "text/javascript; charset=utf-8"},
      {"a.mjs", "text/javascript; charset=utf-8"},
      {"a.CJS", "text/javascript; charset=utf-8"},
      {"a.json", "application/json"},
      {"a.js.map", "application/json"},
      {"site.webmanifest", "application/manifest+json"},
      {"a.svg", "image/svg+xml"},
      {"a.wasm", "application/wasm"},
      {"a.xml", "text/xml; charset=utf-8"},
      {"a.txt", "text/plain; charset=utf-8"},
      {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.JPEG", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"a.avif", "image/avif"},
      {"favicon.ico", "image/x-icon"},
      {"a.woff", "font/woff"},
      {"a.woff2", "font/woff2"},
      {"a.ttf", "font/ttf"},
      {"a.otf", "font/otf"},
      {"a.mp4", "video/mp4"},
      {"a.webm", "video/webm"},
      {"a.mp3", "audio/mpeg"},
      {"a.ogg", "audio/ogg"},
      {"a.wav", "audio/wav"},
      {"README", ""},
      {"a.tar.gz", ""},
      {"a.pdf", ""},
      {"a.", ""},
      {"v1.2/LICENSE", ""},
      {".js", "text/javascript; charset=utf-8"},
  };
  for (const auto& c : cases) write(c.name, "content");
  useBox();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectAnswer(get(std::string("/") + c.name), {0, "content", c.type});
  }
}

TEST_F(HandlerTest, ServesWhatTheDiskHoldsAtEachRequest) {
  useBox();
  expectAnswer(get("/new.js"), {404, "", ""});
  write("new.js", "fresh");
  expectAnswer(get("/new.js"), {0, "fresh", "text/javascript; charset=utf-8"});
  write("later/index.html", "<p>later");  // the directory set was built by the first request
  expectAnswer(get("/later"), {404, "", ""});
  expectAnswer(get("/later/index.html"), {0, "<p>later", "text/html; charset=utf-8"});
  stdfs::remove(root_ + "/new.js");
  expectAnswer(get("/new.js"), {404, "", ""});
}

// The requests of one turn are answered from the open and the read of the first of them, and
// the next turn sees the disk as it is then; a request of no turn sees it at once.
TEST_F(HandlerTest, TheRequestsOfOneTurnShareTheFirstOnesRead) {
  const std::string html = "text/html; charset=utf-8";
  const struct {
    std::string path;
    std::string file;
    std::string type;
  } cases[] = {
      {"/app.js", "app.js", "text/javascript; charset=utf-8"},
      {"/docs/", "docs/index.html", html},
      {"/", "index.html", html},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    useBox();
    write(c.file, "before");
    http::Turn turn;
    expectAnswer(get(c.path, "GET", &turn), {0, "before", c.type});
    write(c.file, "after!");
    expectAnswer(get(c.path, "GET", &turn), {0, "before", c.type});
    expectAnswer(get(c.path), {0, "after!", c.type});
    turn.end();
    expectAnswer(get(c.path, "GET", &turn), {0, "after!", c.type});
  }
}

// A box that does something to the named file right after opening it.
class MeddlingBox : public AssetBox {
 public:
  enum class Meddle { remove, makeUnreadable };
  MeddlingBox(std::string root, std::string name, Meddle meddle)
      : AssetBox("dist", "frontend/dist", root),
        root_(std::move(root)),
        name_(std::move(name)),
        meddle_(meddle) {}
  platform::Result<platform::RegularFile> OpenFile(std::string_view name) const override {
    platform::Result<platform::RegularFile> file = AssetBox::OpenFile(name);
    if (!file.ok() || name != name_) return file;
    if (meddle_ == Meddle::remove) {
      stdfs::remove(root_ + name_);
    } else {
      // The same descriptor number, now open for writing only: every read of it fails.
      const platform::Descriptor writeOnly(::open((root_ + name_).c_str(), O_WRONLY | O_CLOEXEC));
      ::dup2(writeOnly.get(), file->get());
    }
    return file;
  }

 private:
  const std::string root_;
  const std::string name_;
  const Meddle meddle_;
};

TEST_F(HandlerTest, FileRemovedAfterOpeningIsServedAsOpened) {
  const struct {
    const char* path;
    const char* removed;
    Expected answer;
  } cases[] = {
      {"/app.js", "/app.js", {0, "console.log(1)", "text/javascript; charset=utf-8"}},
      {"/docs/", "/docs/index.html", {0, "<p>docs", "text/html; charset=utf-8"}},
      {"/", "/index.html", {0, "<!doctype html><p>home", "text/html; charset=utf-8"}},
  };
  CapturedFd err(STDERR_FILENO);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    useBox(std::make_shared<MeddlingBox>(root_, c.removed, MeddlingBox::Meddle::remove));
    expectAnswer(get(c.path), c.answer);
    EXPECT_FALSE(stdfs::exists(root_ + c.removed));
    expectAnswer(get(c.path), {404, "", ""});
  }
  EXPECT_EQ(err.text(), "");
}

TEST_F(HandlerTest, ReadFailingAfterOpeningIsLoggedAndNotFound) {
  for (const char* path : {"/app.js", "/docs/index.html"}) {
    SCOPED_TRACE(path);
    useBox(std::make_shared<MeddlingBox>(root_, path, MeddlingBox::Meddle::makeUnreadable));
    CapturedFd err(STDERR_FILENO);
    expectAnswer(get(path), {404, "", ""});
    EXPECT_EQ(err.text().substr(err.text().find(' ') + 1),
              "\x1b[1m\x1b[31mERR\x1b[0m\x1b[0m Error finding file \x1b[31merror=\x1b[0m"
              "\x1b[31m\"file does not exist\"\x1b[0m\n");
  }
}

// Takes every descriptor the process has left while it lives, so that each open fails with
// EMFILE: the soft open-file limit is lowered to just above the descriptors in use.
class DescriptorsTaken {
 public:
  DescriptorsTaken() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // The number a new descriptor would get; the one taken to learn it closes at once.
    const int lowestFree = platform::Descriptor(::fcntl(0, F_DUPFD_CLOEXEC, 0)).get();
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(lowestFree) + 16;
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.emplace_back(fd);
  }
  ~DescriptorsTaken() {
    taken_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<platform::Descriptor> taken_;
};

// An open that finds no descriptor tells nothing about the file: never a 404, but the
// server's 503, which asks the client to retry; the same requests are served as before
// once descriptors are free again. (Served first, each case also lets UBSan see its objects
// while it can still open the pipe its checks use.)
TEST_F(HandlerTest, NoDescriptorForTheOpenIsServiceUnavailable) {
  useBox();
  const struct {
    const char* path;
    Expected served;
  } cases[] = {
      {"/app.js", {0, "console.log(1)", "text/javascript; charset=utf-8"}},
      {"/", {0, "<!doctype html><p>home", "text/html; charset=utf-8"}},
      {"/docs/", {0, "<p>docs", "text/html; charset=utf-8"}},
      {"/no-such.js", {404, "", ""}},
  };
  CapturedFd err(STDERR_FILENO);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    expectAnswer(get(c.path), c.served);
    {
      DescriptorsTaken taken;
      expectAnswer(get(c.path), {503, "", ""});
    }
    expectAnswer(get(c.path), c.served);
  }
  EXPECT_EQ(err.text(), "");
}

}  // namespace
}  // namespace web
