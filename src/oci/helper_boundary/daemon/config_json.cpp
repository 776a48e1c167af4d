/*
 * Builds the JSON text of a ChildConfig by appending to one string, field by field in a fixed
 * order. `encode_child_config` drives a Writer, which passes each string value to `json_string`;
 * that escapes ASCII bytes where needed and copies longer sequences once `utf8_sequence_length`
 * has accepted them. A bad string does not stop the pass: the Writer notes the first failing field
 * and carries on, and a single check at the end turns that into an error instead of returning
 * partial text.
 */
#include "oci/helper_boundary/daemon/config_json.hpp"

#include <cstdint>

namespace vsb::daemon {

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0.
// Overlong forms, surrogates and values above U+10FFFF are not well formed.
std::size_t utf8_sequence_length(std::string_view s) {
  // Reads s[0] unchecked, so `s` must not be empty; `json_string` calls this only inside its
  // non-empty loop.
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  std::uint8_t lo = 0x80, hi = 0xbf;  // allowed range of the second byte
  // c0 and c1 are left out because they could only start overlong forms of values below 0x80.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    // The second byte alone decides these cases: e0 80 80 would be an overlong NUL, and ed a0 80
    // the surrogate U+D800.
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xbf)) return 0;
  }
  return len;
}

struct Writer {
  std::string out;
  bool ok = true;
  std::string bad_field;

  void string(std::string_view field, std::string_view value) {
    auto literal = json_string(value);
    if (!literal) {
      if (ok) bad_field = std::string(field);
      ok = false;
      return;
    }
    out += *literal;
  }
  void key(std::string_view name) {
    // The opening brace alone has size 1, so the first key gets no comma. This holds only if `out`
    // starts as "{".
    if (out.size() > 1) out += ',';
    out += '"';
    out += name;
    out += "\":";
  }
  void strings(std::string_view field, const std::vector<std::string>& values) {
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i != 0) out += ',';
      string(field, values[i]);
    }
    out += ']';
  }
  void boolean(bool value) { out += value ? "true" : "false"; }
};

}  // namespace

Result<std::string> json_string(std::string_view bytes) {
  std::string out = "\"";
  while (!bytes.empty()) {
    const char c = bytes.front();
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      const std::size_t len = utf8_sequence_length(bytes);
      if (len == 0) return fail("not valid UTF-8");
      out.append(bytes.substr(0, len));
      bytes.remove_prefix(len);
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 0xf];
        } else {
          out += c;
        }
    }
    bytes.remove_prefix(1);
  }
  out += '"';
  return out;
}

Result<std::string> encode_child_config(const ChildConfig& config) {
  Writer w;
  w.out = "{";
  w.key("layer_dirs");
  w.strings("layer_dirs", config.layer_dirs);
  w.key("scratch_dir");
  w.string("scratch_dir", config.scratch_dir);
  w.key("workspace");
  w.string("workspace", config.workspace);
  w.key("cache_mounts");
  w.out += '[';
  for (std::size_t i = 0; i < config.cache_mounts.size(); ++i) {
    if (i != 0) w.out += ',';
    // Each mount becomes a two-element array, target before source, with no key to tell them
    // apart.
    w.out += '[';
    w.string("cache_mounts", config.cache_mounts[i].target);
    w.out += ',';
    w.string("cache_mounts", config.cache_mounts[i].source);
    w.out += ']';
  }
  w.out += ']';
  w.key("command");
  w.string("command", config.command);
  w.key("env");
  w.strings("env", config.env);
  w.key("working_dir");
  w.string("working_dir", config.working_dir);
  w.key("network_isolated");
  w.boolean(config.network_isolated);
  w.key("oom_victim");
  w.boolean(config.oom_victim);
  w.key("probe");
  w.boolean(config.probe);
  w.out += '}';
  if (!w.ok) return fail("cannot encode `" + w.bad_field + "`: not valid UTF-8");
  // A member of a local is not moved implicitly on return, so without std::move the text would be
  // copied.
  return std::move(w.out);
}

}  // namespace vsb::daemon
