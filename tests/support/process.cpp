// Test support: child processes, temporary directories and a raw HTTP/1.x client.
#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "raw_http.h"

// Gives tests disposable directories, ports outside the ephemeral range and child processes whose
// output arrives through pipes. A Child forks in its constructor; no background thread reads its
// pipes, so output is collected only while one of its waiting or text methods runs. Its status_
// stays -1 until the process is reaped, and that value gates later waitpid calls and the
// destructor's kill. Sunny builds on this: start picks a port and launches, awaitListener
// classifies the outcome, and serving repeats the two when the port was lost to another process.
extern char** environ;

namespace testsupport {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "sunny-test-XXXXXX").string();
  // mkdtemp replaces the six X's in place, so it needs a mutable buffer, and path_ can be taken
  // only afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable again: tests may have taken permissions away.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // Changing permissions through a symlink would alter its target, perhaps outside this tree. A
    // directory is visited before the iterator descends into it, so its access is back in time for
    // the descent.
    if (!it->is_symlink())
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

void TempDir::write(const std::string& relative, const std::string& content) const {
  fs::path p = path_ / relative;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

namespace {

// True iff nothing holds 127.0.0.1:port (a listener on any address of the port included).
bool canBind(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // The probe socket never listens or connects, so closing it releases the port at once for the
  // real server.
  bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return free;
}

// The ports to choose from: above the kernel's ephemeral range when it leaves a thousand
// there, else below it.
std::pair<int, int> portsOutsideEphemeralRange() {
  int low = 32768, high = 60999;  // the kernel's default
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  // With the default range, 65535 - 60999 = 4536 ports remain above, giving 61000 to 65535. Were
  // high 65000, only 535 would remain and the choice would fall to 1024 up to low - 1.
  if (65535 - high >= 1000) return {high + 1, 65535};
  return {1024, low - 1};
}

}  // namespace

int freePort() {
  thread_local std::mt19937 random{std::random_device{}()};
  const auto [first, last] = portsOutsideEphemeralRange();
  std::uniform_int_distribution<int> pick(first, last);
  for (int tries = 0; tries < 1000; ++tries) {
    int port = pick(random);
    if (canBind(port)) return port;
  }
  throw std::runtime_error("no free port outside the ephemeral range");
}

bool listensOn(pid_t pid, int port) {
  // The tcp tables under a process's /proc entry cover its whole network namespace, not just its
  // own sockets. So the listeners' inodes are gathered first and then matched against the
  // process's descriptors.
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> listeners;  // "socket:[inode]", as the process's descriptors name them
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(proc + table);
    std::string row;
    std::getline(in, row);  // the column names
    while (std::getline(in, row)) {
      std::istringstream fields(row);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: TCP_LISTEN
      // The port is the hexadecimal part after the last colon: 0100007F:1F90 means port 8080.
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port)
        listeners.insert("socket:[" + inode + "]");
    }
  }
  std::error_code ec;
  for (auto it = fs::directory_iterator(proc + "/fd", ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // A separate error code keeps one vanished descriptor from ending the loop; its failed read
    // yields an empty path, which matches no listener.
    std::error_code gone;  // a descriptor closed since the listing
    if (listeners.count(fs::read_symlink(it->path(), gone).string())) return true;
  }
  return false;
}

Child::Child(const std::string& binary, const std::vector<std::string>& args, const fs::path& cwd,
             const std::map<std::string, std::string>& env, Output output) {
  int errPipe[2], outPipe[2];
  // Close-on-exec keeps these descriptors out of children started later, where a stray write end
  // would delay end of file. The dup2 copies made after the fork don't carry the flag, so the new
  // program keeps its output.
  if (pipe2(errPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  if (output == Output::goneReader) {
    close(errPipe[0]);
    close(outPipe[0]);
    errPipe[0] = outPipe[0] = -1;
    // Standard output's write end now refers to the standard error pipe, whose read end is already
    // closed, so a write to either stream meets a broken pipe.
    dup3(errPipe[1], outPipe[1], O_CLOEXEC);
  }
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('='));
    if (!env.count(key)) envStrings.push_back(entry);
  }
  for (const auto& [k, v] : env) {
    if (!v.empty()) envStrings.push_back(k + "=" + v);
  }
  // The argument and environment arrays are built before the fork, leaving only simple system
  // calls between fork and execve. They borrow their characters from binary, args and envStrings,
  // which must outlive the execve call.
  std::vector<char*> argv{const_cast<char*>(binary.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    // A blocked signal mask and ignored signals survive execve, so both are reset here to keep the
    // test runner's settings from changing how the child reacts.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execve(binary.c_str(), argv.data(), envp.data());
    // _exit skips the stdio flush and exit handlers inherited from the parent, which would
    // otherwise run twice. Status 126 means chdir failed, 127 that execve did.
    _exit(127);
  }
  // The parent must drop its write ends, or the pipes would never report end of file.
  close(errPipe[1]);
  close(outPipe[1]);
  errFd_ = errPipe[0];
  outFd_ = outPipe[0];
}

Child::~Child() {
  // Once the child is reaped its pid may be reused, so the kill is limited to a child with no
  // recorded status.
  if (status_ < 0 && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (errFd_ >= 0) close(errFd_);
  if (outFd_ >= 0) close(outFd_);
}

void Child::signal(int sig) const { kill(pid_, sig); }

void Child::drain(int timeoutMs) {
  // poll ignores negative descriptors, so with a gone reader this merely sleeps for the time-out,
  // which still paces the waiting loops.
  pollfd fds[2] = {{errFd_, POLLIN, 0}, {outFd_, POLLIN, 0}};
  if (poll(fds, 2, timeoutMs) <= 0) return;
  char buf[65536];
  for (int i = 0; i < 2; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
    ssize_t n = read(fds[i].fd, buf, sizeof buf);
    if (n > 0) (i == 0 ? err_ : out_).append(buf, static_cast<size_t>(n));
  }
}

int Child::wait(std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (status_ < 0) {
    int st = 0;
    // Polling without blocking lets the loop empty the pipes between checks; a child blocked on a
    // full pipe would otherwise never end.
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (Clock::now() >= end) return -1;
    drain(10);
  }
  // The rounds are bounded because a grandchild may still hold a pipe open: at most 20 waits of 5
  // ms, each reading up to 64 KiB per stream.
  for (int i = 0; i < 20; ++i) drain(5);  // whatever is left in the pipes
  return status_;
}

bool Child::waitForStderr(const std::string& needle, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (err_.find(needle) == std::string::npos) {
    if (Clock::now() >= end) return false;
    if (status_ < 0) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        // The needle may have been written just before the exit, so the pipes are emptied before
        // the final search.
        for (int i = 0; i < 20; ++i) drain(5);
        return err_.find(needle) != std::string::npos;
      }
    }
    drain(10);
  }
  return true;
}

std::string Child::stderrText() {
  drain(0);
  return err_;
}

std::string Child::stdoutText() {
  drain(0);
  return out_;
}

SunnyCommand sunnyCommand(std::string binary, fs::path cwd, std::vector<std::string> args) {
  SunnyCommand command;
  command.binary = std::move(binary);
  command.cwd = std::move(cwd);
  command.args = std::move(args);
  return command;
}

std::unique_ptr<Child> launchSunny(const SunnyCommand& command,
                                   const std::vector<std::string>& firstArgs) {
  std::vector<std::string> words = command.launcher;
  words.push_back(command.binary);
  words.insert(words.end(), firstArgs.begin(), firstArgs.end());
  words.insert(words.end(), command.args.begin(), command.args.end());
  const std::string program = words.front();
  words.erase(words.begin());
  return std::make_unique<Child>(program, words, command.cwd, command.env, command.output);
}

Sunny::Sunny(SunnyCommand command) : command_(std::move(command)) { start(); }

void Sunny::start() {
  port_ = freePort();
  child_ = launchSunny(command_, {"-httpAddr", "127.0.0.1:" + std::to_string(port_)});
}

Sunny::Start Sunny::awaitListener(Clock::time_point end) {
  const bool captured = command_.output == Output::captured;
  // The result is ignored on purpose: the loop below decides from the listening socket and the
  // exit status.
  if (captured)
    child_->waitForStderr(
        "serving HTTP", std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
  while (!listensOn(child_->pid(), port_)) {
    // A zero limit makes this a single check that returns -1 while the child runs.
    if (int status = child_->wait(std::chrono::milliseconds(0)); status != -1) {
      const bool servingLineOut =
          !captured || child_->stderrText().find("serving HTTP") != std::string::npos;
      // Status 1 counts as a lost port only after the serving line. When output isn't captured
      // that line can't be seen, so status 1 alone is enough.
      return status == 1 && servingLineOut ? Start::portTaken : Start::failed;
    }
    if (Clock::now() >= end) return Start::failed;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Start::listening;
}

bool Sunny::serving(std::chrono::milliseconds limit) {
  constexpr int kStarts = 5;
  const auto end = Clock::now() + limit;
  // One deadline spans all starts, so a retry gets only the time that is left.
  for (int starts = 1;; ++starts) {
    switch (awaitListener(end)) {
      case Start::listening: {
        int fd = connectTo(port_);
        if (fd < 0) return false;
        close(fd);
        // The connection could have reached another process if the child had just ended, so its
        // survival is checked last.
        return child_->wait(std::chrono::milliseconds(0)) == -1;
      }
      case Start::portTaken:
        if (starts == kStarts) return false;
        start();
        break;
      case Start::failed:
        return false;
    }
  }
}

}  // namespace testsupport
