/*
 * Reads the config message from JSON into a ChildConfig in a single pass, with no intermediate
 * tree. The top value may be an object, whose keys come in any order, or an array in declaration
 * order; both forms end in the same per-field dispatch. Each read method peeks at the next
 * character, refuses a wrong type and otherwise consumes its value from the one shared reader.
 * Errors travel up unrendered, picking up a position on the way if they have none, and become text
 * only at the very end.
 */
#include "oci/child_config/decode.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <utility>

#include "oci/child_config/json_reader.hpp"

namespace vsb {

namespace {

using json::ReadError;
using json::ReadResult;
using json::ReadStatus;
namespace msg = json::msg;

// The keys in declaration order: this order is the array form, the order in
// which absent fields are reported and the list in the unknown-field message.
constexpr std::array<std::string_view, 10> kKeys = {
    "layer_dirs", "scratch_dir", "workspace",        "cache_mounts", "command",
    "env",        "working_dir", "network_isolated", "oom_victim",   "probe",
};
// These two are indexes into kKeys and must move with it, as must the cases in field_value. Both
// fields may be absent and then keep their default of false; oom_victim is required although it is
// a boolean too.
constexpr std::size_t kNetworkIsolated = 7;
constexpr std::size_t kProbe = 9;
bool optional_field(std::size_t i) { return i == kNetworkIsolated || i == kProbe; }

constexpr std::string_view kExpectConfig = "struct ChildConfig";
constexpr std::string_view kExpectConfigElements = "struct ChildConfig with 10 elements";
constexpr std::string_view kExpectPath = "path string";
constexpr std::string_view kExpectText = "a string";
constexpr std::string_view kExpectBool = "a boolean";
constexpr std::string_view kExpectSequence = "a sequence";
constexpr std::string_view kExpectCacheMount = "a tuple of size 2";

std::string one_of_keys() {
  std::string out = "one of ";
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (i != 0) out += ", ";
    out += '`';
    out += kKeys[i];
    out += '`';
  }
  return out;
}

// Carries no position of its own; settle adds one when the enclosing value is closed.
std::unexpected<ReadError> invalid_length(std::size_t count, std::string_view expected) {
  return json::read_fail("invalid length " + std::to_string(count) + ", expected " + std::string(expected));
}

// Moves an error out of a result of one type so that a function returning another can pass it on.
template <class T>
std::unexpected<ReadError> forward(ReadResult<T>&& r) {
  return std::unexpected(std::move(r.error()));
}

// One decoding pass over the document. Each composite value is read by a
// wrapper that, on failure, still consumes its closing bracket if that is
// next, and then gives messages without a position (a missing field, an
// invalid length, an unknown or duplicate key) the position reached.
class Decoder {
 public:
  explicit Decoder(std::string_view bytes) : reader_(bytes) {}

  // Text after the top value is refused as well, so the message must be exactly one value.
  ReadStatus document(ChildConfig& out) {
    if (auto st = config(out); !st) return st;
    return reader_.expect_end();
  }
  const json::Reader& reader() const { return reader_; }

 private:
  ReadStatus config(ChildConfig& out) {
    const int c = reader_.skip_whitespace();
    // A negative character means the input has ended; every reader method below tests for it
    // before looking at the type.
    if (c < 0) return reader_.fail_at_peek(msg::kEofValue);
    if (c != '[' && c != '{') return mismatch(kExpectConfig);
    // Each successful enter is matched by one leave after the body, even a failed body. A refused
    // enter returns before the bracket is consumed.
    if (auto st = reader_.enter(); !st) return st;
    reader_.eat();
    ReadStatus body = c == '[' ? config_elements(out) : config_members(out);
    reader_.leave();
    ReadStatus end = c == '[' ? end_array() : end_object();
    return settle(std::move(body), std::move(end));
  }

  // Reads members up to the closing brace, which it leaves for end_object. The seen array catches
  // repeated keys during the loop and missing ones after it.
  ReadStatus config_members(ChildConfig& out) {
    std::array<bool, kKeys.size()> seen{};
    bool first = true;
    for (;;) {
      auto more = next_member(first);
      if (!more) return forward(std::move(more));
      if (!*more) break;
      if (reader_.skip_whitespace() != '"') return reader_.fail_at_peek(msg::kKeyMustBeString);
      reader_.eat();
      // The buffer is reused for each key, so the previous one must be cleared.
      key_.clear();
      if (auto st = reader_.read_string_body(key_); !st) return st;
      std::size_t field = 0;
      while (field < kKeys.size() && kKeys[field] != key_) ++field;
      // Both refusals come before the value is looked at.
      if (field == kKeys.size())
        return json::read_fail("unknown field `" + key_ + "`, expected " + one_of_keys());
      if (seen[field]) return json::read_fail("duplicate field `" + key_ + "`");
      seen[field] = true;
      if (auto st = colon(); !st) return st;
      if (auto st = field_value(field, out); !st) return st;
    }
    // Absence is known only once the object ends. The first gap in declaration order is reported,
    // so an empty object names `layer_dirs` whatever else is missing.
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (!seen[i] && !optional_field(i))
        return json::read_fail("missing field `" + std::string(kKeys[i]) + "`");
    }
    return {};
  }

  // Position decides the field here. An array of nine elements is accepted and leaves probe false,
  // while one of five fails at env with "invalid length 5". The closing bracket is not consumed,
  // so the loop can meet it again when it passes over an optional field.
  ReadStatus config_elements(ChildConfig& out) {
    bool first = true;
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      auto more = next_element(first);
      if (!more) return forward(std::move(more));
      if (*more) {
        if (auto st = field_value(i, out); !st) return st;
      } else if (!optional_field(i)) {
        return invalid_length(i, kExpectConfigElements);
      }
    }
    return {};
  }

  // The case numbers are the indexes in kKeys. Both callers pass an index below 10, so the default
  // case stands for 9, probe.
  ReadStatus field_value(std::size_t field, ChildConfig& out) {
    switch (field) {
      case 0:
        return strings(out.layer_dirs, kExpectPath);
      case 1:
        return string(out.scratch_dir, kExpectPath);
      case 2:
        return string(out.workspace, kExpectPath);
      case 3:
        return cache_mounts(out.cache_mounts);
      case 4:
        return string(out.command, kExpectText);
      case 5:
        return strings(out.env, kExpectText);
      case 6:
        return string(out.working_dir, kExpectText);
      case 7:
        return boolean(out.network_isolated);
      case 8:
        return boolean(out.oom_victim);
      default:
        return boolean(out.probe);
    }
  }

  ReadStatus string(std::string& out, std::string_view expected) {
    const int c = reader_.skip_whitespace();
    if (c < 0) return reader_.fail_at_peek(msg::kEofValue);
    if (c != '"') return mismatch(expected);
    reader_.eat();
    return reader_.read_string_body(out);
  }

  ReadStatus boolean(bool& out) {
    const int c = reader_.skip_whitespace();
    if (c < 0) return reader_.fail_at_peek(msg::kEofValue);
    if (c != 't' && c != 'f') return mismatch(kExpectBool);
    // The first letter settles the value and the rest of the word must then match. The output is
    // set before that check, which does no harm because a failed decode discards the whole config.
    reader_.eat();
    out = c == 't';
    return reader_.read_ident(out ? "rue" : "alse");
  }

  ReadStatus strings(std::vector<std::string>& out, std::string_view element_expected) {
    return array(kExpectSequence, [&]() -> ReadStatus {
      bool first = true;
      for (;;) {
        auto more = next_element(first);
        if (!more) return forward(std::move(more));
        if (!*more) return {};
        // The element is added first and filled in place. If reading it fails, the half-filled
        // list is dropped with the config.
        out.emplace_back();
        if (auto st = string(out.back(), element_expected); !st) return st;
      }
    });
  }

  ReadStatus cache_mounts(std::vector<CacheMount>& out) {
    return array(kExpectSequence, [&]() -> ReadStatus {
      bool first = true;
      for (;;) {
        auto more = next_element(first);
        if (!more) return forward(std::move(more));
        if (!*more) return {};
        out.emplace_back();
        if (auto st = cache_mount(out.back()); !st) return st;
      }
    });
  }

  // A two-element array, target first.
  ReadStatus cache_mount(CacheMount& out) {
    // Exactly two elements: with one, the message is "invalid length 1, expected a tuple of size
    // 2". The body stops after the second, so a third is refused by end_array.
    return array(kExpectCacheMount, [&]() -> ReadStatus {
      bool first = true;
      std::string* parts[] = {&out.target, &out.source};
      const std::string_view expected[] = {kExpectText, kExpectPath};
      for (std::size_t i = 0; i < 2; ++i) {
        auto more = next_element(first);
        if (!more) return forward(std::move(more));
        if (!*more) return invalid_length(i, kExpectCacheMount);
        if (auto st = string(*parts[i], expected[i]); !st) return st;
      }
      return {};
    });
  }

  // An array whose elements `body` reads; anything else is a type mismatch.
  template <class Body>
  ReadStatus array(std::string_view expected, Body&& body) {
    const int c = reader_.skip_whitespace();
    if (c < 0) return reader_.fail_at_peek(msg::kEofValue);
    if (c != '[') return mismatch(expected);
    if (auto st = reader_.enter(); !st) return st;
    reader_.eat();
    // The result is kept, not returned at once, because the depth and the closing bracket have to
    // be dealt with after a failure too.
    ReadStatus result = body();
    reader_.leave();
    ReadStatus end = end_array();
    return settle(std::move(result), std::move(end));
  }

  // Whether another element (or member) follows before `close`; consumes
  // the separating comma.
  ReadResult<bool> next_separated(bool& first, int close, std::string_view comma_or_end,
                                  std::string_view eof) {
    // For [a, b] the first call consumes nothing and clears `first`, the second consumes the
    // comma, and the third sees the bracket and returns false without consuming it. A comma before
    // the first element counts as the start of a value, so the value's own reader refuses it.
    int c = reader_.skip_whitespace();
    if (c == close) return false;
    if (c == ',' && !first) {
      reader_.eat();
      c = reader_.skip_whitespace();
    } else if (c >= 0) {
      if (!first) return reader_.fail_at_peek(comma_or_end);
      first = false;
    } else {
      return reader_.fail_at_peek(eof);
    }
    // Reached with a closing bracket only after a comma, since a bracket straight away has already
    // returned false.
    if (c == close) return reader_.fail_at_peek(msg::kTrailingComma);
    if (c < 0) return reader_.fail_at_peek(msg::kEofValue);
    return true;
  }
  ReadResult<bool> next_element(bool& first) {
    return next_separated(first, ']', msg::kExpectedListCommaOrEnd, msg::kEofList);
  }
  ReadResult<bool> next_member(bool& first) {
    return next_separated(first, '}', msg::kExpectedObjectCommaOrEnd, msg::kEofObject);
  }

  ReadStatus colon() {
    const int c = reader_.skip_whitespace();
    if (c == ':') {
      reader_.eat();
      return {};
    }
    // Input that ends after a key is reported as an unfinished object, not as a missing colon.
    return reader_.fail_at_peek(c >= 0 ? msg::kExpectedColon : msg::kEofObject);
  }

  // After a complete body this is where surplus elements show up: an eleventh config element
  // leaves a comma here, and what follows it decides between a trailing comma and trailing
  // characters.
  ReadStatus end_array() {
    const int c = reader_.skip_whitespace();
    if (c == ']') {
      reader_.eat();
      return {};
    }
    if (c == ',') {
      reader_.eat();
      return reader_.fail_at_peek(reader_.skip_whitespace() == ']' ? msg::kTrailingComma
                                                                   : msg::kTrailingCharacters);
    }
    return reader_.fail_at_peek(c >= 0 ? msg::kTrailingCharacters : msg::kEofList);
  }

  // A member loop that succeeds stops right at the closing brace, so the refusals here arise only
  // after a failed body, whose own error settle keeps.
  ReadStatus end_object() {
    const int c = reader_.skip_whitespace();
    if (c == '}') {
      reader_.eat();
      return {};
    }
    if (c == ',') return reader_.fail_at_peek(msg::kTrailingComma);
    return reader_.fail_at_peek(c >= 0 ? msg::kTrailingCharacters : msg::kEofObject);
  }

  // The body's failure wins over the closing bracket's; a failure without a
  // position gets the one reached after the attempt to close.
  ReadStatus settle(ReadStatus body, ReadStatus end) const {
    // For an empty array as the config, end_array has consumed the bracket by now, so "invalid
    // length 0" is placed after it.
    if (!body) return std::unexpected(reader_.place(std::move(body.error())));
    return end;
  }

  ReadStatus mismatch(std::string_view expected) {
    // Describing the value means reading it, which can fail on malformed text; that error then
    // replaces the type mismatch.
    auto found = reader_.describe_value();
    if (!found) return forward(std::move(found));
    return reader_.fail_here("invalid type: " + *found + ", expected " + std::string(expected));
  }

  json::Reader reader_;
  std::string key_;
};

}  // namespace

Result<ChildConfig> decode_child_config(std::string_view bytes) {
  Decoder decoder(bytes);
  ChildConfig config;
  // Rendering needs the reader that produced the error, so it happens while the decoder is still
  // alive. The partly filled config is not returned.
  if (auto st = decoder.document(config); !st) return fail(decoder.reader().render(st.error()));
  return config;
}

}  // namespace vsb
