// The io_uring back end of a loop: one ring, whose completions stand for readiness. Receives
// take a buffer from the loop's provided-buffer ring only when bytes arrive, so that an
// idle connection holds none; small sends are copied into the connection's own bounded
// queue and leave with the turn's one submission, while large ones and files go out at once
// (sendmsg, non-blocking sendfile), woken by the ring's poll when the socket is full; the
// sending side ends after the last send completes; accepting keeps one accept in flight,
// and its completion is the sign to take the others waiting.
//
// A connection's state for the ring (a Channel) outlives the connection while the kernel
// still holds operations of it, so that no completion ever reaches freed memory.
#pragma once

#include <liburing.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/backend/event_source.h"

namespace http {

// Returns true iff this process can make a ring that offers every operation Ring uses.
// Checked once; later calls return the first answer.
bool ringUsable();

class Ring final : public EventSource {
 public:
  Ring();
  ~Ring() override;
  const char* name() const override { return "io_uring"; }
  bool valid() const override { return ready_; }
  bool watchWake(int fd, void* token) override;
  bool startAccepting(int listener, void* token, AcceptRoom room) override;
  void stopAccepting(int listener) override;
  // Returns the connection the accept in flight has taken, which the room allowed when the
  // accept was armed. Past that one, accept() takes the connections waiting with a call of
  // its own.
  platform::Descriptor accept(int listener, sockaddr_storage& peer) override;
  std::unique_ptr<SocketIo> socketFor(platform::Descriptor fd) override;
  // Completions need no watch: a connection's are reported from its first operation on.
  bool watch(SocketIo&) override { return true; }
  std::span<const Event> wait(int timeoutMs) override;
  void submit() override;
  int failure() const override { return failure_; }
  void finish() override;

  // A connection's operations and bytes as the ring holds them.
  struct Channel {
    int fd = -1;            // -1 once the connection has closed it
    void* owner = nullptr;  // the connection; null once it is gone
    bool released = false;  // the connection is gone: freed once the kernel holds nothing
    int inFlight = 0;       // operations the kernel holds
    bool recvArmed = false;
    bool pollArmed = false;
    bool ended = false;              // a receive found the peer's end or a failure
    bool socketMayHoldMore = false;  // the last buffer came full: more may wait in the socket
    int buffer = -1;                 // the provided buffer holding received bytes, or -1
    std::size_t inboxAt = 0;         // the first of its bytes not yet taken
    std::size_t inboxEnd = 0;
    std::string sending;  // handed to the kernel, unchanged until its send completes
    std::size_t sendingAt = 0;
    bool sendArmed = false;
    std::string queued;  // handed over since, to go out after `sending`
    bool sendFailed = false;
    bool shutdownWanted = false;      // the sending side ends once the bytes above are out
    std::atomic<bool> unsent{false};  // bytes handed over are not yet sent; any thread reads
    Channel* nextToFlush = nullptr;
    bool toFlush = false;
    std::uint64_t reportedIn = 0;  // the wait whose events name it already
    std::size_t reportedAt = 0;
    std::list<Channel>::iterator self;
  };

 private:
  friend class RingSocket;
  enum class Op : std::uint64_t { none, recv, send, pollOut, accept, wake };

  // A free submission entry; a full queue goes to the kernel first. Once the ring has failed
  // for good, an entry that is never submitted.
  io_uring_sqe* sqe();
  // Hands the kernel what is queued, as noteEnter() counts it.
  void submitQueued();
  // The same, and the completion work the kernel deferred for the loop runs now.
  void submitAndRunCompletionWork();
  // Whether this thread may call into the kernel for the ring: one that defers completion
  // work answers only the thread that enabled it, the first to submit.
  bool onIssuer();
  // Keeps what a call into the kernel gave: failures are retried after a growing pause, and
  // failures without a success for kFailureGrace end the ring for good.
  void noteEnter(int result);
  // Waits for the wake-up alone, for a ring that has failed for good.
  std::span<const Event> waitForWake(int timeoutMs);
  // Cancels what the kernel holds and takes its completions, so that its memory can go.
  // Returns false when the kernel may still hold some.
  bool quiesce();
  static std::uint64_t tag(Channel* channel, Op op);
  // Names a prepared entry's operation for its completion and counts it as the kernel's,
  // over the ring and its channel, until noteEnded() takes it back. Cancels (Op::none) are
  // named but not counted, as noteEnded() ignores them.
  void track(io_uring_sqe* entry, Channel* channel, Op op);
  char* bufferBytes(int buffer) const;
  void armRecv(Channel& channel);
  void armPollOut(Channel& channel);
  // Cancels every operation on the channel's socket, at once, before its descriptor closes.
  void cancelAll(Channel& channel);
  void recycle(int buffer);
  // Lends an empty buffer a spare's room, and takes a buffer's room back once it is empty.
  void takeBuffer(std::string& buffer);
  void giveBuffer(std::string& buffer);
  void scheduleFlush(Channel& channel);
  void flushAll();
  void flush(Channel& channel);
  // Counts `ended` of the channel's operations as over; frees a released channel that the
  // kernel holds nothing of any more.
  void settle(Channel& channel, int ended);
  // The completion's operation; one that ends it is no longer counted as the kernel's.
  Op noteEnded(const io_uring_cqe& cqe);
  void complete(const io_uring_cqe& cqe);
  void onRecv(Channel& channel, const io_uring_cqe& cqe);
  void onSend(Channel& channel, int result);
  void onAccept(int result);
  void report(Channel& channel, bool closed);
  void report(void* token);
  void armAccept();

  io_uring ring_{};
  bool ready_ = false;
  void* ringMemory_ = nullptr;
  io_uring_buf_ring* buffers_ = nullptr;
  char* bufferSpace_ = nullptr;
  std::list<Channel> channels_;
  Channel* flushHead_ = nullptr;
  bool deferred_ = false;  // completion work runs when the loop asks (one issuer)
  bool enabled_ = false;
  std::thread::id issuer_;
  bool quiesced_ = false;  // the kernel holds nothing of the ring any more
  // Operations the kernel holds, over every channel, the accept and the wake-up's poll.
  int inKernel_ = 0;
  // Calls into the kernel that failed in a row, since when, and the error that ended the
  // ring (0 while it works).
  int failedEnters_ = 0;
  std::chrono::steady_clock::time_point failingSince_;
  int failure_ = 0;
  std::unique_ptr<io_uring_sqe> unsubmitted_ = std::make_unique<io_uring_sqe>();
  // Accepting: one accept in flight, its result kept until the loop takes it.
  int listener_ = -1;
  void* listenToken_ = nullptr;
  AcceptRoom acceptRoom_;
  bool accepting_ = false;
  bool acceptArmed_ = false;
  bool acceptTaken_ = false;
  bool acceptReport_ = false;
  platform::Descriptor accepted_;
  int acceptError_ = 0;
  sockaddr_storage acceptPeer_{};
  socklen_t acceptPeerLength_ = 0;
  int wakeFd_ = -1;
  void* wakeToken_ = nullptr;
  std::uint64_t waits_ = 0;
  std::vector<Event> events_;
  std::vector<std::string> spareBuffers_;
};

}  // namespace http
