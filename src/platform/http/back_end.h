// The kernel interfaces a loop can wait and do its socket and file I/O through: the choice
// that the server's options name and each loop is made with.
#pragma once

namespace http {

enum class LoopBackEnd { epoll, ioUring };

}  // namespace http
