// One connection to the remote cache's server for one operation, under one
// deadline: the connection is made within connect-timeout, and everything
// after it (TLS, sending, the status line, headers and body, a PUT's answer,
// a Redis reply) within operation-timeout. Each read and write waits at most
// operation-timeout as well, and a timer shuts the socket down when the
// deadline passes, so a server that drips its answer a byte at a time costs
// no more than the two timeouts.
//
// The build has one budget of waiting on the server, the same two timeouts
// for all its operations together: an operation gets what is left of it, and
// once it is spent no link is opened (a server that answers each request just
// within the timeouts costs the build that much once, not once per request).
#pragma once

#include "../runtime/ref.hpp"

namespace cache {

// A new budget, for the server the setting names now.
void reset_budget();

class Link {
  public:
    Link() = default;
    // Stops the timer and closes the socket, keeping a pending error.
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Connects to the remote's server (TLS, with its certificate and host
    // name verified, for https and rediss): 0, or -1 with an error set.
    int open(PyObject* remote);
    // The socket, borrowed (socket.socket or ssl.SSLSocket).
    PyObject* socket() const { return sock_.get(); }
    // The operation's outcome, status as it gave it: after a failure, when
    // the deadline has passed, the error set is replaced by one that says so;
    // what arrived after the timer cut the socket off (an answer that only
    // seems whole) is that failure too, -1 with the error set.
    int finish(int status);

  private:
    void say_late();
    rt::Ref sock_;
    rt::Ref timer_;
    rt::Ref cut_state_; // [fd], and True once the timer cut the socket off
    double start_ = -1;
    double deadline_ = 0;
    long budget_ms_ = 0;
    bool by_budget_ = false; // the deadline is what is left of the build's budget
};

} // namespace cache
