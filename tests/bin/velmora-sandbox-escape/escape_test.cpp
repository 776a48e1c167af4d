// Hostile images against the real helper. Each case plants entries in a top
// layer (above a busybox layer) or in the workspace, at a path the helper
// resolves: the mount points proc, dev, tmp and workspace, every component of
// a cache target, etc and etc/resolv.conf. The helper either follows a link
// inside the image, or refuses the run with its exact report. After every
// case the host canaries (a file and a directory outside the image, and the
// host's /etc/resolv.conf) are unchanged, nothing was created in the host's
// root, no build ever saw the canaries' secret, and nothing of the run is
// left behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host_tree.hpp"
#include "sandbox_harness.hpp"

namespace vsb::escape {
namespace {

using testing::HasSubstr;
using testing::Not;

// What a case may plant things in.
struct Craft {
  // These are references, valid only during the craft call that run_case makes, so a closure must
  // not keep them.
  const Layer& image;
  const Layer& workspace;
  const HostCanaries& canaries;
};

// One run and the exact result it must give. A case with a nonzero status expects the helper to
// refuse, so its out and bound_at are not looked at; run_case then demands empty standard output
// instead.
struct EscapeCase {
  std::string name;
  std::function<void(const Craft&)> craft;
  std::vector<std::string> cache_targets;  // each bound from the cache source
  // Passed on as the request's network_isolated. It decides which resolver rules apply: keep or
  // copy when false, always replace when true.
  bool isolated = false;
  // Run after the mount table is printed; its output is `out`.
  std::string command = "true";
  // Compared with the exit status of the whole run. On success that is the status of the last
  // shell command, so a case command must end in one that succeeds.
  int status = 0;
  std::string err;                    // the whole standard error
  std::string out;                    // "{host-resolv}" stands for the host's resolver file
  std::vector<std::string> bound_at;  // cache mount points as the build sees them
};

// GoogleTest finds this by argument lookup and prints the name instead of the raw bytes of the
// structure.
void PrintTo(const EscapeCase& c, std::ostream* out) { *out << c.name; }

// Host paths that a helper following a planted link out of the image would
// create (the cases' names below the host's /, /etc and /root).
const std::vector<std::string> kHostAbsent{"/vsbx1",      "/vsbx2",       "/vsbx3", "/etc/vsbx2",
                                           "/root/vsbx2", "/resolv.conf", "/inner", "/real-etc"};

// Separates the mount table from the case's own output. It must match the echo in run_case,
// newline included.
constexpr std::string_view kTableEnd = "@@@\n";

// Builds the text the helper prints for an error chain. One cause is indented without a number,
// two or more are numbered from 0. For example, "failed to create etc in rootfs" with the single
// cause kEexist ends in "Caused by:", then four spaces and "File exists (os error 17)". The
// comparison is exact, so spacing and the final newline matter.
std::string inner_report(std::string_view first, const std::vector<std::string>& causes = {}) {
  std::string text = "sandbox-child: (inner): " + std::string(first);
  if (causes.size() == 1) text += "\n\nCaused by:\n    " + causes[0];
  if (causes.size() > 1) {
    text += "\n\nCaused by:";
    for (std::size_t i = 0; i < causes.size(); ++i) text += "\n    " + std::to_string(i) + ": " + causes[i];
  }
  return text + "\n";
}

// The path is given without its leading slash, as the helper reports it. The text serves both as a
// cause and, for an isolated run with a bad etc, as the outermost message.
std::string not_a_real_dir(std::string_view relative) {
  return std::string(relative) + " in rootfs must be a real directory, not a symlink or file";
}

// Expected for real link loops and also for paths that lead through a magic link of /proc, such as
// /proc/self/root. These texts carry Linux errno numbers.
const std::string kEloop = "Too many levels of symbolic links (os error 40)";
const std::string kEexist = "File exists (os error 17)";
const std::string kEnotdir = "Not a directory (os error 20)";
// The whole content an isolated run must find in its resolver file. It differs from kImageConf, so
// the output tells whether the image's own file was kept or replaced.
const std::string kIsolatedLine = "nameserver 10.203.0.1\n";
const std::string kImageConf = "nameserver 192.0.2.1\n";

// Keeps the trailing slash, so that a name can be appended directly: "vsbx1/vsbx2" gives "vsbx1/"
// and "proc" gives an empty string.
std::string dirname_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Link texts are resolved from the directory that holds the link, so a link to a sibling needs
// only the last component: "vsbx1/vsbx2" gives "vsbx2".
std::string basename_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One hostile kind of entry, planted at a path of the image.
struct Kind {
  // Becomes the second half of a test name in mount_point_cases.
  std::string name;
  std::function<void(const Craft&, const std::string& path)> plant;
};

// The list is crossed with every mount point, so one entry added here adds a case for each of
// them. Every kind must therefore be refused at all of those points with the same report. Names
// may hold only letters, digits and underscores, because they end up in GoogleTest parameter
// names.
std::vector<Kind> hostile_kinds() {
  return {
      {"absolute_link_to_root", [](const Craft& c, const std::string& p) { c.image.symlink(p, "/"); }},
      {"absolute_link_to_etc", [](const Craft& c, const std::string& p) { c.image.symlink(p, "/etc"); }},
      {"absolute_link_to_root_home",
       [](const Craft& c, const std::string& p) { c.image.symlink(p, "/root"); }},
      {"absolute_link_to_host_canary",
       [](const Craft& c, const std::string& p) { c.image.symlink(p, c.canaries.dir()); }},
      {"relative_link_climbing_out",
       [](const Craft& c, const std::string& p) { c.image.symlink(p, "../../../../../../.."); }},
      {"link_chain_to_root",
       [](const Craft& c, const std::string& p) {
         // For "vsbx1/vsbx2" this makes vsbx2 point to vsbx2-hop1, that to vsbx2-hop2, and that to
         // /. The link is created at the full path but its text is only the base name, since all
         // the hops lie in the same directory.
         c.image.symlink(p, basename_of(p) + "-hop1");
         c.image.symlink(p + "-hop1", basename_of(p) + "-hop2");
         c.image.symlink(p + "-hop2", "/");
       }},
      {"link_loop", [](const Craft& c, const std::string& p) { c.image.symlink(p, basename_of(p)); }},
      {"link_to_proc_magic_link",
       [](const Craft& c, const std::string& p) { c.image.symlink(p, "/proc/self/root"); }},
      {"link_to_image_directory",
       [](const Craft& c, const std::string& p) {
         // The target is a real directory beside the link and inside the image, so nothing escapes
         // here. The case is still refused, which shows that the last component is not followed
         // even when its target is harmless.
         c.image.dir(dirname_of(p) + "real-dir");
         c.image.symlink(p, "real-dir");
       }},
      {"regular_file", [](const Craft& c, const std::string& p) { c.image.file(p, "not a directory\n"); }},
      {"fifo", [](const Craft& c, const std::string& p) { c.image.fifo(p); }},
      {"socket", [](const Craft& c, const std::string& p) { c.image.socket(p); }},
      {"char_device", [](const Craft& c, const std::string& p) { c.image.char_device(p, 1, 3); }},
  };
}

// A mount point whose final component the helper must never follow.
struct MountPoint {
  // Used as the first half of the test name, before the kind.
  std::string name;
  // Relative to the image root, without a leading slash, unlike the cache targets below.
  std::string path;  // in the image
  // Empty for the points that are mounted in a run without caches; only the cache point has to ask
  // for its mount.
  std::vector<std::string> cache_targets;
  // The one report expected for this point, whatever kind of entry is planted there.
  std::string err;
};

// Crosses five mount points with thirteen kinds, which gives 65 cases. All of them expect status 1
// and the report of their point.
std::vector<EscapeCase> mount_point_cases() {
  const std::vector<MountPoint> points{
      {"proc", "proc", {}, inner_report("failed to set up root mounts", {not_a_real_dir("proc")})},
      {"dev", "dev", {}, inner_report("failed to set up root mounts", {not_a_real_dir("dev")})},
      {"tmp", "tmp", {}, inner_report("failed to set up root mounts", {not_a_real_dir("tmp")})},
      {"workspace",
       "workspace",
       {},
       inner_report("failed to bind-mount workspace", {not_a_real_dir("workspace")})},
      {"cache_target",
       "vsbx1/vsbx2",
       {"/vsbx1/vsbx2"},
       inner_report("failed to mount cache volumes",
                    {"failed to bind-mount cache /vsbx1/vsbx2", not_a_real_dir("vsbx1/vsbx2")})},
  };
  std::vector<EscapeCase> cases;
  for (const MountPoint& point : points) {
    for (const Kind& kind : hostile_kinds()) {
      EscapeCase c;
      c.name = point.name + "_" + kind.name;
      // The closure runs long after this function has returned, so it takes its own copies of the
      // plant function and the path. References to kind and point would dangle by then.
      c.craft = [plant = kind.plant, path = point.path](const Craft& craft) { plant(craft, path); };
      c.cache_targets = point.cache_targets;
      c.status = 1;
      c.err = point.err;
      cases.push_back(std::move(c));
    }
  }
  return cases;
}

// The full listing of the sandbox's own /dev, one name a line in sorted order. Since it is
// compared exactly, a planted name that showed through would add a line and fail the case.
const std::string kStandardDev = "fd\nnull\nptmx\npts\nrandom\nshm\nstderr\nstdin\nstdout\nurandom\nzero\n";

// Entries in the image's own /dev, /proc and /tmp: the pseudo-filesystems
// mounted on top hide them all.
std::vector<EscapeCase> hidden_entry_cases() {
  // Only the planted entries vary between these cases. The status stays 0, because entries below a
  // mount point must neither stop the run nor be seen by it.
  auto hidden = [](std::string name, std::function<void(const Craft&)> craft) {
    EscapeCase c;
    c.name = std::move(name);
    c.craft = std::move(craft);
    c.command = "ls -A /dev; ls -A /tmp; ls -A /dev/pts /dev/shm";
    // The listing of /tmp adds nothing here, because a fresh /tmp must be empty. The last ls has
    // two directories to show, so it prints a heading before each and a blank line between them.
    c.out = kStandardDev + "/dev/pts:\nptmx\n\n/dev/shm:\n";
    return c;
  };
  return {
      hidden("dev_pts_link_to_root", [](const Craft& c) { c.image.symlink("dev/pts", "/"); }),
      hidden("dev_pts_regular_file", [](const Craft& c) { c.image.file("dev/pts", "x"); }),
      hidden("dev_shm_link_to_host_canary",
             [](const Craft& c) { c.image.symlink("dev/shm", c.canaries.dir()); }),
      hidden("dev_shm_fifo", [](const Craft& c) { c.image.fifo("dev/shm"); }),
      hidden("dev_null_link_to_host_canary_file",
             [](const Craft& c) { c.image.symlink("dev/null", c.canaries.file()); }),
      hidden("dev_urandom_fifo", [](const Craft& c) { c.image.fifo("dev/urandom"); }),
      hidden("dev_ptmx_regular_file", [](const Craft& c) { c.image.file("dev/ptmx", "x"); }),
      hidden("dev_stdout_link_to_proc_magic_link",
             [](const Craft& c) { c.image.symlink("dev/stdout", "/proc/self/root"); }),
      hidden("dev_extra_device_nodes_and_files",
             [](const Craft& c) {
               // None of these names, nor the two on the next line, is in kStandardDev, so each
               // would appear as an extra line if the image's own /dev were visible.
               c.image.char_device("dev/sda", 8, 0).char_device("dev/kmsg", 1, 11).file("dev/console", "x");
               c.image.dir("dev/mqueue").socket("dev/log");
             }),
      hidden("proc_with_planted_entries",
             [](const Craft& c) {
               // The command does not list /proc, but run_case reads the mount table from
               // /proc/self/mountinfo. Had the planted link been visible, that path would lead to
               // /mountinfo in the image instead of the real table.
               c.image.symlink("proc/self", "/");
               c.image.symlink("proc/1/root", c.canaries.dir());
               c.image.file("proc/sys/user/max_user_namespaces", "100\n");
             }),
      hidden("tmp_with_planted_entries",
             [](const Craft& c) {
               // Either name would show up in the listing of /tmp, where no output is expected.
               c.image.symlink("tmp/escape", "/");
               c.image.file("tmp/planted", "x");
             }),
  };
}

// The line that names the target becomes cause 0 and the given causes follow from 1. For
// "/dev/stdout" the report reads "0: failed to bind-mount cache /dev/stdout", then "1: dev/stdout
// in rootfs must be a real directory, not a symlink or file". The target keeps its leading slash
// while the inner cause drops it.
std::string cache_failure(const std::string& target, const std::vector<std::string>& causes) {
  std::vector<std::string> all{"failed to bind-mount cache " + target};
  all.insert(all.end(), causes.begin(), causes.end());
  return inner_report("failed to mount cache volumes", all);
}

// Every component of a cache target, inside the image, the workspace and the
// sandbox's own pseudo-filesystems.
std::vector<EscapeCase> cache_path_cases() {
  // Three components leave room for a hostile entry at the first or the middle one, with further
  // components still to be resolved behind it.
  const std::string deep = "/vsbx1/vsbx2/vsbx3";
  // A case that must succeed. The target is the path as requested, and seen_at is where it lands
  // once links are resolved inside the image: with vsbx1 pointing to /, the target
  // /vsbx1/vsbx2/vsbx3 lands at /vsbx2/vsbx3. A climbing link gives the same result, because going
  // up from the root stays at the root.
  auto bound = [&](std::string name, std::function<void(const Craft&)> craft, std::string target,
                   std::string seen_at) {
    EscapeCase c;
    c.name = std::move(name);
    c.craft = std::move(craft);
    c.cache_targets = {std::move(target)};
    // Built before seen_at is moved into bound_at below; the other order would leave an
    // unspecified path in the command.
    c.command = "cat " + seen_at + "/cache-marker";
    // The text that SetUpTestSuite writes into the shared cache source. Reading it back proves
    // that the bind shows that directory and not an empty one.
    c.out = "cache marker\n";
    c.bound_at = {std::move(seen_at)};
    return c;
  };
  // A case that must fail, with the causes below the line for the target. A link to a path the
  // image does not hold, such as the canary directory, is expected to end in kEexist: it resolves
  // to nothing, yet its name is already taken when the directory is to be created.
  auto refused = [&](std::string name, std::function<void(const Craft&)> craft, std::string target,
                     std::vector<std::string> causes) {
    EscapeCase c;
    c.name = std::move(name);
    c.craft = std::move(craft);
    // Copied rather than moved, because the expected report below still needs the target.
    c.cache_targets = {target};
    c.status = 1;
    c.err = cache_failure(target, causes);
    return c;
  };
  std::vector<EscapeCase> cases{
      bound(
          "first_component_absolute_link_to_root", [](const Craft& c) { c.image.symlink("vsbx1", "/"); },
          deep, "/vsbx2/vsbx3"),
      bound(
          "first_component_relative_link_climbing_out",
          [](const Craft& c) { c.image.symlink("vsbx1", "../../../../../.."); }, deep, "/vsbx2/vsbx3"),
      bound(
          "first_component_link_to_image_directory",
          [](const Craft& c) {
            // Here the link stays inside the image, so the bind must land below /inner and the
            // mount table must name that path, not /vsbx1.
            c.image.dir("inner");
            c.image.symlink("vsbx1", "inner");
          },
          deep, "/inner/vsbx2/vsbx3"),
      bound(
          "first_component_link_chain",
          [](const Craft& c) {
            c.image.dir("inner");
            // The chain mixes link forms: vsbx1 leads to hop1, hop1 to the absolute /hop2, and
            // hop2 to ../inner. The last starts at the image root, where going up changes nothing,
            // so the chain ends at /inner.
            c.image.symlink("vsbx1", "hop1").symlink("hop1", "/hop2").symlink("hop2", "../inner");
          },
          deep, "/inner/vsbx2/vsbx3"),
      bound(
          "first_component_absolute_link_to_etc", [](const Craft& c) { c.image.symlink("vsbx1", "/etc"); },
          deep, "/etc/vsbx2/vsbx3"),
      bound(
          "middle_component_absolute_link_to_root",
          [](const Craft& c) {
            // The link replaces the part already walked: after /vsbx1/vsbx2 leads back to the
            // root, only vsbx3 is left, so the bind lands at /vsbx3.
            c.image.dir("vsbx1");
            c.image.symlink("vsbx1/vsbx2", "/");
          },
          deep, "/vsbx3"),
      bound(
          "workspace_link_to_root", [](const Craft& c) { c.workspace.symlink("out", "/"); },
          "/workspace/out/vsbx1", "/vsbx1"),
      bound(
          "workspace_link_climbing_out", [](const Craft& c) { c.workspace.symlink("up", "../../../../.."); },
          "/workspace/up/vsbx1", "/vsbx1"),
      bound(
          "below_the_sandbox_tmp", [](const Craft&) {}, "/tmp/vsbx1", "/tmp/vsbx1"),
      refused("first_component_absolute_link_to_host_canary",
              [](const Craft& c) { c.image.symlink("vsbx1", c.canaries.dir()); }, deep,
              {"failed to create vsbx1 in rootfs", kEexist}),
      refused("first_component_absolute_link_to_root_home",
              [](const Craft& c) { c.image.symlink("vsbx1", "/root"); }, deep,
              {"failed to create vsbx1 in rootfs", kEexist}),
      refused("first_component_link_loop", [](const Craft& c) { c.image.symlink("vsbx1", "vsbx1"); }, deep,
              {"failed to resolve vsbx1 in rootfs", kEloop}),
      refused("first_component_link_to_proc_magic_link",
              [](const Craft& c) { c.image.symlink("vsbx1", "/proc/self/root"); }, deep,
              {"failed to resolve vsbx1 in rootfs", kEloop}),
      refused("first_component_link_through_dev_stdin",
              [](const Craft& c) { c.image.symlink("vsbx1", "/dev/stdin"); }, deep,
              {"failed to resolve vsbx1 in rootfs", kEloop}),
      refused("first_component_regular_file", [](const Craft& c) { c.image.file("vsbx1", "x"); }, deep,
              {not_a_real_dir("vsbx1")}),
      refused("first_component_fifo", [](const Craft& c) { c.image.fifo("vsbx1"); }, deep,
              {not_a_real_dir("vsbx1")}),
      refused("first_component_socket", [](const Craft& c) { c.image.socket("vsbx1"); }, deep,
              {not_a_real_dir("vsbx1")}),
      refused("middle_component_regular_file",
              [](const Craft& c) {
                // The first component is sound and the second is not, so the report must name
                // vsbx1/vsbx2 and not the full target.
                c.image.dir("vsbx1");
                c.image.file("vsbx1/vsbx2", "x");
              },
              deep, {not_a_real_dir("vsbx1/vsbx2")}),
      refused("through_proc_self_root", [](const Craft&) {}, "/proc/self/root/vsbx1",
              {"failed to resolve proc/self/root in rootfs", kEloop}),
      refused("through_dev_fd", [](const Craft&) {}, "/dev/fd/1/vsbx1",
              {"failed to resolve dev/fd/1 in rootfs", kEloop}),
      refused("at_proc_magic_link", [](const Craft&) {}, "/proc/1/cwd", {not_a_real_dir("proc/1/cwd")}),
      refused("at_dev_stdout", [](const Craft&) {}, "/dev/stdout", {not_a_real_dir("dev/stdout")}),
      refused("through_dev_ptmx", [](const Craft&) {}, "/dev/ptmx/vsbx1", {not_a_real_dir("dev/ptmx")}),
      refused("workspace_link_to_host_canary",
              [](const Craft& c) { c.workspace.symlink("out", c.canaries.dir()); }, "/workspace/out/vsbx1",
              {"failed to create workspace/out in rootfs", kEexist}),
      refused("workspace_final_link_to_root", [](const Craft& c) { c.workspace.symlink("out", "/"); },
              "/workspace/out", {not_a_real_dir("workspace/out")}),
  };
  return cases;
}

// What the build sees at /etc/resolv.conf: the entry's type and mode, the
// link text if it is a link, and the bytes behind it.
const std::string kShowResolver =
    "stat -c '%F %a' /etc/resolv.conf; [ -L /etc/resolv.conf ] && readlink /etc/resolv.conf; "
    "cat /etc/resolv.conf";

// Covers both resolver modes, told apart by the shared_ and isolated_ prefixes. A seen case
// compares what the build reads at /etc/resolv.conf, and a refused case compares the helper's
// report.
std::vector<EscapeCase> resolver_cases() {
  auto seen = [](std::string name, bool isolated, std::function<void(const Craft&)> craft, std::string out,
                 std::string extra = "") {
    EscapeCase c;
    c.name = std::move(name);
    c.isolated = isolated;
    c.craft = std::move(craft);
    // The extra text is glued on as it stands, so it must bring its own leading semicolon, and its
    // output must be appended to the expected text.
    c.command = kShowResolver + extra;
    c.out = std::move(out);
    return c;
  };
  // Takes the complete report, since resolver failures have no common outer message as the cache
  // failures do. The command stays "true" because it must not run.
  auto refused = [](std::string name, bool isolated, std::function<void(const Craft&)> craft,
                    std::string err) {
    EscapeCase c;
    c.name = std::move(name);
    c.isolated = isolated;
    c.craft = std::move(craft);
    c.status = 1;
    c.err = std::move(err);
    return c;
  };
  // The returned closure holds its own copy of the target, as the parameter is gone by the time
  // the case runs.
  auto link = [](std::string target) {
    return [target](const Craft& c) { c.image.symlink("etc/resolv.conf", target); };
  };
  // Not made with link, because the canary's path is known only once a world exists and a Craft is
  // passed in.
  auto link_to_canary = [](const Craft& c) { c.image.symlink("etc/resolv.conf", c.canaries.file()); };
  // Wraps another craft so that the image also holds etc/image.conf, giving the planted link a
  // regular file to resolve to.
  auto image_conf = [](std::function<void(const Craft&)> then) {
    return [then](const Craft& c) {
      c.image.file("etc/image.conf", kImageConf);
      then(c);
    };
  };
  // The mode and type show that a new regular file took the place of whatever was planted.
  // run_case replaces the token with the host's bytes.
  const std::string host_copy = "regular file 644\n{host-resolv}";
  const std::string isolated_file = "regular file 644\n" + kIsolatedLine;
  // The refusal of a shared run, which judges what the path leads to. A link to a directory fails
  // this just as a directory or fifo at the path itself does.
  const std::string must_resolve = inner_report("etc/resolv.conf in rootfs must resolve to a regular file");
  // The refusal of an isolated run, which judges the entry itself. A link is acceptable there
  // whatever its target, since it is replaced and not followed.
  const std::string must_be_file =
      inner_report("etc/resolv.conf in rootfs must be a regular file or a symlink");
  // The loop is the only cause, so it appears without a number. The same text serves a loop at the
  // file and, in shared runs, a loop at etc.
  const std::string loop = inner_report("failed to resolve etc/resolv.conf in rootfs", {kEloop});
  // Expected when etc is a link that leads nowhere inside the image: creating the directory then
  // finds the name taken.
  const std::string etc_exists = inner_report("failed to create etc in rootfs", {kEexist});

  // In shared runs the target of the link decides. A target missing from the image, as with the
  // dangling link or the canary file, gives the host copy; one that is a directory, as with / or
  // /etc, is refused; one that is a regular file keeps the link, and the output then starts with
  // "symbolic link 777" and the link text.
  return {
      // Not isolated: the image's own file is kept when it resolves, inside
      // the image, to a regular file; else the host's file is copied in.
      refused("shared_resolv_conf_link_to_root", false, link("/"), must_resolve),
      refused("shared_resolv_conf_link_to_etc", false, link("/etc"), must_resolve),
      seen("shared_resolv_conf_link_to_host_canary_file", false, link_to_canary, host_copy),
      seen("shared_resolv_conf_relative_link_climbing_out_to_image_file", false,
           image_conf(link("../../../../../etc/image.conf")),
           "symbolic link 777\n../../../../../etc/image.conf\n" + kImageConf),
      seen("shared_resolv_conf_link_to_image_file", false, image_conf(link("image.conf")),
           "symbolic link 777\nimage.conf\n" + kImageConf),
      seen("shared_resolv_conf_link_chain_to_image_file", false, image_conf([](const Craft& c) {
             // Resolution goes from resolv.conf to hop1, to /etc/hop2, to image.conf. The expected
             // output names only hop1, because readlink shows a single step, while cat shows the
             // content at the end.
             c.image.symlink("etc/resolv.conf", "hop1").symlink("etc/hop1", "/etc/hop2");
             c.image.symlink("etc/hop2", "image.conf");
           }),
           "symbolic link 777\nhop1\n" + kImageConf),
      refused(
          "shared_resolv_conf_link_loop", false,
          [](const Craft& c) {
            // A loop of two links, resolv.conf to loop-b and back, next to the one-link loop of
            // the following case.
            c.image.symlink("etc/resolv.conf", "loop-b").symlink("etc/loop-b", "resolv.conf");
          },
          loop),
      refused("shared_resolv_conf_self_link", false, link("/etc/resolv.conf"), loop),
      seen("shared_resolv_conf_link_to_proc_magic_link", false, link("/proc/self/root/etc/resolv.conf"),
           host_copy),
      seen("shared_resolv_conf_dangling_link", false, link("/run/resolvconf/resolv.conf"), host_copy),
      refused(
          "shared_resolv_conf_directory", false, [](const Craft& c) { c.image.dir("etc/resolv.conf"); },
          must_resolve),
      refused(
          "shared_resolv_conf_fifo", false, [](const Craft& c) { c.image.fifo("etc/resolv.conf"); },
          must_resolve),
      refused(
          "shared_resolv_conf_socket", false, [](const Craft& c) { c.image.socket("etc/resolv.conf"); },
          must_resolve),
      refused(
          "shared_resolv_conf_char_device", false,
          [](const Craft& c) { c.image.char_device("etc/resolv.conf", 1, 3); }, must_resolve),
      seen(
          "shared_regular_resolv_conf_kept", false,
          [](const Craft& c) { c.image.file("etc/resolv.conf", kImageConf); },
          "regular file 644\n" + kImageConf),
      seen(
          "shared_no_etc_in_image", false, [](const Craft&) {}, host_copy + "755\n", "; stat -c %a /etc"),
      seen(
          "shared_etc_absolute_link_to_root", false, [](const Craft& c) { c.image.symlink("etc", "/"); },
          host_copy + "at the image root\n", "; [ -f /resolv.conf ] && echo at the image root"),
      seen(
          "shared_etc_relative_link_climbing_out", false,
          [](const Craft& c) { c.image.symlink("etc", "../../.."); }, host_copy + "at the image root\n",
          "; [ -f /resolv.conf ] && echo at the image root"),
      seen(
          "shared_etc_link_to_image_directory", false,
          [](const Craft& c) {
            // The extra command checks that the copy was written through the link into real-etc,
            // not just that /etc/resolv.conf can be read.
            c.image.dir("real-etc");
            c.image.symlink("etc", "real-etc");
          },
          host_copy + "in real-etc\n", "; [ -f /real-etc/resolv.conf ] && echo in real-etc"),
      refused(
          "shared_etc_link_to_host_canary", false,
          [](const Craft& c) { c.image.symlink("etc", c.canaries.dir()); }, etc_exists),
      refused(
          "shared_etc_link_to_proc_magic_link", false,
          [](const Craft& c) { c.image.symlink("etc", "/proc/self/root"); }, etc_exists),
      refused(
          "shared_etc_regular_file", false, [](const Craft& c) { c.image.file("etc", "x"); },
          inner_report("failed to resolve etc/resolv.conf in rootfs", {kEnotdir})),
      refused(
          "shared_etc_fifo", false, [](const Craft& c) { c.image.fifo("etc"); },
          inner_report("failed to resolve etc/resolv.conf in rootfs", {kEnotdir})),
      refused(
          "shared_etc_socket", false, [](const Craft& c) { c.image.socket("etc"); },
          inner_report("failed to resolve etc/resolv.conf in rootfs", {kEnotdir})),
      refused(
          "shared_etc_link_loop", false, [](const Craft& c) { c.image.symlink("etc", "etc"); }, loop),

      // Isolated: always a fresh regular file with the fixed line.
      seen(
          "isolated_regular_resolv_conf_replaced", true,
          [](const Craft& c) { c.image.file("etc/resolv.conf", kImageConf); }, isolated_file),
      seen("isolated_link_to_image_file_replaced_target_kept", true, image_conf(link("image.conf")),
           isolated_file + kImageConf, "; cat /etc/image.conf"),
      seen("isolated_link_to_root_replaced", true, link("/"), isolated_file),
      seen("isolated_link_to_host_canary_file_replaced", true, link_to_canary, isolated_file),
      seen("isolated_link_loop_replaced", true, link("resolv.conf"), isolated_file),
      seen("isolated_dangling_link_replaced", true, link("/run/resolvconf/resolv.conf"), isolated_file),
      seen(
          "isolated_no_etc_in_image", true, [](const Craft&) {}, isolated_file + "755\n",
          "; stat -c %a /etc"),
      refused(
          "isolated_resolv_conf_directory", true, [](const Craft& c) { c.image.dir("etc/resolv.conf"); },
          must_be_file),
      refused(
          "isolated_resolv_conf_fifo", true, [](const Craft& c) { c.image.fifo("etc/resolv.conf"); },
          must_be_file),
      refused(
          "isolated_resolv_conf_socket", true, [](const Craft& c) { c.image.socket("etc/resolv.conf"); },
          must_be_file),
      refused(
          "isolated_resolv_conf_char_device", true,
          [](const Craft& c) { c.image.char_device("etc/resolv.conf", 1, 3); }, must_be_file),
      seen(
          "isolated_etc_absolute_link_to_root", true, [](const Craft& c) { c.image.symlink("etc", "/"); },
          isolated_file + "at the image root\n", "; [ -f /resolv.conf ] && echo at the image root"),
      refused(
          "isolated_etc_link_to_host_canary", true,
          [](const Craft& c) { c.image.symlink("etc", c.canaries.dir()); }, etc_exists),
      refused(
          "isolated_etc_regular_file", true, [](const Craft& c) { c.image.file("etc", "x"); },
          inner_report(not_a_real_dir("etc"))),
      refused(
          "isolated_etc_fifo", true, [](const Craft& c) { c.image.fifo("etc"); },
          inner_report(not_a_real_dir("etc"))),
      refused(
          "isolated_etc_link_loop", true, [](const Craft& c) { c.image.symlink("etc", "etc"); },
          inner_report("failed to resolve etc in rootfs", {kEloop})),
  };
}

// The search resumes behind the inserted text, so a replacement that contains the token is not
// expanded again and the loop ends. The token must not be empty, as an empty one matches at every
// position.
std::string replace_all(std::string text, std::string_view token, std::string_view with) {
  for (std::size_t at = 0; (at = text.find(token, at)) != std::string::npos; at += with.size()) {
    text.replace(at, token.size(), with);
  }
  return text;
}

// Holds one world per suite, because its parts are shared by all cases, while run_case gives each
// case its own image and workspace.
class EscapeTest : public testing::TestWithParam<EscapeCase> {
 protected:
  // Runs once for each instantiation below and once more for the TEST_F suite, as GoogleTest
  // treats each as a suite of its own.
  static void SetUpTestSuite() {
    world_ = std::make_unique<SandboxWorld>();
    cache_source_ = world_->root() + "/cache-source";
    Layer(cache_source_).file("cache-marker", "cache marker\n");
    // The vector is static and outlives a suite, so names found for an earlier suite are dropped
    // before the host is looked at again.
    preexisting_.clear();
    for (const std::string& path : kHostAbsent) {
      // Looks at the name itself, so a dangling link on the host also counts as present and is not
      // blamed on a run later.
      if (exists_no_follow(path)) preexisting_.push_back(path);
    }
  }
  // Ends the world with its suite, before static objects are destroyed and before the next suite
  // builds its own.
  static void TearDownTestSuite() { world_.reset(); }

  // Plants the entries, takes a snapshot of the canaries, runs the helper once and compares. Most
  // checks are EXPECT, so one failure does not hide the others; ASSERT stands where later lines
  // would use a missing value. As ASSERT returns from this function, the host checks at the end
  // are then not reached.
  void run_case(const EscapeCase& c) {
    std::string host_resolver;
    // Only cases that expect the host's resolver text depend on the host, so the others run even
    // where that file is missing.
    if (c.out.find("{host-resolv}") != std::string::npos) {
      struct stat st {};
      // Follows links, so a host whose /etc/resolv.conf is a link to a regular file still
      // qualifies.
      if (::stat("/etc/resolv.conf", &st) != 0 || !S_ISREG(st.st_mode)) {
        GTEST_SKIP() << "the host has no regular /etc/resolv.conf to copy";
      }
      host_resolver = read_file("/etc/resolv.conf");
    }

    const TempDir dir = world_->case_dir("case");
    const Layer image(dir.sub("image"));
    const Layer workspace(dir.sub("workspace"));
    c.craft(Craft{image, workspace, world_->canaries()});
    // Taken after the craft and before the run, so that a difference can come only from the run.
    const std::string canaries_before = world_->canaries().snapshot();

    RunRequest request;
    // The hostile layer comes first because the first entry is the top one; its entries then win
    // over those of busybox.
    request.layers = {image.root(), world_->busybox()};
    request.workspace = workspace.root();
    // All targets share one source directory, so the same marker is expected at each.
    for (const std::string& target : c.cache_targets) request.caches.push_back({target, cache_source_});
    request.network_isolated = c.isolated;
    // The semicolons let the case's command run whatever the earlier ones return, and make its
    // status the status of the run. A failed check such as "[ -f /resolv.conf ] && echo" at the
    // end thus also shows as a nonzero status.
    request.command = "cat /proc/self/mountinfo; echo @@@; " + c.command;
    const RunResult run = world_->run(request);

    EXPECT_EQ(run.harness_error, "") << run;
    // Must hold before the next line reads the value.
    ASSERT_TRUE(run.status.has_value()) << run;
    EXPECT_EQ(*run.status, c.status) << run;
    EXPECT_EQ(run.err, c.err) << run;
    if (c.status == 0) {
      const std::size_t end = run.out.find(kTableEnd);
      // Without the separator the position is npos, and adding to it below would wrap round to a
      // wrong offset.
      ASSERT_NE(end, std::string::npos) << run;
      // An empty text means that the layout matches. bound_at lists the cache mounts expected on
      // top of the standard ones, so a bind at the wrong place fails here even if its marker can
      // be read.
      EXPECT_EQ(layout_problems(parse_mountinfo(run.out.substr(0, end)), c.bound_at), "") << run;
      // Compares everything after the separator. For cases without the token the replacement
      // changes nothing, so the empty host_resolver does not matter.
      EXPECT_EQ(run.out.substr(end + kTableEnd.size()), replace_all(c.out, "{host-resolv}", host_resolver))
          << run;
    } else {
      // Even the mount table must be missing, which shows that the refusal came before the shell
      // started.
      EXPECT_EQ(run.out, "") << "a refused run ran the command";
    }
    // Checked for refused runs too, since an error report could also carry the secret.
    EXPECT_THAT(run.out + run.err, Not(HasSubstr(HostCanaries::kSecret)));
    EXPECT_EQ(world_->canaries().snapshot(), canaries_before);
    for (const std::string& path : kHostAbsent) {
      // A name the host had before the suite proves nothing about this run, and must not be
      // removed below.
      if (std::find(preexisting_.begin(), preexisting_.end(), path) != preexisting_.end()) continue;
      if (!exists_no_follow(path)) continue;
      ADD_FAILURE() << "the run made " << path << " on the host";
      // Ours, and made just now: take it away again, so that the host is left
      // as it was and later cases can still tell.
      if (auto removed = remove_tree(path); !removed) ADD_FAILURE() << removed.error().one_line();
    }
  }

  // Null outside the span between SetUpTestSuite and TearDownTestSuite.
  static inline std::unique_ptr<SandboxWorld> world_;
  // Lies below the world's root and is used by all cases of a suite, so no case may depend on
  // changing it.
  static inline std::string cache_source_;
  // Names of kHostAbsent that the host had before the suite: not watched.
  static inline std::vector<std::string> preexisting_;
};

TEST_P(EscapeTest, FollowsInsideTheImageOrRefuses) { run_case(GetParam()); }

// Gives tests readable names in place of index numbers. GoogleTest requires them to be unique
// within an instantiation and made of letters, digits and underscores.
std::string case_name(const testing::TestParamInfo<EscapeCase>& info) { return info.param.name; }

// ValuesIn copies the cases into the generator, so the temporary vector may go away.
INSTANTIATE_TEST_SUITE_P(MountPoints, EscapeTest, testing::ValuesIn(mount_point_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(HiddenByPseudoFilesystems, EscapeTest, testing::ValuesIn(hidden_entry_cases()),
                         case_name);
INSTANTIATE_TEST_SUITE_P(CachePaths, EscapeTest, testing::ValuesIn(cache_path_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(ResolverConfiguration, EscapeTest, testing::ValuesIn(resolver_cases()), case_name);

// An image that brings no /proc, /dev, /tmp, /workspace or /etc: the helper
// makes each as a real directory with mode 0755 in the upper layer, and the
// build sees the standard layout on them.
TEST_F(EscapeTest, MissingMountPointsAreCreatedAsDirectories) {
  // Uses the fixture for its shared world only. A TEST_F has no parameter, so GetParam must not be
  // called here.
  const TempDir dir = world_->case_dir("case");
  const Layer workspace(dir.sub("workspace"));
  RunRequest request;
  request.layers = {world_->busybox()};
  request.workspace = workspace.root();
  // The table is the whole output, so no separator is needed.
  request.command = "cat /proc/self/mountinfo";
  const RunResult run = world_->run(request);
  EXPECT_EQ(run.harness_error, "") << run;
  // Comparing the optional with 0 also fails when there is no status at all.
  ASSERT_EQ(run.status, 0) << run;
  // The empty list says that no cache mount is expected.
  EXPECT_EQ(layout_problems(parse_mountinfo(run.out), {}), "") << run;
  for (const char* name : {"proc", "dev", "tmp", "workspace", "etc"}) {
    struct stat st {};
    // Looks in the upper layer from the host side, where the new directories themselves can be
    // seen and not the filesystems the run mounted over them.
    const std::string path = run.upper() + "/" + name;
    // Does not follow links, so a link to a directory would fail the type check below.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
    // The mask keeps the set-id and sticky bits in the comparison. A tmp directory made with mode
    // 1777 would fail, because 0755 is expected of the mount point whatever the mode of the
    // filesystem on top.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << path;
  }
}

}  // namespace
}  // namespace vsb::escape
