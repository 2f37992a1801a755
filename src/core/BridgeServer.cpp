#include "core/BridgeServer.h"

#include "core/BoundedJson.h"
#include "core/CrashReport.h"
#include "core/DescriptorReserve.h"
#include "core/JsonWriter.h"
#include "core/LockedExecutor.h"
#include "core/Logger.h"
#include "core/PerformanceTrace.h"

#include <juce_events/juce_events.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvalen
{

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace
{

constexpr int listenBacklog = 5;
// Far deeper than any real request; deeper frames could exhaust the parser's stack.
constexpr int maximumEnvelopeNesting = 256;
// One thread per lane (see Lane). Several clients' fan-out of a broadcast is a
// system call per client, which four threads share better than two; a lane
// without connections sleeps in epoll and costs nothing.
constexpr int ioThreadCount = 4;
// Thread names are capped at 15 characters; "bridge-io-N" fits, and keeps the
// socket threads apart from the audio transport in a profiler or `top -H`.
constexpr const char* ioThreadNamePrefix = "bridge-io-";

// Far above any real request; larger frames are a protocol error that closes
// only the offending connection.
constexpr std::size_t maxIncomingMessageBytes = 64u << 20;

// Before authentication only "AUTH" is valid, and it is tiny. The limit is
// checked against the frame header, so a larger frame is refused (1009) before
// its payload is buffered or parsed; parsing megabytes of JSON from a client
// that has not shown the token would hold an I/O thread for seconds.
constexpr std::size_t maxPreAuthMessageBytes = 64u << 10;

// A read buffer that grew beyond this for one large frame is given back after
// it, so an idle connection holds no more than this.
constexpr std::size_t maxRetainedReadBufferBytes = 64u << 10;

// Pre-authentication log lines: at most this many per kind and second, then one
// line counting the rest once the second is over.
constexpr int maxPreAuthLinesPerSecond = 5;
constexpr auto preAuthLogWindow = std::chrono::seconds (1);

// Client-supplied header values are logged cut like any client text. They are
// raw bytes, not necessarily UTF-8, so they are quoted byte by byte below.
constexpr std::size_t maxLoggedClientTextBytes = (std::size_t) maxClientTextLength;

// What a connection may have queued before it counts as not reading. One
// envelope larger than this (the state of a huge project) is held outside the
// budget while it is queued (see Connection::sendText); a second one is still
// sent when nothing else is queued.
constexpr std::size_t maxQueuedSendBytes = 64u << 20;
constexpr std::size_t maxQueuedSendMessages = 65536;

// A text up to this size, sent to a connection with nothing queued, is written
// by the sending thread itself (see Connection::writeNowIfIdle): replies and
// small pushes, whose latency counts. Larger ones are copied into the socket
// by the connection's own thread, so a broadcast of the project to several
// clients does not hold the message thread for each copy.
constexpr std::size_t maxDirectWriteBytes = 16u << 10;

// How long stop() waits for clients to answer the close handshake before it
// drops the rest (a client that stopped reading never answers).
constexpr auto stopGracePeriod = std::chrono::seconds (1);
constexpr auto acceptRetryDelay = std::chrono::milliseconds (100);

const char* const authType = "AUTH";
const char* const readyType = "READY";

bool startsWith (std::string_view text, std::string_view prefix)
{
    return text.substr (0, prefix.size()) == prefix;
}

/** A browser always names the page's origin; a page served from this machine's
    loopback may connect, and so may a page an application shell loaded from
    disk, which names "file://" with no host: no remote page can send that.
    Any other page (including "null" for sandboxed pages, and a file page with
    a host) may not. Tools that are not browsers send no Origin at all. */
bool isLoopbackOrigin (std::string_view origin)
{
    std::string lowered (origin);
    for (auto& c : lowered)
        c = (char) std::tolower ((unsigned char) c);

    std::string_view rest (lowered);
    if (rest == "file://")
        return true;
    bool schemeKnown = false;

    for (std::string_view scheme : { "http://", "https://", "ws://", "wss://" })
    {
        if (startsWith (rest, scheme))
        {
            rest.remove_prefix (scheme.size());
            schemeKnown = true;
            break;
        }
    }

    if (! schemeKnown)
        return false;

    if (! rest.empty() && rest.back() == '/')
        rest.remove_suffix (1);

    std::string_view host = rest;
    std::string_view port;

    if (startsWith (rest, "["))
    {
        const auto close = rest.find (']');
        if (close == std::string_view::npos)
            return false;

        host = rest.substr (0, close + 1);
        const auto after = rest.substr (close + 1);
        if (! after.empty())
        {
            if (after.front() != ':')
                return false;
            port = after.substr (1);
        }
    }
    else if (const auto colon = rest.find (':'); colon != std::string_view::npos)
    {
        host = rest.substr (0, colon);
        port = rest.substr (colon + 1);
    }

    if (rest.size() > host.size() && port.empty())
        return false;

    for (auto c : port)
        if (c < '0' || c > '9')
            return false;

    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

/** Client-supplied text made safe for one log line: control characters,
    backslashes and bytes outside ASCII escaped, cut after
    maxLoggedClientTextBytes. A header value can hold a newline that would
    forge a log line, or an escape sequence for whoever reads the log in a
    terminal. */
juce::String quoteClientText (std::string_view text)
{
    static const char* const hexDigits = "0123456789abcdef";
    const auto isCut = text.size() > maxLoggedClientTextBytes;
    std::string quoted;
    quoted.reserve (maxLoggedClientTextBytes + 16);

    for (const auto c : text.substr (0, maxLoggedClientTextBytes))
    {
        const auto byte = (unsigned char) c;
        switch (c)
        {
            case '\\': quoted += "\\\\"; break;
            case '\n':  quoted += "\\n"; break;
            case '\r':  quoted += "\\r"; break;
            case '\t':  quoted += "\\t"; break;
            default:
                if (byte < 0x20 || byte >= 0x7f)
                {
                    quoted += "\\x";
                    quoted += hexDigits[byte >> 4];
                    quoted += hexDigits[byte & 0xf];
                }
                else
                {
                    quoted += c;
                }
        }
    }

    if (isCut)
        quoted += "\xe2\x80\xa6(cut)";

    return juce::String::fromUTF8 (quoted.data(), (int) quoted.size());
}

/** A normal close handshake, or our own cancellation at stop: nothing to
    report. A reset, an end of file without a close frame or a time-out is a
    transport error the log must show. */
bool isQuietDisconnect (const beast::error_code& ec)
{
    return ec == websocket::error::closed || ec == net::error::operation_aborted;
}

bool isWebSocketProtocolError (const beast::error_code& ec)
{
    return ec.category() == websocket::make_error_code (websocket::error::closed).category();
}

enum class Refusal
{
    refused,
    nobodyWaiting,
    impossible  // no reserve held, or its slot taken by another thread first
};

/** After an accept failed for want of a descriptor. The kernel says so before
    it looks for a client, so there may be none; one that is there stays
    queued, would wait unanswered until its own time-out, and every retry
    would fail the same way. The reserve is given up for a moment to accept
    that client and close it at once, then taken back.
    Thread: the acceptor's. */
Refusal refuseWithTheReserve (tcp::acceptor& acceptor, DescriptorReserve& reserve)
{
    pollfd listening { acceptor.native_handle(), POLLIN, 0 };
    if (::poll (&listening, 1, 0) <= 0)
        return Refusal::nobodyWaiting;

    if (! reserve.release())
    {
        reserve.retake();
        return Refusal::impossible;
    }

    const auto client = ::accept4 (acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    const auto acceptError = errno;
    if (client >= 0)
        ::close (client);
    reserve.retake();

    if (client >= 0)
        return Refusal::refused;
    return acceptError == EAGAIN || acceptError == EWOULDBLOCK ? Refusal::nobodyWaiting : Refusal::impossible;
}

std::shared_ptr<const std::string> makeEnvelopeText (const juce::String& type, const juce::var& payload)
{
    // A payload written inside its envelope (a big project's state, on the
    // pool) goes out as it is: no copy of megabytes on the message thread.
    if (const auto* prepared = dynamic_cast<const PreparedJson*> (payload.getObject()))
        if (auto envelope = prepared->envelopeOf (type))
            return envelope;
    return std::make_shared<const std::string> (serialiseEnvelope (type, payload));
}

std::shared_ptr<const std::string> makeReadyText()
{
    auto* payload = new juce::DynamicObject();
    payload->setProperty ("version", BridgeServer::protocolVersion);
    return makeEnvelopeText (readyType, juce::var (payload));
}

} // namespace

//==============================================================================
/** Lets at most maxPreAuthLinesPerSecond lines of each kind through per
    window; the first line of a kind after a window in which some were held
    back is preceded by one line with their count. Thread: any. */
class BridgeServer::ThrottledLog
{
public:
    enum Kind
    {
        handshakeFailed,
        refusedOrigin,
        connectionLimit,
        connected,
        incoming,
        protocolError,
        authFailed,
        authTimedOut,
        evicted,
        handshakeEvicted,
        disconnected,
        outOfDescriptors,
        kindCount
    };

    void write (Kind kind, int level, const juce::String& message)
    {
        int suppressedBefore = 0;
        bool isWritten = false;
        {
            std::lock_guard<std::mutex> guard (lock);
            auto& window = windows[(size_t) kind];
            const auto now = std::chrono::steady_clock::now();

            if (now - window.start >= preAuthLogWindow)
            {
                suppressedBefore = window.suppressed;
                window = Window { now, 0, 0 };
            }

            isWritten = window.written < maxPreAuthLinesPerSecond;
            if (isWritten)
                ++window.written;
            else
                ++window.suppressed;
        }

        if (suppressedBefore > 0)
            logMessage (logWarn, "bridge", juce::String (kindLabels[(size_t) kind]) + ": " + juce::String (suppressedBefore)
                                               + " more lines from unauthenticated clients suppressed");
        if (isWritten)
            logMessage (level, "bridge", message);
    }

private:
    struct Window
    {
        std::chrono::steady_clock::time_point start;
        int written = 0;
        int suppressed = 0;
    };

    static constexpr std::array<const char*, kindCount> kindLabels { "handshake failed", "refused origin",
                                                                    "connection limit", "client connected",
                                                                    "incoming frame", "protocol error", "auth failed", "auth timed out",
                                                                    "pending client evicted", "handshaking client evicted",
                                                                    "client disconnected",
                                                                    "out of descriptors" };

    std::mutex lock;
    std::array<Window, kindCount> windows {};
};

//==============================================================================
struct BridgeServer::Lifeline
{
    // Written by the destructor, read by posted messages; both on the message thread.
    BridgeServer* server = nullptr;
};

//==============================================================================
/** One client connection. Its handlers run on its lane's I/O thread under its
    handler lock (the socket's executor takes it, see `LockedExecutor`), and
    every member below that is not atomic is touched only under that lock: the
    lane's thread holds it while it runs a handler, and a sender that finds the
    connection idle holds it while it starts a write itself. sendText,
    closeNormally and abort may be called from any thread. */
class BridgeServer::Connection : public std::enable_shared_from_this<Connection>
{
public:
    // The concrete executor type, not Asio's type-erased one: that would box
    // a copy of it on the heap for every operation started.
    using Executor = LockedExecutor<net::io_context::executor_type>;
    using HandlerLock = Executor::Lock;
    using Socket = net::basic_stream_socket<tcp, Executor>;

    Connection (BridgeServer& owner, Socket socket, std::shared_ptr<HandlerLock> lock, std::atomic<int>& laneConnections)
        : server (owner), handlerLock (std::move (lock)), ws (std::move (socket)), authTimer (ws.get_executor()),
          onLane (laneConnections)
    {
        ++onLane;
        // Replies are small and latency-bound: without this a reply waits for the
        // client's delayed acknowledgement of the previous one (about 40 ms).
        boost::system::error_code ignored;
        beast::get_lowest_layer (ws).socket().set_option (tcp::no_delay (true), ignored);
    }

    ~Connection() { --onLane; }

    void start()
    {
        net::dispatch (ws.get_executor(), [self = shared_from_this()] { self->readRequest(); });
    }

    /** Who else gets the same text at the same time. A text for several
        connections is handed to their I/O threads, which copy it out in
        parallel; one for this connection alone may be written at once by the
        sending thread. */
    enum class Recipients
    {
        thisOneAlone,
        several
    };

    /** Thread: any. */
    void sendText (std::shared_ptr<const std::string> text, Recipients recipients = Recipients::thisOneAlone)
    {
        if (overflowed.load())
            return;

        // A client is judged by whether it reads, not by the size of one
        // envelope: counted, an envelope beyond the whole budget would close
        // every client that gets anything beside it, READY included, however
        // fast it reads. So one such envelope at a time is held apart, and the
        // budget judges what queues with it; a client that stops reading is
        // still closed once that passes the budget.
        const auto size = text->size();
        const std::string* none = nullptr;
        const auto isHeldApart = size > maxQueuedSendBytes && heldApart.compare_exchange_strong (none, text.get());
        const auto counted = isHeldApart ? 0 : size;
        const auto bytes = queuedBytes.fetch_add (counted) + counted;
        const auto messages = queuedMessages.fetch_add (1) + 1;

        if ((bytes > maxQueuedSendBytes && bytes != size) || messages > maxQueuedSendMessages)
        {
            release (*text);

            if (! overflowed.exchange (true))
            {
                logMessage (logWarn, "bridge", "client not reading; closing it with "
                                                   + juce::String ((juce::int64) bytes) + " bytes queued");
                abort();
            }
            return;
        }

        if (recipients == Recipients::thisOneAlone && messages == 1 && size <= maxDirectWriteBytes && writeNowIfIdle (text))
            return;

        net::post (ws.get_executor(), [self = shared_from_this(), t = std::move (text)]() mutable {
            self->enqueue (std::move (t));
        });
    }

    /** Starts writing a text on the calling thread when nothing else of this
        connection is queued and its handlers are not running; false leaves it
        to the connection's I/O thread. Every text counts as queued from the
        moment it is sent until it has been written, so a text written here
        cannot overtake one sent before it. It saves a reply the wake of the
        I/O thread: the bytes go out before that thread runs. */
    bool writeNowIfIdle (std::shared_ptr<const std::string>& text)
    {
        std::unique_lock<HandlerLock> held (*handlerLock, std::try_to_lock);
        if (! held.owns_lock())
            return false;

        enqueue (std::move (text));
        return true;
    }

    /** Queues a reply from the connection's own I/O thread at once. A post from
        there would wait in the thread's private queue until the running handler
        returns, behind what other threads post meanwhile: READY must go out
        before the initial state that the message thread sends once it is posted.
        Thread: the connection's I/O thread. */
    void sendTextFromOwnThread (std::shared_ptr<const std::string> text)
    {
        queuedBytes.fetch_add (text->size());
        queuedMessages.fetch_add (1);
        enqueue (std::move (text));
    }

    /** Close handshake with 1000 "Normal closure"; a connection still in its
        HTTP handshake is simply dropped. Thread: any. */
    void closeNormally()
    {
        net::post (ws.get_executor(), [self = shared_from_this()] {
            if (! self->isOpen)
            {
                self->closeSocket();
                return;
            }

            if (self->isClosing || ! self->ws.is_open())
                return;

            self->isClosing = true;
            self->ws.async_close (websocket::close_reason (websocket::close_code::normal, "Normal closure"),
                                  [self] (beast::error_code ec) {
                                      if (ec)
                                          self->closeSocket();
                                  });
        });
    }

    /** Drops the connection without a close handshake. Thread: any. */
    void abort()
    {
        net::post (ws.get_executor(), [self = shared_from_this()] { self->closeSocket(); });
    }

    /** Lifts the pre-authentication limits once the client has authenticated
        (or needs not). Thread: the connection's I/O thread. */
    void markAuthenticated()
    {
        isAuthenticated = true;
        authTimer.cancel();
        ws.read_message_max (maxIncomingMessageBytes);
    }

    /** Thread: the connection's I/O thread. */
    bool hasAuthenticated() const { return isAuthenticated; }

private:
    void readRequest()
    {
        parser.emplace();
        beast::get_lowest_layer (ws).expires_after (server.pendingLimits.handshakeTimeout);
        http::async_read (ws.next_layer(), buffer, *parser,
                          [self = shared_from_this()] (beast::error_code ec, std::size_t) {
                              self->onRequestRead (ec);
                          });
    }

    void onRequestRead (beast::error_code ec)
    {
        if (ec)
        {
            server.preAuthLog->write (ThrottledLog::handshakeFailed, logDebug,
                                      "handshake failed: " + juce::String (ec.message()));
            return finish();
        }

        const auto& request = parser->get();

        const auto origins = request.equal_range (http::field::origin);
        for (auto field = origins.first; field != origins.second; ++field)
        {
            const auto origin = field->value();
            if (! isLoopbackOrigin (origin))
                return refuse (request.version(), std::string (origin));
        }

        beast::get_lowest_layer (ws).expires_never();
        ws.set_option (websocket::stream_base::timeout { server.pendingLimits.handshakeTimeout, websocket::stream_base::none(), false });
        ws.set_option (websocket::stream_base::decorator ([] (websocket::response_type& response) {
            response.set (http::field::server, "quorvalen-backend");
        }));
        ws.read_message_max (maxPreAuthMessageBytes);
        ws.auto_fragment (false);

        ws.async_accept (request, [self = shared_from_this()] (beast::error_code acceptError) {
            self->onAccepted (acceptError);
        });
    }

    void refuse (unsigned httpVersion, const std::string& origin)
    {
        server.preAuthLog->write (ThrottledLog::refusedOrigin, logWarn,
                                  "refused connection from origin " + quoteClientText (origin));

        refusal = std::make_unique<http::response<http::string_body>> (http::status::forbidden, httpVersion);
        refusal->set (http::field::server, "quorvalen-backend");
        refusal->set (http::field::content_type, "text/plain");
        refusal->keep_alive (false);
        refusal->body() = "Origin not allowed\n";
        refusal->prepare_payload();

        http::async_write (ws.next_layer(), *refusal, [self = shared_from_this()] (beast::error_code, std::size_t) {
            beast::error_code ignored;
            beast::get_lowest_layer (self->ws).socket().shutdown (Socket::shutdown_send, ignored);
            self->finish();
        });
    }

    void onAccepted (beast::error_code ec)
    {
        parser.reset();

        if (ec)
        {
            server.preAuthLog->write (ThrottledLog::handshakeFailed, logDebug,
                                      "handshake failed: " + juce::String (ec.message()));
            return finish();
        }

        isOpen = true;
        ws.text (true);

        const auto state = server.connectionOpened (*this);
        if (state == ClientState::authenticated)
        {
            markAuthenticated();
        }
        else if (state == ClientState::pending)
        {
            authTimer.expires_after (server.pendingLimits.authTimeout);
            authTimer.async_wait ([self = shared_from_this()] (beast::error_code waitError) {
                if (! waitError && ! self->isAuthenticated && ! self->isFinished)
                    self->server.authTimedOut (*self);
            });
        }

        readNext();
    }

    void readNext()
    {
        ws.async_read (buffer, [self = shared_from_this()] (beast::error_code ec, std::size_t) {
            self->onRead (ec);
        });
    }

    void onRead (beast::error_code ec)
    {
        if (ec)
        {
            if (isWebSocketProtocolError (ec) && ec != websocket::error::closed)
            {
                const auto message = "closing client: " + juce::String (ec.message());
                if (isAuthenticated)
                    logMessage (logWarn, "bridge", message);
                else
                    server.preAuthLog->write (ThrottledLog::protocolError, logWarn, message);
            }
            else if (! isQuietDisconnect (ec))
            {
                const auto message = "ws error: " + juce::String (ec.message());
                if (isAuthenticated)
                    logMessage (logError, "bridge", message);
                else
                    server.preAuthLog->write (ThrottledLog::protocolError, logError, message);
            }

            return finish();
        }

        auto text = beast::buffers_to_string (buffer.data());
        buffer.consume (buffer.size());

        if (buffer.capacity() > maxRetainedReadBufferBytes)
            buffer.shrink_to_fit();

        // Text frames arrive checked by the protocol; binary ones are read as
        // text when they hold valid UTF-8, like text frames.
        if (ws.got_text() || juce::CharPointer_UTF8::isValidString (text.data(), (int) text.size()))
            server.handleIncomingFrame (*this, text);

        readNext();
    }

    void enqueue (std::shared_ptr<const std::string> text)
    {
        if (! isOpen || isClosing)
            return release (*text);

        outgoing.push_back (std::move (text));
        writeNext();
    }

    void writeNext()
    {
        if (inFlight != nullptr || outgoing.empty() || ! isOpen || isClosing)
            return;

        inFlight = std::move (outgoing.front());
        outgoing.pop_front();

        ws.async_write (net::buffer (*inFlight), [self = shared_from_this()] (beast::error_code ec, std::size_t) {
            self->release (*self->inFlight);
            self->inFlight.reset();

            if (ec)
                return self->closeSocket();  // the pending read ends and finishes the connection

            self->writeNext();
        });
    }

    /** Takes a text that was sent out of the count, written or dropped. */
    void release (const std::string& text)
    {
        auto held = &text;
        if (! heldApart.compare_exchange_strong (held, nullptr))
            queuedBytes.fetch_sub (text.size());
        queuedMessages.fetch_sub (1);
    }

    void closeSocket()
    {
        beast::get_lowest_layer (ws).close();
    }

    void finish()
    {
        if (isFinished)
            return;

        isFinished = true;
        authTimer.cancel();
        const auto wasOpen = isOpen;
        isOpen = false;

        for (auto& text : outgoing)
            release (*text);
        outgoing.clear();

        closeSocket();
        server.connectionEnded (*this, wasOpen);
    }

    // Only touched under the handler lock, and only while the server's network
    // runs: stop() joins the I/O threads before the server goes away.
    BridgeServer& server;
    const std::shared_ptr<HandlerLock> handlerLock;  // the lock the socket's executor takes

    websocket::stream<beast::basic_stream<tcp, Executor>> ws;
    net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>, Executor>
        authTimer;  // runs while the connection waits for "AUTH"
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::empty_body>> parser;
    std::unique_ptr<http::response<http::string_body>> refusal;

    std::deque<std::shared_ptr<const std::string>> outgoing;
    std::shared_ptr<const std::string> inFlight;  // kept alive until its write completes
    bool isOpen = false;
    bool isClosing = false;
    bool isFinished = false;
    bool isAuthenticated = false;

    // Counted at the caller of sendText so an overflow is caught before the
    // post, whatever thread sends.
    std::atomic<std::size_t> queuedBytes { 0 };
    std::atomic<std::size_t> queuedMessages { 0 };
    std::atomic<const std::string*> heldApart { nullptr };  // the queued text left out of queuedBytes, if any
    std::atomic<bool> overflowed { false };

    std::atomic<int>& onLane;  // the count of connections on this connection's I/O thread
};

//==============================================================================
struct BridgeServer::Network
{
    /** One I/O thread with an io_context of its own. A connection lives on one
        lane for its whole life, so its handlers never need a strand, a read
        completes on the thread that waited for it and a reply posted from the
        message thread wakes that one thread only. */
    struct Lane
    {
        std::atomic<int> connections { 0 };  // declared first: outlives the handlers the context destroys
        // Not a hint of 1: with it, Asio queues a post made on the lane's own thread
        // privately and runs it after posts other threads made meanwhile, so a reply
        // sent from a handler could be overtaken by a later push from the message thread.
        net::io_context context { 2 };
        net::executor_work_guard<net::io_context::executor_type> keepRunning { context.get_executor() };
        // The context's reactor (an epoll, an eventfd and a timerfd) comes with
        // its first I/O object. Made here, with the lane, while descriptors are
        // plentiful: made for the lane's first client, it would throw out of the
        // lane's thread when the process has run out of them.
        const net::steady_timer reactorHolder { context };
    };

    std::vector<std::unique_ptr<Lane>> lanes = makeLanes();
    tcp::acceptor acceptor { lanes.front()->context };
    net::steady_timer acceptRetry { acceptor.get_executor() };
    DescriptorReserve acceptReserve;  // see refuseWithTheReserve
    std::vector<std::thread> threads;

    std::mutex exitLock;
    std::condition_variable exitCondition;
    int exitedThreads = 0;

    static std::vector<std::unique_ptr<Lane>> makeLanes()
    {
        std::vector<std::unique_ptr<Lane>> made;
        for (int i = 0; i < ioThreadCount; ++i)
            made.push_back (std::make_unique<Lane>());
        return made;
    }

    /** The lane with the fewest connections. Thread: the acceptor's. */
    Lane& quietestLane()
    {
        auto* best = lanes.front().get();
        for (auto& lane : lanes)
            if (lane->connections.load() < best->connections.load())
                best = lane.get();
        return *best;
    }

    void startThreads()
    {
        for (int i = 0; i < (int) lanes.size(); ++i)
        {
            threads.emplace_back ([this, i] {
                // std::thread starts inside the C++ runtime, past the executable's
                // thread-start wrapper: the crash stack is installed here.
                installCrashStackForThisThread();
                juce::Thread::setCurrentThreadName (ioThreadNamePrefix + juce::String (i));
                lanes[(size_t) i]->context.run();
                std::lock_guard<std::mutex> lock (exitLock);
                ++exitedThreads;
                exitCondition.notify_all();
            });
        }
    }

    /** Lets the threads run out of work, or stops them at the deadline. */
    void joinThreads()
    {
        for (auto& lane : lanes)
            lane->keepRunning.reset();

        {
            std::unique_lock<std::mutex> lock (exitLock);
            const auto allExited = exitCondition.wait_for (lock, stopGracePeriod, [this] {
                return exitedThreads == (int) threads.size();
            });

            if (! allExited)
                for (auto& lane : lanes)
                    lane->context.stop();
        }

        for (auto& t : threads)
            t.join();

        threads.clear();
    }
};

//==============================================================================
/** How envelopes reach the message thread: a queue of our own with an eventfd
    that JUCE's message loop polls, instead of a JUCE post per envelope. One
    wake runs everything queued at that moment, and the eventfd is read only
    after that, once the replies have gone out: a request waits for one system
    call fewer, and a burst from several clients wakes the message thread once. Without an eventfd each envelope is posted to JUCE.
    Envelopes run in the order queued; one that arrives while a batch runs
    waits for the next poll of the loop, so a message a handler posted to
    JUCE before it arrived still runs before it. */
struct BridgeServer::Inbox : public std::enable_shared_from_this<Inbox>
{
    Inbox() : wakeFd (::eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

    ~Inbox()
    {
        if (wakeFd >= 0)
            ::close (wakeFd);
    }

    /** Starts delivering. Thread: message. */
    void attach()
    {
        if (wakeFd < 0 || isAttached)
            return;

        isAttached = true;
        juce::LinuxEventLoop::registerFdCallback (wakeFd, [weak = weak_from_this()] (int) {
            if (auto self = weak.lock())
                self->drain();
        });
    }

    /** Stops delivering and drops what is queued. Thread: message. */
    void detach()
    {
        if (! isAttached)
            return;

        isAttached = false;
        juce::LinuxEventLoop::unregisterFdCallback (wakeFd);

        std::vector<juce::MessageManager::MessageBase::Ptr> dropped;
        {
            std::lock_guard<std::mutex> lock (queueLock);
            dropped.swap (queue);
            isSignalled = false;
        }
        clearWake();
        delivering.clear();
        next = 0;
    }

    /** Thread: any. */
    void post (juce::MessageManager::MessageBase::Ptr message)
    {
        if (wakeFd < 0)
        {
            message->post();
            return;
        }

        bool isWakeNeeded = false;
        {
            std::lock_guard<std::mutex> lock (queueLock);
            queue.push_back (std::move (message));
            isWakeNeeded = ! std::exchange (isSignalled, true);
        }

        if (isWakeNeeded)
            wake();
    }

private:
    /** Runs one batch: what was queued when it began. Thread: message. A
        handler that pumps the message loop enters it again and goes on with
        the same batch, so the order holds. */
    void drain()
    {
        try
        {
            if (next == delivering.size())
            {
                delivering.clear();
                next = 0;
                std::lock_guard<std::mutex> lock (queueLock);
                delivering.swap (queue);
            }

            while (next < delivering.size())
            {
                const auto message = std::move (delivering[next++]);
                message->messageCallback();
            }

            delivering.clear();
            next = 0;

            // Read only now, then look again: a post made meanwhile saw
            // isSignalled and wrote nothing.
            clearWake();
            std::lock_guard<std::mutex> lock (queueLock);
            if (queue.empty())
                isSignalled = false;  // from here on the next post writes the eventfd again
            else
                wake();  // the next batch runs after what JUCE's own queue got meanwhile
        }
        catch (...)
        {
            // Nothing may be left waiting for a wake that no post will write.
            wake();
            throw;
        }
    }

    void wake()
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write (wakeFd, &one, sizeof (one));
    }

    void clearWake()
    {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto read = ::read (wakeFd, &count, sizeof (count));
    }

    const int wakeFd;
    bool isAttached = false;  // Thread: message

    std::mutex queueLock;
    std::vector<juce::MessageManager::MessageBase::Ptr> queue;
    bool isSignalled = false;  // the eventfd was written and the queue not found empty since

    std::vector<juce::MessageManager::MessageBase::Ptr> delivering;  // Thread: message
    std::size_t next = 0;                                         // the next one of delivering to run
};

//==============================================================================
struct BridgeServer::IncomingEnvelopeMessage : public juce::CallbackMessage
{
    IncomingEnvelopeMessage (std::shared_ptr<Lifeline> l, juce::String t, juce::var p, PerformanceTraceRequest r)
        : lifeline (std::move (l)), type (std::move (t)), payload (std::move (p)), request (r)
    {
    }

    void messageCallback() override
    {
        auto* server = lifeline->server;
        if (server == nullptr || ! server->isRunning())
            return;

        PerformanceTraceScope scope (type, request, performanceTraceFilePath());

        if (server->onMessage)
            server->onMessage (*server, type, payload);
    }

    std::shared_ptr<Lifeline> lifeline;
    juce::String type;
    juce::var payload;
    PerformanceTraceRequest request;
};

struct BridgeServer::ClientReadyMessage : public juce::CallbackMessage
{
    ClientReadyMessage (std::shared_ptr<Lifeline> l, std::weak_ptr<Connection> c)
        : lifeline (std::move (l)), connection (std::move (c))
    {
    }

    void messageCallback() override
    {
        auto* server = lifeline->server;
        if (server == nullptr || ! server->isRunning() || ! server->onClientReady)
            return;

        // Broadcasts come from this thread too, so none can fall between READY
        // and the initial state sent below.
        server->startBroadcastsTo (connection);
        server->onClientReady (makeClientSender (connection));
    }

    std::shared_ptr<Lifeline> lifeline;
    std::weak_ptr<Connection> connection;
};

//==============================================================================
BridgeServer::BridgeServer (juce::String tokenToUse, BridgeMessageHandler messageHandler,
                            ClientReadyHandler clientReadyHandler, juce::StringArray unloggedTypesToUse,
                            BridgePendingLimits pendingLimitsToUse)
    : token (std::move (tokenToUse)),
      onMessage (std::move (messageHandler)),
      onClientReady (std::move (clientReadyHandler)),
      unloggedTypes (unloggedTypesToUse.begin(), unloggedTypesToUse.end()),
      pendingLimits (pendingLimitsToUse),
      preAuthLog (std::make_unique<ThrottledLog>()),
      lifeline (std::make_shared<Lifeline>()),
      inbox (std::make_shared<Inbox>())
{
    lifeline->server = this;
}

BridgeServer::~BridgeServer()
{
    stop();
    lifeline->server = nullptr;
}

bool BridgeServer::start (int port)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (running.load())
        return true;

    if (port < 0 || port > 65535)
    {
        logMessage (logError, "bridge", "listen failed: invalid port " + juce::String (port));
        return false;
    }

    auto next = std::make_unique<Network>();
    const tcp::endpoint endpoint (net::ip::address_v4::loopback(), (unsigned short) port);
    beast::error_code ec;

    // SO_REUSEADDR lets a restart bind over connections left in TIME_WAIT; on
    // Linux it still refuses a port that another socket is listening on.
    next->acceptor.open (endpoint.protocol(), ec);
    if (! ec)
        next->acceptor.set_option (net::socket_base::reuse_address (true), ec);
    if (! ec)
        next->acceptor.bind (endpoint, ec);
    if (! ec)
        next->acceptor.listen (listenBacklog, ec);

    if (ec)
    {
        logMessage (logError, "bridge", "listen failed: " + juce::String (ec.message()));
        return false;
    }

    network = std::move (next);
    running.store (true);
    inbox->attach();
    acceptNext();
    network->startThreads();

    logMessage (logInfo, "bridge", "listening on ws://localhost:" + juce::String (port));
    return true;
}

void BridgeServer::stop()
{
    if (! running.exchange (false))
        return;

    JUCE_ASSERT_MESSAGE_THREAD

    std::vector<std::shared_ptr<Connection>> open;
    {
        std::lock_guard<std::mutex> lock (clientsLock);
        for (auto& [key, entry] : clients)
            open.push_back (entry.connection);
        clients.clear();
    }

    auto* t = network.get();
    net::post (t->acceptor.get_executor(), [t] {
        beast::error_code ignored;
        t->acceptor.close (ignored);
        t->acceptRetry.cancel();
    });

    for (auto& connection : open)
        connection->closeNormally();

    open.clear();
    network->joinThreads();
    inbox->detach();

    // Destroying the context releases every connection still held by a handler
    // that never ran.
    network.reset();
}

bool BridgeServer::isRunning() const
{
    return running.load();
}

void BridgeServer::broadcast (const juce::String& type, const juce::var& payload)
{
    if (! running.load())
        return;

    std::shared_ptr<const std::string> text;
    {
        PerformanceTracePhaseTimer timer (PerformanceTracePhase::envelopeSerialization);
        text = makeEnvelopeText (type, payload);
    }

    if (type == "PROJECT_STATE")
        addPerformanceTraceProjectStateBytes ((juce::uint64) text->size());

    // Telemetry several times a second would drown the log.
    if (unloggedTypes.count (type) == 0)
        logMessage (logInfo, "bridge", "broadcast " + type + " bytes=" + juce::String ((juce::int64) text->size()));

    const auto hears = [] (const ClientEntry& entry) {
        return entry.state == ClientState::authenticated && entry.hearsBroadcasts;
    };

    std::lock_guard<std::mutex> lock (clientsLock);

    const auto hearing = std::count_if (clients.begin(), clients.end(), [&] (const auto& client) { return hears (client.second); });
    const auto recipients = hearing == 1 ? Connection::Recipients::thisOneAlone : Connection::Recipients::several;

    for (auto& [key, entry] : clients)
        if (hears (entry))
            entry.connection->sendText (text, recipients);
}

void BridgeServer::startBroadcastsTo (const std::weak_ptr<Connection>& connection)
{
    const auto alive = connection.lock();
    if (alive == nullptr)
        return;

    std::lock_guard<std::mutex> lock (clientsLock);
    if (const auto it = clients.find (alive.get()); it != clients.end())
        it->second.hearsBroadcasts = true;
}

void BridgeServer::acceptNext()
{
    auto& lane = network->quietestLane();
    auto handlerLock = std::make_shared<Connection::HandlerLock>();
    const Connection::Executor executor (lane.context.get_executor(), handlerLock);

    network->acceptor.async_accept (executor, [this, &lane, handlerLock] (beast::error_code ec, Connection::Socket socket) {
        if (ec == net::error::operation_aborted || ! network->acceptor.is_open())
            return;

        if (ec)
        {
            const auto shortage = ec.category() == boost::system::system_category() ? describeDescriptorShortage (ec.value())
                                                                                      : juce::String();
            const auto refusal = shortage.isNotEmpty() ? refuseWithTheReserve (network->acceptor, network->acceptReserve)
                                                       : Refusal::impossible;
            if (refusal == Refusal::refused)
            {
                preAuthLog->write (ThrottledLog::outOfDescriptors, logError, "accept failed: " + shortage + "; client refused");
                acceptNext();
                return;
            }

            // Retrying at once would spin. With nobody waiting nothing failed
            // yet: a client that comes meanwhile is let in or refused then.
            if (refusal == Refusal::impossible)
                logMessage (logError, "bridge", "ws error: accept failed: " + (shortage.isNotEmpty() ? shortage : juce::String (ec.message())));
            network->acceptRetry.expires_after (acceptRetryDelay);
            network->acceptRetry.async_wait ([this] (beast::error_code waitError) {
                if (! waitError && network->acceptor.is_open())
                    acceptNext();
            });
            return;
        }

        std::shared_ptr<Connection> connection, evicted;
        {
            std::lock_guard<std::mutex> lock (clientsLock);

            // Sockets that never finish their handshake must not fill the
            // table either: each holds its place for the handshake time-out,
            // and a program that opens them again as they drop would keep
            // the frontend out. A client that means it completes its own
            // handshake within moments of connecting, so the oldest gives way.
            if (running.load() && clients.size() >= pendingLimits.maxConnections)
                evicted = takeOldestHandshaking();

            if (running.load() && clients.size() < pendingLimits.maxConnections)
            {
                connection = std::make_shared<Connection> (*this, std::move (socket), handlerLock, lane.connections);
                clients[connection.get()] = ClientEntry { connection, ClientState::handshaking, ++lastOrder };
            }
        }

        if (evicted != nullptr)
        {
            evicted->abort();
            preAuthLog->write (ThrottledLog::handshakeEvicted, logWarn,
                               "connection limit reached; closing the oldest connection still in its handshake");
        }

        if (connection != nullptr)
            connection->start();
        else if (running.load())
            preAuthLog->write (ThrottledLog::connectionLimit, logWarn, "connection limit reached; refusing client");

        acceptNext();
    });
}

std::shared_ptr<BridgeServer::Connection> BridgeServer::takeOldestHandshaking()
{
    auto oldest = clients.end();
    for (auto candidate = clients.begin(); candidate != clients.end(); ++candidate)
        if (candidate->second.state == ClientState::handshaking
            && (oldest == clients.end() || candidate->second.order < oldest->second.order))
            oldest = candidate;

    if (oldest == clients.end())
        return nullptr;

    auto connection = std::move (oldest->second.connection);
    clients.erase (oldest);
    return connection;
}

BridgeServer::ClientState BridgeServer::connectionOpened (Connection& connection)
{
    std::lock_guard<std::mutex> lock (clientsLock);

    const auto it = clients.find (&connection);
    if (it == clients.end() || ! running.load())
    {
        connection.abort();
        return ClientState::handshaking;
    }

    if (token.isEmpty())
    {
        it->second.state = ClientState::authenticated;
        it->second.hearsBroadcasts = true;  // no initial state follows
        logMessage (logInfo, "bridge", "client connected (auth=disabled)");
        connection.sendText (makeReadyText());
        return ClientState::authenticated;
    }

    it->second.state = ClientState::pending;
    it->second.order = ++lastOrder;
    preAuthLog->write (ThrottledLog::connected, logInfo, "client connected (auth=pending)");

    // Clients that never authenticate must not fill the connection limit: the
    // newest pending connection is the one most likely to be the frontend
    // that is about to send its token.
    std::size_t pendingCount = 0;
    for (const auto& [key, entry] : clients)
        if (entry.state == ClientState::pending)
            ++pendingCount;

    for (; pendingCount > pendingLimits.maxPendingConnections; --pendingCount)
    {
        auto oldest = clients.end();
        for (auto candidate = clients.begin(); candidate != clients.end(); ++candidate)
            if (candidate->second.state == ClientState::pending
                && (oldest == clients.end() || candidate->second.order < oldest->second.order))
                oldest = candidate;

        preAuthLog->write (ThrottledLog::evicted, logWarn, "too many unauthenticated clients; closing the oldest");
        oldest->second.connection->closeNormally();
        clients.erase (oldest);
    }

    return ClientState::pending;
}

void BridgeServer::connectionEnded (Connection& connection, bool wasOpen)
{
    std::lock_guard<std::mutex> lock (clientsLock);
    clients.erase (&connection);

    if (! wasOpen)
        return;

    int remaining = 0;
    for (const auto& [key, entry] : clients)
        if (entry.state != ClientState::handshaking)
            ++remaining;

    const auto message = "client disconnected; remaining=" + juce::String (remaining);
    if (connection.hasAuthenticated())
        logMessage (logInfo, "bridge", message);
    else
        preAuthLog->write (ThrottledLog::disconnected, logInfo, message);
}

void BridgeServer::authTimedOut (Connection& connection)
{
    std::lock_guard<std::mutex> lock (clientsLock);

    const auto it = clients.find (&connection);
    if (it == clients.end() || it->second.state != ClientState::pending)
        return;

    preAuthLog->write (ThrottledLog::authTimedOut, logWarn,
                       "no AUTH within " + juce::String ((juce::int64) pendingLimits.authTimeout.count())
                           + " ms; closing client");
    it->second.connection->closeNormally();
    clients.erase (it);
}

void BridgeServer::handleIncomingFrame (Connection& connection, const std::string& text)
{
    try
    {
        const auto incoming = "incoming bytes=" + juce::String ((juce::int64) text.size());
        if (connection.hasAuthenticated())
            logMessage (logDebug, "bridge", incoming);
        else
            preAuthLog->write (ThrottledLog::incoming, logDebug, incoming);

        juce::var parsed;
        const auto parseResult = parseJsonBounded (std::string_view (text), parsed, maximumEnvelopeNesting);
        const auto isAuthenticated = connection.hasAuthenticated();
        if (isAuthenticated && parseResult.failed())
        {
            // The frontend's request is lost: say why (a number past the
            // double range, text that is no JSON). The reason is the reader's
            // own text and a byte offset, never the client's bytes.
            logMessage (logWarn, "bridge", "frame dropped: " + parseResult.getErrorMessage());
            return;
        }

        // Before authentication anything but a well-formed "AUTH" ends the
        // connection below; afterwards a frame that is no envelope is dropped.
        const auto type = parsed.isObject() ? parsed.getProperty ("type", {}).toString() : juce::String();
        if (type.isEmpty() && isAuthenticated)
            return;

        const auto payload = parsed.getProperty ("payload", {});
        std::shared_ptr<Connection> readyConnection;
        bool isDispatched = false;
        {
            std::lock_guard<std::mutex> lock (clientsLock);

            const auto it = clients.find (&connection);
            if (it == clients.end())
                return;

            auto& entry = it->second;

            if (entry.state == ClientState::authenticated)
                isDispatched = type != authType;
            else if (type != authType || ! checkAuthToken (token, payload))
            {
                preAuthLog->write (ThrottledLog::authFailed, logWarn, "auth failed; closing client");
                entry.connection->closeNormally();
                clients.erase (it);
                return;
            }
            else
            {
                entry.state = ClientState::authenticated;
                entry.hearsBroadcasts = ! onClientReady;  // else once its initial state goes out
                readyConnection = entry.connection;
                logMessage (logInfo, "bridge", "client authenticated");
            }
        }

        // Posted outside the lock, which the message thread takes for every
        // broadcast: it would otherwise often wake only to wait for this thread.
        // Frames of one connection are read one at a time, so they still reach
        // the message thread in order.
        if (isDispatched)
        {
            inbox->post (new IncomingEnvelopeMessage (lifeline, type, payload, makePerformanceTraceRequest (type)));
            return;
        }

        if (readyConnection == nullptr)
            return;

        connection.markAuthenticated();

        // READY is queued before the ready message is posted, so it always
        // precedes whatever the client-ready handler sends.
        readyConnection->sendTextFromOwnThread (makeReadyText());

        if (onClientReady)
            inbox->post (new ClientReadyMessage (lifeline, readyConnection));
    }
    catch (const std::exception& e)
    {
        logMessage (logError, "bridge", juce::String ("onIncoming threw: ") + e.what() + " \xe2\x80\x94 frame dropped");
    }
    catch (...)
    {
        logMessage (logError, "bridge", "onIncoming threw unknown exception \xe2\x80\x94 frame dropped");
    }
}

ClientSender BridgeServer::makeClientSender (std::weak_ptr<Connection> connection)
{
    // Weak, so a sender kept by a handler neither keeps a closed connection
    // alive nor outlives the network it would post to.
    return [connection = std::move (connection)] (const juce::String& type, const juce::var& payload) {
        if (auto c = connection.lock())
            c->sendText (makeEnvelopeText (type, payload));
    };
}

//==============================================================================
bool checkAuthToken (const juce::String& configuredToken, const juce::var& payload)
{
    if (configuredToken.isEmpty())
        return true;

    // Only a string is a token: read as text, true, false and 123456 would
    // pass for the tokens "1", "0" and "123456".
    const auto provided = payload.isObject() ? payload.getProperty ("token", {}) : juce::var();
    if (! provided.isString())
        return false;

    const auto text = provided.toString();
    const std::string_view expected (configuredToken.toRawUTF8(), configuredToken.getNumBytesAsUTF8());
    const std::string_view given (text.toRawUTF8(), text.getNumBytesAsUTF8());
    if (given.size() != expected.size())
        return false;

    // Every byte is compared, with no early exit: the time taken must not
    // reveal where the first difference lies.
    unsigned int difference = 0;
    for (size_t i = 0; i < expected.size(); ++i)
        difference |= (unsigned int) ((unsigned char) expected[i] ^ (unsigned char) given[i]);

    return difference == 0;
}

std::string serialiseEnvelope (const juce::String& type, const juce::var& payload)
{
    std::string text;
    // A payload written beforehand (PROJECT_STATE) is copied once, into a
    // string of its final size.
    if (const auto* prepared = dynamic_cast<const PreparedJson*> (payload.getObject()))
        text.reserve (prepared->text().size() + (size_t) type.getNumBytesAsUTF8() + 32);

    JsonStream json (text, JsonLayout::oneLine);
    json.beginObject();
    json.property ("type", type);
    if (! payload.isVoid())
        json.property ("payload", payload);
    json.endObject();
    return text;
}

} // namespace quorvalen
