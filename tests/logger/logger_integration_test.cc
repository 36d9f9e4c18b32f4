// The application logger as the daemon sets it up, in a child process,
// against a local stand-in for the error-reporting service.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "tests/logger/collector.h"
#include "tests/testing/testing.h"

namespace gateway::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kAuth =
    "Sentry sentry_version=7, sentry_client=tarvo-gateway-report/1.0.0, sentry_key=publickey";

// Steps one byte past each match, so overlapping matches count: "aa" is found twice in "aaa".
int CountOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// Runs log_probe as a child process and checks its exit, standard error, log file and stored
// requests. GoogleTest makes a new fixture, and so a new dir_, for every test.
class LoggerIntegrationTest : public ::testing::Test {
 protected:
  // PROBE_DEBUG is not among these; a test that wants debug lines adds it. The "gw-42" comes back
  // at the end of the event's server_name.
  std::map<std::string, std::string> Env(const std::string& dsn) {
    return {{"SENTRY_DSN", dsn},
            {"TARVO_GATEWAY_LOG_DIR", dir_.path()},
            {"PROBE_GATEWAY_UID", "gw-42"},
            {"SENTRY_RELEASE", ""}};
  }
  std::string Probe() { return BinaryPath("tests/logger/log_probe"); }

  TempDir dir_;
};

TEST_F(LoggerIntegrationTest, WarningAndErrorArriveAsEventsInfoNever) {
  Collector collector;
  Subprocess probe({Probe(), "debug:Pull data", "info:Connected to MQTT broker",
                    "warn:Error getting data: unavailable", "error:Error publishing data to MQTT: timeout"},
                   Env(collector.Dsn()));
  // The probe prints this after its last message and then pauses, so it stays alive while reports
  // may still be on their way.
  ASSERT_TRUE(probe.WaitForOutput("probe done", absl::Seconds(30), /*from_stdout=*/true));
  // Waits for at least two, so a surplus report doesn't hold the wait up; the exact count is
  // checked after the probe has stopped.
  ASSERT_TRUE(Eventually([&] { return collector.Requests().size() >= 2; }, absl::Seconds(30)));
  probe.Stop();

  // Reports are sent in order, so an info report would have come first.
  const std::vector<Collector::Request> requests = collector.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::pair<std::string, std::string> expected[] = {
      {"warning", "Error getting data: unavailable"}, {"error", "Error publishing data to MQTT: timeout"}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].target, "/api/42/envelope/");
    EXPECT_EQ(requests[i].headers.at("x-sentry-auth"), kAuth);
    const nlohmann::json event = Collector::Event(requests[i]);
    EXPECT_EQ(event["level"], expected[i].first);
    EXPECT_EQ(event["message"], expected[i].second);
    EXPECT_EQ(event["server_name"], "tarvo-gateway-mqtt-gw-42");
    EXPECT_EQ(event["environment"], "production");
  }

  const std::string err = probe.Stderr();
  EXPECT_EQ(ReadFile(dir_.File("mqttLogs.log")), err);
  // Three lines for four messages: info, warn and error, with debug left out as PROBE_DEBUG isn't
  // set. The info line is logged here though it must make no report.
  EXPECT_EQ(CountOf(err, "\n"), 3);
  EXPECT_THAT(err, Not(HasSubstr("Pull data")));
  EXPECT_THAT(err, Not(HasSubstr("publickey")));
}

TEST_F(LoggerIntegrationTest, FatalReportArrivesBeforeExit) {
  // The collector waits 300 ms before it reads. A probe that exited without waiting for its report
  // would most likely be gone before the request is stored, and the count below, taken without
  // Eventually, would be 0.
  Collector collector(Collector::Mode::kAnswer, absl::Milliseconds(300));
  Subprocess probe({Probe(), "fatal:Error connecting to MQTT broker: refused"}, Env(collector.Dsn()));
  // Status 1 shows that the fatal message ended the process; had Log.Fatal returned, the probe
  // would print "probe done" and pause until the time ran out.
  ASSERT_EQ(probe.Wait(absl::Seconds(30)), 1);
  const std::vector<Collector::Request> requests = collector.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(Collector::Event(requests[0])["level"], "fatal");
  EXPECT_EQ(Collector::Event(requests[0])["message"], "Error connecting to MQTT broker: refused");
  EXPECT_THAT(ReadFile(dir_.File("mqttLogs.log")),
              HasSubstr("level=fatal msg=\"Error connecting to MQTT broker: refused\""));
}

// A service that accepts and never answers, or none at all, costs only the
// reports: the fatal exit still comes.
TEST_F(LoggerIntegrationTest, FatalExitsWithSilentOrMissingService) {
  Collector silent(Collector::Mode::kNeverAnswer);
  for (const std::string& dsn : {silent.Dsn(), std::string()}) {
    SCOPED_TRACE(dsn);
    // The warning comes first so that, with the silent collector, a report may already be stuck
    // when the fatal one follows: that collector takes one connection and holds it open.
    Subprocess probe({Probe(), "warn:first", "fatal:Error creating config"}, Env(dsn));
    EXPECT_EQ(probe.Wait(absl::Seconds(30)), 1);
    EXPECT_THAT(probe.Stderr(), HasSubstr("level=fatal msg=\"Error creating config\""));
  }
}

TEST_F(LoggerIntegrationTest, InvalidDsnEndsStart) {
  // SetupLogger runs ahead of the message loop, so a failed start must leave no trace of "never".
  // The key sits in the DSN's user part, and the error line must not repeat it.
  Subprocess probe({Probe(), "info:never"}, Env("ftp://secretkey@reports.example/1"));
  ASSERT_EQ(probe.Wait(absl::Seconds(30)), 1);
  EXPECT_THAT(probe.Stderr(), HasSubstr("Error intialize Sentry: DsnParseError: invalid scheme"));
  EXPECT_THAT(probe.Stderr(), Not(HasSubstr("secretkey")));
  EXPECT_THAT(probe.Stderr(), Not(HasSubstr("never")));
}

TEST_F(LoggerIntegrationTest, UnwritableLogDirectoryReportsEveryLine) {
  // A plain file where a directory is needed makes the path fail with ENOTDIR, even for root, whom
  // permission bits would not stop.
  WriteFile(dir_.File("plain"), "");
  std::map<std::string, std::string> env = Env("");
  env["TARVO_GATEWAY_LOG_DIR"] = dir_.File("plain/logs");
  Subprocess probe({Probe(), "info:Connected to MQTT broker", "info:Published 3 messages"}, env);
  ASSERT_TRUE(probe.WaitForOutput("probe done", absl::Seconds(30), /*from_stdout=*/true));
  probe.Stop();
  const std::vector<std::string> lines = absl::StrSplit(probe.Stderr(), '\n', absl::SkipEmpty());
  // Two messages, each followed by its failure line: messages at 0 and 2, failures at 1 and 3.
  // SkipEmpty drops the empty piece after the last newline.
  ASSERT_EQ(lines.size(), 4u) << probe.Stderr();
  for (size_t i : {1u, 3u}) {
    EXPECT_EQ(lines[i], "Failed to write to log, error getting log file info: stat " +
                            dir_.File("plain/logs/mqttLogs.log") + ": not a directory");
  }
  EXPECT_THAT(lines[0], HasSubstr("msg=\"Connected to MQTT broker\""));
  EXPECT_THAT(lines[2], HasSubstr("msg=\"Published 3 messages\""));
}

// A link planted under the log file's name is never written through: the
// lines still reach standard error, each followed by the writer's error.
TEST_F(LoggerIntegrationTest, LinkedLogFileIsNotWrittenThrough) {
  TempDir outside;
  WriteFile(outside.File("secret"), "root only\n");
  // Sets the mode whatever the umask, so the check at the end also catches a chmod that went
  // through the link.
  ASSERT_EQ(::chmod(outside.File("secret").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(outside.File("secret").c_str(), dir_.File("mqttLogs.log").c_str()), 0);
  Subprocess probe({Probe(), "info:Connected to MQTT broker", "warn:Published 0 messages"}, Env(""));
  ASSERT_TRUE(probe.WaitForOutput("probe done", absl::Seconds(30), /*from_stdout=*/true));
  probe.Stop();
  const std::vector<std::string> lines = absl::StrSplit(probe.Stderr(), '\n', absl::SkipEmpty());
  ASSERT_EQ(lines.size(), 4u) << probe.Stderr();
  EXPECT_THAT(lines[0], HasSubstr("msg=\"Connected to MQTT broker\""));
  EXPECT_THAT(lines[2], HasSubstr("msg=\"Published 0 messages\""));
  for (size_t i : {1u, 3u}) {
    EXPECT_EQ(lines[i], "Failed to write to log, can't open new logfile: open " + dir_.File("mqttLogs.log") +
                            ": too many levels of symbolic links");
  }
  EXPECT_EQ(ReadFile(outside.File("secret")), "root only\n");
  struct stat st;
  ASSERT_EQ(::stat(outside.File("secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Runs the probe with standard error on a stream socket of the test's own,
// standing in for the journal's, and JOURNAL_STREAM set by `journal_stream`
// (given the socket's "<dev>:<ino>"). Gives what arrived on the socket once
// the probe has ended.
std::string RunWithSocketAsStandardError(const std::vector<std::string>& argv,
                                         const std::map<std::string, std::string>& env,
                                         const std::function<std::string(const std::string&)>& journal_stream) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return "socketpair failed";
  struct stat st;
  ::fstat(fds[1], &st);
  // The child's descriptor 2 will be a duplicate of fds[1], so fstat there gives the same device
  // and inode as here.
  const std::string value = journal_stream(absl::StrCat(st.st_dev, ":", st.st_ino));
  const pid_t pid = ::fork();
  // The copy that dup2 puts on descriptor 2 stays open across execv, while both originals close
  // there by SOCK_CLOEXEC. Variables are set in the child alone, so the test's own environment
  // stays as it was.
  if (pid == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    if (value.empty()) {
      ::unsetenv("JOURNAL_STREAM");
    } else {
      ::setenv("JOURNAL_STREAM", value.c_str(), 1);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent's copy of fds[1] has to be closed by now, or read would not report the end when the
  // probe exits.
  std::string received;
  char buf[4096];
  while (true) {
    pollfd p{fds[0], POLLIN, 0};
    // Gives up after 30 seconds without data and returns what has come so far; the SIGKILL below
    // then ends a probe that still runs.
    if (::poll(&p, 1, 30000) <= 0) break;
    const ssize_t n = ::read(fds[0], buf, sizeof(buf));
    if (n <= 0) break;  // the probe ended (it ends with a fatal message)
    received.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return received;
}

// On the journal's stream every line starts with its priority; the log file
// and standard error elsewhere stay as they were.
TEST_F(LoggerIntegrationTest, JournalStreamLinesCarryTheirPriority) {
  std::map<std::string, std::string> env = Env("");
  env["PROBE_DEBUG"] = "1";
  // One message per level, with fatal last because it ends the probe, which closes the socket and
  // lets the helper's reading finish.
  const std::vector<std::string> argv = {Probe(), "debug:Pull data", "info:Connected", "warn:Slow",
                                         "error:Error getting data: x", "fatal:Error connecting"};
  const std::string journal =
      RunWithSocketAsStandardError(argv, env, [](const std::string& self) { return self; });
  const std::vector<std::string> lines = absl::StrSplit(journal, '\n', absl::SkipEmpty());
  ASSERT_EQ(lines.size(), 5u) << journal;
  // The numbers are syslog priorities: 7 debug, 6 info, 4 warning, 3 error and 2 critical, used
  // here for fatal. A message with spaces is expected in quotes, a single word without.
  const char* const kWant[][2] = {{"<7>time=", "level=debug msg=\"Pull data\""},
                                  {"<6>time=", "level=info msg=Connected"},
                                  {"<4>time=", "level=warning msg=Slow"},
                                  {"<3>time=", "level=error msg=\"Error getting data: x\""},
                                  {"<2>time=", "level=fatal msg=\"Error connecting\""}};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].substr(0, 8), kWant[i][0]) << lines[i];
    EXPECT_THAT(lines[i], HasSubstr(kWant[i][1]));
  }
  const std::string file = ReadFile(dir_.File("mqttLogs.log"));
  // Five lines give four matches, as the first has no newline before it; the next check covers
  // that one. The file is read before the runs below log to the same directory.
  EXPECT_EQ(CountOf(file, "\ntime="), 4) << file;
  EXPECT_EQ(file.substr(0, 5), "time=") << file;
  EXPECT_THAT(file, Not(HasSubstr("<"))) << file;

  // Another stream named (standard error redirected by a wrapper), or none:
  // no prefixes.
  for (const auto& other : std::vector<std::function<std::string(const std::string&)>>{
           [](const std::string& self) { return self + "0"; }, [](const std::string&) { return ""; }}) {
    // An extra digit turns "8:1234" into "8:12340", which names another inode; an empty value
    // makes the helper unset JOURNAL_STREAM.
    const std::string text = RunWithSocketAsStandardError(argv, env, other);
    const std::vector<std::string> plain = absl::StrSplit(text, '\n', absl::SkipEmpty());
    ASSERT_EQ(plain.size(), 5u) << text;
    for (const std::string& line : plain) EXPECT_EQ(line.substr(0, 5), "time=") << line;
  }
}

// The writer's failure lines are errors to the journal.
TEST_F(LoggerIntegrationTest, JournalStreamFailureLinesAreErrors) {
  WriteFile(dir_.File("plain"), "");
  std::map<std::string, std::string> env = Env("");
  env["TARVO_GATEWAY_LOG_DIR"] = dir_.File("plain/logs");
  // Info is 6 and fatal is 2, yet both failure lines must carry 3. The fatal message also ends the
  // probe, so the helper sees the end of the stream.
  const std::string journal = RunWithSocketAsStandardError({Probe(), "info:Connected", "fatal:End"}, env,
                                                           [](const std::string& self) { return self; });
  const std::vector<std::string> lines = absl::StrSplit(journal, '\n', absl::SkipEmpty());
  ASSERT_EQ(lines.size(), 4u) << journal;
  EXPECT_EQ(lines[0].substr(0, 8), "<6>time=");
  EXPECT_EQ(lines[1].substr(0, 26), "<3>Failed to write to log,");
  EXPECT_EQ(lines[2].substr(0, 8), "<2>time=");
  EXPECT_EQ(lines[3].substr(0, 26), "<3>Failed to write to log,");
}

}  // namespace
}  // namespace gateway::testing
