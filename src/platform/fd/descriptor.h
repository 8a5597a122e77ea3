// Descriptor: the owner of one open file descriptor, which it closes exactly once.
//
// Move-only: a moved-from owner holds nothing. Closing never changes errno, so an owner that
// goes while a failure is being reported leaves that failure's errno value in place. An
// owner belongs to one thread at a time.
#pragma once

namespace platform {

class Descriptor {
 public:
  Descriptor() = default;
  // Takes `fd` over; a negative value holds nothing.
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  // Returns the descriptor, or -1 when none is held.
  int get() const { return fd_; }
  // Returns true iff a descriptor is held.
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it; returns it (-1 when none was held).
  int release();
  // Closes the descriptor held, if any, and takes `fd` over instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace platform
