#pragma once

#include <juce_core/juce_core.h>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvalen::test
{

/** A WebSocket client for tests that talks to a server on 127.0.0.1.

    Its own thread runs the connection: frames it receives are queued as they
    arrive (unless reading is deferred), and the calls below wait on that queue
    with a deadline. When the server needs the calling thread to pump the JUCE
    message loop while the test waits, set a wait pump.
*/
class WsTestClient
{
public:
    struct Message
    {
        std::string text;     // the frame as received
        juce::String type;    // empty when the text is not an envelope
        juce::var payload;
    };

    using Headers = std::vector<std::pair<std::string, std::string>>;

    enum class Reading
    {
        immediately,
        deferred  // nothing is read until startReading(); lets a test stall a connection
    };

    WsTestClient();
    ~WsTestClient();

    /** Opens the connection and completes the WebSocket handshake; false when
        either fails (then handshakeStatus() tells the HTTP status, if any). */
    bool connect (int port, const Headers& extraHeaders = {}, Reading reading = Reading::immediately,
                  int timeoutMs = 5000);

    /** HTTP status of the last handshake answer; 0 when there was none. */
    int handshakeStatus() const;

    /** Each returns once the frame is written (false on failure or after 5 s). */
    bool send (const juce::String& type, const juce::var& payload = {});
    bool sendRaw (const std::string& text);  // sent as a text frame, even when it is not valid UTF-8
    bool sendBinary (const std::string& bytes);

    /** Skips queued messages of other types; the payload of the first of this type. */
    std::optional<juce::var> waitFor (const juce::String& type, int timeoutMs);

    /** The next message, passing over those of the passed-over types. */
    std::optional<Message> nextMessage (int timeoutMs);
    /** Types nextMessage drops unseen; by default the backend's periodic
        telemetry (the playhead, levels, the preview position), which arrives
        between any replies. waitFor still finds them. */
    void passOver (juce::StringArray types);

    /** The close code the server sent; 1006 when the connection ended without
        one. Messages received before the close stay queued. */
    std::optional<int> waitForClose (int timeoutMs);

    void startReading();

    /** Frames longer than this are queued with their text and their envelope
        type alone, the payload left void: parsing tens of megabytes under the
        sanitizers takes seconds. Every frame is parsed by default. */
    void parseFramesUpTo (size_t bytes);

    /** Grows the read buffer to `bytes` and touches it before any frame comes,
        so a frame up to that size is read without growing it (each growth
        copies what came so far into new, unmapped pages). */
    void holdReadBuffer (size_t bytes);

    /** Called repeatedly while a wait has nothing to return yet (for example to
        run the JUCE message loop of the thread that waits). */
    void setWaitPump (std::function<void()> pump);

    /** Number of messages received so far, including those already taken. */
    int receivedCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace quorvalen::test
