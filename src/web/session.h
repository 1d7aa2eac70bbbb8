// What the server's connection loops share: the types a connection lives
// in, what every connection of one server shares, and the two ways a
// connection is served (a session per accepted socket, an event stream
// that a session hands its stream to). Internal to the web package.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/basic_stream.hpp>

#include "web/connections.h"

namespace darv::web::detail {

class Access;
class Handlers;

// Each write to a client must complete within this; an event stream idles
// without limit between its writes.
inline constexpr auto kWriteTimeout = std::chrono::seconds(60);

// Each I/O thread runs an event loop of its own, and a connection stays on
// the loop that accepted it until it closes: its handlers run one at a time
// on that loop's thread, without a strand or a lock between them. Other
// threads (the workers) reach a connection by posting to its loop.
using Executor = boost::asio::io_context::executor_type;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;
using Stream = boost::beast::basic_stream<boost::asio::ip::tcp, Executor>;
using Timer = boost::asio::basic_waitable_timer<
    std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>, Executor>;

// What every connection of one server shares; it outlives them all.
struct Shared {
  Handlers& handlers;
  boost::asio::thread_pool& pool;
  Access& access;
  std::chrono::milliseconds head_timeout;
  std::atomic<bool>& stopping;  // serving is ending: waits give up
};

// Serves the requests of an accepted connection, on the socket's loop,
// until either side closes it; the ticket holds its place in the table.
void StartSession(Socket socket, Shared& shared, ConnectionTable::Ticket ticket);

// Answers an event stream request on the stream's loop: a head (with
// extra_head_lines, each ending in CRLF), then the log's new lines as they
// come, chunked when asked, until the client goes away. The ticket stays
// busy for as long as the stream lives.
void StartEventStream(Stream stream, std::string log_path, bool chunked,
                      ConnectionTable::Ticket ticket, std::string extra_head_lines);

}  // namespace darv::web::detail
