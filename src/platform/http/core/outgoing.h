// The outgoing side of one connection: bytes and file ranges go out in order as far as the
// socket takes them now, and what it cannot take waits until it is writable again. It knows
// where each message (a response) begins and ends, so that a connection cut in the middle
// of one can end with a reset. It gathers the answers to requests received behind each
// other: what is handed over waits to go out in one call with what follows, and an answer
// that fails behind gathered ones ends the connection only once they are out.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd/descriptor.h"
#include "platform/http/backend/socket_io.h"
#include "platform/http/wire/message_sink.h"

namespace http {

// What a resumed send came to.
enum class SendProgress { done, waiting, failed };

class Outgoing final : public MessageSink {
 public:
  // The most bytes gathered to go out in one call.
  static constexpr std::size_t kGatherBytes = 64 * 1024;

  // The files held for sends get descriptors numbered below heldBelow, what the accept
  // reserve leaves, so that opening files and walking the tree keep their descriptors.
  Outgoing(SocketIo& socket, int heldBelow) : socket_(socket), heldBelow_(heldBelow) {}
  Outgoing(const Outgoing&) = delete;
  Outgoing& operator=(const Outgoing&) = delete;

  void send(std::string_view a, std::string_view b = {}, std::string_view c = {},
            std::string_view d = {}, bool more = false) override;
  // Fails with EMFILE when the descriptor would be at or above heldBelow.
  platform::Descriptor holdFile(int fd) const override;
  void sendFile(std::string prefix, int heldFile, off_t size, GrowthFraming growth) override;
  void beginMessage() override;
  void endMessage() override;
  // Gathered bytes count as gone out: nothing stops them from going out after the rest.
  bool messageStarted() const override { return messageStarted_ || messageGathered_; }
  // Returns true iff part of the current message has gone out and part has not, so that
  // ending the connection now would cut it. Safe to call from any thread.
  bool midMessage() const { return midMessage_.load(std::memory_order_relaxed); }

  // Continues what waits. Returns done when nothing waits any more. Sends nothing while
  // gathering.
  SendProgress resume();
  bool waiting() const { return queue_ != nullptr; }
  // Holds what is handed over from now on until endGathering(), or until a file's range is
  // handed over (its descriptor is held only while it is sent). Starts only when nothing
  // waits, so that a gathering queue holds bytes alone.
  void gather() { gathering_ = gathering_ || (!failed_ && !queue_); }
  bool gathering() const { return gathering_; }
  // The bytes gathered and not sent yet.
  std::size_t gathered() const { return gathering_ && queue_ ? queue_->back().bytes.size() : 0; }
  // True while gathering with room for more: the message just ended may wait to go out with
  // the next, when the connection reads that at once.
  bool roomToGather() const { return gathering_ && gathered() < kGatherBytes; }
  // Sends what was gathered, as resume() does.
  SendProgress endGathering() {
    gathering_ = false;
    return resume();
  }
  // A message failed after messages before it were gathered: they still go out, and the
  // connection ends once nothing waits, as `ending` says.
  void endAfterSends(Ending ending) { endAfterSends_ = ending; }
  // How the connection ends once nothing waits; none while it goes on.
  std::optional<Ending> endingAfterSends() const { return endAfterSends_; }

  // A failed send queue ends its connection with a reset, as a body may be cut.
  bool failed() const override { return failed_; }

 private:
  // Bytes, then optionally a range of a file, whose descriptor the item holds until the
  // range is out.
  struct Item {
    std::string bytes;
    std::size_t sent = 0;
    platform::Descriptor file;
    off_t offset = 0;
    off_t end = 0;
    GrowthFraming growth = nullptr;
    bool more = false;  // the end of the sending side follows the bytes at once
  };
  SendProgress pump(Item& item);
  SendProgress pumpFile(Item& item);
  void enqueue(Item item);
  void noteSent(std::size_t bytes);

  SocketIo& socket_;
  int heldBelow_;
  bool failed_ = false;
  bool gathering_ = false;
  std::optional<Ending> endAfterSends_;
  bool messageGathered_ = false;  // bytes of the current message wait in the gathering
  bool messageOpen_ = false;      // between beginMessage() and endMessage()
  bool messageStarted_ = false;   // bytes of the current message have gone out
  std::atomic<bool> midMessage_{false};
  std::unique_ptr<std::vector<Item>> queue_;  // only while something waits
  std::size_t next_ = 0;                      // the first item of queue_ not yet sent
};

}  // namespace http
