// Messages in order over a connection's socket, resumed where the socket stopped taking
// bytes.
#include "platform/http/core/outgoing.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace http {

void Outgoing::beginMessage() {
  messageOpen_ = true;
  messageStarted_ = false;
  messageGathered_ = false;
}

void Outgoing::endMessage() {
  messageOpen_ = false;
  if (!queue_) midMessage_.store(false, std::memory_order_relaxed);
}

void Outgoing::noteSent(std::size_t bytes) {
  if (bytes == 0 || messageStarted_) return;
  messageStarted_ = true;
  midMessage_.store(true, std::memory_order_relaxed);
}

void Outgoing::send(std::string_view a, std::string_view b, std::string_view c, std::string_view d,
                    bool more) {
  if (failed_) return;
  std::size_t done = 0;
  if (gathering_ && a.size() + b.size() + c.size() + d.size() > 0) messageGathered_ = true;
  if (!queue_ && !gathering_) {
    const Sent sent = socket_.send({a, b, c, d}, more, done);
    noteSent(done);
    switch (sent) {
      case Sent::all:
        return;
      case Sent::failed:
        failed_ = true;
        return;
      case Sent::partial:
        break;
    }
  }
  Item item;
  item.more = more;
  for (std::string_view piece : {a, b, c, d}) {
    if (done >= piece.size()) {
      done -= piece.size();
      continue;
    }
    item.bytes.append(piece.substr(done));
    done = 0;
  }
  enqueue(std::move(item));
}

platform::Descriptor Outgoing::holdFile(int fd) const {
  platform::Descriptor held(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!held.valid() || held.get() < heldBelow_) return held;
  held.reset();
  errno = EMFILE;
  return held;
}

void Outgoing::sendFile(std::string prefix, int heldFile, off_t size, GrowthFraming growth) {
  Item item{std::move(prefix), 0, platform::Descriptor(heldFile), 0, size, growth};
  if (failed_) return;
  if (gathering_) {
    gathering_ = false;
    messageGathered_ = true;
    return enqueue(std::move(item));
  }
  if (queue_ || pump(item) == SendProgress::waiting) enqueue(std::move(item));
}

// Bytes follow the last waiting item's bytes in the same item, as long as no file range ends
// it, so that they go out in one call.
void Outgoing::enqueue(Item item) {
  if (!queue_) {
    queue_ = std::make_unique<std::vector<Item>>();
    next_ = 0;
  } else if (Item& last = queue_->back(); !last.file.valid()) {
    last.bytes.append(item.bytes);
    last.file = std::move(item.file);
    last.offset = item.offset;
    last.end = item.end;
    last.growth = item.growth;
    last.more = item.more;
    return;
  }
  queue_->push_back(std::move(item));
}

SendProgress Outgoing::resume() {
  if (failed_) return SendProgress::failed;
  if (gathering_) return SendProgress::waiting;
  while (queue_) {
    Item& item = (*queue_)[next_];
    const SendProgress progress = pump(item);
    if (progress != SendProgress::done) return progress;
    item.file.reset();
    if (++next_ == queue_->size()) queue_.reset();
  }
  if (!messageOpen_) midMessage_.store(false, std::memory_order_relaxed);
  return SendProgress::done;
}

SendProgress Outgoing::pump(Item& item) {
  const bool fileFollows = item.file.valid();
  if (item.sent < item.bytes.size()) {
    std::size_t done = 0;
    const Sent sent = socket_.send({std::string_view(item.bytes).substr(item.sent), {}, {}, {}},
                                   fileFollows || item.more, done);
    noteSent(done);
    item.sent += done;
    if (sent == Sent::failed) failed_ = true;
    if (sent != Sent::all)
      return sent == Sent::failed ? SendProgress::failed : SendProgress::waiting;
  }
  return fileFollows ? pumpFile(item) : SendProgress::done;
}

SendProgress Outgoing::pumpFile(Item& item) {
  for (;;) {
    while (item.offset < item.end) {
      std::size_t done = 0;
      const Sent sent = socket_.sendFile(item.file.get(), item.offset,
                                         static_cast<std::size_t>(item.end - item.offset), done);
      noteSent(done);
      if (sent == Sent::partial) return SendProgress::waiting;
      if (sent == Sent::failed) {
        failed_ = true;
        return SendProgress::failed;
      }
    }
    struct stat status {};
    if (::fstat(item.file.get(), &status) != 0 || status.st_size <= item.offset)
      return SendProgress::done;
    // The file has grown since it was opened: its new bytes follow.
    item.end = status.st_size;
    if (item.growth != nullptr) {
      item.bytes = item.growth(item.end - item.offset);
      item.sent = 0;
      return pump(item);
    }
  }
}

}  // namespace http
