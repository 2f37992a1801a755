#pragma once

#include "core/Replies.h"

#include <juce_core/juce_core.h>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace quorvalen
{

class BridgeServer;

/** Receives every authenticated envelope except "AUTH". Thread: message. */
using BridgeMessageHandler = std::function<void (BridgeServer&, const juce::String& type, const juce::var& payload)>;

/** Sends one envelope to the one connection it was made for; does nothing once
    that connection has gone. Thread: message. */
using ClientSender = std::function<void (const juce::String& type, const juce::var& payload)>;

/** Called once per client after a successful "AUTH", to push the initial state.
    Thread: message. */
using ClientReadyHandler = std::function<void (ClientSender)>;

/** What connections that have not sent a valid "AUTH" yet may hold, so that
    local clients which never authenticate cannot lock the frontend out. The
    pending limits apply only when a token is configured; the connection
    limit and the handshake time-out always. */
struct BridgePendingLimits
{
    static constexpr std::size_t defaultMaxConnections = 128;
    static constexpr std::chrono::milliseconds defaultHandshakeTimeout { 3000 };
    static constexpr std::size_t defaultMaxPendingConnections = 4;
    static constexpr std::chrono::milliseconds defaultAuthTimeout { 10000 };

    /** Upgraded connections waiting for "AUTH"; one more closes the oldest of them. */
    std::size_t maxPendingConnections = defaultMaxPendingConnections;

    /** How long an upgraded connection may wait before "AUTH"; then it is closed
        with "Normal closure". */
    std::chrono::milliseconds authTimeout = defaultAuthTimeout;

    /** Connections held at once, in any state; at the limit the oldest still
        in its HTTP handshake gives way to a new one, else the new one is refused. */
    std::size_t maxConnections = defaultMaxConnections;

    /** How long the HTTP and WebSocket handshake may take after the connection
        was accepted; then it is dropped. */
    std::chrono::milliseconds handshakeTimeout = defaultHandshakeTimeout;
};

/** The loopback WebSocket server through which the frontend drives the backend.

    Each connection must authenticate with "AUTH" before its envelopes are
    dispatched (unless no token is configured); every authenticated envelope is
    queued for the message thread (one wake runs all that is queued), so handlers run one at a
    time in arrival order. Outgoing envelopes go through a bounded queue per
    connection, so a client that stops reading is dropped instead of stalling
    the message thread or the other clients.
*/
class BridgeServer : public Replies
{
public:
    /** An empty token turns authentication off. Broadcasts of the
        `unloggedTypes` (telemetry sent several times a second) are not logged
        one by one. Thread: message. */
    BridgeServer (juce::String token, BridgeMessageHandler onMessage, ClientReadyHandler onClientReady,
                  juce::StringArray unloggedTypes = {}, BridgePendingLimits pendingLimits = {});

    /** Stops when still running. Thread: message (it must not race a posted
        message's delivery or a ClientSender call). */
    ~BridgeServer() override;

    /** Listens on 127.0.0.1 at the port; true on success or when already running.
        Thread: message. */
    bool start (int port);

    /** Closes every connection ("Normal closure" where the client still reads),
        joins the I/O threads; idempotent. Thread: message. */
    void stop();

    /** Thread: any. */
    bool isRunning() const;

    /** Sends one envelope to every authenticated client; serialised once.
        A no-op when not running. Thread: any, but never while holding a lock
        that a message handler may take. */
    void broadcast (const juce::String& type, const juce::var& payload) override;

    static constexpr const char* protocolVersion = "1.10.0";

private:
    class Connection;
    struct Network;
    struct Lifeline;
    struct Inbox;
    struct IncomingEnvelopeMessage;
    struct ClientReadyMessage;
    class ThrottledLog;

    enum class ClientState
    {
        handshaking,
        pending,
        authenticated
    };

    struct ClientEntry
    {
        std::shared_ptr<Connection> connection;
        ClientState state = ClientState::handshaking;
        std::uint64_t order = 0;  // oldest first: a handshaking entry by its accept, a pending one by its opening
        bool hearsBroadcasts = false;     // from its initial state on: nothing may come between READY and that
    };

    // Thread: bridge I/O (each call runs on the connection's own I/O thread).
    void acceptNext();
    /** At the connection limit, the oldest connection still in its HTTP
        handshake, taken out of the table; null when there is none. Called
        under clientsLock. */
    std::shared_ptr<Connection> takeOldestHandshaking();
    ClientState connectionOpened (Connection& connection);
    // Thread: message. The client hears broadcasts from now on.
    void startBroadcastsTo (const std::weak_ptr<Connection>& connection);
    void connectionEnded (Connection& connection, bool wasOpen);
    void authTimedOut (Connection& connection);
    void handleIncomingFrame (Connection& connection, const std::string& text);

    static ClientSender makeClientSender (std::weak_ptr<Connection> connection);

    const juce::String token;
    const BridgeMessageHandler onMessage;
    const ClientReadyHandler onClientReady;
    const std::unordered_set<juce::String> unloggedTypes;  // never changes, so any thread may read it
    const BridgePendingLimits pendingLimits;

    // Lines about clients that have not authenticated: any local program can
    // cause them at will, so how many reach the log is capped. Thread: any.
    const std::unique_ptr<ThrottledLog> preAuthLog;

    // Posted messages hold this instead of the server: the destructor clears it,
    // so a message delivered after the server has gone is dropped.
    std::shared_ptr<Lifeline> lifeline;

    // Envelopes on their way to the message thread.
    const std::shared_ptr<Inbox> inbox;

    // Guards clients. Held while posting sends (never while waiting on I/O),
    // so broadcast may be called from any thread.
    std::mutex clientsLock;
    std::unordered_map<Connection*, ClientEntry> clients;
    std::uint64_t lastOrder = 0;

    std::atomic<bool> running { false };
    std::unique_ptr<Network> network;  // Thread: message (created in start, destroyed in stop)

    JUCE_DECLARE_NON_COPYABLE (BridgeServer)
};

/** True when no token is configured, or when the payload's "token" is a
    string equal to the configured one over its whole length (a value of any
    other type never is). The comparison time does not depend on where a
    difference lies. */
bool checkAuthToken (const juce::String& configuredToken, const juce::var& payload);

/** {"type": .., "payload": ..} on one line; "payload" is left out when it is
    void. */
std::string serialiseEnvelope (const juce::String& type, const juce::var& payload);

} // namespace quorvalen
