/*
 * Turns the command line into a RunOptions, and a RunOptions into the ChildConfig that the sandbox
 * helper is given. Parsing is a single pass over the arguments that stops at the first error, at a
 * help flag or at "--". What depends on the whole line, such as required options and the default
 * PATH, is settled after that pass, so options may come in any order before "--". The scratch
 * directory is passed to the second step separately, because it may only be created once parsing
 * is done.
 */
#include "run_options.hpp"

#include <algorithm>
#include <string_view>

namespace vsb::run {

namespace {

// An empty path stays empty instead of becoming cwd, so an empty --workspace is still caught by
// the check for a missing one. With cwd "/home/a", "src" gives "/home/a/src"; with cwd "/" it
// gives "/src", without a doubled slash. Parts such as ".." are kept.
std::string absolute(const std::string& cwd, const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  return cwd + (cwd.ends_with('/') ? "" : "/") + path;
}

}  // namespace

Result<RunOptions> parse_run_options(std::span<const std::string> args, const std::string& cwd) {
  RunOptions options;
  bool have_command = false;
  bool scratch_seen = false, helper_seen = false, workspace_seen = false, workdir_seen = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--") {
      // Everything after "--" belongs to the command, even words that look like options. They are
      // joined by single spaces into one shell text, so the borders between arguments are lost:
      // "echo" and "a b" become "echo a b".
      std::string command;
      for (std::size_t j = i + 1; j < args.size(); ++j) {
        if (j != i + 1) command += ' ';
        command += args[j];
      }
      options.command = std::move(command);
      have_command = i + 1 < args.size();
      break;
    }
    if (arg == "-h" || arg == "--help") {
      // Returns before the checks for required options, so help works on its own. An error in an
      // earlier argument still wins.
      options.help = true;
      return options;
    }
    // Flags without a value.
    if (arg == "--network-isolated") {
      options.network_isolated = true;
      continue;
    }
    if (arg == "--oom-victim") {
      options.oom_victim = true;
      continue;
    }
    if (arg == "--probe") {
      options.probe = true;
      continue;
    }
    if (arg == "--keep-scratch") {
      options.keep_scratch = true;
      continue;
    }
    // Options with a value: "--name VALUE" or "--name=VALUE".
    static constexpr std::string_view kValued[] = {"--layer",   "--workspace", "--cache", "--env",
                                                   "--workdir", "--scratch",   "--helper"};
    std::string_view name = arg;
    std::optional<std::string> value;
    // Splits at the first equals sign only, so "--env=A=b=c" gives the name "--env" and the value
    // "A=b=c". "--scratch=" gives an empty value, which counts as given, and the next argument is
    // then not consumed.
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = std::string(arg.substr(eq + 1));
    }
    // Also catches stray words and a flag written with a value: "--probe=1" did not match the
    // exact comparison above and its name isn't in this list.
    if (std::find(std::begin(kValued), std::end(kValued), name) == std::end(kValued)) {
      return fail("unknown option " + std::string(arg));
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail(std::string(name) + " needs a value");
      // Takes the next argument whatever it looks like, even "--", and moves i on so the loop
      // doesn't read it again as an option.
      value = args[++i];
    }
    // For options that hold one value, where a second would silently replace the first. A flag is
    // needed because the value can't tell: workdir starts out filled and a given value may be
    // empty.
    auto once = [&](bool& seen) -> Status {
      if (seen) return fail(std::string(name) + " given twice");
      seen = true;
      return {};
    };
    if (name == "--layer") {
      options.layers.push_back(absolute(cwd, *value));
    } else if (name == "--workspace") {
      if (auto s = once(workspace_seen); !s) return fail(std::move(s.error()));
      options.workspace = absolute(cwd, *value);
    } else if (name == "--cache") {
      // Splits at the first equals sign, so a target can't contain one but a source can. "/c=data"
      // gives target "/c" and a source below cwd; only the source is a host path.
      const auto eq = value->find('=');
      if (eq == std::string::npos || eq == 0) return fail("--cache takes TARGET=SOURCE, not " + *value);
      options.caches.push_back({value->substr(0, eq), absolute(cwd, value->substr(eq + 1))});
    } else if (name == "--env") {
      if (value->find('=') == std::string::npos) return fail("--env takes NAME=VALUE, not " + *value);
      options.env.push_back(*value);
    } else if (name == "--workdir") {
      if (auto s = once(workdir_seen); !s) return fail(std::move(s.error()));
      // Not passed through absolute(), since this path is inside the sandbox and cwd is a host
      // directory.
      options.workdir = *value;
    } else if (name == "--scratch") {
      if (auto s = once(scratch_seen); !s) return fail(std::move(s.error()));
      options.scratch = absolute(cwd, *value);
    } else if (name == "--helper") {
      if (auto s = once(helper_seen); !s) return fail(std::move(s.error()));
      options.helper = absolute(cwd, *value);
    }
  }
  if (options.layers.empty()) return fail("at least one --layer is required");
  if (options.workspace.empty()) return fail("--workspace is required");
  if (!have_command) {
    if (!options.probe) return fail("missing command: velmora-run [options] -- <command>");
    options.command = "true";  // a probe runs nothing, but a config has a command
  }
  // The equals sign is part of the prefix, so "PATHS=x" doesn't count as a PATH, while an empty
  // "PATH=" does and keeps the default out.
  const bool has_path = std::any_of(options.env.begin(), options.env.end(),
                                    [](const std::string& e) { return e.starts_with("PATH="); });
  if (!has_path) options.env.insert(options.env.begin(), kDefaultPath);
  return options;
}

// Leaves out what concerns only velmora-run: helper, keep_scratch and help. scratch_dir comes from
// the caller because options.scratch is unset when a temporary directory is used.
ChildConfig child_config_for(const RunOptions& options, const std::string& scratch_dir) {
  ChildConfig config;
  config.layer_dirs = options.layers;
  config.scratch_dir = scratch_dir;
  config.workspace = options.workspace;
  config.cache_mounts = options.caches;
  config.command = options.command;
  config.env = options.env;
  config.working_dir = options.workdir;
  config.network_isolated = options.network_isolated;
  config.oom_victim = options.oom_victim;
  config.probe = options.probe;
  return config;
}

// The defaults and the exit statuses 2 and 125 are written out by hand here, so they have to be
// changed together with the code that sets them.
std::string usage_text() {
  return "usage: velmora-run [options] -- <command>\n"
         "Runs <command> with /bin/sh -c in a sandbox made by velmora-sandbox, playing the daemon.\n"
         "\n"
         "  --layer DIR            an image layer (repeatable; the first is the topmost)\n"
         "  --workspace DIR        host directory bound at /workspace (required)\n"
         "  --cache TARGET=SOURCE  bind host directory SOURCE at TARGET (repeatable)\n"
         "  --env NAME=VALUE       an environment entry of the command (repeatable);\n"
         "                         without a PATH entry the command gets a standard PATH\n"
         "  --workdir DIR          starting directory in the sandbox (default /workspace)\n"
         "  --network-isolated     give the sandbox its own network namespace\n"
         "  --oom-victim           make the build the kernel's preferred OOM victim\n"
         "  --probe                set the sandbox up completely, then exit 0 without the command\n"
         "  --scratch DIR          an empty directory for the overlay's upper, work and merged\n"
         "                         directories (default: a fresh one under $TMPDIR or /tmp)\n"
         "  --keep-scratch         keep the scratch directory and print where the changes are\n"
         "  --helper PATH          the helper binary (default: velmora-sandbox next to velmora-run)\n"
         "\n"
         "The exit status is the command's, or 128 + signal; 2 for a usage error and 125\n"
         "when velmora-run itself fails. SIGINT and SIGTERM are passed on as SIGTERM.\n";
}

}  // namespace vsb::run
