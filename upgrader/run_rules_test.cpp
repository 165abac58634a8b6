// The run's decisions: what each fact, in the run's order, makes of it.
#include "upgrader/run_rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "image/result_codes.h"

namespace {

// A file-mode run that goes well at every step; the shared-buffer facts are
// the failing ones, so that a rule that looks at the wrong mode shows.
RunFacts good_file_run() {
    RunFacts f;
    f.argc = 2;
    f.argv0 = UPGRADER_INSTALLED_PATH;
    f.process_locked = true;
    f.bins_copied = true;
    f.first_stop = StopEnd::Stopped;
    f.ui_ready = true;
    f.image_file_present = true;
    f.image_file_mapped = true;
    f.buffer_lock_had = false;
    f.buffer_attached = false;
    // 0xFFFFFFFF is a state the table expects to be refused as BufferStateFailed, so reading it in
    // file mode would turn the expected Write into a failure report.
    f.buffer_state = 0xFFFFFFFF;
    f.validation = UPD_MSG_OK;
    f.second_stop = StopEnd::Stopped;
    f.handoff = UPGRADER_TOOL_NOT_STARTED;
    // The burned fact stays empty, so the unchanged run stops at the decision to write. A row that
    // sets it moves on to the result of the writing.
    return f;
}

// The same in shared-buffer mode, with the file's facts failing.
RunFacts good_buffer_run() {
    // Validation, second stop and hand-off are taken over from the file run, so a change to those
    // there reaches the shared-buffer rows as well.
    RunFacts f = good_file_run();
    f.argc = 1;
    f.image_file_present = false;
    f.image_file_mapped = false;
    f.buffer_lock_had = true;
    f.buffer_attached = true;
    f.buffer_state = 0;
    return f;
}

// The facts of a run that has learnt nothing beyond its command line.
RunFacts command_line(int argc, const char *argv0) {
    // Every optional fact stays empty here, so an outcome other than GoOn can only come from argc
    // and argv0.
    RunFacts f;
    f.argc = argc;
    f.argv0 = argv0;
    return f;
}

// What a row expects of a RunOutcome, with the same defaults, so a row names only what differs.
// The helpers below fill it by position: the two flags at the end are both bool, and swapping them
// would still compile.
struct Expected {
    RunOutcome::Kind kind;
    RunReason reason;
    int status = EXIT_ENDED;
    int code = RUN_FAILED_NO_CODE;
    bool release = false;
    bool tear_down = false;
};

// The code is a filler, since the test compares it for ShowFailure alone. Release comes before
// tear-down: two arguments pass true for the first only (give back the lock), the usage error
// passes false and true (no lock taken yet, but a tear-down).
Expected exit_with(RunReason reason, int status, bool release = false, bool tear_down = false) {
    return {RunOutcome::Exit, reason, status, RUN_FAILED_NO_CODE, release, tear_down};
}
// A failure report is expected to return EXIT_ENDED without a tear-down. Release has no default
// because it differs by step: false when the buffer cannot be attached or its state failed, true
// for the other reports.
Expected show(RunReason reason, int code, bool release) {
    return {RunOutcome::ShowFailure, reason, EXIT_ENDED, code, release, false};
}
// Leaves both flags false, so the rows for waiting, handing off and writing also check that
// nothing is given back.
Expected plain(RunOutcome::Kind kind, RunReason reason) { return {kind, reason}; }

// One row of the table. The facts are a function, so they are built afresh inside the test that
// uses them.
struct DecideCase {
    std::string name;
    std::function<RunFacts()> facts;
    Expected expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DecideCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const DecideCase &c, std::ostream *os) { *os << c.name; }

// The change works on a fresh copy of the good run, so no row can affect another.
RunFacts file_run_with(const std::function<void(RunFacts &)> &change) {
    RunFacts f = good_file_run();
    change(f);
    return f;
}
RunFacts buffer_run_with(const std::function<void(RunFacts &)> &change) {
    RunFacts f = good_buffer_run();
    change(f);
    return f;
}

// Most rows spoil one fact of a good run, which ties the outcome to that fact; rows that spoil
// several show which one wins. For example, TwoArgumentsFreeTheLock changes only argc to 3: the
// lock is already taken in the good run, so release must be true. WriteFailed sets burned to a
// flash error, yet the report must carry RUN_FAILED_NO_CODE and not that error.
const DecideCase kDecideCases[] = {
    // The command line, the path and the lock, before anything else.
    {"UsageBeatsEveryLaterFailure",
     [] {
         // Four counts the program name, so there are three arguments. The path, the lock and the
         // copy would each end the run too, but with another reason, so the result shows that the
         // count is looked at first.
         return file_run_with([](RunFacts &f) {
             f.argc = 4;
             f.argv0 = "relative";
             f.process_locked = false;
             f.bins_copied = false;
         });
     },
     exit_with(RunReason::Usage, EXIT_USAGE, false, true)},
    {"UsageForAnyLargerCount", [] { return command_line(1000, UPGRADER_INSTALLED_PATH); },
     exit_with(RunReason::Usage, EXIT_USAGE, false, true)},
    {"NoProgramNameBeforeTheLock", [] { return command_line(0, nullptr); },
     exit_with(RunReason::NoProgramName, EXIT_ARG_ERROR)},
    {"NegativeCountHasNoProgramName", [] { return command_line(-1, UPGRADER_INSTALLED_PATH); },
     exit_with(RunReason::NoProgramName, EXIT_ARG_ERROR)},
    {"PathRefusedBeforeTheLock", [] { return command_line(2, "/app/bin/upgraderX"); },
     exit_with(RunReason::PathRefused, EXIT_ENDED)},
    {"NullPathRefused", [] { return command_line(1, nullptr); }, exit_with(RunReason::PathRefused, EXIT_ENDED)},
    {"ToolPathWithSuffixGoesOnToTheLock", [] { return command_line(1, "/tmp/upgrader_tool.2"); },
     plain(RunOutcome::GoOn, RunReason::None)},
    {"TwoArgumentsWaitForTheLock", [] { return command_line(3, UPGRADER_INSTALLED_PATH); },
     plain(RunOutcome::GoOn, RunReason::None)},
    {"LockHeldKeepsEverything", [] { return file_run_with([](RunFacts &f) { f.process_locked = false; }); },
     exit_with(RunReason::LockHeld, EXIT_ENDED)},
    {"LockHeldBeatsTwoArguments",
     [] {
         // Counts 0 and 3 are both ArgError, but 0 ends the run before the lock and 3 only after
         // it. With the lock held elsewhere the status is therefore 0 and not -1, and there is
         // nothing to release.
         return file_run_with([](RunFacts &f) {
             f.argc = 3;
             f.process_locked = false;
         });
     },
     exit_with(RunReason::LockHeld, EXIT_ENDED)},
    {"TwoArgumentsFreeTheLock", [] { return file_run_with([](RunFacts &f) { f.argc = 3; }); },
     exit_with(RunReason::TwoArguments, EXIT_ARG_ERROR, true)},
    {"LockedAndNothingMoreKnown",
     [] {
         // The copy of the binaries is still unknown here. An empty fact must not count as false,
         // or this would come out as CopyBinsFailed.
         RunFacts f = command_line(2, UPGRADER_INSTALLED_PATH);
         f.process_locked = true;
         return f;
     },
     plain(RunOutcome::GoOn, RunReason::None)},

    // Preparation.
    {"CopyBinsFailed", [] { return file_run_with([](RunFacts &f) { f.bins_copied = false; }); },
     exit_with(RunReason::CopyBinsFailed, EXIT_COPY_BINS_FAILED, true, true)},
    {"FirstStopFailed", [] { return file_run_with([](RunFacts &f) { f.first_stop = StopEnd::Failed; }); },
     show(RunReason::FirstStopFailed, RUN_FAILED_KILL_APPS, true)},
    {"FirstStopHangs", [] { return file_run_with([](RunFacts &f) { f.first_stop = StopEnd::NeverEnds; }); },
     plain(RunOutcome::Wait, RunReason::FirstStopHangs)},
    {"UiInitFailed", [] { return file_run_with([](RunFacts &f) { f.ui_ready = false; }); },
     exit_with(RunReason::UiInitFailed, EXIT_ENDED, true, true)},

    // The image, file mode.
    {"ImageFileMissing",
     [] {
         // Both facts fail, and the missing file must win: the report shows RUN_FAILED_NO_IMAGE
         // (-199), where an unusable file would show RUN_FAILED_NO_CODE (0).
         return file_run_with([](RunFacts &f) {
             f.image_file_present = false;
             f.image_file_mapped = false;
         });
     },
     show(RunReason::ImageFileMissing, RUN_FAILED_NO_IMAGE, true)},
    {"ImageFileUnusable", [] { return file_run_with([](RunFacts &f) { f.image_file_mapped = false; }); },
     show(RunReason::ImageFileUnusable, RUN_FAILED_NO_CODE, true)},
    {"FileModeIgnoresTheBuffer", [] { return good_file_run(); }, plain(RunOutcome::Write, RunReason::Write)},

    // The image, shared-buffer mode: its failures keep everything held.
    {"BufferLockNeverGivenUp", [] { return buffer_run_with([](RunFacts &f) { f.buffer_lock_had = false; }); },
     plain(RunOutcome::Wait, RunReason::BufferLockHeld)},
    {"NoBuffer", [] { return buffer_run_with([](RunFacts &f) { f.buffer_attached = false; }); },
     show(RunReason::NoBuffer, RUN_FAILED_NO_BUFFER, false)},
    {"BufferStateFailedFrom0xFFFFFFFE",
     [] { return buffer_run_with([](RunFacts &f) { f.buffer_state = 0xFFFFFFFE; }); },
     show(RunReason::BufferStateFailed, RUN_FAILED_NO_IMAGE, false)},
    {"BufferStateFailedAt0xFFFFFFFF", [] { return buffer_run_with([](RunFacts &f) { f.buffer_state = 0xFFFFFFFF; }); },
     show(RunReason::BufferStateFailed, RUN_FAILED_NO_IMAGE, false)},
    {"BufferStateBelowTheFailures", [] { return buffer_run_with([](RunFacts &f) { f.buffer_state = 0xFFFFFFFD; }); },
     plain(RunOutcome::Write, RunReason::Write)},
    {"BufferModeIgnoresTheFile", [] { return good_buffer_run(); }, plain(RunOutcome::Write, RunReason::Write)},

    // The validation's code.
    {"Refused", [] { return file_run_with([](RunFacts &f) { f.validation = UPD_MSG_MACHINE_ID_ERR; }); },
     show(RunReason::Refused, UPD_MSG_MACHINE_ID_ERR, true)},
    {"BareFailureRefused", [] { return buffer_run_with([](RunFacts &f) { f.validation = UPD_MSG_INVALID_ARG; }); },
     show(RunReason::Refused, UPD_MSG_INVALID_ARG, true)},
    {"RefusalBeatsASecondStopFailure",
     [] {
         // The report must carry the validation's own code and not RUN_FAILED_KILL_APPS, which the
         // failed stop would give.
         return file_run_with([](RunFacts &f) {
             f.validation = UPD_MSG_ARG_ADDR_ERR;
             f.second_stop = StopEnd::Failed;
         });
     },
     show(RunReason::Refused, UPD_MSG_ARG_ADDR_ERR, true)},
    {"SameVersionGoesOnToTheSecondStop",
     [] { return file_run_with([](RunFacts &f) { f.validation = UPD_MSG_ROM_VERSION_SAME; }); },
     plain(RunOutcome::SameVersion, RunReason::SameVersion)},
    {"ExtractedWithoutHandOffWrites",
     [] { return file_run_with([](RunFacts &f) { f.validation = UPD_MSG_UPGRADER_EXTRACTED; }); },
     plain(RunOutcome::Write, RunReason::Write)},
    {"AcceptedAndNothingMoreKnown",
     [] {
         // With the second stop unknown the answer has to be GoOn: an accepted image alone does
         // not yet allow the writing.
         return file_run_with([](RunFacts &f) {
             f.second_stop.reset();
             f.handoff.reset();
         });
     },
     plain(RunOutcome::GoOn, RunReason::None)},

    // The second stop and the hand-off, the same version included.
    {"SecondStopFailed",
     [] {
         // An image of the same version does not skip the second stop, so its failure is reported
         // before the SameVersion outcome can be reached.
         return file_run_with([](RunFacts &f) {
             f.validation = UPD_MSG_ROM_VERSION_SAME;
             f.second_stop = StopEnd::Failed;
         });
     },
     show(RunReason::SecondStopFailed, RUN_FAILED_KILL_APPS, true)},
    {"SecondStopHangs", [] { return buffer_run_with([](RunFacts &f) { f.second_stop = StopEnd::NeverEnds; }); },
     plain(RunOutcome::Wait, RunReason::SecondStopHangs)},
    {"HandedOffKeepsEverything",
     [] {
         // A started tool ends this run with nothing released, whereas the failed start in the
         // next row expects a release.
         return buffer_run_with([](RunFacts &f) {
             f.validation = UPD_MSG_UPGRADER_EXTRACTED;
             f.handoff = UPGRADER_TOOL_STARTED;
         });
     },
     plain(RunOutcome::HandOff, RunReason::HandedOff)},
    {"ToolStartFailed",
     [] {
         // Not the same as UPGRADER_TOOL_NOT_STARTED, which leads to Write: here the tool was due,
         // so the run reports the failure and does not write the image itself.
         return file_run_with([](RunFacts &f) {
             f.validation = UPD_MSG_UPGRADER_EXTRACTED;
             f.handoff = UPGRADER_TOOL_START_FAILED;
         });
     },
     show(RunReason::ToolStartFailed, RUN_FAILED_NO_CODE, true)},

    // The writing.
    {"WriteFailed", [] { return file_run_with([](RunFacts &f) { f.burned = UPD_MSG_FLASH_WRITE_ERR; }); },
     show(RunReason::WriteFailed, RUN_FAILED_NO_CODE, true)},
    {"WrittenGoesOnToTheFinish", [] { return buffer_run_with([](RunFacts &f) { f.burned = 0; }); },
     plain(RunOutcome::GoOn, RunReason::None)},
};

class DecideTable : public ::testing::TestWithParam<DecideCase> {};

TEST_P(DecideTable, DecidesTheOutcome) {
    const RunOutcome got = decide(GetParam().facts());
    const Expected &want = GetParam().expected;
    EXPECT_EQ(got.kind, want.kind);
    EXPECT_EQ(got.reason, want.reason);
    EXPECT_EQ(got.status, want.status);
    // The code has a meaning only for a failure report, so a wrong one in another kind of outcome
    // goes unnoticed here.
    if (got.kind == RunOutcome::ShowFailure) {
        EXPECT_EQ(got.code, want.code);
    }
    EXPECT_EQ(got.release, want.release);
    EXPECT_EQ(got.tear_down, want.tear_down);
    // Worked out from the expected kind, so ends() must also be false for GoOn, SameVersion and
    // Write.
    EXPECT_EQ(got.ends(), want.kind == RunOutcome::Exit || want.kind == RunOutcome::ShowFailure ||
                              want.kind == RunOutcome::Wait || want.kind == RunOutcome::HandOff);
}

// The row's name becomes the last part of the test's name, so it must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Run, DecideTable, ::testing::ValuesIn(kDecideCases),
                         [](const ::testing::TestParamInfo<DecideCase> &info) { return info.param.name; });

struct HandoffCase {
    const char *name;
    int code;
    const char *argv0;
    const char *tool_version;
    bool due;
};

class HandoffTable : public ::testing::TestWithParam<HandoffCase> {};

// decide() receives the hand-off as a finished fact, so the condition behind it is checked
// separately here.
TEST_P(HandoffTable, DecidesWhetherTheToolStarts) {
    const HandoffCase &c = GetParam();
    EXPECT_EQ(handoff_due(c.code, c.argv0, c.tool_version), c.due);
}

// Each row expecting false breaks a single condition: the validation code, the version or the
// path. A path with a suffix still counts as the tool in identity_rule, which looks at the
// beginning, but not here. A null path is not the tool either, so the hand-off stays due.
INSTANTIATE_TEST_SUITE_P(
    Run, HandoffTable,
    ::testing::Values(
        HandoffCase{"ExtractedOtherVersion", UPD_MSG_UPGRADER_EXTRACTED, UPGRADER_INSTALLED_PATH, "1.10.0.19", true},
        HandoffCase{"NoUpgraderInTheImage", UPD_MSG_UPGRADER_EXTRACTED, UPGRADER_INSTALLED_PATH, "0.0.0.0", true},
        HandoffCase{"NotExtracted", UPD_MSG_OK, UPGRADER_INSTALLED_PATH, "1.10.0.19", false},
        HandoffCase{"SameRomVersion", UPD_MSG_ROM_VERSION_SAME, UPGRADER_INSTALLED_PATH, "1.10.0.19", false},
        HandoffCase{"OwnVersion", UPD_MSG_UPGRADER_EXTRACTED, UPGRADER_INSTALLED_PATH, UPGRADER_VERSION, false},
        HandoffCase{"RunningAsTheTool", UPD_MSG_UPGRADER_EXTRACTED, UPGRADER_TOOL_PATH, "1.10.0.19", false},
        // Only the exact path is the tool itself.
        HandoffCase{"ToolPathWithSuffix", UPD_MSG_UPGRADER_EXTRACTED, "/tmp/upgrader_tool2", "1.10.0.19", true},
        HandoffCase{"NoProgramName", UPD_MSG_UPGRADER_EXTRACTED, nullptr, "1.10.0.19", true}),
    [](const ::testing::TestParamInfo<HandoffCase> &info) { return std::string(info.param.name); });

}  // namespace
