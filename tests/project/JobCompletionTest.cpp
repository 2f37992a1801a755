// The one completion every job that made a file goes through: the labelled
// step opens before the edit writes, coalescing is reset after it, and one
// "EDIT_UNDO_STATE" closes it; an edit that fails leaves no step.
#include "core/Replies.h"
#include "project/EditHistory.h"
#include "project/JobCompletion.h"
#include "project/ProjectState.h"
#include "support/ParamNames.h"

#include <juce_events/juce_events.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace quorvalen
{
namespace
{
constexpr const char* jobLabel = "Save sample";
constexpr const char* earlierLabel = "Change master volume";
constexpr double earlierBpm = 100.0;
constexpr double jobBpm = 137.0;

/** Every broadcast and every step of the edit in one timeline. */
class TimelineReplies : public Replies
{
public:
    explicit TimelineReplies (std::vector<std::string>& timelineToUse) : timeline (timelineToUse) {}

    void broadcast (const juce::String& type, const juce::var& payload) override
    {
        timeline.push_back (type.toStdString());
        if (type == "EDIT_UNDO_STATE")
            announcedUndoLabels.push_back (payload["undoLabel"].toString().toStdString());
    }

    std::vector<std::string>& timeline;
    std::vector<std::string> announcedUndoLabels;
};

enum class EditEnds
{
    succeeding,
    failing,
    throwing
};

struct JobEditCase
{
    const char* name;
    bool insideGroup;
    bool writes;  // the edit makes one undoable write
    EditEnds ends;
    std::vector<std::string> expectedTimeline;
    const char* expectedUndoLabel;  // after the completion
    double expectedBpm;

    friend void PrintTo (const JobEditCase& c, std::ostream* os) { *os << c.name; }
};

const std::vector<std::string> announcedEdit { "edit wrote in the job's step, coalescing kept", "JOB_ANSWER",
                                               "EDIT_UNDO_STATE" };

const JobEditCase jobEditCases[] = {
    { "AWritingEditIsOneLabelledStepAnnouncedOnce", false, true, EditEnds::succeeding, announcedEdit, jobLabel, jobBpm },
    { "AnEditWithoutUndoableWritesIsNotAnnounced", false, false, EditEnds::succeeding, { "edit", "JOB_ANSWER" },
      earlierLabel, earlierBpm },
    { "AFailedEditLeavesNoStep", false, true, EditEnds::failing,
      { "edit wrote in the job's step, coalescing kept", "JOB_ANSWER" }, earlierLabel, earlierBpm },
    { "AThrowingEditLeavesNoStep", false, true, EditEnds::throwing,
      { "edit wrote in the job's step, coalescing kept", "JOB_ANSWER" }, earlierLabel, earlierBpm },
    // The group's step is the one open: the job's label never shows.
    { "InsideAGroupTheEditJoinsTheGroupsStep", true, true, EditEnds::succeeding,
      { "edit wrote in the group's step, coalescing kept", "JOB_ANSWER", "EDIT_UNDO_STATE" }, "Drag", jobBpm },
};

class JobCompletionWorld : public testing::Test
{
protected:
    void SetUp() override { editCoalescingState() = {}; }
    void TearDown() override { editCoalescingState() = {}; }

    /** A step the user made just before the job ended, and the coalescing
        record of the request that made it. */
    void makeEarlierEdit()
    {
        project.setBpm (earlierBpm);
        project.clearUndoHistory();
        project.beginUndoTransaction (earlierLabel);
        project.setMasterVolume (0.5f);
        noteLastRequest ("MASTER_VOLUME:_");
    }

    static void noteLastRequest (const juce::String& key)
    {
        auto& state = editCoalescingState();
        state.lastKey = key;
        state.lastEditTimeMs = editClockMs();
    }

    /** The edit as the case says, noting what it saw of the step and the
        coalescing record while it ran. */
    bool edit (const JobEditCase& c)
    {
        if (! c.writes)
        {
            timeline.push_back ("edit");
        }
        else
        {
            project.setBpm (jobBpm);
            const auto label = project.getUndoLabel();
            const auto step = label == jobLabel ? "job's" : label == "Drag" ? "group's" : "wrong";
            const auto kept = editCoalescingState().lastKey.isNotEmpty() ? "kept" : "reset too early";
            timeline.push_back (std::string ("edit wrote in the ") + step + " step, coalescing " + kept);
        }
        replies.broadcast ("JOB_ANSWER", {});
        if (c.ends == EditEnds::throwing)
            throw std::runtime_error ("the edit threw");
        return c.ends == EditEnds::succeeding;
    }

    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    ProjectState project;
    std::vector<std::string> timeline;
    TimelineReplies replies { timeline };
};

class JobCompletion : public JobCompletionWorld, public testing::WithParamInterface<JobEditCase>
{
};

TEST_P (JobCompletion, OpensTheStepEditsResetsCoalescingThenAnnouncesOnce)
{
    const auto& c = GetParam();
    makeEarlierEdit();
    if (c.insideGroup)
    {
        beginEditGroup (juce::String ("Drag"), project);
        project.setMasterVolume (0.25f);  // the group's own edit before the job ends
        noteLastRequest ("CLIP_MOVE:c1");
    }

    bool returned = false;
    const auto complete = [&] { returned = completeJobEdit (project, replies, jobLabel, [&] { return edit (c); }); };
    if (c.ends == EditEnds::throwing)
        EXPECT_THROW (complete(), std::runtime_error);
    else
        complete();

    EXPECT_EQ (returned, c.ends == EditEnds::succeeding);
    EXPECT_EQ (timeline, c.expectedTimeline);
    EXPECT_EQ (project.getUndoLabel(), c.expectedUndoLabel);
    EXPECT_EQ (project.getBpm(), c.expectedBpm);
    EXPECT_FALSE (project.canRedo()) << "a taken-back edit must not come back by redo";
    for (const auto& announced : replies.announcedUndoLabels)
        EXPECT_EQ (announced, c.expectedUndoLabel);
    // Whatever the edit did, the next request opens its own step.
    EXPECT_TRUE (editCoalescingState().lastKey.isEmpty());
    EXPECT_EQ (editCoalescingState().groupDepth, c.insideGroup ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P (Edits, JobCompletion, testing::ValuesIn (jobEditCases), test::rowName);

// A job's step is whole: undo takes its writes back and leaves the user's
// earlier step, which the job's writes never joined.
TEST_F (JobCompletionWorld, UndoTakesTheJobsStepBackAlone)
{
    makeEarlierEdit();
    ASSERT_TRUE (completeJobEdit (project, replies, jobLabel,
                                  [&]
                                  {
                                      project.setBpm (jobBpm);
                                      project.setMasterVolume (0.75f);
                                      return true;
                                  }));

    ASSERT_TRUE (project.undo());
    EXPECT_EQ (project.getBpm(), earlierBpm);
    EXPECT_EQ (project.getMasterVolume(), 0.5f);
    EXPECT_EQ (project.getUndoLabel(), earlierLabel);
}

} // namespace
} // namespace quorvalen
