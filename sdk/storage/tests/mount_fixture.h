// The mount fixture lives in testing/ (korr/testing/mount_fixture.h); this
// name stays for the tests that include it here.
#ifndef KORR_SDK_STORAGE_TESTS_MOUNT_FIXTURE_H
#define KORR_SDK_STORAGE_TESTS_MOUNT_FIXTURE_H

#include "korr/testing/mount_fixture.h"

namespace {
using korr::testing::MakeDirs;
using korr::testing::MountTest;
}  // namespace

#endif  // KORR_SDK_STORAGE_TESTS_MOUNT_FIXTURE_H
