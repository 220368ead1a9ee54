// Session-file updates: old-to-new session files over two runs, lines of
// any length, the file's mode and failures that leave it whole.
#include "update_session.h"

#include <string>

#include "korr/testing/sandbox.h"
#include "updater_fixture.h"

namespace {

using namespace korr::updater_tests;

// The session folder is created in SetUp, so each test starts with the folder present but no
// session file.
constexpr char kSessionDir[] = "/usr/korr/etc/private/session";
constexpr char kSessions[] = "/usr/korr/etc/private/session/current.users";

class UpdateSessionTest : public UpdateTest {
 protected:
  // Runs the sandbox setup, then makes the session folder so the routines have a place to write
  // the file.
  void SetUp() override {
    SandboxTest::SetUp();
    korr::testing::MakeDirs(kSessionDir);
  }
};

// A remembered session of app KORR.NRV gets duration "-1". Any other remembered one, whether "1"
// or the number 1, gets "43200", and remember "0" gets "0". A line that already has a duration, or
// has no remember key, is kept byte for byte. A line that is not JSON is dropped, and rewritten
// lines come back in the spaced form.
TEST_F(UpdateSessionTest, RememberedSessionsGetADuration) {
  // A 3000-character name checks that a session line of that length is converted whole.
  const std::string longName(3000, 'n');
  const std::string before =
      "{\"name\":\"a\",\"app\":\"KORR.NRV\",\"remember\":\"1\"}\n"
      "{\"app\":\"KORR.NRV.Client\",\"remember\":\"1\"}\n"
      "{\"remember\":1}\n"
      "{\"app\":\"KORR.NRV\",\"remember\":\"0\"}\n"
      "{\"remember\":\"1\",  \"duration\":\"100\"}\n"
      "{\"name\":\"b\"}\n"
      "not a session\n"
      "{\"name\":\"" +
      longName + "\",\"remember\":\"1\"}\n";
  const std::string after =
      "{ \"name\": \"a\", \"app\": \"KORR.NRV\", \"remember\": \"1\", \"duration\": \"-1\" }\n"
      "{ \"app\": \"KORR.NRV.Client\", \"remember\": \"1\", \"duration\": \"43200\" }\n"
      "{ \"remember\": 1, \"duration\": \"43200\" }\n"
      "{ \"app\": \"KORR.NRV\", \"remember\": \"0\", \"duration\": \"0\" }\n"
      "{\"remember\":\"1\",  \"duration\":\"100\"}\n"
      "{\"name\":\"b\"}\n"
      "{ \"name\": \"" +
      longName + "\", \"remember\": \"1\", \"duration\": \"43200\" }\n";
  ExpectConversion(UpdateSessionRemember, kSessions, before, after);
  EXPECT_EQ(ModeOf(kSessions), 0600u);
  // Only the session file and its lock file remain, so no temporary is left behind.
  EXPECT_EQ(ListDir(kSessionDir),
            (std::vector<std::string>{"current.users", "current.users.lock"}));
}

// Only KorrinthNRV sessions with duration -1, as a string or a number, and app KORR.NRV.Client or
// its Administrator form move to KORR.NRV.Client.Machine. The app key then comes last. Other
// durations, a missing app and other users stay as they were, and the broken line is dropped.
TEST_F(UpdateSessionTest, ManagementSessionsMoveToTheMachineClient) {
  const std::string before =
      "{\"name\":\"KorrinthNRV\",\"duration\":\"-1\",\"app\":\"KORR.NRV.Client\",\"sid\":\"s1\"}\n"
      "{\"name\":\"KorrinthNRV\",\"duration\":-1,\"app\":\"KORR.NRV.Client.Administrator\"}\n"
      "{\"name\":\"KorrinthNRV\",\"duration\":\"3600\",\"app\":\"KORR.NRV.Client\"}\n"
      "{\"name\":\"KorrinthNRV\",\"duration\":\"-1\"}\n"
      "{\"name\":\"admin\",\"duration\":\"-1\",\"app\":\"KORR.NRV.Client\"}\n"
      "{broken\n";
  const std::string after =
      "{ \"name\": \"KorrinthNRV\", \"duration\": \"-1\", \"sid\": \"s1\", \"app\": "
      "\"KORR.NRV.Client.Machine\" }\n"
      "{ \"name\": \"KorrinthNRV\", \"duration\": -1, \"app\": \"KORR.NRV.Client.Machine\" }\n"
      "{\"name\":\"KorrinthNRV\",\"duration\":\"3600\",\"app\":\"KORR.NRV.Client\"}\n"
      "{\"name\":\"KorrinthNRV\",\"duration\":\"-1\"}\n"
      "{\"name\":\"admin\",\"duration\":\"-1\",\"app\":\"KORR.NRV.Client\"}\n";
  ExpectConversion(UpdateSessionNRVDuration, kSessions, before, after);
}

// A missing session file is a success for both routines, and neither creates the file.
TEST_F(UpdateSessionTest, NoSessionFileIsNothingToDo) {
  EXPECT_EQ(UpdateSessionRemember(), 0);
  EXPECT_EQ(UpdateSessionNRVDuration(), 0);
  EXPECT_FALSE(PathExists(kSessions));
}

// While the file is read-only the replacement fails with -1. The original contents survive, and no
// temporary is left beside the lock.
TEST_F(UpdateSessionTest, AFileThatCannotBeReplacedFailsAndStaysWhole) {
  const std::string before = "{\"remember\":\"0\"}\n";
  WriteFile(kSessions, before, 0600);
  {
    ReadOnlyFile readOnly(kSessions);
    EXPECT_EQ(UpdateSessionRemember(), -1);
  }
  EXPECT_EQ(ReadFile(kSessions), before);
  EXPECT_EQ(ListDir(kSessionDir),
            (std::vector<std::string>{"current.users", "current.users.lock"}));
}

}  // namespace
