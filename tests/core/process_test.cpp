/*
 * Runs real programs such as cat, sh and sleep to check how child processes are started, fed,
 * watched and ended. The usual path is start, then taking a pipe end with take_stdin or
 * take_stdout, then reap, with kill_tree before it when the child would otherwise run on. A
 * descriptor that was taken belongs to the test, which closes it. Noticing an exit and reaping it
 * are separate steps, because the process id stays reserved for the child until it is reaped.
 */
#include "studio-core/process.hpp"

#include "fakes/process_probe.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

namespace process = studio_core::process;
using process::Child;
using process::Spawn;
using process::Written;

namespace {

class ProcessTest : public ::testing::Test {
protected:
    // Writes to a closed pipe must report EPIPE, as in the application.
    void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
};

// Returns null after recording the failure, so callers must stop with ASSERT_TRUE before they use
// the child.
std::shared_ptr<Child> start(std::string program, std::vector<std::string> args,
                             std::vector<std::string> env = {}) {
    Spawn spawn;
    spawn.program = std::move(program);
    spawn.args = std::move(args);
    spawn.env = std::move(env);
    auto child = Child::spawn(spawn);
    if (!child) ADD_FAILURE() << child.error();
    return child ? *child : nullptr;
}

// Takes over the descriptor and closes it. It returns once every write end is closed, so a child
// that keeps its output open would block it.
std::string read_to_end(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

std::chrono::steady_clock::time_point in(std::chrono::milliseconds delay) {
    return std::chrono::steady_clock::now() + delay;
}

}  // namespace

TEST_F(ProcessTest, ChildSeesOnlyTheGivenEnvironment) {
    // env prints the environment it was given, so an inherited variable would appear as an extra
    // line.
    auto child = start("/usr/bin/env", {}, {"ONLY=1", "ALSO=two words"});
    ASSERT_TRUE(child);
    EXPECT_EQ(read_to_end(child->take_stdout()), "ONLY=1\nALSO=two words\n");
    int status = child->reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(ProcessTest, ChildLeadsItsOwnProcessGroup) {
    auto child = start("/bin/sleep", {"600"});
    ASSERT_TRUE(child);
    EXPECT_EQ(::getpgid(child->pid()), child->pid());
    EXPECT_NE(::getpgid(child->pid()), ::getpgrp());
    // Without the kill, reap would wait ten minutes for sleep to finish.
    child->kill_tree();
    int status = child->reap();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST_F(ProcessTest, ExitIsSeenWithoutReapingAndReapingRepeatsTheStatus) {
    auto running = start("/bin/sleep", {"600"});
    ASSERT_TRUE(running);
    EXPECT_FALSE(running->exited());
    // A zero timeout looks once and returns at once; the -1 used below waits without a limit.
    EXPECT_FALSE(running->wait_exit(std::chrono::milliseconds(0)));
    running->kill_tree();
    running->reap();

    auto child = start("/bin/sh", {"-c", "exit 3"});
    ASSERT_TRUE(child);
    EXPECT_TRUE(child->wait_exit(std::chrono::milliseconds(-1)));
    EXPECT_TRUE(child->exited());
    // Still our unreaped child: the kernel keeps its exit status for us.
    siginfo_t info{};
    // WNOWAIT leaves the child waitable, so this look does not use up the status that reap needs
    // next.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOHANG | WNOWAIT), 0);
    EXPECT_EQ(info.si_pid, child->pid());
    int status = child->reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
    // The kernel gives out an exit status once, so the second call has to answer from a stored
    // copy.
    EXPECT_EQ(child->reap(), status);
    child->kill_tree();  // after reaping, nothing may be signalled any more
}

TEST_F(ProcessTest, PipesCarryInputAndOutputAndAreHandedOverOnce) {
    auto child = start("/bin/cat", {});
    ASSERT_TRUE(child);
    int in_fd = child->take_stdin();
    ASSERT_GE(in_fd, 0);
    EXPECT_EQ(child->take_stdin(), -1);
    // The write end must be closed after this, since cat ends only at end of input and read_to_end
    // would otherwise wait for ever.
    EXPECT_EQ(process::write_until(in_fd, "hello\nworld", in(std::chrono::seconds(60))), Written::all);
    ::close(in_fd);
    EXPECT_EQ(read_to_end(child->take_stdout()), "hello\nworld");
    EXPECT_EQ(child->take_stdout(), -1);
    child->reap();
}

TEST_F(ProcessTest, KillTreeEndsAGrandchildThatLeftTheGroup) {
    // setsid moves the inner shell to a new session and group. It prints its own id and then
    // becomes sleep under that same id, while "wait" keeps the outer shell alive as its ancestor.
    auto child = start("/bin/sh", {"-c", "setsid /bin/sh -c 'echo $$; exec /bin/sleep 600' & wait"});
    ASSERT_TRUE(child);
    int out = child->take_stdout();
    std::string line;
    // Reads byte by byte up to the line break, because the grandchild holds the pipe open for 600
    // seconds and reading to the end would hang.
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out);
    pid_t grandchild = static_cast<pid_t>(std::stol(line));
    // Confirms that a signal to the child's group alone would miss the grandchild.
    ASSERT_NE(::getpgid(grandchild), child->pid());

    child->kill_tree();
    child->reap();
    EXPECT_TRUE(fakes::ended(grandchild));
}

TEST_F(ProcessTest, MissingProgramIsNotStarted) {
    Spawn spawn;
    spawn.program = "/nonexistent/program";
    // The failure is reported by spawn itself, not later as an exit status of a started child.
    EXPECT_FALSE(Child::spawn(spawn).ok());
}

TEST_F(ProcessTest, WriteToAReaderThatNeverReadsStopsAtTheDeadline) {
    auto child = start("/bin/sleep", {"600"});
    ASSERT_TRUE(child);
    int in_fd = child->take_stdin();
    std::string big(4 * 1024 * 1024, 'x');  // far more than a pipe holds
    // sleep never reads, so the pipe fills up and the rest cannot be delivered. The deadline has
    // to end the call even after part of the text was accepted.
    EXPECT_EQ(process::write_until(in_fd, big, in(std::chrono::milliseconds(200))), Written::timed_out);
    ::close(in_fd);
    child->kill_tree();
    child->reap();
}

TEST_F(ProcessTest, WriteToAReaderThatIsGoneFails) {
    auto child = start("/bin/true", {});
    ASSERT_TRUE(child);
    int in_fd = child->take_stdin();
    // Reaping first makes sure the reader is gone before the write. The write then fails with
    // EPIPE long before the 60-second deadline.
    child->reap();
    EXPECT_EQ(process::write_until(in_fd, "request\n", in(std::chrono::seconds(60))), Written::failed);
    ::close(in_fd);
}
