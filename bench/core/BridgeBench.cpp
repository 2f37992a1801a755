// Latency and cost of the WebSocket bridge on loopback: request round trips,
// a large state broadcast, and what one request costs the message thread.
// The real executable's round trips and CPU time are set against those of a
// bare Beast server (bench/core/ReferenceServer.cpp) in the same run.
//
// The in-process server runs on a JUCE message loop of its own thread, as in
// the backend. Pumping the loop from the benchmark thread is not used: with a
// time limit, JUCE's dispatch loop sleeps a whole millisecond whenever its
// queue is empty, which would swamp sub-millisecond round trips.

#include "core/BridgeServer.h"
#include "core/JsonWriter.h"
#include "project/ProjectPayloads.h"
#include "support/BenchProjects.h"
#include "support/BackendProcess.h"
#include "support/FreePort.h"

#include <juce_events/juce_events.h>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <pthread.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvalen::bench
{
namespace
{

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

const std::string benchToken = "bench-token";
constexpr int warmUpRoundTrips = 200;
constexpr int roundTripsInTotal = 4000;  // shared among the clients of one run

double microsecondsOf (clockid_t cpuClock)
{
    timespec used {};
    clock_gettime (cpuClock, &used);
    return (double) used.tv_sec * 1e6 + (double) used.tv_nsec / 1e3;
}

/** CPU time that every thread of a process has used so far. */
double processCpuMicroseconds (pid_t pid)
{
    clockid_t clock;
    if (clock_getcpuclockid (pid, &clock) != 0)
        throw std::runtime_error ("no CPU clock for process " + std::to_string (pid));
    return microsecondsOf (clock);
}

double microsecondsBetween (Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::micro> (to - from).count();
}

juce::int64 nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds> (Clock::now().time_since_epoch()).count();
}

/** Nearest-rank percentile; q in [0, 1]. */
double percentile (std::vector<double> samples, double q)
{
    if (samples.empty())
        return 0.0;

    std::sort (samples.begin(), samples.end());
    return samples[(size_t) (q * (double) (samples.size() - 1) + 0.5)];
}

void setPercentileCounters (benchmark::State& state, const std::string& prefix, const std::vector<double>& samples)
{
    state.counters[prefix + "p50"] = percentile (samples, 0.50);
    state.counters[prefix + "p99"] = percentile (samples, 0.99);
}

juce::var object (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    auto* o = new juce::DynamicObject();
    for (const auto& [key, value] : properties)
        o->setProperty (key, value);
    return juce::var (o);
}

std::string envelopeText (const char* type, const juce::var& payload)
{
    return serialiseEnvelope (type, payload);
}

//==============================================================================
/** A JUCE message thread: the loop blocks in poll() until a message arrives,
    as the backend's main thread does. */
class MessageThread
{
public:
    MessageThread()
    {
        std::promise<void> running;
        auto isRunning = running.get_future();

        thread = std::thread ([&running] {
            juce::ScopedJuceInitialiser_GUI juce;
            running.set_value();
            juce::MessageManager::getInstance()->runDispatchLoop();
        });

        isRunning.wait();
    }

    ~MessageThread()
    {
        juce::MessageManager::getInstance()->stopDispatchLoop();
        thread.join();
    }

    /** Runs fn on the message thread and waits for it. */
    template <typename Fn>
    void call (Fn&& fn)
    {
        std::promise<void> done;
        juce::MessageManager::callAsync ([&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    }

    /** CPU time the message thread has used so far. Thread: any. */
    double cpuMicroseconds() const
    {
        clockid_t clock;
        pthread_getcpuclockid (const_cast<std::thread&> (thread).native_handle(), &clock);
        return microsecondsOf (clock);
    }

private:
    std::thread thread;
};

MessageThread* messageThread = nullptr;  // lives for the whole run, see main()

//==============================================================================
/** A BridgeServer on the message thread whose handler answers "PING" with a
    broadcast "PONG" carrying the request's id, like the backend's dispatcher,
    and can record how long requests take to reach it. */
class InProcessBridge
{
public:
    InProcessBridge()
    {
        bool started = false;
        messageThread->call ([&] {
            server = std::make_unique<BridgeServer> (
                juce::String (benchToken),
                [this] (BridgeServer& s, const juce::String& type, const juce::var& payload) { handle (s, type, payload); },
                ClientReadyHandler {});
            started = server->start (port);
        });

        if (! started)
            throw std::runtime_error ("bridge failed to listen on port " + std::to_string (port));
    }

    ~InProcessBridge()
    {
        messageThread->call ([this] { server.reset(); });
    }

    /** Thread: any. */
    void broadcast (const juce::String& type, const juce::var& payload) { server->broadcast (type, payload); }

    struct Recording
    {
        std::vector<double> frameToHandlerUs;  // client's send → handler entry
        std::vector<double> handlerUs;         // handler entry → exit (PONG serialised and queued)
    };

    void startRecording()
    {
        messageThread->call ([this] {
            recording = Recording {};
            isRecording = true;
        });
    }

    Recording stopRecording()
    {
        Recording result;
        messageThread->call ([&] {
            isRecording = false;
            result = std::move (recording);
        });
        return result;
    }

    const int port = test::findFreeLoopbackPort();

private:
    void handle (BridgeServer& s, const juce::String& type, const juce::var& payload)  // Thread: message
    {
        const auto entry = Clock::now();

        if (type == "PING")
            s.broadcast ("PONG", object ({ { "id", payload.getProperty ("id", {}) } }));

        if (isRecording && payload.hasProperty ("sentNs"))
        {
            const auto sent = Clock::time_point (std::chrono::nanoseconds ((juce::int64) payload["sentNs"]));
            recording.frameToHandlerUs.push_back (microsecondsBetween (sent, entry));
            recording.handlerUs.push_back (microsecondsBetween (entry, Clock::now()));
        }
    }

    std::unique_ptr<BridgeServer> server;
    Recording recording;       // Thread: message
    bool isRecording = false;  // Thread: message
};

//==============================================================================
/** Where the round-trip clients connect, and what answers their "PING". */
struct PingServer
{
    int port = 0;
    std::string token;       // empty: the clients send no "AUTH"
    bool echoes = false;     // the reference server sends the "PING" itself back
    pid_t pid = 0;           // a server process, whose CPU time is measured
};

/** A blocking client: one thread drives it, and the benchmark measures only
    what the server does (no parsing of large frames, no hand-offs). */
class BenchClient
{
public:
    BenchClient (int port, const std::string& token, bool serverEchoes = false)
        : echoes (serverEchoes)
    {
        ws.next_layer().connect (tcp::endpoint (net::ip::address_v4::loopback(), (unsigned short) port));
        ws.next_layer().set_option (tcp::no_delay (true));

        // A server that stops answering fails the run instead of hanging it.
        const timeval limit { 10, 0 };
        ::setsockopt (ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof (limit));

        // Above the largest state broadcast here (65 MiB).
        ws.read_message_max (128u << 20);
        ws.handshake ("127.0.0.1:" + std::to_string (port), "/");
        ws.text (true);

        if (token.empty())
            return;

        send (envelopeText ("AUTH", object ({ { "token", juce::String (token) } })));
        while (! startsWith (read(), "{\"type\": \"READY\""))
        {
        }
    }

    ~BenchClient()
    {
        beast::error_code ignored;
        ws.close (websocket::close_code::normal, ignored);
    }

    void send (const std::string& text) { ws.write (net::buffer (text)); }

    /** The next frame; valid until the next read. */
    std::string_view read()
    {
        buffer.clear();
        ws.read (buffer);
        return { static_cast<const char*> (buffer.data().data()), buffer.size() };
    }

    static bool startsWith (std::string_view text, std::string_view prefix)
    {
        return text.substr (0, prefix.size()) == prefix;
    }

    /** Sends "PING" {id} and reads until its own "PONG" (PONG goes to every
        client, so the others' are skipped); the round trip in microseconds. */
    double pingRoundTrip (int id, bool stampSendTime = false)
    {
        const auto pong = envelopeText ("PONG", object ({ { "id", id } }));
        const auto start = Clock::now();

        const auto ping = envelopeText ("PING", stampSendTime ? object ({ { "id", id }, { "sentNs", nowNs() } })
                                                              : object ({ { "id", id } }));
        send (ping);
        while (read() != (echoes ? ping : pong))
        {
        }

        return microsecondsBetween (start, Clock::now());
    }

private:
    const bool echoes;
    net::io_context context;
    websocket::stream<tcp::socket> ws { context };
    beast::flat_buffer buffer;
};

//==============================================================================
struct RoundTripRun
{
    std::vector<double> latenciesUs;
    double seconds = 0.0;
    double serverCpuUs = 0.0;  // when the server is a process of its own

    void add (const RoundTripRun& other)
    {
        latenciesUs.insert (latenciesUs.end(), other.latenciesUs.begin(), other.latenciesUs.end());
        seconds += other.seconds;
        serverCpuUs += other.serverCpuUs;
    }
};

/** Every client sends a PING and awaits its PONG, over and over, all at once. */
RoundTripRun runRoundTrips (const PingServer& server, int clientCount)
{
    std::vector<std::unique_ptr<BenchClient>> clients;
    for (int i = 0; i < clientCount; ++i)
        clients.push_back (std::make_unique<BenchClient> (server.port, server.token, server.echoes));

    const int perClient = roundTripsInTotal / clientCount;
    std::vector<std::vector<double>> latencies ((size_t) clientCount);
    std::atomic<int> warmedUp { 0 };
    std::atomic<bool> measuring { false };
    std::vector<std::future<void>> workers;

    for (int c = 0; c < clientCount; ++c)
    {
        workers.push_back (std::async (std::launch::async, [&, c] {
            auto& client = *clients[(size_t) c];
            int id = c * 1000000;

            // The first PONG also drains whatever the server pushed after READY.
            for (int n = 0; n < warmUpRoundTrips; ++n)
                client.pingRoundTrip (id++);

            // Measured only while every client is sending.
            ++warmedUp;
            while (! measuring.load())
                std::this_thread::yield();

            auto& mine = latencies[(size_t) c];
            mine.reserve ((size_t) perClient);
            for (int n = 0; n < perClient; ++n)
                mine.push_back (client.pingRoundTrip (id++));
        }));
    }

    const auto serverCpuUs = [&] { return server.pid > 0 ? processCpuMicroseconds (server.pid) : 0.0; };

    while (warmedUp.load() < clientCount)
        std::this_thread::yield();

    const auto start = Clock::now();
    const auto cpuAtStart = serverCpuUs();
    measuring = true;

    for (auto& w : workers)
        w.get();

    RoundTripRun run;
    run.serverCpuUs = serverCpuUs() - cpuAtStart;
    run.seconds = microsecondsBetween (start, Clock::now()) / 1e6;
    for (auto& l : latencies)
        run.latenciesUs.insert (run.latenciesUs.end(), l.begin(), l.end());
    return run;
}

void reportRoundTrips (benchmark::State& state, const RoundTripRun& run, const std::string& prefix = {})
{
    setPercentileCounters (state, prefix + "rtt_us_", run.latenciesUs);
    state.counters[prefix + "round_trips_per_s"] = (double) run.latenciesUs.size() / run.seconds;
}

template <typename Body>
void guarded (benchmark::State& state, Body&& body)
{
    try
    {
        body();
    }
    catch (const std::exception& e)
    {
        state.SkipWithError (e.what());
    }
}

//==============================================================================
void BM_PingRoundTrip_InProcess (benchmark::State& state)
{
    guarded (state, [&] {
        InProcessBridge bridge;
        RoundTripRun run;

        for (auto _ : state)
            run = runRoundTrips (PingServer { bridge.port, benchToken }, (int) state.range (0));

        reportRoundTrips (state, run);
    });
}

/** The real executable (its dispatcher and log writes included) against the
    bare Beast server doing the same fan-out: an echo to the sender for one
    client; to every client for several, as "PONG" goes to every authenticated
    client. Both are processes of their own, whose CPU time over the measured
    round trips is divided by the number of requests. The runs alternate, so
    whatever else the machine does hits both alike. Ratios: backend / reference. */
void BM_PingRoundTrip_BackendVsReference (benchmark::State& state)
{
    guarded (state, [&] {
        constexpr int runsEach = 3;
        const int clientCount = (int) state.range (0);

        test::BackendProcess backend;
        test::BackendOptions referenceOptions;
        referenceOptions.executable = QUORVALEN_REFERENCE_SERVER_EXE;
        referenceOptions.token = {};
        referenceOptions.withLogDirectory = false;
        if (clientCount > 1)
            referenceOptions.extraArguments = { "--broadcast" };
        test::BackendProcess reference (referenceOptions);

        if (! backend.waitUntilRunning())
            throw std::runtime_error ("backend did not start: " + backend.stderrText());
        if (! reference.waitUntilRunning())
            throw std::runtime_error ("reference server did not start: " + reference.stderrText());

        const PingServer backendServer { backend.port(), "test-token", false, backend.pid() };
        const PingServer referenceServer { reference.port(), {}, true, reference.pid() };

        RoundTripRun ofBackend, ofReference;
        for (auto _ : state)
            for (int n = 0; n < runsEach; ++n)
            {
                ofReference.add (runRoundTrips (referenceServer, clientCount));
                ofBackend.add (runRoundTrips (backendServer, clientCount));
            }

        reportRoundTrips (state, ofBackend, "backend_");
        reportRoundTrips (state, ofReference, "reference_");

        const auto cpuPerRequest = [] (const RoundTripRun& run) { return run.serverCpuUs / (double) run.latenciesUs.size(); };
        state.counters["backend_cpu_us_per_request"] = cpuPerRequest (ofBackend);
        state.counters["reference_cpu_us_per_request"] = cpuPerRequest (ofReference);

        for (const auto* name : { "rtt_us_p50", "rtt_us_p99" })
            state.counters[std::string ("ratio_") + name] = state.counters[std::string ("backend_") + name]
                                                            / state.counters[std::string ("reference_") + name];
        state.counters["ratio_cpu_per_request"] = cpuPerRequest (ofBackend) / cpuPerRequest (ofReference);
    });
}

//==============================================================================
/** A project of tracks of clips, as big as the target once serialised. */
juce::var makeProjectState (size_t targetBytes)
{
    constexpr int clipsPerTrack = 40;

    const auto makeTrack = [] (int t) {
        juce::Array<juce::var> clips;
        for (int c = 0; c < clipsPerTrack; ++c)
        {
            const auto id = "clip-" + juce::String (t) + "-" + juce::String (c);
            clips.add (object ({ { "id", id },
                                 { "libraryItemId", "item-" + juce::String ((t * 7 + c) % 300) },
                                 { "name", "Take " + juce::String (c) + " of track " + juce::String (t) },
                                 { "positionMs", 1234.5 * c },
                                 { "lengthMs", 8000.25 },
                                 { "offsetMs", 17.125 * c },
                                 { "gainDb", -3.5 },
                                 { "fadeInMs", 10.0 },
                                 { "fadeOutMs", 25.0 },
                                 { "muted", c % 5 == 0 } }));
        }

        return object ({ { "id", "track-" + juce::String (t) },
                         { "name", "Track " + juce::String (t) },
                         { "gainDb", 0.0 },
                         { "pan", -0.25 },
                         { "muted", false },
                         { "solo", false },
                         { "clips", clips } });
    };

    const auto trackBytes = toJson (makeTrack (0), JsonLayout::oneLine).size();
    const int trackCount = (int) ((targetBytes + trackBytes - 1) / trackBytes);

    juce::Array<juce::var> tracks;
    for (int t = 0; t < trackCount; ++t)
        tracks.add (makeTrack (t));

    return object ({ { "projectId", "bench-project" }, { "sampleRateHz", 48000 }, { "tracks", tracks } });
}

/** Sends PROJECT_STATE to eight clients once per iteration and times it until
    the last one has it. `nextPayload` gives each iteration's payload; when
    `buildIsTimed`, building it counts as part of the delivery, as it does
    after an edit. */
void deliverProjectStateToEightClients (benchmark::State& state, const std::function<juce::var()>& nextPayload,
                                        bool buildIsTimed)
{
    guarded (state, [&] {
        constexpr int clientCount = 8;
        auto projectState = nextPayload();
        const std::string prefix = "{\"type\": \"PROJECT_STATE\"";
        const std::string doneText = envelopeText ("BENCH_DONE", {});

        InProcessBridge bridge;
        std::vector<std::unique_ptr<BenchClient>> clients;
        for (int i = 0; i < clientCount; ++i)
            clients.push_back (std::make_unique<BenchClient> (bridge.port, benchToken));

        std::mutex lock;
        std::condition_variable changed;
        int received = 0;
        Clock::time_point lastArrival;

        std::vector<std::future<void>> readers;
        for (auto& c : clients)
        {
            readers.push_back (std::async (std::launch::async, [&, client = c.get()] {
                for (;;)
                {
                    const auto text = client->read();
                    if (text == doneText)
                        return;

                    if (BenchClient::startsWith (text, prefix))
                    {
                        const auto arrival = Clock::now();
                        std::lock_guard<std::mutex> guard (lock);
                        ++received;
                        lastArrival = std::max (lastArrival, arrival);
                        changed.notify_one();
                    }
                }
            }));
        }

        std::vector<double> deliveryMs;
        int expected = 0;

        const auto deliverOnce = [&] {
            expected += clientCount;
            const auto start = Clock::now();
            if (buildIsTimed)
                projectState = nextPayload();
            bridge.broadcast ("PROJECT_STATE", projectState);

            std::unique_lock<std::mutex> guard (lock);
            if (! changed.wait_for (guard, std::chrono::seconds (60), [&] { return received >= expected; }))
                throw std::runtime_error ("broadcast did not reach every client");

            return microsecondsBetween (start, lastArrival) / 1e3;
        };

        deliverOnce();  // warm-up: connection buffers grow to the frame's size

        // Serialising alone, untimed, next to each delivery: the share of the
        // delivery spent before the first byte leaves.
        std::vector<double> serialiseMs;
        size_t envelopeBytes = 0;

        for (auto _ : state)
        {
            state.PauseTiming();
            const auto start = Clock::now();
            envelopeBytes = serialiseEnvelope ("PROJECT_STATE", projectState).size();
            serialiseMs.push_back (microsecondsBetween (start, Clock::now()) / 1e3);
            state.ResumeTiming();

            deliveryMs.push_back (deliverOnce());
        }

        bridge.broadcast ("BENCH_DONE", {});
        for (auto& r : readers)
            r.get();

        setPercentileCounters (state, "all8_ms_", deliveryMs);
        setPercentileCounters (state, "serialise_ms_", serialiseMs);
        state.counters["envelope_bytes"] = (double) envelopeBytes;
    });
}

/** One "PROJECT_STATE" of Arg MiB to 8 clients: from the broadcast call
    (which serialises it) until the last client has the whole frame. 65 MiB
    is beyond what one connection may have queued (64 MB): such a state still
    reaches every client that reads, and this is how long it takes. */
void BM_ProjectStateBroadcast (benchmark::State& state)
{
    const auto projectState = makeProjectState ((size_t) state.range (0) << 20);
    deliverProjectStateToEightClients (state, [&] { return projectState; }, false);
}

/** An edit's PROJECT_STATE on the arrangement-scale project (N tracks x 200
    clips): built from the document, serialised and received by 8 clients. */
void BM_EditProjectStateToEightClients (benchmark::State& state)
{
    auto& project = projectOfSize ((int) state.range (0));
    deliverProjectStateToEightClients (
        state, [&] { return buildProjectStatePayload ("/bench/song.json", project, ProjectStateKind::update); }, true);
}

//==============================================================================
/** What one small request costs on the message thread: how long it takes from
    the client's send to the handler starting, how long the handler runs, and
    the message thread's CPU time per request (including waking up for it). */
void BM_RequestDispatch (benchmark::State& state)
{
    guarded (state, [&] {
        InProcessBridge bridge;
        BenchClient client (bridge.port, benchToken);

        int id = 0;
        for (int n = 0; n < warmUpRoundTrips; ++n)
            client.pingRoundTrip (id++, true);

        bridge.startRecording();
        const auto cpuBefore = messageThread->cpuMicroseconds();

        for (auto _ : state)
            client.pingRoundTrip (id++, true);

        const auto cpuUs = messageThread->cpuMicroseconds() - cpuBefore;
        const auto recording = bridge.stopRecording();

        setPercentileCounters (state, "send_to_handler_us_", recording.frameToHandlerUs);
        setPercentileCounters (state, "handler_us_", recording.handlerUs);
        state.counters["msg_thread_cpu_us_per_request"] = cpuUs / (double) state.iterations();
    });
}

/** The message-queue hop alone: a message posted from another thread until
    it runs on the message thread (what every request pays after parsing). */
void BM_MessageQueueHop (benchmark::State& state)
{
    struct Stamped : public juce::CallbackMessage
    {
        Stamped (std::promise<double>& r) : result (r), posted (Clock::now()) {}
        void messageCallback() override { result.set_value (microsecondsBetween (posted, Clock::now())); }

        std::promise<double>& result;
        Clock::time_point posted;
    };

    std::vector<double> hopUs;
    for (auto _ : state)
    {
        std::promise<double> ran;
        auto hop = ran.get_future();
        (new Stamped (ran))->post();
        hopUs.push_back (hop.get());
    }

    setPercentileCounters (state, "post_to_run_us_", hopUs);
}

BENCHMARK (BM_PingRoundTrip_InProcess)->ArgName ("clients")->Arg (1)->Arg (8)->Iterations (1)->UseRealTime()->Unit (benchmark::kMillisecond);
BENCHMARK (BM_PingRoundTrip_BackendVsReference)->ArgName ("clients")->Arg (1)->Arg (8)->Iterations (1)->UseRealTime()->Unit (benchmark::kMillisecond);
BENCHMARK (BM_ProjectStateBroadcast)->ArgName ("MiB")->Arg (1)->UseRealTime()->Unit (benchmark::kMillisecond);
BENCHMARK (BM_ProjectStateBroadcast)->ArgName ("MiB")->Arg (65)->Iterations (3)->UseRealTime()->Unit (benchmark::kMillisecond);
BENCHMARK (BM_EditProjectStateToEightClients)->ArgName ("tracks")->Arg (8)->Arg (64)->UseRealTime()->Unit (benchmark::kMillisecond);
BENCHMARK (BM_RequestDispatch)->UseRealTime()->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_MessageQueueHop)->UseRealTime()->Unit (benchmark::kMicrosecond);

} // namespace
} // namespace quorvalen::bench

int main (int argc, char** argv)
{
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    quorvalen::bench::MessageThread messageThread;
    quorvalen::bench::messageThread = &messageThread;

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
