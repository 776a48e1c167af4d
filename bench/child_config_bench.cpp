// Throughput and heap use of the config message decoder on a document of
// the largest realistic size (about 1 MiB: 256 layers, 256 cache mounts,
// 4096 environment entries), next to a general-purpose JSON library reading
// the same bytes into its document tree.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>
#include <string>

#include "oci/child_config/child_config.hpp"
#include "oci/child_config/decode.hpp"

// Live heap bytes, counted by the replaced global allocation functions.
namespace heap {
std::size_t live = 0;
std::size_t peak = 0;
// Starts the peak at the current live count, not at zero, so that peak minus the live count noted
// just before is the growth since the reset.
void reset_peak() { peak = live; }
}  // namespace heap

// Counts what the allocator really set aside instead of n. The unsized delete isn't told n, and
// malloc_usable_size gives it the same number to subtract that was added here.
void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  // malloc(0) may return null, which the next check would take for exhausted memory, so a request
  // for zero bytes asks for one.
  if (p == nullptr) throw std::bad_alloc();
  heap::live += malloc_usable_size(p);
  if (heap::live > heap::peak) heap::peak = heap::live;
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
// Goes through the throwing form so the block is counted once, and turns its bad_alloc into the
// null that nothrow callers expect.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return operator new(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  // The size has to be read before free, as the block may not be touched afterwards.
  heap::live -= malloc_usable_size(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
// The size passed in is ignored: subtracting it would leave the allocator's rounding in the live
// count after each delete.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

constexpr char kHex[] = "0123456789abcdef";

// A deterministic digest-like hex string.
std::string hex_digest(unsigned seed) {
  std::string out;
  // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same 64 digits in each run and the
  // documents stay comparable between runs.
  unsigned x = seed * 2654435761u + 12345u;
  for (int i = 0; i < 64; ++i) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 19 because the lowest bits of such a generator repeat after very few steps.
    out += kHex[(x >> 16) & 0xF];
  }
  return out;
}

std::string json_quoted(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    // A quote or backslash gets its backslash here and is itself appended by the last branch
    // below. Newline and tab are replaced whole. Other control characters would pass through
    // unescaped, so text added to the documents must not contain them.
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A config message the size the daemon sends for a large build: long digest
// paths, a multi-line script and 4096 environment entries of mixed length,
// some with escapes.
std::string make_document() {
  std::string doc = "{\n  \"layer_dirs\": [";
  for (unsigned i = 0; i < 256; ++i) {
    // The separator goes before each element but the first, which leaves no trailing comma for a
    // JSON parser to reject.
    doc += (i ? ",\n    " : "\n    ") + json_quoted("/var/lib/velmora/images/sha256-" + hex_digest(i) +
                                                    "/layers/" + std::to_string(i) + "/diff");
  }
  doc += "\n  ],\n  \"scratch_dir\": " + json_quoted("/var/lib/velmora/scratch/" + hex_digest(1000)) + ",\n";
  doc += "  \"workspace\": " + json_quoted("/home/builder/projects/monorepo/checkouts/" + hex_digest(1001)) +
         ",\n";
  doc += "  \"cache_mounts\": [";
  static const char* const tools[] = {"cargo",  "npm",    "pip",   "go-build",
                                      "ccache", "gradle", "maven", "bazel"};
  for (unsigned i = 0; i < 256; ++i) {
    doc += (i ? ",\n    [" : "\n    [") +
           json_quoted(std::string("/root/.cache/") + tools[i % 8] + "/shard-" + std::to_string(i)) + ", " +
           json_quoted("/var/cache/velmora/volumes/" + hex_digest(2000 + i) + "/data") + "]";
  }
  std::string script = "set -eu\n";
  for (int i = 0; i < 40; ++i) {
    script += "echo \"step " + std::to_string(i) + ": building target //pkg/module_" + std::to_string(i) +
              "\" && make -C \"src/module_" + std::to_string(i) + "\" -j\"$(nproc)\" all\n";
  }
  doc += "\n  ],\n  \"command\": " + json_quoted(script) + ",\n  \"env\": [";
  for (unsigned i = 0; i < 4096; ++i) {
    std::string entry = "BUILD_VAR_" + std::to_string(i) + "=";
    // Each of the four kinds makes up 1024 of the 4096 entries. Only case 2 holds characters that
    // need escaping, so the other three quarters are plain strings.
    switch (i % 4) {
      case 0:
        entry += "/opt/toolchains/" + hex_digest(3000 + i).substr(0, 40) + "/bin:/opt/sdk/" +
                 hex_digest(3500 + i).substr(0, 40) +
                 "/tools/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:"
                 "/sbin:/bin:/opt/extra/bin";
        break;
      case 1:
        entry +=
            "--config=release --define=build_id=" + hex_digest(i) +
            " --jobs=64 --keep_going --remote_cache=grpcs://cache.internal:9092 --disk_cache=/var/cache/d"
            " --verbose_failures";
        break;
      case 2:
        entry += "value with \"quotes\" and a \\ backslash, " + hex_digest(4000 + i) +
                 " then a second line\nand a tab\t" + hex_digest(4500 + i).substr(0, 60);
        break;
      default:
        // 64 + 64 + 60 = 188 hex digits after the equals sign.
        entry += hex_digest(5000 + i) + hex_digest(6000 + i) + hex_digest(7000 + i).substr(0, 60);
        break;
    }
    doc += (i ? ",\n    " : "\n    ") + json_quoted(entry);
  }
  doc +=
      "\n  ],\n  \"working_dir\": \"/workspace/src\",\n  \"network_isolated\": true,\n"
      "  \"oom_victim\": true,\n  \"probe\": false\n}\n";
  return doc;
}

const std::string& document() {
  // Built on the first call and kept. The benchmarks call this before they note their heap base,
  // so neither the building nor the text itself counts towards a peak.
  static const std::string doc = make_document();
  return doc;
}

// The worst case for heap use per input byte: 1 MiB of the shortest list
// elements, each decoded into its own record.
const std::string& dense_document() {
  static const std::string doc = [] {
    std::string d = "{\"cache_mounts\":[";
    while (d.size() < (1u << 20) - 16) d += "[\"\",\"\"],";
    // Overwrites the comma after the last element with the bracket that closes the list. This
    // relies on the loop having run at least once.
    d.back() = ']';
    return d + "}";
  }();
  return doc;
}

// Expects peak_bytes as growth over the heap base of an iteration, not as an absolute heap size.
// Dividing it by the document size lets documents of different length be compared.
void report(benchmark::State& state, const std::string& doc, std::size_t peak_bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
  state.counters["peak_heap_bytes"] = static_cast<double>(peak_bytes);
  state.counters["peak_per_doc_byte"] = static_cast<double>(peak_bytes) / static_cast<double>(doc.size());
}

void BM_parse_child_config(benchmark::State& state) {
  const std::string& doc = document();
  // Tried once before timing, since a document refused early would otherwise show up as a very
  // fast parse.
  if (!vsb::parse_child_config(doc)) {
    state.SkipWithError("benchmark document does not parse");
    return;
  }
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t base = heap::live;
    heap::reset_peak();
    auto config = vsb::parse_child_config(doc);
    // Keeps the largest growth of all iterations. The subtraction can't wrap, because reset_peak
    // has just set the peak to the same value as base.
    peak = std::max(peak, heap::peak - base);
    // Keeps the optimizer from dropping a result that nobody reads. The config is destroyed at the
    // end of each pass, so freeing it is part of the measured time.
    benchmark::DoNotOptimize(config);
  }
  report(state, doc, peak);
}

void BM_decode_child_config(benchmark::State& state) {
  // Unlike the parse benchmark this doesn't insist on success, because the dense document is meant
  // to end in an error.
  const std::string& doc = state.range(0) ? dense_document() : document();
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t base = heap::live;
    heap::reset_peak();
    auto config = vsb::decode_child_config(doc);
    peak = std::max(peak, heap::peak - base);
    benchmark::DoNotOptimize(config);
  }
  report(state, doc, peak);
}

void BM_nlohmann_parse(benchmark::State& state) {
  const std::string& doc = state.range(0) ? dense_document() : document();
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t base = heap::live;
    heap::reset_peak();
    // Gets the same two documents as the decoder, so rows with the same argument can be set side
    // by side. Both are well-formed JSON, which matters because this call throws on a syntax
    // error.
    auto tree = nlohmann::json::parse(doc);
    peak = std::max(peak, heap::peak - base);
    benchmark::DoNotOptimize(tree);
  }
  report(state, doc, peak);
}

}  // namespace

BENCHMARK(BM_parse_child_config)->Unit(benchmark::kMicrosecond);
// Argument 0: the realistic document; 1: the dense one (fails decoding at
// its end with a missing field, after every element has been read).
BENCHMARK(BM_decode_child_config)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_nlohmann_parse)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
