// The test library in one include: every test may include this and find
// each helper in the header of its facility.
//
//     timing.h        one scale for every deadline, wait_until
//     text.h          errno_text, split, split_lines, count_of
//     files.h         TempDir, read_file/write_file, waiting for files, locks
//     proc.h          readers of /proc/PID
//     process.h       run_kivren, DetachedProcess, started(), end_of()
//     probe.h         reports of tests/helpers/probe
//     numbered.h      lines of tests/helpers/numbers and their check
//     line_rules.h    how the relay cuts output into pieces
//     mounts.h        mount namespaces, tmpfs, a private /dev
//     syslog_capture.h  syslog received by the test or by rsyslogd
//     cgroups.h       a pids cgroup
//     strace.h        strace tampering with kivren's system calls
//     facility.h      what the machine may lack: ok() and skip_reason()
//     figures.h       figures of a run for the report
//     tables.h        names and printing of table rows
//
// Typical use:
//
//     using namespace kivren_test;
//     TempDir dir;
//     RunResult run = run_kivren({"-c", helper_path("probe"), dir.file("report")});
//     ASSERT_TRUE(started(run));               // invoker exit 0, detached child
//     auto report = wait_probe_report(dir.file("report"));
//     ...
//     EXPECT_EQ(end_of(run.detached, 5), "exit 1");
//
// Deadlines are given in seconds and multiplied by timeout_scale() (env
// KIVREN_TEST_TIMEOUT_SCALE, default 1).  No function here sleeps a fixed
// time as a pass criterion: they poll a condition until a deadline.

#ifndef KIVREN_TEST_HARNESS_H
#define KIVREN_TEST_HARNESS_H

#include "cgroups.h"
#include "facility.h"
#include "figures.h"
#include "files.h"
#include "line_rules.h"
#include "mounts.h"
#include "numbered.h"
#include "probe.h"
#include "proc.h"
#include "process.h"
#include "strace.h"
#include "syslog_capture.h"
#include "tables.h"
#include "text.h"
#include "timing.h"

#endif
