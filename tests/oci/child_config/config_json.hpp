/*
 * Turns a ChildConfig record into the two JSON forms that the decoder accepts, an object with
 * named members and an array whose positions stand for the fields. The small writers for strings,
 * lists, mounts and booleans are shared by both forms, so the same values go into each. Tests
 * start from valid_config() and change what they need before writing it out.
 */
#pragma once
// Builds JSON documents for ChildConfig records, for the tests.

#include <cstdio>
#include <string>
#include <string_view>

#include "oci/child_config/child_config.hpp"

namespace vsb::testing {

// A JSON string literal: quotes, backslashes and control bytes escaped,
// everything else (including non-ASCII UTF-8) as is.
inline std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    // Plain char may be signed, and then bytes from 0x80 up would be negative and pass the c <
    // 0x20 test below.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      // Holds a backslash, u, four hex digits and the ending NUL, seven bytes in all.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

inline std::string json_strings(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + json_string(v[i]);
  return out + "]";
}

inline std::string json_mounts(const std::vector<CacheMount>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    // A mount is a two-element array with the target first, since the decoder tells the two apart
    // by position.
    out += (i ? ",[" : "[") + json_string(v[i].target) + "," + json_string(v[i].source) + "]";
  }
  return out + "]";
}

inline const char* json_bool(bool b) { return b ? "true" : "false"; }

inline std::string to_object_json(const ChildConfig& c) {
  return std::string("{") + "\"layer_dirs\":" + json_strings(c.layer_dirs) +
         ",\"scratch_dir\":" + json_string(c.scratch_dir) + ",\"workspace\":" + json_string(c.workspace) +
         ",\"cache_mounts\":" + json_mounts(c.cache_mounts) + ",\"command\":" + json_string(c.command) +
         ",\"env\":" + json_strings(c.env) + ",\"working_dir\":" + json_string(c.working_dir) +
         ",\"network_isolated\":" + json_bool(c.network_isolated) +
         ",\"oom_victim\":" + json_bool(c.oom_victim) + ",\"probe\":" + json_bool(c.probe) + "}";
}

// The first `count` fields in declaration order, as an array.
inline std::string to_array_json(const ChildConfig& c, std::size_t count = 10) {
  const std::string fields[] = {
      json_strings(c.layer_dirs),  json_string(c.scratch_dir),    json_string(c.workspace),
      json_mounts(c.cache_mounts), json_string(c.command),        json_strings(c.env),
      json_string(c.working_dir),  json_bool(c.network_isolated), json_bool(c.oom_victim),
      json_bool(c.probe),
  };
  std::string out = "[";
  // count must not go above 10, the size of fields. With 9 the probe is left out, which the array
  // form still allows; anything shorter is refused by the decoder.
  for (std::size_t i = 0; i < count; ++i) out += (i ? "," : "") + fields[i];
  return out + "]";
}

// A record that passes every rule.
inline ChildConfig valid_config() {
  ChildConfig c;
  c.layer_dirs = {"/var/lib/velmora/layers/base", "/var/lib/velmora/layers/tools"};
  c.scratch_dir = "/var/lib/velmora/scratch/step-1";
  c.workspace = "/home/build/src";
  c.cache_mounts = {{"/root/.cache", "/var/cache/velmora/c1"}, {"/opt/deps", "/var/cache/velmora/deps"}};
  c.command = "make -j4 && make check";
  c.env = {"PATH=/usr/bin:/bin", "HOME=/root", "EMPTY="};
  c.working_dir = "/workspace/src";
  // Both flags differ from their default of false, so a decoder that lost them would be noticed.
  c.network_isolated = true;
  c.oom_victim = true;
  c.probe = false;
  return c;
}

}  // namespace vsb::testing
