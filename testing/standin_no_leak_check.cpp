// Linked into every stand-in and fake program of a sanitizer build. They
// are short-lived fixtures that tests start by the hundred; the leak check
// at each exit stops the process and scans its memory, which took most of
// each run's time. The code under test keeps its leak checks.
extern "C" int __lsan_is_turned_off() {
  return 1;
}
