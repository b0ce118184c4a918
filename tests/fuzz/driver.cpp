// A deterministic mutation fuzzer for the readers that take outside input.
//
//   vize_fuzz [--seconds N] [--iterations N] [--seed N] [--target json|request] [file...]
//
// Starts from each target's seeds (and the files given, as extra seeds for
// every target), then feeds mutations of them: bit flips, byte changes,
// insertions of tokens that matter to the readers, deletions, duplicated
// and spliced ranges. Inputs that parse are kept as further seeds (up to a
// bound), so the loop wanders into deeper shapes without coverage feedback.
// The sequence depends only on the seed, so a failure is reproduced by the
// same command; a failing input is written to "fuzz-crash-<target>" first.
// Stops after --seconds (default 5) or --iterations, whichever comes first.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "targets.h"

namespace jov::fuzz {
namespace {

constexpr std::size_t kMaxInput = 64 * 1024;
constexpr std::size_t kMaxPool = 512;

const std::vector<std::string> kTokens = {
    "\r\n",
    "\r\n\r\n",
    "\n",
    " ",
    "\t",
    ",",
    ":",
    "\"",
    "\\",
    "\\u",
    "\\ud800",
    "{",
    "}",
    "[",
    "]",
    "0",
    "-",
    "1e400",
    "1e-400",
    "9007199254740993",
    "18446744073709551616",
    "-9223372036854775809",
    ".5",
    "e+",
    "null",
    "true",
    "\xC3\xA9",
    "\xFF",
    "\xED\xA0\x80",
    "\x00",
    "%",
    "%zz",
    "?",
    "#",
    "*",
    "HTTP/1.0",
    "HTTP/1.1",
    "Transfer-Encoding: chunked\r\n",
    "Transfer-Encoding: gzip\r\n",
    "Content-Length: 5\r\n",
    "Content-Length: 18446744073709551616\r\n",
    "Expect: 100-continue\r\n",
    "Content-Type: application/json\r\n",
    "0\r\n\r\n",
    "ffffffffffffffff\r\n",
    ";ext=1",
    "GET / HTTP/1.1\r\n",
    "POST /api/command HTTP/1.1\r\n",
};

// Where a failing input goes before the process aborts.
std::string g_target_name;

std::string mutate(const std::string& base, const std::vector<std::string>& pool, std::mt19937_64& rng) {
  std::string s = base;
  auto pick = [&](std::size_t n) { return n == 0 ? std::size_t{0} : static_cast<std::size_t>(rng() % n); };
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    switch (rng() % 7) {
      case 0:
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng() % 256);
        break;
      case 2:
        s.insert(pick(s.size() + 1), kTokens[pick(kTokens.size())]);
        break;
      case 3:
        if (!s.empty()) {
          const std::size_t at = pick(s.size());
          s.erase(at, 1 + pick(std::min<std::size_t>(16, s.size() - at)));
        }
        break;
      case 4:
        if (!s.empty()) {
          const std::size_t at = pick(s.size());
          const std::size_t len = 1 + pick(std::min<std::size_t>(64, s.size() - at));
          s.insert(pick(s.size() + 1), s.substr(at, len));
        }
        break;
      case 5: {
        const std::string& other = pool[pick(pool.size())];
        const std::size_t cut = pick(s.size() + 1);
        const std::size_t from = pick(other.size() + 1);
        s = s.substr(0, cut) + other.substr(from);
        break;
      }
      default:
        if (!s.empty()) s.resize(pick(s.size() + 1));
        break;
    }
  }
  if (s.size() > kMaxInput) s.resize(kMaxInput);
  return s;
}

struct Options {
  double seconds = 5;
  std::uint64_t iterations = UINT64_MAX;
  std::uint64_t seed = 1;
  std::string only;
  std::vector<std::string> files;
};

Options parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "vize_fuzz: %s needs a value\n", argv[i]);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--seconds") {
      o.seconds = std::stod(value());
    } else if (a == "--iterations") {
      o.iterations = std::stoull(value());
    } else if (a == "--seed") {
      o.seed = std::stoull(value());
    } else if (a == "--target") {
      o.only = value();
    } else {
      o.files.emplace_back(a);
    }
  }
  return o;
}

}  // namespace

void check(bool ok, std::string_view what, std::string_view input) {
  if (ok) return;
  const std::string path = "fuzz-crash-" + g_target_name;
  std::ofstream(path, std::ios::binary).write(input.data(), static_cast<std::streamsize>(input.size()));
  std::fprintf(stderr, "vize_fuzz: %s: %.*s (input saved to %s)\n", g_target_name.c_str(),
               static_cast<int>(what.size()), what.data(), path.c_str());
  std::abort();
}

}  // namespace jov::fuzz

int main(int argc, char** argv) {
  using namespace jov::fuzz;
  const Options opts = parse_args(argc, argv);
  std::vector<std::string> extra;
  for (const std::string& f : opts.files) {
    std::ifstream in(f, std::ios::binary);
    extra.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const Target* targets[] = {&kJsonTarget, &kRequestTarget};
  std::size_t chosen = 0;
  for (const Target* t : targets) chosen += opts.only.empty() || opts.only == t->name;
  if (chosen == 0) {
    std::fprintf(stderr, "vize_fuzz: unknown target %s\n", opts.only.c_str());
    return 2;
  }
  const auto share = std::chrono::duration<double>(opts.seconds / static_cast<double>(chosen));
  for (const Target* t : targets) {
    if (!opts.only.empty() && opts.only != t->name) continue;
    g_target_name = t->name;
    std::vector<std::string> pool = t->seeds();
    pool.insert(pool.end(), extra.begin(), extra.end());
    for (const std::string& s : pool) t->run(s);
    std::mt19937_64 rng(opts.seed);
    const auto end = std::chrono::steady_clock::now() + share;
    std::uint64_t n = 0;
    for (; n < opts.iterations && std::chrono::steady_clock::now() < end; ++n) {
      std::string input = mutate(pool[rng() % pool.size()], pool, rng);
      t->run(input);
      // Keep an occasional input as a further starting point.
      if (rng() % 64 == 0) {
        if (pool.size() < kMaxPool) {
          pool.push_back(std::move(input));
        } else {
          pool[rng() % pool.size()] = std::move(input);
        }
      }
    }
    std::printf("vize_fuzz: %s: %llu inputs, no failure\n", t->name, static_cast<unsigned long long>(n));
  }
  return 0;
}
