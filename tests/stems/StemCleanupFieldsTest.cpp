/*
 * Reads one payload of well-formed, mistyped and absent keys into a separation request, then
 * checks both the fields and the log text built from them.
 */
#include "stems/StemRequestFields.h"

#include "support/Json.h"

#include <gtest/gtest.h>

namespace quorvalen
{
namespace
{
TEST (StemCleanupFields, PacksAndCleanUpAreReadFromThePayloadAndLogged)
{
    StemSeparationRequest request;
    // Strength words are matched without regard to case or surrounding spaces: " Strong " gives
    // strong and "LIGHT" gives light.
    applyStemPacksAndCleanup (request, test::jsonObject ({ { "roformerModelPath", "/m/vocal.onnx" },
                                                           { "enhanceVocals", true },
                                                           { "vocalEnhanceStrength", " Strong " },
                                                           { "enhanceDrums", "true" },  // text, not JSON true: off
                                                           { "drumEnhanceStrength", "light" },
                                                           { "enhanceOther", true },
                                                           { "dereverb", true },
                                                           { "dereverbStrength", "LIGHT" } }));
    EXPECT_EQ (request.roformerModelPath, "/m/vocal.onnx");
    EXPECT_TRUE (request.rhythmModelPath.isEmpty());
    EXPECT_TRUE (request.vocalCleanup.enabled);
    EXPECT_EQ (request.vocalCleanup.strength, CleanupStrength::strong);
    EXPECT_FALSE (request.drumCleanup.enabled);
    // The strength is stored even though its switch stayed off, so enabled has to be tested
    // separately.
    EXPECT_EQ (request.drumCleanup.strength, CleanupStrength::light);
    EXPECT_FALSE (request.bassCleanup.enabled);
    // No strength key was sent for this stem, so medium is the default.
    EXPECT_EQ (request.otherCleanup.strength, CleanupStrength::medium);
    EXPECT_TRUE (request.dereverb);
    EXPECT_EQ (request.dereverbStrength, CleanupStrength::light);
    // A switch that is off logs 0 whatever strength is stored: drums hold light here, yet print 0.
    EXPECT_EQ (stemCleanupLogText (request), " enhanceVocals=strong enhanceDrums=0 enhanceBass=0 enhanceOther=medium dereverb=light");
}
} // namespace
} // namespace quorvalen
