/*
 * Takes the sandbox's first process through its whole setup, ending in the handover to the build
 * command. The confinement plan is prepared first and carried unused through all the mounting,
 * then spent in one move when authority is dropped. The overlay root passes from step to step
 * until the pivot consumes it. A failing step ends the sequence and its error becomes the return
 * value, with no undoing of earlier steps here.
 */
#include "bin/velmora-sandbox/inner_setup.hpp"

#include <sys/mount.h>

#include "bin/velmora-sandbox/loopback.hpp"
#include "oci/confinement/command.hpp"
#include "oci/confinement/confinement_plan.hpp"
#include "oci/confinement/procfs.hpp"
#include "oci/confinement/setup_authority.hpp"
#include "oci/rootfs/binds.hpp"
#include "oci/rootfs/overlay_root.hpp"
#include "oci/rootfs/pivot.hpp"
#include "oci/rootfs/pseudo_fs.hpp"
#include "oci/rootfs/resolv_conf.hpp"
#include "support/sys.hpp"

namespace vsb {

namespace {

// Steps 1 to 4: everything that must be read or opened through the host's
// /proc before anything is mounted.
Result<ConfinementPlan> plan_confinement(bool oom_victim) {
  // The proc handle lives only inside this function: it is closed once the plan is built, whether
  // or not that succeeded.
  auto proc = open_verified_proc();
  if (!proc) return fail(std::move(proc.error()));
  auto plan = prepare_confinement_plan(procfs_attribute_opener(proc->get()), oom_victim);
  proc->reset();
  return plan;
}

// Nothing mounted from here on propagates to the host, and nothing from the
// host propagates in.
Status make_root_mount_private(const ConfinementPlan& plan) {
  // MS_REC extends the change to every mount below the root, not just the root mount itself.
  if (auto made = sys::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr); !made) {
    std::string context = "failed to make root mount private";
    if (plan.apparmor_domain) context += " (AppArmor domain: " + *plan.apparmor_domain + ")";
    return fail(Error::os(made.error()).context(std::move(context)));
  }
  return {};
}

}  // namespace

Error run_inner_setup(const ChildConfig& config) {
  auto plan = plan_confinement(config.oom_victim);
  if (!plan) return std::move(plan.error());

  if (config.network_isolated) {
    if (auto up = bring_up_loopback(); !up)
      return std::move(up.error()).context("failed to bring up loopback interface");
  }
  if (auto made = make_root_mount_private(*plan); !made) return std::move(made.error());

  auto merged = prepare_scratch(config.scratch_dir);
  if (!merged) return std::move(merged.error());
  OverlayRoot root(config.scratch_dir, std::move(*merged));
  if (auto mounted = mount_overlay(root, config.layer_dirs); !mounted) return std::move(mounted.error());
  // Asked for after the overlay is mounted; the resolver and the pseudo filesystems are then set
  // up through this handle.
  auto handle = root.root_handle();
  if (!handle) return std::move(handle.error());

  if (auto written = configure_resolver(**handle, config.network_isolated); !written) {
    return std::move(written.error());
  }
  if (auto bound = bind_workspace(root, config.workspace); !bound) return std::move(bound.error());
  if (auto mounted = mount_pseudo_filesystems(**handle); !mounted) {
    return std::move(mounted.error()).context("failed to set up root mounts");
  }
  if (auto bound = bind_caches(root, config.cache_mounts); !bound) {
    return std::move(bound.error()).context("failed to mount cache volumes");
  }
  // The pivot takes the root by move, so every step that binds into it has to come earlier.
  if (auto pivoted = pivot_into_root(std::move(root)); !pivoted) {
    return std::move(pivoted.error()).context("failed to pivot into rootfs");
  }

  // After the pivot, so the path is looked up in the new root and not on the host.
  if (auto entered = enter_working_directory(config.working_dir); !entered) return std::move(entered.error());
  auto command = prepare_command(config.env, config.command);
  if (!command) return std::move(command.error());
  // Last step before the command, since the steps above still need the setup authority. The plan
  // is moved in and cannot be used again.
  if (auto dropped = drop_setup_authority(std::move(*plan)); !dropped) {
    return std::move(dropped.error()).context("failed to drop setup authority before the build");
  }
  return run_command(config.probe, *command);
}

}  // namespace vsb
