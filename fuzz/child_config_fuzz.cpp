// Feeds arbitrary bytes to the config message decoder and checks what holds
// for every input: no crash, no leak, a well-formed error chain, and for
// every decodable document a record that survives being written back out in
// either form.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "oci/child_config/child_config.hpp"
#include "oci/child_config/decode.hpp"
#include "oci/child_config/validate.hpp"

// The tests' document builder, for the round trip.
#include "config_json.hpp"

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "child_config_fuzz: %s\n", what);
    std::abort();
  }
}

// "{message} at line {L} column {C}" with a position inside the document.
void check_positioned(std::string_view text, std::string_view doc) {
  const std::size_t at = text.rfind(" at line ");
  require(at != std::string_view::npos, "decoding message without a position");
  unsigned long line = 0;
  unsigned long column = 0;
  char tail = 0;
  const std::string suffix(text.substr(at));
  require(std::sscanf(suffix.c_str(), " at line %lu column %lu%c", &line, &column, &tail) == 2,
          "malformed position suffix");
  std::size_t lines = 1;
  for (const char c : doc) lines += c == '\n';
  require(line >= 1 && line <= lines, "line outside the document");
  require(column <= doc.size(), "column outside the document");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);

  auto decoded = vsb::decode_child_config(doc);
  auto parsed = vsb::parse_child_config(doc);

  if (!decoded) {
    const auto& texts = decoded.error().texts();
    require(texts.size() == 1, "decoding failure with a cause");
    check_positioned(texts[0], doc);
    require(!parsed, "parse accepted what decoding refused");
    require(parsed.error().texts().size() == 2, "parse failure without its context");
    require(parsed.error().texts()[0] == "failed to parse the child config", "wrong context");
    require(parsed.error().texts()[1] == texts[0], "parse and decode disagree");
    return 0;
  }

  // Validation alone decides the rest, and adds no context.
  const vsb::Status valid = vsb::validate_child_config(*decoded);
  require(valid.has_value() == parsed.has_value(), "parse and validation disagree");
  if (parsed) {
    require(*parsed == *decoded, "parse changed the record");
  } else {
    require(parsed.error().texts() == valid.error().texts(), "validation message changed");
    require(parsed.error().texts().size() == 1, "validation failure with a cause");
  }

  // Whatever decodes, written back in either form, decodes to the same record.
  for (const bool as_array : {false, true}) {
    auto again = vsb::decode_child_config(as_array ? vsb::testing::to_array_json(*decoded)
                                                   : vsb::testing::to_object_json(*decoded));
    require(again.has_value(), "re-encoded record does not decode");
    require(*again == *decoded, "re-encoded record differs");
  }
  return 0;
}
