// The bare Boost.Beast server that BridgeBench measures the bridge against.
// It is set up as BridgeServer is (two I/O threads on one io_context, a
// strand per connection, TCP_NODELAY, text frames, a queue of outgoing
// frames), with nothing else in the path: no parsing, no message thread, no log.
//
//   quorvalen-reference-server --port N [--broadcast]
//
// Each frame goes back to its sender, or with --broadcast to every connected
// client, the fan-out of the bridge's "PONG". Runs until it is signalled.

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace
{
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

constexpr int ioThreadCount = 2;  // as BridgeServer
// 64 << 20 is 67,108,864 bytes. A longer incoming message fails the read, which ends that session.
constexpr std::size_t maxMessageBytes = 64u << 20;

class Session;

class Server
{
public:
    Server (int port, bool broadcastsToAll)
        : broadcasts (broadcastsToAll)
    {
        const tcp::endpoint endpoint (net::ip::address_v4::loopback(), (unsigned short) port);
        acceptor.open (endpoint.protocol());
        acceptor.set_option (net::socket_base::reuse_address (true));
        acceptor.bind (endpoint);
        acceptor.listen (5);
        acceptNext();
    }

    // Blocks the caller: acceptNext always leaves another accept pending, so the context does not
    // run out of work and the joins keep waiting.
    void run()
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < ioThreadCount; ++i)
            threads.emplace_back ([this] { context.run(); });
        for (auto& t : threads)
            t.join();
    }

    // Thread: the sender's strand.
    void deliver (Session& sender, std::shared_ptr<const std::string> text);
    void opened (std::shared_ptr<Session> session);
    void closed (Session& session);

private:
    void acceptNext();

    const bool broadcasts;
    net::io_context context;
    // Declared after context because its strand is built from it.
    tcp::acceptor acceptor { net::make_strand (context) };

    // Guards sessions, which handlers on different connections' strands change and walk from both
    // I/O threads.
    std::mutex sessionsLock;
    std::vector<std::shared_ptr<Session>> sessions;
};

// One connection. Its pending handlers each hold a shared_ptr to it, so it outlives the accept
// that created it. The queue, inFlight and the stream are touched on its own strand, hence need no
// lock.
class Session : public std::enable_shared_from_this<Session>
{
public:
    Session (Server& owner, tcp::socket socket)
        : server (owner), ws (std::move (socket))
    {
        beast::get_lowest_layer (ws).socket().set_option (tcp::no_delay (true));
    }

    void start()
    {
        // The caller runs on the acceptor's strand, so setup moves to the connection's own.
        // shared_from_this needs a shared_ptr to own the session already, which is why this is not
        // done in the constructor.
        net::dispatch (ws.get_executor(), [self = shared_from_this()] {
            // The handshake must finish within 3 seconds. After that an idle connection is neither
            // timed out nor pinged.
            self->ws.set_option (websocket::stream_base::timeout { std::chrono::seconds (3),
                                                                    websocket::stream_base::none(), false });
            self->ws.read_message_max (maxMessageBytes);
            self->ws.auto_fragment (false);
            self->ws.async_accept ([self] (beast::error_code ec) {
                if (ec)
                    return;
                self->ws.text (true);
                // Registered before the first read, so with --broadcast a client's very first
                // frame comes back to itself too.
                self->server.opened (self);
                self->readNext();
            });
        });
    }

    /** Thread: any. */
    void send (std::shared_ptr<const std::string> text)
    {
        // Posting never runs enqueue inside this call, so Server::deliver can call it for each
        // session while holding sessionsLock.
        net::post (ws.get_executor(), [self = shared_from_this(), t = std::move (text)]() mutable {
            self->enqueue (std::move (t));
        });
    }

    /** Thread: the strand. */
    void enqueue (std::shared_ptr<const std::string> text)
    {
        outgoing.push_back (std::move (text));
        writeNext();
    }

private:
    void readNext()
    {
        ws.async_read (buffer, [self = shared_from_this()] (beast::error_code ec, std::size_t) {
            // A normal close by the client also arrives here as an error. No further read is
            // started.
            if (ec)
                return self->server.closed (*self);

            // Copied out because the buffer is reused by the next read. Recipients of a broadcast
            // share this one immutable string.
            auto text = std::make_shared<const std::string> (beast::buffers_to_string (self->buffer.data()));
            self->buffer.consume (self->buffer.size());
            self->server.deliver (*self, std::move (text));
            self->readNext();
        });
    }

    void writeNext()
    {
        // Beast allows one outstanding async_write per stream. If A, B and C arrive together, A is
        // sent at once, while B and C wait until the completion handler calls back here.
        if (inFlight != nullptr || outgoing.empty())
            return;

        // net::buffer only refers to the bytes, so inFlight must own the string until the write
        // completes.
        inFlight = std::move (outgoing.front());
        outgoing.pop_front();

        ws.async_write (net::buffer (*inFlight), [self = shared_from_this()] (beast::error_code ec, std::size_t) {
            self->inFlight.reset();
            if (! ec)
                self->writeNext();
        });
    }

    Server& server;
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    std::deque<std::shared_ptr<const std::string>> outgoing;
    std::shared_ptr<const std::string> inFlight;
};

void Server::acceptNext()
{
    // The new strand becomes the accepted socket's executor, which serialises that session's
    // handlers while the two threads serve different sessions in parallel.
    acceptor.async_accept (net::make_strand (context), [this] (beast::error_code ec, tcp::socket socket) {
        if (! ec)
            std::make_shared<Session> (*this, std::move (socket))->start();
        acceptNext();
    });
}

void Server::deliver (Session& sender, std::shared_ptr<const std::string> text)
{
    // Already on the sender's strand, so its queue can be used directly. Other sessions have to be
    // reached through send.
    if (! broadcasts)
        return sender.enqueue (std::move (text));

    std::lock_guard<std::mutex> lock (sessionsLock);
    for (auto& session : sessions)
        session->send (text);
}

void Server::opened (std::shared_ptr<Session> session)
{
    std::lock_guard<std::mutex> lock (sessionsLock);
    sessions.push_back (std::move (session));
}

void Server::closed (Session& session)
{
    std::lock_guard<std::mutex> lock (sessionsLock);
    // Matches by address. Erasing drops only the list's reference; the calling read handler still
    // holds its own, so the session survives this call.
    sessions.erase (std::remove_if (sessions.begin(), sessions.end(), [&] (auto& s) { return s.get() == &session; }),
                    sessions.end());
}
} // namespace

int main (int argc, char** argv)
{
    int port = 0;
    bool broadcasts = false;

    for (int i = 1; i < argc; ++i)
    {
        const std::string_view argument (argv[i]);
        if (argument == "--port" && i + 1 < argc)
            port = std::atoi (argv[++i]);
        else if (argument == "--broadcast")
            broadcasts = true;
    }

    // Port 0 covers a missing --port, one given without a value, and text that atoi cannot read.
    // The upper bound keeps the cast to unsigned short from wrapping: 65537 would become 1.
    if (port <= 0 || port > 65535)
    {
        std::cerr << "usage: quorvalen-reference-server --port N [--broadcast]\n";
        return 2;
    }

    Server (port, broadcasts).run();
    return 0;
}
