// The response a handler fills, and the bytes the server sends for it: the status line,
// the headers it completes (Date, a sniffed Content-Type, framing, Connection), and the
// body framed by the 2,048-byte rule. Whether the connection persists is decided here.
//
// One Response belongs to one loop and serves every request the loop answers, one at a
// time: start() it, hand it to the handler, finish() it.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/fd/descriptor.h"
#include "platform/http/api/headers.h"
#include "platform/http/api/request.h"
#include "platform/http/api/response_writer.h"
#include "platform/http/wire/message_sink.h"
#include "platform/http/wire/status_date.h"

namespace http {

// A body up to this size is sent with Content-Length; a longer one is streamed.
inline constexpr std::size_t kResponseBuffer = 2048;

// The facts of one answer that decide, with the server's switch, whether its connection
// serves another request.
struct PersistenceFacts {
  const Request& request;
  bool mayPersist;  // nothing about the connection forbids it (see Response::start)
  bool forceClose;  // the answer always closes
  bool hasLength;   // the response carries Content-Length
};

// Whether a connection goes on after an answer: the request and the answer's head decide,
// held to the server's keep-alive switch. The switch is read here alone, when a head is built
// and again when the connection asks once the answer's bytes are out, so that a stop begun
// while they went out ends the connection too.
class PersistenceRule {
 public:
  explicit PersistenceRule(const std::atomic<bool>& keepAlives) : keepAlives_(&keepAlives) {}
  // What the head says: HTTP/1.1 persists unless the request carried "Connection: close";
  // HTTP/1.0 only when it asked with "Connection: keep-alive" (and no "close"), sent no
  // Transfer-Encoding and the response carries a length. Never once the stop has begun.
  bool headPersists(const PersistenceFacts& facts) const;
  // Does the connection go on after an answer whose head said `headPersisted`?
  bool goesOn(bool headPersisted) const { return headPersisted && keepAlives_->load(); }

 private:
  const std::atomic<bool>* keepAlives_;  // the server's switch, off once the stop has begun
};

class Response final : public ResponseWriter {
 public:
  // date is the loop's Date text.
  Response(PersistenceRule persistence, DateCache& date);

  // What the connection allows beside the request and the persistence rule. asAsked: they
  // decide. closes: the connection closes after the response. closesAndSays: it closes, and
  // the response always sends "Connection: close".
  enum class Persistence { asAsked, closes, closesAndSays };
  // Starts the response to req, sent through out.
  void start(MessageSink& out, const Request& req, Persistence persistence);

  // After the first write, returns a scratch set whose changes are never sent.
  Headers& header() override;
  // Codes outside 100-999 are ignored.
  void setStatus(int code) override;
  bool write(std::string_view body) override;
  // The whole file to its end: a body that fits the buffer is read into it; a longer one is
  // sent from the file with sendfile after the headers, from a descriptor of its own that the
  // sink holds. When the sink can hold none, returns its error (EMFILE), as an open would.
  platform::MaybeError writeFile(int fd, std::size_t size) override;
  // Sends the bytes as writeFile sends a file read whole: with the message's end.
  void writeFileContent(std::shared_ptr<const std::string> content) override;

  // Sends what the handler left unsent and ends the message. Returns what the head said
  // of persistence, unless the answer failed or the stop has begun since: ask
  // PersistenceRule::goesOn with it once the bytes are out.
  bool finish();
  // True once bytes of the response have gone out: a failure from now on cuts it.
  bool started() const { return out_ != nullptr && out_->messageStarted(); }

 private:
  // How the body is delimited: by Content-Length, or by chunks (HTTP/1.1) or the
  // connection's end (HTTP/1.0).
  enum class Framing { length, streamed };

  bool bodyAllowed() const;
  // Builds the status line and header section into head_.
  void buildHead(Framing framing, std::string_view window);
  // Sends the headers without a length and the buffered bytes plus `body` as the first piece.
  bool startStreaming(std::string_view body);
  // Sends the headers, the buffered bytes and then the file held by heldFile (none for HEAD)
  // from its start to its end; `first` holds the file's first bytes, for sniffing.
  void streamFile(platform::Descriptor heldFile, std::size_t size, std::string_view first);
  // Keeps the content of a file read whole, with its head, to send with what follows it:
  // at the latest with the message's end.
  void keepWhole(std::string_view content);
  // Sends head_, body_ and a file read whole, then `end`. Returns false when no file waits.
  // `last`: the connection ends right after these bytes.
  bool sendPending(std::string_view end, bool last);
  // True when the connection ends after this response; known once its head is built.
  bool endsConnection() const;
  // Fills window with the first bytes of the buffered body followed by `more`.
  std::string_view sniffWindow(std::string_view more);

  PersistenceRule persistence_;
  DateCache& date_;
  MessageSink* out_ = nullptr;
  const Request* req_ = nullptr;
  Headers headers_;
  int status_ = 0;
  bool mayPersist_ = false;
  bool persist_ = false;
  bool forceClose_ = false;
  bool headOnly_ = false;     // a HEAD request: the body is dropped
  bool streaming_ = false;    // framed without a length; body writes go straight out
  bool chunkOpen_ = false;    // a chunk's bytes are out, its closing CRLF is not
  bool wroteBody_ = false;    // the handler has written; its header set is final
  Headers lateHeaders_;       // what header() returns after the first write
  std::string body_;          // the buffered body, at most kResponseBuffer bytes
  std::string head_;          // status line and header section being built
  std::string window_;        // the sniffing window
  std::string whole_;         // a file's bytes read: the whole file or its first ones
  std::string_view pending_;  // a file read whole, not yet sent after head_ and body_
  std::shared_ptr<const std::string> sharedWhole_;  // bytes shared by a turn, while pending_
};

}  // namespace http
