/*
 * Gives test code blocking calls over an asynchronous Beast WebSocket. One client thread runs the
 * io_context: connecting, reading and writing are posted to it, and the caller blocks on a future,
 * or for reading on a queue under a mutex and condition variable. Each finished read queues one
 * message and starts the next read, until an error records a close code and ends the chain.
 * Connect first; startReading() is needed after that only when reading was deferred.
 */
#include "support/WsTestClient.h"

#include "app/RouteTable.h"
#include "core/BridgeServer.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <string_view>
#include <thread>

namespace quorvalen::test
{

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace
{
constexpr auto writeTimeout = std::chrono::seconds (5);
// The WebSocket standard reserves 1006 and forbids it in a close frame, so it cannot be confused
// with a code the server sent.
constexpr int abnormalClosure = 1006;

// Well above the largest envelope a test sends.
constexpr std::size_t maxIncomingMessageBytes = 256u << 20;

/** The type of an envelope as the bridge writes it, "type" first; empty for any other text. */
juce::String envelopeTypeOf (std::string_view text)
{
    size_t at = 0;
    const auto expect = [&] (std::string_view token)
    {
        while (at < text.size() && text[at] == ' ')
            ++at;
        if (text.substr (at, token.size()) != token)
            return false;
        at += token.size();
        return true;
    };
    if (! expect ("{") || ! expect ("\"type\"") || ! expect (":") || ! expect ("\""))
        return {};
    const auto end = text.find ('"', at);
    return end == std::string_view::npos ? juce::String() : juce::String::fromUTF8 (text.data() + at, (int) (end - at));
}
} // namespace

/** Everything on the socket runs on the one client thread; the public calls
    hop onto it and wait for the result. */
struct WsTestClient::Impl
{
    // A write waiting its turn. The promise is shared because a caller that timed out has dropped
    // its future by the time the write completes.
    struct PendingWrite
    {
        std::string bytes;
        bool binary;
        std::shared_ptr<std::promise<bool>> done;
    };

    net::io_context context;
    // Keeps run() from returning while nothing is pending, for instance before connect() or while
    // reading is deferred.
    net::executor_work_guard<net::io_context::executor_type> work { context.get_executor() };
    websocket::stream<beast::tcp_stream> ws { context };
    websocket::response_type handshakeResponse;
    beast::flat_buffer readBuffer;
    std::deque<PendingWrite> writes;  // client thread only
    bool isReading = false;           // client thread only
    std::thread thread;

    // Guards the fields below it except maxParsedFrameBytes, which is atomic so that onRead can
    // check it without taking the lock.
    mutable std::mutex lock;
    std::condition_variable changed;
    std::deque<Message> received;
    std::optional<int> closeCode;
    int receivedTotal = 0;
    int status = 0;
    std::function<void()> pump;
    juce::StringArray passedOver = backendRoutes().typesWith (periodicTelemetry);
    std::atomic<size_t> maxParsedFrameBytes { std::numeric_limits<size_t>::max() };

    Impl()
    {
        // Started in the constructor body, once all members exist, since the thread uses them at
        // once.
        thread = std::thread ([this] { context.run(); });
    }

    ~Impl()
    {
        // Stopped rather than run dry: after a failed handshake the stream's
        // timer stays armed until its time-out.
        net::post (context, [this] {
            beast::error_code ignored;
            beast::get_lowest_layer (ws).socket().close (ignored);
            context.stop();
        });
        thread.join();
    }

    /** Waits until ready() (called under the lock) holds, pumping when a pump is set. */
    template <typename Ready>
    bool waitUntil (int timeoutMs, Ready ready)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
        std::unique_lock<std::mutex> guard (lock);

        while (! ready())
        {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;

            if (pump)
            {
                // Copied and called without the lock: onRead needs the lock to queue messages
                // meanwhile, and setWaitPump() may replace the original during the call.
                auto p = pump;
                guard.unlock();
                p();
                guard.lock();
            }
            else
            {
                changed.wait_until (guard, deadline);
            }
        }

        return true;
    }

    void readNext()
    {
        ws.async_read (readBuffer, [this] (beast::error_code ec, std::size_t) { onRead (ec); });
    }

    void onRead (beast::error_code ec)
    {
        if (ec)
        {
            // Errors other than a completed close, such as a reset connection or a message over
            // the size limit, count as abnormal.
            const int code = ec == websocket::error::closed ? (int) ws.reason().code : abnormalClosure;
            std::lock_guard<std::mutex> guard (lock);
            closeCode = code;
            changed.notify_all();
            return;
        }

        Message message;
        message.text = beast::buffers_to_string (readBuffer.data());
        // Empties the buffer but keeps its capacity, so the memory gained by holdReadBuffer()
        // serves later frames too.
        readBuffer.consume (readBuffer.size());

        if (message.text.size() <= maxParsedFrameBytes.load())
        {
            // Parsed before the lock is taken, so a large frame does not hold up the waiting
            // thread. JSON that is not an object leaves the type empty.
            const auto parsed = juce::JSON::parse (juce::String::fromUTF8 (message.text.data(), (int) message.text.size()));
            if (parsed.isObject())
            {
                message.type = parsed.getProperty ("type", {}).toString();
                message.payload = parsed.getProperty ("payload", {});
            }
        }
        else
        {
            message.type = envelopeTypeOf (message.text);
        }

        {
            std::lock_guard<std::mutex> guard (lock);
            received.push_back (std::move (message));
            ++receivedTotal;
            changed.notify_all();
        }

        readNext();
    }

    void startReadingOnClientThread()
    {
        // Beast allows one outstanding read per stream, so a repeated start must do nothing.
        if (isReading)
            return;

        isReading = true;
        readNext();
    }

    bool write (std::string bytes, bool binary)
    {
        auto done = std::make_shared<std::promise<bool>>();
        auto result = done->get_future();

        net::post (context, [this, w = PendingWrite { std::move (bytes), binary, done }]() mutable {
            writes.push_back (std::move (w));
            // A size of 1 means no write was in progress. Otherwise the running write's handler
            // starts this one when its turn comes, because Beast forbids overlapping writes.
            if (writes.size() == 1)
                writeNext();
        });

        return result.wait_for (writeTimeout) == std::future_status::ready && result.get();
    }

    void writeNext()
    {
        auto& next = writes.front();
        ws.binary (next.binary);
        // The buffer refers to the bytes in the front entry, so that entry stays queued until the
        // handler runs. Adding to the back of a deque does not move it.
        ws.async_write (net::buffer (next.bytes), [this] (beast::error_code ec, std::size_t) {
            writes.front().done->set_value (! ec);
            writes.pop_front();
            if (! writes.empty())
                writeNext();
        });
    }
};

WsTestClient::WsTestClient() : impl (std::make_unique<Impl>()) {}

WsTestClient::~WsTestClient() = default;

bool WsTestClient::connect (int port, const Headers& extraHeaders, Reading reading, int timeoutMs)
{
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    auto* d = impl.get();

    net::post (d->context, [d, done, port, extraHeaders, reading, timeoutMs] {
        auto& stream = beast::get_lowest_layer (d->ws);
        stream.expires_after (std::chrono::milliseconds (timeoutMs));

        const tcp::endpoint endpoint (net::ip::address_v4::loopback(), (unsigned short) port);
        stream.async_connect (endpoint, [d, done, port, extraHeaders, reading, timeoutMs] (beast::error_code ec) {
            if (ec)
                return done->set_value (false);

            // The websocket stream has its own timer, and Beast requires the TCP stream's to be
            // off while that one is in use. Connecting and the handshake thus get timeoutMs each:
            // with 5000, up to 10000 ms together.
            beast::get_lowest_layer (d->ws).expires_never();
            d->ws.set_option (websocket::stream_base::timeout {
                std::chrono::milliseconds (timeoutMs), websocket::stream_base::none(), false });
            d->ws.set_option (websocket::stream_base::decorator ([extraHeaders] (websocket::request_type& request) {
                // set() replaces a field of the same name, so the last of two equal names is sent.
                for (const auto& [name, value] : extraHeaders)
                    request.set (name, value);
            }));
            d->ws.read_message_max (maxIncomingMessageBytes);

            const auto host = "127.0.0.1:" + std::to_string (port);
            d->ws.async_handshake (d->handshakeResponse, host, "/", [d, done, reading] (beast::error_code handshakeError) {
                {
                    std::lock_guard<std::mutex> guard (d->lock);
                    d->status = (int) d->handshakeResponse.result_int();
                }

                if (handshakeError)
                    return done->set_value (false);

                d->ws.text (true);
                if (reading == Reading::immediately)
                    d->startReadingOnClientThread();

                done->set_value (true);
            });
        });
    });

    // The socket's own expiry bounds the wait; the margin covers a busy machine.
    return result.wait_for (std::chrono::milliseconds (timeoutMs) * 2) == std::future_status::ready && result.get();
}

int WsTestClient::handshakeStatus() const
{
    std::lock_guard<std::mutex> guard (impl->lock);
    return impl->status;
}

bool WsTestClient::send (const juce::String& type, const juce::var& payload)
{
    return sendRaw (serialiseEnvelope (type, payload));
}

bool WsTestClient::sendRaw (const std::string& text)
{
    return impl->write (text, false);
}

bool WsTestClient::sendBinary (const std::string& bytes)
{
    return impl->write (bytes, true);
}

// Messages it skips are gone for later calls too: with A, B and C queued, waiting for B drops A
// and leaves C. A wait that times out has emptied the queue.
std::optional<juce::var> WsTestClient::waitFor (const juce::String& type, int timeoutMs)
{
    std::optional<juce::var> payload;

    impl->waitUntil (timeoutMs, [&] {
        while (! impl->received.empty())
        {
            auto message = std::move (impl->received.front());
            impl->received.pop_front();

            if (message.type == type)
            {
                payload = message.payload;
                return true;
            }
        }
        return false;
    });

    return payload;
}

std::optional<WsTestClient::Message> WsTestClient::nextMessage (int timeoutMs)
{
    std::optional<Message> message;

    impl->waitUntil (timeoutMs, [&] {
        while (! impl->received.empty())
        {
            auto front = std::move (impl->received.front());
            impl->received.pop_front();
            if (! impl->passedOver.contains (front.type))
            {
                message = std::move (front);
                return true;
            }
        }
        return false;
    });

    return message;
}

void WsTestClient::parseFramesUpTo (size_t bytes)
{
    impl->maxParsedFrameBytes = bytes;
}

void WsTestClient::holdReadBuffer (size_t bytes)
{
    auto* d = impl.get();
    std::promise<void> done;
    net::post (d->context, [d, bytes, &done] {
        // prepare() without a commit adds capacity and leaves the readable size at 0. It may
        // reallocate, so call this before reading starts, while no read holds the buffer.
        const auto region = d->readBuffer.prepare (bytes);
        std::memset (region.data(), 0, region.size());
        done.set_value();
    });
    done.get_future().wait();
}

void WsTestClient::passOver (juce::StringArray types)
{
    const std::lock_guard<std::mutex> guard (impl->lock);
    impl->passedOver = std::move (types);
}

std::optional<int> WsTestClient::waitForClose (int timeoutMs)
{
    std::optional<int> code;
    // The code is kept once set, so later calls return it at once.
    impl->waitUntil (timeoutMs, [&] {
        code = impl->closeCode;
        return code.has_value();
    });
    return code;
}

void WsTestClient::startReading()
{
    auto* d = impl.get();
    net::post (d->context, [d] { d->startReadingOnClientThread(); });
}

void WsTestClient::setWaitPump (std::function<void()> pump)
{
    std::lock_guard<std::mutex> guard (impl->lock);
    impl->pump = std::move (pump);
}

int WsTestClient::receivedCount() const
{
    std::lock_guard<std::mutex> guard (impl->lock);
    return impl->receivedTotal;
}

} // namespace quorvalen::test
