// One connection as a small state machine on its loop: reading a request (the parser
// resumed across receives), answering it (the server's own answer or the handler's
// response, completed), sending what the socket could not take at once, dropping a request
// body, and lingering before the close. Nothing in it ever waits for the peer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/api/handler.h"
#include "platform/http/backend/socket_io.h"
#include "platform/http/core/outgoing.h"
#include "platform/http/wire/request_reader.h"
#include "platform/http/wire/response.h"

namespace http {

// The request buffer and header storage of a connection with bytes in flight.
struct RequestState {
  RequestReader reader;
  Request request;
};

// A loop's free list of request states: taken when bytes arrive, given back when the request
// ends, so that an idle connection holds none. A turn takes a state for every connection it
// reads from before it answers any, so every state given back is kept, and a trim frees only
// those that stayed unused since the trim before: a busy loop allocates none again each turn,
// and one whose load has fallen keeps a few again after its next trim but one.
class RequestPool {
 public:
  std::unique_ptr<RequestState> take();
  void give(std::unique_ptr<RequestState> state);
  // Frees the kept states that no take needed since the last trim, down to an idle loop's few.
  void trim();
  // True while more states are kept than an idle loop keeps, so that a trim is due.
  bool holdsSpare() const;
  std::size_t kept() const { return free_.size(); }

 private:
  std::vector<std::unique_ptr<RequestState>> free_;
  std::size_t unneeded_ = 0;  // the fewest kept at once since the last trim
};

// What a connection uses of its loop while it reads and answers: the loop's handler, response,
// Date text and free list, the persistence rule, and the turn under way.
struct LoopContext {
  const Handler& handler;
  PersistenceRule persistence;
  Response& response;
  DateCache& date;
  RequestPool& pool;
  Turn& turn;  // the loop's turn under way, given to the requests it reads now
};

class Connection {
 public:
  // What the loop is to do with the connection.
  // carryOver: the connection has had its share of this turn and has more to do without
  // waiting for the socket. ready: a request has been read and waits for an answering pass,
  // which the loop runs once it has read what every ready connection of the turn has sent.
  enum class Next { wait, carryOver, ready, linger, close, reset };
  // What one pass over the connection may do. receive: whatever the bytes and the socket's
  // room allow short of running the handler, stopping at a request that is read (ready); the
  // socket may have bytes. answer: answers the ready request, and the requests after it that
  // are already received, without receiving anything more: whatever is received later
  // belongs to a later turn.
  enum class Pass { receive, answer };

  // heldBelow: the descriptors of files held for its sends are numbered below it.
  Connection(std::unique_ptr<SocketIo> socket, std::string peer, int heldBelow)
      : socket_(std::move(socket)), peer_(std::move(peer)), out_(*socket_, heldBelow) {
    socket_->setOwner(this);
  }
  int fd() const { return socket_->fd(); }
  SocketIo& socket() { return *socket_; }
  const SocketIo& socket() const { return *socket_; }

  // Moves the connection through its states as far as the pass allows.
  Next serve(LoopContext& loop, Pass pass);
  // The response is out and the connection is to close: shuts the sending side, and from
  // now on only drops what the client still sends, until the client ends or the loop closes
  // it. Returns close when the client has already ended its side and nothing is left
  // unread, so that closing now cannot turn into a reset; wait otherwise.
  Next startLinger();
  // No response is under way and none waits to be sent: as far as the stop is concerned the
  // connection is new or idle.
  bool idle() const {
    return state_ != State::answering && state_ != State::ready && !out_.waiting();
  }
  // Part of a response has gone out and the rest has not: ending the connection now cuts the
  // response, so it is to end with a reset. Safe to call from any thread.
  bool midResponse() const { return out_.midMessage(); }
  // Keeps what a readiness report said for the connection's next receiving pass. peerClosed: the
  // peer has ended its side or the connection failed, so a receive will tell.
  void notePeerClosed(bool peerClosed) { peerClosed_ = peerClosed_ || peerClosed; }

  // The loop's bookkeeping, kept on the connection so that the loop says each fact once
  // instead of searching its lists for it.
  struct LoopMarks {
    bool queuedNextTurn = false;  // in the loop's list of connections with more to do
    bool carried = false;         // taken from that list for this turn and not served yet
    bool queuedReady = false;     // in the loop's list of requests waiting for the handler
    bool closed = false;          // closed: every later event of the turn for it is dropped
  };
  LoopMarks& loopMarks() { return loopMarks_; }

 private:
  enum class State { reading, ready, answering, discarding, lingering };
  // deferred: not tried; it waits for the next turn, since the connection's share of this one
  // is spent or the pass answers. full: the request buffer has no room left for another
  // receive.
  enum class Received { bytes, none, ended, full, deferred };
  // What the connection may still do in the current turn of its loop: bytes to parse or
  // drop (an answered request counts as a fixed number of them) and receives.
  struct Share {
    std::size_t bytes;
    int receives;
    bool spent() const { return bytes == 0 || receives == 0; }
  };

  // What one state's function leaves the connection to do once it is done with the state:
  // none when the connection has moved on to its next state within this pass, else what
  // the loop is to do with it.
  using Step = std::optional<Next>;
  // Answers gathered in an earlier pass that the socket could not take go out first; an
  // answer under way sends its own.
  Step sendLeftOver(LoopContext& loop);
  // What a send leaves to do: none once its bytes are out; else wait for the socket, or reset.
  static Step afterSend(SendProgress progress);
  // Moves through the states, one function a state, until one of them stops the pass.
  Next runStates(LoopContext& loop);
  // reading: parses the next request's header from what is buffered, receiving more when it
  // needs more; a request it cannot read gets the server's answer.
  Step readRequest(LoopContext& loop);
  // ready: stops a receiving pass; an answering pass answers the request (respond).
  Step answerRequest(LoopContext& loop);
  // answering: sends the answer, or keeps it gathered for the next ones; then the connection
  // goes on to the request's body, or ends.
  Step sendAnswer(LoopContext& loop);
  // discarding: drops the rest of the request's body, then reads the next request.
  Step dropBody(LoopContext& loop);
  // The end of the connection: close for a clean one.
  static Next ended(Ending ending);
  // Receives once more for a state that needs more bytes.
  Step receiveMore(LoopContext& loop);
  // Sends the gathered answers at the end of a pass that would have gone on to `next`.
  Next sendGathered(Next next);
  Received receive(LoopContext& loop);
  // Answers the request whose header has been read. Returns false when the handler failed;
  // a failure of the server's own (std::bad_alloc) is thrown on.
  bool respond(LoopContext& loop);
  void endRequest(LoopContext& loop);
  Next drain();

  std::unique_ptr<SocketIo> socket_;
  std::string peer_;
  Outgoing out_;
  State state_ = State::reading;
  bool readable_ = true;     // a receive may find bytes (edge-triggered readiness)
  bool peerClosed_ = false;  // the peer's end (or a failure) has been signalled
  bool persist_ = false;     // the last answer's head said the connection goes on
  std::unique_ptr<RequestState> request_;
  std::uint64_t servedTurn_ = 0;  // the last turn that served the connection
  Share share_{0, 0};             // what is left of it in that turn
  bool receiving_ = true;         // the pass under way may receive
  LoopMarks loopMarks_;
};

}  // namespace http
