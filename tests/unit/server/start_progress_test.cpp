// What a start given up leaves: no file it placed, none it was about to
// place, and the name of the step it was in.
#include "server/daemon/start_progress.h"

#include <gtest/gtest.h>

#include "server/files/file_io.h"
#include "temp_dir.h"

namespace jov::server::daemon {
namespace {

using testing::TempDir;

// The step name is empty before any enter. give_up returns the name of the step entered last,
// which tells in which step a start was abandoned.
TEST(StartProgressTest, NamesTheStepItIsIn) {
  StartProgress progress;
  EXPECT_EQ(progress.step(), "");
  progress.enter("open SQLite store");
  EXPECT_EQ(progress.step(), "open SQLite store");
  progress.enter("reserve hub sequence");
  EXPECT_EQ(progress.give_up(), "reserve hub sequence");
}

TEST(StartProgressTest, GivingUpRemovesWhatWasPlacedAndRefusesWhatComesAfter) {
  TempDir dir;
  const auto placed = dir.path() / "control.json";
  const auto later = dir.path() / "other";
  StartProgress progress;
  // The second file is staged before give_up, so the test can show that a place after give_up also
  // removes its staged file as well as refusing it.
  auto staged = files::stage_file(placed, "announce", files::Access::private_, false);
  ASSERT_TRUE(staged);
  ASSERT_TRUE(progress.place(*staged, placed, true));
  EXPECT_EQ(dir.read("control.json"), "announce");

  auto staged_later = files::stage_file(later, "late", files::Access::shared, false);
  ASSERT_TRUE(staged_later);
  // No step was entered, so give_up names the empty step; it also removes control.json, which the
  // next line checks.
  EXPECT_EQ(progress.give_up(), "");
  EXPECT_FALSE(std::filesystem::exists(placed)) << "it names a daemon that will not answer";

  // After give_up, place fails with the text "interrupted" and leaves neither the destination nor
  // the staged file.
  auto refused = progress.place(*staged_later, later, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "interrupted");
  EXPECT_FALSE(std::filesystem::exists(later));
  EXPECT_FALSE(std::filesystem::exists(*staged_later)) << "the staged file goes too";
}

}  // namespace
}  // namespace jov::server::daemon
