// The frame reader under a million mutated frames: no crash, no sanitizer
// report, the heap as large at the end as after the first ten thousand, and
// every frame it accepts written back as JSON a strict reader takes.
#include "core/BoundedJson.h"
#include "core/JsonText.h"
#include "core/JsonWriter.h"
#include "support/JsonMutator.h"
#include "support/LiveHeap.h"
#include "support/StrictJson.h"

#include <gtest/gtest.h>

namespace quorvalen
{
namespace
{
constexpr int frameNesting = 256;

std::vector<std::string> framesAClientSends()
{
    return {
        R"({"type":"AUTH","payload":{"token":"secret-token"}})",
        R"({"type":"PING","payload":{"id":"ping-1"}})",
        R"({"type":"TRACK_SET_HEIGHT","requestId":"r1","payload":{"trackId":"t1","height":120}})",
        R"({"type":"MARKER_ADD","requestId":"r2","payload":{"id":"m1","positionMs":1500.25}})",
        R"({"type":"TRACK_REORDER","payload":{"trackIds":["t3","t1","t2"]}})",
        R"({"type":"AUTOMATION_SET","payload":{"trackId":"t1","parameter":"pan","points":[{"timeMs":0,"value":-0.5},{"timeMs":2000,"value":0.5e0}]}})",
        R"({"type":"AUDIO_SET_DEVICE","payload":{"type":"JACK","name":"system","sampleRate":48000,"bufferSize":256,"keepAwake":false}})",
        R"({"type":"CLIP_ADD","payload":{"trackId":"t1","clip":{"id":"c1","startMs":-0.0,"lengthMs":1e3,"gain":null,"name":"kick \u00e9 \ud83c\udfb5"}}})",
        "[1, -2, 3.5e-7, 9007199254740993, true, false, null, \"\\\"\\\\\\/\\b\\f\\n\\r\\t\"]",
    };
}

TEST (FrameReaderFuzz, AMillionMutatedFramesLeaveNoTrace)
{
    constexpr int frames = 1'000'000;
    constexpr int warmUp = 10'000;
    test::JsonMutator mutator (framesAClientSends(), 20261214u);

    int accepted = 0;
    int notStrict = 0;
    std::string firstNotStrict;
    std::size_t heapAfterWarmUp = 0;

    for (int i = 0; i < frames; ++i)
    {
        if (i == warmUp)
        {
            juce::StringPool::getGlobalPool().garbageCollect();  // keys are pooled until collected
            heapAfterWarmUp = test::liveHeapBytes();
        }

        const auto text = mutator.next();
        juce::var frame;
        if (parseJsonBounded (std::string_view (text), frame, frameNesting).failed() || frame.isVoid())
            continue;

        ++accepted;
        const auto written = juce::String (toJson (frame, JsonLayout::oneLine));
        if (! test::isStrictJson (std::string_view (written.toRawUTF8(), written.getNumBytesAsUTF8())) && notStrict++ == 0)
            firstNotStrict = text + "  ->  " + written.toStdString();
    }

    juce::StringPool::getGlobalPool().garbageCollect();
    const auto heapAtEnd = test::liveHeapBytes();

    RecordProperty ("accepted", accepted);
    EXPECT_EQ (notStrict, 0) << firstNotStrict;
    EXPECT_GT (accepted, frames / 100);  // the mutations still reach the reader's inner paths
    EXPECT_LT (heapAtEnd, heapAfterWarmUp + 256 * 1024) << heapAfterWarmUp << " -> " << heapAtEnd;
}

} // namespace
} // namespace quorvalen
