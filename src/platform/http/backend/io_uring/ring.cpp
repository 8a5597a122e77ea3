// The ring's submissions and completions, and the connection socket that goes through it.
#include "platform/http/backend/io_uring/ring.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/sync/thread_annotations.h"

namespace http {
namespace {

// Queue sizes: a turn's submissions leave in batches of this many at the least; completions
// beyond what the queue holds wait in the kernel (it drops none). Both are touched in turn,
// so their size is memory every loop keeps.
constexpr unsigned kEntries = 256;
constexpr unsigned kCompletionEntries = 4096;
// Receive buffers: a loop's connections take one each only while received bytes wait to be
// parsed; they are taken in turn, so all of them end up in memory. Requests are mostly far
// below a buffer; a full one makes the next receive direct, and so does a receive that found
// every buffer taken (by connections busy answering), so that no client can starve another.
constexpr unsigned kBuffers = 256;
constexpr std::size_t kBufferSize = 2048;
constexpr int kBufferGroup = 0;
// What one connection may have handed over and not yet sent, as a socket buffer would hold.
constexpr std::size_t kQueueLimit = 64 * 1024;
// Bytes of at least this size, with nothing handed over before them, are sent at once.
constexpr std::size_t kDirectSend = 16 * 1024;
// Send buffers go back to the loop once their bytes are out, so that an idle connection holds
// none: up to this many are kept for reuse, each of at most kKeptCapacity bytes.
constexpr std::size_t kSpareBuffers = 64;
constexpr std::size_t kKeptCapacity = 16 * 1024;
// The completions one wait handles; the rest wait for the next.
constexpr std::size_t kMaxEvents = 512;
constexpr std::uint64_t kOpMask = 7;
// Calls into the kernel that fail are retried, the first at once and then after pauses that
// grow to kMaxPause; failures without a success for kFailureGrace end the ring for good.
constexpr auto kMaxPause = std::chrono::milliseconds(10);
constexpr auto kFailureGrace = std::chrono::seconds(3);
// How long the end of a ring waits for the kernel to give back what it holds.
constexpr int kQuiesceMs = 1000;

// A new ring may be mapped where an ended one was. Making and ending rings under one lock
// orders the two for ThreadSanitizer, which does not see the mappings liburing makes.
platform::Mutex ringMappings;

// Completion work runs only when the loop asks for completions, in one batch on its own
// thread, rather than whenever the kernel interrupts it: the ring is made disabled and the
// thread that first submits to it enables it as its only issuer. Kernels before 6.1 lack
// that mode: theirs run the work at the loop's next call instead. Returns 0 or -errno.
int setUp(io_uring& ring, bool& deferred) {
  platform::MutexLock lock(ringMappings);
  io_uring_params params{};
  params.flags = IORING_SETUP_CQSIZE | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN |
                 IORING_SETUP_R_DISABLED;
  params.cq_entries = kCompletionEntries;
  deferred = true;
  const int made = io_uring_queue_init_params(kEntries, &ring, &params);
  if (made != -EINVAL) return made;
  params = {};
  params.flags = IORING_SETUP_CQSIZE | IORING_SETUP_COOP_TASKRUN;
  params.cq_entries = kCompletionEntries;
  deferred = false;
  return io_uring_queue_init_params(kEntries, &ring, &params);
}

// Page-aligned memory, committed only as it is written.
void* mapAnonymous(std::size_t size) {
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return memory == MAP_FAILED ? nullptr : memory;
}

std::size_t ringBytes(unsigned entries) { return entries * sizeof(io_uring_buf); }

bool registerBuffers(io_uring& ring, io_uring_buf_ring* buffers, unsigned entries) {
  io_uring_buf_reg registration{};
  registration.ring_addr = reinterpret_cast<std::uint64_t>(buffers);
  registration.ring_entries = entries;
  registration.bgid = kBufferGroup;
  return io_uring_register_buf_ring(&ring, &registration, 0) == 0;
}

bool offersEveryOperation(io_uring& ring) {
  io_uring_probe* probe = io_uring_get_probe_ring(&ring);
  if (probe == nullptr) return false;
  bool all = true;
  for (int op : {IORING_OP_RECV, IORING_OP_SEND, IORING_OP_ACCEPT, IORING_OP_POLL_ADD,
                 IORING_OP_ASYNC_CANCEL}) {
    all = all && io_uring_opcode_supported(probe, op);
  }
  io_uring_free_probe(probe);
  return all;
}

bool probeRing() {
  io_uring ring{};
  bool deferred = false;
  if (setUp(ring, deferred) != 0) return false;
  bool usable = offersEveryOperation(ring);
  if (usable) {
    void* buffers = mapAnonymous(ringBytes(1));
    usable =
        buffers != nullptr && registerBuffers(ring, static_cast<io_uring_buf_ring*>(buffers), 1);
    if (buffers != nullptr) ::munmap(buffers, ringBytes(1));
  }
  platform::MutexLock lock(ringMappings);
  io_uring_queue_exit(&ring);
  return usable;
}

// Whether bytes the connection handed over still wait in the channel's send queue (loop
// thread only; `unsent` tells other threads the same).
bool hasQueuedSends(const Ring::Channel& channel) {
  return channel.sendingAt < channel.sending.size() || !channel.queued.empty();
}

}  // namespace

bool ringUsable() {
  // On its own thread: closing a ring interrupts the closing thread's next blocking call
  // (EINTR), which the caller's thread must not see.
  static const bool usable = [] {
    bool result = false;
    std::thread([&result] { result = probeRing(); }).join();
    return result;
  }();
  return usable;
}

// A connection's socket over the ring: the connection owns it; the channel it names stays
// with the ring until the kernel holds nothing of it.
class RingSocket final : public SocketIo {
 public:
  RingSocket(platform::Descriptor fd, Ring& ring, Ring::Channel& channel)
      : SocketIo(std::move(fd)), ring_(ring), channel_(channel) {
    channel_.fd = this->fd();
  }
  ~RingSocket() override {
    if (fd_.valid()) close(Ending::clean);
    channel_.owner = nullptr;
    channel_.released = true;
    ring_.settle(channel_, 0);
  }

  Receipt receive(std::span<char> room) override;
  Sent send(std::array<std::string_view, 4> pieces, bool more, std::size_t& done) override;
  Sent sendFile(int file, off_t& offset, std::size_t count, std::size_t& done) override;
  // Bytes handed over are copied to the channel's queue, which gathers them already.
  bool sendsAtOnce() const override { return false; }
  bool holdsUnsent() const override { return channel_.unsent.load(std::memory_order_relaxed); }
  // At once when nothing waits to be sent, else after the last send completes.
  void shutdownSending() override {
    if (hasQueuedSends(channel_)) {
      channel_.shutdownWanted = true;
    } else {
      ::shutdown(fd(), SHUT_WR);
    }
  }
  // A clean end with bytes still unsent would let the client take a cut answer for whole:
  // that end is a reset.
  void close(Ending ending) override;
  void setOwner(void* owner) override {
    SocketIo::setOwner(owner);
    channel_.owner = owner;
  }

 private:
  Receipt receiveDirect(std::span<char> room);

  Ring& ring_;
  Ring::Channel& channel_;
};

Receipt RingSocket::receive(std::span<char> room) {
  Ring::Channel& c = channel_;
  if (c.buffer < 0) {
    if (c.ended) return {Receipt::Kind::ended};
    if (c.socketMayHoldMore && !c.recvArmed) return receiveDirect(room);
    if (!c.recvArmed) ring_.armRecv(c);
    return {Receipt::Kind::none};
  }
  const std::size_t size = std::min(room.size(), c.inboxEnd - c.inboxAt);
  std::memcpy(room.data(), ring_.bufferBytes(c.buffer) + c.inboxAt, size);
  c.inboxAt += size;
  if (c.inboxAt == c.inboxEnd) {
    ring_.recycle(c.buffer);
    c.buffer = -1;
    // Nothing is left to take at once: the next bytes are reported when they arrive.
    if (!c.socketMayHoldMore && !c.ended) ring_.armRecv(c);
  }
  return {Receipt::Kind::bytes, size, c.buffer >= 0 || c.socketMayHoldMore || c.ended};
}

// After a full buffer, the socket may hold more: taken at once, as the epoll loop would.
Receipt RingSocket::receiveDirect(std::span<char> room) {
  Ring::Channel& c = channel_;
  const Receipt got = receiveNow(fd(), room);
  if (got.kind == Receipt::Kind::ended) {
    c.ended = true;
    return got;
  }
  c.socketMayHoldMore = got.kind == Receipt::Kind::bytes && got.more;
  if (!c.socketMayHoldMore) ring_.armRecv(c);
  return got;
}

Sent RingSocket::send(std::array<std::string_view, 4> pieces, bool more, std::size_t& done) {
  Ring::Channel& c = channel_;
  done = 0;
  if (c.sendFailed) return Sent::failed;
  // A head that a file follows goes out at once, corked with the file's first bytes; so do
  // large bytes with nothing before them, which the socket takes without a copy of ours.
  std::size_t total = 0;
  for (std::string_view piece : pieces) total += piece.size();
  if ((more || total >= kDirectSend) && !hasQueuedSends(c)) {
    const Sent sent = sendNow(fd(), pieces, more, done);
    if (sent == Sent::partial) ring_.armPollOut(c);
    return sent;
  }
  if (c.queued.empty()) ring_.takeBuffer(c.queued);
  const std::size_t waiting = c.queued.size() + (c.sending.size() - c.sendingAt);
  std::size_t room = kQueueLimit - std::min(kQueueLimit, waiting);
  bool all = true;
  for (std::string_view piece : pieces) {
    const std::size_t take = std::min(piece.size(), room);
    c.queued.append(piece.data(), take);
    room -= take;
    done += take;
    if (take < piece.size()) {
      all = false;
      break;
    }
  }
  if (done > 0) {
    c.unsent.store(true, std::memory_order_relaxed);
    ring_.scheduleFlush(c);
  }
  return all ? Sent::all : Sent::partial;
}

Sent RingSocket::sendFile(int file, off_t& offset, std::size_t count, std::size_t& done) {
  Ring::Channel& c = channel_;
  done = 0;
  if (c.sendFailed) return Sent::failed;
  // The file's bytes follow what was handed over before; its send completion reports.
  if (hasQueuedSends(c)) return Sent::partial;
  const Sent sent = sendFileNow(fd(), file, offset, count, done);
  if (sent == Sent::partial) ring_.armPollOut(c);
  return sent;
}

void RingSocket::close(Ending ending) {
  Ring::Channel& c = channel_;
  if (ending == Ending::reset || hasQueuedSends(c)) resetOnClose(fd());
  // The kernel's operations hold the socket: cancelled before the close, so that the end
  // goes out at once.
  if (c.inFlight > 0) ring_.cancelAll(c);
  if (c.buffer >= 0) ring_.recycle(c.buffer);
  c.buffer = -1;
  ring_.giveBuffer(c.queued);
  c.unsent.store(false, std::memory_order_relaxed);
  c.fd = -1;
  fd_.reset();
}

Ring::Ring() {
  if (const int failed = setUp(ring_, deferred_); failed != 0) {
    ring_.ring_fd = -1;
    errno = -failed;
    return;
  }
  ringMemory_ = mapAnonymous(ringBytes(kBuffers));
  bufferSpace_ = static_cast<char*>(mapAnonymous(kBuffers * kBufferSize));
  if (ringMemory_ == nullptr || bufferSpace_ == nullptr) return;
  buffers_ = static_cast<io_uring_buf_ring*>(ringMemory_);
  if (!registerBuffers(ring_, buffers_, kBuffers)) {
    errno = ENOMEM;
    return;
  }
  io_uring_buf_ring_init(buffers_);
  for (unsigned i = 0; i < kBuffers; ++i) {
    io_uring_buf_ring_add(buffers_, bufferBytes(static_cast<int>(i)), kBufferSize,
                          static_cast<unsigned short>(i), io_uring_buf_ring_mask(kBuffers),
                          static_cast<int>(i));
  }
  io_uring_buf_ring_advance(buffers_, kBuffers);
  events_.reserve(kMaxEvents + 2);
  spareBuffers_.reserve(kSpareBuffers);
  ready_ = true;
}

Ring::~Ring() {
  if (ring_.ring_fd >= 0 && !quiesced_) finish();
  if (ring_.ring_fd >= 0) {
    platform::MutexLock lock(ringMappings);
    io_uring_queue_exit(&ring_);
  }
  // Buffer memory that the kernel may still write into is left mapped rather than reused.
  if (ring_.ring_fd >= 0 && !quiesced_) return;
  if (ringMemory_ != nullptr) ::munmap(ringMemory_, ringBytes(kBuffers));
  if (bufferSpace_ != nullptr) ::munmap(bufferSpace_, kBuffers * kBufferSize);
}

void Ring::finish() { quiesced_ = failure_ == 0 && quiesce(); }

bool Ring::quiesce() {
  if (!onIssuer()) return false;
  io_uring_sqe* entry = sqe();
  io_uring_prep_cancel(entry, nullptr, IORING_ASYNC_CANCEL_ANY);
  // The entry's data is what an earlier use of its slot left: without its own, the cancel's
  // completion (its count) would read as that operation's, an accept's descriptor among them.
  track(entry, nullptr, Op::none);
  submitQueued();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kQuiesceMs);
  while (inKernel_ > 0 && failure_ == 0 && std::chrono::steady_clock::now() < end) {
    __kernel_timespec limit{0, 10 * 1000000L};
    io_uring_cqe* first = nullptr;
    io_uring_wait_cqe_timeout(&ring_, &first, &limit);
    unsigned head = 0;
    unsigned seen = 0;
    io_uring_cqe* cqe = nullptr;
    io_uring_for_each_cqe(&ring_, head, cqe) {
      ++seen;
      const Op op = noteEnded(*cqe);
      if (op == Op::accept && cqe->res >= 0) ::close(cqe->res);
    }
    io_uring_cq_advance(&ring_, seen);
  }
  return inKernel_ == 0;
}

char* Ring::bufferBytes(int buffer) const {
  return bufferSpace_ + static_cast<std::size_t>(buffer) * kBufferSize;
}

io_uring_sqe* Ring::sqe() {
  io_uring_sqe* entry = io_uring_get_sqe(&ring_);
  while (entry == nullptr && failure_ == 0 && onIssuer()) {
    // The queue is full: what it holds goes to the kernel now.
    submitQueued();
    entry = io_uring_get_sqe(&ring_);
  }
  if (entry != nullptr) return entry;
  std::memset(unsubmitted_.get(), 0, sizeof *unsubmitted_);
  return unsubmitted_.get();
}

void Ring::submitQueued() {
  if (onIssuer()) noteEnter(io_uring_submit(&ring_));
}

void Ring::submitAndRunCompletionWork() {
  if (!onIssuer()) return;
  noteEnter(deferred_ ? io_uring_submit_and_get_events(&ring_) : io_uring_submit(&ring_));
}

bool Ring::onIssuer() {
  if (!deferred_) return true;
  if (!enabled_) {
    enabled_ = true;
    issuer_ = std::this_thread::get_id();
    const long enabled =
        ::syscall(__NR_io_uring_register, ring_.ring_fd, IORING_REGISTER_ENABLE_RINGS, nullptr, 0);
    if (enabled < 0) failure_ = errno;
  }
  return issuer_ == std::this_thread::get_id();
}

void Ring::noteEnter(int result) {
  if (result >= 0 || result == -ETIME) {
    failedEnters_ = 0;
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (failedEnters_++ == 0) {
    failingSince_ = now;
    return;
  }
  if (now - failingSince_ >= kFailureGrace) {
    failure_ = -result;
    return;
  }
  const auto pause = std::chrono::milliseconds(1 << std::min(failedEnters_ - 2, 4));
  std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(pause, kMaxPause));
}

std::uint64_t Ring::tag(Channel* channel, Op op) {
  return reinterpret_cast<std::uint64_t>(channel) | static_cast<std::uint64_t>(op);
}

void Ring::track(io_uring_sqe* entry, Channel* channel, Op op) {
  io_uring_sqe_set_data64(entry, tag(channel, op));
  if (op == Op::none) return;
  ++inKernel_;
  if (channel != nullptr) ++channel->inFlight;
}

void Ring::armRecv(Channel& channel) {
  io_uring_sqe* entry = sqe();
  io_uring_prep_recv(entry, channel.fd, nullptr, kBufferSize, 0);
  // Armed once the connection has taken every byte received, so the socket is most likely
  // empty: the kernel waits for bytes at once instead of trying a receive first.
  entry->ioprio |= IORING_RECVSEND_POLL_FIRST;
  entry->flags |= IOSQE_BUFFER_SELECT;
  entry->buf_group = kBufferGroup;
  track(entry, &channel, Op::recv);
  channel.recvArmed = true;
}

void Ring::armPollOut(Channel& channel) {
  if (channel.pollArmed) return;
  io_uring_sqe* entry = sqe();
  io_uring_prep_poll_add(entry, channel.fd, POLLOUT);
  track(entry, &channel, Op::pollOut);
  channel.pollArmed = true;
}

void Ring::cancelAll(Channel& channel) {
  io_uring_sqe* entry = sqe();
  io_uring_prep_cancel_fd(entry, channel.fd, IORING_ASYNC_CANCEL_ALL);
  track(entry, nullptr, Op::none);
  // The cancelled operations let go of the socket only once their completion work has run.
  submitAndRunCompletionWork();
}

void Ring::recycle(int buffer) {
  io_uring_buf_ring_add(buffers_, bufferBytes(buffer), kBufferSize,
                        static_cast<unsigned short>(buffer), io_uring_buf_ring_mask(kBuffers), 0);
  io_uring_buf_ring_advance(buffers_, 1);
}

void Ring::takeBuffer(std::string& buffer) {
  if (buffer.capacity() > std::string().capacity() || spareBuffers_.empty()) return;
  buffer.swap(spareBuffers_.back());
  spareBuffers_.pop_back();
}

void Ring::giveBuffer(std::string& buffer) {
  buffer.clear();
  if (buffer.capacity() <= std::string().capacity()) return;  // nothing on the heap
  if (spareBuffers_.size() < kSpareBuffers && buffer.capacity() <= kKeptCapacity) {
    spareBuffers_.push_back(std::move(buffer));  // room reserved: allocates nothing
  }
  std::string().swap(buffer);
}

void Ring::scheduleFlush(Channel& channel) {
  if (channel.toFlush) return;
  channel.toFlush = true;
  channel.nextToFlush = flushHead_;
  flushHead_ = &channel;
}

void Ring::flushAll() {
  while (flushHead_ != nullptr) {
    Channel& channel = *flushHead_;
    flushHead_ = channel.nextToFlush;
    channel.toFlush = false;
    flush(channel);
    settle(channel, 0);
  }
}

// One send in flight at a time: what was handed over meanwhile waits in `queued` and goes
// out in order after it; a wanted end of the sending side follows the last of it.
void Ring::flush(Channel& channel) {
  if (channel.sendArmed || channel.sendFailed || channel.fd < 0) return;
  if (channel.sendingAt == channel.sending.size()) {
    if (channel.queued.empty()) return;
    channel.sending.swap(channel.queued);
    giveBuffer(channel.queued);
    channel.sendingAt = 0;
  }
  io_uring_sqe* entry = sqe();
  io_uring_prep_send(entry, channel.fd, channel.sending.data() + channel.sendingAt,
                     channel.sending.size() - channel.sendingAt, MSG_NOSIGNAL);
  track(entry, &channel, Op::send);
  channel.sendArmed = true;
}

void Ring::settle(Channel& channel, int ended) {
  channel.inFlight -= ended;
  if (channel.released && channel.inFlight == 0 && !channel.toFlush) {
    channels_.erase(channel.self);
  }
}

void Ring::report(Channel& channel, bool closed) {
  if (channel.owner == nullptr) return;
  if (channel.reportedIn == waits_) {
    events_[channel.reportedAt].closed = events_[channel.reportedAt].closed || closed;
    return;
  }
  channel.reportedIn = waits_;
  channel.reportedAt = events_.size();
  events_.push_back({channel.owner, closed});
}

void Ring::onRecv(Channel& channel, const io_uring_cqe& cqe) {
  channel.recvArmed = false;
  const bool hasBuffer = (cqe.flags & IORING_CQE_F_BUFFER) != 0;
  const int buffer = static_cast<int>(cqe.flags >> IORING_CQE_BUFFER_SHIFT);
  if (cqe.res > 0 && hasBuffer && channel.owner != nullptr && channel.fd >= 0) {
    channel.buffer = buffer;
    channel.inboxAt = 0;
    channel.inboxEnd = static_cast<std::size_t>(cqe.res);
    channel.socketMayHoldMore = channel.inboxEnd == kBufferSize;
    return report(channel, false);
  }
  if (hasBuffer) recycle(buffer);
  // Out of buffers: bytes wait in the socket, and the connection's next receive takes them
  // into its own room, without a buffer of the loop's.
  if (cqe.res == -ENOBUFS) {
    channel.socketMayHoldMore = true;
    return report(channel, false);
  }
  if (cqe.res == -ECANCELED) return;
  channel.ended = true;
  report(channel, true);
}

void Ring::onSend(Channel& channel, int result) {
  channel.sendArmed = false;
  if (result < 0) {
    channel.sendFailed = true;
    giveBuffer(channel.queued);
    giveBuffer(channel.sending);
    channel.sendingAt = 0;
  } else {
    channel.sendingAt += static_cast<std::size_t>(result);
    if (channel.sendingAt == channel.sending.size()) {
      giveBuffer(channel.sending);
      channel.sendingAt = 0;
    }
    flush(channel);
  }
  if (!hasQueuedSends(channel)) {
    channel.unsent.store(false, std::memory_order_relaxed);
    // Shut down here rather than by the ring, whose shutdown runs on a worker thread later
    // and finds the socket by its number, which may be another connection's by then.
    if (channel.shutdownWanted && !channel.sendFailed && channel.fd >= 0) {
      channel.shutdownWanted = false;
      ::shutdown(channel.fd, SHUT_WR);
    }
  }
  report(channel, false);
}

Ring::Op Ring::noteEnded(const io_uring_cqe& cqe) {
  const auto op = static_cast<Op>(io_uring_cqe_get_data64(&cqe) & kOpMask);
  if (op != Op::none && (cqe.flags & IORING_CQE_F_MORE) == 0) --inKernel_;
  return op;
}

void Ring::complete(const io_uring_cqe& cqe) {
  const Op op = noteEnded(cqe);
  Channel* channel = reinterpret_cast<Channel*>(io_uring_cqe_get_data64(&cqe) & ~kOpMask);
  switch (op) {
    case Op::none:
      return;
    case Op::accept:
      return onAccept(cqe.res);
    case Op::wake:
      report(wakeToken_);
      // A multishot poll that ended (it may, under memory pressure) is armed again.
      if ((cqe.flags & IORING_CQE_F_MORE) == 0) watchWake(wakeFd_, wakeToken_);
      return;
    case Op::recv:
      onRecv(*channel, cqe);
      break;
    case Op::send:
      onSend(*channel, cqe.res);
      break;
    case Op::pollOut:
      channel->pollArmed = false;
      if (cqe.res != -ECANCELED) report(*channel, cqe.res < 0 || (cqe.res & (POLLERR | POLLHUP)));
      break;
  }
  settle(*channel, 1);
}

void Ring::report(void* token) {
  if (events_.size() < events_.capacity()) events_.push_back({token, false});
}

bool Ring::watchWake(int fd, void* token) {
  wakeFd_ = fd;
  wakeToken_ = token;
  io_uring_sqe* entry = sqe();
  io_uring_prep_poll_multishot(entry, fd, POLLIN);
  track(entry, nullptr, Op::wake);
  return true;
}

bool Ring::startAccepting(int listener, void* token, AcceptRoom room) {
  listener_ = listener;
  listenToken_ = token;
  acceptRoom_ = std::move(room);
  accepting_ = true;
  acceptReport_ = acceptTaken_;
  return true;
}

void Ring::stopAccepting(int) {
  accepting_ = false;
  if (!acceptArmed_) return;
  io_uring_sqe* entry = sqe();
  io_uring_prep_cancel64(entry, tag(nullptr, Op::accept), 0);
  track(entry, nullptr, Op::none);
}

void Ring::armAccept() {
  acceptPeerLength_ = sizeof acceptPeer_;
  io_uring_sqe* entry = sqe();
  io_uring_prep_accept(entry, listener_, reinterpret_cast<sockaddr*>(&acceptPeer_),
                       &acceptPeerLength_, SOCK_NONBLOCK | SOCK_CLOEXEC);
  track(entry, nullptr, Op::accept);
  acceptArmed_ = true;
}

// A connection taken while accepting was paused is kept for when it resumes: closing it
// would reset a client that the server has not answered.
void Ring::onAccept(int result) {
  acceptArmed_ = false;
  if (result == -ECANCELED) return;
  acceptTaken_ = true;
  accepted_.reset(result);
  acceptError_ = result < 0 ? -result : 0;
  if (accepting_) report(listenToken_);
}

platform::Descriptor Ring::accept(int listener, sockaddr_storage& peer) {
  // Past the connection the ring took, the others waiting are taken at once.
  if (!acceptTaken_) {
    if (!acceptRoom_()) {
      errno = EMFILE;
      return {};
    }
    return platform::Descriptor(acceptNow(listener, peer));
  }
  acceptTaken_ = false;
  if (!accepted_.valid()) errno = acceptError_;
  peer = acceptPeer_;
  return std::move(accepted_);
}

std::unique_ptr<SocketIo> Ring::socketFor(platform::Descriptor fd) {
  Channel& channel = channels_.emplace_back();
  channel.self = std::prev(channels_.end());
  try {
    return std::make_unique<RingSocket>(std::move(fd), *this, channel);
  } catch (...) {
    channels_.erase(channel.self);
    throw;
  }
}

void Ring::submit() {
  flushAll();
  submitQueued();
}

std::span<const EventSource::Event> Ring::wait(int timeoutMs) {
  ++waits_;
  events_.clear();
  if (failure_ != 0 || !onIssuer()) return waitForWake(timeoutMs);
  flushAll();
  // Without room the listener is reported all the same, so that the loop's accept hears why.
  if (accepting_ && !acceptArmed_ && !acceptTaken_) {
    if (acceptRoom_()) {
      armAccept();
    } else {
      acceptReport_ = true;
    }
  }
  if (acceptReport_) {
    acceptReport_ = false;
    report(listenToken_);
  }
  if (events_.empty() && timeoutMs != 0 && io_uring_cq_ready(&ring_) == 0) {
    io_uring_cqe* first = nullptr;
    if (timeoutMs < 0) {
      noteEnter(io_uring_submit_and_wait(&ring_, 1));
    } else {
      __kernel_timespec limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
      noteEnter(io_uring_submit_and_wait_timeout(&ring_, &first, 1, &limit, nullptr));
    }
  } else {
    submitAndRunCompletionWork();
  }
  unsigned head = 0;
  unsigned handled = 0;
  io_uring_cqe* cqe = nullptr;
  io_uring_for_each_cqe(&ring_, head, cqe) {
    if (handled == kMaxEvents) break;
    complete(*cqe);
    ++handled;
  }
  io_uring_cq_advance(&ring_, handled);
  return {events_.data(), events_.size()};
}

// Nothing reads the wake-up's counter, so it stays readable once written: the loop is woken
// at short intervals instead, to look at the stop for itself.
std::span<const EventSource::Event> Ring::waitForWake(int timeoutMs) {
  constexpr int kLookMs = 50;
  ::poll(nullptr, 0, timeoutMs < 0 ? kLookMs : std::min(timeoutMs, kLookMs));
  report(wakeToken_);
  return {events_.data(), events_.size()};
}

}  // namespace http
