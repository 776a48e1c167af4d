#include "runner.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include "oci/helper_boundary/channel.hpp"
#include "oci/helper_boundary/daemon/config_json.hpp"
#include "oci/helper_boundary/daemon/helper_session.hpp"
#include "support/sys.hpp"
#include "tree_removal.hpp"

namespace vsb::run {

namespace {

void say(const std::string& text) {
  const std::string line = "velmora-run: " + text + "\n";
  (void)sys::write(STDERR_FILENO, std::as_bytes(std::span(line)));
}

// The scratch directory of this run and what to do with it afterwards.
struct Scratch {
  std::string path;
  bool created = false;  // made here, so removed whole; else only emptied
  bool keep = false;

  ~Scratch() {
    if (path.empty()) return;
    if (keep) {
      say("kept the scratch directory; the build's changes are in " + path + "/upper");
      return;
    }
    auto removed = created ? remove_tree(path) : remove_contents(path);
    if (!removed) say("failed to clean the scratch directory: " + removed.error().one_line());
  }
};

Result<std::string> make_temporary_directory() {
  const char* base = ::getenv("TMPDIR");
  std::string pattern = (base != nullptr && *base != '\0') ? base : "/tmp";
  pattern += "/velmora-run.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail(Error::os(errno).context("failed to create a scratch directory from " + pattern));
  }
  return pattern;
}

// SIGINT and SIGTERM arrive on a descriptor instead of ending velmora-run,
// so they can be passed on to the helper.
Result<OwnedFd> take_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
    return fail(Error::os(errno).context("failed to block SIGINT and SIGTERM"));
  }
  auto fd = sys::signalfd(set, SFD_NONBLOCK);
  if (!fd) return fail(Error::os(fd.error()).context("failed to create a signal descriptor"));
  return std::move(*fd);
}

// Ends an exchange that did not go through: the helper is asked to go (it
// is killed outright when velmora-run is the one at fault, or when a stop
// was asked for before the sandbox's init existed and so nothing would take
// the SIGTERM), every pipe is closed so that it cannot wait for us, and its
// status is the result.
int abandon(daemon::HelperSession& session, const std::optional<Error>& own_fault, int own_status) {
  if (own_fault) say(own_fault->one_line());
  if (own_fault || (session.stop_requested() && !session.init_pid())) (void)session.signal_helper(SIGKILL);
  session.close_config();
  session.close_sync();
  session.close_ready();
  auto ended = session.wait();
  if (!ended) {
    say(ended.error().one_line());
    return kRunnerFailure;
  }
  if (own_fault) return own_status;
  return ended->status();
}

}  // namespace

int run_build(const RunOptions& options, const std::string& helper) {
  (void)::signal(SIGPIPE, SIG_IGN);
  auto stop_signals = take_stop_signals();
  if (!stop_signals) {
    say(stop_signals.error().one_line());
    return kRunnerFailure;
  }

  Scratch scratch;
  scratch.keep = options.keep_scratch;
  if (options.scratch) {
    scratch.path = *options.scratch;
  } else {
    auto made = make_temporary_directory();
    if (!made) {
      say(made.error().one_line());
      return kRunnerFailure;
    }
    scratch.path = std::move(*made);
    scratch.created = true;
  }

  auto config = daemon::encode_child_config(child_config_for(options, scratch.path));
  if (!config) {
    say(config.error().one_line());
    return kRunnerFailure;
  }

  daemon::LaunchOptions launch;
  launch.helper = helper;
  launch.args = {daemon::protocol_argument()};
  if (options.network_isolated) launch.args.push_back("--network-isolated");
  // The build's standard streams are velmora-run's own.
  launch.std_streams = {daemon::StdStream::inherit, daemon::StdStream::inherit, daemon::StdStream::inherit};
  auto started = daemon::HelperSession::start(launch);
  if (!started) {
    say(started.error().one_line());
    return kRunnerFailure;
  }
  daemon::HelperSession& session = *started;
  session.set_timeout(std::nullopt);
  session.forward_signals_from(stop_signals->get());

  // A failed read or write here means the helper has stopped talking: it
  // wrote its own report, and its status tells the rest.
  const std::optional<Error> peer;
  auto ready = session.read_ready_signal();
  if (!ready) return abandon(session, peer, 0);
  if (*ready != kHelperIdentity) {
    return abandon(session,
                   Error::msg("the helper speaks protocol " + to_text(*ready) + " but velmora-run speaks " +
                              to_text(kHelperIdentity)),
                   78);
  }
  if (auto mapped = session.write_id_maps(); !mapped) return abandon(session, mapped.error(), kRunnerFailure);
  if (session.stop_requested()) return abandon(session, peer, 0);
  if (auto sent = session.send_config(*config); !sent) return abandon(session, peer, 0);
  session.close_config();
  if (session.stop_requested()) return abandon(session, peer, 0);
  if (auto sent = session.send_sync_byte(kSyncFork); !sent) return abandon(session, peer, 0);
  if (auto init = session.read_init_record(); !init) return abandon(session, peer, 0);
  // From here the helper supervises: a forwarded SIGTERM ends the sandbox.
  if (!session.stop_requested()) {
    if (auto sent = session.send_sync_byte(kSyncSetup); !sent) return abandon(session, peer, 0);
  }
  session.close_sync();
  session.close_ready();

  auto ended = session.wait();
  if (!ended) {
    say(ended.error().one_line());
    return kRunnerFailure;
  }
  return ended->status();
}

}  // namespace vsb::run
