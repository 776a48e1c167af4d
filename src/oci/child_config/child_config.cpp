#include "oci/child_config/child_config.hpp"

#include "oci/child_config/decode.hpp"
#include "oci/child_config/validate.hpp"

namespace vsb {

Result<ChildConfig> parse_child_config(std::string_view bytes) {
  auto config = decode_child_config(bytes);
  if (!config) return fail(std::move(config.error()).context("failed to parse the child config"));
  // A broken rule is reported alone: it is about a value, not about the text.
  if (auto st = validate_child_config(*config); !st) return fail(std::move(st.error()));
  return config;
}

}  // namespace vsb
