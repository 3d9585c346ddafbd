#include "support/ChildProcess.h"

#include "support/Logger.h"
#include "testsupport/TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Small shell scripts in a temporary directory stand in for the hook, rpm and the rest.
class ChildProcessTest : public ::testing::Test {
protected:
    // Puts the interpreter line in front, so a body holds plain shell commands, and returns the
    // path to run. Using a name again within one test replaces the earlier body, which the loop
    // over exit codes relies on.
    std::string script(const std::string &name, const std::string &body)
    {
        std::string path = m_dir.file(name);
        writeFile(path, "#!/bin/sh\n" + body);
        // exec refuses a file without an execute bit; the test of failed background starts takes
        // the bit away again.
        chmod(path.c_str(), 0755);
        return path;
    }

    // The records without the "started child" line, whose PID changes every run.
    static std::vector<std::string> recordsWithoutStart(const LogCapture &log)
    {
        std::vector<std::string> records;
        for (const std::string &record : log.records()) {
            // rfind with position 0 can match at index 0 alone, so this is a prefix test: any
            // other record gives npos and is kept. The prefix stops after "started ", so it covers
            // "started background child" as well.
            if (record.rfind("DEBUG: started ", 0) != 0)
                records.push_back(record);
        }
        return records;
    }

    // GoogleTest builds a new fixture object for each test, so equal script names in two tests do
    // not collide.
    TempDir m_dir;
};

// Nothing is started here. The first argument is what follows the last slash, so
// "./tools/db_recover" gives "db_recover", and "rpm" without a slash stays whole. The rest pins
// the state before a run: PID 0, exit code -1, neither exited nor signaled.
TEST_F(ChildProcessTest, FirstArgumentIsTheLastPathComponent)
{
    const struct {
        const char *program;
        const char *first;
    } cases[] = {{"/usr/lib/updater/hook", "hook"}, {"rpm", "rpm"}, {"./tools/db_recover", "db_recover"}};
    for (const auto &c : cases) {
        ChildProcess child(c.program);
        child.addArg("--one");
        EXPECT_EQ(child.args(), (std::vector<std::string>{c.first, "--one"})) << c.program;
        EXPECT_EQ(child.pid(), 0);
        EXPECT_EQ(child.exitCode(), -1);
        EXPECT_FALSE(child.exited());
        EXPECT_FALSE(child.signaled());
    }
}

// Both output streams arrive in the order they were written, under a single header, and each line
// is indented by two more blanks after the level.
TEST_F(ChildProcessTest, OutputIsLoggedLineByLineUnderOneHeader)
{
    // For a script with an interpreter line the kernel passes the script's path in place of the
    // first argument, so $0 prints the full path and not "hook". $# is 2, for "download" and
    // "1.8.2".
    std::string program = script("hook", "echo \"first $1\"\necho 'to stderr' >&2\necho \"$0 $#\"\n");
    // Without an argument the capture takes DEBUG records too, which the start and exit lines are;
    // a capture made with INFO leaves them out.
    LogCapture log;
    ChildProcess child(program);
    child.addArg("download");
    child.addArg("1.8.2");
    ASSERT_TRUE(child.run());
    EXPECT_EQ(recordsWithoutStart(log), (std::vector<std::string>{
                                            "INFO: " + program + " output:",
                                            "INFO:   first download",
                                            "INFO:   to stderr",
                                            "INFO:   " + program + " 2",
                                            "DEBUG: child '" + program + "' exited with code 0",
                                        }));
    EXPECT_TRUE(child.exited());
    EXPECT_FALSE(child.signaled());
    EXPECT_EQ(child.exitCode(), 0);
    EXPECT_EQ(child.pid(), 0);
}

// Variables given to the child replace those of the same name and add new ones; the rest of
// the environment stays. Both starts (foreground and background) pass them.
TEST_F(ChildProcessTest, EnvironmentEntriesReachTheChild)
{
    setenv("UPDATER_TEST_KEPT", "kept", 1);
    setenv("UPDATER_TEST_REPLACED", "old", 1);
    const std::string out = m_dir.file("env");
    const std::string program =
        script("envdump", "echo \"$UPDATER_TEST_KEPT $UPDATER_TEST_REPLACED $UPDATER_TEST_NEW\" > '" + out + "'\n");
    for (bool background : {false, true}) {
        LogCapture quiet;
        ChildProcess child(program);
        child.addEnv("UPDATER_TEST_REPLACED=new");
        child.addEnv("UPDATER_TEST_NEW=added=with equals");
        ASSERT_TRUE(background ? child.runBackground() && child.wait() : child.run());
        EXPECT_EQ(readFile(out), "kept new added=with equals\n") << background;
    }
    // Without entries of its own the child sees the process's environment as it is.
    ChildProcess plain(program);
    LogCapture quiet;
    ASSERT_TRUE(plain.run());
    EXPECT_EQ(readFile(out), "kept old \n");
    unsetenv("UPDATER_TEST_KEPT");
    unsetenv("UPDATER_TEST_REPLACED");
}

// The output lines are kept for the caller, the newest OUTPUT_LINES_KEPT of them.
TEST_F(ChildProcessTest, TheLastOutputLinesAreKept)
{
    const std::string program = script("lines", "i=0; while [ $i -lt 300 ]; do echo \"line $i\"; i=$((i+1)); done\n");
    LogCapture quiet;
    ChildProcess child(program);
    ASSERT_TRUE(child.run());
    const std::vector<std::string> &lines = child.outputLines();
    ASSERT_EQ(lines.size(), ChildProcess::OUTPUT_LINES_KEPT);
    EXPECT_EQ(lines.front(), "line 44");
    EXPECT_EQ(lines.back(), "line 299");
}

TEST_F(ChildProcessTest, TheStartIsLoggedWithThePid)
{
    LogCapture log;
    ChildProcess child(script("quiet", "exit 0\n"));
    ASSERT_TRUE(child.run());
    std::vector<std::string> records = log.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].rfind("DEBUG: started child '" + child.program() + "' with PID ", 0), 0u) << records[0];
    // The PID is the text after the last blank. atoi gives 0 for text that is no number, so this
    // also fails when something else stands there.
    EXPECT_GT(std::atoi(records[0].substr(records[0].rfind(' ') + 1).c_str()), 0);
}

// The header depends on there being output: a program that writes nothing leaves just its start
// and exit records.
TEST_F(ChildProcessTest, ASilentProgramLogsNoHeader)
{
    std::string program = script("silent", "exit 0\n");
    LogCapture log;
    ChildProcess child(program);
    ASSERT_TRUE(child.run());
    EXPECT_EQ(recordsWithoutStart(log), std::vector<std::string>{"DEBUG: child '" + program + "' exited with code 0"});
}

// One script body and the records its output must turn into.
struct PieceCase {
    // Becomes the last part of the test's name, where GoogleTest accepts letters, digits and
    // underscores but no blanks or hyphens.
    const char *name;
    const char *command;
    std::vector<std::string> logged;  // lines of the log file after the header
};

class OutputPieces : public ChildProcessTest, public ::testing::WithParamInterface<PieceCase> {};

// Checks the header apart from the pieces, so the cases list the output alone. With a capture at
// INFO the start and exit lines are absent and the first record, if there is one, is the header.
TEST_P(OutputPieces, AreLoggedAsTheLineReaderDeliversThem)
{
    const PieceCase &c = GetParam();
    LogCapture log(INFO);
    ChildProcess child(script("pieces", c.command));
    ASSERT_TRUE(child.run());
    std::vector<std::string> records = log.records();
    // The NoOutput case comes here with an empty list, where records[0] must not be touched.
    if (!records.empty()) {
        EXPECT_EQ(records[0], "INFO: " + child.program() + " output:");
        records.erase(records.begin());
    }
    EXPECT_EQ(records, c.logged);
}

// The longest piece logged as one record. A line of 1500 characters comes as 1023 + 477, each
// piece with its own prefix. A line of exactly 1023 leaves just its newline for the next piece,
// and that adds no record.
const std::string A1023(1023, 'a');

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Lines, OutputPieces,
    ::testing::Values(
        PieceCase{"LastLineWithoutNewline", "printf 'one\\ntwo'", {"INFO:   one", "INFO:   two"}},
        PieceCase{"EmptyLinesAreDropped", "printf 'one\\n\\n\\ntwo\\n'", {"INFO:   one", "INFO:   two"}},
        // A one-character line keeps its newline (an empty line follows in the file);
        // a lone character at the end is not logged.
        PieceCase{"OneCharacterLine", "printf 'x\\nyz\\nw'", {"INFO:   x", "", "INFO:   yz"}},
        PieceCase{"LongLineInPieces", "head -c 1500 /dev/zero | tr '\\0' a; echo",
                  {"INFO:   " + A1023, "INFO:   " + std::string(477, 'a')}},
        PieceCase{"LineFillingTheBuffer", "head -c 1023 /dev/zero | tr '\\0' a; echo; echo next",
                  {"INFO:   " + A1023, "INFO:   next"}},
        PieceCase{"NoOutput", "true", {}}),
    [](const ::testing::TestParamInfo<PieceCase> &paramInfo) { return std::string(paramInfo.param.name); });
// clang-format on

TEST_F(ChildProcessTest, ExitCodes)
{
    // 255 is the largest status a parent can see, since the kernel passes on the low eight bits of
    // the exit value.
    for (int code : {0, 1, 3, 255}) {
        LogCapture log;
        ChildProcess child(script("exits", "exit " + std::to_string(code) + "\n"));
        // A nonzero exit code still counts as a successful run: the result tells that the child
        // could be started, not how it ended.
        ASSERT_TRUE(child.run());
        EXPECT_TRUE(child.exited()) << code;
        EXPECT_FALSE(child.signaled()) << code;
        EXPECT_EQ(child.exitCode(), code);
        EXPECT_TRUE(log.contains("DEBUG: child '" + child.program() + "' exited with code " + std::to_string(code)));
    }
}

// For a signaled child exitCode() holds the signal number, so a caller has to ask exited() or
// signaled() before reading 9 as an exit status. The end is logged as an ERROR here, while an
// ordinary exit is a DEBUG record whatever its code.
TEST_F(ChildProcessTest, AChildKilledBySigkill)
{
    LogCapture log;
    // $$ is the shell's own PID, so the script kills itself and "after" is not printed. What it
    // wrote earlier is already in the pipe and must still be logged.
    ChildProcess child(script("killed", "echo before\nkill -9 $$\necho after\n"));
    ASSERT_TRUE(child.run());
    EXPECT_FALSE(child.exited());
    EXPECT_TRUE(child.signaled());
    EXPECT_EQ(child.exitCode(), 9);
    EXPECT_EQ(recordsWithoutStart(log), (std::vector<std::string>{
                                            "INFO: " + child.program() + " output:",
                                            "INFO:   before",
                                            "ERROR: child '" + child.program() + "' terminated by signal 9",
                                        }));
}

// A foreground start succeeds even when the program is missing: the failure shows as a line of the
// child's output and exit code 1. runBackground() differs and returns false for the same mistake.
// One name is a path, the other has no slash and is searched for on PATH.
TEST_F(ChildProcessTest, AProgramThatDoesNotExistExitsWithOne)
{
    for (const std::string &program : {m_dir.file("no-such-program"), std::string("updater-test-no-such-program")}) {
        LogCapture log;
        ChildProcess child(program);
        ASSERT_TRUE(child.run()) << program;
        EXPECT_TRUE(child.exited());
        EXPECT_EQ(child.exitCode(), 1);
        EXPECT_EQ(recordsWithoutStart(log), (std::vector<std::string>{
                                                "INFO: " + program + " output:",
                                                "INFO:   " + program + ": No such file or directory",
                                                "DEBUG: child '" + program + "' exited with code 1",
                                            }));
    }
}

TEST_F(ChildProcessTest, TheChildReadsNothingOnStandardInput)
{
    LogCapture log(INFO);
    // read fails at once at the end of input, which selects the else branch. An inherited terminal
    // could leave the script waiting for a line instead.
    ChildProcess child(script("reader", "if read line; then echo \"read $line\"; else echo 'end of input'; fi\n"));
    ASSERT_TRUE(child.run());
    EXPECT_TRUE(log.contains("INFO:   end of input"));
}

TEST_F(ChildProcessTest, BackgroundChildRunsDetachedAndIsWaitedFor)
{
    std::string report = m_dir.file("report");
    // $$ stays the script's PID inside $(...), so the links are those of the script and not of the
    // substitution, whose output is a pipe. They are gathered in a variable before a redirection
    // touches descriptor 1. Field 6 of the stat file is the session ID; cutting at blanks works
    // because the process name in field 2 has none.
    std::string program = script("detached", "streams=\"$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) "
                                             "$(readlink /proc/$$/fd/2)\"\necho \"$streams\" > " +
                                                 report + "\ncut -d' ' -f6 /proc/$$/stat >> " + report +
                                                 "\necho $$ >> " + report + "\nexit 4\n");
    LogCapture log;
    ChildProcess child(program);
    ASSERT_TRUE(child.runBackground());
    // Kept in a variable because wait() sets the object's PID back to 0, while the log record and
    // the report are compared with it later.
    int pid = child.pid();
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(log.contains("DEBUG: started background child '" + program + "' with PID " + std::to_string(pid)));
    ASSERT_TRUE(child.wait());
    EXPECT_EQ(child.pid(), 0);
    EXPECT_TRUE(child.exited());
    EXPECT_EQ(child.exitCode(), 4);
    EXPECT_TRUE(log.contains("DEBUG: child '" + program + "' exited with code 4"));
    std::string text = readFile(report);
    std::string self = std::to_string(pid);
    // Every standard stream on /dev/null, and the child leads a session of its own.
    EXPECT_EQ(text, "/dev/null /dev/null /dev/null\n" + self + "\n" + self + "\n");
    // The first wait() used up the child, so a second one has nothing to wait for.
    EXPECT_FALSE(child.wait());
}

// Unlike run(), a background start learns that the program could not be executed: it returns
// false, logs one ERROR with the system's reason and keeps no PID.
TEST_F(ChildProcessTest, BackgroundProgramThatCannotBeExecutedIsNotStarted)
{
    const std::string notExecutable = script("not-executable", "exit 0\n");
    // With no execute bit set for anyone the kernel refuses even root, so the reason is the same
    // whoever runs the test.
    ASSERT_EQ(chmod(notExecutable.c_str(), 0644), 0);
    const struct {
        std::string program;
        std::string reason;
    } cases[] = {
        {m_dir.file("missing"), "No such file or directory"},
        {notExecutable, "Permission denied"},
        {"no-such-program-on-the-path", "No such file or directory"},
    };
    // This process's children, zombies included.
    const auto children = [] { return readFile("/proc/self/task/" + std::to_string(getpid()) + "/children"); };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.program);
        // The file lists the PIDs of the main thread's children as text, so a child left unreaped
        // by the failed start would make the later comparison differ.
        const std::string before = children();
        LogCapture log(INFO);
        ChildProcess child(c.program);
        EXPECT_FALSE(child.runBackground());
        EXPECT_EQ(child.pid(), 0);
        EXPECT_EQ(log.records(),
                  std::vector<std::string>{"ERROR: failed executing '" + c.program + "' (" + c.reason + ")"});
        EXPECT_FALSE(child.wait());
        // The failed child was reaped: no zombie is left for the caller.
        EXPECT_EQ(children(), before);
    }
}

// A second start does not wait for the first child, nor does it fail: it logs a warning and the
// object goes on with the new child. The caller then has to reap the first one itself.
TEST_F(ChildProcessTest, StartingAgainWithoutWaitWarnsAndForgetsTheFirstChild)
{
    LogCapture log;
    ChildProcess child(script("twice", "exit 0\n"));
    ASSERT_TRUE(child.runBackground());
    // The second start replaces the PID in the object, so this copy is the one way left to reach
    // the first child.
    int first = child.pid();
    ASSERT_TRUE(child.run());
    EXPECT_TRUE(log.contains("WARNING: Did not wait on previously spawned helper"));
    EXPECT_EQ(child.pid(), 0);
    EXPECT_TRUE(child.exited());
    int status = 0;
    EXPECT_EQ(waitpid(first, &status, 0), first);  // the forgotten child, reaped here
    // Drops the earlier warning, which would otherwise satisfy the search after the third start.
    // That start must be silent because run() has already waited for its child.
    log.clear();
    ASSERT_TRUE(child.run());
    EXPECT_FALSE(log.contains("WARNING: Did not wait on previously spawned helper"));
}

TEST_F(ChildProcessTest, WaitWithoutAChild)
{
    LogCapture log;
    ChildProcess child("rpm");
    EXPECT_FALSE(child.wait());
    EXPECT_EQ(log.records(), std::vector<std::string>{});
}

TEST_F(ChildProcessTest, WaitFailureIsReportedAndRunStillSucceeds)
{
    // With SIGCHLD ignored the kernel reaps the child itself, so its status is lost.
    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ignore, &old);
    LogCapture log;
    ChildProcess child(script("reaped", "echo hello\n"));
    // The result is kept and asserted after SIGCHLD is restored; a failing ASSERT at this place
    // would leave the signal ignored for the tests that follow.
    bool started = child.run();
    sigaction(SIGCHLD, &old, nullptr);
    ASSERT_TRUE(started);
    EXPECT_TRUE(log.contains("INFO:   hello"));
    EXPECT_TRUE(log.contains("ERROR: failed recovering child exit status (No child processes)"));
    // The output was read in full but the way the child ended is unknown, so the exit state stays
    // at its initial values while the PID is cleared.
    EXPECT_FALSE(child.exited());
    EXPECT_EQ(child.exitCode(), -1);
    EXPECT_EQ(child.pid(), 0);
}

// The mask of ignored signals as the child's own process shows it; bit 13 is SIGPIPE.
const std::string SHOW_IGNORED = "grep '^SigIgn:' /proc/self/status";

// Tells whether a "SigIgn:" line has SIGPIPE in its mask. The mask is hexadecimal with signal n at
// bit n - 1, so SIGPIPE, 13, is 1 << 12 = 0x1000: a value ending in 1000 gives true, one ending in
// 0000 gives false.
bool pipeIgnored(const std::string &sigIgnLine)
{
    // The search starts at 7, the length of "SigIgn:", and skips the tab. A line without a value
    // makes substr or stoull throw, so a failed read does not pass as "not ignored".
    unsigned long long mask = std::stoull(sigIgnLine.substr(sigIgnLine.find_first_not_of(" \t", 7)), nullptr, 16);
    return (mask & (1ull << (SIGPIPE - 1))) != 0;
}

TEST_F(ChildProcessTest, SigpipeIsBackAtItsDefaultInTheChild)
{
    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    // An ignored signal stays ignored across fork and exec, so the children inherit this unless
    // the code under test undoes it.
    sigaction(SIGPIPE, &ignore, &old);

    // A plain fork and exec keeps the ignored disposition: the check can see the fault.
    std::string inherited = m_dir.file("inherited");
    int shell = runShell(SHOW_IGNORED + " > " + inherited);

    LogCapture log(INFO);
    ChildProcess child(script("sigpipe", SHOW_IGNORED + "\n"));
    bool started = child.run();
    std::string background = m_dir.file("background");
    ChildProcess detached(script("sigpipe-bg", SHOW_IGNORED + " > " + background + "\n"));
    // Waiting matters for more than the exit state: the script has to finish writing its file
    // before that is read below.
    bool detachedStarted = detached.runBackground() && detached.wait();
    sigaction(SIGPIPE, &old, nullptr);

    ASSERT_EQ(shell, 0);
    EXPECT_TRUE(pipeIgnored(readFile(inherited)));
    ASSERT_TRUE(started);
    std::vector<std::string> records = log.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].rfind("INFO:   SigIgn:", 0), 0u) << records[1];
    // Cuts off "INFO:" and three blanks, 8 characters, so the text begins with "SigIgn:" as
    // pipeIgnored() expects.
    EXPECT_FALSE(pipeIgnored(records[1].substr(8)));
    ASSERT_TRUE(detachedStarted);
    EXPECT_FALSE(pipeIgnored(readFile(background)));
}

TEST_F(ChildProcessTest, ABackgroundProcessHoldingTheOutputDoesNotHangTheRun)
{
    // The hook leaves a process running that keeps the hook's standard output open.
    std::string pidFile = m_dir.file("sleeper");
    // The sleeper inherits the pipe, so the end of the output would come after 30 seconds. The
    // limit of 10 seconds lies below that and passes only if the run ends with the script. The 200
    // lines check that output already in the pipe is not lost by stopping early.
    std::string program = script("hook", "for i in $(seq 1 200); do echo \"line $i\"; done\nsleep 30 &\necho $! > " +
                                             pidFile + "\necho started\nexit 5\n");
    LogCapture log(INFO);
    ChildProcess child(program);
    auto before = std::chrono::steady_clock::now();
    bool started = child.run();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - before).count();
    std::string sleeper = readFile(pidFile);
    // An empty file would give PID 0, and kill(0, SIGKILL) hits the whole process group, this test
    // included. The sleeper is ended before the assertions, so that a failure does not leave it
    // running.
    if (!sleeper.empty())
        kill(std::atoi(sleeper.c_str()), SIGKILL);
    ASSERT_TRUE(started);
    EXPECT_LT(seconds, 10);
    EXPECT_TRUE(child.exited());
    EXPECT_EQ(child.exitCode(), 5);
    std::vector<std::string> records = log.records();
    // One header, 200 numbered lines and "started". With the header at index 0, line n is found at
    // index n.
    ASSERT_EQ(records.size(), 202u);
    EXPECT_EQ(records[0], "INFO: " + program + " output:");
    EXPECT_EQ(records[1], "INFO:   line 1");
    EXPECT_EQ(records[200], "INFO:   line 200");
    EXPECT_EQ(records[201], "INFO:   started");
}

// Here the pipe stays open and is also refilled without pause, so waiting for a quiet moment would
// not end the run either.
TEST_F(ChildProcessTest, ABackgroundProcessThatKeepsWritingDoesNotHangTheRun)
{
    LogCapture log(INFO);
    ChildProcess child(script("hook", "echo first\nyes never-ending &\nexit 0\n"));
    auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(child.run());
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - before).count();
    EXPECT_LT(seconds, 10);
    EXPECT_TRUE(child.exited());
    std::vector<std::string> records = log.records();
    // How many lines of yes get logged depends on timing, so the count has just a lower bound: the
    // header and "first", which is written before yes is started.
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[1], "INFO:   first");
    // yes ends by SIGPIPE once the pipe is closed.
}

TEST_F(ChildProcessTest, OutputWrittenWhileTheChildRunsLongIsAllLogged)
{
    // Output arrives in bursts with pauses longer than the reader's child check.
    LogCapture log(INFO);
    // "tw" and "o" come 0.3 seconds apart and must still form the single record "two": an
    // unfinished line is held until its newline arrives.
    ChildProcess child(script("slow", "echo one\nsleep 0.3\nprintf 'tw'\nsleep 0.3\necho o\nsleep 0.3\necho three\n"));
    ASSERT_TRUE(child.run());
    EXPECT_EQ(log.records(), (std::vector<std::string>{"INFO: " + child.program() + " output:", "INFO:   one",
                                                       "INFO:   two", "INFO:   three"}));
}

// EXPECT_EXIT runs its block in a separate process, so closing the streams does not harm the test
// program. The log file is opened before they are closed and thus takes none of the freed numbers.
// Exit status 3 means that the log file could not be opened, 4 that the run failed.
TEST_F(ChildProcessTest, APipeOnAClosedStandardStreamStillCarriesTheOutput)
{
    std::string program = script("hello", "echo hello\necho world >&2\n");
    // The system hands out the lowest free number first. With {0, 1} closed, a pipe opened next
    // reads on 0 and writes on 1, which is standard output already.
    const std::vector<std::vector<int>> closedSets = {{0}, {0, 1}, {1, 2}, {0, 1, 2}};
    for (const std::vector<int> &closed : closedSets) {
        // The size and the first number keep the names apart: log10, log20, log21 and log30.
        std::string logPath = m_dir.file("log" + std::to_string(closed.size()) + std::to_string(closed[0]));
        // In a child of the test: the pipe lands on the closed numbers, and for some of
        // them its write end already is one of the program's standard streams.
        EXPECT_EXIT(
            {
                theLogger().setStderr(false);
                if (!theLogger().addLogFile(logPath, TRACE, false))
                    _exit(3);
                for (int fd : closed)
                    close(fd);
                ChildProcess child(program);
                bool ok = child.run() && child.exited() && child.exitCode() == 0;
                _exit(ok ? 0 : 4);
            },
            ::testing::ExitedWithCode(0), "");
        std::string text = readFile(logPath);
        EXPECT_NE(text.find("INFO:   hello\nINFO:   world\n"), std::string::npos) << text;
    }
}

}  // namespace
