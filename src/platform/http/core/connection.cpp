// The connection's states and their moves.
#include "platform/http/core/connection.h"

#include <algorithm>

#include "platform/http/core/plain_log.h"
#include "platform/http/wire/own_answers.h"

namespace http {
namespace {

// How many request states an idle loop keeps for reuse.
constexpr std::size_t kPooledStates = 16;
// A connection's share of one turn of its loop, bounded by work so that no client, however
// fast it sends, delays the loop's other connections by more than a few milliseconds: bytes
// parsed or dropped, with each answered request counted as kRequestWeight of them (the
// handler's work), and receives. What is left waits for the next turn.
constexpr std::size_t kShareBytes = 64 * 1024;
constexpr std::size_t kRequestWeight = 2048;
constexpr int kShareReceives = 16;

}  // namespace

std::unique_ptr<RequestState> RequestPool::take() {
  if (free_.empty()) {
    unneeded_ = 0;
    return std::make_unique<RequestState>();
  }
  std::unique_ptr<RequestState> state = std::move(free_.back());
  free_.pop_back();
  unneeded_ = std::min(unneeded_, free_.size());
  return state;
}

void RequestPool::give(std::unique_ptr<RequestState> state) {
  // Header storage grown for a large request is not kept.
  if (state->reader.shrink()) state->request = Request();
  free_.push_back(std::move(state));
}

void RequestPool::trim() {
  const std::size_t spare = free_.size() > kPooledStates ? free_.size() - kPooledStates : 0;
  free_.resize(free_.size() - std::min(spare, unneeded_));
  unneeded_ = free_.size();
}

bool RequestPool::holdsSpare() const { return free_.size() > kPooledStates; }

Connection::Next Connection::serve(LoopContext& loop, Pass pass) {
  if (servedTurn_ != loop.turn.number()) {
    servedTurn_ = loop.turn.number();
    share_ = {kShareBytes, kShareReceives};
  }
  receiving_ = pass == Pass::receive;
  if (receiving_) readable_ = true;
  if (const Step stopped = sendLeftOver(loop)) return *stopped;
  const Next next = runStates(loop);
  return out_.gathering() ? sendGathered(next) : next;
}

Connection::Step Connection::sendLeftOver(LoopContext& loop) {
  if (!out_.waiting() || state_ == State::answering) return std::nullopt;
  if (const Step stopped = afterSend(out_.resume())) return stopped;
  if (!loop.persistence.goesOn(persist_)) return Next::linger;
  return std::nullopt;
}

Connection::Step Connection::afterSend(SendProgress progress) {
  switch (progress) {
    case SendProgress::waiting:
      return Next::wait;
    case SendProgress::failed:
      return Next::reset;
    case SendProgress::done:
      break;
  }
  return std::nullopt;
}

Connection::Next Connection::runStates(LoopContext& loop) {
  for (;;) {
    Step step;
    switch (state_) {
      case State::reading:
        step = readRequest(loop);
        break;
      case State::ready:
        step = answerRequest(loop);
        break;
      case State::answering:
        step = sendAnswer(loop);
        break;
      case State::discarding:
        step = dropBody(loop);
        break;
      case State::lingering:
        return drain();
    }
    if (step) return *step;
  }
}

Connection::Step Connection::readRequest(LoopContext& loop) {
  for (;;) {
    if (request_ && request_->reader.hasBuffered()) {
      if (share_.spent()) return Next::carryOver;
      ReadResult read = request_->reader.readHeader(request_->request, share_.bytes);
      if (read.outcome == ReadOutcome::ok) {
        share_.bytes -= std::min(share_.bytes, kRequestWeight);
        request_->request.turn = &loop.turn;
        state_ = State::ready;
        return std::nullopt;
      }
      if (read.outcome != ReadOutcome::needMore) {
        answerUnreadable(out_, read, loop.date.now());
        persist_ = false;
        state_ = State::answering;
        return std::nullopt;
      }
    }
    if (const Step stopped = receiveMore(loop)) return stopped;
  }
}

Connection::Step Connection::answerRequest(LoopContext& loop) {
  if (receiving_) return Next::ready;
  // Requests already received behind this one are answered in this pass: their answers go
  // out together.
  if (request_->reader.hasBuffered()) out_.gather();
  if (const bool gathered = out_.gathering(); !respond(loop)) {
    const Ending end = loop.response.started() ? Ending::reset : Ending::clean;
    if (!gathered) return ended(end);
    // The answers gathered before it go out first, as they would have before it ran.
    out_.endAfterSends(end);
    persist_ = false;
  }
  state_ = State::answering;
  return std::nullopt;
}

Connection::Step Connection::sendAnswer(LoopContext& loop) {
  // The answer waits for the next ones while the connection reads them at once.
  if (out_.roomToGather() && loop.persistence.goesOn(persist_) && !request_->reader.bodyPending()) {
    state_ = State::discarding;
    return std::nullopt;
  }
  if (const Step stopped = afterSend(out_.gathering() ? out_.endGathering() : out_.resume())) {
    return stopped;
  }
  if (const std::optional<Ending> end = out_.endingAfterSends()) return ended(*end);
  // The socket ends its sending side after the bytes handed over.
  if (!loop.persistence.goesOn(persist_)) return Next::linger;
  state_ = State::discarding;
  return std::nullopt;
}

Connection::Step Connection::dropBody(LoopContext& loop) {
  for (;;) {
    if (share_.spent()) return Next::carryOver;
    switch (request_->reader.discardBody(share_.bytes)) {
      case BodyProgress::failed:
        return Next::close;
      case BodyProgress::done:
        endRequest(loop);
        state_ = State::reading;
        return std::nullopt;
      case BodyProgress::needMore:
        break;
    }
    if (const Step stopped = receiveMore(loop)) return stopped;
  }
}

Connection::Next Connection::sendGathered(Next next) {
  switch (out_.endGathering()) {
    case SendProgress::done:
      return next;
    case SendProgress::failed:
      return Next::reset;
    case SendProgress::waiting:
      break;
  }
  // The next pass sends the rest before anything else; an end now would cut it.
  return next == Next::wait || next == Next::carryOver ? Next::wait : Next::reset;
}

Connection::Next Connection::ended(Ending ending) {
  return ending == Ending::reset ? Next::reset : Next::close;
}

Connection::Step Connection::receiveMore(LoopContext& loop) {
  switch (receive(loop)) {
    case Received::bytes:
      return std::nullopt;
    case Received::none:
      return Next::wait;
    case Received::deferred:
      return Next::carryOver;
    case Received::ended:
    case Received::full:
      break;
  }
  return Next::close;
}

Connection::Received Connection::receive(LoopContext& loop) {
  // A spent share may have left bytes unparsed: they wait for the next turn, not for the
  // socket; so do the bytes that may wait in a readable socket while the turn serves.
  if (share_.spent() || (readable_ && !receiving_)) return Received::deferred;
  if (!readable_) return Received::none;
  --share_.receives;
  if (!request_) request_ = loop.pool.take();
  RequestReader& reader = request_->reader;
  const std::span<char> room = reader.space();
  if (room.empty()) return Received::full;
  const Receipt got = socket_->receive(room);
  switch (got.kind) {
    case Receipt::Kind::bytes:
      reader.received(got.size);
      // After a receive that emptied the socket, a new edge will report further bytes.
      readable_ = got.more || peerClosed_;
      return Received::bytes;
    case Receipt::Kind::none:
      readable_ = false;
      if (!reader.hasBuffered() && state_ == State::reading) {
        loop.pool.give(std::move(request_));
      }
      return Received::none;
    case Receipt::Kind::ended:
      break;
  }
  return Received::ended;
}

bool Connection::respond(LoopContext& loop) {
  Request& req = request_->request;
  RequestReader& reader = request_->reader;
  req.remoteAddr = peer_;
  // Body bytes that came with the header are dropped now, so that a client waiting for
  // "100 Continue" is told apart from one whose body has arrived. A malformed body shows
  // again when the rest of it is dropped after the answer, and ends the connection then.
  reader.discardBody();
  Response& response = loop.response;
  if (startAnswer(response, out_, req, reader) == AnsweredBy::handler) {
    try {
      loop.handler(response, req);
    } catch (...) {
      logPanic(peer_);
      return false;
    }
  }
  persist_ = response.finish();
  return true;
}

void Connection::endRequest(LoopContext& loop) {
  if (!request_->reader.hasBuffered()) loop.pool.give(std::move(request_));
}

Connection::Next Connection::startLinger() {
  socket_->shutdownSending();
  state_ = State::lingering;
  request_.reset();
  return drain();
}

Connection::Next Connection::drain() {
  char scratch[4096];
  for (;;) {
    if (share_.receives == 0) return Next::carryOver;
    --share_.receives;
    const Receipt got = socket_->receive(scratch);
    if (got.kind == Receipt::Kind::bytes) continue;
    return got.kind == Receipt::Kind::none ? Next::wait : Next::close;
  }
}

}  // namespace http
