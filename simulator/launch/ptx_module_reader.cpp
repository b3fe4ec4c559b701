// load_ptx_module / find_entry: what cuModuleLoad learns from a PTX text. Only the parts
// a driver checks before it would JIT the code: the ISA version, the target, and each
// kernel's name, parameter list, static shared memory and .maxntid; its registers come from
// the launch-limits table the simulator is built with (kernel_limits.h). Every entry must
// have a host twin with the same parameter list, so a stale module or simulator fails at
// load time.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kernel_limits.h"
#include "kernel_registry.h"
#include "launch_engine.h"
#include "qsim/cuda_abi.h"

namespace qsim {
namespace {

// The newest PTX ISA the simulated driver accepts: that of the CUDA 12.0-era drivers the
// product promises to run on. A newer `.version` is what a too-old driver refuses.
constexpr int kNewestIsaMajor = 8;
constexpr int kNewestIsaMinor = 0;

struct PtxFormatError {
  std::string message;
};

// PTX tokens: directives and identifiers (letters, digits, `_ . $ %`), numbers, single
// punctuation characters and quoted strings; comments dropped.
std::vector<std::string> tokenize(const std::string& text) {
  std::vector<std::string> tokens;
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto is_word = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '$' ||
           c == '%';
  };
  while (i < n) {
    const char c = text[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '/' && i + 1 < n && text[i + 1] == '/') {
      while (i < n && text[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      const std::size_t end = text.find("*/", i + 2);
      i = end == std::string::npos ? n : end + 2;
    } else if (c == '"') {
      const std::size_t end = text.find('"', i + 1);
      const std::size_t stop = end == std::string::npos ? n : end + 1;
      tokens.push_back(text.substr(i, stop - i));
      i = stop;
    } else if (is_word(c)) {
      const std::size_t start = i;
      while (i < n && is_word(text[i])) ++i;
      tokens.push_back(text.substr(start, i - start));
    } else {
      tokens.emplace_back(1, c);
      ++i;
    }
  }
  return tokens;
}

// Bytes of a PTX fundamental type, 0 for a token that is none.
uint32_t type_bytes(const std::string& t) {
  static const std::map<std::string, uint32_t> sizes = {
      {".b8", 1},  {".u8", 1},  {".s8", 1},  {".pred", 1},
      {".b16", 2}, {".u16", 2}, {".s16", 2}, {".f16", 2},   {".bf16", 2},
      {".b32", 4}, {".u32", 4}, {".s32", 4}, {".f32", 4},   {".f16x2", 4}, {".bf16x2", 4},
      {".b64", 8}, {".u64", 8}, {".s64", 8}, {".f64", 8},   {".b128", 16}};
  auto it = sizes.find(t);
  return it == sizes.end() ? 0 : it->second;
}

uint64_t parse_count(const std::string& token, const std::string& what) {
  if (token.empty() || !std::isdigit(static_cast<unsigned char>(token[0]))) {
    throw PtxFormatError{"expected a number in " + what + ", found '" + token + "'"};
  }
  char* end = nullptr;
  const unsigned long long value = std::strtoull(token.c_str(), &end, 0);
  if (*end != '\0') throw PtxFormatError{"bad number '" + token + "' in " + what};
  return value;
}

class PtxReader {
 public:
  explicit PtxReader(std::vector<std::string> tokens) : tokens_(std::move(tokens)) {}

  int read(int cc_major, PtxModule& out) {
    // Statements outside function bodies: .version, .target, .entry, module-scope .shared.
    while (pos_ < tokens_.size()) {
      const std::string& t = tokens_[pos_];
      if (t == ".version") {
        ++pos_;
        const int status = read_version(next("`.version`"));
        if (status != 0) return status;
      } else if (t == ".target") {
        ++pos_;
        const int status = read_target(next("`.target`"), cc_major);
        if (status != 0) return status;
      } else if (t == ".entry") {
        ++pos_;
        read_entry(out);
      } else if (t == ".shared") {
        ++pos_;
        read_module_shared();
      } else if (t == "{") {
        skip_body(nullptr);  // a .func body
      } else {
        ++pos_;
      }
    }
    if (!seen_version_) throw PtxFormatError{"no `.version` directive"};
    if (!seen_target_) throw PtxFormatError{"no `.target` directive"};
    attribute_module_shared(out);
    return 0;
  }

 private:
  const std::string& next(const std::string& what) {
    if (pos_ >= tokens_.size()) throw PtxFormatError{"text ends inside " + what};
    return tokens_[pos_++];
  }

  void expect(const char* token, const std::string& what) {
    const std::string& t = next(what);
    if (t != token) throw PtxFormatError{"expected '" + std::string(token) + "' in " + what + ", found '" + t + "'"};
  }

  int read_version(const std::string& v) {
    const std::size_t dot = v.find('.');
    if (dot == std::string::npos) throw PtxFormatError{"bad `.version " + v + "`"};
    const int major = static_cast<int>(parse_count(v.substr(0, dot), "`.version`"));
    const int minor = static_cast<int>(parse_count(v.substr(dot + 1), "`.version`"));
    seen_version_ = true;
    if (major > kNewestIsaMajor || (major == kNewestIsaMajor && minor > kNewestIsaMinor)) {
      std::fprintf(stderr, "qsim: PTX ISA %d.%d is newer than this driver supports (%d.%d)\n",
                   major, minor, kNewestIsaMajor, kNewestIsaMinor);
      return CUDA_ERROR_UNSUPPORTED_PTX_VERSION;
    }
    return 0;
  }

  int read_target(const std::string& target, int cc_major) {
    if (target.compare(0, 3, "sm_") != 0) throw PtxFormatError{"unknown `.target " + target + "`"};
    std::size_t digits = 3;
    while (digits < target.size() && std::isdigit(static_cast<unsigned char>(target[digits]))) ++digits;
    const int sm = static_cast<int>(parse_count(target.substr(3, digits - 3), "`.target`"));
    seen_target_ = true;
    if (sm > cc_major * 10 + 9) {
      std::fprintf(stderr, "qsim: PTX targets %s, which a device of compute capability %d.x cannot run\n",
                   target.c_str(), cc_major);
      return CUDA_ERROR_INVALID_PTX;
    }
    return 0;
  }

  void read_entry(PtxModule& out) {
    PtxEntry entry;
    entry.name = next("`.entry`");
    const std::string what = "the parameters of '" + entry.name + "'";
    if (pos_ < tokens_.size() && tokens_[pos_] == "(") {
      ++pos_;
      if (pos_ < tokens_.size() && tokens_[pos_] == ")") {
        ++pos_;
      } else {
        while (true) {
          entry.params.push_back(read_param(what));
          const std::string& sep = next(what);
          if (sep == ")") break;
          if (sep != ",") throw PtxFormatError{"expected ',' or ')' in " + what + ", found '" + sep + "'"};
        }
      }
    }
    // Performance directives (.maxntid, .reqntid, ...) may sit between the list and body;
    // .maxntid (__launch_bounds__) caps the threads of a block.
    while (pos_ < tokens_.size() && tokens_[pos_] != "{" && tokens_[pos_] != ";") {
      if (tokens_[pos_++] != ".maxntid") continue;
      uint64_t threads = parse_count(next("`.maxntid`"), "`.maxntid`");
      while (pos_ + 1 < tokens_.size() && tokens_[pos_] == ",") {
        threads *= parse_count(tokens_[pos_ + 1], "`.maxntid`");
        pos_ += 2;
      }
      if (threads == 0 || threads > 1024) throw PtxFormatError{"bad `.maxntid` for '" + entry.name + "'"};
      entry.max_threads = static_cast<uint32_t>(threads);
    }
    for (const PtxEntry& existing : out.entries) {
      if (existing.name == entry.name) throw PtxFormatError{"entry '" + entry.name + "' is defined twice"};
    }
    if (pos_ < tokens_.size() && tokens_[pos_] == "{") skip_body(&entry);
    out.entries.push_back(std::move(entry));
  }

  // `.param [.align A] .type name[N]` or `.param .u64 .ptr [.space] [.align A] name`: for
  // a `.ptr` parameter the alignment describes the pointee, not the parameter.
  PtxParam read_param(const std::string& what) {
    expect(".param", what);
    uint32_t elem = 0;
    uint32_t align = 0;
    uint64_t count = 1;
    bool pointer = false;
    bool named = false;
    while (pos_ < tokens_.size()) {
      const std::string& t = tokens_[pos_];
      if (t == "," || t == ")") break;
      ++pos_;
      if (t == ".align") {
        const uint64_t a = parse_count(next(what), what);
        if (!pointer) align = static_cast<uint32_t>(a);
      } else if (t == ".ptr") {
        pointer = true;
      } else if (type_bytes(t) != 0) {
        elem = type_bytes(t);
      } else if (t == "[") {
        count *= parse_count(next(what), what);
        expect("]", what);
      } else if (t[0] == '.') {
        // state spaces of a .ptr parameter (.global, .const, .local, .shared)
      } else {
        if (named) throw PtxFormatError{"unexpected '" + t + "' in " + what};
        named = true;
      }
    }
    if (elem == 0 || !named) throw PtxFormatError{"a parameter without a type or name in " + what};
    const uint64_t size = elem * count;
    if (size > 0xFFFFFFFFu) throw PtxFormatError{"oversized parameter in " + what};
    return PtxParam{static_cast<uint32_t>(size), align != 0 ? align : elem};
  }

  // `.shared [.align A] .type name[N]...;` returns the declared bytes (0 for `name[]`).
  uint64_t read_shared_bytes(std::string* name) {
    uint32_t elem = 0;
    uint64_t count = 1;
    while (pos_ < tokens_.size() && tokens_[pos_] != ";") {
      const std::string& t = tokens_[pos_++];
      if (t == ".align") {
        ++pos_;
      } else if (type_bytes(t) != 0) {
        elem = type_bytes(t);
      } else if (t == "[") {
        if (pos_ < tokens_.size() && tokens_[pos_] == "]") {
          count = 0;  // extern dynamic shared memory
        } else {
          count *= parse_count(next("a `.shared` declaration"), "a `.shared` declaration");
        }
      } else if (t == "=") {
        break;
      } else if (t[0] != '.' && t != "]" && name->empty()) {
        *name = t;
      }
    }
    return static_cast<uint64_t>(elem) * count;
  }

  void read_module_shared() {
    std::string name;
    const uint64_t bytes = read_shared_bytes(&name);
    if (bytes > 0) module_shared_.emplace_back(name, bytes);
  }

  // Skips a `{ ... }` body, adding the `.shared` arrays declared in it to the entry.
  void skip_body(PtxEntry* entry) {
    int depth = 0;
    while (pos_ < tokens_.size()) {
      const std::string& t = tokens_[pos_++];
      if (t == "{") {
        ++depth;
      } else if (t == "}") {
        if (--depth == 0) return;
      } else if (t == ".shared" && entry != nullptr) {
        std::string name;
        entry->static_shared_bytes += static_cast<uint32_t>(read_shared_bytes(&name));
      }
    }
    throw PtxFormatError{"unterminated function body"};
  }

  // A kernel's static `__shared__` arrays that the compiler kept at module scope carry
  // the kernel's name in their mangled name: _ZZ<length><kernel>E<variable>.
  void attribute_module_shared(PtxModule& out) const {
    for (const auto& shared : module_shared_) {
      for (PtxEntry& entry : out.entries) {
        const std::string prefix = "_ZZ" + std::to_string(entry.name.size()) + entry.name + "E";
        if (shared.first.compare(0, prefix.size(), prefix) == 0) {
          entry.static_shared_bytes += static_cast<uint32_t>(shared.second);
        }
      }
    }
  }

  std::vector<std::string> tokens_;
  std::size_t pos_ = 0;
  bool seen_version_ = false;
  bool seen_target_ = false;
  std::vector<std::pair<std::string, uint64_t>> module_shared_;
};

std::string describe_sizes(const std::vector<PtxParam>& params) {
  std::string text = std::to_string(params.size()) + (params.size() == 1 ? " parameter" : " parameters");
  if (params.empty()) return text;
  text += " of";
  for (std::size_t i = 0; i < params.size(); ++i) {
    text += (i == 0 ? " " : ", ") + std::to_string(params[i].size);
  }
  return text + " bytes";
}

// Every entry must be runnable by a host twin taking the same parameters.
int check_twins(const std::string& path, const PtxModule& module) {
  int status = 0;
  for (const PtxEntry& entry : module.entries) {
    const KernelTwin* twin = find_kernel_twin(entry.name);
    if (twin == nullptr) {
      std::fprintf(stderr, "qsim: %s: kernel '%s' has no host twin in this simulator\n",
                   path.c_str(), entry.name.c_str());
      status = CUDA_ERROR_INVALID_PTX;
      continue;
    }
    bool same = twin->params.size() == entry.params.size();
    for (std::size_t i = 0; same && i < entry.params.size(); ++i) {
      same = twin->params[i].size == entry.params[i].size;
    }
    if (!same) {
      std::fprintf(stderr,
                   "qsim: %s: kernel '%s' takes %s in the PTX but its host twin takes %s; "
                   "the PTX and the simulator were built from different kernels/\n",
                   path.c_str(), entry.name.c_str(), describe_sizes(entry.params).c_str(),
                   describe_sizes(twin->params).c_str());
      status = CUDA_ERROR_INVALID_PTX;
    }
  }
  return status;
}

}  // namespace

int load_ptx_module(const std::string& path, int cc_major, PtxModule& out) {
  // A directory opens as a stream on Linux; only the read would fail.
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return CUDA_ERROR_FILE_NOT_FOUND;
  std::ifstream file(path, std::ios::binary);
  if (!file) return CUDA_ERROR_FILE_NOT_FOUND;
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad() || (!file.eof() && file.fail())) return CUDA_ERROR_FILE_NOT_FOUND;

  PtxModule module;
  try {
    PtxReader reader(tokenize(text.str()));
    const int status = reader.read(cc_major, module);
    if (status != 0) return status;
  } catch (const PtxFormatError& error) {
    std::fprintf(stderr, "qsim: %s: malformed PTX: %s\n", path.c_str(), error.message.c_str());
    return CUDA_ERROR_INVALID_PTX;
  }
  const int status = check_twins(path, module);
  if (status != 0) return status;
  // ptxas's figures where the table has them: its static shared memory includes the padding
  // that aligns each array, which the declarations alone do not show.
  for (PtxEntry& entry : module.entries) {
    if (const KernelLimits* limits = find_kernel_limits(entry.name)) {
      entry.registers = limits->registers;
      entry.static_shared_bytes = std::max(entry.static_shared_bytes, limits->static_shared_bytes);
    }
  }
  out = std::move(module);
  return 0;
}

const PtxEntry* find_entry(const PtxModule& module, const char* name) {
  if (name == nullptr) return nullptr;
  for (const PtxEntry& entry : module.entries) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace qsim
