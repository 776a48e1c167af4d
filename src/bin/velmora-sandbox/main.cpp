// velmora-sandbox: the privileged-setup helper of the build service.

#include <span>
#include <string_view>
#include <vector>

#include "bin/velmora-sandbox/invocation.hpp"
#include "bin/velmora-sandbox/launch.hpp"
#include "bin/velmora-sandbox/process_start.hpp"
#include "bin/velmora-sandbox/report.hpp"
#include "bin/velmora-sandbox/uml_mode.hpp"

int main(int argc, char** argv, char** envp) {
  vsb::prepare_process_start();

  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<std::string_view> env;
  for (char** e = envp; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);

  // Exactly the 15 bytes "--uml-supervise" choose the supervisor; anything
  // else, including "--uml-supervise=...", is the container mode's to judge.
  if (!args.empty() && args.front() == "--uml-supervise") {
    vsb::run_uml_supervisor(std::span(args).subspan(1), env);
  }
  auto invocation = vsb::check_invocation(args, env);
  if (!invocation) vsb::helper_report(invocation.error().status, invocation.error().message);
  vsb::launch_sandbox(std::move(*invocation));
}
