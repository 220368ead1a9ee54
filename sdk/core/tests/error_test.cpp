// The error state: what a later set or a success leaves, and the error-log
// text file.
#include <gtest/gtest.h>

#include "korr/error.h"
#include "korr/szlist.h"
#include "korr/testing/sandbox.h"

namespace {

using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::SandboxTest;
using korr::testing::WriteFile;

TEST(ErrorState, SetWithoutPlaceClearsFileAndLine) {
  // KLIBCErrSetEx records a code together with a file and line. A plain KLIBCErrSet afterwards
  // sets only the code and clears both.
  KLIBCErrSetEx(0x0900, "a.c", 7);
  EXPECT_EQ(KLIBCErrGet(), 0x0900);
  EXPECT_STREQ(KLIBCErrorGetFile(), "a.c");
  EXPECT_EQ(KLIBCErrorGetLine(), 7);
  KLIBCErrSet(0x2000);
  EXPECT_EQ(KLIBCErrGet(), 0x2000);
  EXPECT_EQ(KLIBCErrorGetFile(), nullptr);
  EXPECT_EQ(KLIBCErrorGetLine(), 0);
}

TEST(ErrorState, SuccessLeavesTheLastFailureInPlace) {
  // A null list makes the get fail, setting code 0x0D00 and recording the place of the failure.
  EXPECT_EQ(KLIBCSzListGet(nullptr, 0), nullptr);
  const int code = KLIBCErrGet();
  const char *file = KLIBCErrorGetFile();
  const int line = KLIBCErrorGetLine();
  EXPECT_EQ(code, 0x0D00);
  ASSERT_NE(file, nullptr);
  EXPECT_GT(line, 0);

  // The alloc, push and free all succeed and leave the code, the same file pointer and the line
  // exactly as the earlier failure set them.
  KLIBSZLIST *list = KLIBCSzListAlloc(0);
  ASSERT_GE(KLIBCSzListPush(&list, "ok"), 0);
  KLIBCSzListFree(list);
  EXPECT_EQ(KLIBCErrGet(), code);
  EXPECT_EQ(KLIBCErrorGetFile(), file);
  EXPECT_EQ(KLIBCErrorGetLine(), line);
}

class ErrorLog : public SandboxTest {};

TEST_F(ErrorLog, RefusesNullTextAndMissingFolder) {
  // The code is reset first, so each check below shows that the refused call set its own code.
  KLIBCErrSet(0);
  EXPECT_EQ(KLIBCErrorLogSet("/tmp/error.log", nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), 0x0D00);
  EXPECT_FALSE(PathExists("/tmp/error.log"));
  EXPECT_EQ(KLIBCErrorLogSet(nullptr, "text"), -1);
  EXPECT_EQ(KLIBCErrGet(), 0x0D00);

  // A path inside a missing folder fails with 0x0900.
  EXPECT_EQ(KLIBCErrorLogSet("/tmp/no/such/folder/error.log", "text"), -1);
  EXPECT_EQ(KLIBCErrGet(), 0x0900);
}

TEST_F(ErrorLog, AppendsTextAndOneNewline) {
  WriteFile("/var/log/korr_error.log", "first\n");
  // The text is appended after what the file already holds, and one newline is added. An empty
  // text still creates the file holding a lone newline.
  EXPECT_EQ(KLIBCErrorLogSet("/var/log/korr_error.log", "second line"), 0);
  EXPECT_EQ(ReadFile("/var/log/korr_error.log"), "first\nsecond line\n");
  EXPECT_EQ(KLIBCErrorLogSet("/tmp/new.log", ""), 0);
  EXPECT_EQ(ReadFile("/tmp/new.log"), "\n");

  // Clearing empties an existing file and creates a missing one. A null path is accepted without a
  // crash.
  KLIBCErrorLogClear("/var/log/korr_error.log");
  EXPECT_EQ(ReadFile("/var/log/korr_error.log"), "");
  KLIBCErrorLogClear("/tmp/cleared.log");
  EXPECT_TRUE(PathExists("/tmp/cleared.log"));
  KLIBCErrorLogClear(nullptr);
}

}  // namespace
